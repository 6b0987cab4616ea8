-----------------------------------------------------------------------------
-- icap.verdict: what an ICAP answer says about the file.
--
--   local ok, res = icap.request(reqt)
--   local kind, detail = icap.verdict(ok, res [, { only204 = true }])
--
-- kind is "clean", "infected" (detail: the threat's name), "unscanned"
-- (detail: why the service could not tell) or "error" (detail: what it
-- answered that is not a verdict). Nothing is clean by default.
--
-- Loaded by icap.lua with the module's kind names; returns the classifier
-- classify(ok, res_or_err, opts) -> kind, detail, fault, where fault says
-- that the service itself failed (a service set then tries the next one).
-----------------------------------------------------------------------------
local kinds = ...
local base = _G
local string = string
local table = table

local CLEAN, INFECTED = kinds.clean, kinds.infected
local UNSCANNED, ERROR = kinds.unscanned, kinds.error

-----------------------------------------------------------------------------
-- Reading the headers that carry a verdict
-----------------------------------------------------------------------------
-- The fields of a folded header value: tab-separated when the value has tabs
-- (continuation lines begin with one), else blank-separated.
local function fields(value)
    local out = {}
    local sep = string.find(value, "\t", 1, true) and "[^\t]+" or "%S+"
    for f in string.gmatch(value, sep) do
        f = string.match(f, "^%s*(.-)%s*$")
        if f ~= "" then out[#out + 1] = f end
    end
    return out
end

-- X-Infection-Found: Type=0; Resolution=2; Threat=NAME;
local function infection(value)
    local t = {}
    for k, v in string.gmatch(value, "(%w+)%s*=%s*([^;]*)") do
        t[string.lower(k)] = string.match(v, "^%s*(.-)%s*$")
    end
    return t
end

-- X-Violations-Found: a count line, then per violation four lines (file
-- name, threat name, id, disposition): the first violation's threat.
local function violation(value)
    local f = fields(value)
    return f[3] or f[2] or value
end

-----------------------------------------------------------------------------
-- The rules
-----------------------------------------------------------------------------
-- The answer as the rules see it: code (the ICAP status code), status (its
-- line), h (ICAP headers), hcode and hstatus (the encapsulated HTTP status
-- code and line; hstatus alone for an encapsulated request), opts.
--
-- One row per rule, tried in order; the first row whose `test` gives a
-- detail decides. `fault`: the service failed (not the file).
--
-- A threat name that says the file was not looked at (an encrypted archive,
-- a limit of the engine) turns an "infected" row into "unscanned": ClamAV
-- reports these as if they were threats (c-icap then writes Type=0).
local NOT_SCANNED = {
    "^Heuristics%.Encrypted",
    "^Heuristics%.Limits%.Exceeded",
}

local function header(name)
    return function(a) return a.h[name] end
end

local RULES = {
    { kind = UNSCANNED, fault = true, why = "no AV scanning licence (539)",
      test = function(a) if a.code == 539 then return "no AV scanning licence: " .. a.status end end },
    { kind = UNSCANNED, why = "the service reports an error code",
      test = function(a) if a.h["x-error-code"] then return "X-Error-Code: " .. a.h["x-error-code"] end end },
    { kind = UNSCANNED, why = "a container violation (Type=2): an encrypted or oversized container",
      test = function(a)
          local v = a.h["x-infection-found"]
          local t = v and infection(v)
          if t and t.type == "2" then return "container not scanned: " .. (t.threat or v) end
      end },
    { kind = INFECTED, why = "X-Infection-Found",
      test = function(a)
          local v = a.h["x-infection-found"]
          if v then return infection(v).threat or v end
      end },
    { kind = INFECTED, why = "X-Virus-ID", test = header("x-virus-id") },
    { kind = INFECTED, why = "X-Virus-Name", test = header("x-virus-name") },
    { kind = INFECTED, why = "X-Violations-Found (with a 200 or a 201)",
      test = function(a)
          local v = a.h["x-violations-found"]
          if v then return violation(v) end
      end },
    { kind = INFECTED, why = "X-Block-Reason", test = header("x-block-reason") },
    { kind = INFECTED, why = "X-WWBlockResult", test = header("x-wwblockresult") },
    { kind = INFECTED, why = "X-Response-Info: Blocked",
      test = function(a)
          local v = a.h["x-response-info"]
          if v and string.find(string.lower(v), "blocked", 1, true) then
              return a.h["x-response-desc"] or v
          end
      end },
    { kind = INFECTED, why = "an encapsulated HTTP 403",
      test = function(a) if a.code == 200 and a.hcode == 403 then return "blocked: " .. a.hstatus end end },
    { kind = CLEAN, why = "204",
      test = function(a) if a.code == 204 then return a.status end end },
    { kind = ERROR, fault = true, why = "a 200 where the script accepts only 204",
      test = function(a)
          if a.code == 200 and a.opts.only204 then return "not a 204 answer: " .. a.status end
      end },
    { kind = CLEAN, why = "a 200 with an encapsulated HTTP status below 400, or the request unchanged",
      test = function(a)
          if a.code == 200 and ((a.hcode and a.hcode < 400) or (not a.hcode and a.hstatus)) then
              return a.status
          end
      end },
    { kind = ERROR, fault = true, why = "any other answer",
      test = function(a)
          if a.hstatus and a.hcode then return a.status .. " (" .. a.hstatus .. ")" end
          return a.status
      end },
}

-- Failures of a request (its message), tried in order like RULES.
local FAILURES = {
    -- protocol failures: the service answered something unreadable
    { kind = ERROR, fault = true, patterns = {
        "^malformed reponse headers$", "^invalid chunk size$", "^ICAP status line longer",
        "^ICAP header block longer", "^ICAP body chunk larger", "^ICAP answer body larger" } },
    -- the service could not be reached or did not answer in time
    { kind = UNSCANNED, fault = true, patterns = {
        "^timeout$", "^closed$", "refused", "reset", "abort", "unreachable", "no route",
        "host not found", "not known", "name resolution", "broken pipe", "^invalid host '",
        "^ICAP request took longer than", "^all ICAP services down$", "^ICAP OPTIONS",
        -- a TLS peer that cannot be trusted gets no file either way
        "^TLS handshake with " } },
}

-----------------------------------------------------------------------------
-- The classifier
-----------------------------------------------------------------------------
local function answer(res, opts)
    local a = {
        code = base.tonumber(res.status_code), status = base.tostring(res.status or ""),
        h = base.type(res.icap_headers) == "table" and res.icap_headers or {},
        hcode = base.tonumber(res.http_status_code), hstatus = res.http_status,
        opts = opts,
    }
    for _, rule in base.ipairs(RULES) do
        local detail = rule.test(a)
        if detail then
            detail = base.tostring(detail)
            if rule.kind == INFECTED then
                for _, p in base.ipairs(NOT_SCANNED) do
                    if string.find(detail, p) then
                        return UNSCANNED, "not scanned: " .. detail, false
                    end
                end
            end
            return rule.kind, detail, rule.fault or false
        end
    end
end

local function failure(msg, opts)
    msg = base.tostring(msg)
    -- an answer without an Encapsulated header: its status line decides
    local status = string.match(msg, "^missing Encapsulated header in the answer: (.*)$")
    local code = status and string.match(status, "ICAP/%d*%.%d* (%d%d%d)")
    if code then return answer({ status = status, status_code = base.tonumber(code) }, opts) end
    for _, rule in base.ipairs(FAILURES) do
        for _, p in base.ipairs(rule.patterns) do
            if string.find(msg, p) then return rule.kind, msg, rule.fault end
        end
    end
    -- anything else (a file that could not be read, a status line of
    -- another protocol) is no verdict either
    return ERROR, msg, false
end

return function(ok, res, opts)
    opts = base.type(opts) == "table" and opts or {}
    if ok and base.type(res) == "table" then return answer(res, opts) end
    if ok then return ERROR, "not an ICAP result: " .. base.tostring(res), false end
    return failure(res, opts)
end
