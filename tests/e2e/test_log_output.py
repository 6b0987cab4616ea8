"""Where the daemon's log goes and what it holds beyond the fixed lines: journald's
priority prefixes, VALIDATOR_LOG_LEVEL, a log file that cannot be opened and a log on a
full disk, each with the real daemon validating files from the simulator."""
import os
import re

import pytest

from sim import Sim

USER, PASSWORD = "validator", "s3cret-pass"
# Every second file fails in the script: an error line beside the info lines.
SCRIPT = ('if env.Path:match("[02468]%.dat$") then error("boom") end\n'
          'update_status("valid", 0)\n')


def run_daemon(tree, files, log_filename=None, env=None, config_extra=""):
    """Runs the daemon until the `files` // 2 files that pass are valid (the others fail in
    the script), stops it; returns its exit status."""
    script = tree.write("script.lua", SCRIPT)
    with Sim(files=files, lease=600, user=USER, password=PASSWORD) as sim:
        log_config = f"LogConfig:\n  Filename: {log_filename}\n" if log_filename else ""
        tree.config(f"LuaFilePath: {script}\nValidatorID: v\nMaxRoutines: 4\n{log_config}"
                    f"{config_extra}Servers:\n- ID: 0\n  Name: s\n  URL: {sim.url}\n"
                    f"  User: {USER}\n  Pass: {PASSWORD}\n")
        proc = tree.start(env=env)
        sim.wait_for(lambda st: st["counts"].get("valid", 0) >= files // 2, timeout=120)
        return tree.stop(proc)


def levels_of(lines):
    return [re.search(r" level=(\w+) ", l).group(1) for l in lines]


def test_journald_stream_gets_priority_prefixes(tree):
    out = tree.write("stdout.log", "")  # tree.start opens this same file
    st = os.stat(out)
    code = run_daemon(tree, 20, env={"JOURNAL_STREAM": f"{st.st_dev}:{st.st_ino}"},
                      config_extra="Fromat: json\n")  # an unknown key: a warning
    assert code == 0
    lines = tree.stdout().splitlines()
    priority = {"error": "<3>", "warning": "<4>", "info": "<6>", "debug": "<7>"}
    seen = set()
    for line in lines:
        m = re.match(r"^(<\d>)time=\S+ level=(\w+) ", line)
        assert m, line
        assert m.group(1) == priority[m.group(2)], line
        seen.add(m.group(2))
    assert {"error", "warning", "info"} <= seen


def test_another_stream_named_by_journal_stream_gets_none(tree):
    other = os.stat(tree.write("elsewhere", ""))
    assert run_daemon(tree, 4, env={"JOURNAL_STREAM": f"{other.st_dev}:{other.st_ino}"}) == 0
    lines = tree.stdout().splitlines()
    assert lines and all(l.startswith("time=") for l in lines), lines[:3]


@pytest.mark.parametrize("value,want_levels,warned", [
    ("warning", {"error", "warning"}, False),
    ("error", {"error"}, False),
    ("loud", {"error", "warning", "info"}, True),
])
def test_log_level_variable(tree, value, want_levels, warned):
    assert run_daemon(tree, 20, log_filename=tree.path("v.log"), env={"VALIDATOR_LOG_LEVEL": value},
                      config_extra="Fromat: json\n") == 0  # an unknown key: a warning
    lines = tree.read("v.log").splitlines()
    assert set(levels_of(lines)) == want_levels, lines[:5]
    assert any("VALIDATOR_LOG_LEVEL is not a level" in l for l in lines) == warned


def test_log_file_in_a_missing_folder_is_warned_at_start(tree):
    missing = tree.path("no-such-folder", "v.log")
    assert run_daemon(tree, 4, log_filename=missing) == 0
    lines = tree.stderr().splitlines()
    assert "Log file cannot be opened, the log goes to standard error" in lines[0], lines[:2]
    assert missing in lines[0] and "No such file or directory" in lines[0]
    assert any('msg="Validator stopped"' in l for l in lines)


def test_full_disk_reports_the_first_failure_then_counts(tree):
    files = 200
    assert run_daemon(tree, files, log_filename="/dev/full") == 0
    lines = tree.stderr().splitlines()
    assert lines[0] == "Failed to write to log, write /dev/full: No space left on device", lines[:3]
    # Every other line is a count, at most one a minute while the disk stays full.
    rest = lines[1:]
    assert all(l.startswith("Log lines lost: ") for l in rest), rest
    assert len(rest) <= 2, rest
