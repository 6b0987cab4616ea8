"""Every ```lua example of docs/scripting.md runs through `validator test-script`.

Each block is one script, run once on a small data file; it must end without a
script error (the examples check what they show with `assert`). Blocks that
read `os.getenv("ICAP_URL")` or `os.getenv("MYSQL_...")` need the private
c-icap or MariaDB of tests/servers (VALIDATOR_TEST_ICAP_* / VALIDATOR_TEST_MYSQL_*):
without them those blocks are skipped, unless VALIDATOR_REQUIRE_SERVERS=1.
"""
import os
import re

import pytest

from conftest import ONE_SERVER

DOC = os.path.join(os.path.dirname(__file__), "..", "..", "docs", "scripting.md")
DONE = "docs example ran to its end"


def examples():
    """(id, code) for each ```lua block, the id from the nearest heading."""
    with open(DOC) as f:
        text = f.read()
    found, heading, counts = [], "top", {}
    for m in re.finditer(r"^(#+) ([^\n]*)$|^```lua\n(.*?)^```$", text, re.M | re.S):
        if m.group(1):
            heading = re.sub(r"[^a-z0-9.]+", "-", m.group(2).lower()).strip("-")
            continue
        counts[heading] = counts.get(heading, 0) + 1
        found.append((f"{heading}-{counts[heading]}", m.group(3)))
    return found


EXAMPLES = examples()


def server_env(code):
    """The variables a block needs, or None when their server is missing."""
    env = {}
    if 'os.getenv("ICAP_URL")' in code:
        host, port = os.environ.get("VALIDATOR_TEST_ICAP_HOST"), os.environ.get("VALIDATOR_TEST_ICAP_PORT")
        if not host or not port:
            return None
        env["ICAP_URL"] = f"icap://{host}:{port}/virus_scan?allow204=on&sizelimit=off&mode=simple"
    if 'os.getenv("MYSQL_' in code:
        names = ("HOST", "PORT", "USER", "PASSWORD", "DB")
        if not all(os.environ.get("VALIDATOR_TEST_MYSQL_" + n) for n in names):
            return None
        for n in names:
            env["MYSQL_" + n] = os.environ["VALIDATOR_TEST_MYSQL_" + n]
    return env


def test_the_document_has_examples():
    assert len(EXAMPLES) >= 10
    assert len({i for i, _ in EXAMPLES}) == len(EXAMPLES)


@pytest.mark.parametrize("code", [c for _, c in EXAMPLES], ids=[i for i, _ in EXAMPLES])
def test_example_runs(tree, code):
    env = server_env(code)
    if env is None:
        if os.environ.get("VALIDATOR_REQUIRE_SERVERS") == "1":
            pytest.fail("the example needs a test server that is not running")
        pytest.skip("test server not running")
    script = tree.write("example.lua", code + f'\nprint("{DONE}")\n')
    tree.config(f"LuaFilePath: {script}\n" + ONE_SERVER)
    data = tree.write("data/report.txt", "quillon example data\n" * 10)
    r = tree.run("test-script", "-t", data, env=env, timeout=60)
    out = r.stdout + r.stderr
    assert r.returncode == 0, out
    assert "Lua Processing failed" not in out, out
    assert DONE in r.stdout, out
