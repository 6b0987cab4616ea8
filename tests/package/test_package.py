"""The Debian package: built from the test build with cpack, checked with
lintian, then installed, used, upgraded, removed and purged with apt-get and
dpkg in a copy-on-write copy of this machine's root (overlay_root.py), so that
nothing on the machine itself changes. The man page renders without warnings.

Environment: VALIDATOR_BUILD_DIR (the CMake build to package). Needs root."""
import os
import re
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
STUB = os.path.join(ROOT, "tests", "service", "stub")
BUILD = os.environ.get("VALIDATOR_BUILD_DIR", "")
NAME = "quillon-validator"
CONFIG = "/opt/quillon/config/validator.yaml"
PASSWORD = "Pkg-s3cret-4417"
PATH = "/usr/local/stub-bin:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="installing packages needs root")


def cpack(out_dir, version=None):
    cmd = ["cpack", "-G", "DEB", "--config", os.path.join(BUILD, "CPackConfig.cmake"), "-B", out_dir]
    if version:
        cmd += ["-D", f"CPACK_PACKAGE_VERSION={version}"]
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=600)
    assert r.returncode == 0, r.stdout + r.stderr
    debs = [f for f in os.listdir(out_dir) if f.endswith(".deb")]
    assert len(debs) == 1, debs
    return os.path.join(out_dir, debs[0])


@pytest.fixture(scope="module")
def debs(tmp_path_factory):
    assert BUILD, "VALIDATOR_BUILD_DIR is not set"
    base = tmp_path_factory.mktemp("debs")
    first = cpack(str(base / "first"))
    second = cpack(str(base / "second"), version="0.1.0+upgrade1")
    return first, second


class OverlayRoot:
    def __init__(self, workdir):
        self.workdir = str(workdir)
        os.makedirs(self.workdir)
        self.holder = subprocess.Popen(
            ["unshare", "-m", "--propagation", "private", "/usr/bin/python3",
             os.path.join(HERE, "overlay_root.py"), self.workdir, STUB],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        if self.holder.stdout.readline().strip() != "ready":
            self.holder.stdin.close()
            raise RuntimeError("cannot set up the overlay root: " + self.holder.stderr.read())
        self.root = os.path.join(self.workdir, "root")

    def host(self, path):
        """Where the copy's `path` is seen from outside."""
        return f"/proc/{self.holder.pid}/root{self.root}{path}"

    def run(self, script, check=True):
        env = {"PATH": PATH, "DEBIAN_FRONTEND": "noninteractive", "LANG": "C.UTF-8",
               "SVC_STUB_LOG": "/tmp/stub.log", "SVC_STUB_STATE": "/tmp/stub-state",
               "HOME": "/root"}
        r = subprocess.run(["nsenter", "-t", str(self.holder.pid), "-m", "--", "chroot", self.root,
                            "/bin/sh", "-ec", "mkdir -p /tmp/stub-state; cd /tmp; " + script],
                           env=env, capture_output=True, text=True, timeout=600)
        if check:
            assert r.returncode == 0, f"{script}\n{r.stdout}\n{r.stderr}"
        return r

    def put(self, src, dst):
        with open(src, "rb") as f, open(self.host(dst), "wb") as g:
            g.write(f.read())

    def close(self):
        self.holder.stdin.close()
        self.holder.wait(timeout=60)
        self.holder.stdout.close()
        self.holder.stderr.close()


@pytest.fixture
def overlay(tmp_path):
    o = OverlayRoot(tmp_path / "overlay")
    yield o
    o.close()


def test_lintian_has_no_errors_or_warnings(debs):
    r = subprocess.run(["lintian", "--tag-display-limit", "0", debs[0]], capture_output=True,
                       text=True, timeout=600)
    tags = [line for line in r.stdout.splitlines() if re.match(r"^[EW]: ", line)]
    assert tags == [], r.stdout + r.stderr


def test_package_layout(debs):
    listing = subprocess.run(["dpkg-deb", "-c", debs[0]], capture_output=True, text=True,
                             check=True).stdout
    entries = {}
    for line in listing.splitlines():
        fields = line.split()
        entries[fields[5].lstrip(".")] = (fields[0], " ".join(fields[5:]))
    assert entries["/opt/quillon/bin/validator"][0] == "-rwxr-xr-x"
    assert entries[CONFIG][0] == "-rw-------"
    assert entries["/usr/bin/quillon-validator"][1].endswith("-> /opt/quillon/bin/validator")
    assert entries["/usr/share/man/man8/quillon-validator.8.gz"][1].endswith("-> validator.8.gz")
    for path in ("/usr/share/man/man8/validator.8.gz",
                 "/usr/share/doc/quillon-validator/copyright",
                 "/usr/share/doc/quillon-validator/changelog.gz",
                 "/usr/share/doc/quillon-validator/examples/validator.yaml",
                 "/usr/share/doc/quillon-validator/examples/validate.lua"):
        assert path in entries, path
    control = subprocess.run(["dpkg-deb", "-I", debs[0]], capture_output=True, text=True,
                             check=True).stdout
    assert re.search(r"^ Depends: .*libc6 .*libcurl4", control, re.M), control
    # The file-policy modules' libraries (libmagic1 brings its database, libmagic-mgc).
    assert re.search(r"^ Depends: .*libarchive13", control, re.M), control
    assert re.search(r"^ Depends: .*libmagic1", control, re.M), control
    conffiles = subprocess.run(["dpkg-deb", "--ctrl-tarfile", debs[0]], capture_output=True,
                               check=True).stdout
    assert b"conffiles" in conffiles
    # Stripped: no symbol table left in the executable.
    out = os.path.join(os.path.dirname(debs[0]), "x")
    subprocess.run(["dpkg-deb", "-x", debs[0], out], check=True)
    r = subprocess.run(["file", "-L", out + "/opt/quillon/bin/validator"], capture_output=True,
                       text=True)
    if r.returncode == 0:
        assert "not stripped" not in r.stdout, r.stdout


def test_install_use_upgrade_obfuscate_remove_purge(debs, overlay):
    first, second = debs
    host_had_opt = os.path.exists("/opt/quillon")
    overlay.put(first, "/tmp/first.deb")
    overlay.put(second, "/tmp/second.deb")

    overlay.run("apt-get install -y ./first.deb")
    r = overlay.run("quillon-validator version")
    assert r.stdout.startswith("Norvex Quillon Validator -- Offpath File Validation 0.1.0 -- ")
    assert os.stat(overlay.host(CONFIG)).st_mode & 0o777 == 0o600

    # The service, with systemd's commands stubbed: the unit runs the name on PATH.
    r = overlay.run("quillon-validator install && quillon-validator status", check=False)
    assert r.returncode == 0, r.stdout + r.stderr
    unit = open(overlay.host("/etc/systemd/system/quillon-validator.service")).read()
    assert "/usr/bin/quillon-validator" in unit, unit
    assert "systemctl enable quillon-validator.service" in open(overlay.host("/tmp/stub.log")).read()
    assert "Service is stopped" in r.stdout or "stopped" in r.stdout.lower(), r.stdout

    # The administrator's edit survives an upgrade.
    cfg = open(overlay.host(CONFIG)).read()
    assert "Pass: change-me" in cfg
    with open(overlay.host(CONFIG), "w") as f:
        f.write(cfg.replace("change-me", PASSWORD).replace("Name: local", "Name: edited"))
    overlay.run("apt-get install -y ./second.deb")
    r = overlay.run("dpkg-query -W -f '${Version}' quillon-validator")
    assert r.stdout == "0.1.0+upgrade1"
    cfg = open(overlay.host(CONFIG)).read()
    assert PASSWORD in cfg and "Name: edited" in cfg

    # Obfuscate: no clear password left in any file of the package or beside it.
    r = overlay.run("quillon-validator obfuscate")
    assert "[OK] Obfuscated Server Pass for server (edited)." in r.stdout, r.stdout
    owned = overlay.run("dpkg -L quillon-validator").stdout.split()
    for top in ("/opt/quillon",):
        for d, _, files in os.walk(overlay.host(top)):
            owned += [os.path.join(d, f)[len(overlay.host("")):] for f in files]
    for path in set(owned):
        p = overlay.host(path)
        if os.path.isfile(p) and not os.path.islink(p):
            with open(p, "rb") as f:
                assert PASSWORD.encode() not in f.read(), path
    assert os.stat(overlay.host(CONFIG)).st_mode & 0o777 == 0o600
    assert "ObfuscatedPass:" in open(overlay.host(CONFIG)).read()

    overlay.run("quillon-validator remove")
    overlay.run("apt-get remove -y quillon-validator")
    assert not os.path.lexists(overlay.host("/opt/quillon/bin/validator"))
    assert not os.path.lexists(overlay.host("/usr/bin/quillon-validator"))
    assert os.path.exists(overlay.host(CONFIG)), "remove keeps the configuration"
    overlay.run("dpkg --purge quillon-validator")
    assert not os.path.lexists(overlay.host(CONFIG))
    r = overlay.run("dpkg-query -W quillon-validator", check=False)
    assert r.returncode != 0

    # The machine itself saw nothing.
    assert os.path.exists("/opt/quillon") == host_had_opt
    r = subprocess.run(["dpkg-query", "-W", NAME], capture_output=True)
    assert r.returncode != 0


def test_man_page_renders_cleanly_and_names_every_command():
    scd = os.path.join(ROOT, "docs", "validator.8.scd")
    roff = subprocess.run(["scdoc"], stdin=open(scd), capture_output=True, text=True, check=True)
    r = subprocess.run(["groff", "-ww", "-z", "-man"], input=roff.stdout, capture_output=True,
                       text=True)
    assert r.returncode == 0 and r.stderr == "", r.stderr
    text = open(scd).read()
    for word in ("install", "remove", "start", "stop", "status", "restart", "obfuscate",
                 "deobfuscate", "test-script", "version", "--debug", "--logpath",
                 "--maxroutines", "--luafile", "--file", "--server-name", "--server-id",
                 "QUILLON_LOGCONFIG.FILENAME", "SIGHUP", "/opt/quillon/etc/"):
        assert word in text, word
