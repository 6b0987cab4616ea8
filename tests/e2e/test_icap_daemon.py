"""The daemon end to end with examples/scripts/icap-scan.lua: files listed by the
transfer-server simulator are scanned by a real c-icap with ClamAV, and their
verdicts and upload progress reach the simulator.

Needs c-icap from tests/servers/cicap (VALIDATOR_TEST_ICAP_*); skipped without
it unless VALIDATOR_REQUIRE_SERVERS=1.
"""
import os
import random
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "protected"))

import qln_writer  # noqa: E402
from icap_run import cicap, read_sample  # noqa: E402
from sim import Sim  # noqa: E402

HOST, PORT, SAMPLES = cicap()

EXAMPLE = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "scripts", "icap-scan.lua")
USER, PASSWORD = "validator", "icap-e2e-pass"
MiB = 1 << 20
PASSPHRASE = "correct horse"


def sample(name):
    return read_sample(SAMPLES, name)


def example_script(url, passphrase=None):
    with open(EXAMPLE) as f:
        text = f.read()
    text, n = re.subn(r'(?m)^local ICAP_URL = ".*"$', f'local ICAP_URL = "{url}"', text)
    assert n == 1
    if passphrase:
        text, n = re.subn(r"(?m)^local PASSPHRASE = nil$", f'local PASSPHRASE = "{passphrase}"', text)
        assert n == 1
    return text


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def test_daemon_scans_every_file_and_reports_verdicts_and_progress(tree):
    rng = random.Random(11)
    files = tree.path("files", "session-1")
    write(os.path.join(files, "eicar.com"), sample("eicar.com"))
    write(os.path.join(files, "report.txt"), b"quarterly report\n")
    write(os.path.join(files, "empty.dat"), b"")
    write(os.path.join(files, "big-clean.bin"), rng.randbytes(5 * MiB))
    write(os.path.join(files, "big-marked.bin"), rng.randbytes(3 * MiB) + sample("marker.txt"))
    prot = qln_writer.Protected(sample("eicar.com"), PASSPHRASE.encode(), digest="sha256",
                                rng=random.Random(12))
    qln_writer.write(os.path.join(files, "protected-eicar.qln"), prot.data_file())
    prot = qln_writer.Protected(b"a protected clean text\n" * 1000, PASSPHRASE.encode(),
                                digest="sha256", rng=random.Random(13))
    qln_writer.write(os.path.join(files, "protected-clean.qln"), prot.data_file())

    url = f"icap://{HOST}:{PORT}/virus_scan?allow204=on&sizelimit=off&mode=simple"
    script = tree.write("scripts/icap-scan.lua", example_script(url, PASSPHRASE))
    with Sim(dir=tree.path("files"), user=USER, password=PASSWORD) as sim:
        tree.config(f"LuaFilePath: {script}\nValidatorID: vid-icap\nMaxRoutines: 2\n"
                    f"UpdateBatchSize: 1\nUpdateMaxInterval: 1\n"
                    f"LogConfig:\n  Filename: {tree.path('validator.log')}\n"
                    f"Servers:\n- ID: 0\n  Name: sim\n  URL: {sim.url}/\n"
                    f"  User: {USER}\n  Pass: {PASSWORD}\n")
        proc = tree.start()
        final = sim.wait_for(lambda s: s["files_total"] == 7 and all(
            f["status"] in ("valid", "error") for f in s["files"]), timeout=240, files=True)
        assert tree.stop(proc) == 0
        by_name = {os.path.basename(f["path"]): f for f in sim.state()["files"]}

    assert {n: f["status"] for n, f in by_name.items()} == {
        "eicar.com": "error", "report.txt": "valid", "empty.dat": "valid", "big-clean.bin": "valid",
        "big-marked.bin": "error", "protected-eicar.qln": "error", "protected-clean.qln": "valid"}
    last = {n: f["history"][-1] for n, f in by_name.items()}
    eicar = "VALIDATION FAILED: threat found: Eicar-Test-Signature.UNOFFICIAL"
    assert last["eicar.com"]["error_description"] == eicar
    assert last["protected-eicar.qln"]["error_description"] == eicar
    assert last["big-marked.bin"]["error_description"] == \
        "VALIDATION FAILED: threat found: Quillon-Test-Marker.UNOFFICIAL"
    assert last["eicar.com"]["error_code"] == 53
    assert last["big-clean.bin"]["bytes_processed"] == 5 * MiB

    # Every block read was reported in the log; those that the update worker
    # did not merge away reached the server as "validating" records.
    with open(tree.path("validator.log")) as f:
        log = f.read()
    big = [int(m) for m in re.findall(
        r'msg="Updating status" BytesProcessed=(\d+) .*Path=\S*big-clean.bin .*Status=validating', log)]
    # the preview size from c-icap's OPTIONS
    assert big == [1024] + [min(1024 + i * MiB, 5 * MiB) for i in range(1, 6)]
    seen = [h["bytes_processed"] for h in by_name["big-clean.bin"]["history"] if h["status"] == "validating"]
    assert seen and set(seen) <= set(big)
    assert final["files_total"] == 7


def test_unscanned_files_get_no_verdict_after_a_bounded_wait_that_the_stop_ends(tree):
    """With the service down, and for a file the validator cannot open, the example waits
    WAIT_FOR_SERVICE seconds, then ends the run without a verdict: the files stay
    to_be_validated. A stop during that wait ends it at once."""
    import socket
    import time

    from conftest import wait_for

    def logtext():
        return tree.read("validator.log") if os.path.exists(tree.path("validator.log")) else ""

    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()  # nothing listens there
    files = tree.path("files", "session-1")
    write(os.path.join(files, "report.txt"), b"quarterly report\n")
    text = example_script(f"icap://127.0.0.1:{port}/virus_scan?allow204=on&sizelimit=off&mode=simple")
    for wait, name in ((2, "short.lua"), (600, "long.lua")):
        script = tree.write(f"scripts/{name}", re.sub(r"(?m)^local WAIT_FOR_SERVICE = \d+$",
                                                       f"local WAIT_FOR_SERVICE = {wait}", text))
    # a file that cannot be opened: the server lists a path the validator does not see
    write(os.path.join(files, "gone.txt"), b"x")
    def configure(script, sim):
        tree.config(f"LuaFilePath: {tree.path('scripts', script)}\nValidatorID: vid-icap\n"
                    f"MaxRoutines: 1\nUpdateBatchSize: 1\nUpdateMaxInterval: 1\n"
                    f"LogConfig:\n  Filename: {tree.path('validator.log')}\n"
                    f"Servers:\n- ID: 0\n  Name: sim\n  URL: {sim.url}/\n"
                    f"  User: {USER}\n  Pass: {PASSWORD}\n")

    with Sim(dir=tree.path("files"), user=USER, password=PASSWORD, lease=1) as sim:
        os.remove(os.path.join(files, "gone.txt"))
        configure("short.lua", sim)
        proc = tree.start()
        wait_for(lambda: "gone.txt after 2 s: cannot open the file" in logtext()
                 and "report.txt after 2 s: " in logtext(),
                 timeout=120, what="both files without a verdict")
        assert tree.stop(proc) == 0
        state = sim.state()
    assert [f["status"] for f in state["files"]] == ["to_be_validated"] * 2
    log_text = logtext()
    assert re.search(r"report.txt after 2 s: (all ICAP services down|connection refused)", log_text)
    assert "Lua Processing failed" not in log_text

    with Sim(dir=tree.path("files"), user=USER, password=PASSWORD, lease=600) as sim:
        configure("long.lua", sim)
        proc = tree.start()
        wait_for(lambda: "Starting LUA Validation Script" in logtext().split(
            "Validator stopped")[-1], timeout=60, what="a run")
        took = time.monotonic()
        assert tree.stop(proc) == 0
        took = time.monotonic() - took
        assert {f["status"] for f in sim.state()["files"]} == {"to_be_validated"}
    assert took < 10, took
