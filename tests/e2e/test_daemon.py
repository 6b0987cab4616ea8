"""The daemon end to end: the real executable against the transfer-server simulator."""
import json
import re
import signal
import time

import pytest

from conftest import wait_for
from sim import Sim

USER, PASSWORD = "validator", "s3cret-pass"


def server_yaml(sims, ids=None):
    out = "Servers:\n"
    for i, sim in enumerate(sims):
        out += (f"- ID: {ids[i] if ids else i}\n  Name: sim{i}\n  URL: {sim.url}/\n"
                f"  User: {USER}\n  Pass: {PASSWORD}\n")
    return out


def start_daemon(tree, sims, script, extra="", ids=None, args=()):
    script_path = tree.write("script.lua", script)
    tree.config(f"LuaFilePath: {script_path}\nValidatorID: vid-1\nMaxRoutines: 3\n"
                f"LogConfig:\n  Filename: {tree.path('validator.log')}\n"
                + server_yaml(sims, ids) + extra)
    return tree.start(*args)


def log(tree):
    try:
        return tree.read("validator.log")
    except FileNotFoundError:
        return ""


def stop(tree, proc):
    code = tree.stop(proc)
    assert code == 0, tree.stdout() + tree.stderr() + log(tree)
    lines = log(tree).splitlines()
    assert 'msg="Validator stopped"' in lines[-1]
    return lines


def sent_files(sim):
    """Every file record the simulator received, in order, as decoded dicts."""
    return [f for body in sim.update_bodies() for f in body["files"]]


@pytest.fixture
def sim():
    with Sim(files=40, lease=120, user=USER, password=PASSWORD) as s:
        yield s


def test_verdicts_reach_the_server_merged_per_file_with_the_exact_json(tree, sim):
    script = """
update_status("validating", 5)
if env.Size % 2 == 0 then
  update_status("error", 0, "bad <x> & more")
else
  update_status("valid", env.Size)
end
"""
    proc = start_daemon(tree, [sim], script, "UpdateBatchSize: 1000\nUpdateMaxInterval: 0\n")
    wait_for(lambda: log(tree).count('msg="Updating status"') == 80, timeout=60,
             what="two reports for each of the 40 files")
    time.sleep(0.5)
    assert sim.updates() == []  # nothing is sent before the batch is full or the stop
    stop(tree, proc)

    updates = sim.updates()
    assert len(updates) == 1, "one body at the stop, with every file once"
    raw = updates[0]["body"]
    body = json.loads(raw)
    assert list(body) == ["validator_id", "files"] and body["validator_id"] == "vid-1"
    files = {f["file_id"]: f for f in sim.files().values()}
    assert sorted(f["file_id"] for f in body["files"]) == sorted(files)
    for f in body["files"]:
        size = files[f["file_id"]]["size"]
        sess = files[f["file_id"]]["session_uuid"]
        if size % 2 == 0:
            want = ('{"bytes_processed":0,"error_code":53,"file_id":"%s","session_uuid":"%s",'
                    '"status":"error","error_description":"VALIDATION FAILED: bad \\u003cx\\u003e '
                    '\\u0026 more"}' % (f["file_id"], sess))
        else:
            want = ('{"bytes_processed":%d,"file_id":"%s","session_uuid":"%s","status":"valid"}'
                    % (size, f["file_id"], sess))
        assert want in raw
    st = sim.state(files=False)
    assert st["counts"].get("validating", 0) == 0 and st["pending"] == 0


def test_batches_by_size_and_by_timer(tree, sim):
    proc = start_daemon(tree, [sim], 'update_status("valid", 1)\n',
                        "UpdateBatchSize: 10\nUpdateMaxInterval: 0\n")
    sim.wait_for(lambda s: s["counts"].get("valid", 0) == 40, timeout=60)
    sizes = [len(b["files"]) for b in sim.update_bodies()]
    assert sizes == [10, 10, 10, 10]
    stop(tree, proc)
    assert [len(b["files"]) for b in sim.update_bodies()] == sizes  # nothing left at the stop

    # Timer: a few files, a batch size never reached, sent within the interval.
    tree2_sim = sim
    n_before = len(sim.updates())
    ids = tree2_sim.add_files(count=3, ended_ago=60)
    proc = start_daemon(tree, [sim], 'update_status("valid", 2)\n',
                        "UpdateBatchSize: 1000\nUpdateMaxInterval: 1\n")
    sim.wait_for(lambda s: s["counts"].get("valid", 0) == 43, timeout=30)
    new = sim.update_bodies()[n_before:]
    assert sorted(f["file_id"] for b in new for f in b["files"]) == sorted(ids)
    assert proc.poll() is None  # sent by the timer, while running
    stop(tree, proc)


def test_failed_script_runs_become_failure_records(tree):
    script = """
if env.Size % 3 == 0 then
  error("boom")
elseif env.Size % 3 == 1 then
  env.ServerId = "not a number"
  update_status("valid", 1)
else
  update_status("validating", 7)
  local t = nil
  return t.field
end
"""
    with Sim(files=12, lease=120, user=USER, password=PASSWORD) as sim:
        proc = start_daemon(tree, [sim], script, "UpdateBatchSize: 1000\nUpdateMaxInterval: 0\n")
        sim.wait_for(lambda s: s["leased"] == 12, timeout=60)
        wait_for(lambda: log(tree).count("Lua Processing failed on") >= 12, what="12 failures")
        stop(tree, proc)
        files = sim.files()
        sent = sent_files(sim)
        assert len(sent) == 12
        for f in sent:
            listed = files[f["file_id"]]
            assert f["status"] == "to_be_validated"  # the server's status, unchanged
            assert f["path"] == listed["path"] and f["size"] == listed["size"]
            desc = f["error_description"]
            assert desc.startswith("Lua error: [") and desc.endswith("]")
            if listed["size"] % 3 == 0:
                assert "<string>:2: boom" in desc and "stack traceback" in desc
        assert "level=error" in log(tree)


@pytest.mark.parametrize("fault,log_text", [
    ({"on": "query", "status": 503, "count": 3},
     'Error requesting file transfer statistics: 503 Service Unavailable'),
    ({"on": "query", "malformed": True, "count": 2}, None),
    ({"on": "query", "close": True, "count": 2}, 'Error requesting file transfer statistics'),
    ({"on": "update", "status": 500, "count": 2}, 'return_code=500'),
    # A connection closed on a reused connection may be retried by the HTTP
    # client itself; either way every update must arrive.
    ({"on": "update", "close": True, "count": 1}, None),
])
def test_server_faults_are_logged_and_every_update_arrives(tree, fault, log_text):
    with Sim(files=20, lease=120, user=USER, password=PASSWORD) as sim:
        sim.faults(fault)
        proc = start_daemon(tree, [sim], 'update_status("valid", 3)\n',
                            "UpdateBatchSize: 5\nUpdateMaxInterval: 1\n")
        sim.wait_for(lambda s: s["counts"].get("valid", 0) == 20, timeout=60)
        assert sim.pending_faults() == []
        stop(tree, proc)
        if log_text:
            assert log_text in log(tree)


@pytest.mark.parametrize("on", ["update", "query"])
def test_a_connection_answered_out_of_step_is_never_used_again(tree, on):
    # The server loses the framing of one request (answers 400 and keeps the
    # connection, then answers every later request on it one step behind).
    # The client closes a connection after any answer outside 2xx, so no
    # request goes on that connection again, and each file gets one verdict.
    with Sim(files=20, lease=120, user=USER, password=PASSWORD) as sim:
        sim.faults({"on": on, "desync": True})
        proc = start_daemon(tree, [sim], 'update_status("valid", 3)\n',
                            "UpdateBatchSize: 5\nUpdateMaxInterval: 1\n")
        sim.wait_for(lambda s: s["counts"].get("valid", 0) == 20, timeout=60)
        assert sim.pending_faults() == []
        stop(tree, proc)
        seen = sim.updates() + sim.queries()
        assert [e["note"] for e in seen if "desync" in e["note"]] == [
            "fault: desync (connection out of step)"]
        assert [e for e in seen if "out of step:" in e["note"]] == []
        for f in sim.files().values():
            assert [h["status"] for h in f["history"]] == ["valid"], f


def test_unauthorized_and_unreachable_servers_pause_and_retry(tree):
    with Sim(files=3, user=USER, password="other") as sim:
        proc = start_daemon(tree, [sim], 'update_status("valid", 1)\n')
        # From the first refused query on, about 3 s of retries (a busy
        # machine may take a while to start the daemon).
        wait_for(lambda: "401 Unauthorized" in log(tree), timeout=30, what="the first 401")
        time.sleep(3)
        stop(tree, proc)
        text = log(tree)
        n = text.count("401 Unauthorized")
        assert 1 <= n <= 10, n  # about one query a second, no busy loop
        assert sim.state(files=False)["pending"] == 3


def test_two_servers_are_numbered_by_position(tree):
    with Sim(files=6, lease=120, user=USER, password=PASSWORD) as a, \
            Sim(files=4, lease=120, user=USER, password=PASSWORD) as b:
        proc = start_daemon(tree, [a, b], 'update_status("valid", env.ServerId)\n',
                            "UpdateMaxInterval: 1\n", ids=[7, 3], args=["-d"])
        a.wait_for(lambda s: s["counts"].get("valid", 0) == 6, timeout=60)
        b.wait_for(lambda s: s["counts"].get("valid", 0) == 4, timeout=60)
        stop(tree, proc)
        assert {f["bytes_processed"] for f in sent_files(a)} == {0}
        assert {f["bytes_processed"] for f in sent_files(b)} == {1}
        text = log(tree)
        assert "Started the following apiclients: [0 1]" in text
        assert "Starting api worker 0" in text and "Starting api worker 1" in text


def test_sigterm_under_load_stops_in_order_and_sends_every_update(tree):
    with Sim(files=3000, lease=600, user=USER, password=PASSWORD) as sim:
        proc = start_daemon(tree, [sim],
                            'for i = 1, 20000 do end\nupdate_status("valid", 1)\n',
                            "UpdateBatchSize: 1000\nUpdateMaxInterval: 0\n")
        sim.wait_for(lambda s: s["files_listed"] >= 300,
                     timeout=60)
        proc.send_signal(signal.SIGTERM)
        proc.send_signal(signal.SIGINT)  # a second signal changes nothing
        code = proc.wait(timeout=60)
        for f in proc._logs:
            f.close()
        assert code == 0
        lines = log(tree).splitlines()
        assert 'msg="Validator stopped"' in lines[-1]
        produced = sum(1 for l in lines if 'msg="Updating status"' in l)
        assert produced > 0
        sent = sent_files(sim)
        assert len(sent) == produced  # every record made reached the server, once
        assert len({f["file_id"] for f in sent}) == produced
