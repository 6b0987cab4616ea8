-----------------------------------------------------------------------------
-- icap: the Validator's ICAP/1.0 client (RFC 3507) for validation scripts.
--
--   local icap = require("icap")
--   local reqt = icap.reqmod("icap://scanner:1344/avscan", io.open(env.Path, "rb"))
--   local ok, res = icap.request(reqt)
--   -- ok == 1: res.status_code 204 (unmodified) or 200 with res.http_status_code,
--   --          res.http_headers and the body in table.concat(reqt.target)
--   -- ok == nil: res is the message of the network or protocol failure
--
-- A REQMOD exchange sends the file as the body of an encapsulated HTTP PUT, in
-- chunks, optionally after a preview, and reports every block read from the
-- file with update_status("validating", bytes_so_far).
--
-- Beside it: icap.respmod (the file as an encapsulated response), icap.options
-- (the OPTIONS exchange, kept per script state for its Options-TTL),
-- icap.verdict (icap_verdict.lua: what an answer says about the file) and
-- icap.service_set (icap_set.lua: several services with health, failover and
-- kept connections). icaps:// URLs speak TLS (luamods/tls_client.h).
--
-- The connection object (icap.open) has one method per protocol step, so that
-- scripts can build other exchanges. Every send and receive goes through the
-- connection's `try`, which closes the connection and raises the failure as
-- an exception that `request` turns into nil and a message.
--
-- Loading the module sets ltn12.BLOCKSIZE to 1 MiB, adds "Encapsulated" and
-- "Preview" to socket.headers.canonic, adds the "http-chunked" source and
-- sink kinds to socket.sourcet/socket.sinkt and defines the global function
-- progress_updater.
--
-- Caps on what a server can make a request keep or wait for (each failure
-- closes the connection and ends `request` with nil and the message shown):
--   a status line over 65536 bytes    "ICAP status line longer than 65536 bytes"
--   a header block over 65536 bytes   "ICAP header block longer than 65536 bytes"
--   ... or over 1000 lines            "ICAP header block longer than 1000 lines"
--   a body chunk over 64 MiB          "ICAP body chunk larger than 67108864 bytes"
--   reqmod's sink past 64 MiB kept    "ICAP answer body larger than 67108864 bytes"
--   the whole exchange past REQUEST_TIMEOUT seconds (default: 10 x TIMEOUT)
--                                     "ICAP request took longer than N seconds"
-- TIMEOUT still bounds each single wait.
-----------------------------------------------------------------------------
local native = ...
if type(native) ~= "table" then native = {} end

local base = _G
local string = string
local table = table
local coroutine = coroutine
local socket = require("socket")
local url = require("socket.url")
local ltn12 = require("ltn12")
local mime = require("mime")
local headers = require("socket.headers")

local _M = {}

-----------------------------------------------------------------------------
-- Fields and constants
-----------------------------------------------------------------------------
_M.TIMEOUT = 60
_M.VERSION = "0.1"
_M.SERVER = "Quillon LUA ICAP SERVER/" .. _M.VERSION
_M.USERAGENT = "Quillon LUA ICAP Client/" .. _M.VERSION
_M.ICAP_VERSION = "1.0"
_M.HTTP_VERSION = "1.0"
-- Seconds that one request may take in all; nil: 10 x TIMEOUT.
_M.REQUEST_TIMEOUT = nil
-- icaps:// (TLS): a PEM file of CA certificates trusted beside the system's
-- roots, and the explicit switch that turns verification off. A request
-- table's tls_cafile and tls_insecure replace them.
_M.TLS_CAFILE = nil
_M.TLS_INSECURE = false

local PORT = 80
local PROXY_PORT = 3128
local BLOCKSIZE = 1048576
-- Caps on the answer (see the top of the file).
local MAXLINE = 65536
local MAXHEADERLINES = 1000
local MAXBODY = 67108864
-- Bytes per send while a server streams its answer during the upload.
local PIECE = 65536
-- Parts of a URL that it does not name itself.
local default = { host = "", port = PORT, path = "/", scheme = "lua" }
-- The same for icaps:// URLs (ICAP over TLS).
local TLS_PORT = 11344
local tlsdefault = { host = "", port = TLS_PORT, path = "/", scheme = "icaps" }
-- The encapsulated request of reqmod: only its request line and Host header
-- show this name.
local ENCAPSULATED_URL = "http://validator.quillon.invalid/icap/"
-- Sections of an Encapsulated header, in the order RFC 3507 writes them.
local SECTIONS = { "req-hdr", "res-hdr", "req-body", "res-body", "null-body" }

ltn12.BLOCKSIZE = BLOCKSIZE
headers.canonic["encapsulated"] = "Encapsulated"
headers.canonic["preview"] = "Preview"

-----------------------------------------------------------------------------
-- Header blocks
-----------------------------------------------------------------------------
-- Reads one line of at most `limit` bytes (its end not counted); nil and
-- TOOLONG past it. The connection's reader (below) stops reading at the
-- limit; any other socket object reads the whole line first.
local TOOLONG = {}
local function receiveline(sock, limit)
    if sock.line then return sock:line(limit) end
    local line, err = sock:receive()
    if line and #line > limit then return nil, TOOLONG end
    return line, err
end

-- Reads header lines up to an empty line into `hdrs` (a new table when nil):
-- names in lower case, folded lines appended to their value, repeated names
-- joined with ", ". Returns the table, or nil and a message. The block may
-- hold at most MAXLINE bytes (line ends included) in MAXHEADERLINES lines.
local function receiveheaders(sock, hdrs)
    hdrs = hdrs or {}
    local left, lines = MAXLINE, 0
    local function nextline()
        lines = lines + 1
        if lines > MAXHEADERLINES then
            return nil, "ICAP header block longer than " .. MAXHEADERLINES .. " lines"
        end
        local line, err = receiveline(sock, math.max(left - 2, 0))
        if err == TOOLONG then
            return nil, "ICAP header block longer than " .. MAXLINE .. " bytes"
        end
        if line then left = left - #line - 2 end
        return line, err
    end
    -- values of each name in the order received, joined at the end
    local values, names = {}, {}
    local line, err = nextline()
    if not line then return nil, err end
    while line ~= "" do
        local name, value = string.match(line, "^(.-):%s*(.*)$")
        if not name then return nil, "malformed reponse headers" end
        name = string.lower(name)
        line, err = nextline()
        if not line then return nil, err end
        if string.find(line, "^%s") then
            local parts = { value }
            while string.find(line, "^%s") do
                parts[#parts + 1] = line
                line, err = nextline()
                if not line then return nil, err end
            end
            value = table.concat(parts)
        end
        local list = values[name]
        if not list then
            list = { hdrs[name] }
            values[name] = list
            names[#names + 1] = name
        end
        list[#list + 1] = value
    end
    for _, name in base.ipairs(names) do
        hdrs[name] = table.concat(values[name], ", ")
    end
    return hdrs
end

-----------------------------------------------------------------------------
-- Chunked transfer coding (HTTP/1.1), which ICAP uses for every body
-----------------------------------------------------------------------------
-- Reads one chunked body from `sock`; the trailer lines are read and dropped.
socket.sourcet["http-chunked"] = function(sock)
    return function()
        local line, err = receiveline(sock, MAXLINE)
        if err == TOOLONG then return nil, "invalid chunk size" end
        if not line then return nil, err end
        local ext = string.find(line, ";", 1, true)
        if ext then line = string.sub(line, 1, ext - 1) end
        local digits = string.match(line, "^%s*(%x+)%s*$")
        local size = digits and base.tonumber(digits, 16)
        if not size then return nil, "invalid chunk size" end
        if size > MAXBODY then return nil, "ICAP body chunk larger than " .. MAXBODY .. " bytes" end
        if size > 0 then
            local chunk
            chunk, err = sock:receive(size)
            if chunk and chunk ~= "" then
                -- the line end after the data
                local crlf, lerr = sock:receive()
                if not crlf then return nil, lerr end
            end
            return chunk, err
        end
        local trailers
        trailers, err = receiveheaders(sock)
        if not trailers then return nil, err end
        return nil
    end
end

-- The pieces of one body chunk of `len` bytes: its size in upper-case
-- hexadecimal, the data (a string, or a block reader holding its block), CRLF;
-- then `last` when given (the end of a preview).
local function frame(data, len, last)
    return string.format("%X\r\n", len), data, "\r\n", last
end

-- Writes every chunk as one send; the end of the source as the last chunk.
-- An empty chunk is skipped: written out it would end the body.
socket.sinkt["http-chunked"] = function(sock)
    return function(chunk, err)
        if not chunk then return sock:send("0\r\n\r\n") end
        if chunk == "" then return 1 end
        return sock:send(table.concat({ frame(chunk, #chunk) }))
    end
end

-----------------------------------------------------------------------------
-- Progress
-----------------------------------------------------------------------------
-- A counter of the bytes read: report(n) adds n and reports the total so far
-- with update_status("validating", total).
local function reporter()
    local seen = 0
    return function(n)
        seen = seen + n
        base.update_status("validating", seen)
    end
end

-- A filter that passes chunks through unchanged and reports every non-empty
-- chunk's length to `report` (a new reporter when nil).
local function progress_updater(report)
    report = report or reporter()
    return function(chunk)
        if chunk == nil or chunk == "" then return chunk end
        report(#chunk)
        return chunk
    end
end
base.progress_updater = function() return progress_updater() end

-- Reads `f` in blocks of ltn12.BLOCKSIZE (read at every call; a block is
-- short only at the end of the file, also when `f` reads less at a time) and
-- closes `f` when a read returns nothing. The end of the file is a read that
-- returns nil alone (Lua files) or nil and "EOF" (protected files); any other
-- failure ends the source with its message.
-- A protected file reads at least MINREAD bytes at a time and may return
-- less than asked before its end; a read of fewer bytes asks for MINREAD and
-- keeps the surplus for the next read.
local MINREAD = 128
local function filesource(f, keepopen)
    local ended = false
    local surplus
    local function read(n)
        local chunk, err
        if surplus then
            chunk = string.sub(surplus, 1, n)
            surplus = #surplus > n and string.sub(surplus, n + 1) or nil
            return chunk
        end
        chunk, err = f:read(math.max(n, MINREAD))
        if chunk and #chunk > n then
            surplus = string.sub(chunk, n + 1)
            chunk = string.sub(chunk, 1, n)
        end
        if chunk == nil and err ~= nil and err ~= "EOF" then return nil, err end
        if chunk == nil or chunk == "" then ended = true end
        return chunk
    end
    return function()
        local want = ltn12.BLOCKSIZE
        local chunk, err
        if not ended then
            chunk, err = read(want)
            if err then return nil, err end
        end
        if not chunk or chunk == "" then
            if not keepopen then f:close() end
            return nil
        end
        if #chunk < want and not ended then
            local parts, have = { chunk }, #chunk
            while have < want do
                local more
                more, err = read(want - have)
                if err then return nil, err end
                if ended then break end
                parts[#parts + 1] = more
                have = have + #more
            end
            chunk = table.concat(parts)
        end
        return chunk
    end
end

-- reqmod's source over a native block reader (luaicap/file_blocks.h), for
-- Lua files and protected files: a callable table (an LTN12 source that gives
-- strings) whose field `blocks` lets the sender take each block straight from
-- the reader instead (nativeblocks, below). Either way a block is read, then
-- reported, then sent, as a file source chained with the progress filter
-- does it; the reader keeps the state, so a request may take some blocks one
-- way and the others the other way.
local blocksource = { __index = {} }

-- The next block of at most `n` bytes: the reader and the block's length;
-- nil at the end of the file (which closes it), nil and the read's message
-- on failure.
function blocksource.__index:take(n)
    if self.ended then return nil end
    local len, err = self.blocks:fill(n)
    if not len then return nil, err end
    if len == 0 then
        self.ended = true
        if not self.keepopen then self.f:close() end
        return nil
    end
    self.report(len)
    return self.blocks, len
end

function blocksource.__call(self)
    local blocks, err = self:take(ltn12.BLOCKSIZE)
    if not blocks then return nil, err end
    return blocks:string()
end

local function newblocksource(blocks, f, report, keepopen)
    return base.setmetatable({ blocks = blocks, f = f, report = report, keepopen = keepopen },
                             blocksource)
end

-- The one place that chooses the native path: the block reader of a body
-- source made by reqmod over one, else nil (the source is called for its
-- strings).
local function nativeblocks(source)
    if base.getmetatable(source) == blocksource then return source.blocks end
    return nil
end

-- The next piece of a body source and its length: at most `n` bytes (the
-- preview) or ltn12.BLOCKSIZE. The piece is a block reader (nativeblocks) or
-- a string. Returns nil at the end of the source, nil and the message when it
-- fails.
local function takepiece(source, n)
    if nativeblocks(source) then return source:take(n or ltn12.BLOCKSIZE) end
    local chunk, err
    if n then
        local blocksize = ltn12.BLOCKSIZE
        ltn12.BLOCKSIZE = n
        local ok
        ok, chunk, err = base.pcall(source)
        ltn12.BLOCKSIZE = blocksize
        if not ok then base.error(chunk, 0) end
    else
        chunk, err = source()
    end
    if chunk == nil then return nil, err end
    return chunk, #chunk
end

-- The one-chunk pump step: with any other step the body is pumped through
-- the step, as strings.
local PUMPSTEP = ltn12.pump.step

-----------------------------------------------------------------------------
-- Answers that come while the body is still being sent
-----------------------------------------------------------------------------
-- A streaming service (c-icap's echo service, for one) answers while it still
-- reads the body, and stops reading when nobody reads its answer. So while
-- sending, the connection reads whatever the server has sent: the answer is
-- read by a coroutine that, during the upload, goes on only while data waits,
-- and is resumed by the sender after every chunk.

-- Whether data (or the end of the stream) waits on the connection.
local function pending(self)
    local c = self.c
    if c.dirty and c:dirty() then return true end
    local fd = c.getfd and c:getfd()
    if fd and fd >= 0 and native.readable then return native.readable(fd) end
    -- LuaSocket's select where it has one
    local ok, readable = base.pcall(socket.select, { c }, nil, 0)
    return ok and base.type(readable) == "table" and readable[1] ~= nil
end

-- Before a wait of the exchange: the socket's timeout becomes the smaller of
-- TIMEOUT and what is left of the request's time (self.deadline, set by
-- request). Returns true, or nil and the message once that time is over.
local function arm(self)
    local deadline = self.deadline
    if not deadline then return true end
    local left = deadline - socket.gettime()
    if left <= 0 then return nil, self.overtime end
    local t = base.tonumber(_M.TIMEOUT)
    if t and t > 0 and t < left then left = t end
    self.c:settimeout(left)
    return true
end

-- The failure of a wait: the request's own message when its time is over.
local function waitfailed(self, err)
    if err == "timeout" and self.deadline and socket.gettime() >= self.deadline then
        return self.overtime
    end
    return err
end

-- The object through which the connection's methods receive: during an
-- upload, the answer's coroutine yields until something has arrived.
-- line(limit) reads a line of at most `limit` bytes (TOOLONG past it).
local function reader(self)
    if not self.rd then
        local c = self.c
        -- a client of our socket module reads a capped line natively
        local nativeline = native.receiveline and base.type(c) == "userdata" and
            string.find(base.tostring(c), "^tcp{client}") ~= nil
        local function ready()
            if self.uploading and coroutine.running() == self.answer then
                while self.uploading and not pending(self) do coroutine.yield() end
            end
            return arm(self)
        end
        self.rd = {
            receive = function(_, pattern)
                local ok, err = ready()
                if not ok then return nil, err end
                local data
                if pattern == nil then
                    data, err = c:receive()
                else
                    data, err = c:receive(pattern)
                end
                if data == nil then return nil, waitfailed(self, err) end
                return data, err
            end,
            line = function(_, limit)
                local ok, err = ready()
                if not ok then return nil, err end
                local line
                if nativeline then
                    line, err = native.receiveline(c, limit)
                    if err == "line too long" then return nil, TOOLONG end
                else
                    line, err = c:receive()
                    if line and #line > limit then return nil, TOOLONG end
                end
                if line == nil then return nil, waitfailed(self, err) end
                return line
            end,
        }
    end
    return self.rd
end

-- Lets the answer's coroutine read what has arrived (all of the rest when
-- `final`). Returns true when the whole answer has been read.
local function advance(self, final)
    local co = self.answer
    if coroutine.status(co) == "dead" then return true end
    if final then
        self.uploading = false
    elseif pending(self) then
        self.streaming = true
    else
        return false
    end
    local ok, err = coroutine.resume(co)
    if not ok then base.error(err, 0) end
    return coroutine.status(co) == "dead"
end

-- Marks the end of a body cut short because the answer is complete.
local ANSWERED = {}

-- The descriptor of the connection when pieces can be sent natively (block
-- readers without a copy into a Lua string).
local function nativefd(self)
    local c = self.c
    local fd = native.sendsome and c.getfd and c.gettimeout and c:getfd()
    if fd and fd >= 0 then return fd end
    return nil
end

-- The one sender of the exchange: sends the pieces (strings or block
-- readers), one after the other. Returns 1; ANSWERED when the whole answer
-- has been read meanwhile; or nil and the failure's message.
--
-- Before the answer can come (no self.answer: the head, the preview, or a
-- script's own exchange) the pieces go out as one write. While an answer may
-- come, on a socket with a descriptor the data goes out as fast as the
-- socket takes it (the pieces are not joined: no copy of a 1 MiB block), and
-- whenever something waits to be read the answer is read first, whatever
-- the sizes of the socket buffers. Other sockets send the pieces joined, in
-- one send while the server is silent, in pieces of PIECE bytes with the
-- answer read between them once it answers.
local function sendpieces(self, ...)
    local c, i = self.c, 1
    local fd = nativefd(self)
    local n, sendfrom
    -- sendfrom(i) sends from byte i on; returns the index of the last byte
    -- sent, or nil and the failure's message
    if fd and not self.answer then
        local ok, err = arm(self)
        if ok then ok, err = native.sendall(fd, c:gettimeout(), ...) end
        if not ok then return nil, waitfailed(self, err) end
        return 1
    elseif fd then
        local pieces = { ... }
        n = 0
        for k = 1, #pieces do n = n + #pieces[k] end
        sendfrom = function(from)
            return native.sendsome(fd, c:gettimeout(), from, base.unpack(pieces))
        end
    else
        local pieces = { ... }
        for k = 1, #pieces do
            if base.type(pieces[k]) ~= "string" then pieces[k] = pieces[k]:string() end
        end
        local data = table.concat(pieces)
        if not self.answer then
            local ok, err = arm(self)
            if ok then ok, err = c:send(data) end
            if not ok then return nil, waitfailed(self, err) end
            return 1
        end
        n = #data
        sendfrom = function(from)
            local j = self.streaming and math.min(from + PIECE - 1, n) or n
            local sent, err = c:send(data, from, j)
            if not sent then return nil, err end
            return j
        end
    end
    while i <= n do
        local last, err = arm(self)
        if last then last, err = sendfrom(i) end
        if not last then
            err = waitfailed(self, err)
            -- a server that answered and closed: its answer wins
            if pending(self) and advance(self, true) then return ANSWERED end
            return nil, err
        end
        i = last + 1
        if advance(self) then return ANSWERED end
    end
    return 1
end

-----------------------------------------------------------------------------
-- The connection object
-----------------------------------------------------------------------------
local metat = { __index = {} }

function _M.open(host, port, create)
    local c = socket.try((create or socket.tcp)())
    local h = base.setmetatable({ c = c }, metat)
    h.try = socket.newtry(function()
        h.closed = true
        h:close()
    end)
    h.try(c:settimeout(_M.TIMEOUT))
    local connected = h.try(c:connect(host, port or PORT))
    if connected ~= 1 then
        -- a socket layer whose connect returns the connected client
        h.try(connected:settimeout(_M.TIMEOUT))
        h.c = connected
    end
    -- Every send leaves at once: no part of a request waits for the
    -- acknowledgement of the one before it.
    local fd = native.nodelay and h.c.getfd and h.c:getfd()
    if fd and fd >= 0 then native.nodelay(fd) end
    return h
end

function metat.__index:requestline(proto, method, uri)
    local version = proto == "ICAP" and _M.ICAP_VERSION or _M.HTTP_VERSION
    return method .. " " .. uri .. " " .. proto .. "/" .. version .. "\r\n"
end

function metat.__index:sendrequestline(proto, method, uri)
    return self.try(self.c:send(self:requestline(proto, method, uri)))
end

-- A header value's text: a whole number in decimal digits whatever its size
-- (a Content-Length of 10^14 bytes is not "1e+14"), anything else as tostring
-- gives it.
local function headervalue(value)
    if base.type(value) == "number" and value % 1 == 0 and value > -math.huge and value < math.huge then
        return string.format("%.0f", value)
    end
    return base.tostring(value)
end

-- The header lines of `tosend` (canonical names where known), then `encap`,
-- then the empty line.
function metat.__index:headers(tosend, encap)
    local canonic = headers.canonic
    local h = (encap or "") .. "\r\n"
    for name, value in base.pairs(tosend or {}) do
        h = (canonic[string.lower(name)] or name) .. ": " .. headervalue(value) .. "\r\n" .. h
    end
    return h
end

function metat.__index:reqmodheaders(reqt)
    return self:requestline("HTTP", reqt.method, reqt.uri) .. self:headers(reqt.headers)
end

function metat.__index:respmodheaders(respt)
    return "HTTP/" .. _M.HTTP_VERSION .. " " .. respt.code .. " " .. respt.status .. "\r\n"
        .. self:headers(respt.headers)
end

function metat.__index:encapsulatedheader(offsets)
    local line = "Encapsulated:"
    for _, name in base.ipairs(SECTIONS) do
        if offsets[name] then line = line .. " " .. name .. "=" .. offsets[name] .. "," end
    end
    return string.sub(line, 1, -2) .. "\r\n"
end

function metat.__index:sendheaders(tosend, offsets, http_headers)
    self.try(self.c:send(self:headers(tosend, self:encapsulatedheader(offsets or {}))))
    if http_headers then self.try(self.c:send(http_headers)) end
    return 1
end

-- Sends the body from the source (default: empty) in chunks of up to
-- ltn12.BLOCKSIZE bytes and then its end, reading the answer meanwhile when
-- one may come. When the source fails, the end of the body is still sent,
-- then the failure is raised through `try`. With a step other than the
-- one-chunk step, the source is pumped through the step into the chunked
-- sink.
function metat.__index:sendbody(source, step)
    source = source or ltn12.source.empty()
    if step and step ~= PUMPSTEP then
        local ok, err = ltn12.pump.all(source, function(chunk)
            if chunk == "" then return 1 end
            local done, serr
            if chunk then
                done, serr = sendpieces(self, frame(chunk, #chunk))
            else
                done, serr = sendpieces(self, "0\r\n\r\n")
            end
            if done == ANSWERED then return nil, ANSWERED end
            return done, serr
        end, step)
        if not ok and err == ANSWERED then
            self.cut = true
            return 1
        end
        return self.try(ok, err)
    end
    while true do
        local piece, len = takepiece(source)
        if piece == nil then
            local done, serr = sendpieces(self, "0\r\n\r\n")
            if len ~= nil then return self.try(nil, len) end
            if done == ANSWERED then return 1 end
            return self.try(done, serr)
        end
        if len > 0 then
            local done, serr = sendpieces(self, frame(piece, len))
            if done == ANSWERED then
                self.cut = true
                return 1
            end
            self.try(done, serr)
        end
    end
end

-- Sends at most `previewsz` bytes of the source as the preview. Returns true
-- when the source ended within it.
function metat.__index:sendpreview(source, step, previewsz, contentsz)
    source = source or ltn12.source.empty()
    local piece, len = "", 0
    if previewsz > 0 then
        piece, len = takepiece(source, previewsz)
        if piece == nil and len ~= nil then self.try(nil, len) end
    end
    local ended = piece == nil
    local whole = ended or previewsz >= (base.tonumber(contentsz) or math.huge)
    local last = whole and "0; ieof\r\n\r\n" or "0\r\n\r\n"
    if ended or len == 0 then
        self.try(sendpieces(self, last))
    else
        self.try(sendpieces(self, frame(piece, len, last)))
    end
    return ended
end

function metat.__index:receivestatusline(proto)
    local line, err = reader(self):line(MAXLINE)
    if err == TOOLONG then err = "ICAP status line longer than " .. MAXLINE .. " bytes" end
    line = self.try(line, err)
    local code = string.match(line, proto .. "/%d*%.%d* (%d%d%d)")
    self.try(code, line)
    return base.tonumber(code), line
end

function metat.__index:receiveheaders()
    return self.try(receiveheaders(reader(self)))
end

function metat.__index:receivebody(hdrs, sink, step)
    sink = sink or ltn12.sink.null()
    step = step or ltn12.pump.step
    local source = socket.source("http-chunked", reader(self), hdrs)
    return self.try(ltn12.pump.all(source, sink, step))
end

function metat.__index:close()
    return self.c:close()
end

-----------------------------------------------------------------------------
-- Request preparation
-----------------------------------------------------------------------------
-- The request-line URI. User information is left out: it would put the
-- password into the request line, which servers log; the Authorization header
-- carries it.
local function adjusturi(reqt)
    local u = {}
    for k, v in base.pairs(reqt) do u[k] = v end
    u.user, u.password, u.userinfo = nil, nil, nil
    return url.build(u)
end

-- The connection's host and port: the proxy's when there is one.
local function adjustproxy(reqt)
    local proxy = reqt.proxy or _M.PROXY
    if proxy then
        proxy = url.parse(proxy)
        return proxy.host, proxy.port or PROXY_PORT
    end
    return reqt.host, reqt.port
end

local function adjustheaders(reqt)
    if base.type(reqt.authority) ~= "string" then
        base.error("the request has no URL to take its Host header from", 0)
    end
    local lower = {
        ["host"] = (string.gsub(reqt.authority, "^.-@", "", 1)),
        ["user-agent"] = _M.USERAGENT,
    }
    if reqt.user and reqt.password then
        lower["authorization"] =
            "Basic " .. (mime.b64(reqt.user .. ":" .. url.unescape(reqt.password)))
    end
    local proxy = reqt.proxy or _M.PROXY
    if proxy then
        proxy = url.parse(proxy)
        if proxy.user and proxy.password then
            lower["proxy-authorization"] =
                "Basic " .. (mime.b64(proxy.user .. ":" .. proxy.password))
        end
    end
    for name, value in base.pairs(reqt.headers or {}) do
        lower[string.lower(name)] = value
    end
    return lower
end

local function adjustrequest(reqt)
    local parts = default
    if base.type(reqt.url) == "string" and string.find(string.lower(reqt.url), "^icaps://") then
        parts = tlsdefault
    end
    local nreqt = reqt.url and url.parse(reqt.url, parts) or {}
    for k, v in base.pairs(reqt) do nreqt[k] = v end
    if nreqt.port == "" then nreqt.port = parts.port end
    if string.lower(base.tostring(nreqt.scheme)) == "icaps" then
        nreqt.tls = {
            host = nreqt.host,
            cafile = reqt.tls_cafile or _M.TLS_CAFILE,
            insecure = reqt.tls_insecure or _M.TLS_INSECURE,
        }
    end
    if not (nreqt.host and nreqt.host ~= "") then
        socket.try(nil, "invalid host '" .. base.tostring(nreqt.host) .. "'")
    end
    nreqt.uri = reqt.uri or adjusturi(nreqt)
    nreqt.headers = adjustheaders(nreqt)
    nreqt.host, nreqt.port = adjustproxy(nreqt)
    return nreqt
end

-----------------------------------------------------------------------------
-- The REQMOD exchange
-----------------------------------------------------------------------------
local function shouldreceivebody(reqt, code, icap_headers)
    if reqt.method == "HEAD" then return nil end
    if code == 204 or code == 304 then return nil end
    if code >= 100 and code < 200 then return nil end
    if string.find(icap_headers["encapsulated"] or "", "null-body=", 1, true) then return nil end
    return 1
end

-- Reads the final answer (its status line and headers too, unless `code`
-- holds an answer to the preview other than 100) and what it encapsulates.
-- The body is left unread when reqt.skipbody is set (a service set's scan,
-- which needs only the headers for its verdict). h.complete is set when the
-- answer has been read to its end.
local function receiveanswer(h, reqt, code, status, icap_headers)
    if code == nil or code == 100 then
        code, status = h:receivestatusline("ICAP")
        icap_headers = h:receiveheaders()
    end
    local result = { status = status, status_code = code, icap_headers = icap_headers,
                     http_headers = {} }
    if code == 204 then
        h.complete = true
        return result
    end
    local encap = icap_headers["encapsulated"]
    if not encap then h.try(nil, "missing Encapsulated header in the answer: " .. status) end
    if string.find(encap, "res-hdr=", 1, true) then
        result.http_status_code, result.http_status = h:receivestatusline("HTTP")
        result.http_headers = h:receiveheaders()
    elseif string.find(encap, "req-hdr=", 1, true) then
        -- a modified request: its request line has no status code
        local line, err = reader(h):line(MAXLINE)
        if err == TOOLONG then err = "ICAP status line longer than " .. MAXLINE .. " bytes" end
        result.http_status = h.try(line, err)
        result.http_headers = h:receiveheaders()
    elseif not string.find(encap, "-body=", 1, true) or
           string.find(encap, "null-body=", 1, true) then
        -- nothing encapsulated (an error status, say)
        h.complete = true
        return result
    end
    if shouldreceivebody(reqt, code, icap_headers) then
        if reqt.skipbody then return result end
        h:receivebody(result.http_headers, reqt.sink, reqt.step)
    end
    h.complete = true
    return result
end

-- Sends the rest of the body while reading any answer that comes meanwhile;
-- returns the answer.
local function sendandreceive(h, reqt, source, step)
    h.answer = coroutine.create(function() h.result = receiveanswer(h, reqt) end)
    h.uploading = true
    h:sendbody(source, step)
    advance(h, true)
    h.answer, h.uploading = nil, nil
    return h.result
end

-- Whether connection `h` may carry another request after the answer
-- `result`: the answer was read to its end, the body was not cut short, and
-- the server did not say it closes.
local function reusable(h, result)
    if not (h.complete and not h.cut and not h.closed) then return false end
    local conn = result.icap_headers and result.icap_headers["connection"]
    return not (conn and string.find(string.lower(conn), "close", 1, true))
end

-- Connects for the prepared request `reqt`; over TLS for an icaps:// URL.
local function connect(reqt)
    local h = _M.open(reqt.host, reqt.port, reqt.create)
    local tls = reqt.tls
    if tls then h.c = h.try(native.tls(h.c, tls.host, tls.cafile, tls.insecure)) end
    return h
end

-- Makes connection `h` ready for one exchange: the request's deadline, and
-- no state of an exchange before it.
local function begin(h)
    h.complete, h.cut, h.streaming, h.result = nil, nil, nil, nil
    local limit = base.tonumber(_M.REQUEST_TIMEOUT) or 10 * (base.tonumber(_M.TIMEOUT) or 0)
    if limit > 0 then
        h.deadline = socket.gettime() + limit
        h.overtime = string.format("ICAP request took longer than %g seconds", limit)
    else
        h.deadline, h.overtime = nil, nil
    end
end

-- Runs one REQMOD or RESPMOD exchange for the prepared ICAP request `reqt`
-- whose encapsulated message (section "req" or "res") has the header block
-- that makeblock(h) gives (made once connected), the body `source` (or
-- none), the pump step `step` and the length `contentsz`. `keep` (a service set's, optional): keep.conn is a connection
-- to use instead of a new one; with keep.reuse, the connection is left in
-- keep.conn afterwards when it can carry another request.
local function texchange(reqt, section, makeblock, source, step, contentsz, keep)
    local previewsz = reqt.headers["preview"]
    if source and previewsz ~= nil then
        local n = base.tonumber(previewsz)
        if not n or n < 0 or n % 1 ~= 0 then
            base.error("invalid preview size '" .. base.tostring(previewsz) .. "'", 0)
        end
        previewsz = n
    end
    local h = keep and keep.conn
    if keep then keep.conn = nil end
    if not h then h = connect(reqt) end
    begin(h)
    local ok, result = base.pcall(function()
        local block = makeblock(h)
        local offsets = { [section .. "-hdr"] = 0 }
        if source then
            offsets[section .. "-body"] = #block
        else
            offsets["null-body"] = #block
        end
        -- the request line, the ICAP header block and the encapsulated
        -- header block in one send
        h.try(sendpieces(h, h:requestline("ICAP", reqt.method, reqt.uri)
                         .. h:headers(reqt.headers, h:encapsulatedheader(offsets)) .. block))
        if not source then return receiveanswer(h, reqt) end
        if previewsz == nil then return sendandreceive(h, reqt, source, step) end
        local ended = h:sendpreview(source, step, previewsz, contentsz)
        local code, status = h:receivestatusline("ICAP")
        local icap_headers = h:receiveheaders()
        if code ~= 100 then return receiveanswer(h, reqt, code, status, icap_headers) end
        if ended then source = nil end
        return sendandreceive(h, reqt, source, step)
    end)
    if ok and keep and keep.reuse and reusable(h, result) then
        keep.conn = h
    elseif not h.closed then
        -- (a try function has closed it already after a network or protocol
        -- failure)
        h:close()
    end
    -- a block buffer left by a request that ended early goes now, not when
    -- the collector finds the request
    local blocks = nativeblocks(source)
    if blocks then blocks:release() end
    if not ok then base.error(result, 0) end
    return result
end

-- Runs the exchange of a prepared request table: RESPMOD when it carries an
-- encapsulated response (httpres), else REQMOD with its httpreq (whose
-- absence is an error raised to the script).
local function trequest(reqt, keep)
    local nreqt = adjustrequest(reqt)
    if reqt.httpres and not reqt.httpreq then
        local res = reqt.httpres
        return texchange(nreqt, "res", function(h) return h:respmodheaders(res) end, res.source,
                         res.step, res.headers and res.headers["content-length"], keep)
    end
    local nhttpreq = adjustrequest(reqt.httpreq)
    return texchange(nreqt, "req", function(h) return h:reqmodheaders(nhttpreq) end,
                     nhttpreq.source, nhttpreq.step, nhttpreq.headers["content-length"], keep)
end

-----------------------------------------------------------------------------
-- OPTIONS (RFC 3507 4.10)
-----------------------------------------------------------------------------
-- Answers kept per URL until their Options-TTL (60 s when absent) runs out.
local optionscache = {}
local OPTIONS_TTL = 60

-- The fields of an OPTIONS answer, from its header table.
local function optionsresult(code, status, hdrs)
    local methods = {}
    for m in string.gmatch(hdrs["methods"] or "", "[^,%s]+") do methods[#methods + 1] = m end
    local allow = hdrs["allow"]
    local t = {
        status_code = code, status = status, headers = hdrs,
        methods = methods,
        istag = hdrs["istag"],
        service = hdrs["service"],
        preview = base.tonumber(hdrs["preview"]),
        allow = allow,
        allow204 = allow ~= nil and string.find(allow, "%f[%d]204%f[%D]") ~= nil,
        max_connections = base.tonumber(hdrs["max-connections"]),
        options_ttl = base.tonumber(hdrs["options-ttl"]),
        transfer_preview = hdrs["transfer-preview"],
        transfer_ignore = hdrs["transfer-ignore"],
        transfer_complete = hdrs["transfer-complete"],
    }
    return t
end

local function toptions(u, opts)
    local reqt = adjustrequest({ url = u, method = "OPTIONS", create = opts.create,
                                 tls_cafile = opts.cafile, tls_insecure = opts.insecure })
    local h = connect(reqt)
    begin(h)
    local ok, result = base.pcall(function()
        h.try(sendpieces(h, h:requestline("ICAP", "OPTIONS", reqt.uri) .. h:headers(reqt.headers)))
        local code, status = h:receivestatusline("ICAP")
        local hdrs = h:receiveheaders()
        if string.find(hdrs["encapsulated"] or "", "opt-body=", 1, true) then
            h:receivebody(hdrs)
        end
        if code ~= 200 then h.try(nil, "ICAP OPTIONS answered: " .. status) end
        return optionsresult(code, status, hdrs)
    end)
    if not h.closed then h:close() end
    if not ok then base.error(result, 0) end
    return result
end
local options = socket.protect(function(u, opts)
    return toptions(u, opts or {})
end)

-- icap.options(url [, opts]): the service's OPTIONS answer as a table, from
-- the cache while its Options-TTL lasts (opts.refresh: ask again); nil and a
-- message when the exchange fails or the answer is not a 200. opts.cafile
-- and opts.insecure are tls_cafile and tls_insecure for icaps://.
function _M.options(u, opts)
    local now = socket.gettime()
    local cached = optionscache[u]
    if cached and now < cached.expires and not (opts and opts.refresh) then return cached.result end
    local result, err = options(u, opts)
    if not result then
        optionscache[u] = nil
        return nil, err
    end
    local ttl = result.options_ttl or OPTIONS_TTL
    optionscache[u] = { result = result, expires = now + ttl }
    return result
end

-----------------------------------------------------------------------------
-- High-level API
-----------------------------------------------------------------------------
-- ltn12.sink.table that fails once it would keep more than MAXBODY bytes.
local function tablesink(t)
    local kept = 0
    return function(chunk)
        if chunk then
            kept = kept + #chunk
            if kept > MAXBODY then
                return nil, "ICAP answer body larger than " .. MAXBODY .. " bytes"
            end
            t[#t + 1] = chunk
        end
        return 1
    end
end

-- The request table of reqmod (method "REQMOD") or respmod ("RESPMOD") for
-- file `f`, rewound; nil and a message when `f` cannot be sent. The body
-- source closes `f` at its end unless `keepopen` (a service set, which may
-- have to send the file again).
local function filerequest(method, u, f, keepopen)
    -- a directory or a device would be refused by its first read, after the
    -- head went out with a size that means nothing
    local refused = native.notregular and native.notregular(f)
    if refused then return nil, refused end
    local size, err = f:seek("end")
    if not size then return nil, err end
    local _, serr = f:seek("set", 0)
    if serr then return nil, serr end
    local blocks = native.blocks and native.blocks(f)
    local source
    if blocks then
        source = newblocksource(blocks, f, reporter(), keepopen)
    else
        source = ltn12.source.chain(filesource(f, keepopen), progress_updater())
    end
    local t = {}
    local reqt = { url = u, method = method, sink = tablesink(t), target = t }
    if method == "RESPMOD" then
        reqt.httpres = {
            code = 200,
            status = "OK",
            headers = {
                ["content-length"] = size,
                ["content-type"] = "application/octet-stream",
            },
            source = source,
        }
    else
        reqt.httpreq = {
            url = ENCAPSULATED_URL,
            method = "PUT",
            headers = {
                ["content-length"] = size,
                ["user-agent"] = _M.USERAGENT,
            },
            source = source,
        }
    end
    return reqt
end

function _M.reqmod(u, f)
    return filerequest("REQMOD", u, f)
end

-- icap.respmod(url, f): like reqmod, with the file as the body of an
-- encapsulated HTTP response (200 OK) for services that answer RESPMOD only.
function _M.respmod(u, f)
    return filerequest("RESPMOD", u, f)
end

_M.request = socket.protect(function(reqt, _)
    return 1, trequest(reqt)
end)

-----------------------------------------------------------------------------
-- Verdicts and service sets (icap_verdict.lua, icap_set.lua)
-----------------------------------------------------------------------------
local parts = native.parts or {}
local classify = parts["icap.verdict"](native.kinds)

function _M.verdict(ok, res, opts)
    local kind, detail = classify(ok, res, opts)
    return kind, detail
end

if parts["icap.set"] then
    _M.service_set = parts["icap.set"]({
        icap = _M,
        kinds = native.kinds,
        -- filerequest(method, url, f, keepopen)
        filerequest = filerequest,
        classify = classify,
        -- request(reqt, keep): request's protected exchange over a kept
        -- connection
        request = socket.protect(function(reqt, keep) return 1, trequest(reqt, keep) end),
        -- idle(conn): whether a kept connection may carry a request (nothing
        -- waits to be read on it: a server that closed it is seen here)
        usable = function(h) return not h.closed and not pending(h) end,
    })
end

return _M
