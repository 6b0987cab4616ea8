-- icap-scan.lua: a validation script that has every transferred file scanned
-- by an antivirus (or other content-filter) service over ICAP, for example
-- c-icap with ClamAV, and reports the verdict to the transfer server:
--
--   clean      "valid"
--   infected   "error", with the threat's name
--   error      "error", with what the service answered (it answered
--              something that is not a verdict)
--   unscanned  no verdict: the service could not tell (it is down, timed
--              out, refused the file for a size limit or an encrypted
--              container, has no licence), or the file could not be opened.
--              The script waits a while for a service to come back (a c-icap
--              restart, a signature reload), then ends the run without a
--              verdict: the file stays "to_be_validated" on the server and is
--              listed again later. A file is never "valid" unless a service
--              said so, and never rejected because no service answered.
--
-- While the file uploads, the icap module reports "validating" with the bytes
-- sent so far, once per MiB.
--
-- The validator must see each transfer server's storage at the path that the
-- server lists (env.Path): mount it at the same place, or map the path in
-- map_path below.
--
-- Settings: edit these lines.

-- The ICAP service (REQMOD). For c-icap with its virus_scan service:
--   icap://HOST:1344/virus_scan?allow204=on&sizelimit=off&mode=simple
-- (sizelimit=off: over its size limit, c-icap passes a file unscanned with
-- the same answer as a clean one.) icaps://HOST:11344/... speaks TLS.
local ICAP_URL = "icap://127.0.0.1:1344/virus_scan?allow204=on&sizelimit=off&mode=simple"
-- Further services, tried in turn when one fails, e.g.
--   { "icap://scanner2:1344/virus_scan?allow204=on&sizelimit=off&mode=simple" }
local MORE_URLS = {}
-- Keep each service's connection for the next file of the same worker.
local KEEPALIVE = true
-- The preview: "options" (the size each service's OPTIONS gives), a byte
-- count, or false (none: the file goes whole at once, one round trip less per
-- file; c-icap's virus_scan asks for the rest of every preview anyway).
local PREVIEW = "options"
-- Seconds to wait for each answer of a service.
local TIMEOUT = 60
-- How long an unscanned file waits, in all, for a service to come back
-- before the run ends without a verdict (seconds).
local WAIT_FOR_SERVICE = 30
-- Passphrase of protected files (files that the transfer client stored
-- encrypted). nil: files are scanned as they are stored. With a passphrase,
-- a protected file is decrypted while it uploads; a protected file that cannot
-- be decrypted is reported "error".
local PASSPHRASE = nil

local icap = require("icap")
local socket = require("socket")

-- The path at which the validator sees the file that the server lists, e.g.
--   return (string.gsub(path, "^/srv/transfer/", "/mnt/transfer-" .. env.ServerName .. "/"))
local function map_path(path)
  return path
end

-- One set per worker and settings (the script runs again for every file in
-- the same interpreter state, so the set's health and kept connections last
-- between files; a reloaded script with other settings gets a new set).
icap.TIMEOUT = TIMEOUT
local urls = { ICAP_URL }
for _, u in ipairs(MORE_URLS) do urls[#urls + 1] = u end
local key = table.concat(urls, " ") .. (KEEPALIVE and " keepalive " or " ") .. tostring(PREVIEW)
SCAN_SETS = SCAN_SETS or {}
SCAN_SETS[key] = SCAN_SETS[key] or icap.service_set({ urls = urls, keepalive = KEEPALIVE,
                                                      preview = PREVIEW })
local scan_set = SCAN_SETS[key]

-- Opens the file to scan: decrypted when it is protected and a passphrase is
-- set. Returns the file object; nil and the reason, and whether the file is
-- at fault (a protected file that cannot be decrypted) rather than missing.
local function open_file(path)
  if PASSPHRASE then
    local unprotect = require("unprotect")
    local f, err = unprotect.open(path, PASSPHRASE)
    if f then return f end
    -- A plain file has no protection trailer: it is scanned as it is. Any
    -- other failure means a protected file that cannot be read.
    if not string.find(err, "^File is corrupt: ") then return nil, err, true end
  end
  local f, err = io.open(path, "rb")
  return f, err, false
end

-- kind, detail (icap.verdict's kinds)
local function scan(path)
  local f, err, bad = open_file(path)
  if not f then
    if bad then return "error", "cannot decrypt the file: " .. tostring(err) end
    return "unscanned", "cannot open the file: " .. tostring(err)
  end
  return scan_set:scan(f)
end

local path = map_path(env.Path)
local kind, detail = scan(path)
-- Unscanned: try again after 1, 2, 4, ... seconds (socket.sleep ends with the
-- validator's stop) until WAIT_FOR_SERVICE has passed.
local waited, pause = 0, 1
while kind == "unscanned" and waited < WAIT_FOR_SERVICE do
  pause = math.min(pause, WAIT_FOR_SERVICE - waited)
  socket.sleep(pause)
  waited = waited + pause
  pause = pause * 2
  kind, detail = scan(path)
end

if kind == "clean" then
  update_status("valid", env.Size)
elseif kind == "infected" then
  kqlog("ICAP scan: threat found: " .. detail)
  update_status("error", 0, "threat found: " .. detail)
elseif kind == "error" then
  kqlog("ICAP scan: " .. detail)
  update_status("error", 0, "ICAP scan failed: " .. detail)
else
  -- no verdict: the file is listed again later
  kqlog("ICAP scan: no verdict for " .. path .. " after " .. waited .. " s: " .. detail)
end
