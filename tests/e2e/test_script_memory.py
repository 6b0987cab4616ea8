"""What a script makes the daemon hold on its behalf counts against its memory limit, or
has a cap of its own: JSON text, SQLite's heap, MySQL result sets, the description that
update_status carries into the update pipeline, and large values (no rounding up to huge
pages). Each row runs the real daemon with two workers on two files at once and checks
its peak resident set against the bound: workers x limit + 64 MiB."""
import os

import pytest

from conftest import sanitized, wait_for
from icap_run import cicap_or_skip
from sim import Sim
from test_stop import USER, PASSWORD, configure, log, signal_and_time

WORKERS = 2
# A failed run is reported with the status the file was listed with.
FAILED = "to_be_validated"


def mysql_options():
    e = os.environ
    if not e.get("VALIDATOR_TEST_MYSQL_HOST"):
        return None
    return ("{host='%s', port=%s, user='%s', password='%s', database='%s'}" %
            (e["VALIDATOR_TEST_MYSQL_HOST"], e["VALIDATOR_TEST_MYSQL_PORT"],
             e["VALIDATOR_TEST_MYSQL_USER"], e["VALIDATOR_TEST_MYSQL_PASSWORD"],
             e["VALIDATOR_TEST_MYSQL_DB"]))


# name, limit (MiB), script, the verdict every file gets, a text the log must hold
ROWS = [
    ("json text of one string referenced 1500 times", 64,
     "local s = ('x'):rep(1048576) .. env.FileId\n"
     "local t = {} for i = 1, 1500 do t[i] = s end\n"
     "local text = require('json').encode(t)\n"
     "update_status('valid', #text)\n",
     FAILED, "not enough memory"),
    ("sqlite in-memory table of 1500 zeroblobs", 64,
     "local db = require('sqlite3').new() assert(db:open(':memory:'))\n"
     "db:query('CREATE TABLE t (b BLOB)')\n"
     "for i = 1, 1500 do db:query('INSERT INTO t VALUES (zeroblob(1000000))') end\n"
     "update_status('valid', 1)\n",
     FAILED, "not enough memory"),
    ("mysql result of 1200 rows of 1 MB", 64,
     "local db = require('mysql').new() assert(db:connect(MYSQL))\n"
     "local r = assert(db:query(\"SELECT REPEAT('x', 1000000) AS v FROM seq_1_to_1200\"))\n"
     "db:close()\n"
     "update_status('valid', #r)\n",
     "valid", 'Status=valid'),
    ("mysql result of 1200 distinct rows of 1 MB", 64,
     "local db = require('mysql').new() assert(db:connect(MYSQL))\n"
     "local r = assert(db:query(\"SELECT CONCAT(seq, REPEAT('x', 1000000)) AS v "
     "FROM seq_1_to_1200\"))\n"
     "update_status('valid', #r)\n",
     FAILED, "not enough memory"),
    ("update_status with a 30 MiB description, 20 times", 128,
     "local d = ('d'):rep(30 * 1048576)\n"
     "for i = 1, 20 do update_status('validating', i, d) end\n"
     "update_status('error', 0, d)\n",
     "error", "[cut: description of 31457280 bytes]"),
    ("a 160 MiB file through icap with ltn12.BLOCKSIZE = 2^30", 64,
     "local icap, ltn12 = require('icap'), require('ltn12')\n"
     "ltn12.BLOCKSIZE = 2^30\n"
     "icap.TIMEOUT = 60\n"
     "local f = assert(io.open(BIG, 'rb'))\n"
     "local r = icap.reqmod(ICAP, f)\n"
     "local ok, err = pcall(icap.request, r)\n"
     "f:close()\n"
     "update_status(ok and 'sent' or 'refused', 1, tostring(err))\n",
     "refused", "not enough memory"),
    ("60 values of 2 MiB + 1 byte", 160,
     "local kept = {}\n"
     "for i = 1, 60 do kept[i] = ('v'):rep(2 * 1048576) .. string.char(i) end\n"
     "update_status('valid', #kept)\n",
     "valid", "Status=valid"),
]


def peak_rss_mib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return 0.0


@pytest.mark.parametrize("name,limit,script,verdict,logged", ROWS, ids=[r[0] for r in ROWS])
def test_the_daemon_holds_no_more_than_its_workers_limits(tree, name, limit, script, verdict,
                                                         logged):
    if "MYSQL" in script:
        options = mysql_options()
        if options is None:
            if os.environ.get("VALIDATOR_REQUIRE_SERVERS") == "1":
                pytest.fail("no MySQL test server")
            pytest.skip("no MySQL test server (tests/servers/mariadb)")
        script = "MYSQL = %s\n%s" % (options, script)
    if "ICAP" in script:
        host, port, _ = cicap_or_skip()
        big = tree.path("big.bin")
        with open(big, "wb") as f:
            f.truncate(160 * 1024 * 1024)
        script = "ICAP = 'icap://%s:%s/echo'\nBIG = '%s'\n%s" % (host, port, big, script)
    with Sim(files=WORKERS, lease=600, user=USER, password=PASSWORD) as sim:
        configure(tree, [sim], script,
                  "MaxRoutines: %d\nUpdateBatchSize: 1\n" % WORKERS)
        text = tree.read("config/validator.yaml").replace("MaxRoutines: 3\n", "")
        tree.config(text)
        proc = tree.start(env={"VALIDATOR_SCRIPT_MEMORY_MB": str(limit)})
        peak = 0.0

        def done():
            nonlocal peak
            peak = max(peak, peak_rss_mib(proc.pid))
            files = sim.files().values()
            return len(files) == WORKERS and all(
                any(h["status"] == verdict for h in f.get("history", [])) for f in files)

        wait_for(done, timeout=120, what="a verdict for every file")
        peak = max(peak, peak_rss_mib(proc.pid))
        code, _ = signal_and_time(proc)
        assert code == 0, tree.stderr() + log(tree)[-4000:]
        text = log(tree)
        assert logged in text, text[-4000:]
        print("%s: peak RSS %.0f MiB (limit %d MiB x %d workers)" % (name, peak, limit, WORKERS))
        if not sanitized(tree.exe):
            assert peak < WORKERS * limit + 64
        for f in sim.files().values():
            for entry in f.get("history", []):
                # "VALIDATION FAILED: " and at most 64 KiB of description.
                assert len(entry["error_description"].encode()) <= 64 * 1024 + 19
