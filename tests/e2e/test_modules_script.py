"""A validation script that uses json, sqlite3 and socket.http, run by the daemon
against the transfer-server simulator and a loopback HTTP checking service."""
import http.server
import json
import sqlite3
import threading

from sim import Sim
from test_daemon import USER, PASSWORD, start_daemon, stop

SCRIPT = """
local json = require("json")
local http = require("socket.http")
local sqlite3 = require("sqlite3")
if not db then
  db = sqlite3.new()
  db:set_timeout(10000)
  assert(db:open(%(db)q))
  assert(db:query("CREATE TABLE IF NOT EXISTS seen (file_id TEXT, verdict TEXT, code INTEGER)"))
end
local body, headers, code = http.request(%(url)q .. "/check",
  json.encode({file = env.FileId, size = env.Size}))
local answer = assert(json.decode(body))
assert(db:query("INSERT INTO seen VALUES (?, ?, ?)", env.FileId, answer.verdict, code))
update_status(answer.verdict, env.Size, headers["x-checked-by"])
"""


class CheckingService:
    """Answers POST /check with {"verdict": ...}: "valid" for odd sizes."""

    def __init__(self):
        self.requests = []
        lock = threading.Lock()
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers["Content-Length"]))
                with lock:
                    outer.requests.append((self.path, self.headers["Content-Type"], body))
                doc = json.loads(body)
                verdict = "valid" if doc["size"] % 2 else "error"
                out = json.dumps({"verdict": verdict}).encode()
                self.send_response(200)
                self.send_header("Content-Length", str(len(out)))
                self.send_header("X-Checked-By", "checker")
                self.end_headers()
                self.wfile.write(out)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d" % self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def test_script_with_json_sqlite3_and_http(tree):
    checker = CheckingService()
    db = tree.path("seen.db")
    try:
        with Sim(files=12, lease=120, user=USER, password=PASSWORD) as sim:
            script = SCRIPT.replace("%(db)q", json.dumps(db)).replace("%(url)q",
                                                                    json.dumps(checker.url))
            proc = start_daemon(tree, [sim], script, "UpdateBatchSize: 1\nUpdateMaxInterval: 0\n")
            sim.wait_for(lambda s: s["counts"].get("valid", 0) + s["counts"].get("error", 0) == 12,
                         timeout=60)
            stop(tree, proc)
            files = {f["file_id"]: f for f in sim.files().values()}
            sent = {f["file_id"]: f for body in sim.update_bodies() for f in body["files"]}
    finally:
        checker.close()

    assert sorted(sent) == sorted(files)
    for file_id, f in sent.items():
        odd = files[file_id]["size"] % 2 == 1
        assert f["status"] == ("valid" if odd else "error")
        if not odd:
            assert f["error_description"] == "VALIDATION FAILED: checker"

    posted = sorted(json.loads(body)["file"] for _, _, body in checker.requests)
    assert posted == sorted(files)
    assert {(path, ctype) for path, ctype, _ in checker.requests} == {("/check", "text/plain")}

    with sqlite3.connect(db) as conn:
        rows = conn.execute("SELECT file_id, verdict, code FROM seen").fetchall()
    assert sorted(r[0] for r in rows) == sorted(files)
    assert all(code == 200 for _, _, code in rows)
    assert {r[0]: r[1] for r in rows} == {i: f["status"] for i, f in sent.items()}
