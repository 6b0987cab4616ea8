-- Example validation script: records every verdict in an SQLite database.
--
-- A file is "valid" when it can be read to its end, else "error". Each
-- verdict goes, with the file's id, session, path and the time (UTC), into
-- the table `verdicts` of the database named by the environment variable
-- VALIDATOR_VERDICT_DB (default /var/lib/quillon/verdicts.db). Values reach
-- the SQL only through `?` placeholders, so any file name is safe.
--
-- A script worker keeps its globals from file to file, so each worker opens
-- the database once. Several workers write to the same file: the busy
-- time-out lets each wait for the others' short writes.

local sqlite3 = require("sqlite3")

local function database()
  if verdict_db then return verdict_db end
  local db = sqlite3.new()
  db:set_timeout(10000)
  local ok, err = db:open(os.getenv("VALIDATOR_VERDICT_DB") or "/var/lib/quillon/verdicts.db")
  if ok then
    ok, err = db:query([[CREATE TABLE IF NOT EXISTS verdicts (
      file_id TEXT, session TEXT, path TEXT, status TEXT, checked_at TEXT)]])
  end
  if not ok then
    db:close()
    return nil, err
  end
  verdict_db = db
  return db
end

-- The verdict: read the whole file, a block at a time.
local status, size, description = "valid", 0, ""
local f, err = io.open(env.Path, "rb")
if not f then
  status, description = "error", "cannot open file: " .. tostring(err)
else
  while true do
    local block, read_err = f:read(1048576)
    if not block then
      if read_err then status, description = "error", "cannot read file: " .. read_err end
      break
    end
    size = size + #block
  end
  f:close()
end

local db, db_err = database()
if db then
  local ok, insert_err = db:query(
    "INSERT INTO verdicts (file_id, session, path, status, checked_at) VALUES (?, ?, ?, ?, ?)",
    env.FileId, env.SessionUuid, env.Path, status, os.date("!%Y-%m-%dT%H:%M:%SZ"))
  if not ok then kqlog("verdict not recorded: " .. insert_err) end
else
  kqlog("verdict database unavailable: " .. tostring(db_err))
end

update_status(status, size, description)
