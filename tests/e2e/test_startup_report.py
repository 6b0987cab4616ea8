"""What start-up says it read, through the real executable: the cause of a
configuration that does not work is logged before the fixed fatal line, and
the daemon and test-script name the version and the file they read."""
import os

import pytest

from conftest import ONE_SERVER

SECRET = "hunter2-e2e"
FATAL = "Both Pass and Obfuscated Pass were missing. Exiting"


@pytest.mark.parametrize("files,want", [
    ({"validator.yaml": f"Severs:\n- URL: http://127.0.0.1:1\n  Pass: {SECRET}\n"},
     ['msg="Unknown configuration key ignored"', "key=Severs", 'hint="did you mean `Servers`?"']),
    ({"validator.yaml": f"Servers:\n- URL: http://127.0.0.1:1\n  Password: {SECRET}\n"},
     ['key="Servers[0].Password"', 'hint="did you mean `Pass`?"']),
    ({"validator.yaml": f"Servers:\n- URL: http://127.0.0.1:1\n  Pass: {SECRET}\n bad: [\n"},
     ['level=error msg="Configuration file could not be read, it is ignored"',
      "/config/validator.yaml"]),
    ({"validator.yaml": ONE_SERVER, "validator.json": '{"Servers": [{"Pass": "' + SECRET},
     ['level=error msg="Configuration file could not be read, it is ignored"',
      "/config/validator.json"]),
    ({}, ['level=error msg="No configuration file found"']),
], ids=["misspelt top key", "misspelt server key", "yaml syntax", "broken json shadows yaml",
        "no file"])
def test_cause_comes_before_the_fatal_and_hides_the_password(tree, files, want):
    for name, text in files.items():
        tree.config(text, name=name)
    r = tree.run("version")
    assert r.returncode == 1
    out = r.stdout + r.stderr
    assert FATAL in out
    stream = r.stdout if FATAL in r.stdout else r.stderr
    for part in want:
        assert part in stream, stream
        assert stream.index(part) < stream.index(FATAL), stream
    assert SECRET not in out


def test_script_test_names_version_and_file(tree):
    script = tree.write("script.lua", "update_status('ok', 0)\n")
    path = tree.config(f"LuaFilePath: {script}\nMaxRoutins: 3\n" + ONE_SERVER)
    data = tree.write("data.bin", "x")
    r = tree.run("test-script", "-t", data)
    assert r.returncode == 0, r.stdout + r.stderr
    line = next(li for li in r.stdout.splitlines() if "Quillon Validator starting" in li)
    assert f"ConfigFile={os.path.realpath(path)}" in line or f"ConfigFile={path}" in line, line
    assert "ConfigFormat=yaml" in line and "Version=0.1.0" in line, line
    assert "key=MaxRoutins" in r.stdout and "did you mean `MaxRoutines`?" in r.stdout
