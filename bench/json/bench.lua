-- Encode and decode of a representative set of values, our json module against
-- lua-cjson in the same interpreter. Times are CPU seconds per call, the best
-- of ROUNDS rounds; rounds of the two modules alternate so that both see the
-- same machine load. Run by bench/json/run.
--
-- arg[1]: rounds (default 7); arg[2]: seconds per round and case (default 0.1)

local ours = require('json')
local cjson = require('cjson')
local rounds = tonumber(arg[1]) or 7
local round_time = tonumber(arg[2]) or 0.1

-- Data sets --------------------------------------------------------------

local function file_record(i)
  return {
    bytes_contiguous = 1048576 * (i % 7) + i,
    bytes_written = 1048576 * (i % 7) + i,
    bytes_processed = 0,
    elapsed = 1200 + i * 3,
    file_id = string.format('f-%08d-%04x', 73000 + i, i * 2654435761 % 65536),
    local_id = 4000 + i,
    new_file = i % 3 == 0,
    path = string.format('/srv/transfer/incoming/acme-%02d/batch %d/report_%d.pdf', i % 4, i % 9, i),
    session_uuid = string.format('2f6c%04x-1d3e-4b7a-9c0e-%012d', i, 5550000 + i),
    size = 1048576 * (i % 7) + i,
    start_offset = 0,
    status = 'to_be_validated',
  }
end

local function api_answer()
  local files = {}
  for i = 1, 25 do files[i] = file_record(i) end
  return {
    file_transfer_statistics = files,
    iteration_token = 'b3BhcXVlLXRva2VuLTEyMzQ1Njc4OTA=',
    remaining_result_count = 140,
    result_count = 25,
  }
end

local function array_of_objects(bytes)
  local t, size, i = {}, 0, 0
  while size < bytes do
    i = i + 1
    t[i] = {
      id = i,
      name = 'file_' .. i .. '.dat',
      owner = {uid = 1000 + i % 5, name = 'user' .. i % 5, group = 'staff'},
      path = '/data/incoming/session-' .. i % 17 .. '/file_' .. i .. '.dat',
      ratio = i / 7,
      size = i * 1037,
      ok = i % 2 == 0,
      tags = {'scan', i % 3 == 0 and 'pdf' or 'bin', 'Z\195\188rich'},
      note = i % 10 == 0 and 'line one\nline "two"\ttab' or 'plain note',
    }
    size = size + #ours.encode(t[i]) + 1
  end
  return t
end

local function deep(chains, levels)
  local t = {}
  for c = 1, chains do
    local v = {leaf = c}
    for l = 1, levels do
      if l % 2 == 0 then v = {level = l, child = v} else v = {v, l} end
    end
    t[c] = v
  end
  return t
end

local function wide_object(n)
  local t = {}
  for i = 1, n do
    t[string.format('key_%06d', (i * 7919) % 1000003)] = i % 3 == 0 and ('value ' .. i) or i * 1.5
  end
  return t
end

local function wide_array(n)
  local t = {}
  for i = 1, n do t[i] = i % 2 == 0 and i or i / 3 end
  return t
end

local cases = {
  {'API answer (25 files)', api_answer()},
  {'1 MB array of objects', array_of_objects(1000000)},
  {'deep (50 chains x 800 levels)', deep(50, 800)},
  {'wide object (20000 keys)', wide_object(20000)},
  {'wide array (100000 numbers)', wide_array(100000)},
}

-- Checks -----------------------------------------------------------------

local function same(a, b)
  if type(a) ~= type(b) then return false end
  if type(a) ~= 'table' then
    return a == b or (type(a) == 'number' and math.abs(a - b) <= 1e-12 * math.abs(a))
  end
  for k, v in pairs(a) do if not same(v, b[k]) then return false end end
  for k in pairs(b) do if a[k] == nil then return false end end
  return true
end

for _, c in ipairs(cases) do
  local name, value = c[1], c[2]
  local text = assert(ours.encode(value))
  c.text = text
  local a, b = ours.decode(text), cjson.decode(text)
  assert(same(a, b), name .. ': the two decoders disagree')
  assert(same(ours.decode(cjson.encode(value)), a), name .. ': cjson text decodes differently')
end

-- Timing -----------------------------------------------------------------

-- Calls f(x) `n` times; CPU seconds per call.
local function timed(f, x, n)
  collectgarbage()
  local t0 = cpu_clock()
  for _ = 1, n do f(x) end
  return (cpu_clock() - t0) / n
end

-- How many calls fill about one round.
local function calls_per_round(f, x)
  local n = 1
  while true do
    local t = timed(f, x, n) * n
    if t >= round_time / 4 then return math.max(1, math.floor(n * round_time / t)) end
    n = n * 4
  end
end

-- Best time per call of ours and of cjson, rounds alternating.
local function compare(f_ours, f_cjson, x)
  local n_ours, n_cjson = calls_per_round(f_ours, x), calls_per_round(f_cjson, x)
  local best_ours, best_cjson = math.huge, math.huge
  for _ = 1, rounds do
    best_ours = math.min(best_ours, timed(f_ours, x, n_ours))
    best_cjson = math.min(best_cjson, timed(f_cjson, x, n_cjson))
  end
  return best_ours, best_cjson
end

local function ms(s) return string.format('%9.3f', s * 1000) end

print(string.format('%-32s %9s  %-6s %9s %9s %7s', 'case', 'size', 'op', 'json ms', 'cjson ms', 'ratio'))
local worst = {encode = 0, decode = 0}
local totals = {encode = {0, 0}, decode = {0, 0}}
for _, c in ipairs(cases) do
  local name, value, text = c[1], c[2], c.text
  local e_ours, e_cjson = compare(ours.encode, cjson.encode, value)
  local d_ours, d_cjson = compare(ours.decode, cjson.decode, text)
  for op, t in pairs({encode = {e_ours, e_cjson}, decode = {d_ours, d_cjson}}) do
    worst[op] = math.max(worst[op], t[1] / t[2])
    totals[op][1] = totals[op][1] + t[1] / t[2]
    totals[op][2] = totals[op][2] + 1
  end
  local size = string.format('%d B', #text)
  print(string.format('%-32s %9s  %-6s %s %s %6.2fx', name, size, 'encode', ms(e_ours), ms(e_cjson),
                      e_ours / e_cjson))
  print(string.format('%-32s %9s  %-6s %s %s %6.2fx', '', '', 'decode', ms(d_ours), ms(d_cjson),
                      d_ours / d_cjson))
end
print()
for _, op in ipairs({'encode', 'decode'}) do
  local goal = op == 'encode' and 1.3 or 1.0
  print(string.format('%s: worst ratio %.2fx, mean %.2fx (goal <= %.1fx: %s)', op, worst[op],
                      totals[op][1] / totals[op][2], goal, worst[op] <= goal and 'met' or 'NOT met'))
end
