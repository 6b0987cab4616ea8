"""Every ```lua example of docs/scripting.md runs through `validator test-script`.

Each block is one script, run once on a small data file; it must end without a
script error (the examples check what they show with `assert`). A block gets
the peers it names with os.getenv: HTTP_URL (a small HTTP server of this test),
PROTECTED_FILE and PROTECTED_PASSPHRASE (a protected file written here),
ARCHIVE_FILE and ENCRYPTED_ARCHIVE (zips written here: a text and a zip inside;
an encrypted entry),
ICAP_URL, CLAMD_ADDRESS and MYSQL_* (the private c-icap, clamd and MariaDB of
tests/servers, from VALIDATOR_TEST_ICAP_* / VALIDATOR_TEST_CLAMD_* /
VALIDATOR_TEST_MYSQL_*; without them those blocks are
skipped, unless VALIDATOR_REQUIRE_SERVERS=1).
"""
import http.server
import io
import os
import random
import re
import subprocess
import sys
import threading
import zipfile

import pytest

from conftest import ONE_SERVER

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "protected"))

import qln_writer  # noqa: E402

DOC = os.path.join(os.path.dirname(__file__), "..", "..", "docs", "scripting.md")
DONE = "docs example ran to its end"


def examples():
    """(id, code) for each ```lua block, the id from the nearest heading."""
    with open(DOC) as f:
        text = f.read()
    found, heading, counts = [], "top", {}
    for m in re.finditer(r"^(#+) ([^\n]*)$|^```lua\n(.*?)^```$", text, re.M | re.S):
        if m.group(1):
            heading = re.sub(r"[^a-z0-9.]+", "-", m.group(2).lower()).strip("-")
            continue
        counts[heading] = counts.get(heading, 0) + 1
        found.append((f"{heading}-{counts[heading]}", m.group(3)))
    return found


EXAMPLES = examples()


class DemoHandler(http.server.BaseHTTPRequestHandler):
    """GET /hello: "hello\\n" with the header X-Demo twice; POST /echo: the body
    back, its Content-Type in X-Got-Type; anything else: 404."""

    def answer(self, code, body, headers=()):
        self.send_response(code)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if self.path == "/hello":
            self.answer(200, b"hello\n", [("X-Demo", "a"), ("X-Demo", "b")])
        else:
            self.answer(404, b"no such file\n")

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        if self.path == "/echo":
            self.answer(200, body, [("X-Got-Type", self.headers.get("Content-Type", ""))])
        else:
            self.answer(404, b"")

    def log_message(self, *args):
        pass


@pytest.fixture
def http_url():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), DemoHandler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield f"http://127.0.0.1:{server.server_address[1]}"
    server.shutdown()
    server.server_close()


def make_docs_archives(tree, bundle, secret):
    """bundle: a zip of report.txt and inner.zip (holding data.csv); secret: a zip whose
    secret.txt is encrypted (by bsdtar)."""
    inner = io.BytesIO()
    with zipfile.ZipFile(inner, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("data.csv", b"a,b\n1,2\n")
    with zipfile.ZipFile(bundle, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("report.txt", b"quarterly report\n\n")
        z.writestr("inner.zip", inner.getvalue())
    src = tree.path("archive-src")
    os.makedirs(src)
    with open(os.path.join(src, "secret.txt"), "wb") as f:
        f.write(b"secret\n")
    subprocess.run(["bsdtar", "--format", "zip", "--options", "zip:encryption=zipcrypt", "--passphrase", "pw",
                    "-cf", secret, "-C", src, "secret.txt"], check=True)


def server_env(code, tree, http_url):
    """The variables a block needs, or None when their server is missing."""
    env = {}
    if 'os.getenv("HTTP_URL")' in code:
        env["HTTP_URL"] = http_url
    if 'os.getenv("PROTECTED_FILE")' in code:
        plain = b"".join(b"line %d\n" % i for i in range(30000))
        prot = qln_writer.Protected(plain, b"correct horse", digest="sha256", rng=random.Random(5))
        env["PROTECTED_FILE"] = tree.path("data", "protected.bin")
        qln_writer.write(env["PROTECTED_FILE"], prot.data_file())
        env["PROTECTED_PASSPHRASE"] = "correct horse"
    if 'os.getenv("ARCHIVE_FILE")' in code:
        env["ARCHIVE_FILE"] = tree.path("data", "bundle.zip")
        env["ENCRYPTED_ARCHIVE"] = tree.path("data", "secret.zip")
        make_docs_archives(tree, env["ARCHIVE_FILE"], env["ENCRYPTED_ARCHIVE"])
    if 'os.getenv("ICAP_URL")' in code:
        host, port = os.environ.get("VALIDATOR_TEST_ICAP_HOST"), os.environ.get("VALIDATOR_TEST_ICAP_PORT")
        if not host or not port:
            return None
        env["ICAP_URL"] = f"icap://{host}:{port}/virus_scan?allow204=on&sizelimit=off&mode=simple"
    if 'os.getenv("CLAMD_ADDRESS")' in code:
        address = os.environ.get("VALIDATOR_TEST_CLAMD_UNIX")
        if not address:
            return None
        env["CLAMD_ADDRESS"] = address
    if 'os.getenv("MYSQL_' in code:
        names = ("HOST", "PORT", "USER", "PASSWORD", "DB")
        if not all(os.environ.get("VALIDATOR_TEST_MYSQL_" + n) for n in names):
            return None
        for n in names:
            env["MYSQL_" + n] = os.environ["VALIDATOR_TEST_MYSQL_" + n]
    return env


def test_the_document_has_examples():
    assert len(EXAMPLES) >= 10
    assert len({i for i, _ in EXAMPLES}) == len(EXAMPLES)


@pytest.mark.parametrize("code", [c for _, c in EXAMPLES], ids=[i for i, _ in EXAMPLES])
def test_example_runs(tree, http_url, code):
    os.makedirs(tree.path("data"))
    env = server_env(code, tree, http_url)
    if env is None:
        if os.environ.get("VALIDATOR_REQUIRE_SERVERS") == "1":
            pytest.fail("the example needs a test server that is not running")
        pytest.skip("test server not running")
    script = tree.write("example.lua", code + f'\nprint("{DONE}")\n')
    tree.config(f"LuaFilePath: {script}\n" + ONE_SERVER)
    data = tree.write("data/report.txt", "quillon example data\n" * 10)
    r = tree.run("test-script", "-t", data, env=env, timeout=60)
    out = r.stdout + r.stderr
    assert r.returncode == 0, out
    assert "Lua Processing failed" not in out, out
    assert DONE in r.stdout, out
