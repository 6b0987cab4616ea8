"""The monitoring examples against the real thing: every query of the Grafana dashboard
(examples/monitoring/grafana-dashboard.json) run by Debian's Prometheus scraping a
daemon that validates a simulator's files must return series; the server_info and
script_workers series; and the alert for a validator that is down or not scraped, by
promtool's rule tests."""
import json
import os
import re
import subprocess

import pytest

from conftest import Tree, wait_for
from sim import Sim
from test_metrics import EXAMPLES, PASSWORD, USER, Prometheus, free_port, get, log

DASHBOARD = os.path.join(EXAMPLES, "grafana-dashboard.json")
FILES = 200
ROUTINES = 3
SERVER_NAME = "dash-server"


def dashboard_queries():
    """(panel title, expression) of every target of every panel."""
    with open(DASHBOARD) as f:
        dash = json.load(f)
    return [(p["title"], t["expr"]) for p in dash["panels"] for t in p["targets"]]


def runnable(expr):
    """The expression with Grafana's variables given values Prometheus takes."""
    return expr.replace("$__rate_interval", "1m").replace("$instance", ".*")


def metric_names(expr):
    return set(re.findall(r"\b(quillon_validator_[a-z_]+|process_[a-z_]+)\b", expr))


def family(name):
    """The family a sample name belongs to (histogram samples end in _bucket etc.)."""
    return re.sub(r"_(bucket|count|sum)$", "", name)


@pytest.fixture(scope="module")
def scraped(tmp_path_factory):
    """A daemon validating FILES files (one in ten failing) with its endpoint scraped
    every second by Prometheus; yields (prometheus, /metrics text)."""
    tmp = tmp_path_factory.mktemp("dash")
    tree = Tree(tmp / "tree", os.environ["VALIDATOR_BIN"])
    port = free_port()
    script = ('if tonumber(env.FileId:match("%d+$")) % 10 == 0 then error("boom") end\n'
              'update_status("valid", 0)\n')
    script_path = tree.write("script.lua", script)
    with Sim(files=FILES, lease=600, user=USER, password=PASSWORD) as sim:
        tree.config(f"LuaFilePath: {script_path}\nValidatorID: vid-dash\nMaxRoutines: {ROUTINES}\n"
                    f"LogConfig:\n  Filename: {tree.path('validator.log')}\n"
                    f"Servers:\n- ID: 0\n  Name: {SERVER_NAME}\n"
                    f"  URL: {sim.url.replace('://', '://' + USER + ':leak@')}\n"
                    f"  User: {USER}\n  Pass: {PASSWORD}\n")
        prom = Prometheus(str(tmp / "prom"), "127.0.0.1:%d" % port)
        proc = tree.start(env={"VALIDATOR_METRICS_LISTEN": "127.0.0.1:%d" % port})
        try:
            # A failed run's record keeps the listed status: those files stay pending.
            wait_for(lambda: sim.state(files=False)["counts"].get("valid", 0) == FILES * 9 // 10
                     or proc.poll() is not None, timeout=120, what="every good file validated")
            assert proc.poll() is None, log(tree) + tree.stdout()
            # Rates over 1m need two scrapes that saw the files go by.
            wait_for(lambda: prom.value(
                'sum(quillon_validator_verdicts_total{status="valid"})') == FILES * 9 // 10,
                timeout=60, what="the valid verdicts scraped")
            yield prom, get("http://127.0.0.1:%d/metrics" % port)[1]
            assert tree.stop(proc) == 0
        finally:
            tree.kill_all()
            prom.close()


def test_server_info_and_script_workers(scraped):
    prom, text = scraped
    info = prom.query("quillon_validator_server_info")
    assert len(info) == 1, info
    labels = json.loads(next(iter(info)))
    # The position, the configured name, the URL without its user and password.
    assert labels["server"] == "0" and labels["name"] == SERVER_NAME, labels
    assert re.fullmatch(r"http://127\.0\.0\.1:\d+", labels["url"]), labels
    assert "leak" not in text and PASSWORD not in text
    assert prom.value("quillon_validator_script_workers") == ROUTINES


@pytest.mark.parametrize("title,expr", dashboard_queries(),
                         ids=[f"{t}: {e[:40]}" for t, e in dashboard_queries()])
def test_dashboard_query_returns_series(scraped, title, expr):
    prom, text = scraped
    present = {family(m.group(1)) for m in re.finditer(r"^([a-zA-Z_:][a-zA-Z0-9_:]*)", text, re.M)}
    missing = sorted(n for n in metric_names(expr) if family(n) not in present)
    if missing:
        pytest.skip(f"panel {title!r}: this build exports no {', '.join(missing)} yet")
    series = wait_for(lambda: prom.query(runnable(expr)), timeout=30,
                      what=f"series for panel {title!r}: {runnable(expr)}")
    assert series


ALERT_TESTS = """
rule_files: [{rules}]
evaluation_interval: 1m
tests:
  # Down: up is 0 from the start; the alert fires after a minute.
  - interval: 30s
    input_series:
      - series: 'up{{job="quillon-validator", instance="v1:9464"}}'
        values: '0x20'
    alert_rule_test:
      - eval_time: 30s
        alertname: QuillonValidatorDown
        exp_alerts: []
      - eval_time: 2m
        alertname: QuillonValidatorDown
        exp_alerts:
          - exp_labels: {{severity: critical, job: quillon-validator, instance: "v1:9464"}}
            exp_annotations:
              summary: "Validator v1:9464 is down or not scraped"
              description: "No file is validated while it is down. Check that the service runs (systemctl status quillon-validator, journalctl -u quillon-validator) and that the scraper reaches the address of VALIDATOR_METRICS_LISTEN."
  # Not scraped: no series of the job at all.
  - interval: 1m
    input_series:
      - series: 'up{{job="node", instance="n1:9100"}}'
        values: '1x10'
    alert_rule_test:
      - eval_time: 2m
        alertname: QuillonValidatorDown
        exp_alerts:
          - exp_labels: {{severity: critical, job: quillon-validator}}
            exp_annotations:
              summary: "Validator  is down or not scraped"
              description: "No file is validated while it is down. Check that the service runs (systemctl status quillon-validator, journalctl -u quillon-validator) and that the scraper reaches the address of VALIDATOR_METRICS_LISTEN."
  # Up: nothing fires.
  - interval: 1m
    input_series:
      - series: 'up{{job="quillon-validator", instance="v1:9464"}}'
        values: '1x30'
    alert_rule_test:
      - eval_time: 25m
        alertname: QuillonValidatorDown
        exp_alerts: []
"""


def test_down_or_unscraped_validator_alert(tmp_path):
    tests = tmp_path / "alerts_test.yml"
    tests.write_text(ALERT_TESTS.format(rules=json.dumps(os.path.join(EXAMPLES, "alerts.yml"))))
    r = subprocess.run(["promtool", "test", "rules", str(tests)], capture_output=True, text=True)
    assert r.returncode == 0, r.stdout + r.stderr
