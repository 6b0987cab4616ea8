"""The icap module against a real c-icap with ClamAV (tests/servers/cicap).

The server comes from the environment (VALIDATOR_TEST_ICAP_HOST, _PORT and
_SAMPLES, printed by `tests/servers/cicap start DIR`). Without it these tests
are skipped, unless VALIDATOR_REQUIRE_SERVERS=1, which makes them fail.
"""
import hashlib
import os
import random
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "protected"))

import qln_writer  # noqa: E402
from icap_run import cicap, lua_str, read_sample, run, write_file  # noqa: E402

HOST, PORT, SAMPLES = cicap()

MiB = 1 << 20
AV = f"icap://{HOST}:{PORT}/virus_scan?allow204=on&sizelimit=off&mode=simple"
ECHO = f"icap://{HOST}:{PORT}/echo"


def sample(name):
    return read_sample(SAMPLES, name)


EICAR = sample("eicar.com")
MARKER = sample("marker.txt")


def random_bytes(n, seed):
    return random.Random(seed).randbytes(n)


def progress(size, preview=None):
    """The progress reports of a file of `size` bytes: the preview, then blocks of 1 MiB."""
    out, done = [], 0
    if preview:
        done = min(preview, size)
        out.append(done)
    while done < size:
        done = min(done + MiB, size)
        out.append(done)
    return out


def threat(result):
    found = result["icap_headers"].get("x-infection-found", "")
    return found.split("Threat=")[1].split(";")[0] if "Threat=" in found else None


def scan_lua(url, headers="nil", opts="nil"):
    return f"scan({lua_str(url)}, env.Path, {headers}, {opts})\n"


def test_clean_file_is_not_modified(tree):
    path = write_file(tree, "report.txt", b"quarterly report\n" * 100)
    r = run(tree, scan_lua(AV, '{ allow = 204 }') + scan_lua(AV, '{ allow = 204, preview = 1024 }'), path)
    for res in r.results:
        assert res["status_code"] == 204, res
        assert "http_status" not in res and res["body_len"] == 0
    assert r.progress == [1700, 1024, 1700]


def test_eicar_is_rejected_with_its_name_headers_and_page(tree):
    path = write_file(tree, "eicar.com", EICAR)
    r = run(tree, scan_lua(AV, "{ allow = 204 }", "{ keep_body = true }")
            + scan_lua(AV, "{ allow = 204, preview = 1024 }", "{ keep_body = true }"), path)
    for res in r.results:
        assert res["status_code"] == 200
        assert res["http_status_code"] == 403 and res["http_status"].startswith("HTTP/1.")
        assert threat(res) == "Eicar-Test-Signature.UNOFFICIAL"
        assert res["http_headers"]["content-type"].startswith("text/html")
        assert "VIRUS FOUND" in res["body"] and res["body_len"] == len(res["body"])
    assert r.progress == [68, 68]


@pytest.mark.parametrize("headers", ["{ allow = 204 }", "{ allow = 204, preview = 4096 }"],
                         ids=["without preview", "with preview"])
def test_marker_at_the_end_of_5_mib(tree, headers):
    data = random_bytes(5 * MiB - len(MARKER), 5) + MARKER
    path = write_file(tree, "big.bin", data)
    r = run(tree, scan_lua(AV, headers), path)
    res = r.result
    assert res["status_code"] == 200 and res["http_status_code"] == 403, res
    assert threat(res) == "Quillon-Test-Marker.UNOFFICIAL"
    assert r.progress == progress(len(data), 4096 if "preview" in headers else None)


def test_clean_5_mib_with_preview_reports_progress_per_mib(tree):
    path = write_file(tree, "clean.bin", random_bytes(5 * MiB + 123, 6))
    r = run(tree, scan_lua(AV, "{ allow = 204, preview = 4096 }"), path)
    assert r.result["status_code"] == 204
    assert r.progress == progress(5 * MiB + 123, 4096)
    assert r.progress[:3] == [4096, 4096 + MiB, 4096 + 2 * MiB]


def test_echo_service_answers_while_the_file_uploads(tree):
    """c-icap's echo service sends the file back while it still reads it; it stops
    reading when nobody reads, so the module must read while it sends."""
    data = random_bytes(10 * MiB, 7)
    path = write_file(tree, "ten.bin", data)
    out = tree.path("echoed.bin")
    lua = (f"local h = assert(io.open({lua_str(out)}, 'wb'))\n"
           + scan_lua(ECHO, "nil", "{ timeout = 30, sink = ltn12.sink.file(h) }"))
    r = run(tree, lua, path)
    res = r.result
    assert "error" not in res, res
    assert res["status_code"] == 200
    # echo answers with the request it got: a request line, no status code
    assert res["http_status"].startswith("PUT ") and "http_status_code" not in res
    assert res["http_headers"]["content-length"] == str(len(data))
    with open(out, "rb") as f:
        assert hashlib.sha256(f.read()).digest() == hashlib.sha256(data).digest()
    assert r.progress == progress(len(data))


def test_echo_service_with_previews(tree):
    # echo alternates 204 and 200 on previews: accept either, check what 200 brings.
    data = random_bytes(3 * MiB, 8)
    path = write_file(tree, "three.bin", data)
    r = run(tree, scan_lua(ECHO, "{ allow = 204, preview = 1024 }", "{ timeout = 30 }") * 2, path)
    assert len(r.results) == 2
    for res in r.results:
        assert res["status_code"] in (200, 204), res
        if res["status_code"] == 200:
            assert res["body_len"] == len(data)


def test_protected_files_are_scanned_decrypted(tree):
    passphrase = b"correct horse"
    files = {"infected.qln": EICAR, "clean.qln": random_bytes(300000, 9)}
    for name, plain in files.items():
        prot = qln_writer.Protected(plain, passphrase, digest="sha256", rng=random.Random(4))
        qln_writer.write(tree.path(name), prot.data_file())
    lua = f"""
local unprotect = require("unprotect")
for _, name in ipairs({{ "infected.qln", "clean.qln" }}) do
  local f = assert(unprotect.open({lua_str(tree.path(''))} .. name, "correct horse"))
  local r = icap.reqmod({lua_str(AV)}, f)
  r.headers = {{ allow = 204, preview = 1024 }}
  local ok, res = icap.request(r)
  report({{ name = name, ok = ok, status_code = ok and res.status_code,
           threat = ok and res.icap_headers["x-infection-found"], error = not ok and res }})
end
"""
    r = run(tree, lua, tree.path("infected.qln"))
    infected, clean = r.results
    assert infected["status_code"] == 200 and "Eicar-Test-Signature" in infected["threat"], infected
    assert clean["status_code"] == 204, clean
    assert r.progress == [len(EICAR), 1024, 300000]


def test_unknown_service(tree):
    path = write_file(tree, "f.txt", b"x")
    r = run(tree, scan_lua(f"icap://{HOST}:{PORT}/no-such-service", "{ allow = 204 }"), path)
    assert r.result["error"] == "missing Encapsulated header in the answer: ICAP/1.0 404 Service not found"
