-- policy.lua: a file policy for a transfer server, in the order a gateway
-- applies one. Each file is reported "valid" only when it passes every rule;
-- otherwise "error" with the rule that refused it:
--
--   1. size       no larger than MAX_SIZE
--   2. type       its content type (libmagic) is on the ALLOWED list, and
--                 its name's extension is one of that type's extensions
--                 (a program renamed to .pdf fails here)
--   3. block list its SHA-256 is not in the block list kept in SQLite
--                 (table blocked: sha256 TEXT PRIMARY KEY, reason TEXT)
--   4. archives   an archive is listed within the archive module's limits
--                 (entries, total size, ratio, nesting): one it cannot list,
--                 or that holds an encrypted entry, an unsafe name or an
--                 entry with a refused extension, fails
--   5. scan       the file goes to the antivirus over ICAP (as icap-scan.lua
--                 does); only a clean answer passes
--
-- Settings: edit these lines.

local ICAP_URL = "icap://127.0.0.1:1344/virus_scan?allow204=on&sizelimit=off&mode=simple"
local TIMEOUT = 60
local MAX_SIZE = 512 * 1024 * 1024
local BLOCKLIST_DB = "/opt/quillon/etc/blocklist.db"
-- Content type -> the extensions a file of that type may have.
local ALLOWED = {
  ["application/pdf"] = { "pdf" },
  ["image/png"] = { "png" },
  ["image/jpeg"] = { "jpg", "jpeg" },
  ["text/plain"] = { "txt", "csv", "log" },
  ["application/zip"] = { "zip" },
  ["application/x-tar"] = { "tar" },
  ["application/gzip"] = { "gz", "tgz" },
  ["application/x-7z-compressed"] = { "7z" },
}
-- Types that are opened as archives.
local ARCHIVES = {
  ["application/zip"] = true, ["application/x-tar"] = true, ["application/gzip"] = true,
  ["application/x-7z-compressed"] = true,
}
-- Extensions refused inside archives.
local REFUSED_INSIDE = { exe = true, dll = true, scr = true, bat = true, cmd = true, com = true,
                         js = true, vbs = true, ps1 = true, msi = true, jar = true }
-- The archive module's limits (nil: its defaults, archive.limits).
local ARCHIVE_LIMITS = nil

local archive = require("archive")
local digest = require("digest")
local icap = require("icap")
local lfs = require("lfs")
local magic = require("magic")
local sqlite3 = require("sqlite3")

local function extension(name)
  return (string.match(name, "%.([^./]+)$") or ""):lower()
end

local function check_size(path)
  local size, err = lfs.attributes(path, "size")
  if not size then return "cannot read the file: " .. tostring(err) end
  if size > MAX_SIZE then return "too large: " .. size .. " bytes" end
end

local function check_type(path)
  local mime, encoding = magic.mime(path)
  if not mime then return nil, "cannot tell the type: " .. tostring(encoding) end
  local extensions = ALLOWED[mime]
  if not extensions then return nil, "type not allowed: " .. mime end
  local ext = extension(path)
  for _, allowed in ipairs(extensions) do
    if ext == allowed then return mime end
  end
  return nil, "extension ." .. ext .. " does not match the content (" .. mime .. ")"
end

local function check_blocklist(path)
  local sha256, err = digest.file("sha256", path)
  if not sha256 then return "cannot read the file: " .. tostring(err) end
  local db = sqlite3.new()
  local ok, oerr = db:open(BLOCKLIST_DB)
  if not ok then return "block list unavailable: " .. tostring(oerr) end
  local rows, qerr = db:query("SELECT reason FROM blocked WHERE sha256 = ?", sha256)
  db:close()
  if not rows then return "block list unavailable: " .. tostring(qerr) end
  if rows[1] then return "blocked (" .. sha256 .. "): " .. tostring(rows[1].reason) end
end

local function check_archive(path)
  local entries, err = archive.list(path, ARCHIVE_LIMITS)
  if not entries then return "archive not inspected: " .. tostring(err) end
  for _, e in ipairs(entries) do
    if e.encrypted then return "encrypted entry: " .. e.name end
    if e.unsafe then return "unsafe entry name: " .. e.name end
    if e.type == "file" and REFUSED_INSIDE[extension(e.name)] then
      return "refused entry: " .. e.name
    end
  end
end

local function scan(path)
  local f, err = io.open(path, "rb")
  if not f then return "cannot open the file: " .. tostring(err) end
  local reqt
  reqt, err = icap.reqmod(ICAP_URL, f)
  if not reqt then
    f:close()
    return "cannot read the file: " .. tostring(err)
  end
  reqt.headers = { allow = "204" }
  icap.TIMEOUT = TIMEOUT
  local ok, res = icap.request(reqt)
  if not ok then return "ICAP scan failed: " .. tostring(res) end
  local found = res.icap_headers["x-infection-found"] or res.icap_headers["x-virus-id"]
  if found then return "threat found: " .. (string.match(found, "Threat=([^;]+)") or found) end
  if res.status_code ~= 204 then return "ICAP service answered " .. tostring(res.status) end
end

local function check(path)
  local why = check_size(path)
  if why then return why end
  local mime
  mime, why = check_type(path)
  if not mime then return why end
  why = check_blocklist(path)
  if why then return why end
  if ARCHIVES[mime] then
    why = check_archive(path)
    if why then return why end
  end
  return scan(path)
end

local why = check(env.Path)
if why then
  kqlog("policy: " .. why)
  update_status("error", 0, why)
else
  update_status("valid", env.Size)
end
