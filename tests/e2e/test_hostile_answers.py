"""The daemon against servers that misbehave: connections closed without an answer and
answers built to exhaust memory. Each failure is one failed request, logged, and the
daemon goes on."""
import http.server
import json
import threading
import zlib

from conftest import sanitized, wait_for
from sim import Sim

USER, PASSWORD = "validator", "s3cret-pass"


def log(tree):
    try:
        return tree.read("validator.log")
    except FileNotFoundError:
        return ""


def start_daemon(tree, url, script='update_status("valid", 0)\n', extra=""):
    script_path = tree.write("script.lua", script)
    tree.config(f"LuaFilePath: {script_path}\nValidatorID: vid-1\nMaxRoutines: 2\n"
                f"LogConfig:\n  Filename: {tree.path('validator.log')}\n"
                f"Servers:\n- ID: 0\n  Name: s\n  URL: {url}\n  User: {USER}\n"
                f"  Pass: {PASSWORD}\n" + extra)
    return tree.start()


def stop(tree, proc):
    code = tree.stop(proc)
    assert code == 0, tree.stdout() + tree.stderr() + log(tree)
    assert 'msg="Validator stopped"' in log(tree).splitlines()[-1]


# ---- one attempt per request (the simulator's close fault) ----------------------------


def test_closed_connection_fails_the_query_once(tree):
    with Sim(user=USER, password=PASSWORD) as sim:
        proc = start_daemon(tree, sim.url)
        # Empty answers: the worker queries about once a second on its kept-alive connection.
        wait_for(lambda: len(sim.queries()) >= 2, what="two queries")
        sim.faults(on="query", close=True)
        wait_for(lambda: "Error requesting file transfer statistics" in log(tree), timeout=60,
                 what="the failed query in the log")
        wait_for(lambda: sim.queries()[-1]["answer"] != 0, what="a query after the closed one")
        stop(tree, proc)
        queries = sim.queries()
    closed = [i for i, q in enumerate(queries) if q["answer"] == 0]
    assert len(closed) == 1
    # The next query is the worker's own, after its pause: not an immediate resend.
    gap = queries[closed[0] + 1]["at_ms"] - queries[closed[0]]["at_ms"]
    assert gap >= 900, queries[closed[0]:closed[0] + 2]
    line = next(l for l in log(tree).splitlines() if "Error requesting file transfer" in l)
    assert "level=error" in line and "connection closed without an answer" in line, line


def test_closed_connection_fails_the_update_once_and_keeps_the_records(tree):
    with Sim(files=1, lease=300, user=USER, password=PASSWORD) as sim:
        proc = start_daemon(tree, sim.url, extra="UpdateBatchSize: 1000\nUpdateMaxInterval: 1\n")
        wait_for(lambda: len(sim.update_bodies()) == 1, what="the first update")
        sim.faults(on="update", close=True)
        sim.add_files(count=1)
        wait_for(lambda: "Failed to send updates, will retry" in log(tree), timeout=60,
                 what="the failed update in the log")
        wait_for(lambda: sim.state(files=False)["counts"].get("valid", 0) == 2, timeout=60,
                 what="the kept record sent at the next tick")
        stop(tree, proc)
        updates = sim.updates()
    text = log(tree)
    # Every PUT that reached the server is one send of the update worker.
    assert len(updates) == text.count('msg="Sending status updates"'), updates
    assert [u["answer"] for u in updates].count(0) == 1
    failed = next(l for l in text.splitlines() if "Failed to send updates" in l)
    assert "return_code=0" in failed and "connection closed without an answer" in failed, failed
    closed = next(u for u in updates if u["answer"] == 0)
    retried = [u for u in updates if u["seq"] > closed["seq"]]
    assert json.loads(retried[0]["body"]) == json.loads(closed["body"])


# ---- answers built to exhaust memory --------------------------------------------------


def gzip_of_repeats(head, unit, count, tail):
    """gzip of head + unit * count + tail, compressed piece by piece."""
    z = zlib.compressobj(9, zlib.DEFLATED, 31)
    out = [z.compress(head)]
    block = unit * 65536
    left = count
    while left >= 65536:
        out.append(z.compress(block))
        left -= 65536
    out.append(z.compress(unit * left + tail))
    out.append(z.flush())
    return b"".join(out)


# About 40 MiB of records under a member the decoder does not know, and the same
# list where the files are expected: tiny when compressed.
BOMBS = {
    "unknown member": gzip_of_repeats(b'{"FileTransferStatistics":[', b"{},", 14_000_000,
                                      b"{}]}"),
    "file list": gzip_of_repeats(b'{"file_transfer_statistics_result":{"result_count":1,'
                                 b'"file_transfer_statistics":[', b"{},", 14_000_000, b"{}]}}"),
    # Under the body cap, far over the cap on records.
    "file list of 6 MiB": gzip_of_repeats(b'{"file_transfer_statistics_result":{'
                                          b'"file_transfer_statistics":[', b"{},",
                                          2_000_000, b"{}]}}"),
}


class HostileServer:
    """Answers every file query with one of BOMBS (gzip) in turn, and updates with 200."""

    def __init__(self):
        self.queries = 0
        self.lock = threading.Lock()
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _answer(self, body, gzipped):
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                if gzipped:
                    self.send_header("Content-Encoding", "gzip")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_POST(self):
                self.rfile.read(int(self.headers.get("Content-Length", 0)))
                with outer.lock:
                    n = outer.queries
                    outer.queries += 1
                bombs = list(BOMBS.values())
                self._answer(bombs[n % len(bombs)], True)

            def do_PUT(self):
                self.rfile.read(int(self.headers.get("Content-Length", 0)))
                self._answer(b"", False)

        class Server(http.server.ThreadingHTTPServer):
            daemon_threads = True

            def handle_error(self, request, client_address):
                pass  # the daemon drops connections of answers it refuses

        self.server = Server(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d" % self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def peak_rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return 0.0


def test_memory_bombs_are_failed_queries(tree):
    assert all(len(b) < 200_000 for b in BOMBS.values())
    server = HostileServer()
    try:
        proc = start_daemon(tree, server.url)
        wait_for(lambda: "Starting with config" in log(tree), what="the daemon's start")
        baseline = peak_rss_mib(proc.pid)
        rounds = 2 * len(BOMBS)
        wait_for(lambda: server.queries > rounds, timeout=120, what="every bomb twice")
        assert proc.poll() is None, tree.stderr() + log(tree)
        growth = peak_rss_mib(proc.pid) - baseline
        stop(tree, proc)
    finally:
        server.close()
    errors = [l for l in log(tree).splitlines()
              if 'msg="Error requesting file transfer statistics' in l]
    assert any("answer body larger than 8388608 bytes" in l for l in errors), errors
    assert any("file_transfer_statistics: more than 10000 files" in l for l in errors), errors
    assert all("level=error" in l for l in errors)
    assert 'msg="Recieved files from api"' not in log(tree)
    print(f"peak RSS growth under the bombs: {growth:.1f} MiB")
    if not sanitized(tree.exe):
        assert growth < 100, f"{growth:.1f} MiB"
