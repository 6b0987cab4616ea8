"""The command line of the real executable: help, errors, version, start-up checks."""
import os
import re

import pytest

from conftest import ONE_SERVER


def test_help_prints_the_tree_without_loading_the_configuration(tree):
    for args in (["--help"], ["-h"], ["version", "--help"]):
        r = tree.run(*args)
        assert r.returncode == 0, r.stderr
        assert "Can't read config" not in r.stderr
        assert "Both Pass" not in r.stderr + r.stdout
    root = tree.run("--help").stdout
    assert root.startswith("Quillon Validator is a daemon/service that uses a Lua script\n"
                           "to validate transfers.\n\nUsage:\n  validator [flags]\n"
                           "  validator [command]\n")
    names = re.findall(r"^  (\S+) +\S", root.split("Available Commands:")[1].split("Flags:")[0],
                       re.M)
    assert names == ["deobfuscate", "help", "install", "obfuscate", "remove", "restart",
                     "start", "status", "stop", "test-script", "version"]
    assert re.search(r"-d, --debug +Enable debug logging\n", root)
    assert re.search(r'-L, --logpath string +Logpath "-" for stdout \(default "-"\)\n', root)
    assert re.search(r"-m, --maxroutines int +Description \(default 8\)\n", root)
    assert re.search(r"-f, --luafile string +Lua script file to use\n", root)

    sub = tree.run("test-script", "--help").stdout
    assert sub.startswith("Test a lua script\n\nUsage:\n  validator test-script [OPTIONS] [flags]\n")
    assert re.search(r"-t, --file string +File to scan\n", sub)
    assert re.search(r"-n, --server-name string +Server name to simulate\n", sub)
    assert re.search(r"-i, --server-id int +Server id to simulate\n", sub)
    assert "Global Flags:" in sub
    # A long help text, where there is one, replaces the short one.
    assert tree.run("install", "-h").stdout.startswith(
        "The install command supports multiple platforms including:\nsystemd\nsystemv\nupstart\n")
    assert tree.run("stop", "-h").stdout.startswith("Stop the service\n")


@pytest.mark.parametrize("args,stderr_parts,stdout_line", [
    (["frobnicate"],
     ['Error: unknown command "frobnicate" for "validator"', "Run 'validator --help' for usage."],
     'unknown command "frobnicate" for "validator"'),
    (["statu"],
     ['Error: unknown command "statu" for "validator"', "Did you mean this?\n\tstart\n\tstatus\n\nRun"],
     'unknown command "statu" for "validator"'),
    (["--frob"], ["Error: unknown flag: --frob", "Usage:\n  validator [flags]"],
     "unknown flag: --frob"),
    (["version", "-m", "many"],
     ['Error: invalid argument "many" for "-m, --maxroutines" flag', "Usage:\n  validator version"],
     'invalid argument "many" for "-m, --maxroutines" flag'),
    (["version", "--luafile"], ["Error: flag needs an argument: --luafile"],
     "flag needs an argument: --luafile"),
])
def test_parser_errors_exit_1_without_running_the_initializer(tree, args, stderr_parts,
                                                              stdout_line):
    r = tree.run(*args)
    assert r.returncode == 1
    for part in stderr_parts:
        assert part in r.stderr
    assert stdout_line in r.stdout.splitlines()[0]
    assert "Can't read config" not in r.stderr


def test_version_banner(tree, noversion_tree):
    for t in (tree, noversion_tree):
        t.config(ONE_SERVER)
    r = tree.run("version", "extra", "words")
    assert r.returncode == 0, r.stderr
    m = re.fullmatch(r"Norvex Quillon Validator -- Offpath File Validation (\S*) -- "
                     r"(\d{4}-\d{2}-\d{2})\n", r.stdout)
    assert m, r.stdout
    r = noversion_tree.run("version")
    assert r.returncode == 0
    assert r.stdout == "Norvex Quillon Validator -- Offpath File Validation  -- \n"


def test_missing_configuration_is_fatal_before_any_action(tree):
    r = tree.run("version")
    assert r.returncode == 1
    assert "Norvex" not in r.stdout
    out = r.stdout + r.stderr
    assert "Both Pass and Obfuscated Pass were missing. Exiting" in out
    config_dir = os.path.realpath(tree.config_dir)
    assert (f'Can\'t read config: Config File \\"validator\\" Not Found in '
            f'\\"[{config_dir} /opt/quillon/etc]\\"') in r.stderr


def test_password_check_warns_then_stops_at_the_first_server_without_one(tree):
    tree.config("""Servers:
- ID: 4
  Name: both
  URL: http://127.0.0.1:1
  Pass: a
  ObfuscatedPass: 00
- ID: 5
  Name: none
  URL: http://127.0.0.1:1
""")
    r = tree.run("version")
    assert r.returncode == 1
    out = r.stdout + r.stderr
    assert "Both Pass and Obfuscated Pass found, using Pass for server 4" in out
    assert "Both Pass and Obfuscated Pass were missing. Exiting" in out
    assert out.index("found, using Pass") < out.index("were missing")


def test_undecodable_value_is_fatal_with_key_and_value(tree):
    tree.config(ONE_SERVER + "MaxRoutines: many\n")
    r = tree.run("version")
    assert r.returncode == 1
    out = r.stdout + r.stderr
    assert "Error: " in out and "MaxRoutines" in out and "many" in out
    tree.config(ONE_SERVER)
    r = tree.run("version", env={"QUILLON_UPDATEBATCHSIZE": "lots"})
    assert r.returncode == 1
