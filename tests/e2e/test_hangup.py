"""SIGHUP on the running daemon: the log file is reopened (logrotate's postrotate without
copytruncate) and the validation script reloaded between files; a script that does not
compile is found at start (an error line, /healthz 503) and at a reload (the old one stays).

Real processes, real signals, the transfer-server simulator; every wait polls a condition.
"""
import os
import signal

from conftest import wait_for
from sim import Sim
from test_metrics import free_port, get
from test_stop import PASSWORD, USER, configure, log, signal_and_time


def statuses(sim):
    return sim.state(files=False)["counts"]


def test_hangup_reopens_the_moved_log_file_and_reloads_the_script(tree):
    with Sim(files=40, lease=600, user=USER, password=PASSWORD) as sim:
        configure(tree, [sim], 'update_status("first", 1)\n', "UpdateMaxInterval: 1\n")
        proc = tree.start()
        sim.wait_for(lambda s: s["counts"].get("first", 0) == 40, timeout=60)
        # logrotate moves the file aside, the script is edited, then postrotate sends SIGHUP.
        os.rename(tree.path("validator.log"), tree.path("validator.log.1"))
        tree.write("script.lua", 'update_status("second", 1)\n')
        proc.send_signal(signal.SIGHUP)
        wait_for(lambda: "Validation script reloaded" in log(tree), timeout=30,
                 what="the reload's line in the new log file")
        sim.add_files(count=30)
        sim.wait_for(lambda s: s["counts"].get("second", 0) == 30, timeout=60)
        assert proc.poll() is None  # SIGHUP no longer stops the daemon
        # A broken edit: the error names the file and the compile error; the old one stays.
        tree.write("script.lua", 'update_status("third", 1\n')
        proc.send_signal(signal.SIGHUP)
        wait_for(lambda: "Validation script not reloaded" in log(tree), timeout=30,
                 what="the refused reload's line")
        sim.add_files(count=10)
        sim.wait_for(lambda s: s["counts"].get("second", 0) == 40, timeout=60)
        code, _ = signal_and_time(proc)
        assert code == 0, tree.stderr() + log(tree)
        old, new = tree.read("validator.log.1"), log(tree)
        assert "Validation script reloaded" not in old
        assert 'msg="Starting with config' in old and 'msg="Starting with config' not in new
        refused = [l for l in new.splitlines() if "Validation script not reloaded" in l]
        assert len(refused) == 1 and "level=error" in refused[0], refused
        assert tree.path("script.lua") in refused[0]
        assert "')' expected (to close" in refused[0]
        assert 'msg="Validator stopped"' in new.splitlines()[-1]
        assert statuses(sim).get("third", 0) == 0
        # No verdict lost, no file run twice: one record per file.
        sent = [f["file_id"] for body in sim.update_bodies() for f in body["files"]]
        assert len(sent) == len(set(sent)) == 80


def test_a_script_that_does_not_compile_is_reported_at_start_and_in_healthz(tree):
    port = free_port()
    url = "http://127.0.0.1:%d/healthz" % port
    with Sim(files=3, lease=600, user=USER, password=PASSWORD) as sim:
        configure(tree, [sim], 'update_status("valid", 1)\nlocal x = = 1\n')
        proc = tree.start(env={"VALIDATOR_METRICS_LISTEN": "127.0.0.1:%d" % port})
        wait_for(lambda: "Validation script does not compile" in log(tree), timeout=30,
                 what="the start-up error line")
        line = [l for l in log(tree).splitlines() if "Validation script does not compile" in l][0]
        assert "level=error" in line and tree.path("script.lua") in line
        assert "unexpected symbol near '='" in line
        status, body = wait_for(lambda: (lambda r: r if r[0] == 503 else None)(get(url)),
                                timeout=30, what="/healthz 503")
        assert body.startswith("script: %s does not compile: " % tree.path("script.lua")), body
        # Every file still fails as before, with the compile error.
        failed = lambda: [f for b in sim.update_bodies() for f in b["files"]
                          if "unexpected symbol near" in f.get("error_description", "")]
        wait_for(lambda: len(failed()) >= 3, timeout=60, what="3 failure records")
        assert all(f["error_description"].startswith("Lua error: [") for f in failed())
        tree.write("script.lua", 'update_status("valid", 1)\n')
        proc.send_signal(signal.SIGHUP)
        wait_for(lambda: (lambda r: r if r[0] == 200 else None)(get(url)), timeout=30,
                 what="/healthz 200 after the reload")
        sim.add_files(count=5)
        sim.wait_for(lambda s: s["counts"].get("valid", 0) == 5, timeout=60)
        code, _ = signal_and_time(proc)
        assert code == 0, tree.stderr() + log(tree)
