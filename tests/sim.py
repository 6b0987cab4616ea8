"""Starts the transfer-server simulator (tools/transfer-sim) for tests and talks to it.

Standard library only. Typical use:

    with Sim(files=100, lease=5) as sim:
        ... point the validator at sim.url ...
        sim.wait_for(lambda s: s["pending"] == 0)
        assert sim.state()["counts"]["valid"] == 100

The binary is taken from the argument `binary`, else from the environment
variable SIM_BIN (set by CTest) or TRANSFER_SIM, else from a build tree of this
repository (build*/tools/transfer-sim).
"""

import base64
import datetime
import glob
import json
import os
import signal
import ssl
import subprocess
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

QUERY_PATH = "/services/rest/transfers/v1/files/stats"
UPDATE_PATH = "/services/rest/transfers/v1/files"
READY_PREFIX = "listening on "


class SimError(Exception):
    """The simulator failed to start, answered a control request with an error, or timed out."""


def find_binary():
    """Path of transfer-sim: $SIM_BIN, $TRANSFER_SIM, or the newest build*/tools/transfer-sim."""
    for var in ("SIM_BIN", "TRANSFER_SIM"):
        if os.environ.get(var):
            return os.environ[var]
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    found = glob.glob(os.path.join(root, "build*", "tools", "transfer-sim"))
    found = [p for p in found if os.access(p, os.X_OK)]
    if not found:
        raise SimError("transfer-sim not found: set SIM_BIN or build the transfer-sim target")
    return max(found, key=os.path.getmtime)


def make_self_signed_cert(directory, host="127.0.0.1"):
    """Writes cert.pem and key.pem for `host` (an IP address or a DNS name) with the openssl CLI.

    Returns (cert_path, key_path)."""
    cert = os.path.join(directory, "cert.pem")
    key = os.path.join(directory, "key.pem")
    san = ("IP:" if host.replace(".", "").isdigit() or ":" in host else "DNS:") + host
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
         "-subj", "/CN=" + host, "-addext", "subjectAltName=" + san,
         "-keyout", key, "-out", cert],
        check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=120)
    return cert, key


def rfc3339(unix_seconds):
    """A date as the validator writes it: local time with its offset, whole seconds."""
    dt = datetime.datetime.fromtimestamp(int(unix_seconds)).astimezone()
    text = dt.isoformat(timespec="seconds")
    return text[:-6] + "Z" if text.endswith("+00:00") else text


class Response:
    """An HTTP answer: status (0 when the connection closed without one), headers, body bytes."""

    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers
        self.body = body

    def json(self):
        return json.loads(self.body)

    def __repr__(self):
        return "Response(%d, %r)" % (self.status, self.body[:200])


class Sim:
    """One running transfer-sim process on a free loopback port."""

    def __init__(self, files=0, dir=None, lease=None, user=None, password=None,
                 tls_cert=None, tls_key=None, args=(), binary=None, ready_timeout=60.0,
                 host="127.0.0.1", verify=True, env=None, port=0, prefix=()):
        self.user = user
        self.password = password
        self.tls = bool(tls_cert)
        # `prefix`: a command that runs the simulator, such as ["ip", "netns", "exec", NS].
        argv = list(prefix) + [binary or find_binary(), "--listen", "%s:%d" % (host, port),
                               "--quiet"]
        if files:
            argv += ["--files", str(files)]
        if dir:
            argv += ["--dir", str(dir)]
        if lease is not None:
            argv += ["--lease", str(lease)]
        if user is not None:
            argv += ["--user", user]
        if tls_cert:
            argv += ["--tls-cert", str(tls_cert), "--tls-key", str(tls_key)]
        argv += [str(a) for a in args]
        child_env = dict(os.environ if env is None else env)
        if password is not None:
            # Through the environment, not the command line: it stays out of `ps`.
            child_env["TRANSFER_SIM_PASS"] = password
        self._context = None
        if self.tls:
            self._context = (ssl.create_default_context(cafile=str(tls_cert)) if verify
                             else ssl._create_unverified_context())
        self.argv = argv
        self.stdout_lines = []
        self.stderr_lines = []
        self._ready = threading.Event()
        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=child_env, text=True,
                                     errors="replace")
        self._readers = [
            threading.Thread(target=self._read, args=(self.proc.stdout, self.stdout_lines, True),
                             daemon=True),
            threading.Thread(target=self._read, args=(self.proc.stderr, self.stderr_lines, False),
                             daemon=True),
        ]
        for t in self._readers:
            t.start()
        if not self._ready.wait(ready_timeout) or self.port is None:
            self.stop()
            raise SimError("transfer-sim did not start: %s" % "".join(self.stderr_lines))
        scheme = "https" if self.tls else "http"
        self.url = "%s://%s" % (scheme, self.address)

    port = None
    address = None

    def _read(self, stream, lines, look_for_ready):
        for line in stream:
            lines.append(line)
            if look_for_ready and not self._ready.is_set() and line.startswith(READY_PREFIX):
                self.address = line[len(READY_PREFIX):].strip()
                self.port = int(self.address.rsplit(":", 1)[1])
                self._ready.set()
        self._ready.set()  # the process ended: stop waiting

    # ---- lifecycle

    def stop(self, timeout=60.0):
        """Sends SIGTERM and waits; returns the exit status."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            code = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise SimError("transfer-sim did not stop within %s s" % timeout)
        for t in self._readers:
            t.join(timeout)
        return code

    def wait(self, timeout=60.0):
        """Waits for the process to end by itself (--exit-when-done); returns its exit status."""
        code = self.proc.wait(timeout)
        for t in self._readers:
            t.join(timeout)
        return code

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    # ---- HTTP

    def request(self, method, path, body=None, auth=True, headers=None, timeout=60.0):
        """One request; returns a Response also for error statuses. A connection closed
        without an answer raises (urllib.error.URLError or http.client.RemoteDisconnected)."""
        data = None
        if body is not None:
            data = body if isinstance(body, bytes) else (
                body.encode() if isinstance(body, str) else json.dumps(body).encode())
        req = urllib.request.Request(self.url + path, data=data, method=method)
        req.add_header("Content-Type", "application/json")
        req.add_header("Accept", "application/json")
        if auth and self.user is not None:
            token = base64.b64encode(("%s:%s" % (self.user, self.password or "")).encode())
            req.add_header("Authorization", "Basic " + token.decode())
        for k, v in (headers or {}).items():
            req.add_header(k, v)
        try:
            with urllib.request.urlopen(req, timeout=timeout, context=self._context) as resp:
                return Response(resp.status, dict(resp.headers), resp.read())
        except urllib.error.HTTPError as e:
            return Response(e.code, dict(e.headers), e.read())

    def control(self, method, path, body=None):
        """A control request; returns its JSON answer, raises SimError on an error status."""
        resp = self.request(method, path, body)
        if resp.status != 200:
            raise SimError("%s %s: %d %s" % (method, path, resp.status, resp.body[:500]))
        return resp.json()

    # ---- the transfer API, as the validator calls it

    def query(self, validator_id="sim-test", max_results=25, max_file_end_date=None,
              statuses=("to_be_validated",), **kwargs):
        """Posts a file query. `max_file_end_date`: a text, or a number (Unix seconds);
        None means now. Returns the Response."""
        if max_file_end_date is None:
            max_file_end_date = time.time()
        if not isinstance(max_file_end_date, str):
            max_file_end_date = rfc3339(max_file_end_date)
        flt = {"file_statuses": list(statuses), "max_file_end_date": max_file_end_date}
        if max_results:
            flt["max_results"] = max_results
        return self.request("POST", QUERY_PATH, {"validation": {"validator_id": validator_id},
                                                 "file_transfer_filter": flt}, **kwargs)

    def list_files(self, **kwargs):
        """The records listed by one query (raises SimError unless it answers 200)."""
        resp = self.query(**kwargs)
        if resp.status != 200:
            raise SimError("query answered %d %s" % (resp.status, resp.body[:500]))
        result = resp.json().get("file_transfer_statistics_result") or {}
        return result.get("file_transfer_statistics") or []

    def update(self, files, validator_id="sim-test", **kwargs):
        """Sends one status update: `files` is a list of record dicts. Returns the Response."""
        return self.request("PUT", UPDATE_PATH, {"validator_id": validator_id, "files": files},
                            **kwargs)

    # ---- the control API

    def state(self, files=True):
        """Totals, "counts" per status, "pending", "requests" counters and, with files, every
        file with its "status", "listed", "lease" and "history"."""
        return self.control("GET", "/sim/state" + ("" if files else "?files=0"))

    def files(self):
        """Every file of the state, by file_id."""
        return {f["file_id"]: f for f in self.state()["files"]}

    def updates(self, since=0):
        """Every update request received, in order: dicts with seq, at_ms, answer, applied,
        note and body (the text received, verbatim)."""
        return self.control("GET", "/sim/updates?since=%d" % since)

    def update_bodies(self, applied_only=True):
        """The update bodies received, decoded, in order (by default only those applied)."""
        return [json.loads(u["body"]) for u in self.updates() if u["applied"] or not applied_only]

    def queries(self, since=0):
        """Every query received, in order, in the same shape as updates()."""
        return self.control("GET", "/sim/queries?since=%d" % since)

    def faults(self, *specs, **spec):
        """Adds faults: dicts, or one fault as keywords. Keys: on ("query", "update", "any"),
        count (-1: until cleared), delay_ms, status (+ body, headers), close, malformed.
        Returns the faults pending."""
        doc = list(specs) + ([spec] if spec else [])
        return self.control("POST", "/sim/faults", doc)["pending"]

    def pending_faults(self):
        return self.control("GET", "/sim/faults")["pending"]

    def clear_faults(self):
        return self.control("DELETE", "/sim/faults")["pending"]

    def add_files(self, count=None, files=None, dir=None, ended_ago=None, spread=None):
        """Adds generated files (count), given records (files: dicts with record members and
        optionally "ended_ago" seconds or "end_date"), and/or the files under `dir`.
        Returns the new file ids."""
        doc = {}
        for k, v in (("count", count), ("files", files), ("dir", dir), ("ended_ago", ended_ago),
                     ("spread", spread)):
            if v is not None:
                doc[k] = str(v) if k == "dir" else v
        return self.control("POST", "/sim/files", doc)["file_ids"]

    def wait_for(self, predicate, timeout=120.0, interval=0.1, files=False):
        """Polls the state until predicate(state) is true; returns that state."""
        deadline = time.monotonic() + timeout
        while True:
            st = self.state(files=files)
            if predicate(st):
                return st
            if time.monotonic() > deadline:
                raise SimError("condition not reached within %s s; state: %s"
                               % (timeout, json.dumps({k: v for k, v in st.items()
                                                       if k != "files"})))
            time.sleep(interval)
