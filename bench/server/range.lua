-- wrk request generator: one 1 MiB byte range at a random offset of the
-- file per request. RANGE_FILE_SIZE and RANGE_BYTES come from the
-- environment of the load script.
local size = tonumber(os.getenv("RANGE_FILE_SIZE") or "1073741824")
local span = tonumber(os.getenv("RANGE_BYTES") or "1048576")

setup = function(thread)
  thread:set("seed", math.random(1, 1000000))
end

init = function(args)
  math.randomseed(seed + os.time())
end

request = function()
  local first = math.random(0, size - span)
  return wrk.format("GET", nil, { ["Range"] = "bytes=" .. first .. "-" .. (first + span - 1) })
end
