"""Hostile configuration and scripts through the real executable: each must end in an error
that says what is wrong, never in a crash, a runaway allocation or a spin."""
import pytest

from conftest import ONE_SERVER


def _alias_bomb():
    doc = 'l0: &l0 ["lol", "lol", "lol", "lol", "lol", "lol", "lol", "lol"]\n'
    for i in range(1, 10):
        doc += f"l{i}: &l{i} [" + ", ".join([f"*l{i - 1}"] * 8) + "]\n"
    return doc


# A file that cannot be parsed contributes nothing: the start-up then stops for want of a
# server password, after logging where the file is wrong.
@pytest.mark.parametrize("name,text,reason", [
    ("validator.yaml", "a: &a {b: *a}\n" + ONE_SERVER,
     "While parsing config: yaml: line 1: an alias in a.b refers to a node that contains it"),
    ("validator.yaml", _alias_bomb() + ONE_SERVER,
     "aliases expand the document beyond 1048576 bytes"),
    ("validator.toml", ".".join(["a"] * 50000) + " = 1\n",
     "While parsing config: toml: line 1: nested more than 64 levels deep"),
    ("validator.properties", ".".join(["a"] * 1000000) + " = 1\n",
     "While parsing config: properties: line 1: key nested more than 64 levels deep"),
    ("validator.hcl", "a " + '"l" ' * 1000000 + "{}\n",
     "While parsing config: hcl: line 1: nested too deeply"),
], ids=["yaml-recursive-alias", "yaml-alias-bomb", "toml-dotted-key", "properties-key", "hcl-labels"])
def test_files_that_would_crash_the_parsers(tree, name, text, reason):
    assert len(_alias_bomb()) < 1024
    tree.config(text, name=name)
    r = tree.run("version")
    out = r.stdout + r.stderr
    assert r.returncode == 1, out[-2000:]
    assert reason in out, out[-2000:]
    assert "Both Pass and Obfuscated Pass were missing" in out


# Values that would abort or spin the pipeline are decoding errors at start-up.
@pytest.mark.parametrize("extra,args,error", [
    ("UpdateBatchSize: 4000000000000000000\n", [],
     'decoding failed for key \\"UpdateBatchSize\\": 4000000000000000000 is out of range '
     "(at most 100000)"),
    ("UpdateMaxInterval: 9300000000\n", [],
     'decoding failed for key \\"UpdateMaxInterval\\": 9300000000 is out of range '
     "(at most 31536000)"),
    ("", ["-m", "100000"],
     'decoding failed for key \\"MaxRoutines\\": 100000 is out of range (at most 1024)'),
], ids=["UpdateBatchSize", "UpdateMaxInterval", "MaxRoutines-flag"])
def test_values_out_of_range_stop_the_start(tree, extra, args, error):
    tree.config(ONE_SERVER + extra)
    r = tree.run(*args, "version")
    assert r.returncode == 1, r.stdout + r.stderr
    assert "level=fatal" in r.stdout and "Error: " in r.stdout and error in r.stdout, r.stdout


def test_a_pattern_too_deep_for_the_matcher_fails_the_file_only(tree):
    script = tree.write("script.lua", """
local ok, err = pcall(string.match, string.rep("a", 150000), string.rep("a?", 150000))
kqlog("caught: " .. tostring(err))
kqlog("small: " .. string.match("aaa", "a?a?a?a?"))
string.rep("a", 10):match(string.rep("a?", 150000))
""")
    tree.config(f"LuaFilePath: {script}\n" + ONE_SERVER)
    data = tree.write("d.txt", "abc")
    r = tree.run("test-script", "-t", data)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "caught: bad argument #2 to '?' (pattern too long: 300000 bytes, at most 16384)" in r.stdout
    assert "small: aaa" in r.stdout
    assert "bad argument #1 to 'match' (pattern too long: 300000 bytes, at most 16384)" in r.stdout
    assert "level=error" in r.stdout
