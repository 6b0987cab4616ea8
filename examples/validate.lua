-- Example validation script.
--
-- Runs once per file. `env` holds the file's record (env.Path, env.FileId,
-- env.Size, ...). The verdict goes back to the transfer server through
-- update_status(status, bytes_processed [, description]); kqlog writes to the
-- Validator's log with the file's identity attached.
--
-- This one accepts non-empty files that do not contain the word FORBIDDEN.

local path = env.Path
local f, err = io.open(path, "rb")
if not f then
  update_status("error", 0, "cannot open file: " .. tostring(err))
  return
end
local data = f:read("*a")
f:close()

if #data == 0 then
  update_status("invalid", 0)
  kqlog("rejected: empty file")
elseif data:find("FORBIDDEN", 1, true) then
  update_status("invalid", #data)
  kqlog("rejected: forbidden content")
else
  update_status("valid", #data)
end
