-- The benchmark's baseline for what icap.verdict and icap.service_set cost:
-- examples/scripts/icap-scan.lua as it was before them (one icap.request per
-- file and a hand-written reading of the answer). Not an example to follow:
-- it reports a scanner that cannot be reached as "error". Its preview is the
-- one c-icap's OPTIONS gives (1024), so that both scripts send the same bytes.
-- icap-scan.lua: a validation script that has every transferred file scanned
-- by an antivirus (or other content-filter) service over ICAP, for example
-- c-icap with ClamAV, and reports the verdict to the transfer server:
--
--   "valid"   the service found nothing (ICAP 204: no modification needed)
--   "error"   with the threat's name when the service found something, or with
--             the reason when the scan could not be done; a file that was not
--             scanned is never reported "valid"
--
-- While the file uploads, the icap module reports "validating" with the bytes
-- sent so far, once per MiB.
--
-- Settings: edit these lines.

-- The ICAP service (REQMOD). For c-icap with its virus_scan service:
--   icap://HOST:1344/virus_scan?allow204=on&sizelimit=off&mode=simple
local ICAP_URL = "icap://127.0.0.1:1344/virus_scan?allow204=on&sizelimit=off&mode=simple"
-- Bytes sent before the service says whether it wants the rest (nil: none).
local PREVIEW = 1024
-- Seconds to wait for each answer of the service.
local TIMEOUT = 60
-- Passphrase of protected files (files that the transfer client stored
-- encrypted). nil: files are scanned as they are stored. With a passphrase,
-- a protected file is decrypted while it uploads; a protected file that cannot
-- be decrypted is reported "error".
local PASSPHRASE = nil

local icap = require("icap")

-- The name of the threat that the answer reports, or nil.
local function threat_name(headers)
  local found = headers["x-infection-found"]
  if found then
    return string.match(found, "Threat=([^;]+)") or found
  end
  if headers["x-virus-id"] then return headers["x-virus-id"] end
  local violations = headers["x-violations-found"]
  if violations then
    -- count, then per violation: file name, threat name, id, disposition
    local fields = {}
    for field in string.gmatch(violations, "[^\t\r\n]+") do fields[#fields + 1] = field end
    return fields[3] or violations
  end
  return nil
end

-- Opens the file to scan: decrypted when it is protected and a passphrase is
-- set. Returns the file object, or nil and the reason.
local function open_file(path)
  if PASSPHRASE then
    local unprotect = require("unprotect")
    local f, err = unprotect.open(path, PASSPHRASE)
    if f then return f end
    -- A plain file has no protection trailer: it is scanned as it is. Any
    -- other failure means a protected file that cannot be read.
    if not string.find(err, "^File is corrupt: ") then return nil, err end
  end
  return io.open(path, "rb")
end

local function scan(path)
  local f, err = open_file(path)
  if not f then return "error", "cannot open the file: " .. tostring(err) end
  local reqt
  reqt, err = icap.reqmod(ICAP_URL, f)
  if not reqt then
    f:close()
    return "error", "cannot read the file: " .. tostring(err)
  end
  reqt.headers = { allow = "204" }
  -- No preview for an empty file: c-icap answers an empty preview with the
  -- request itself (a 200) rather than with 204.
  if PREVIEW and reqt.httpreq.headers["content-length"] > 0 then
    reqt.headers.preview = PREVIEW
  end
  icap.TIMEOUT = TIMEOUT
  local ok, res = icap.request(reqt)
  if not ok then return "error", "ICAP scan failed: " .. tostring(res) end

  local name = threat_name(res.icap_headers)
  if name then return "error", "threat found: " .. name end
  if res.status_code == 204 then return "valid" end
  if res.status_code == 200 then
    if res.http_status_code and res.http_status_code >= 400 then
      return "error", "blocked by the ICAP service: " .. res.http_status
    end
    -- A 200 with the content (we offered 204 for "unmodified"): the service
    -- changed the file, which is not the file that was transferred.
    return "error", "the ICAP service modified the file"
  end
  return "error", "ICAP service answered " .. tostring(res.status)
end

local status, reason = scan(env.Path)
if status == "valid" then
  update_status("valid", env.Size)
else
  kqlog("ICAP scan: " .. reason)
  update_status("error", 0, reason)
end
