"""The Debian package under a real systemd: a Debian 12 root booted as PID 1 of a
container (container.py), once for this file. In it: the package installs, the
service commands register, start, report, stop and remove the daemon against the real
manager, the package's drop-in applies (the user, no capabilities, no new privileges,
a system-call filter, a read-only root: as /proc shows them), the daemon tells systemd
that it is ready and that its pipeline moves, validates files of a transfer-sim inside
the container, is restarted by an upgrade that keeps its configuration, and a purge
leaves nothing of ours.

The tests run in order and share the container. Environment: VALIDATOR_BUILD_DIR (the
build to package; the debootstrap root is kept in VALIDATOR_BUILD_DIR/systemd),
SIM_BIN. Skips, with the reason, where the container cannot be made (no root, no
systemd-nspawn or debootstrap, no mirror), except when VALIDATOR_REQUIRE_SERVERS is set
(the test command sets it): then that is a failure."""
import base64
import json
import os
import re
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "package"))

from container import Container, Unavailable, debootstrap_root, wait_for  # noqa: E402
from test_package import cpack, with_changed_example  # noqa: E402

BUILD = os.environ.get("VALIDATOR_BUILD_DIR", "")
SIM_BIN = os.environ.get("SIM_BIN", os.path.join(BUILD, "tools", "transfer-sim"))
UNIT = "quillon-validator.service"
CONFIG = "/opt/quillon/config/validator.yaml"
SCRIPT = "/opt/quillon/config/validate.lua"
# The shipped configuration names this server: the simulator listens there.
SIM_PORT, SIM_USER, SIM_PASS = 40001, "validator", "change-me"
FILES = 20


def unavailable(why):
    if os.environ.get("VALIDATOR_REQUIRE_SERVERS"):
        pytest.fail("the systemd container is required here: " + why)
    pytest.skip("no systemd container: " + why)


def package_depends(deb):
    field = subprocess.run(["dpkg-deb", "-f", deb, "Depends"], capture_output=True, text=True,
                           check=True).stdout
    return [d.split()[0] for d in field.split(",") if d.strip()]


def libraries_of(binary):
    """The Debian packages of the shared libraries that `binary` loads."""
    out = subprocess.run(["ldd", binary], capture_output=True, text=True, check=True).stdout
    # dpkg knows the files by their own names below /usr, not by the links ldd shows.
    paths = [os.path.realpath(p) for p in re.findall(r"=> (/\S+)", out)]
    r = subprocess.run(["dpkg", "-S", *paths], capture_output=True, text=True)
    return sorted({line.split(":")[0] for line in r.stdout.splitlines() if ":" in line})


@pytest.fixture(scope="module")
def debs(tmp_path_factory):
    if os.geteuid() != 0:
        unavailable("booting a container needs root")
    assert BUILD, "VALIDATOR_BUILD_DIR is not set"
    base = tmp_path_factory.mktemp("debs")
    first = cpack(str(base / "first"))
    second = cpack(str(base / "second"), version="0.1.0+upgrade1")
    os.makedirs(str(base / "changed"))
    second = with_changed_example(second, str(base / "changed"))
    os.makedirs(str(base / "pkg"))
    os.rename(first, str(base / "pkg" / "first.deb"))
    os.rename(second, str(base / "pkg" / "second.deb"))
    return str(base / "pkg")


@pytest.fixture(scope="module")
def box(debs, tmp_path_factory):
    packages = {"systemd", "systemd-sysv", "dbus", "logrotate"}
    packages.update(package_depends(os.path.join(debs, "first.deb")))
    packages.update(libraries_of(SIM_BIN))
    try:
        root = debootstrap_root(os.path.join(BUILD, "systemd"), sorted(packages))
    except Unavailable as e:
        unavailable(str(e))
    work = str(tmp_path_factory.mktemp("container"))
    name = "qv-test-%d" % os.getpid()
    c = Container(root, name, workdir=work,
                  binds={debs: "/mnt/pkg", os.path.dirname(os.path.abspath(SIM_BIN)): "/mnt/sim"})
    yield c
    c.close()


# ---- helpers --------------------------------------------------------------------------


def show(c, *props):
    r = c.run("systemctl", "show", UNIT, *["-p" + p for p in props])
    return dict(line.split("=", 1) for line in r.stdout.splitlines() if "=" in line)


def main_pid(c):
    return int(show(c, "MainPID")["MainPID"])


def sim_state(c):
    """The simulator's /sim/state, fetched from inside the container's network."""
    token = base64.b64encode(f"{SIM_USER}:{SIM_PASS}".encode()).decode()
    code = ("import urllib.request,sys\n"
            f"r=urllib.request.Request('http://127.0.0.1:{SIM_PORT}/sim/state')\n"
            f"r.add_header('Authorization','Basic {token}')\n"
            "sys.stdout.write(urllib.request.urlopen(r,timeout=10).read().decode())\n")
    r = subprocess.run(["nsenter", "-t", str(c.pid1), "-n", "--", sys.executable, "-c", code],
                       capture_output=True, text=True, timeout=60)
    return json.loads(r.stdout) if r.returncode == 0 else None


def start_sim(c, folder):
    """A fresh simulator with FILES real files in `folder`, as a transient unit."""
    c.run("systemctl", "stop", "qv-sim.service", check=False)
    c.run("systemctl", "reset-failed", "qv-sim.service", check=False)
    c.run("mkdir", "-p", folder)
    c.run("systemd-run", "--unit=qv-sim", f"--setenv=TRANSFER_SIM_PASS={SIM_PASS}",
          "/mnt/sim/transfer-sim", "--listen", f"127.0.0.1:{SIM_PORT}", "--quiet",
          "--user", SIM_USER, "--files", str(FILES), "--dir", folder, "--lease", "600")
    wait_for(lambda: sim_state(c), timeout=60, what="the simulator answering")


def verdicts(c):
    state = sim_state(c) or {}
    return state.get("counts", {})


def journal(c, *args):
    return c.run("journalctl", "--no-pager", "-u", UNIT, *args).stdout


def proc_status(c, pid):
    return dict(re.findall(r"^(\w+):\s*(.*)$", c.read(f"/proc/{pid}/status"), re.M))


OK_TEXT = "\t\t\t\t\t[  \x1b[32mOK\x1b[0m  ]"


# ---- the tests, in order --------------------------------------------------------------


def test_install_makes_user_configuration_and_a_hardened_unit(box):
    c = box
    c.run("dpkg", "-i", "/mnt/pkg/first.deb")
    uid = c.run("id", "-u", "quillon").stdout.strip()
    assert 0 < int(uid) < 1000
    assert c.run("stat", "-c", "%U:%G %a", CONFIG, SCRIPT).stdout.split() == \
        ["root:quillon", "640", "root:quillon", "640"]
    assert c.read(SCRIPT) == c.read(SCRIPT + ".example")

    r = c.run("quillon-validator", "install")
    assert r.stdout == "Install Quillon Offpath Validation Daemon:" + OK_TEXT + "\n", r.stdout
    props = show(c, "Type", "User", "Group", "Restart", "PIDFile", "NotifyAccess", "ExecStartPre", "UMask", "DropInPaths")
    assert props["Type"] == "notify" and props["NotifyAccess"] == "main", props
    assert props["User"] == "quillon" and props["Group"] == "quillon", props
    assert props["Restart"] == "always" and props["PIDFile"] == "", props
    assert "ExecStartPre" not in props, props  # the rm of the legacy pid file is gone
    assert props["UMask"] == "0027", props
    assert "/usr/lib/systemd/system/quillon-validator.service.d/hardening.conf" in \
        props["DropInPaths"], props

    for offline in ([], ["--offline=yes"]):
        r = c.run("systemd-analyze", "security", *offline, UNIT, check=False)
        m = re.search(r"Overall exposure level for quillon-validator\.service: ([0-9.]+)",
                      r.stdout)
        assert m and float(m.group(1)) <= 2.0, r.stdout[-2000:] + r.stderr


def test_start_runs_sandboxed_and_the_default_script_never_passes_a_file_unscanned(box):
    c = box
    # Started before its server: its first queries fail, at error level.
    r = c.run("quillon-validator", "start")
    assert r.stdout == "Starting Quillon Offpath Validation Daemon:" + OK_TEXT + "\n", r.stdout
    # Type=notify: systemctl start returned once the daemon said READY=1.
    assert show(c, "ActiveState", "SubState", "WatchdogUSec") == {
        "ActiveState": "active", "SubState": "running", "WatchdogUSec": "2min"}
    pid = main_pid(c)
    r = c.run("quillon-validator", "status")
    assert r.stdout.strip() == f"Service (pid  {pid}) is running...", r.stdout

    status = proc_status(c, pid)
    uid = c.run("id", "-u", "quillon").stdout.strip()
    assert status["Uid"].split() == [uid] * 4, status["Uid"]
    assert status["CapEff"] == "0000000000000000" and status["CapBnd"] == "0000000000000000"
    assert status["NoNewPrivs"] == "1" and status["Seccomp"] == "2", status
    root_mount = [line.split() for line in c.read(f"/proc/{pid}/mountinfo").splitlines()
                  if line.split()[4] == "/"]
    assert root_mount and "ro" in root_mount[-1][5].split(","), root_mount

    wait_for(lambda: "Error requesting file transfer statistics" in journal(c), timeout=30,
             what="a failed query logged")
    start_sim(c, "/srv/transfers")

    # The scanning example with no ICAP server: no file passes unscanned, and none is
    # rejected for a scan that was never made. Each run waits for the service, then
    # ends without a verdict (the file stays to be validated and is listed again).
    wait_for(lambda: "ICAP scan: no verdict for" in journal(c), timeout=120,
             what="a run that ended without a verdict")
    counts = verdicts(c)
    assert counts.get("to_be_validated", 0) + counts.get("validating", 0) == FILES, counts


def test_journal_has_the_error_lines_at_error_priority(box):
    c = box
    errors = journal(c, "-p", "err")
    assert "Error requesting file transfer statistics" in errors, errors
    assert "Quillon Validator starting" not in errors, errors
    assert "Quillon Validator starting" in journal(c, "-p", "info")


def test_start_fails_when_the_daemon_cannot_start(box):
    c = box
    # Type=notify: a daemon that ends before it is ready fails the start, which the
    # service command reports (instead of OK and a daemon that is gone). A bad metrics
    # address ends the daemon (and only the daemon) at once.
    drop_in = "/etc/systemd/system/quillon-validator.service.d"
    c.run("mkdir", "-p", drop_in)
    c.write(drop_in + "/test-bad.conf", "[Service]\nEnvironment=VALIDATOR_METRICS_LISTEN=9464\n")
    c.run("systemctl", "daemon-reload")
    try:
        r = c.run("quillon-validator", "restart", check=False)
        assert "Starting Quillon Offpath Validation Daemon:\t\t\t\t\t[\x1b[31mFAILED\x1b[0m]" \
            in r.stdout, r.stdout + r.stderr
        assert 'VALIDATOR_METRICS_LISTEN=\\"9464\\": expected HOST:PORT' in journal(c, "-n", "30")
    finally:
        c.run("rm", "-r", drop_in)
        c.run("systemctl", "daemon-reload")
    c.run("systemctl", "reset-failed", UNIT, check=False)
    c.run("quillon-validator", "start")


def test_validates_files_and_writes_only_where_allowed(box):
    c = box
    # Reads each file whole; writes in the data folder; must not be able to write
    # the configuration folder.
    c.write(SCRIPT, '''
local f = assert(io.open(env.Path, "rb"))
local n = #f:read("*a")
f:close()
local ok = io.open("/var/lib/quillon/probe", "w")
if ok then ok:close() end
local bad = io.open("/opt/quillon/config/probe", "w")
if bad then bad:close() end
if n == env.Size and ok and not bad then
  update_status("valid", n)
else
  update_status("error", n, string.format("read %d of %d, data %s, config %s", n, env.Size,
    tostring(ok ~= nil), tostring(bad ~= nil)))
end
''')
    start_sim(c, "/srv/transfers2")
    c.run("quillon-validator", "restart")
    wait_for(lambda: verdicts(c).get("valid", 0) == FILES, timeout=120,
             what=f"{FILES} valid verdicts: {verdicts(c)}")
    assert c.run("stat", "-c", "%U %a", "/var/lib/quillon/probe").stdout.split() == \
        ["quillon", "640"]


def test_watchdog_pings_while_the_pipeline_moves_and_a_hang_is_restarted(box):
    c = box
    c.run("mkdir", "-p", "/etc/systemd/system/quillon-validator.service.d")
    c.write("/etc/systemd/system/quillon-validator.service.d/test-watchdog.conf",
            "[Service]\nWatchdogSec=5\nWatchdogSignal=SIGKILL\nRestartSec=1\n")
    c.run("systemctl", "daemon-reload")
    c.run("systemctl", "restart", UNIT)
    # The same process keeps pinging for longer than twice the limit: it is not killed.
    pid = main_pid(c)
    pings = set()

    def pinged_past_the_limit():
        props = show(c, "MainPID", "WatchdogTimestampMonotonic")
        assert int(props["MainPID"]) == pid, "the daemon was restarted: " + journal(c, "-n", "20")
        pings.add(int(props["WatchdogTimestampMonotonic"]))
        return len(pings) > 3 and max(pings) - min(pings) > 10_000_000
    wait_for(pinged_past_the_limit, timeout=60, interval=0.2, what="WATCHDOG=1 pings for 10 s")
    # A process that no longer moves (stopped) is killed and started again.
    c.run("systemctl", "kill", "--kill-whom=main", "--signal=SIGSTOP", UNIT)
    wait_for(lambda: main_pid(c) not in (0, pid) and
             show(c, "ActiveState")["ActiveState"] == "active", timeout=60,
             what="the restart after the watchdog")
    assert "Watchdog timeout" in journal(c)
    c.run("rm", "-r", "/etc/systemd/system/quillon-validator.service.d")
    c.run("systemctl", "daemon-reload")
    c.run("systemctl", "restart", UNIT)


def test_logrotate_moves_the_log_file_and_the_daemon_reopens_it(box):
    c = box
    log = "/var/log/quillon/validator.log"
    c.sh(f"sed -i 's|^  Filename: \"-\"|  Filename: {log}|' {CONFIG}")
    c.run("systemctl", "restart", UNIT)
    wait_for(lambda: "Quillon Validator starting" in c.read(log), timeout=30,
             what="the daemon's log file")
    pid = main_pid(c)
    c.run("logrotate", "-f", "/etc/logrotate.d/quillon-validator")
    assert "Quillon Validator starting" in c.read(log + ".1")
    wait_for(lambda: show(c, "ActiveState")["ActiveState"] == "active", timeout=30,
             what="the service active after the rotation")
    assert main_pid(c) == pid
    # New lines land in the new file, made by logrotate for the service's user.
    start_sim(c, "/srv/transfers3")
    wait_for(lambda: verdicts(c).get("valid", 0) == FILES, timeout=120,
             what=f"{FILES} valid verdicts: {verdicts(c)}")
    wait_for(lambda: "FileId" in c.read(log), timeout=30, what="new lines in the new log file")
    assert c.run("stat", "-c", "%U:%G %a", log).stdout.split() == ["quillon:quillon", "640"]
    c.sh(f"sed -i 's|^  Filename: {log}|  Filename: \"-\"|' {CONFIG}")
    c.run("systemctl", "restart", UNIT)


def test_upgrade_restarts_the_daemon_and_keeps_its_configuration(box):
    c = box
    c.sh(f"sed -i 's/^MaxRoutines: 5/MaxRoutines: 3/' {CONFIG}")
    c.run("systemctl", "restart", UNIT)
    config, script, pid = c.read(CONFIG), c.read(SCRIPT), main_pid(c)
    # No terminal, no answers: as unattended-upgrades runs it.
    c.run("dpkg", "-i", "/mnt/pkg/second.deb", input="")
    assert c.run("dpkg-query", "-W", "-f", "${Version}", "quillon-validator").stdout == \
        "0.1.0+upgrade1"
    wait_for(lambda: main_pid(c) not in (0, pid) and
             show(c, "ActiveState")["ActiveState"] == "active", timeout=60,
             what="the daemon restarted by the upgrade")
    assert c.read(CONFIG) == config and c.read(SCRIPT) == script
    assert "A line that the next release added." in c.read(CONFIG + ".example")
    assert "MaxRoutines:3" in journal(c)  # the restarted daemon read the edited file


def test_stop_remove_and_purge_leave_nothing_of_ours(box):
    c = box
    before_ours = set(c.run("find", "/", "-xdev", "-name", "*quillon*").stdout.split())
    r = c.run("quillon-validator", "stop")
    assert r.stdout == "Stopping Quillon Offpath Validation Daemon:" + OK_TEXT + "\n", r.stdout
    props = show(c, "ActiveState", "Result", "ExecMainStatus")
    assert props == {"ActiveState": "inactive", "Result": "success", "ExecMainStatus": "0"}, props
    assert 'msg="Validator stopped"' in journal(c, "-n", "5")
    assert c.run("quillon-validator", "status").stdout.strip() == "Service is stopped"
    r = c.run("quillon-validator", "remove")
    assert r.stdout == "Removing Quillon Offpath Validation Daemon:" + OK_TEXT + "\n", r.stdout
    assert c.run("test", "-e", f"/etc/systemd/system/{UNIT}", check=False).returncode != 0

    c.run("dpkg", "--purge", "quillon-validator")
    left = c.run("find", "/", "-xdev", "-name", "*quillon*", "-not", "-path", "/mnt/*").stdout
    assert left.split() == [], (left, sorted(before_ours))
    r = c.run("systemctl", "list-unit-files", "quillon*", "--no-legend", check=False)
    assert r.stdout.strip() == "", r.stdout  # (exit status 1: no unit file matches)
