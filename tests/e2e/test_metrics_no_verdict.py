"""Runs that end without a verdict, in the real daemon: a script that leaves every file
for a later listing (as a scan script does while its scanner is down) is counted in
runs_without_verdict_total and makes /healthz answer 503, although every poll succeeds;
once files get verdicts again, /healthz is 200."""
import os

from conftest import wait_for
from sim import Sim
from test_metrics import PASSWORD, USER, free_port, get, sample, start, stop


def test_runs_without_verdict_are_counted_and_fail_the_health_check(tree):
    files = 20
    flag = tree.path("scanner-down")
    open(flag, "w").close()
    script = (f'local down = io.open("{flag}")\n'
              'if down then down:close() return end -- no verdict: listed again later\n'
              'update_status("valid", 0)\n')
    port = free_port()
    base = "http://127.0.0.1:%d" % port
    with Sim(files=files, lease=0, user=USER, password=PASSWORD) as sim:
        proc = start(tree, sim, "127.0.0.1:%d" % port, script=script,
                     extra_env={"VALIDATOR_HEALTH_WINDOW": "5"})
        status, body = wait_for(
            lambda: (lambda r: r if r[0] == 503 else None)(get(base + "/healthz")),
            what="/healthz 503")
        assert "server 0: script runs end without a verdict (none since start)" in body, body
        assert "no successful poll" not in body, body  # the polls themselves succeed
        # The first runs without a verdict already fail the check; the count
        # reaches every file a moment later.
        metrics = wait_for(
            lambda: (lambda m: m if (sample(m, "quillon_validator_runs_without_verdict_total",
                                            server="0") or 0) >= files else None)(
                get(base + "/metrics")[1]),
            what="a run without a verdict for every file")
        assert sample(metrics, "quillon_validator_verdicts_total",
                      server="0", status="valid") == 0

        os.remove(flag)
        wait_for(lambda: sim.state(files=False)["counts"].get("valid", 0) == files,
                 timeout=60, what="every file validated once the scanner is back")
        status, body = wait_for(
            lambda: (lambda r: r if r[0] == 200 else None)(get(base + "/healthz")),
            what="/healthz 200 again")
        assert "without a verdict" not in body, body
        metrics = get(base + "/metrics")[1]
        assert sample(metrics, "quillon_validator_verdicts_total",
                      server="0", status="valid") == files
        stop(tree, proc)
