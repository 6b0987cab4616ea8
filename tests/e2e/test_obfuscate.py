"""obfuscate / deobfuscate through the real executable, on several file formats."""
import json
import os
import shutil
import subprocess
import tempfile

import pytest

# The key the build uses by default (CMake cache variable VALIDATOR_OBFUSCATION_KEY).
KEY = os.environ.get("VALIDATOR_OBFUSCATION_KEY", "5b0e7c2a-91d4-4f38-a6e2-3c7d9f10b845")

BANNER_OBF = "Norvex Quillon Validator -- Offpath File Validation Obfuscate secrets in config file \n"
BANNER_DEOBF = ("Norvex Quillon Validator -- Offpath File Validation Deobfuscate secrets in "
                "config file. \n")


def obfuscated(password: bytes) -> str:
    k = KEY.encode()
    return bytes(b ^ k[i % 36] for i, b in enumerate(password)).hex()


CONFIGS = {
    "yaml": """Servers:
- ID: 1
  Name: alpha
  URL: http://127.0.0.1:1
  User: u
  Pass: "{p1}"
- ID: 2
  Name: beta
  URL: http://127.0.0.1:2
  Pass: "{p2}"
""",
    "json": """{{"Servers": [{{"ID": 1, "Name": "alpha", "URL": "http://127.0.0.1:1", "User": "u",
  "Pass": "{p1}"}}, {{"ID": 2, "Name": "beta", "URL": "http://127.0.0.1:2", "Pass": "{p2}"}}]}}""",
    "toml": """[[Servers]]
ID = 1
Name = "alpha"
URL = "http://127.0.0.1:1"
User = "u"
Pass = "{p1}"

[[Servers]]
ID = 2
Name = "beta"
URL = "http://127.0.0.1:2"
Pass = "{p2}"
""",
}

P1 = "pa55word"
P2 = "a much longer password that wraps the key: 0123456789 ünï"


@pytest.mark.parametrize("fmt", sorted(CONFIGS))
def test_round_trip(tree, fmt):
    source = CONFIGS[fmt].format(p1=P1, p2=P2)
    tree.config(source, name=f"validator.{fmt}")
    r = tree.run("obfuscate")
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stdout.startswith(BANNER_OBF)
    if fmt in ("json", "toml"):
        # Read before validator.yaml, so the next start would still read the
        # passwords in clear: nothing is written, and the file read is named.
        read = tree.path(f"config/validator.{fmt}")
        assert r.stdout == (BANNER_OBF + "Command execution error, message the configuration "
                            f"was read from {read}, which the next start would read again "
                            "instead of the file this command writes ("
                            f"{tree.path('config/validator.yaml')}): nothing was written\n")
        assert not os.path.exists(tree.path("config/validator.yaml"))
        assert tree.read(f"config/validator.{fmt}") == source
        return
    assert "[OK] Obfuscated Server Pass for server (alpha).\n" in r.stdout
    assert "[OK] Obfuscated Server Pass for server (beta).\n" in r.stdout

    written = tree.read("config/validator.yaml")
    assert P1 not in written and "Pass:" in written
    assert obfuscated(P1.encode()) in written
    assert obfuscated(P2.encode()) in written
    assert len(obfuscated(P1.encode())) == 16

    r = tree.run("obfuscate")  # nothing left in clear
    assert "[ERR] Invalid Server Pass for server (alpha). The key `Pass` must be present for " \
           "obfuscation.\n" in r.stdout

    r = tree.run("deobfuscate")
    assert r.returncode == 0
    assert r.stdout.startswith(BANNER_DEOBF)
    assert "[OK] Deobfuscated Server Pass for server (beta).\n" in r.stdout
    text = tree.read("config/validator.yaml")
    assert "ObfuscatedPass" not in text
    assert P1 in text and P2 in text


def test_written_layout_holds_every_key(tree):
    tree.config(CONFIGS["yaml"].format(p1="abc", p2="def"))
    assert tree.run("obfuscate").returncode == 0
    text = tree.read("config/validator.yaml")
    keys = [line.split(":")[0] for line in text.splitlines() if line and line[0].isalpha()]
    assert keys == ["Debug", "LogConfig", "MaxRoutines", "LuaFilePath", "ValidatorID", "Servers",
                    "RootCertificatePaths", "Insecure", "Proxy", "UpdateBatchSize",
                    "FileQueueLimit", "UpdateMaxInterval", "FileWait"]
    assert "\n- ID: 1\n  Name: alpha\n" in text
    assert "RootCertificatePaths: []\n" in text


def _unprivileged():
    if os.geteuid() != 0:
        return []
    return ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]


def test_unwritable_config_directory_reports_and_keeps_the_old_file():
    root = tempfile.mkdtemp(prefix="validator-ro-")
    try:
        os.chmod(root, 0o755)
        os.makedirs(os.path.join(root, "bin"))
        os.makedirs(os.path.join(root, "config"))
        exe = os.path.join(root, "bin", "validator")
        shutil.copy2(os.environ["VALIDATOR_BIN"], exe)
        os.chmod(exe, 0o755)
        cfg = os.path.join(root, "config", "validator.yaml")
        original = CONFIGS["yaml"].format(p1="abc", p2="def")
        with open(cfg, "w") as f:
            f.write(original)
        os.chmod(cfg, 0o644)
        os.chmod(os.path.join(root, "config"), 0o555)
        env = {k: v for k, v in os.environ.items() if not k.startswith("QUILLON")}
        r = subprocess.run(_unprivileged() + [exe, "obfuscate"], capture_output=True, text=True,
                           env=env, timeout=60)
        assert r.returncode == 0
        assert r.stdout.startswith(BANNER_OBF)
        assert "Command execution error, message " in r.stdout
        with open(cfg) as f:
            assert f.read() == original
    finally:
        os.chmod(os.path.join(root, "config"), 0o755)
        shutil.rmtree(root)
