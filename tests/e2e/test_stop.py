"""Stopping the daemon: signals, slow and failing servers, runaway scripts, closed pipes.

Real processes and real signals against the transfer-server simulator. Measured
times are printed (pytest -s) and checked against generous bounds.
"""
import os
import signal
import subprocess
import time

import pytest

from conftest import ONE_SERVER, _clean_env, minimal_config, wait_for
from sim import Sim

USER, PASSWORD = "validator", "s3cret-pass"


def server_yaml(sims):
    out = "Servers:\n"
    for i, sim in enumerate(sims):
        out += (f"- ID: {i}\n  Name: sim{i}\n  URL: {sim.url}/\n"
                f"  User: {USER}\n  Pass: {PASSWORD}\n")
    return out


def configure(tree, sims, script, extra="", log_file=True):
    script_path = tree.write("script.lua", script)
    text = f"LuaFilePath: {script_path}\nValidatorID: vid-1\nMaxRoutines: 3\n"
    if log_file:
        text += f"LogConfig:\n  Filename: {tree.path('validator.log')}\n"
    tree.config(text + server_yaml(sims) + extra)


def log(tree):
    try:
        return tree.read("validator.log")
    except FileNotFoundError:
        return ""


def signal_and_time(proc, sig=signal.SIGTERM, timeout=120):
    """Sends `sig`, waits for the process; returns (exit status, seconds taken)."""
    start = time.monotonic()
    proc.send_signal(sig)
    code = proc.wait(timeout=timeout)
    for f in getattr(proc, "_logs", ()):
        f.close()
    return code, time.monotonic() - start


def requests(sim, kind):
    return sim.state(files=False)["requests"][kind]


def test_a_slow_failing_server_holds_back_neither_the_other_server_nor_the_stop(tree):
    # Server A answers every update with 500 after 2.5 s, longer than the
    # update interval (2 s by default).
    with Sim(files=300, lease=600, user=USER, password=PASSWORD) as a, \
            Sim(files=300, lease=600, user=USER, password=PASSWORD) as b:
        a.faults({"on": "update", "status": 500, "delay_ms": 2500, "count": -1})
        configure(tree, [a, b], 'update_status("valid", 1)\n')
        proc = tree.start()
        start = time.monotonic()
        b.wait_for(lambda s: s["counts"].get("valid", 0) == 300, timeout=90)
        print("B had all 300 verdicts after %.1f s" % (time.monotonic() - start))
        assert a.state(files=False)["counts"].get("valid", 0) == 0

        attempts = requests(a, "updates")
        code, took = signal_and_time(proc)
        after = requests(a, "updates") - attempts
        print("stop took %.1f s, %d more update attempts to A" % (took, after))
        assert code == 0, tree.stderr() + log(tree)
        assert 'msg="Validator stopped"' in log(tree).splitlines()[-1]
        # The send in progress, at most one tick while the pipeline winds
        # down, and the last attempt of the stop.
        assert after <= 3
        assert took < 30
        assert "return_code=500" in log(tree)


def test_a_hanging_query_is_abandoned_at_the_stop(tree):
    with Sim(files=0, user=USER, password=PASSWORD) as sim:
        sim.faults({"on": "query", "delay_ms": 50000, "count": -1})
        configure(tree, [sim], 'update_status("valid", 1)\n')
        proc = tree.start()
        sim.wait_for(lambda s: s["requests"]["queries"] >= 1, timeout=30)
        time.sleep(0.3)  # the query is surely waiting for its answer
        code, took = signal_and_time(proc)
        print("stop with a hanging query took %.2f s" % took)
        assert code == 0, tree.stderr() + log(tree)
        assert took < 10
        assert "Error requesting file transfer statistics" not in log(tree)


def test_the_last_update_send_keeps_its_time_out_while_the_query_is_abandoned(tree):
    with Sim(files=5, lease=600, user=USER, password=PASSWORD) as sim:
        configure(tree, [sim], 'update_status("valid", 4)\n',
                  "UpdateBatchSize: 1000\nUpdateMaxInterval: 0\n")
        proc = tree.start()
        wait_for(lambda: log(tree).count('msg="Updating status"') == 5, timeout=60,
                 what="five verdicts")
        sim.faults({"on": "query", "delay_ms": 50000, "count": -1},
                   {"on": "update", "delay_ms": 3000, "count": 1})
        queries = requests(sim, "queries")
        sim.wait_for(lambda s: s["requests"]["queries"] > queries, timeout=30)
        time.sleep(0.3)
        code, took = signal_and_time(proc)
        print("stop with a hanging query and a 3 s update took %.2f s" % took)
        assert code == 0, tree.stderr() + log(tree)
        assert 3 <= took < 20
        assert sim.state(files=False)["counts"].get("valid", 0) == 5


def test_a_runaway_script_is_interrupted_after_the_grace_period(tree):
    with Sim(files=3, lease=600, user=USER, password=PASSWORD) as sim:
        configure(tree, [sim], "while true do end\n")
        proc = tree.start()
        wait_for(lambda: log(tree).count("Starting LUA Validation Script") == 3, timeout=60,
                 what="three runs")
        code, took = signal_and_time(proc)
        print("stop with three runaway scripts took %.2f s" % took)
        assert code == 0, tree.stderr() + log(tree)
        assert 4.5 <= took < 30
        text = log(tree)
        warnings = [l for l in text.splitlines() if "Validation script interrupted at stop" in l]
        assert len(warnings) == 3 and all("level=warning" in l for l in warnings)
        assert "Lua Processing failed" not in text
        # No record: the files keep their state and are listed again.
        assert sim.updates() == []
        assert {f["status"] for f in sim.files().values()} == {"to_be_validated"}


def test_sighup_reloads_and_the_stop_after_it_sends_every_update(tree):
    with Sim(files=3000, lease=600, user=USER, password=PASSWORD) as sim:
        configure(tree, [sim], 'for i = 1, 20000 do end\nupdate_status("valid", 1)\n',
                  "UpdateBatchSize: 1000\nUpdateMaxInterval: 0\n")
        proc = tree.start()
        sim.wait_for(lambda s: s["files_listed"] >= 300, timeout=60)
        # SIGHUP reloads the script (the log file and the script reopened) and the daemon
        # goes on; the stop is SIGTERM's.
        proc.send_signal(signal.SIGHUP)
        wait_for(lambda: "Validation script reloaded" in log(tree), timeout=30,
                 what="the reload")
        assert proc.poll() is None
        code, took = signal_and_time(proc, signal.SIGTERM)
        assert code == 0, tree.stderr() + log(tree)
        lines = log(tree).splitlines()
        assert 'msg="Validator stopped"' in lines[-1]
        produced = sum(1 for l in lines if 'msg="Updating status"' in l)
        sent = [f for body in sim.update_bodies() for f in body["files"]]
        assert produced > 0 and len(sent) == produced


def test_stop_signal_is_taken_when_the_log_writer_started_a_thread_before_the_daemon(tree):
    # With rotation and debug on, the first log line (before the daemon runs)
    # starts the writer's clean-up thread, which then also receives signals.
    with Sim(files=0, user=USER, password=PASSWORD) as sim:
        configure(tree, [sim], 'update_status("valid", 1)\n',
                  "LogConfig:\n  Filename: %s\n  EnableLogRotation: true\n"
                  % tree.path("validator.log"), log_file=False)
        proc = tree.start("-d")
        wait_for(lambda: "Requesting transfers" in log(tree), timeout=30, what="a query")
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            proc.send_signal(sig)
        code = proc.wait(timeout=60)
        assert code == 0, tree.stderr() + log(tree)
        text = log(tree)
        assert "Sending shutdown signal..." in text
        assert 'msg="Validator stopped"' in text.splitlines()[-1]


def test_a_closed_standard_output_does_not_end_the_daemon(tree):
    with Sim(files=0, lease=600, user=USER, password=PASSWORD) as sim:
        configure(tree, [sim], 'update_status("valid", 1)\n', log_file=False)
        proc = subprocess.Popen([tree.exe], cwd=tree.root, env=_clean_env(),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        tree.procs.append(proc)
        wait_for(lambda: b"Starting with config" in proc.stdout.readline(), timeout=30,
                 what="the first log line")
        proc.stdout.close()  # every later log line goes to a closed pipe
        sim.add_files(count=20, ended_ago=60)
        sim.wait_for(lambda s: s["counts"].get("valid", 0) == 20, timeout=60)
        assert proc.poll() is None
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(timeout=60) == 0
        assert b"Failed to write to log" in proc.stderr.read()
        proc.stderr.close()


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
@pytest.mark.parametrize("args", [["version"], []], ids=["version", "daemon"])
def test_a_command_stuck_before_the_daemon_runs_ends_on_a_signal(tree, args, sig):
    # Opening a FIFO for writing waits for a reader: the command is stuck in
    # its start-up, before any daemon runs.
    fifo = tree.path("log.fifo")
    os.mkfifo(fifo)
    tree.config(minimal_config(ONE_SERVER))
    proc = tree.start(*args, "-L", fifo)
    time.sleep(1)
    if proc.poll() is not None:
        pytest.skip("the log path is not opened in a blocking way")
    code, took = signal_and_time(proc, sig, timeout=30)
    assert code == -sig and took < 10


def test_test_script_ends_on_a_signal(tree):
    script = tree.write("loop.lua", "while true do end\n")
    data = tree.write("data.bin", "x")
    tree.config(minimal_config(ONE_SERVER, script=script))
    proc = tree.start("test-script", "-t", data)
    wait_for(lambda: "Starting LUA Validation Script" in tree.stdout(), timeout=30,
             what="the script run")
    code, took = signal_and_time(proc, signal.SIGTERM, timeout=30)
    assert code == -signal.SIGTERM and took < 10


def test_updates_the_last_send_fails_to_deliver_are_counted_in_a_warning(tree):
    # Every update fails; with no timer and a large batch, the records wait
    # for the last send at the stop, which fails too.
    with Sim(files=4, lease=600, user=USER, password=PASSWORD) as sim:
        sim.faults({"on": "update", "status": 500, "count": -1})
        configure(tree, [sim], 'update_status("valid", 1)\n',
                  "UpdateBatchSize: 1000\nUpdateMaxInterval: 0\n")
        proc = tree.start()
        wait_for(lambda: log(tree).count('msg="Updating status"') == 4, timeout=60,
                 what="four verdicts")
        code, _ = signal_and_time(proc)
        assert code == 0, tree.stderr() + log(tree)
        assert sim.state(files=False)["counts"].get("valid", 0) == 0
    lines = log(tree).splitlines()
    failed = [i for i, l in enumerate(lines) if "Failed to send updates, will retry" in l]
    dropped = [i for i, l in enumerate(lines) if "Status updates not delivered" in l]
    assert len(failed) == 1 and len(dropped) == 1, lines
    assert dropped[0] > failed[0]
    warning = lines[dropped[0]]
    for part in ("level=warning", "ServerId=0", "ServerName=sim0", "UpdateCount=4"):
        assert part in warning, warning
    assert 'msg="Validator stopped"' in lines[-1]
