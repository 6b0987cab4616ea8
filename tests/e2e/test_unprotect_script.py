"""The unprotect module through the real executable's script worker."""
import os
import random
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "protected"))

import qln_writer  # noqa: E402

from conftest import ONE_SERVER  # noqa: E402


def test_decrypt_file_and_reads_from_a_validation_script(tree):
    plain = qln_writer.plaintext_of(200000, 7)
    prot = qln_writer.Protected(plain, b"correct horse", digest="sha256", rng=random.Random(3))
    src = tree.path("file.qln")
    qln_writer.write(src, prot.data_file())
    out = tree.path("plain.out")
    script = tree.write("script.lua", f"""
local unprotect = require("unprotect")
local n, err = unprotect.decrypt_file("correct horse", env.Path, "{out}")
assert(n == {len(plain)}, tostring(err))
local f = assert(unprotect.open(env.Path, "correct horse"))
assert(f:size() == {len(plain)})
local head = f:read(1000)
local rest = f:read("*a")
f:close()
print("read " .. (#head + #rest))
local none, msg = unprotect.decrypt_file("wrong", env.Path, "{out}.bad")
print("wrong passphrase: " .. tostring(none) .. " " .. tostring(msg))
update_status("valid", n)
""")
    tree.config(f"LuaFilePath: {script}\n" + ONE_SERVER)
    r = tree.run("test-script", "-t", src)
    assert r.returncode == 0, r.stdout + r.stderr
    assert f"read {len(plain)}" in r.stdout
    assert "wrong passphrase: nil" in r.stdout
    with open(out, "rb") as f:
        assert f.read() == plain
    assert not os.path.exists(out + ".bad")
    assert "level=error" not in r.stdout
