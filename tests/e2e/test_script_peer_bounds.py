"""What a peer cannot make a script keep: a receive ends at its time-out however the
data arrives (nil, "timeout") and keeps at most its cap (nil, "receive limit exceeded"
and the data read); socket.http keeps at most its cap of a body,
also of one that decompresses to far more. Each case runs `validator test-script`
against a loopback peer and bounds both the time and the process's peak memory."""
import os
import socket
import subprocess
import threading
import time
import zlib

import pytest

from conftest import ONE_SERVER, _clean_env, sanitized

MIB = 1024 * 1024
PEAK_RSS_BOUND_KIB = 320 * 1024  # the 64 MiB caps, their copies and the process itself


class Peer:
    """A loopback TCP server that answers every connection with `serve(conn)`."""

    def __init__(self, serve):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.done = threading.Event()
        self.serve = serve
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while not self.done.is_set():
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._run, args=(conn,), daemon=True).start()

    def _run(self, conn):
        try:
            self.serve(conn, self.done)
        except OSError:
            pass  # the script went away
        finally:
            conn.close()

    def close(self):
        self.done.set()
        self.sock.close()


def run_script(tree, text, timeout=60):
    """Runs the script through test-script; returns (stdout, seconds, peak RSS in KiB)."""
    path = tree.write("script.lua", text)
    tree.config(f"LuaFilePath: {path}\n" + ONE_SERVER)
    data = tree.write("d.txt", "x")
    with open(tree.path("out.txt"), "w") as out:
        start = time.monotonic()
        proc = subprocess.Popen([tree.exe, "test-script", "-t", data], cwd=tree.root,
                                env=_clean_env(), stdout=out, stderr=subprocess.STDOUT)
        deadline = start + timeout
        while True:
            pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
            if pid:
                break
            if time.monotonic() > deadline:
                proc.kill()
                os.wait4(proc.pid, 0)
                pytest.fail("test-script ran past %s s: %s" % (timeout, tree.read("out.txt")))
            time.sleep(0.05)
        elapsed = time.monotonic() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    text = tree.read("out.txt")
    assert proc.returncode == 0, text
    return text, elapsed, usage.ru_maxrss


def flood(block, pause=0.0):
    """A peer that sends `block` again and again until the script goes away."""
    def serve(conn, done):
        while not done.is_set():
            conn.sendall(block)
            if pause:
                time.sleep(pause)
    return serve


RECEIVE = """
local socket = require("socket")
local c = assert(socket.connect("127.0.0.1", %d))
c:settimeout(2)
local started = socket.gettime()
local got, err, partial = c:receive(%s)
print(string.format("RESULT|%%s|%%s|%%d|%%.2f", tostring(got), tostring(err),
                    partial and #partial or -1, socket.gettime() - started))
c:close()
"""


@pytest.mark.parametrize("pattern", ['"*l"', '"*a"'])
@pytest.mark.parametrize("peer_kind", ["fast", "steady"])
def test_receive_ends_at_its_time_out_or_its_cap_with_the_partial_data(tree, pattern, peer_kind):
    # fast: 1 MiB blocks without a line end as fast as loopback takes them;
    # steady: 1 KiB every 10 ms, so that every wait finds data.
    peer = Peer(flood(b"a" * MIB) if peer_kind == "fast" else flood(b"a" * 1024, 0.01))
    try:
        out, elapsed, peak = run_script(tree, RECEIVE % (peer.port, pattern))
    finally:
        peer.close()
    line = [l for l in out.splitlines() if l.startswith("RESULT|")][0]
    _, got, err, partial, took = line.split("|")
    assert got == "nil"
    assert err in ("timeout", "receive limit exceeded"), line
    if peer_kind == "steady":
        assert err == "timeout", line
    if err == "receive limit exceeded":  # the data read so far comes with it
        assert 0 < int(partial) <= 64 * MIB, line
    assert float(took) < 4.0, line  # the 2 s time-out, counted from the call
    assert sanitized(tree.exe) or peak < PEAK_RSS_BOUND_KIB, peak


def http_peer(body_block, headers=b""):
    def serve(conn, done):
        conn.settimeout(10)
        request = b""
        while b"\r\n\r\n" not in request:
            chunk = conn.recv(65536)
            if not chunk:
                return
            request += chunk
        conn.sendall(b"HTTP/1.1 200 OK\r\nConnection: close\r\n" + headers + b"\r\n")
        while not done.is_set():
            conn.sendall(body_block)
    return serve


HTTP = """
local http = require("socket.http")
local ok, err = pcall(http.request, "http://127.0.0.1:%d/")
print("RESULT", ok, err)
"""


def gzip_of_zeros(mib):
    z = zlib.compressobj(9, zlib.DEFLATED, 31)
    zero = bytes(MIB)
    return b"".join(z.compress(zero) for _ in range(mib)) + z.flush()


@pytest.mark.parametrize("kind", ["endless", "gzip"])
def test_http_body_is_capped_with_a_raised_error(tree, kind):
    if kind == "endless":
        peer = Peer(http_peer(b"x" * MIB))
    else:
        # 512 MiB of zeros in a few hundred KiB, sent again and again.
        bomb = gzip_of_zeros(512)
        peer = Peer(http_peer(bomb, b"Content-Encoding: gzip\r\n"))
    try:
        out, elapsed, peak = run_script(tree, HTTP % peer.port)
    finally:
        peer.close()
    line = [l for l in out.splitlines() if l.startswith("RESULT")][0]
    assert "false" in line and "response body larger than 67108864 bytes" in line, line
    assert elapsed < 30
    assert sanitized(tree.exe) or peak < PEAK_RSS_BOUND_KIB, peak


SLEEPS = """
local socket = require("socket")
local started = socket.gettime()
for _, t in ipairs({0/0, -1, -1/0, 1/0}) do
  socket.sleep(t)
  socket.select(nil, nil, t)
end
print(string.format("RESULT|%.2f", socket.gettime() - started))
"""


def test_sleep_and_select_return_at_once_for_nan_negative_and_infinite_times(tree):
    # LuaSocket's own sleep turned NaN into an invalid time and retried for ever,
    # spinning a core.
    out, elapsed, _ = run_script(tree, SLEEPS)
    took = float([l for l in out.splitlines() if l.startswith("RESULT|")][0].split("|")[1])
    assert took < 1.0, out
    assert elapsed < 30
