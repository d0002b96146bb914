-- The same ten million steps as steps.qel.
local function steps(n)
  local x = 0
  local i = 0
  while i < n do
    x = i
    i = i + 1
  end
  return x
end
print(steps(10000000))
