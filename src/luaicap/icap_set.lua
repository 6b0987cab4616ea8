-----------------------------------------------------------------------------
-- icap.service_set: several ICAP services for one job, with health.
--
--   local set = icap.service_set{ urls = { "icap://a:1344/avscan", "icap://b:1344/avscan" } }
--   local kind, detail, result = set:scan(f)
--
-- Options (all but urls optional):
--   urls           the services, in the order failover tries them
--   failure_limit  failures in a row that suspend a service (10)
--   revival_delay  seconds a suspended service rests; after them, a
--                  successful OPTIONS revives it (30)
--   order          "failover" (the first live service takes every file) or
--                  "round_robin" (each file starts at the next service)
--   preview        "options" (the preview size and 204 support come from the
--                  service's OPTIONS, kept for its Options-TTL), a byte count,
--                  or false (no preview); with a count or false "Allow: 204"
--                  is sent; default "options"
--   keepalive      keep each service's connection for the next file (false)
--   keepalive_idle seconds after which a kept connection is closed unused
--                  (5: well below the idle time of common servers)
--   only204        only a 204 answer is clean (false)
--   method         "reqmod" or "respmod" ("reqmod")
--   headers        further ICAP request headers
--   cafile         icaps://: a PEM file of CA certificates beside the
--                  system's roots (icap.TLS_CAFILE)
--   insecure       icaps://: true turns certificate verification off
--                  (icap.TLS_INSECURE)
--
-- set:scan(f [, opts]) -> kind, detail, result: the verdict of icap.verdict,
-- (f is closed at the end)
-- and the request's result table when a service answered. opts.headers adds
-- headers; opts.body = true reads the encapsulated body into reqt.sink
-- (opts.sink) instead of stopping after the headers, which the verdict
-- needs alone. A file goes to the next live service when one fails (a
-- network failure, a time-out, an error answer) while the file can still be
-- read from its start; when no service is live, scan returns "unscanned",
-- "all ICAP services down" at once.
--
-- State (failure counts, suspensions, kept connections, the round-robin
-- position) is the script state's own: each worker of the validator keeps
-- its own set, without locks, so each worker finds a failed service on its
-- own and holds at most one connection per service.
-----------------------------------------------------------------------------
local I = ...
local base = _G
local math = math
local string = string
local socket = require("socket")

local icap, classify, request, usable = I.icap, I.classify, I.request, I.usable
local filerequest = I.filerequest
local UNSCANNED = I.kinds.unscanned

local set = { __index = {} }

local function check(cond, msg)
    if not cond then base.error("icap.service_set: " .. msg, 3) end
end

-- Whether `f` can still be read from its start (its source closes it once
-- read to the end).
local function rewindable(f)
    local ok, at = base.pcall(f.seek, f, "cur")
    return ok and base.type(at) == "number"
end

local function closekept(s)
    if s.keep and s.keep.conn then
        s.keep.conn:close()
        s.keep.conn = nil
    end
end

-- Whether service `s` takes files now: not suspended, or suspended long
-- enough and answering OPTIONS again.
function set.__index:live(s)
    if not s.down_until then return true end
    if socket.gettime() < s.down_until then return false end
    if not icap.options(s.url, { refresh = true, cafile = self.cafile, insecure = self.insecure }) then
        s.down_until = socket.gettime() + self.revival_delay
        return false
    end
    s.down_until, s.failures = nil, 0
    return true
end

-- Counts a failure of `s` (fault) or its success.
function set.__index:record(s, fault)
    if not fault then
        s.failures = 0
        return
    end
    s.failures = s.failures + 1
    closekept(s)
    if s.failures >= self.failure_limit then
        s.down_until = socket.gettime() + self.revival_delay
    end
end

-- The request table for `f` to service `s`; nil and a message.
function set.__index:prepare(s, f, opts)
    local headers = {}
    for k, v in base.pairs(self.headers) do headers[k] = v end
    local preview = self.preview
    if preview == "options" then
        local o, err = icap.options(s.url, { cafile = self.cafile, insecure = self.insecure })
        if not o then return nil, err end
        preview = o.preview
        if o.allow204 then headers["allow"] = "204" end
    else
        headers["allow"] = "204"
    end
    if preview then headers["preview"] = preview end
    for k, v in base.pairs(opts.headers or {}) do headers[k] = v end
    local reqt, err = filerequest(self.method == "respmod" and "RESPMOD" or "REQMOD", s.url, f, true)
    if not reqt then return nil, err end
    reqt.headers = headers
    reqt.tls_cafile, reqt.tls_insecure = self.cafile, self.insecure
    reqt.skipbody = not opts.body
    if opts.sink then reqt.sink = opts.sink end
    return reqt
end

-- One try of `f` on service `s`: kind, detail, result, fault.
function set.__index:try(s, f, opts)
    local reqt, err = self:prepare(s, f, opts)
    if not reqt then
        local kind, detail, fault = classify(nil, err)
        -- an OPTIONS that fails is the service's failure; a file that cannot
        -- be sent is not
        if string.find(base.tostring(err), "^ICAP OPTIONS") then fault = true end
        return kind, detail, nil, fault
    end
    local keep, reused = s.keep, false
    if keep and keep.conn then
        -- closed before the server's idle time ends, or gone already
        if socket.gettime() >= keep.idle_until or not usable(keep.conn) then
            closekept(s)
        else
            reused = true
        end
    end
    local ok, res = request(reqt, keep)
    if not ok and reused and rewindable(f) then
        -- a kept connection that the server closed meanwhile: once more on a
        -- new one
        reqt = self:prepare(s, f, opts)
        if reqt then ok, res = request(reqt, keep) end
    end
    if keep and keep.conn then keep.idle_until = socket.gettime() + self.keepalive_idle end
    local kind, detail, fault = classify(ok, res, { only204 = self.only204 or opts.only204 })
    return kind, detail, ok and res or nil, fault
end

local function scanfile(self, f, opts)
    local services = self.services
    local n = #services
    local start = 1
    if self.order == "round_robin" then
        start = self.next
        self.next = self.next % n + 1
    end
    local tried, kind, detail, result = 0, nil, nil, nil
    for i = 0, n - 1 do
        local s = services[(start - 1 + i) % n + 1]
        if self:live(s) then
            if tried > 0 and not rewindable(f) then break end
            tried = tried + 1
            local fault
            kind, detail, result, fault = self:try(s, f, opts)
            self:record(s, fault)
            if not fault then return kind, detail, result end
        end
    end
    if tried == 0 then return UNSCANNED, "all ICAP services down" end
    return kind, detail, result
end

-- set:scan(f [, opts]): the file stays open while the set may send it again,
-- and is closed at the end, whatever happened.
function set.__index:scan(f, opts)
    opts = base.type(opts) == "table" and opts or {}
    local ok, kind, detail, result = base.pcall(scanfile, self, f, opts)
    if rewindable(f) then base.pcall(f.close, f) end
    if not ok then base.error(kind, 0) end
    return kind, detail, result
end

-- set:status(): per service, in the order given: { url, failures, down,
-- down_for (seconds left of a suspension) }.
function set.__index:status()
    local out, now = {}, socket.gettime()
    for i, s in base.ipairs(self.services) do
        out[i] = { url = s.url, failures = s.failures, down = s.down_until ~= nil,
                   down_for = s.down_until and math.max(0, s.down_until - now) or 0 }
    end
    return out
end

-- set:close(): closes the kept connections.
function set.__index:close()
    for _, s in base.ipairs(self.services) do closekept(s) end
end

local function positive(v, default, name, integer)
    if v == nil then return default end
    check(base.type(v) == "number" and v >= 0 and (not integer or v % 1 == 0),
          name .. " must be a " .. (integer and "whole " or "") .. "number of 0 or more")
    return v
end

return function(opts)
    check(base.type(opts) == "table", "a table of options expected")
    check(base.type(opts.urls) == "table" and #opts.urls > 0, "urls must list at least one service")
    local self = {
        failure_limit = positive(opts.failure_limit, 10, "failure_limit", true),
        revival_delay = positive(opts.revival_delay, 30, "revival_delay"),
        keepalive_idle = positive(opts.keepalive_idle, 5, "keepalive_idle"),
        order = opts.order or "failover",
        preview = opts.preview == nil and "options" or opts.preview,
        method = string.lower(opts.method or "reqmod"),
        only204 = opts.only204 and true or false,
        headers = opts.headers or {},
        cafile = opts.cafile,
        insecure = opts.insecure and true or nil,
        services = {},
        next = 1,
    }
    check(self.failure_limit >= 1, "failure_limit must be 1 or more")
    check(self.order == "failover" or self.order == "round_robin",
          "order must be \"failover\" or \"round_robin\"")
    check(self.preview == "options" or self.preview == false or
          (base.type(self.preview) == "number" and self.preview >= 0 and self.preview % 1 == 0),
          "preview must be \"options\", false or a whole number of bytes")
    check(self.method == "reqmod" or self.method == "respmod", "method must be \"reqmod\" or \"respmod\"")
    check(base.type(self.headers) == "table", "headers must be a table")
    for i, u in base.ipairs(opts.urls) do
        check(base.type(u) == "string", "urls[" .. i .. "] must be a string")
        self.services[i] = { url = u, failures = 0, keep = opts.keepalive and { reuse = true } or nil }
    end
    return base.setmetatable(self, set)
end
