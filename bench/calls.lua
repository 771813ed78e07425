-- calls: a recursive two-argument function, Euclid's gcd(a, b), called 360,000 times from a
-- nested range loop (a, b = 1 .. 600); prints the summed results (1494648).
local function gcd(a, b)
  if b == 0 then return a else return gcd(b, a % b) end
end
local function run(n)
  local s = 0
  for i = 1, n do
    for j = 1, n do s = s + gcd(i, j) end
  end
  return s
end
print(run(600))
