-- The validation script of the multi-host test: scans the file over ICAP and
-- reports "valid" (nothing found) or "infected" (a threat found). A scan that
-- could not be made (no connection, a time-out, an unexpected answer) reports
-- nothing at all: the file keeps its state on the server and is listed again
-- when its lease ends, so a network fault never becomes a final verdict.
local icap = require("icap")
icap.TIMEOUT = 3

local url = assert(os.getenv("MULTIHOST_ICAP_URL"), "MULTIHOST_ICAP_URL is not set")
local f, err = io.open(env.Path, "rb")
if not f then
  kqlog("multihost scan: cannot open the file: " .. tostring(err))
  return
end
local req = icap.reqmod(url, f)
req.headers = { allow = "204" }
local ok, res = icap.request(req)
if not ok then
  kqlog("multihost scan: no scan: " .. tostring(res))
  return
end
local found = res.icap_headers["x-infection-found"] or res.icap_headers["x-virus-id"]
if found then
  update_status("infected", env.Size, "threat found: " .. found)
elseif res.status_code == 204 then
  update_status("valid", env.Size)
else
  kqlog("multihost scan: no verdict for the answer " .. tostring(res.status))
end
