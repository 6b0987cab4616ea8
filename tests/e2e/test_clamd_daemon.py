"""The daemon end to end with examples/scripts/clamd-scan.lua: files listed by the
transfer-server simulator are scanned by the private clamd of tests/servers/clamd and get
their verdicts; with clamd unreachable, each run ends after the script's bounded back-off
without a verdict, the files stay "to_be_validated", the runs are counted, and a stop
during the back-off ends the daemon within the grace.

Needs clamd from tests/servers/clamd (VALIDATOR_TEST_CLAMD_*); skipped without it unless
VALIDATOR_REQUIRE_SERVERS=1.
"""
import os
import random
import re
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "protected"))

import qln_writer  # noqa: E402
from conftest import wait_for  # noqa: E402
from sim import Sim  # noqa: E402
from test_clamd import CLAMD, sample  # noqa: E402
from test_metrics import free_port, get, sample as metric  # noqa: E402

EXAMPLE = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "scripts", "clamd-scan.lua")
USER, PASSWORD = "validator", "clamd-e2e-pass"
MiB = 1 << 20
PASSPHRASE = "correct horse"


def example_script(address, passphrase=None, retry_for=None):
    with open(EXAMPLE) as f:
        text = f.read()
    text, n = re.subn(r'(?m)^local CLAMD = ".*"$', f'local CLAMD = "{address}"', text)
    assert n == 1
    if passphrase:
        text, n = re.subn(r"(?m)^local PASSPHRASE = nil$", f'local PASSPHRASE = "{passphrase}"', text)
        assert n == 1
    if retry_for is not None:
        text, n = re.subn(r"(?m)^local RETRY_FOR = 30$", f"local RETRY_FOR = {retry_for}", text)
        assert n == 1
    return text


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def config(tree, script, sim, extra=""):
    tree.config(f"LuaFilePath: {script}\nValidatorID: vid-clamd\nMaxRoutines: 2\n"
                f"UpdateBatchSize: 1\nUpdateMaxInterval: 1\n{extra}"
                f"LogConfig:\n  Filename: {tree.path('validator.log')}\n"
                f"Servers:\n- ID: 0\n  Name: sim\n  URL: {sim.url}/\n"
                f"  User: {USER}\n  Pass: {PASSWORD}\n")


def test_daemon_scans_every_file_with_clamd(tree):
    rng = random.Random(21)
    files = tree.path("files", "session-1")
    write(os.path.join(files, "eicar.com"), sample("eicar.com"))
    write(os.path.join(files, "report.txt"), b"quarterly report\n")
    write(os.path.join(files, "empty.dat"), b"")
    write(os.path.join(files, "big-clean.bin"), rng.randbytes(5 * MiB))
    write(os.path.join(files, "big-marked.bin"), rng.randbytes(3 * MiB) + sample("marker.txt"))
    prot = qln_writer.Protected(sample("eicar.com"), PASSPHRASE.encode(), digest="sha256",
                                rng=random.Random(22))
    qln_writer.write(os.path.join(files, "protected-eicar.qln"), prot.data_file())

    script = tree.write("scripts/clamd-scan.lua", example_script(CLAMD["UNIX"], PASSPHRASE))
    with Sim(dir=tree.path("files"), user=USER, password=PASSWORD) as sim:
        config(tree, script, sim)
        proc = tree.start()
        sim.wait_for(lambda s: s["files_total"] == 6 and all(
            f["status"] in ("valid", "error") for f in s["files"]), timeout=240, files=True)
        assert tree.stop(proc) == 0
        by_name = {os.path.basename(f["path"]): f for f in sim.state()["files"]}

    assert {n: f["status"] for n, f in by_name.items()} == {
        "eicar.com": "error", "report.txt": "valid", "empty.dat": "valid", "big-clean.bin": "valid",
        "big-marked.bin": "error", "protected-eicar.qln": "error"}
    last = {n: f["history"][-1] for n, f in by_name.items()}
    eicar = "VALIDATION FAILED: threat found: Eicar-Test-Signature.UNOFFICIAL"
    assert last["eicar.com"]["error_description"] == eicar
    assert last["protected-eicar.qln"]["error_description"] == eicar
    assert last["big-marked.bin"]["error_description"] == \
        "VALIDATION FAILED: threat found: Quillon-Test-Marker.UNOFFICIAL"
    assert last["big-clean.bin"]["bytes_processed"] == 5 * MiB
    with open(tree.path("validator.log")) as f:
        log = f.read()
    big = [int(m) for m in re.findall(
        r'msg="Updating status" BytesProcessed=(\d+) .*Path=\S*big-clean.bin .*Status=validating', log)]
    assert big == [i * MiB for i in range(1, 6)]


def test_unreachable_clamd_leaves_files_for_later_and_the_stop_ends_the_back_off(tree):
    files = tree.path("files", "session-1")
    for i in range(3):
        write(os.path.join(files, f"f{i}.txt"), b"text %d\n" % i)
    missing = "unix:" + tree.path("no-clamd.sock")
    port = free_port()
    script = tree.write("scripts/clamd-scan.lua", example_script(missing, retry_for=1))
    with Sim(dir=tree.path("files"), lease=0, user=USER, password=PASSWORD) as sim:
        config(tree, script, sim)
        proc = tree.start(env={"VALIDATOR_METRICS_LISTEN": "127.0.0.1:%d" % port})

        def runs_without_verdict():
            try:
                status, text = get("http://127.0.0.1:%d/metrics" % port)
            except OSError:  # not listening yet
                return False
            return status == 200 and (metric(text, "quillon_validator_runs_without_verdict_total",
                                             server="0") or 0) >= 6

        wait_for(runs_without_verdict, timeout=60, what="runs without a verdict")
        state = sim.state()
        assert {f["status"] for f in state["files"]} == {"to_be_validated"}, state["files"]
        with open(tree.path("validator.log")) as f:
            log = f.read()
        assert "clamd scan: no verdict, the file is left for later: no such file or directory" \
            in log, log[-2000:]
        assert tree.stop(proc) == 0
    # With a long back-off: a stop in the middle of it ends the run within the grace.
    script = tree.write("scripts/clamd-scan.lua", example_script(missing, retry_for=600))
    with Sim(dir=tree.path("files"), lease=0, user=USER, password=PASSWORD) as sim:
        config(tree, script, sim)
        open(tree.path("validator.log"), "w").close()
        proc = tree.start()
        wait_for(lambda: "Starting LUA Validation Script" in open(tree.path("validator.log")).read(),
                 what="a run started")
        t0 = time.monotonic()
        assert tree.stop(proc) == 0
        assert time.monotonic() - t0 < 30
        assert {f["status"] for f in sim.state()["files"]} == {"to_be_validated"}
