"""A daemon killed in the middle of a run loses nothing that the server cannot recover.

The simulator leases every file it lists to the validator for a short time. A
daemon killed with SIGKILL takes its queued files and unsent verdicts with it;
once their leases run out the server lists those files again, and a second
daemon validates them. In the end every file has exactly one final verdict, and
no file was run a second time while the lease from its first listing held.
"""
import collections
import json
import signal

from conftest import wait_for
from sim import Sim

USER, PASSWORD = "validator", "s3cret-pass"
FILES = 5000
LEASE_S = 10

# Each run appends "FILE_ID TIME" to a log, then reports the file valid. The
# short sleep keeps the run long enough to be killed in its middle.
SCRIPT = """
local socket = require("socket")
local f = assert(io.open(RUNS_LOG, "a"))
f:write(env.FileId, " ", string.format("%.3f", socket.gettime()), "\\n")
f:close()
socket.sleep(0.003)
update_status("valid", env.Size)
"""


def write_config(tree, sim):
    runs = tree.path("runs.log")
    script = tree.write("script.lua", "local RUNS_LOG = %s\n" % json.dumps(runs) + SCRIPT)
    tree.config(f"LuaFilePath: {script}\nValidatorID: vid-crash\nMaxRoutines: 8\n"
                f"LogConfig:\n  Filename: {tree.path('validator.log')}\n"
                f"Servers:\n- ID: 0\n  Name: sim\n  URL: {sim.url}/\n"
                f"  User: {USER}\n  Pass: {PASSWORD}\n")
    return runs


def read_runs(path):
    runs = collections.defaultdict(list)
    with open(path) as f:
        for line in f:
            parts = line.split()
            if len(parts) == 2:  # the killed daemon may have left half a line
                runs[parts[0]].append(float(parts[1]))
    return runs


def test_sigkill_mid_run_then_restart_ends_with_one_final_verdict_per_file(tree):
    with Sim(files=FILES, lease=LEASE_S, user=USER, password=PASSWORD) as sim:
        runs_log = write_config(tree, sim)

        first = tree.start()
        wait_for(lambda: sim.state(files=False)["counts"].get("valid", 0) >= FILES // 5,
                 timeout=120, what="a fifth of the files validated")
        first.send_signal(signal.SIGKILL)
        first.wait(timeout=30)
        before = sim.state(files=False)
        assert before["pending"] > 0, "the run ended before the kill: nothing to recover"

        second = tree.start()
        wait_for(lambda: sim.state(files=False)["pending"] == 0, timeout=300,
                 what="every file validated after the restart")
        assert tree.stop(second) == 0

        state = sim.state()
        # Files held by the killed daemon came back only after their leases ran out.
        assert state["lease_expiries"] > 0
        for f in state["files"]:
            finals = [h for h in f["history"] if h["status"] != "validating"]
            assert [h["status"] for h in finals] == ["valid"], f

        runs = read_runs(runs_log)
        assert set(runs) == {f["file_id"] for f in state["files"]}
        for file_id, times in runs.items():
            times.sort()
            for earlier, later in zip(times, times[1:]):
                # A file is listed again only when the lease from its earlier
                # listing has run out; its earlier run began after that listing
                # (at most the time it waited in the work queue later).
                assert later - earlier >= LEASE_S - 1.0, (file_id, times)
