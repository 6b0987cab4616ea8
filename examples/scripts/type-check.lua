-- type-check.lua: accepts a file only when its content is of an allowed type
-- and its name has one of that type's extensions: a program renamed to
-- report.pdf, or a PDF named photo.png, is refused. Uses the magic module
-- (libmagic and its database); nothing is scanned.

-- Content type -> the extensions that a file of the type may have.
local ALLOWED = {
  ["application/pdf"] = { "pdf" },
  ["image/png"] = { "png" },
  ["image/jpeg"] = { "jpg", "jpeg" },
  ["text/plain"] = { "txt", "csv" },
  ["text/csv"] = { "csv" },
}

local magic = require("magic")

local mime, encoding = magic.mime(env.Path)
if not mime then
  update_status("error", 0, "cannot tell the type: " .. tostring(encoding))
  return
end
local ext = (string.match(env.Path, "%.([^./]+)$") or ""):lower()
local extensions = ALLOWED[mime]
if not extensions then
  update_status("error", 0, "type not allowed: " .. mime)
  return
end
for _, allowed in ipairs(extensions) do
  if ext == allowed then
    update_status("valid", env.Size)
    return
  end
end
update_status("error", 0, "extension ." .. ext .. " does not match the content (" .. mime .. ")")
