"""The digest, magic and archive modules through the real executable
(`validator test-script`): over a protected archive's plaintext, and in
examples/scripts/policy.lua and type-check.lua against real files (the policy's
scan with the c-icap of tests/servers/cicap; skipped without it unless
VALIDATOR_REQUIRE_SERVERS=1).
"""
import hashlib
import io
import os
import random
import re
import shutil
import sqlite3
import subprocess
import sys
import tarfile
import zipfile

import pytest

from conftest import ONE_SERVER

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "protected"))

import qln_writer  # noqa: E402

EXAMPLES = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "scripts")
PASSPHRASE = b"correct horse"
PDF = b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n1 0 obj\n<<>>\nendobj\ntrailer\n<<>>\n%%EOF\n"


def zip_of(members, compression=zipfile.ZIP_DEFLATED):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", compression) as z:
        for name, data in members:
            z.writestr(name, data)
    return out.getvalue()


def statuses(out):
    """(Status, ErrorDescription) of each "Updating status" line."""
    found = []
    for line in out.splitlines():
        if 'msg="Updating status"' not in line:
            continue
        status = re.search(r" Status=(\S+)", line).group(1)
        m = re.search(r' ErrorDescription=("(?:[^"\\]|\\.)*"|\S*)', line)
        desc = m.group(1) if m else ""
        found.append((status, desc.strip('"')))
    return found


def test_modules_read_a_protected_archive_natively(tree):
    data = random.Random(4).randbytes(300000)
    plain = zip_of([("report.txt", b"quarterly\n" * 100), ("inner/data.bin", data)])
    prot = qln_writer.Protected(plain, PASSPHRASE, digest="sha256", rng=random.Random(8))
    src = tree.path("bundle.zip.qln")
    qln_writer.write(src, prot.data_file())
    script = tree.write("script.lua", """
local unprotect, archive = require("unprotect"), require("archive")
local digest, magic = require("digest"), require("magic")
local function open() return assert(unprotect.open(env.Path, "correct horse")) end
local f = open() print("SHA256 " .. digest.file("sha256", f)) f:close()
f = open() print("MIME " .. magic.mime(f)) f:close()
f = open()
for _, e in ipairs(assert(archive.list(f))) do print("ENTRY " .. e.name .. " " .. e.size) end
f:close()
f = open()
local r = assert(archive.open(f, "inner/data.bin"))
print("INNER " .. digest.file("md5", r))
r:close() f:close()
update_status("valid", 1)
""")
    tree.config(f"LuaFilePath: {script}\n" + ONE_SERVER)
    r = tree.run("test-script", "-t", src)
    out = r.stdout + r.stderr
    assert r.returncode == 0, out
    assert f"SHA256 {hashlib.sha256(plain).hexdigest()}" in r.stdout, out
    assert "MIME application/zip" in r.stdout, out
    assert "ENTRY report.txt 1000" in r.stdout and "ENTRY inner/data.bin 300000" in r.stdout, out
    assert f"INNER {hashlib.md5(data).hexdigest()}" in r.stdout, out
    assert statuses(out) == [("valid", "")], out


def test_type_check_example(tree):
    script = tree.write("type-check.lua", open(os.path.join(EXAMPLES, "type-check.lua")).read())
    tree.config(f"LuaFilePath: {script}\n" + ONE_SERVER)
    files = {
        "report.pdf": (PDF, ("valid", "")),
        "photo.png": (PDF, ("error", "extension .png does not match the content (application/pdf)")),
        "report2.pdf": (open("/usr/bin/true", "rb").read(), ("error", "type not allowed: application/x-sharedlib")),
        "notes.txt": (b"plain notes\n", ("valid", "")),
    }
    for name, (data, want) in files.items():
        path = tree.path("data", name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        r = tree.run("test-script", "-t", path)
        out = r.stdout + r.stderr
        assert r.returncode == 0, out
        assert statuses(out) == [want], (name, out)


def nested_zip(levels):
    """A zip of 4 copies of a zip of ... levels deep, the innermost of zeros."""
    data = zip_of([("page.txt", bytes(1 << 20))])
    for i in range(levels):
        data = zip_of([(f"l{i}_{j}.zip", data) for j in range(4)])
    return data


def test_policy_example(tree):
    host, port = os.environ.get("VALIDATOR_TEST_ICAP_HOST"), os.environ.get("VALIDATOR_TEST_ICAP_PORT")
    samples = os.environ.get("VALIDATOR_TEST_ICAP_SAMPLES")
    if not (host and port and samples):
        if os.environ.get("VALIDATOR_REQUIRE_SERVERS") == "1":
            pytest.fail("VALIDATOR_REQUIRE_SERVERS=1 but no c-icap")
        pytest.skip("no c-icap (tests/servers/cicap start DIR)")
    with open(os.path.join(samples, "eicar.com"), "rb") as f:
        eicar = f.read()
    blocked = b"a file that someone reported\n"
    db = tree.path("blocklist.db")
    with sqlite3.connect(db) as c:
        c.execute("CREATE TABLE blocked (sha256 TEXT PRIMARY KEY, reason TEXT)")
        c.execute("INSERT INTO blocked VALUES (?, ?)", (hashlib.sha256(blocked).hexdigest(), "reported"))
    text = open(os.path.join(EXAMPLES, "policy.lua")).read()
    for pattern, value in ((r'local ICAP_URL = ".*"',
                            f'local ICAP_URL = "icap://{host}:{port}/virus_scan?allow204=on&sizelimit=off&mode=simple"'),
                           (r"local MAX_SIZE = .*", "local MAX_SIZE = 4 * 1024 * 1024"),
                           (r'local BLOCKLIST_DB = ".*"', f'local BLOCKLIST_DB = "{db}"')):
        text, n = re.subn(f"(?m)^{pattern}$", value, text)
        assert n == 1, pattern
    script = tree.write("policy.lua", text)
    tree.config(f"LuaFilePath: {script}\n" + ONE_SERVER)

    slip = io.BytesIO()
    with tarfile.open(fileobj=slip, mode="w") as t:
        info = tarfile.TarInfo("../../etc/cron.d/job")
        info.size = 4
        t.addfile(info, io.BytesIO(b"job\n"))
    enc_dir = tree.path("enc")
    os.makedirs(enc_dir)
    with open(os.path.join(enc_dir, "secret.txt"), "wb") as f:
        f.write(b"secret\n")
    secret = tree.path("secret.zip")
    subprocess.run(["bsdtar", "--format", "zip", "--options", "zip:encryption=zipcrypt", "--passphrase", "pw",
                    "-cf", secret, "-C", enc_dir, "secret.txt"], check=True)
    files = {
        "report.pdf": (PDF, ("valid", "")),
        "big.txt": (b"x" * (5 << 20), ("error", "too large: 5242880 bytes")),
        "invoice.pdf": (open("/usr/bin/true", "rb").read(), ("error", "type not allowed: application/x-sharedlib")),
        "image.png": (PDF, ("error", "extension .png does not match the content (application/pdf)")),
        "notes.txt": (blocked, ("error", f"blocked ({hashlib.sha256(blocked).hexdigest()}): reported")),
        "bundle.zip": (zip_of([("a.txt", b"fine\n"), ("b.csv", b"1,2\n")]), ("valid", "")),
        "tools.zip": (zip_of([("docs/readme.txt", b"x"), ("setup.exe", b"MZ")]), ("error", "refused entry: setup.exe")),
        "slip.tar": (slip.getvalue(), ("error", "unsafe entry name: ../../etc/cron.d/job")),
        "secret.zip": (open(secret, "rb").read(), ("error", "encrypted entry: secret.txt")),
        "bomb.zip": (nested_zip(5), ("error", "archive not inspected: archive limit: depth (3)")),
        "eicar.zip": (zip_of([("eicar.txt", eicar)]), ("error", "threat found: ")),
    }
    for name, (data, want) in files.items():
        path = tree.path("data", name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        r = tree.run("test-script", "-t", path, timeout=120)
        out = r.stdout + r.stderr
        assert r.returncode == 0, out
        got = [s for s in statuses(out) if s[0] != "validating"]  # the scan reports progress
        assert len(got) == 1, (name, out)
        if want[1].endswith(": "):
            assert got[0][0] == want[0] and got[0][1].startswith(want[1]), (name, out)
        else:
            assert got == [want], (name, out)
