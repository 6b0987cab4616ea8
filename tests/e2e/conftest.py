"""Fixtures for end-to-end tests of the real `validator` executable.

The executable finds its configuration in ../config beside its real path, so
every test gets its own tree: TMP/bin/validator (a copy) and TMP/config/.
"""
import os
import shutil
import signal
import subprocess
import sys
import time

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))


def _clean_env(extra=None):
    env = {k: v for k, v in os.environ.items() if not k.startswith("QUILLON")}
    env.pop("http_proxy", None)
    env.pop("HTTP_PROXY", None)
    env.update(extra or {})
    return env


class Tree:
    """A private install: bin/validator and config/ in a temporary directory."""

    def __init__(self, root, binary):
        self.root = str(root)
        self.bin_dir = os.path.join(self.root, "bin")
        self.config_dir = os.path.join(self.root, "config")
        os.makedirs(self.bin_dir)
        os.makedirs(self.config_dir)
        self.exe = os.path.join(self.bin_dir, "validator")
        shutil.copy2(binary, self.exe)
        self.procs = []

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def write(self, relpath, text, mode=None):
        p = self.path(relpath)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "w") as f:
            f.write(text)
        if mode is not None:
            os.chmod(p, mode)
        return p

    def read(self, relpath):
        with open(self.path(relpath)) as f:
            return f.read()

    def config(self, text, name="validator.yaml"):
        return self.write(os.path.join("config", name), text)

    def run(self, *args, env=None, timeout=60, input=None):
        return subprocess.run([self.exe, *args], cwd=self.root, env=_clean_env(env),
                              capture_output=True, text=True, timeout=timeout, input=input)

    def start(self, *args, env=None):
        """Starts the daemon (or any command) in the background."""
        out = open(self.path("stdout.log"), "w")
        err = open(self.path("stderr.log"), "w")
        p = subprocess.Popen([self.exe, *args], cwd=self.root, env=_clean_env(env),
                             stdout=out, stderr=err, text=True)
        p._logs = (out, err)
        self.procs.append(p)
        return p

    def stop(self, proc, sig=signal.SIGTERM, timeout=60):
        proc.send_signal(sig)
        code = proc.wait(timeout=timeout)
        for f in proc._logs:
            f.close()
        return code

    def kill_all(self):
        """Ends whatever a failed test left running."""
        for p in self.procs:
            if p.poll() is None:
                p.kill()
                p.wait()

    def stdout(self):
        return self.read("stdout.log")

    def stderr(self):
        return self.read("stderr.log")


@pytest.fixture
def tree(tmp_path):
    t = Tree(tmp_path / "install", os.environ["VALIDATOR_BIN"])
    yield t
    t.kill_all()


@pytest.fixture
def noversion_tree(tmp_path):
    t = Tree(tmp_path / "install-nv", os.environ["VALIDATOR_NOVERSION_BIN"])
    yield t
    t.kill_all()


def wait_for(predicate, timeout=30.0, interval=0.05, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    raise AssertionError(f"timed out waiting for {what}")


def sanitized(exe):
    """Whether the executable was built with AddressSanitizer, whose shadow memory and
    quarantine make its memory figures meaningless."""
    with open(exe, "rb") as f:
        return b"__asan_init" in f.read()


def minimal_config(servers_yaml="Servers: []\n", script=None, extra=""):
    text = ""
    if script:
        text += f"LuaFilePath: {script}\n"
    text += servers_yaml + extra
    return text


ONE_SERVER = """Servers:
- ID: 0
  Name: local
  URL: http://127.0.0.1:1
  Pass: secret
"""
