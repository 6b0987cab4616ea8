-- clamd-scan.lua: a validation script that has every transferred file scanned
-- by ClamAV's daemon (clamd, over its unix socket or TCP port) and reports the
-- verdict to the transfer server:
--
--   "valid"   clamd found nothing
--   "error"   with the threat's name when clamd found something, or with
--             clamd's answer when that answer is no verdict at all
--   (none)    when the file could not be scanned: clamd is unreachable or
--             timed out (tried again with a growing pause for up to
--             RETRY_FOR seconds), the file cannot be opened, or clamd refused
--             it (its StreamMaxLength, a limit, an encrypted container). The
--             run ends without a verdict: the file stays "to_be_validated" on
--             the server and is listed again later. A file that was not
--             scanned is never reported "valid", nor rejected for it.
--
-- While the file uploads, the clamd module reports "validating" with the bytes
-- sent so far, once per MiB. The validator must see each server's storage at
-- the path that the server lists (env.Path); map it below when it is mounted
-- elsewhere.
--
-- Settings: edit these lines.

-- Where clamd listens: "unix:/run/clamav/clamd.ctl" (Debian's LocalSocket)
-- or "tcp://HOST:3310" (its TCPSocket).
local CLAMD = "unix:/run/clamav/clamd.ctl"
-- Seconds to wait for each step of a scan.
local TIMEOUT = 60
-- Seconds to keep trying while clamd cannot be reached, before the run ends
-- without a verdict.
local RETRY_FOR = 30
-- Passphrase of protected files (files that the transfer client stored
-- encrypted). nil: files are scanned as they are stored. With a passphrase,
-- a protected file is decrypted while it uploads; a protected file that cannot
-- be decrypted is reported "error".
local PASSPHRASE = nil
-- The file's path as the validator sees it (for storage mounted elsewhere,
-- e.g. return (path:gsub("^/srv/transfer/", "/mnt/transfer/"))).
local function local_path(path) return path end

local clamd = require("clamd")
local socket = require("socket")

-- Opens the file to scan: decrypted when it is protected and a passphrase is
-- set. Returns the file object, or nil, the reason and whether the failure is
-- final (a protected file that cannot be decrypted) rather than passing.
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

-- One scan: kind ("clean", "infected", "unscanned", "error"), detail, and
-- whether trying again may help (clamd gave no answer, the file did not open).
local function scan_once(c, path)
  local f, err, final = open_file(path)
  if not f then
    if final then return "error", "cannot decrypt the file: " .. tostring(err), false end
    return "unscanned", "cannot open the file: " .. tostring(err), true
  end
  local ok, res = c:scan(f)
  local kind, detail = clamd.verdict(ok, res)
  return kind, detail, not ok
end

local function scan(path)
  clamd.TIMEOUT = TIMEOUT
  local c = assert(clamd.open(CLAMD))
  local started, pause = socket.gettime(), 1
  while true do
    local kind, detail, passing = scan_once(c, path)
    if kind ~= "unscanned" or not passing then return kind, detail end
    local left = RETRY_FOR - (socket.gettime() - started)
    if left <= 0 then return kind, detail end
    -- socket.sleep ends at the validator's stop as every wait does.
    socket.sleep(math.min(pause, left))
    pause = pause * 2
  end
end

local kind, detail = scan(local_path(env.Path))
if kind == "clean" then
  update_status("valid", env.Size)
elseif kind == "infected" then
  kqlog("clamd scan: threat found: " .. detail)
  update_status("error", 0, "threat found: " .. detail)
elseif kind == "error" then
  kqlog("clamd scan failed: " .. detail)
  update_status("error", 0, "clamd scan failed: " .. detail)
else
  -- No verdict: the file is listed again later.
  kqlog("clamd scan: no verdict, the file is left for later: " .. detail)
end
