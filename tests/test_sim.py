"""Tests of the transfer-server simulator itself, through its HTTP API and process."""

import http.client
import json
import os
import signal
import socket
import ssl
import subprocess
import threading
import time
import urllib.error

import pytest

from sim import QUERY_PATH, Sim, SimError, find_binary, make_self_signed_cert, rfc3339


def ids(records):
    return [r["file_id"] for r in records]


def test_listing_leases_each_file_to_one_validator():
    with Sim(files=5) as sim:
        assert sim.port > 0
        first = sim.list_files(validator_id="v1", max_results=2)
        assert ids(first) == ["file-000001", "file-000002"]
        assert first[0]["status"] == "to_be_validated"
        assert first[0]["size"] == 1024
        assert first[0]["path"].endswith("/file-000001.dat")
        assert ids(sim.list_files(validator_id="v2", max_results=2)) == [
            "file-000003", "file-000004"]
        assert ids(sim.list_files(validator_id="v1", max_results=2)) == ["file-000005"]
        assert sim.list_files(validator_id="v1") == []
        assert sim.list_files(validator_id="v3") == []

        files = sim.files()
        assert files["file-000001"]["lease"]["validator_id"] == "v1"
        assert files["file-000003"]["lease"]["validator_id"] == "v2"
        assert all(f["listed"] == 1 for f in files.values())
        assert sim.state()["leased"] == 5


def test_files_are_listed_again_when_their_lease_ends():
    with Sim(files=2, lease=0.5) as sim:
        assert len(sim.list_files(validator_id="v1")) == 2
        again = []
        deadline = time.monotonic() + 60
        while not again and time.monotonic() < deadline:
            time.sleep(0.1)
            again = sim.list_files(validator_id="v2")
        assert ids(again) == ["file-000001", "file-000002"]
        st = sim.state(files=False)
        assert st["files_relisted"] == 2 and st["lease_expiries"] == 2


def test_max_results_and_max_file_end_date():
    with Sim(args=["--page-limit", "3"]) as sim:
        now = time.time()
        sim.add_files(files=[{"file_id": "old", "ended_ago": 3600},
                             {"file_id": "older", "ended_ago": 7200},
                             {"file_id": "future", "ended_ago": -3600}])
        sim.add_files(count=4, ended_ago=60)
        # Only files ended by the date, oldest first, at most max_results.
        resp = sim.query(max_results=2, max_file_end_date=now)
        result = resp.json()["file_transfer_statistics_result"]
        assert ids(result["file_transfer_statistics"]) == ["older", "old"]
        assert result["result_count"] == 2
        assert result["remaining_result_count"] == 4
        # The page limit of the server caps a larger max_results.
        assert len(sim.list_files(max_results=25, max_file_end_date=now)) == 3
        assert len(sim.list_files(max_results=0, max_file_end_date=now)) == 1
        assert sim.list_files(max_file_end_date=now) == []
        # A date in UTC and one with an offset name the same moment.
        utc = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(now + 7200))
        assert ids(sim.list_files(max_file_end_date=utc)) == ["future"]

        bad = sim.query(max_file_end_date="yesterday")
        assert bad.status == 400
        assert "max_file_end_date" in bad.json()["error"]
        wrong_type = sim.request("POST", QUERY_PATH, {"file_transfer_filter": {"max_results": "2"}})
        assert wrong_type.status == 400
        st = sim.state(files=False)
        assert st["requests"]["bad_requests"] == 2
        assert [q["answer"] for q in sim.queries()][-2:] == [400, 400]


def test_only_queries_for_to_be_validated_list_files():
    with Sim(files=2) as sim:
        assert sim.list_files(statuses=("valid",)) == []
        assert len(sim.list_files(statuses=("valid", "to_be_validated"))) == 2


def test_updates_are_recorded_per_file_and_verbatim_in_order():
    with Sim(files=3) as sim:
        listed = sim.list_files(validator_id="v1")
        assert len(listed) == 3
        progress = {"validator_id": "v1", "files": [
            {"bytes_processed": 100, "file_id": "file-000001", "session_uuid": listed[0]["session_uuid"],
             "status": "validating"}]}
        # Sent as text so that the recorded body can be compared byte for byte.
        text = json.dumps(progress, separators=(",", ":"))
        assert sim.request("PUT", "/services/rest/transfers/v1/files", text).status == 200
        resp = sim.update([
            {"bytes_processed": 1024, "file_id": "file-000001", "status": "valid"},
            {"bytes_processed": 0, "error_code": 53, "error_description": "VALIDATION FAILED: virus",
             "file_id": "file-000002", "status": "error"},
            {"bytes_processed": 0, "file_id": "no-such-file", "status": "valid"},
        ], validator_id="v1")
        assert resp.status == 200
        assert resp.json() == {"applied": 2, "unknown": 1}
        assert sim.request("PUT", "/services/rest/transfers/v1/files", "{not json").status == 400

        st = sim.state()
        assert st["counts"] == {"to_be_validated": 1, "valid": 1, "error": 1}
        assert st["pending"] == 1
        files = {f["file_id"]: f for f in st["files"]}
        assert [h["status"] for h in files["file-000001"]["history"]] == ["validating", "valid"]
        assert files["file-000001"]["history"][0]["bytes_processed"] == 100
        err = files["file-000002"]["history"][0]
        assert (err["error_code"], err["error_description"]) == (53, "VALIDATION FAILED: virus")
        assert files["file-000003"]["history"] == []
        assert st["requests"]["updates"] == 3
        assert st["requests"]["updates_ok"] == 2

        log = sim.updates()
        assert [u["seq"] for u in log] == [0, 1, 2]
        assert log[0]["body"] == text
        assert [u["applied"] for u in log] == [True, True, False]
        assert log[1]["note"] == "1 unknown file_id"
        assert log[2]["body"] == "{not json" and log[2]["answer"] == 400
        assert sim.updates(since=2) == log[2:]
        assert [b["files"][0]["status"] for b in sim.update_bodies()] == ["validating", "valid"]
        # Finished files are no longer listed; the lease keeps the third one back.
        assert sim.list_files() == []
        assert st["last_update_headers"]["content-type"] == "application/json"


def test_fault_injection():
    with Sim(files=2) as sim:
        sim.faults(on="query", count=2, status=503, body="busy", headers={"Retry-After": "1"})
        sim.faults({"on": "update", "close": True}, {"on": "query", "malformed": True})
        assert len(sim.pending_faults()) == 3

        for _ in range(2):
            resp = sim.query()
            assert resp.status == 503 and resp.body == b"busy"
            assert resp.headers["Retry-After"] == "1"
        # Faults on updates do not touch queries; the next query fault is the malformed one.
        resp = sim.query()
        assert resp.status == 200
        with pytest.raises(json.JSONDecodeError):
            resp.json()
        assert sim.pending_faults() == [{"on": "update", "count": 1, "delay_ms": 0, "close": True}]

        listed = sim.list_files()
        assert len(listed) == 2
        with pytest.raises((urllib.error.URLError, http.client.HTTPException, ConnectionError)):
            sim.update([{"file_id": "file-000001", "status": "valid"}])
        assert sim.state()["counts"] == {"to_be_validated": 2}
        log = sim.updates()
        assert (log[-1]["answer"], log[-1]["applied"]) == (0, False)
        assert log[-1]["note"] == "fault: connection closed"

        sim.faults(on="update", delay_ms=300)
        start = time.monotonic()
        assert sim.update([{"file_id": "file-000001", "status": "valid"}]).status == 200
        assert time.monotonic() - start >= 0.3
        assert sim.state()["counts"]["valid"] == 1

        sim.faults(on="any", count=-1, status=500)
        assert sim.query().status == 500
        assert sim.update([]).status == 500
        assert len(sim.clear_faults()) == 0
        assert sim.query().status == 200

        with pytest.raises(SimError):
            sim.faults(on="everything")
        with pytest.raises(SimError):
            sim.faults(status=503, close=True)
        assert sim.state(files=False)["requests"]["faults_applied"] == 7


def _recv_until_closed(sock, deadline_s=10.0):
    """Everything the peer sends until it closes, and whether it closed before the deadline."""
    sock.settimeout(0.2)
    data = b""
    deadline = time.monotonic() + deadline_s
    while time.monotonic() < deadline:
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            continue
        except ConnectionResetError:
            return data, True
        if not chunk:
            return data, True
        data += chunk
    return data, False


def test_a_stalled_body_is_answered_400_and_its_connection_closed():
    # A body that stops half-way (a partition in the middle of a send): after
    # the read time-out the simulator answers 400 and closes, rather than
    # keeping the connection and reading the rest of the body as a request.
    body = json.dumps({"validator_id": "v", "files": [{"file_id": "file-000001",
                                                       "status": "valid"}]}).encode()
    with Sim(files=1, args=["--read-timeout", "1"]) as sim:
        sock = socket.create_connection(("127.0.0.1", sim.port), timeout=10)
        try:
            head = ("PUT /services/rest/transfers/v1/files HTTP/1.1\r\nHost: sim\r\n"
                    "Content-Type: application/json\r\nContent-Length: %d\r\n\r\n" % len(body))
            sock.sendall(head.encode() + body[:10])
            sock.settimeout(10)
            first = sock.recv(65536)
            assert first.startswith(b"HTTP/1.1 400 "), first
            assert b"\r\nConnection: close\r\n" in first, first
            # The rest of the body comes late (with a line end, as the next
            # request would bring): it must not be taken for a request.
            try:
                sock.sendall(body[10:] + b"\r\n\r\n")
            except (BrokenPipeError, ConnectionResetError):
                pass
            rest, closed = _recv_until_closed(sock)
            assert closed and b"HTTP/1.1" not in rest, rest
        finally:
            sock.close()
        assert sim.state()["counts"] == {"to_be_validated": 1}


def test_desync_fault_answers_one_step_behind_on_its_connection():
    update = json.dumps({"validator_id": "v",
                         "files": [{"file_id": "file-000001", "status": "valid"}]})
    headers = {"Content-Type": "application/json"}
    with Sim(files=2) as sim:
        assert sim.faults(on="update", desync=True) == [
            {"on": "update", "count": 1, "delay_ms": 0, "desync": True}]
        conn = http.client.HTTPConnection("127.0.0.1", sim.port, timeout=10)
        answers = []
        for _ in range(3):
            conn.request("PUT", "/services/rest/transfers/v1/files", update, headers)
            resp = conn.getresponse()
            answers.append((resp.status, resp.read()))
        # The faulted request is not applied; the next ones are, each answered late.
        assert [a[0] for a in answers] == [400, 414, 200]
        assert json.loads(answers[2][1]) == {"applied": 1, "unknown": 0}
        conn.close()
        log = sim.updates()
        assert [(u["answer"], u["applied"]) for u in log] == [(400, False), (200, True),
                                                             (200, True)]
        assert log[0]["note"] == "fault: desync (connection out of step)"
        assert log[1]["note"] == "out of step: answered 414 (the answer before)"
        # A new connection is in step.
        assert sim.update([{"file_id": "file-000002", "status": "valid"}]).json() == {
            "applied": 1, "unknown": 0}
        with pytest.raises(SimError):
            sim.faults(desync=True, close=True)


def test_basic_authentication():
    with Sim(files=1, user="transfer", password="s3cr:et") as sim:
        anonymous = sim.query(auth=False)
        assert anonymous.status == 401
        assert anonymous.headers["WWW-Authenticate"].startswith("Basic ")
        wrong = sim.query(auth=False, headers={"Authorization": "Basic dHJhbnNmZXI6bm9wZQ=="})
        assert wrong.status == 401
        assert sim.request("GET", "/sim/state", auth=False).status == 401
        assert len(sim.list_files()) == 1
        st = sim.state()
        assert st["requests"]["auth_failures"] == 3
        # Credentials are not kept in the state.
        assert st["last_query_headers"]["authorization"] == "Basic ****"
        assert "s3cr" not in json.dumps(st)
        assert "s3cr" not in " ".join(sim.argv)


def test_tls_with_a_self_signed_certificate(tmp_path):
    cert, key = make_self_signed_cert(str(tmp_path))
    with Sim(files=1, tls_cert=cert, tls_key=key) as sim:
        assert sim.url.startswith("https://127.0.0.1:")
        assert len(sim.list_files()) == 1
        # A plain HTTP request to the TLS port gets no HTTP answer.
        conn = http.client.HTTPConnection("127.0.0.1", sim.port, timeout=30)
        with pytest.raises((http.client.HTTPException, ConnectionError, OSError)):
            conn.request("GET", "/sim/state")
            resp = conn.getresponse()
            if resp.status:
                raise http.client.HTTPException("answered %d" % resp.status)
        conn.close()
        # A client that does not trust the certificate refuses it.
        with pytest.raises(ssl.SSLError):
            ctx = ssl.create_default_context()
            raw = socket.create_connection(("127.0.0.1", sim.port), timeout=30)
            with ctx.wrap_socket(raw, server_hostname="127.0.0.1"):
                pass
        # An idle kept-alive TLS connection does not hold up the stop.
        kept = http.client.HTTPSConnection("127.0.0.1", sim.port, timeout=60,
                                           context=ssl.create_default_context(cafile=cert))
        kept.request("GET", "/sim/state?files=0")
        assert kept.getresponse().read()
        assert sim.stop(timeout=60) == 0
        kept.close()


def test_bad_tls_key_pair_fails_at_start(tmp_path):
    cert, _ = make_self_signed_cert(str(tmp_path))
    out = subprocess.run([find_binary(), "--tls-cert", cert, "--tls-key", cert],
                         capture_output=True, text=True, timeout=60)
    assert out.returncode == 1
    assert "TLS" in out.stderr


def test_files_from_a_directory_and_added_at_run_time(tmp_path):
    data = tmp_path / "data"
    (data / "s1").mkdir(parents=True)
    (data / "s1" / "a.bin").write_bytes(b"x" * 10)
    (data / "s1" / "b.bin").write_bytes(b"y" * 20)
    with Sim(dir=data) as sim:
        listed = sim.list_files()
        assert [r["path"] for r in listed] == [str(data / "s1" / "a.bin"), str(data / "s1" / "b.bin")]
        assert [r["size"] for r in listed] == [10, 20]
        assert listed[0]["session_uuid"] == listed[1]["session_uuid"]

        more = tmp_path / "more"
        more.mkdir()
        (more / "c.bin").write_bytes(b"z" * 5)
        new_ids = sim.add_files(dir=more)
        real = sim.add_files(files=[{"file_id": "given", "path": str(more / "c.bin")}])
        assert real == ["given"]
        listed = sim.list_files()
        assert ids(listed) == new_ids + ["given"]
        assert [r["size"] for r in listed] == [5, 5]
        with pytest.raises(SimError):
            sim.add_files(files=[{"file_id": "given"}])  # already held
        with pytest.raises(SimError):
            sim.add_files(dir=tmp_path / "missing")
        assert sim.state()["files_total"] == 4


def test_files_written_into_a_directory(tmp_path):
    with Sim(files=3, dir=tmp_path, args=["--file-size", "4096", "--session-size", "2"]) as sim:
        listed = sim.list_files()
        assert len(listed) == 3
        for r in listed:
            assert os.path.getsize(r["path"]) == 4096 == r["size"]
        assert len({r["session_uuid"] for r in listed}) == 2


def test_exit_when_done_writes_the_state_file(tmp_path):
    state_file = tmp_path / "state.json"
    sim = Sim(files=3, args=["--exit-when-done", "--state-file", state_file])
    try:
        listed = sim.list_files()
        sim.update([{"file_id": r["file_id"], "status": "valid"} for r in listed])
        assert sim.wait(timeout=60) == 0
    finally:
        if sim.proc.poll() is None:
            sim.stop()
    state = json.loads(state_file.read_text())
    assert state["counts"] == {"valid": 3}
    assert len(state["files"]) == 3


def test_sigterm_stops_with_an_idle_keep_alive_connection_open():
    sim = Sim(files=1)
    conn = http.client.HTTPConnection("127.0.0.1", sim.port, timeout=60)
    conn.request("GET", "/sim/state?files=0")
    assert conn.getresponse().read()
    # The connection stays open and idle while the simulator stops.
    assert sim.stop(timeout=60) == 0
    conn.close()


def test_stop_cuts_a_long_delay_short_and_still_answers():
    sim = Sim(files=1)
    sim.faults(on="query", delay_ms=3_600_000)
    answers = []
    worker = threading.Thread(target=lambda: answers.append(sim.query().status))
    worker.start()
    sim.wait_for(lambda s: s["requests"]["faults_applied"] == 1, timeout=60)
    assert sim.stop(timeout=60) == 0
    worker.join(60)
    assert answers == [200]


def test_sigint_stops_too():
    sim = Sim()
    sim.proc.send_signal(signal.SIGINT)
    assert sim.wait(timeout=60) == 0


def test_command_line_errors():
    binary = find_binary()
    for args in (["--files", "x"], ["--bogus"], ["--tls-cert", "c.pem"], ["--listen", "nope"]):
        out = subprocess.run([binary] + args, capture_output=True, text=True, timeout=60)
        assert out.returncode == 2, args
        assert out.stderr.startswith("transfer-sim: ")
    out = subprocess.run([binary, "--help"], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0 and "--listen HOST:PORT" in out.stdout
    with pytest.raises(SimError):
        Sim(args=["--dir", "/nonexistent/dir"])


def test_rfc3339_helper_matches_the_validator_format():
    text = rfc3339(0)
    assert len(text) in (20, 25)
    assert text[10] == "T"
