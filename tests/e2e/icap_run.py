"""Runs ICAP scans in the real executable (`validator test-script`) for the e2e tests.

A test writes a few Lua lines that call `scan(url, path, headers)` (defined in
PRELUDE); each scan prints one line "ICAP-RESULT {json}" with the outcome,
which `run` returns as dictionaries together with the progress reports
("Updating status" log lines with Status=validating) of the run.
"""
import json
import os
import re

import pytest

from conftest import ONE_SERVER


def cicap():
    """(host, port, samples directory) of the c-icap that `tests/servers/cicap start DIR`
    announced in VALIDATOR_TEST_ICAP_*. Without it, skips the calling test module, or
    fails it when VALIDATOR_REQUIRE_SERVERS=1. Call at module level."""
    host = os.environ.get("VALIDATOR_TEST_ICAP_HOST")
    port = os.environ.get("VALIDATOR_TEST_ICAP_PORT")
    samples = os.environ.get("VALIDATOR_TEST_ICAP_SAMPLES")
    if not (host and port and samples):
        if os.environ.get("VALIDATOR_REQUIRE_SERVERS") == "1":
            raise RuntimeError("VALIDATOR_REQUIRE_SERVERS=1 but no c-icap: "
                               "run tests/servers/cicap start DIR")
        pytest.skip("no c-icap (tests/servers/cicap start DIR sets VALIDATOR_TEST_ICAP_*)",
                    allow_module_level=True)
    return host, port, samples


def cicap_or_skip():
    """What cicap() gives, for a single test: skips (or fails, as cicap() does) only
    the calling test."""
    host = os.environ.get("VALIDATOR_TEST_ICAP_HOST")
    port = os.environ.get("VALIDATOR_TEST_ICAP_PORT")
    samples = os.environ.get("VALIDATOR_TEST_ICAP_SAMPLES")
    if not (host and port and samples):
        if os.environ.get("VALIDATOR_REQUIRE_SERVERS") == "1":
            pytest.fail("VALIDATOR_REQUIRE_SERVERS=1 but no c-icap: run tests/servers/cicap start DIR")
        pytest.skip("no c-icap (tests/servers/cicap start DIR sets VALIDATOR_TEST_ICAP_*)")
    return host, port, samples


def read_sample(samples, name):
    """A sample file of the c-icap set-up: eicar.com, or marker.txt (the marker signature)."""
    with open(os.path.join(samples, name), "rb") as f:
        return f.read()

PRELUDE = r"""
local icap = require("icap")
local json = require("json")
local socket = require("socket")
local ltn12 = require("ltn12")

-- Line-buffered: the executable's log lines go to the same standard output,
-- and a result split at a full buffer would have one in the middle.
io.stdout:setvbuf("line")
function report(t) print("ICAP-RESULT " .. assert(json.encode(t))) end

-- Scans the file at `path`; `opts.keep_body` puts the answer's body into the
-- result, `opts.sink` replaces the request's sink, `opts.timeout` sets TIMEOUT.
function scan(url, path, headers, opts)
  opts = opts or {}
  icap.TIMEOUT = opts.timeout or 60
  local f = assert(io.open(path, "rb"))
  local r = icap.reqmod(url, f)
  r.headers = headers
  if opts.sink then r.sink = opts.sink end
  local t0 = socket.gettime()
  local ok, res = icap.request(r)
  local out = { elapsed = socket.gettime() - t0 }
  if ok then
    local body = table.concat(r.target)
    out.status = res.status
    out.status_code = res.status_code
    out.http_status = res.http_status
    out.http_status_code = res.http_status_code
    out.icap_headers = res.icap_headers
    out.http_headers = res.http_headers
    out.body_len = #body
    if opts.keep_body then out.body = body end
  else
    out.error = res
  end
  report(out)
  return ok, res
end
"""

_PROGRESS = re.compile(r'msg="Updating status".*')
_BYTES = re.compile(r"\bBytesProcessed=(\d+)")
_STATUS = re.compile(r"\bStatus=(\S+)")


class Run:
    def __init__(self, proc):
        self.proc = proc
        self.stdout = proc.stdout
        self.results = [json.loads(line[len("ICAP-RESULT "):])
                        for line in proc.stdout.splitlines() if line.startswith("ICAP-RESULT ")]
        self.statuses = []
        for line in proc.stdout.splitlines():
            if _PROGRESS.search(line):
                self.statuses.append((_STATUS.search(line).group(1), int(_BYTES.search(line).group(1))))

    @property
    def progress(self):
        """The byte counts of the "validating" reports, in order."""
        return [n for status, n in self.statuses if status == "validating"]

    @property
    def result(self):
        assert len(self.results) == 1, self.stdout
        return self.results[0]


def run(tree, lua, file_path, timeout=300, env=None):
    """Runs PRELUDE + `lua` as the validation script on `file_path` and returns a Run."""
    script = tree.write("icap-test.lua", PRELUDE + lua)
    tree.config(f"LuaFilePath: {script}\n" + ONE_SERVER)
    proc = tree.run("test-script", "-t", file_path, timeout=timeout, env=env)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert "level=error" not in proc.stdout, proc.stdout
    return Run(proc)


def write_file(tree, name, data):
    path = tree.path(name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    return path


def lua_str(s):
    """A Lua string literal for `s`."""
    return '"' + "".join(c if c.isalnum() or c in " ./:-_?&=%@" else "\\%03d" % ord(c) for c in s) + '"'
