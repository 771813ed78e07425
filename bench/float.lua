-- float: the midpoint rule for the integral of 4 / (1 + x*x) over [0, 1] (pi) with
-- 2,000,000 steps, locals in a function; prints the sum to 8 digits (3.1415927).
local function run(n)
  local h = 1.0 / n
  local s = 0.0
  for i = 0, n - 1 do
    local x = (i + 0.5) * h
    s = s + 4.0 / (1.0 + x * x)
  end
  return s * h
end
print(string.format("%.8g", run(2000000)))
