"""The stop ends every wait a script can enter: 16 workers, each blocked on a peer
that never answers, after recording a verdict; SIGTERM ends the daemon within the
grace plus a bound, with status 0, and every verdict queued before the stop is sent.
Also the script memory limit: a leaking script over 50 files."""
import os
import time

from conftest import sanitized, wait_for
from sim import Sim
from test_stop import USER, PASSWORD, configure, log, signal_and_time

SCRIPT = r'''
local socket = require("socket")
local function silent_peer()
  local server = assert(socket.bind("127.0.0.1", 0))
  local _, port = server:getsockname()
  local c = assert(socket.connect("127.0.0.1", port))
  return c, server, port
end
local waits = {
  function() socket.sleep(600) end,
  function() socket.select(nil, nil, 600) end,
  function() local c = silent_peer() c:receive() end,
  function() local c = silent_peer() c:settimeout(600) c:receive("*a") end,
  function() local _, _, port = silent_peer()
    require("socket.http").request("http://127.0.0.1:" .. port .. "/") end,
  function() local db = require("sqlite3").new() db:open(":memory:")
    db:query("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c) SELECT count(*) FROM c") end,
  function() local icap = require("icap") icap.TIMEOUT = 600 local _, _, port = silent_peer()
    icap.options("icaps://127.0.0.1:" .. port .. "/x") end,
  function() local icap = require("icap") icap.TIMEOUT = 600 local _, _, port = silent_peer()
    icap.service_set{ urls = { "icap://127.0.0.1:" .. port .. "/x" } }:scan(io.tmpfile()) end,
  function() debug.sethook() while true do end end,
  function() debug.sethook(function() end, "", 100) while true do end end,
  MYSQL_WAIT
}
n = (n or 0) + 1
update_status("valid", 1)
kqlog("blocking")
-- the simulator numbers its files: 16 files take every wait in turn
local number = tonumber(env.FileId:match("(%d+)$"))
if not number then
  number = 0
  for i = 1, #env.FileId do number = number + env.FileId:byte(i) end
end
waits[(number - 1) % #waits + 1]()
'''


def mysql_wait():
    host = os.environ.get("VALIDATOR_TEST_MYSQL_HOST")
    if not host:
        return ""
    e = os.environ
    return ("function() local m = require('mysql').new() assert(m:connect({host='%s', port=%s, "
            "user='%s', password='%s', database='%s'})) m:query('SELECT SLEEP(600)') end" %
            (host, e["VALIDATOR_TEST_MYSQL_PORT"], e["VALIDATOR_TEST_MYSQL_USER"],
             e["VALIDATOR_TEST_MYSQL_PASSWORD"], e["VALIDATOR_TEST_MYSQL_DB"]))


def test_sixteen_workers_blocked_in_waits_stop_within_seven_seconds(tree):
    with Sim(files=16, lease=600, user=USER, password=PASSWORD) as sim:
        configure(tree, [sim], SCRIPT.replace("MYSQL_WAIT", mysql_wait()),
                  "MaxRoutines: 16\nUpdateBatchSize: 1000\nUpdateMaxInterval: 600\n")
        text = tree.read("config/validator.yaml").replace("MaxRoutines: 3\n", "")
        tree.config(text)
        proc = tree.start()
        wait_for(lambda: log(tree).count('msg=blocking') == 16, timeout=60,
                 what="16 blocked runs")
        time.sleep(0.5)  # into their waits
        code, took = signal_and_time(proc)
        print("stop with 16 blocked workers took %.2f s" % took)
        assert code == 0, tree.stderr() + log(tree)
        assert took < 7
        text = log(tree)
        warnings = [l for l in text.splitlines() if "Validation script interrupted at stop" in l]
        assert len(warnings) == 16
        assert "Lua Processing failed" not in text
        # The verdicts queued before the stop went out with the last send.
        assert sim.state(files=False)["counts"].get("valid", 0) == 16


def test_a_leaking_script_is_held_to_the_memory_limit(tree):
    with Sim(files=50, lease=600, user=USER, password=PASSWORD) as sim:
        configure(tree, [sim],
                  "leaked = leaked or {}\n"
                  "for i = 1, 8 do leaked[#leaked + 1] = string.rep('x', 1048576) .. env.FileId .. i end\n"
                  'update_status("valid", 1)\n')
        proc = tree.start(env={"VALIDATOR_SCRIPT_MEMORY_MB": "64"})
        peak = 0

        def done():
            nonlocal peak
            with open("/proc/%d/status" % proc.pid) as f:
                for line in f:
                    if line.startswith("VmHWM:"):
                        peak = int(line.split()[1]) // 1024
            text = log(tree)
            return text.count('msg="Updating status"') + text.count("not enough memory") >= 50

        wait_for(done, timeout=120, what="50 verdicts or failures")
        code, took = signal_and_time(proc)
        assert code == 0, tree.stderr() + log(tree)
        print("peak RSS %d MiB" % peak)
        if not sanitized(tree.exe):
            assert peak < 64 * 3 + 50  # the limit times MaxRoutines (3), plus 50 MiB
        counts = sim.state(files=False)["counts"]
        assert counts.get("valid", 0) > 0
        text = log(tree)
        assert "reached the script memory limit of 64 MiB (VALIDATOR_SCRIPT_MEMORY_MB)" in text
        assert "Lua Processing failed" in text and "not enough memory" in text
