"""`validator test-script` through the real executable."""
import glob
import os
import re

import pytest

from conftest import ONE_SERVER, wait_for

PRINT_ENV = """
local keys = {}
for k in pairs(env) do keys[#keys + 1] = k end
table.sort(keys)
for _, k in ipairs(keys) do print(k .. "=" .. tostring(env[k])) end
"""


def prepare(tree, script, extra=""):
    path = tree.write("script.lua", script)
    tree.config(f"LuaFilePath: {path}\n" + ONE_SERVER + extra)
    return path


def test_runs_the_script_once_on_a_simulated_record(tree):
    prepare(tree, PRINT_ENV)
    data = tree.write("data.bin", "x" * 1234)
    r = tree.run("test-script", "-t", data)
    assert r.returncode == 0, r.stdout + r.stderr
    env = dict(l.split("=", 1) for l in r.stdout.splitlines() if "=" in l and " " not in l)
    assert env == {
        "BytesContiguous": "1234", "ByteLost": "0", "BytesWritten": "1234",
        "BytesProcessed": "0", "Elapsed": str(1234 * 1024), "ErrorCode": "0",
        "FileId": "209ca322-e277-4314-b93c-340c6e80a229", "LocalId": "1", "NewFile": "true",
        "Path": data, "SessionUuid": "e4585523-4431-4d9e-9bd2-108217439c34", "Size": "1234",
        "StartOffset": "0", "Status": "validating", "ErrorDescription": "", "ServerId": "0",
        "ServerName": "",
    }
    assert r.stdout.endswith("\n\n")  # the runner prints its empty result text last

    r = tree.run("test-script", "--file", data, "--server-id", "3", "--server-name", "east")
    assert "ServerId=3\n" in r.stdout and "ServerName=east\n" in r.stdout


def test_reports_are_logged_and_dropped(tree):
    prepare(tree, 'kqlog("checked")\nupdate_status("error", 0, "bad")\n')
    data = tree.write("d.txt", "abc")
    r = tree.run("test-script", "-t", data, "-i", "3")
    assert r.returncode == 0
    lines = r.stdout.splitlines()
    upd = [l for l in lines if 'msg="Updating status"' in l]
    assert len(upd) == 1
    for field in ("BytesProcessed=0", "ErrorDescription=bad", "ServerId=3", "Status=error",
                  "FileId=209ca322-e277-4314-b93c-340c6e80a229", f"Path={data}"):
        assert field in upd[0], upd[0]
    assert any("msg=checked" in l and "ServerId=3" in l for l in lines)
    assert lines[-1] == ""  # the runner's empty result text


@pytest.mark.parametrize("script,code,text", [
    ("update_status(\n", 0, "Lua Processing failed on"),
    ("error('deliberate')\n", 0, "deliberate"),
])
def test_script_failures_are_logged_with_status_0(tree, script, code, text):
    prepare(tree, script)
    data = tree.write("d.txt", "abc")
    r = tree.run("test-script", "-t", data)
    assert r.returncode == code
    assert text in r.stdout and "level=error" in r.stdout


def test_fatal_cases(tree):
    prepare(tree, "print('ran')\n")
    r = tree.run("test-script")
    assert r.returncode == 1
    assert 'msg="Unable to open file"' in r.stdout and "error=" in r.stdout
    assert "ran" not in r.stdout
    r = tree.run("test-script", "-t", tree.path("missing"))
    assert r.returncode == 1
    # A directory can be looked up: the script decides.
    r = tree.run("test-script", "-t", tree.config_dir)
    assert r.returncode == 0 and "ran" in r.stdout
    tree.config(f"LuaFilePath: {tree.path('nope.lua')}\n" + ONE_SERVER)
    r = tree.run("test-script", "-t", tree.config_dir)
    assert r.returncode == 1 and "level=fatal" in r.stdout


def test_log_rotation_with_a_1mb_limit(tree):
    logdir = tree.path("logs")
    prepare(tree, 'for i = 1, 40000 do kqlog(string.rep("x", 100)) end\n',
          f"""LogConfig:
  Filename: {logdir}/app.log
  EnableLogRotation: true
  MaxSizeMB: 1
  MaxFilesRetained: 2
  MaxAgeDays: 0
  Compress: true
  UseLocalTime: false
""")
    data = tree.write("d.txt", "abc")
    r = tree.run("test-script", "-t", data, timeout=300)
    assert r.returncode == 0, r.stdout + r.stderr
    assert os.path.getsize(os.path.join(logdir, "app.log")) <= 1024 * 1024
    pattern = re.compile(r"app-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.\d{3}\.log(\.gz)?$")

    def backups():
        return sorted(f for f in os.listdir(logdir) if pattern.match(f))

    names = wait_for(lambda: (b := backups()) and all(n.endswith(".gz") for n in b) and b,
                     timeout=30, what="compressed backups")
    assert 1 <= len(names) <= 2, names
    assert set(os.listdir(logdir)) == set(names) | {"app.log"}
    assert oct(os.stat(os.path.join(logdir, "app.log")).st_mode & 0o777) == "0o644"
