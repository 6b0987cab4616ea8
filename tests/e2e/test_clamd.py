"""The clamd module in the real executable (`validator test-script`): scans against the
private clamd of tests/servers/clamd (VALIDATOR_TEST_CLAMD_*: loopback TCP and a unix
socket, the tests' own signatures), and against scripted peers of ours for what a real
clamd does not do on demand (the exact bytes, silence, an early close, odd answers).
"""
import os
import random
import socket
import struct
import subprocess
import sys
import tempfile
import threading

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "protected"))

import qln_writer  # noqa: E402
from icap_run import lua_str, run, write_file  # noqa: E402

MiB = 1 << 20
PASSPHRASE = "open sesame"


def clamd_env():
    names = ("TCP", "UNIX", "SAMPLES", "STREAM_MAX", "MAX_FILE")
    values = {n: os.environ.get("VALIDATOR_TEST_CLAMD_" + n) for n in names}
    if not all(values.values()):
        if os.environ.get("VALIDATOR_REQUIRE_SERVERS") == "1":
            raise RuntimeError("VALIDATOR_REQUIRE_SERVERS=1 but no clamd: "
                               "run tests/servers/clamd start DIR")
        pytest.skip("no clamd (tests/servers/clamd start DIR sets VALIDATOR_TEST_CLAMD_*)",
                    allow_module_level=True)
    return values


CLAMD = clamd_env()
ADDRESSES = {"tcp": CLAMD["TCP"], "unix": CLAMD["UNIX"]}

# scan(address, way, opts): scans env.Path (or opts.path) once and prints one result.
# way "native": the file object itself; "lua": a table forwarding to it (read by its
# read method); opts.protected opens it with unprotect.
PRELUDE = r"""
local clamd = require("clamd")
local json = require("json")
local unprotect = require("unprotect")
local real_update = update_status
-- one write per line: the log's lines go to the same standard output
io.stdout:setvbuf("full", 1048576)
function report(t)
  io.stdout:write("ICAP-RESULT " .. assert(json.encode(t)) .. "\n")
  io.stdout:flush()
end
local function proxy(f)
  return { seek = function(_, ...) return f:seek(...) end,
           read = function(_, ...) return f:read(...) end,
           close = function(_) return f:close() end }
end
function scan(address, way, opts)
  opts = opts or {}
  clamd.TIMEOUT = opts.timeout or 60
  clamd.SCAN_TIMEOUT = opts.scan_timeout
  local path = opts.path or env.Path
  local f
  if opts.protected then f = assert(unprotect.open(path, PASSPHRASE))
  else f = assert(io.open(path, "rb")) end
  local c = assert(clamd.open(address))
  local reports = {}
  update_status = function(status, n, ...)
    reports[#reports + 1] = n
    return real_update(status, n, ...)
  end
  local t0 = os.time()
  local ok, res = c:scan(way == "lua" and proxy(f) or f)
  update_status = real_update
  local kind, detail = clamd.verdict(ok, res)
  local closed
  if opts.protected then closed = select(2, f:size()) == "File is closed"
  else closed = io.type(f) == "closed file" end
  report({ ok = ok, reply = ok and res.reply or nil, result = ok and res.result or nil,
           threat = ok and res.threat or nil, bytes = ok and res.bytes or nil,
           error = not ok and res or nil, kind = kind, detail = detail,
           reports = reports, closed = closed, elapsed = os.time() - t0 })
end
"""


def protected_file(tree, name, plain):
    prot = qln_writer.Protected(plain, PASSPHRASE.encode(), digest="sha256", rng=random.Random(7))
    path = tree.path(name)
    qln_writer.write(path, prot.data_file())
    return path


def sample(name):
    with open(os.path.join(CLAMD["SAMPLES"], name), "rb") as f:
        return f.read()


def size_setting(name):
    """A size setting of the clamd (StreamMaxLength, MaxFileSize) in bytes."""
    text = CLAMD[name].upper()
    factor = {"K": 1 << 10, "M": 1 << 20}.get(text[-1:], 1)
    return int(text.rstrip("KM")) * factor


def stream_max():
    return size_setting("STREAM_MAX")


def encrypted_zip(tree):
    """A zip archive whose one member is encrypted (libarchive's bsdtar)."""
    member = write_file(tree, "secret.txt", b"a secret text\n")
    path = tree.path("encrypted.zip")
    subprocess.run(["bsdtar", "--format", "zip", "--options", "zip:encryption=traditional",
                    "--passphrase", "pw", "-cf", path, "-C", os.path.dirname(member),
                    "secret.txt"], check=True)
    with open(path, "rb") as f:
        return f.read()


def scans(tree, calls, file_path, timeout=180):
    lua = f"PASSPHRASE = {lua_str(PASSPHRASE)}\n" + PRELUDE + "\n".join(calls)
    return run(tree, lua, file_path, timeout=timeout).results


def test_real_clamd_verdicts_over_tcp_and_unix_both_ways(tree):
    eicar, marker = sample("eicar.com"), sample("marker.txt")
    over_max = size_setting("MAX_FILE") + MiB // 2
    assert over_max < stream_max()
    files = [
        # (name, bytes, protected, kind, threat)
        ("clean", b"nothing to see here\n" * 100, False, "clean", None),
        ("empty", b"", False, "clean", None),
        ("eicar", eicar, False, "infected", "Eicar-Test-Signature.UNOFFICIAL"),
        ("marker deep in 3 MiB", b"x" * (3 * MiB) + marker + b"y" * 100, False, "infected",
         "Quillon-Test-Marker.UNOFFICIAL"),
        ("protected eicar", eicar, True, "infected", "Eicar-Test-Signature.UNOFFICIAL"),
        ("protected clean 200 KiB", bytes(range(256)) * 800, True, "clean", None),
        # clamd could not look inside: not scanned, whatever the name says
        ("encrypted zip", encrypted_zip(tree), False, "unscanned", "Heuristics.Encrypted.Zip"),
        ("over MaxFileSize", b"m" * over_max, False, "unscanned",
         "Heuristics.Limits.Exceeded.MaxFileSize"),
    ]
    paths, calls, want = {}, [], []
    for name, data, protected, kind, threat in files:
        if protected:
            paths[name] = protected_file(tree, name.replace(" ", "_") + ".qln", data)
        else:
            paths[name] = write_file(tree, name.replace(" ", "_"), data)
        for address in ADDRESSES.values():
            for way in ("native", "lua"):
                opts = f"{{ path = {lua_str(paths[name])}, protected = {str(protected).lower()} }}"
                calls.append(f"scan({lua_str(address)}, {lua_str(way)}, {opts})")
                want.append((name, address, way, kind, threat, len(data)))
    results = scans(tree, calls, paths["clean"])
    assert len(results) == len(want)
    for got, (name, address, way, kind, threat, size) in zip(results, want):
        case = (name, address, way)
        assert got["ok"] == 1, (case, got)
        assert got["kind"] == kind, (case, got)
        assert got.get("threat") == threat, (case, got)
        detail = "not scanned: " + threat if kind == "unscanned" else threat
        assert got.get("detail") == detail, (case, got)
        assert got["reply"] == ("stream: OK" if threat is None else f"stream: {threat} FOUND"), case
        assert got["bytes"] == size, (case, got)
        assert got["closed"] is True, (case, got)
        # one report per 1 MiB and one for the rest, none for an empty file
        reports = [n for n in range(MiB, size + 1, MiB)]
        if size % MiB:
            reports.append(size)
        assert got["reports"] == reports, (case, got)


def test_stream_max_length_refusal_is_the_answer(tree):
    limit = stream_max()
    path = write_file(tree, "big", b"z" * (limit + 32 * MiB))
    calls = [f"scan({lua_str(a)}, {lua_str(way)})" for a in ADDRESSES.values()
             for way in ("native", "lua")]
    for got in scans(tree, calls, path):
        assert got["ok"] == 1, got
        assert got["reply"] == "INSTREAM size limit exceeded. ERROR", got
        assert got["kind"] == "unscanned", got
        assert got["detail"] == "INSTREAM size limit exceeded. ERROR"
        # the refusal ends the upload: the file is not read to its end
        assert got["closed"] is False, got
        assert got["reports"][-1] < limit + 32 * MiB, got


def test_ping_version_and_closed_objects(tree):
    lua = ["local json = require('json')"]
    for name, address in ADDRESSES.items():
        lua.append(f"""
do
  local c = assert(clamd.open({lua_str(address)}))
  local line, info = c:version()
  report({{ name = {lua_str(name)}, ping = c:ping(), version = line, engine = info.engine,
           str = tostring(c), closed = c:close(), after = select(2, c:ping()),
           after_scan = select(2, c:scan(io.open(env.Path))),
           after_str = tostring(c) }})
end""")
    path = write_file(tree, "f", b"x")
    results = scans(tree, lua, path)
    assert [r["name"] for r in results] == list(ADDRESSES)
    for r, address in zip(results, ADDRESSES.values()):
        assert r["ping"] is True
        assert r["version"].startswith("ClamAV " + r["engine"]), r
        assert r["str"] == "clamd " + address
        assert r["closed"] is True and r["after"] == "closed" and r["after_scan"] == "closed"
        assert r["after_str"] == "clamd " + address + " (closed)"


class FakeClamd:
    """A scripted clamd on a unix socket: for each connection, `handler(conn)` runs in a
    thread; every byte received is kept in `received` (one entry per connection)."""

    def __init__(self, handler):
        self.dir = tempfile.mkdtemp(prefix="fake-clamd-")
        self.path = os.path.join(self.dir, "clamd.sock")
        self.handler = handler
        self.received = []
        self.sock = socket.socket(socket.AF_UNIX)
        self.sock.bind(self.path)
        self.sock.listen(16)
        self.threads = []
        self.done = threading.Event()
        self.accepter = threading.Thread(target=self._accept, daemon=True)
        self.accepter.start()

    def address(self):
        return "unix:" + self.path

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            t = threading.Thread(target=self._serve, args=(conn,), daemon=True)
            t.start()
            self.threads.append(t)

    def _serve(self, conn):
        box = Conn(conn, self.done)
        self.received.append(box)
        try:
            self.handler(box)
        except OSError:
            pass
        finally:
            conn.close()

    def close(self):
        self.done.set()
        self.sock.close()
        for t in self.threads:
            t.join(timeout=30)


class Conn:
    def __init__(self, sock, done):
        self.sock = sock
        self.done = done  # set when the test is over
        self.data = b""

    def read(self, n):
        while len(self.data) < n:
            b = self.sock.recv(65536)
            if not b:
                raise OSError("closed")
            self.data += b
        out, self.data = self.data[:n], self.data[n:]
        return out

    def read_command(self):
        while b"\n" not in self.data:
            b = self.sock.recv(65536)
            if not b:
                raise OSError("closed")
            self.data += b
        line, self.data = self.data.split(b"\n", 1)
        return line + b"\n"

    def read_stream(self, limit=None):
        """The INSTREAM chunks (sizes, joined data) up to the end mark, or up to `limit` bytes."""
        sizes, body = [], b""
        while True:
            (n,) = struct.unpack(">I", self.read(4))
            if n == 0:
                return sizes, body, True
            sizes.append(n)
            body += self.read(n)
            if limit is not None and len(body) >= limit:
                return sizes, body, False


def fake_results(tree, handler, calls_for, file_data, timeout=120):
    srv = FakeClamd(handler)
    try:
        path = write_file(tree, "file", file_data)
        results = scans(tree, calls_for(srv.address()), path, timeout=timeout)
    finally:
        srv.close()
    return results, srv


def test_wire_bytes_chunk_lengths_and_end_mark(tree):
    data = bytes(random.Random(3).getrandbits(8) for _ in range(200000))
    seen = []

    def handler(conn):
        command = conn.read_command()
        sizes, body, ended = conn.read_stream()
        seen.append((command, sizes, body, ended))
        conn.sock.sendall(b"stream: OK\n")

    results, _ = fake_results(tree, handler, lambda a: [f"scan({lua_str(a)}, 'native')",
                                                        f"scan({lua_str(a)}, 'lua')"], data)
    assert [r["kind"] for r in results] == ["clean", "clean"]
    assert len(seen) == 2
    for command, sizes, body, ended in seen:
        assert command == b"nINSTREAM\n"
        assert ended and body == data
        assert all(0 < n <= 65536 for n in sizes) and sum(sizes) == len(data)


def test_scripted_peers_failures_and_odd_answers(tree):
    def answer(text):
        def handler(conn):
            conn.read_command()
            conn.read_stream()
            conn.sock.sendall(text)
        return handler

    def early_refusal(conn):
        # refuses after 100 KiB of a 4 MiB file, then closes: the answer is still read
        conn.read_command()
        conn.read_stream(limit=100 * 1024)
        conn.sock.sendall(b"INSTREAM size limit exceeded. ERROR\n")
        conn.sock.shutdown(socket.SHUT_RDWR)

    def close_without_answer(conn):
        conn.read_command()
        conn.read_stream()

    def silent(conn):
        conn.read_command()
        conn.read_stream()
        conn.done.wait(30)

    cases = [
        # (name, handler, scan options, want ok, kind, detail)
        ("garbage answer", answer(b"HELLO THERE\n"), "", 1, "error", "HELLO THERE"),
        ("error answer", answer(b"stream: Can't create temporary file ERROR\n"), "", 1, "error",
         "stream: Can't create temporary file ERROR"),
        ("answer without line end", answer(b"stream: OK"), "", 1, "clean", None),
        ("early refusal and close", early_refusal, "", 1, "unscanned",
         "INSTREAM size limit exceeded. ERROR"),
        ("closed without an answer", close_without_answer, "", None, "unscanned",
         "clamd closed the connection without an answer"),
        ("silent: each wait's limit", silent, "timeout = 0.5", None, "unscanned", "timeout"),
        ("silent: the whole scan's limit", silent, "timeout = 3, scan_timeout = 0.5", None,
         "unscanned", "clamd scan took longer than 0.5 seconds"),
    ]
    data = b"q" * (4 * MiB)
    for name, handler, opts, ok, kind, detail in cases:
        results, _ = fake_results(tree, handler,
                                  lambda a: [f"scan({lua_str(a)}, 'native', {{ {opts} }})"], data)
        (got,) = results
        assert got.get("ok") == ok, (name, got)
        assert (got["kind"], got.get("detail")) == (kind, detail), (name, got)
        assert got["elapsed"] <= 3, (name, got)


def test_unreachable_clamd_is_unscanned(tree):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]  # closed again: nothing listens there
    missing = os.path.join(tree.root, "no-such.sock")
    path = write_file(tree, "f", b"data")
    lua = [f"scan({lua_str('tcp://127.0.0.1:%d' % port)}, 'native')",
           f"scan({lua_str('unix:' + missing)}, 'native')",
           """local c, err = clamd.open("clamd.example:3310") report({ open = err })"""]
    results = scans(tree, lua, path)
    assert (results[0]["kind"], results[0]["detail"]) == ("unscanned", "connection refused")
    assert (results[1]["kind"], results[1]["detail"]) == ("unscanned", "no such file or directory")
    assert results[2]["open"] == ("invalid clamd address 'clamd.example:3310': "
                                  "it must start with \"unix:\" or \"tcp://\"")


def test_full_listen_queue_is_tried_again_until_the_time_out(tree):
    # A unix socket that accepts nothing, its queue filled by one waiting client: each
    # connect finds it full (EAGAIN) and is tried again until the wait's limit.
    path = os.path.join(tempfile.mkdtemp(prefix="full-clamd-"), "clamd.sock")
    with socket.socket(socket.AF_UNIX) as listener, socket.socket(socket.AF_UNIX) as waiting:
        listener.bind(path)
        listener.listen(0)
        waiting.connect(path)
        file_path = write_file(tree, "f", b"data")
        (got,) = scans(tree, [f"scan({lua_str('unix:' + path)}, 'native', {{ timeout = 0.5 }})"],
                       file_path)
    assert (got.get("ok"), got["kind"], got["detail"]) == (None, "unscanned", "timeout"), got
    assert got["elapsed"] <= 3, got
