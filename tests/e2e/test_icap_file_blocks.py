"""reqmod's body from a Lua file or a protected file is sent from the module's native
block reader; any other file object goes through the Lua file source. Each test runs
the same request twice in one script, once on the file object itself and once on a
Lua table that forwards to it (which takes the Lua source), against a scripted ICAP
server of ours, and checks that both give the same bytes on the wire, the same
progress reports and the same outcome, and that these are the right ones.
"""
import os
import random
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "icap"))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "protected"))

import qln_writer  # noqa: E402
from fake_icap import FakeIcap  # noqa: E402
from icap_run import lua_str, run, write_file  # noqa: E402

NO_CONTENT = b"ICAP/1.0 204 No Content\r\nEncapsulated: null-body=0\r\n\r\n"
PASSPHRASE = "open sesame"
MiB = 1 << 20

# Runs one request per way of passing the file, on a freshly opened file each
# time, and reports the outcome of each. `open_file()` opens env.Path (plain
# or protected); `hook(f)` (optional, global) runs at each progress report.
LUA = r"""
local unprotect = require("unprotect")
local real_update = update_status
local function open_file()
  if PROTECTED then return assert(unprotect.open(env.Path, PASSPHRASE)) end
  return assert(io.open(env.Path, "rb"))
end
-- A file object that the module reads through its Lua source.
local function proxy(f)
  return {
    seek = function(_, ...) return f:seek(...) end,
    read = function(_, ...) return f:read(...) end,
    close = function(_) return f:close() end,
  }
end
for _, way in ipairs({ "native", "lua" }) do
  local f = open_file()
  local r = icap.reqmod(URL, way == "native" and f or proxy(f))
  r.headers = HEADERS
  local reports = {}
  update_status = function(status, n, ...)
    reports[#reports + 1] = n
    if hook then hook(f, #reports) end
    return real_update(status, n, ...)
  end
  -- raised: ok false, res the error; failed: res nil, msg the message
  local ok, res, msg = pcall(icap.request, r)
  update_status = real_update
  local closed
  if PROTECTED then closed = select(2, f:size()) == "File is closed"
  else closed = io.type(f) == "closed file" end
  report({ way = way, raised = not ok and tostring(res) or nil,
           status_code = ok and res and msg.status_code or nil,
           failed = ok and not res and msg or nil, reports = reports, closed = closed })
end
"""


def protected_file(tree, name, plain, truncate=None):
    """Writes `plain` protected under PASSPHRASE; with `truncate`, the ciphertext is cut to
    that many bytes and the metadata goes into the side file."""
    prot = qln_writer.Protected(plain, PASSPHRASE.encode(), digest="sha256", rng=random.Random(7))
    path = tree.path(name)
    if truncate is None:
        qln_writer.write(path, prot.data_file())
    else:
        qln_writer.write(path, prot.ciphertext()[:truncate])
        qln_writer.write(path + ".qln-meta", prot.trailer())
    return path


def scan_both(tree, path, protected, headers, answer_preview="continue", hook=""):
    """Runs the two requests against a server that answers a preview with 100 (or with 204
    when answer_preview is "204") and the whole body with 204. Returns (results by way,
    wire bytes by way)."""

    def handler(conn):
        _, hdrs = conn.read_head()
        conn.read_encapsulated_headers()
        _, last = conn.read_chunked()
        if "preview" in hdrs and answer_preview == "continue" and b"ieof" not in last:
            conn.send(b"ICAP/1.0 100 Continue\r\n\r\n")
            conn.read_chunked()
        conn.send(NO_CONTENT)
        conn.drain()

    with FakeIcap(handler) as srv:
        lua = (f"URL = {lua_str(srv.url())}\nHEADERS = {headers}\n"
               f"PROTECTED = {'true' if protected else 'false'}\nPASSPHRASE = {lua_str(PASSPHRASE)}\n"
               + hook + LUA)
        r = run(tree, lua, path, timeout=120)
        srv.wait(connections=2)
    results = {res["way"]: res for res in r.results}
    assert len(srv.connections) == 2
    wires = {}
    for conn, way in zip(srv.connections, ("native", "lua")):
        wires[way] = conn.received
    return results, wires


def body_of(wire):
    """The chunked body(ies) after the request head and the encapsulated header block."""
    head_end = wire.index(b"\r\n\r\n") + 4
    return wire[wire.index(b"\r\n\r\n", head_end) + 4:]


def chunked(data, sizes):
    out, at = b"", 0
    for n in sizes:
        out += b"%X\r\n" % n + data[at:at + n] + b"\r\n"
        at += n
    return out


def expected_body(data, preview):
    """The chunked bytes of the body: the preview chunk with its end, then 1 MiB blocks."""
    size = len(data)
    out, at = b"", 0
    if preview is not None:
        at = min(preview, size)
        out += (b"%X\r\n" % at + data[:at] + b"\r\n") if at else b""
        out += b"0; ieof\r\n\r\n" if preview >= size else b"0\r\n\r\n"
        if preview >= size:
            return out
    blocks = []
    while at + sum(blocks) < size:
        blocks.append(min(MiB, size - at - sum(blocks)))
    return out + chunked(data[at:], blocks) + b"0\r\n\r\n"


def test_same_bytes_progress_and_outcome_both_ways(tree):
    cases = [
        # (name, size, protected, preview)
        ("plain 2.5 MiB, no preview", 5 * MiB // 2, False, None),
        ("plain 3000, preview 1024", 3000, False, 1024),
        ("plain 500, preview past the end", 500, False, 1024),
        ("plain 4096, preview exactly its size", 4096, False, 4096),
        ("protected 3000, preview exactly its size", 3000, True, 3000),
        ("plain 1 MiB + 1, preview 4096", MiB + 1, False, 4096),
        ("protected 200000, no preview", 200000, True, None),
        ("protected 1 MiB + 177, preview 100", MiB + 177, True, 100),
        ("protected 70000, preview 65600 (crosses a read chunk)", 70000, True, 65600),
        ("protected 300, preview 4096", 300, True, 4096),
    ]
    for name, size, protected, preview in cases:
        data = random.Random(size).randbytes(size)
        path = (protected_file(tree, f"p{size}.qln", data) if protected
                else write_file(tree, f"f{size}.bin", data))
        headers = "{ allow = 204 }" if preview is None else f"{{ allow = 204, preview = {preview} }}"
        results, wires = scan_both(tree, path, protected, headers)
        native, lua = results["native"], results["lua"]
        assert native["status_code"] == 204, (name, native)
        assert wires["native"] == wires["lua"], name
        assert body_of(wires["native"]) == expected_body(data, preview), name
        want_reports = ([min(preview, size)] if preview else [])
        done = want_reports[0] if want_reports else 0
        if preview is None or preview < size:
            while done < size:
                done = min(done + MiB, size)
                want_reports.append(done)
        assert native["reports"] == lua["reports"] == want_reports, name
        # the file is closed by the source at the end of the body only: a preview that
        # held the whole file leaves it open
        assert native["closed"] == lua["closed"] == (preview is None or preview < size), name


def test_preview_answered_at_once_sends_nothing_more(tree):
    data = random.Random(1).randbytes(3000)
    for protected in (False, True):
        path = (protected_file(tree, "p.qln", data) if protected else write_file(tree, "f.bin", data))
        results, wires = scan_both(tree, path, protected, "{ preview = 1024 }", answer_preview="204")
        assert wires["native"] == wires["lua"]
        assert body_of(wires["native"]) == b"400\r\n" + data[:1024] + b"\r\n0\r\n\r\n"
        assert results["native"]["reports"] == results["lua"]["reports"] == [1024]
        assert not results["native"]["closed"] and not results["lua"]["closed"]


def test_file_closed_under_the_upload(tree):
    """The script closes the file at the first progress report (its update_status hook)."""
    data = random.Random(2).randbytes(2 * MiB + 5)
    hook = "function hook(f, n) if n == 1 then f:close() end end\n"
    plain = write_file(tree, "f.bin", data)
    results, wires = scan_both(tree, plain, False, "{ allow = 204 }", hook=hook)
    for way in ("native", "lua"):
        assert "attempt to use a closed file" in results[way]["raised"], results
        assert results[way]["reports"] == [MiB]
    assert wires["native"] == wires["lua"]
    # the first block went out; the error ends the request without the end of the body
    assert body_of(wires["native"]) == chunked(data, [MiB])

    prot = protected_file(tree, "p.qln", data)
    results, wires = scan_both(tree, prot, True, "{ allow = 204 }", hook=hook)
    for way in ("native", "lua"):
        assert results[way]["failed"] == "File is closed", results
        assert results[way]["reports"] == [MiB]
    assert wires["native"] == wires["lua"]
    # a failed read ends the body, then the request fails with the read's message
    assert body_of(wires["native"]) == chunked(data, [MiB]) + b"0\r\n\r\n"


def test_read_failure_of_a_short_protected_file(tree):
    """A protected file whose data is shorter than its recorded size fails at its first
    read: in the preview nothing of the body goes out; in the body, its end goes out
    before the request fails."""
    data = random.Random(3).randbytes(200000)
    path = protected_file(tree, "short.qln", data, truncate=len(data) - 100)
    for headers, body in (("{ allow = 204, preview = 1000 }", b""), ("{ allow = 204 }", b"0\r\n\r\n")):
        results, wires = scan_both(tree, path, True, headers)
        for way in ("native", "lua"):
            assert results[way]["failed"] == "Read failed", results
            assert results[way]["reports"] == []
        assert wires["native"] == wires["lua"]
        assert body_of(wires["native"]) == body


def test_one_script_state_scans_files_of_every_size_in_turn(tree):
    """A worker's requests follow each other in one script state: a large file, then a
    small one with a preview, then a large protected one... Each goes out whole and exact,
    whatever the requests before it left behind."""
    files = [  # (size, protected, preview)
        (3 * MiB + 11, False, None), (700, False, 100), (MiB // 2, True, 4096), (0, False, None),
        (2 * MiB, True, None), (65 * 1024, False, 1000), (129, True, None), (MiB + 1, False, 4096),
        (5000, True, 4096),
    ]
    paths, datas = [], []
    for i, (size, protected, _) in enumerate(files):
        data = random.Random(100 + i).randbytes(size)
        datas.append(data)
        paths.append(protected_file(tree, f"s{i}.qln", data) if protected
                     else write_file(tree, f"s{i}.bin", data))

    def handler(conn):
        _, hdrs = conn.read_head()
        conn.read_encapsulated_headers()
        _, last = conn.read_chunked()
        if "preview" in hdrs and b"ieof" not in last:
            conn.send(b"ICAP/1.0 100 Continue\r\n\r\n")
            conn.read_chunked()
        conn.send(NO_CONTENT)
        conn.drain()

    lua = r"""
local unprotect = require("unprotect")
for i, path in ipairs(PATHS) do
  local f = PROT[i] and assert(unprotect.open(path, PASSPHRASE)) or assert(io.open(path, "rb"))
  local r = icap.reqmod(URL, f)
  r.headers = { allow = 204, preview = PREVIEW[i] or nil }
  local ok, res, msg = pcall(icap.request, r)
  report({ i = i, status_code = ok and res and msg.status_code or nil,
           failed = not ok and tostring(res) or (not res and msg) or nil })
end
"""
    with FakeIcap(handler) as srv:
        prelude = (f"URL = {lua_str(srv.url())}\nPASSPHRASE = {lua_str(PASSPHRASE)}\n"
                   f"PATHS = {{ {', '.join(lua_str(p) for p in paths)} }}\n"
                   f"PROT = {{ {', '.join('true' if p else 'false' for _, p, _ in files)} }}\n"
                   f"PREVIEW = {{ {', '.join(str(v) if v else 'false' for _, _, v in files)} }}\n")
        r = run(tree, prelude + lua, paths[0], timeout=120)
        srv.wait(connections=len(files))
    assert [res.get("status_code") for res in r.results] == [204] * len(files), r.results
    assert len(srv.connections) == len(files)
    for (size, protected, preview), data, conn in zip(files, datas, srv.connections):
        assert body_of(conn.received) == expected_body(data, preview), (size, protected, preview)
