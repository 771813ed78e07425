-- Method-call benchmark: the program of method.zot.
local Base = {}
Base.__index = Base
function Base:bump(k) end

local Counter = setmetatable({}, {__index = Base})
Counter.__index = Counter
function Counter:bump(k) self.count = self.count + k end

local function new_counter()
  local self = setmetatable({count = 0}, Counter)
  local i = 0
  while i < 1000000 do
    self:bump(1)
    i = i + 1
  end
  return self
end

local c = new_counter()
print(c.count)
