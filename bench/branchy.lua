-- Branchy arithmetic benchmark: the program of branchy.zot (top-level variables, as there).
n = 100000; reps = 2; steps = 0
while reps > 0 do
  k = 1
  while k < n do
    x = k
    while x > 1 do
      if x & 1 ~= 0 then x = 3 * x + 1 else x = x >> 1 end
      steps = steps + 1
    end
    k = k + 1
  end
  reps = reps - 1
end
print(steps)
