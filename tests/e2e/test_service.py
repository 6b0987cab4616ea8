"""install/remove/start/stop/status/restart against systemd, System V init and
upstart, each on a private machine (a mount namespace with tmpfs over the
service directories and stubs of the service managers' commands): nothing
here touches the real machine's services."""
import os
import shutil
import stat
import subprocess
import sys
import tempfile

import pytest

from conftest import ONE_SERVER, Tree, wait_for

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "service"))
from machine import PrivateMachine, process_alive, wait_until_gone  # noqa: E402

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="private machines need root")

DESC = "Quillon Offpath Validation Daemon"
NAME = "quillon-validator"
ROOT_ERROR = "You must have root user privileges. Possibly using 'sudo' command should help"

# A stand-in for the daemon: long-running, says how it was started.
STAND_IN = """#!/bin/sh
echo "started with $# arguments, QUILLON_DEBUG=${QUILLON_DEBUG:-unset}"
echo "stand-in error output" >&2
exec sleep 600
"""


def ok(verb):
    return f"{verb}{DESC}:\t\t\t\t\t[  \x1b[32mOK\x1b[0m  ]\n"


def failed(verb, error):
    return f"{verb}{DESC}:\t\t\t\t\t[\x1b[31mFAILED\x1b[0m]\n{error}\n"


PID_FILE = "/var/run/quillon-validator.pid"
FILES = {
    "systemd": "/etc/systemd/system/quillon-validator.service",
    "systemv": "/etc/init.d/quillon-validator",
    "upstart": "/etc/init/quillon-validator.conf",
}


@pytest.fixture
def tree(tmp_path):
    t = Tree(tmp_path / "install", os.environ["VALIDATOR_BIN"])
    t.config(ONE_SERVER)
    yield t
    t.kill_all()


@pytest.fixture
def machines(tmp_path):
    made = []

    def make(kind):
        m = PrivateMachine(kind, tmp_path / f"machine-{kind}-{len(made)}")
        made.append(m)
        return m

    yield make
    for m in made:
        m.close()


def make_stand_in(base, dirname):
    d = base / dirname / "bin"
    d.mkdir(parents=True)
    exe = d / NAME
    exe.write_text(STAND_IN)
    exe.chmod(0o755)
    return str(d)


@pytest.fixture
def stand_in(tmp_path):
    """A directory with blanks and a quote in its name holding the stand-in
    quillon-validator; put it on PATH to make it the service's executable."""
    return make_stand_in(tmp_path, "opt dir's")


class Validator:
    """Runs the validator's commands on a private machine."""

    def __init__(self, machine, tree, path=(), env=None):
        self.machine, self.tree, self.path, self.env = machine, tree, path, env

    def __call__(self, *args, **kw):
        kw.setdefault("path", self.path)
        kw.setdefault("env", self.env)
        r = self.machine.run([self.tree.exe, *args], **kw)
        assert r.returncode == 0, r.stdout + r.stderr
        return r.stdout


def read_or_empty(machine, path):
    """The machine's file `path`, or "" while it does not exist."""
    try:
        return machine.read(path)
    except FileNotFoundError:
        return ""


def wait_for_file(machine, path, text):
    """Waits until the machine's file `path` holds exactly `text`."""
    wait_for(lambda: read_or_empty(machine, path) == text,
             what=f"{path} to hold {text!r} (it holds {read_or_empty(machine, path)!r})")


def pid_text(machine):
    """The running text that Status shows on this machine."""
    if machine.kind == "systemv":
        pid = machine.pid_file(PID_FILE)
        return f"Service (pid  {pid}) is running...\n"
    return "Service (pid  1234) is running...\n"


@pytest.mark.parametrize("kind", ["systemd", "systemv", "upstart"])
def test_lifecycle(kind, tree, machines, stand_in):
    m = machines(kind)
    v = Validator(m, tree, path=[stand_in] if kind == "systemv" else [])
    path = FILES[kind]

    assert v("status") == "Status could not defined\nService is not installed\n"
    assert v("start") == failed("Starting ", "Service is not installed")
    assert v("stop") == failed("Stopping ", "Service is not installed")
    assert v("remove") == failed("Removing ", "Service is not installed")
    assert not m.exists(path)

    assert v("install", umask=0o027) == ok("Install ")
    assert m.mode(path) == (0o640 if kind == "systemd" else 0o755)
    first = m.read(path)
    assert v("install") == failed("Install ", "Service has already been installed")
    assert m.read(path) == first

    assert v("status") == "Service is stopped\n"
    assert v("stop") == failed("Stopping ", "Service has already been stopped")
    assert v("restart") == failed("Stopping ", "Service has already been stopped")
    assert v("start") == ok("Starting ")
    running = pid_text(m)
    assert v("status") == running
    assert v("status", "extra", "words") == running
    assert v("start") == failed("Starting ", "Service is already running")
    assert v("status") == running

    assert v("restart") == ok("Stopping ") + ok("Starting ")
    running = pid_text(m)
    assert v("status") == running
    assert v("stop") == ok("Stopping ")
    assert v("status") == "Service is stopped\n"

    assert v("remove") == ok("Removing ")
    assert not m.exists(path)
    assert v("status") == "Status could not defined\nService is not installed\n"
    assert v("install") == ok("Install ")
    assert v("remove") == ok("Removing ")


def test_systemd_unit_and_commands(tree, machines):
    m = machines("systemd")
    v = Validator(m, tree)
    assert v("install") == ok("Install ")
    # No quillon-validator on PATH: the unit runs this very executable.
    assert m.read(FILES["systemd"]) == (
        "[Unit]\n"
        f"Description={DESC}\n"
        "Requires=\n"
        "After=\n"
        "\n"
        "[Service]\n"
        "PIDFile=/var/run/quillon-validator.pid\n"
        "ExecStartPre=/bin/rm -f /var/run/quillon-validator.pid\n"
        f'ExecStart="{tree.exe}" \n'
        "Restart=on-failure\n"
        "\n"
        "[Install]\n"
        "WantedBy=multi-user.target\n")
    assert m.calls() == ["systemctl daemon-reload", "systemctl enable quillon-validator.service"]
    assert m.exists("/etc/systemd/system/multi-user.target.wants/quillon-validator.service")

    m.clear_calls()
    assert v("start") == ok("Starting ")
    assert v("restart") == ok("Stopping ") + ok("Starting ")
    assert v("stop") == ok("Stopping ")
    assert v("restart") == failed("Stopping ", "Service has already been stopped")
    status = "systemctl status quillon-validator.service"
    assert m.calls() == [
        status, "systemctl start quillon-validator.service",
        status, "systemctl stop quillon-validator.service",
        status, "systemctl start quillon-validator.service",
        status, "systemctl stop quillon-validator.service",
        status,
    ]

    m.clear_calls()
    assert v("remove") == ok("Removing ")
    assert m.calls() == ["systemctl disable quillon-validator.service"]
    assert not m.exists("/etc/systemd/system/multi-user.target.wants/quillon-validator.service")


def test_systemd_failing_daemon_reload_keeps_the_unit(tree, machines):
    m = machines("systemd")
    v = Validator(m, tree, env={"SVC_STUB_FAIL": "systemctl daemon-reload"})
    assert v("install") == failed(
        "Install ", "systemctl daemon-reload: exit status 1: Failed to reload daemon: Access denied")
    assert m.calls() == ["systemctl daemon-reload"]
    assert m.exists(FILES["systemd"])
    assert v("install") == failed("Install ", "Service has already been installed")


def test_systemd_failing_disable_keeps_the_unit(tree, machines):
    m = machines("systemd")
    v = Validator(m, tree)
    assert v("install") == ok("Install ")
    v.env = {"SVC_STUB_FAIL": "systemctl disable quillon-validator.service"}
    assert v("remove") == failed(
        "Removing ", "systemctl disable quillon-validator.service: exit status 1: systemctl: failed")
    assert m.exists(FILES["systemd"])


@pytest.mark.skipif(shutil.which("systemd-analyze") is None, reason="systemd-analyze missing")
def test_systemd_unit_verifies_with_an_awkward_path(tree, machines, tmp_path):
    m = machines("systemd")
    bin_dir = make_stand_in(tmp_path, "opt dir 100% $HOME")
    v = Validator(m, tree, path=[bin_dir])
    assert v("install") == ok("Install ")
    exe = os.path.join(bin_dir, NAME).replace("%", "%%")
    assert f'ExecStart="{exe}" \n' in m.read(FILES["systemd"])
    r = m.run(["systemd-analyze", "verify", FILES["systemd"]])
    assert r.returncode == 0, r.stdout + r.stderr
    assert "not executable" not in r.stderr


def test_systemd_refuses_a_quote_in_the_executable_path(tree, machines, stand_in):
    m = machines("systemd")
    v = Validator(m, tree, path=[stand_in])
    exe = os.path.join(stand_in, NAME)
    assert v("install") == failed(
        "Install ", f"systemd does not run an executable whose path holds a quote or a backslash: {exe}")
    assert not m.exists(FILES["systemd"])
    assert m.calls() == []


def test_systemv_files_and_links(tree, machines, stand_in):
    m = machines("systemv")
    v = Validator(m, tree, path=[stand_in])
    assert v("install") == ok("Install ")
    script = m.read(FILES["systemv"])
    assert "# chkconfig:   2345 87 17\n" in script
    assert "# Provides:          quillon-validator\n" in script
    exe = os.path.join(stand_in, NAME).replace("'", "'\\''")
    assert f"    '{exe}' </dev/null >>" in script
    links = {f"/etc/rc{n}.d/S87{NAME}" for n in (2, 3, 4, 5)} | {
        f"/etc/rc{n}.d/K17{NAME}" for n in (0, 1, 6)}
    for link in links:
        assert os.readlink(m.host_path(link)) == FILES["systemv"], link

    assert v("start") == ok("Starting ")
    pid = m.pid_file(PID_FILE)
    assert process_alive(pid)
    assert m.exists("/var/lock/subsys/quillon-validator")
    # The stand-in writes its lines in the background, after `start` returned.
    wait_for_file(m, "/var/log/quillon-validator.log",
                  "started with 0 arguments, QUILLON_DEBUG=unset\n")
    wait_for_file(m, "/var/log/quillon-validator.err", "stand-in error output\n")
    assert v("stop") == ok("Stopping ")
    wait_until_gone(pid)
    assert not m.exists("/var/run/quillon-validator.pid")
    assert not m.exists("/var/lock/subsys/quillon-validator")
    assert m.calls() == [f"service {NAME} status", f"service {NAME} start",
                         f"service {NAME} status", f"service {NAME} stop"]

    assert v("remove") == ok("Removing ")
    for link in links | {FILES["systemv"]}:
        assert not m.exists(link), link
    # A link that is already gone does not fail the removal.
    assert v("install") == ok("Install ")
    os.unlink(m.host_path(f"/etc/rc3.d/S87{NAME}"))
    assert v("remove") == ok("Removing ")


def test_systemv_dead_daemon_is_stopped(tree, machines, stand_in):
    # The status line of a dead service names it too; only the exit status
    # tells that it does not run.
    m = machines("systemv")
    v = Validator(m, tree, path=[stand_in])
    assert v("install") == ok("Install ")
    assert v("start") == ok("Starting ")
    pid = m.pid_file(PID_FILE)
    os.kill(pid, 9)
    wait_until_gone(pid)
    r = m.run([FILES["systemv"], "status"])
    assert (r.returncode, r.stdout) == (1, f"{NAME} is dead but its pid file exists\n")
    assert v("status") == "Service is stopped\n"
    assert v("start") == ok("Starting ")
    assert process_alive(m.pid_file(PID_FILE))
    assert v("stop") == ok("Stopping ")


@pytest.mark.parametrize("shell", ["sh", "bash"])
def test_init_script_by_itself(shell, tree, machines, stand_in):
    m = machines("systemv")
    assert Validator(m, tree, path=[stand_in])("install") == ok("Install ")
    m.write(f"/etc/sysconfig/{NAME}", "QUILLON_DEBUG=true\n")

    def script(action):
        r = m.run([shell, FILES["systemv"], action], path=[])
        return r.returncode, r.stdout

    assert script("status") == (3, f"{NAME} is stopped\n")
    assert script("stop") == (0, f"Stopping {NAME}\n")
    assert script("start") == (0, f"Starting {NAME}\n")
    pid = m.pid_file(PID_FILE)
    assert process_alive(pid)
    assert m.exists("/var/lock/subsys/quillon-validator")
    assert script("status") == (0, f"{NAME} (pid  {pid}) is running...\n")
    assert script("start") == (7, f"{NAME} is already running (pid  {pid})\n")
    assert m.pid_file(PID_FILE) == pid
    wait_for(lambda: "QUILLON_DEBUG=true" in read_or_empty(m, "/var/log/quillon-validator.log"),
             what="the stand-in's line with the settings file's variable")

    assert script("restart") == (0, f"Stopping {NAME}\nStarting {NAME}\n")
    wait_until_gone(pid)
    second = m.pid_file(PID_FILE)
    assert second != pid and process_alive(second)

    assert script("stop") == (0, f"Stopping {NAME}\n")
    wait_until_gone(second)
    assert not m.exists("/var/run/quillon-validator.pid")
    assert not m.exists("/var/lock/subsys/quillon-validator")
    assert script("status") == (3, f"{NAME} is stopped\n")

    assert script("restart") == (0, f"Stopping {NAME}\nStarting {NAME}\n")
    third = m.pid_file(PID_FILE)
    assert process_alive(third)
    assert script("stop")[0] == 0
    wait_until_gone(third)

    code, out = script("reload")
    assert code == 2
    assert out == f"Usage: {FILES['systemv']} {{start|stop|status|restart}}\n"
    assert script("")[0] == 2


def test_upstart_job_and_commands(tree, machines, stand_in):
    m = machines("upstart")
    v = Validator(m, tree, path=[stand_in])
    assert v("install") == ok("Install ")
    exe = os.path.join(stand_in, NAME).replace("'", "'\\''")
    assert m.read(FILES["upstart"]) == (
        f"# {NAME} - {DESC}\n"
        f'description "{DESC}"\n'
        "\n"
        "start on runlevel [2345]\n"
        "stop on runlevel [016]\n"
        "\n"
        "respawn\n"
        "\n"
        f"exec '{exe}' >> '/var/log/{NAME}.log' 2>> '/var/log/{NAME}.err'\n")
    assert not m.exists(FILES["systemd"]) and not m.exists(FILES["systemv"])
    assert v("start") == ok("Starting ")
    assert v("stop") == ok("Stopping ")
    assert m.calls() == [f"status {NAME}", f"start {NAME}", f"status {NAME}", f"stop {NAME}"]


@pytest.fixture
def open_tree():
    """A tree that any user can read: /tmp/pytest-of-root is root's alone."""
    base = tempfile.mkdtemp(prefix="validator-svc-")
    os.chmod(base, 0o755)
    t = Tree(os.path.join(base, "install"), os.environ["VALIDATOR_BIN"])
    for d in (t.root, t.bin_dir, t.config_dir):
        os.chmod(d, 0o755)
    os.chmod(t.config(ONE_SERVER), 0o644)
    yield t
    t.kill_all()
    shutil.rmtree(base)


@pytest.mark.parametrize("kind", ["systemd", "systemv", "upstart"])
def test_rights_error_for_a_user_without_root(kind, open_tree, machines):
    m = machines(kind)
    v = Validator(m, open_tree)
    for command, verb in (("install", "Install "), ("remove", "Removing "),
                          ("start", "Starting "), ("stop", "Stopping ")):
        assert v(command, as_nobody=True) == failed(verb, ROOT_ERROR), command
    assert v("restart", as_nobody=True) == failed("Stopping ", ROOT_ERROR)
    assert v("status", as_nobody=True) == f"\n{ROOT_ERROR}\n"
    assert not m.exists(FILES[kind])
    assert m.calls() == []


@pytest.mark.parametrize("id_script", ["exit 1", "echo none", "echo", "echo 0x0"])
def test_unsupported_system_when_id_gives_no_number(id_script, tree, machines, tmp_path):
    m = machines("systemd")
    fake = tmp_path / "fake-id"
    fake.mkdir()
    (fake / "id").write_text(f"#!/bin/sh\n{id_script}\n")
    (fake / "id").chmod(0o755)
    v = Validator(m, tree, path=[str(fake)])
    assert v("install") == failed("Install ", "Unsupported system")
    assert v("status") == "\nUnsupported system\n"
    assert not m.exists(FILES["systemd"])
