"""The opt-in metrics endpoint (VALIDATOR_METRICS_LISTEN) of the real daemon: no socket
unless asked, start-up errors, /metrics scraped by Debian's own Prometheus and checked
with promtool, /healthz against a server that answers 401, and slow or idle clients
that must not stall the endpoint or the pipeline."""
import json
import os
import re
import shutil
import socket
import subprocess
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

import pytest

from conftest import wait_for
from sim import Sim

USER, PASSWORD = "validator", "s3cret-pass"
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
EXAMPLES = os.path.join(ROOT, "examples", "monitoring")


def free_port(family=socket.AF_INET, host="127.0.0.1"):
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def log(tree):
    try:
        return tree.read("validator.log")
    except FileNotFoundError:
        return ""


def write_config(tree, url, script='update_status("valid", 0)\n', routines=2):
    script_path = tree.write("script.lua", script)
    tree.config(f"LuaFilePath: {script_path}\nValidatorID: vid-1\nMaxRoutines: {routines}\n"
                f"LogConfig:\n  Filename: {tree.path('validator.log')}\n"
                f"Servers:\n- ID: 0\n  Name: s\n  URL: {url}\n  User: {USER}\n"
                f"  Pass: {PASSWORD}\n")


def get(url, timeout=10):
    """(status, body text) of one GET; error statuses too."""
    try:
        with urllib.request.urlopen(url, timeout=timeout) as r:
            return r.status, r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()


def listening_ports(pid):
    """TCP ports that process `pid` listens on, from ss."""
    out = subprocess.run(["ss", "-Hltnp"], capture_output=True, text=True, check=True).stdout
    return [l for l in out.splitlines() if f"pid={pid}," in l]


def sample(text, name, **labels):
    """The value of one sample of a text exposition, or None."""
    for line in text.splitlines():
        if line.startswith("#") or not line.startswith(name):
            continue
        m = re.match(r"^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{(.*)\})? (\S+)$", line)
        if not m or m.group(1) != name:
            continue
        got = dict(re.findall(r'(\w+)="((?:[^"\\]|\\.)*)"', m.group(3) or ""))
        if all(got.get(k) == v for k, v in labels.items()):
            return float(m.group(4))
    return None


def start(tree, sim, listen, extra_env=None, **kw):
    """Starts the daemon with the endpoint on `listen`; returns once it listens and has
    queried `sim` (its pipeline runs, so a SIGTERM is a stop request)."""
    write_config(tree, sim.url, **kw)
    env = {"VALIDATOR_METRICS_LISTEN": listen}
    env.update(extra_env or {})
    before = len(sim.queries())
    proc = tree.start(env=env)
    wait_for(lambda: len(sim.queries()) > before or proc.poll() is not None,
             what="the daemon's first query")
    assert proc.poll() is None, log(tree) + tree.stdout()
    assert "Metrics endpoint listening" in log(tree)
    return proc


def stop(tree, proc):
    assert tree.stop(proc) == 0
    assert 'msg="Validator stopped"' in log(tree).splitlines()[-1]


# ---- opt-in: no socket unless asked, start-up errors, one-shot commands ----------------


def test_no_variable_no_socket_and_only_the_daemon_listens(tree):
    with Sim(user=USER, password=PASSWORD) as sim:
        write_config(tree, sim.url)
        for value in (None, ""):
            env = {} if value is None else {"VALIDATOR_METRICS_LISTEN": value}
            before = len(sim.queries())
            proc = tree.start(env=env)
            wait_for(lambda: len(sim.queries()) > before, what="a query of this daemon")
            assert listening_ports(proc.pid) == []
            stop(tree, proc)
        # A one-shot command never listens: a port another process holds is no error.
        with socket.socket() as busy:
            busy.bind(("127.0.0.1", 0))
            busy.listen()
            r = tree.run("version", env={"VALIDATOR_METRICS_LISTEN":
                                         "127.0.0.1:%d" % busy.getsockname()[1]})
        assert r.returncode == 0 and r.stdout.startswith("Norvex Quillon Validator"), r


@pytest.mark.parametrize("value,why", [
    ("9464", "expected HOST:PORT"),
    ("localhost:9464", "not an IPv4 address"),
    ("127.0.0.1:99999", "the port must be a number from 1 to 65535"),
    ("[::1:9464", "not an IPv4 address"),
    ("[fe80::zz]:9464", "not an IPv6 address"),
    ("BUSY", "cannot listen: Address already in use"),
])
def test_bad_value_or_busy_port_stops_the_start(tree, value, why):
    with socket.socket() as busy:
        busy.bind(("127.0.0.1", 0))
        busy.listen()
        if value == "BUSY":
            value = "127.0.0.1:%d" % busy.getsockname()[1]
        write_config(tree, "http://127.0.0.1:1")
        r = tree.run(env={"VALIDATOR_METRICS_LISTEN": value}, timeout=30)
    assert r.returncode == 1
    line = log(tree).splitlines()[-1]
    assert "level=fatal" in line and "VALIDATOR_METRICS_LISTEN=" in line and why in line, line
    assert "Starting with config" not in log(tree)


# ---- the endpoint with a real Prometheus -------------------------------------------------


class Prometheus:
    """Debian's prometheus on a free loopback port with a private configuration and data
    folder, scraping one target every second."""

    def __init__(self, workdir, target):
        self.port = free_port()
        os.makedirs(os.path.join(workdir, "data"))
        shutil.copy(os.path.join(EXAMPLES, "alerts.yml"), workdir)
        config = os.path.join(workdir, "prometheus.yml")
        with open(config, "w") as f:
            f.write("global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                    "rule_files: [alerts.yml]\n"
                    "scrape_configs:\n- job_name: quillon-validator\n"
                    f"  static_configs:\n  - targets: ['{target}']\n")
        self.out = open(os.path.join(workdir, "prometheus.log"), "w")
        self.proc = subprocess.Popen(
            ["prometheus", "--config.file=" + config,
             "--storage.tsdb.path=" + os.path.join(workdir, "data"),
             "--web.listen-address=127.0.0.1:%d" % self.port, "--log.level=warn"],
            stdout=self.out, stderr=subprocess.STDOUT, cwd=workdir)

    def query(self, expr):
        """The instant vector of `expr` as {labels-json: value}; {} while not ready."""
        url = "http://127.0.0.1:%d/api/v1/query?%s" % (
            self.port, urllib.parse.urlencode({"query": expr}))
        try:
            status, body = get(url, timeout=5)
        except OSError:
            return {}
        if status != 200:
            return {}
        result = json.loads(body)["data"]["result"]
        return {json.dumps(r["metric"], sort_keys=True): float(r["value"][1]) for r in result}

    def value(self, expr):
        v = self.query(expr)
        return next(iter(v.values())) if len(v) == 1 else None

    def close(self):
        self.proc.terminate()
        self.proc.wait(60)
        self.out.close()


def test_prometheus_scrapes_the_daemon_while_it_validates(tree, tmp_path):
    files = 300
    port = free_port()
    # One in ten files makes the script fail.
    script = ('if tonumber(env.FileId:match("%d+$")) % 10 == 0 then error("boom") end\n'
              'update_status("valid", 0)\n')
    with Sim(files=files, lease=600, user=USER, password=PASSWORD) as sim:
        prom = Prometheus(str(tmp_path / "prom"), "127.0.0.1:%d" % port)
        try:
            proc = start(tree, sim, "127.0.0.1:%d" % port, script=script)
            ids = list(sim.files())
            failed = sum(1 for i in ids if int(re.search(r"(\d+)$", i).group(1)) % 10 == 0)
            valid = files - failed
            assert valid > 0 and failed > 0, ids[:3]
            wait_for(lambda: sim.state(files=False)["counts"].get("valid", 0) == valid,
                     timeout=120, what="every good file validated")
            wait_for(lambda: len(log(tree).split("Lua Processing failed")) - 1 == failed,
                     timeout=60, what="every failure logged")
            listed = sum(f["listed"] for f in sim.state()["files"])
            wait_for(lambda: prom.value('up{job="quillon-validator"}') == 1, timeout=60,
                     what="up == 1 in Prometheus")
            wait_for(lambda: prom.value("quillon_validator_files_received_total") == listed,
                     timeout=60, what="files received == files listed")
            wait_for(lambda: prom.value(
                'quillon_validator_verdicts_total{status="valid"}') == valid,
                timeout=60, what="valid verdicts == valid files")
            # A failure record keeps the status the server listed the file with.
            wait_for(lambda: prom.value(
                'quillon_validator_verdicts_total{status="to_be_validated"}') == failed,
                timeout=60, what="failure records")
            assert prom.value("quillon_validator_script_failures_total") == failed
            assert prom.value("quillon_validator_script_duration_seconds_count") == files
            assert prom.value('quillon_validator_polls_total{result="ok"}') >= 1
            # Timed from a small lock-free table: a rare clash may leave a file untimed.
            assert prom.value("quillon_validator_verdict_latency_seconds_count") >= files * 0.95
            assert prom.value('quillon_validator_build_info') == 1

            status, text = get("http://127.0.0.1:%d/metrics" % port)
            assert status == 200
            check = subprocess.run(["promtool", "check", "metrics"], input=text,
                                   capture_output=True, text=True)
            assert check.returncode == 0, check.stdout + check.stderr
            with open(str(tmp_path / "scrape.txt"), "w") as f:
                f.write(text)
            stop(tree, proc)
        finally:
            prom.close()


def test_ipv6_literal_and_unknown_paths(tree):
    port = free_port(socket.AF_INET6, "::1")
    with Sim(user=USER, password=PASSWORD) as sim:
        proc = start(tree, sim, "[::1]:%d" % port)
        base = "http://[::1]:%d" % port
        status, text = get(base + "/metrics")
        assert status == 200 and "quillon_validator_queue_depth{queue=\"work\"} 0" in text
        for path in ("/", "/metrics/x", "/healthzz", "/../metrics"):
            assert get(base + path)[0] == 404, path
        req = urllib.request.Request(base + "/metrics", data=b"x", method="POST")
        with pytest.raises(urllib.error.HTTPError) as e:
            urllib.request.urlopen(req, timeout=10)
        assert e.value.code == 405
        stop(tree, proc)


def test_healthz_follows_a_server_that_answers_401(tree):
    port = free_port()
    url = "http://127.0.0.1:%d/healthz" % port
    with Sim(user=USER, password=PASSWORD) as sim:
        sim.faults(on="query", status=401, count=-1)
        proc = start(tree, sim, "127.0.0.1:%d" % port,
                     extra_env={"VALIDATOR_HEALTH_WINDOW": "3"})
        status, body = wait_for(lambda: (lambda r: r if r[0] == 503 else None)(get(url)),
                                what="/healthz 503")
        assert "server 0: no successful poll" in body, body
        metrics = get("http://127.0.0.1:%d/metrics" % port)[1]
        assert sample(metrics, "quillon_validator_poll_failures_total",
                      server="0", reason="http_status") >= 1
        assert sample(metrics, "quillon_validator_polls_total", server="0", result="ok") == 0
        sim.control("DELETE", "/sim/faults")
        status, body = wait_for(lambda: (lambda r: r if r[0] == 200 else None)(get(url)),
                                what="/healthz 200 again")
        assert "server 0: ok" in body, body
        stop(tree, proc)


def test_undeliverable_verdicts_hold_back_listing_and_fail_healthz(tree):
    # While the server refuses every status update, the daemon lists no more
    # files from it (they could not be reported before their lease ends) and
    # /healthz says 503; once updates are accepted again it lists again, and
    # every file gets one verdict.
    port = free_port()
    url = "http://127.0.0.1:%d/healthz" % port
    with Sim(files=60, lease=120, user=USER, password=PASSWORD) as sim:
        sim.faults(on="update", status=500, count=-1)
        tree_extra = "FileQueueLimit: 10\nUpdateBatchSize: 5\nUpdateMaxInterval: 1\n"
        write_config(tree, sim.url)
        tree.config(tree.read("config/validator.yaml") + tree_extra)
        proc = tree.start(env={"VALIDATOR_METRICS_LISTEN": "127.0.0.1:%d" % port,
                               "VALIDATOR_HEALTH_WINDOW": "3"})
        held = "Not listing more files: status updates to this server are not delivered"
        wait_for(lambda: held in log(tree), what="the polling worker holding back")
        queries = len(sim.queries())
        listed = sim.state(files=False)["files_listed"]
        failures = log(tree).count("Failed to send updates, will retry")
        status, body = wait_for(lambda: (lambda r: r if r[0] == 503 else None)(get(url)),
                                what="/healthz 503")
        assert "server 0: status updates not delivered for" in body, body
        wait_for(lambda: log(tree).count("Failed to send updates, will retry") >= failures + 2,
                 what="two more failed sends")
        assert len(sim.queries()) == queries, "a query while the updates failed"
        assert sim.state(files=False)["files_listed"] == listed

        sim.clear_faults()
        sim.wait_for(lambda st: st["counts"].get("valid", 0) == 60, timeout=60)
        assert "Listing files again: status updates are delivered" in log(tree)
        wait_for(lambda: get(url)[0] == 200, what="/healthz 200 again")
        stop(tree, proc)
        for f in sim.files().values():
            assert [h["status"] for h in f["history"]] == ["valid"], f


def test_idle_and_trickling_clients_stall_neither_endpoint_nor_pipeline(tree):
    files = 300
    port = free_port()
    # About 30 ms of CPU per file: the two script workers keep the machine busy for seconds.
    busy = ('local t = os.clock() + 0.03\nwhile os.clock() < t do end\n'
            'update_status("valid", 0)\n')
    with Sim(files=files, lease=600, user=USER, password=PASSWORD) as sim:
        proc = start(tree, sim, "127.0.0.1:%d" % port, script=busy)
        idle = [socket.create_connection(("127.0.0.1", port)) for _ in range(200)]
        stop_trickle = threading.Event()
        trickled = []

        def trickle():
            with socket.create_connection(("127.0.0.1", port)) as s:
                for ch in b"GET /metrics HTTP/1.1\r\nHost: x\r\n" * 10:
                    if stop_trickle.wait(1.0):
                        return
                    try:
                        s.sendall(bytes([ch]))
                    except OSError:
                        trickled.append("closed by the server")
                        return

        t = threading.Thread(target=trickle)
        t.start()
        try:
            worst = 0.0
            deadline = time.monotonic() + 120
            while sim.state(files=False)["pending"] > 0 and time.monotonic() < deadline:
                for path in ("/metrics", "/healthz"):
                    began = time.monotonic()
                    status, _ = get("http://127.0.0.1:%d%s" % (port, path), timeout=5)
                    worst = max(worst, time.monotonic() - began)
                    assert status == 200, path
                time.sleep(0.2)
            assert sim.state(files=False)["pending"] == 0
            assert worst < 1.0, worst
            wait_for(lambda: trickled, timeout=30, what="the trickler cut off")
        finally:
            stop_trickle.set()
            t.join()
            for s in idle:
                s.close()
        stop(tree, proc)


def test_example_alert_rules_and_scrape_config_check():
    # alerts_test.yml: when each shipped alert fires (within minutes of its fault).
    for args in (["check", "rules", os.path.join(EXAMPLES, "alerts.yml")],
                 ["test", "rules", os.path.join(EXAMPLES, "alerts_test.yml")],
                 ["check", "config", os.path.join(EXAMPLES, "prometheus.yml")]):
        r = subprocess.run(["promtool", *args], capture_output=True, text=True)
        assert r.returncode == 0, r.stdout + r.stderr


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def test_out_of_descriptors_healthz_answers_503_without_spinning(tree):
    """A script takes every descriptor the process may have (RLIMIT_NOFILE lowered on the
    running daemon) and holds them for a few seconds: /healthz is answered 503 on the
    listener's spare descriptor, clients beyond it wait without the listener polling in a
    busy loop, and once the script lets go the endpoint answers 200 again."""
    import resource
    port = free_port()
    url = "http://127.0.0.1:%d/healthz" % port
    hold = ('local socket = require("socket")\n'
            'local held = {}\n'
            'while true do\n'
            '  local f = io.open("/dev/null")\n'
            '  if not f then break end\n'
            '  held[#held + 1] = f\n'
            'end\n'
            'socket.sleep(6)\n'
            'for _, f in ipairs(held) do f:close() end\n'
            'update_status("valid", 0)\n')
    with Sim(user=USER, password=PASSWORD) as sim:
        proc = start(tree, sim, "127.0.0.1:%d" % port, script=hold, routines=1)
        _, hard = resource.prlimit(proc.pid, resource.RLIMIT_NOFILE)
        resource.prlimit(proc.pid, resource.RLIMIT_NOFILE, (256, hard))
        [file_id] = sim.add_files(count=1)
        status, body = wait_for(
            lambda: (lambda r: r if "no file descriptor left" in r[1] else None)(get(url)),
            what="/healthz refused for want of descriptors")
        assert status == 503, body
        # One client silent on the spare descriptor, one waiting behind it.
        silent = socket.create_connection(("127.0.0.1", port))
        waiting = socket.create_connection(("127.0.0.1", port))
        try:
            cpu_before, began = cpu_seconds(proc.pid), time.monotonic()
            sim.wait_for(lambda st: st["counts"].get("valid", 0) == 1, timeout=60)
            elapsed = time.monotonic() - began
            used = cpu_seconds(proc.pid) - cpu_before
            assert used < 0.25 * elapsed, (used, elapsed)
        finally:
            silent.close()
            waiting.close()
        status, body = wait_for(lambda: (lambda r: r if r[0] == 200 else None)(get(url)),
                                what="/healthz 200 again")
        assert file_id is not None
        stop(tree, proc)
