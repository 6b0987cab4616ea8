"""The Debian package: built from the test build with cpack, checked with
lintian, then installed, used, upgraded, removed and purged with apt-get and
dpkg in a copy-on-write copy of this machine's root (overlay_root.py), so that
nothing on the machine itself changes. The man page renders without warnings.
The service commands and the maintainer scripts meet stub service managers
here; tests/systemd runs the same package under a real systemd.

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
SCRIPT = "/opt/quillon/config/validate.lua"
DROP_IN = "/usr/lib/systemd/system/quillon-validator.service.d/hardening.conf"
UNIT = "/etc/systemd/system/quillon-validator.service"
PASSWORD = "Pkg-s3cret-4417"
PATH = "/usr/local/stub-bin:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
# apt runs dpkg with a PATH of its own: the maintainer scripts meet the stubs too.
APT = f"apt-get -o DPkg::Path={PATH}"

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


def with_changed_example(deb, out_dir):
    """`deb` again with a line added to the shipped configuration example: an upgrade
    whose example changed."""
    tree = os.path.join(out_dir, "tree")
    subprocess.run(["dpkg-deb", "-R", deb, tree], check=True)
    example = os.path.join(tree, "opt/quillon/config/validator.yaml.example")
    with open(example, "a") as f:
        f.write("# A line that the next release added.\n")
    sums = []
    for d, _, files in os.walk(tree):
        if "DEBIAN" in d.split(os.sep):
            continue
        for name in files:
            path = os.path.join(d, name)
            if os.path.islink(path):
                continue
            digest = subprocess.run(["md5sum", path], capture_output=True, text=True,
                                    check=True).stdout.split()[0]
            sums.append(f"{digest}  {os.path.relpath(path, tree)}\n")
    with open(os.path.join(tree, "DEBIAN", "md5sums"), "w") as f:
        f.writelines(sorted(sums))
    out = os.path.join(out_dir, os.path.basename(deb))
    subprocess.run(["dpkg-deb", "--root-owner-group", "-b", tree, out], check=True,
                   capture_output=True)
    return out


def as_earlier_release(deb, out_dir):
    """`deb` made into the layout of the releases before the service had its own user:
    the configuration shipped as a conffile (root, 0600), no maintainer scripts, no
    drop-in, version 0.0.9."""
    tree = os.path.join(out_dir, "tree")
    subprocess.run(["dpkg-deb", "-R", deb, tree], check=True)
    config = os.path.join(tree, CONFIG.lstrip("/"))
    os.rename(config + ".example", config)
    os.chmod(config, 0o600)
    for name in ("postinst", "prerm", "postrm"):
        os.remove(os.path.join(tree, "DEBIAN", name))
    os.remove(os.path.join(tree, DROP_IN.lstrip("/")))
    with open(os.path.join(tree, "DEBIAN", "conffiles"), "w") as f:
        f.write(CONFIG + "\n/etc/logrotate.d/quillon-validator\n")
    control = os.path.join(tree, "DEBIAN", "control")
    text = open(control).read()
    open(control, "w").write(re.sub(r"^Version: .*$", "Version: 0.0.9", text, flags=re.M))
    md5 = os.path.join(tree, "DEBIAN", "md5sums")
    lines = [l for l in open(md5) if "validator.yaml.example" not in l and "hardening.conf" not in l]
    digest = subprocess.run(["md5sum", config], capture_output=True, text=True,
                            check=True).stdout.split()[0]
    lines.append(f"{digest}  {CONFIG.lstrip('/')}\n")
    open(md5, "w").writelines(sorted(lines, key=lambda l: l.split()[1]))
    out = os.path.join(out_dir, "earlier.deb")
    subprocess.run(["dpkg-deb", "--root-owner-group", "-b", tree, out], check=True,
                   capture_output=True)
    return out


@pytest.fixture(scope="module")
def debs(tmp_path_factory):
    assert BUILD, "VALIDATOR_BUILD_DIR is not set"
    base = tmp_path_factory.mktemp("debs")
    first = cpack(str(base / "first"))
    second = cpack(str(base / "second"), version="0.1.0+upgrade1")
    os.makedirs(str(base / "changed"))
    second = with_changed_example(second, str(base / "changed"))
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
        # No terminal and no answers: as an unattended upgrade runs.
        r = subprocess.run(["nsenter", "-t", str(self.holder.pid), "-m", "--", "chroot", self.root,
                            "/bin/sh", "-ec", "mkdir -p /tmp/stub-state; cd /tmp; " + script],
                           env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                           timeout=600)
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
    # The configuration and the script are made by postinst, never shipped.
    assert CONFIG not in entries and SCRIPT not in entries
    for path in (CONFIG + ".example", SCRIPT + ".example", DROP_IN,
                 "/etc/logrotate.d/quillon-validator"):
        assert entries[path][0] == "-rw-r--r--", path
    with open(os.path.join(ROOT, "examples", "scripts", "icap-scan.lua"), "rb") as f:
        scanning_example = f.read()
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
    conffiles = subprocess.run(["dpkg-deb", "-I", debs[0], "conffiles"], capture_output=True,
                               text=True, check=True).stdout
    assert conffiles.split() == ["/etc/logrotate.d/quillon-validator"]
    for script in ("postinst", "prerm", "postrm"):
        r = subprocess.run(["dpkg-deb", "-I", debs[0], script], capture_output=True, text=True)
        assert r.returncode == 0 and r.stdout.startswith("#!/bin/sh"), script
    # Stripped: no symbol table left in the executable.
    out = os.path.join(os.path.dirname(debs[0]), "x")
    subprocess.run(["dpkg-deb", "-x", debs[0], out], check=True)
    r = subprocess.run(["file", "-L", out + "/opt/quillon/bin/validator"], capture_output=True,
                       text=True)
    if r.returncode == 0:
        assert "not stripped" not in r.stdout, r.stdout
    # The default script is the scanning example: no file is valid without a scan.
    with open(out + SCRIPT + ".example", "rb") as f:
        assert f.read() == scanning_example


def owner(overlay, path):
    """(user, group, mode) of the copy's `path`, names from the copy's own user database."""
    r = overlay.run(f"stat -c '%U %G %a' {path}")
    user, group, mode = r.stdout.split()
    return user, group, int(mode, 8)


def ours(overlay):
    """Every path in the copy's system folders whose name has quillon in it: what the
    package, its scripts and the service commands left. (Not the whole copy: its lower
    layer is this machine's live root, where other builds come and go.)"""
    r = overlay.run("find /etc /opt /usr /var /srv -xdev -name '*quillon*' "
                    "-not -path '/var/lib/dpkg/info/*' -print")
    return sorted(r.stdout.split())


def test_install_use_upgrade_obfuscate_remove_purge(debs, overlay):
    first, second = debs
    host_had_opt = os.path.exists("/opt/quillon")
    overlay.put(first, "/tmp/first.deb")
    overlay.put(second, "/tmp/second.deb")
    # A container image's policy-rc.d that forbids every service action would hide
    # the restarts; a machine has none.
    overlay.run("rm -f /usr/sbin/policy-rc.d")
    before = ours(overlay)

    overlay.run(f"{APT} install -y ./first.deb")
    r = overlay.run("quillon-validator version")
    assert r.stdout.startswith("Norvex Quillon Validator -- Offpath File Validation 0.1.0 -- ")
    # postinst: the system user, the configuration and the script from their examples,
    # readable by the service's group only; the data and log folders.
    r = overlay.run("getent passwd quillon")
    fields = r.stdout.strip().split(":")
    assert int(fields[2]) < 1000 and fields[6] == "/usr/sbin/nologin", r.stdout
    assert owner(overlay, CONFIG) == ("root", "quillon", 0o640)
    assert owner(overlay, SCRIPT) == ("root", "quillon", 0o640)
    assert open(overlay.host(CONFIG)).read() == open(overlay.host(CONFIG + ".example")).read()
    assert open(overlay.host(SCRIPT)).read() == open(overlay.host(SCRIPT + ".example")).read()
    for folder in ("/var/lib/quillon", "/var/log/quillon"):
        assert owner(overlay, folder) == ("quillon", "quillon", 0o750), folder
    assert "systemctl daemon-reload" in open(overlay.host("/tmp/stub.log")).read()

    # The service, with systemd's commands stubbed: the unit runs the name on PATH.
    r = overlay.run("quillon-validator install && quillon-validator start && "
                    "quillon-validator status", check=False)
    assert r.returncode == 0, r.stdout + r.stderr
    unit = open(overlay.host(UNIT)).read()
    assert "/usr/bin/quillon-validator" in unit, unit
    assert "systemctl enable quillon-validator.service" in open(overlay.host("/tmp/stub.log")).read()
    assert "Service (pid  1234) is running..." in r.stdout, r.stdout

    # The administrator's edit survives an upgrade whose example changed; no prompt
    # (standard input is /dev/null) and the running service is restarted.
    cfg = open(overlay.host(CONFIG)).read()
    assert "Pass: change-me" in cfg
    with open(overlay.host(CONFIG), "w") as f:
        f.write(cfg.replace("change-me", PASSWORD).replace("Name: local", "Name: edited"))
    overlay.run("chmod 0600 " + CONFIG)
    stub_log = len(open(overlay.host("/tmp/stub.log")).read())
    r = overlay.run(f"{APT} install -y ./second.deb")
    assert "conffile" not in r.stdout + r.stderr, r.stdout + r.stderr
    r = overlay.run("dpkg-query -W -f '${Version} ${Status}' quillon-validator")
    assert r.stdout == "0.1.0+upgrade1 install ok installed"
    assert "A line that the next release added." in open(overlay.host(CONFIG + ".example")).read()
    cfg = open(overlay.host(CONFIG)).read()
    assert PASSWORD in cfg and "Name: edited" in cfg
    assert "A line that the next release added." not in cfg
    # The administrator's mode stays too.
    assert owner(overlay, CONFIG) == ("root", "quillon", 0o600)
    calls = open(overlay.host("/tmp/stub.log")).read()[stub_log:]
    assert "systemctl daemon-reload" in calls and "systemctl try-restart quillon-validator.service" \
        in calls, calls
    assert "systemctl stop" not in calls, calls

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
    assert owner(overlay, CONFIG) == ("root", "quillon", 0o600)
    assert "ObfuscatedPass:" in open(overlay.host(CONFIG)).read()

    # Remove stops the service and keeps the configuration and the registered unit.
    stub_log = len(open(overlay.host("/tmp/stub.log")).read())
    overlay.run(f"{APT} remove -y quillon-validator")
    assert "systemctl stop quillon-validator.service" in \
        open(overlay.host("/tmp/stub.log")).read()[stub_log:]
    assert not os.path.lexists(overlay.host("/opt/quillon/bin/validator"))
    assert not os.path.lexists(overlay.host("/usr/bin/quillon-validator"))
    assert os.path.exists(overlay.host(CONFIG)), "remove keeps the configuration"
    assert os.path.exists(overlay.host(UNIT))

    # Purge: nothing of ours left (the system user stays, by Debian's custom).
    overlay.run("dpkg --purge quillon-validator")
    assert ours(overlay) == before
    r = overlay.run("dpkg-query -W quillon-validator", check=False)
    assert r.returncode != 0
    assert overlay.run("getent passwd quillon").returncode == 0

    # The machine itself saw nothing.
    assert os.path.exists("/opt/quillon") == host_had_opt
    r = subprocess.run(["dpkg-query", "-W", NAME], capture_output=True)
    assert r.returncode != 0


def test_upgrade_from_a_release_whose_configuration_was_a_conffile(debs, overlay, tmp_path):
    earlier = as_earlier_release(debs[0], str(tmp_path))
    overlay.put(earlier, "/tmp/earlier.deb")
    overlay.put(debs[1], "/tmp/second.deb")
    overlay.run("rm -f /usr/sbin/policy-rc.d")
    before = ours(overlay)
    overlay.run(f"{APT} install -y ./earlier.deb")
    assert owner(overlay, CONFIG) == ("root", "root", 0o600)
    cfg = open(overlay.host(CONFIG)).read().replace("change-me", PASSWORD)
    with open(overlay.host(CONFIG), "w") as f:
        f.write(cfg)

    # The edited conffile stays where it is, now readable by the service's group.
    r = overlay.run(f"{APT} install -y ./second.deb")
    assert "conffile" not in r.stdout + r.stderr, r.stdout + r.stderr
    assert open(overlay.host(CONFIG)).read() == cfg
    assert owner(overlay, CONFIG) == ("root", "quillon", 0o640)
    assert owner(overlay, SCRIPT) == ("root", "quillon", 0o640)

    overlay.run("dpkg --purge quillon-validator")
    assert ours(overlay) == before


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
