"""Configuration sources through the real executable: flag > environment > file > default."""
import re

import pytest


def started_config(tree, *args, env=None):
    """Runs the daemon with no servers (it stops at once) and returns its config line."""
    r = tree.run(*args, env=env)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "Validator stopped" in r.stdout + r.stderr
    m = re.search(r"Starting with config: ([^\n]*)", r.stdout + r.stderr)
    assert m, r.stdout + r.stderr
    return m.group(1), r


def value(line, key):
    m = re.search(key + r":([^ }\\]*)", line)
    assert m, (key, line)
    return m.group(1)


@pytest.fixture
def configured(tree):
    script = tree.write("script.lua", "-- nothing\n")
    tree.config(f"""MaxRoutines: 7
LuaFilePath: {script}
Debug: false
Servers: []
ValidatorID: from-file
""")
    return tree


@pytest.mark.parametrize("args,env,want", [
    ([], {}, "7"),
    ([], {"QUILLON_MAXROUTINES": "3"}, "3"),
    ([], {"QUILLON_MAXROUTINES": ""}, "7"),          # set but empty counts as unset
    (["--maxroutines", "9"], {"QUILLON_MAXROUTINES": "3"}, "9"),
    (["-m", "0x10"], {}, "16"),
    ([], {"QUILLON_MAXROUTINES": "0b101"}, "5"),
])
def test_max_routines_precedence(configured, args, env, want):
    line, _ = started_config(configured, *args, env=env)
    assert value(line, "MaxRoutines") == want


def test_environment_and_flags_for_other_keys(configured):
    line, r = started_config(configured, env={"QUILLON_VALIDATORID": "from-env",
                                              "QUILLON_DEBUG": ""})
    assert value(line, "ValidatorID") == "from-env"
    assert "level=debug" not in r.stdout  # Debug stays false from the file

    line, r = started_config(configured, "-d", env={"QUILLON_DEBUG": "false"})
    assert "All Settings:map[debug:true logconfig:map[filename:-] luafilepath: maxroutines:8]" \
        in r.stdout
    assert "level=debug" in r.stdout


def test_lowercase_keys_and_comma_lists(tree):
    script = tree.write("script.lua", "")
    tree.config(f"maxroutines: 4\nluafilepath: {script}\nservers: []\n")
    line, _ = started_config(tree, env={"QUILLON_ROOTCERTIFICATEPATHS": "/a.pem,/b.pem"})
    assert value(line, "MaxRoutines") == "4"
    assert "RootCertificatePaths:[/a.pem /b.pem]" in line


def test_log_destination_flag_and_json_format(tree):
    script = tree.write("script.lua", "")
    tree.config(f"LuaFilePath: {script}\nServers: []\nLogConfig:\n  Format: json\n")
    r = tree.run()
    assert r.returncode == 0
    lines = [l for l in r.stdout.splitlines() if l.startswith("{")]
    assert any('"msg":"Validator stopped"' in l for l in lines), r.stdout
    log = tree.path("out.log")
    r = tree.run("--logpath", log)
    assert r.returncode == 0
    assert "Validator stopped" in open(log).read()
    assert "Validator stopped" not in r.stdout


def test_missing_script_file_is_fatal(tree):
    tree.config(f"LuaFilePath: {tree.path('nope.lua')}\nServers: []\n")
    r = tree.run()
    assert r.returncode == 1
    assert "level=fatal" in r.stdout
