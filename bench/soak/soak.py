"""A soak of the daemon under faults: runs it for MINUTES against the simulator
and checks that nothing grows and that every file gets exactly one verdict.

Usage: soak.py BUILD_DIR MINUTES OUT_DIR

The daemon (MaxRoutines 8) validates files that the harness keeps adding to a
transfer-server simulator, with two scripts taking turns by file name:
  - examples/scripts/icap-scan.lua (its URL and a passphrase set) against a
    private c-icap with ClamAV: clean files, EICAR files, protected files
    (clean and EICAR inside);
  - a script using json, sqlite3 and socket.http against a loopback service.
Meanwhile one fault every few seconds (5xx, 401, a closed connection, a slow
answer) hits the simulator's query or update, and the simulator is restarted
every few minutes (its files, leases and histories kept in a snapshot, as a
server keeps its database).

Every 10 s it samples the daemon's RSS, open descriptors, threads and CPU use
into OUT_DIR/soak.csv, and draws OUT_DIR/soak.png. It passes when, after the
warm-up (5 minutes, or 40% of a shorter run), none of them grows: the median
of the last minute within 10% of the median of the first minute after the
warm-up (descriptors: or within 20, as each worker may hold a connection or
two; threads: within 4), and no upward trend (the fitted line over the window
rises by less than that too) -- RSS and CPU are judged in runs of 10 minutes or
more only, as they settle over minutes; and when every file added got exactly
one accepted final verdict, every EICAR copy "error" with its threat.

The private c-icap is taken from VALIDATOR_TEST_ICAP_HOST/PORT when set (the
test command starts one), else started here in OUT_DIR/cicap.
"""
import csv
import http.server
import json
import os
import random
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests"))
sys.path.insert(0, os.path.join(ROOT, "tests", "protected"))
from sim import Sim  # noqa: E402
import qln_writer  # noqa: E402

USER, PASSWORD = "soak", "soak-pass"
PASSPHRASE = "soak passphrase"
EICAR = (b"X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*")
CLK_TCK = os.sysconf("SC_CLK_TCK")
SAMPLE_S = 10
ADD_PER_S = 12           # files added per second, at most ...
MAX_PENDING = 150        # ... while fewer than this many wait on the server
FAULT_EVERY_S = 3        # one fault this often, on average
WORKERS = 8
SETTLED_S = 10 * 60      # runs at least this long judge RSS and CPU as well

DB_SCRIPT = """
local json = require("json")
local http = require("socket.http")
local sqlite3 = require("sqlite3")
if not soak_db then
  soak_db = sqlite3.new()
  soak_db:set_timeout(10000)
  assert(soak_db:open(%(db)s))
  assert(soak_db:query("CREATE TABLE IF NOT EXISTS seen (n INTEGER PRIMARY KEY, file_id TEXT, verdict TEXT)"))
end
local f = assert(io.open(env.Path, "rb"))
local doc = assert(json.decode(f:read("*a")))
f:close()
local body, headers, code = http.request(%(url)s, json.encode({file = env.FileId, n = doc.n}))
if code ~= 200 then error("checking service answered " .. tostring(code)) end
local answer = assert(json.decode(body))
-- One row per document: the database stays the same size however long the run.
assert(soak_db:query("INSERT OR REPLACE INTO seen VALUES (?, ?, ?)", doc.n, env.FileId, answer.verdict))
update_status(answer.verdict, env.Size)
"""

DISPATCH = """
-- Files under /db/ go to the database script, the others are scanned.
if string.find(env.Path, "/db/", 1, true) then
  dofile(%(db)s)
else
  dofile(%(icap)s)
end
"""


def lua_quote(text):
    return json.dumps(text)  # a JSON string is a valid Lua string for these paths


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class CheckingService:
    """POST with {"file", "n"}: answers {"verdict": "valid"}, counting requests."""

    def __init__(self):
        self.count = 0
        outer = self
        lock = threading.Lock()

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers["Content-Length"]))
                json.loads(body)
                with lock:
                    outer.count += 1
                out = b'{"verdict": "valid"}'
                self.send_response(200)
                self.send_header("Content-Length", str(len(out)))
                self.end_headers()
                self.wfile.write(out)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.url = "http://127.0.0.1:%d/check" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()


def make_corpus(directory):
    """The files the records point at: (path, kind) with kind clean, eicar or db."""
    rng = random.Random(7)
    corpus = []
    os.makedirs(os.path.join(directory, "scan"))
    os.makedirs(os.path.join(directory, "db"))

    def put(name, data, kind, sub="scan"):
        path = os.path.join(directory, sub, name)
        with open(path, "wb") as f:
            f.write(data)
        corpus.append((path, kind))

    for i in range(120):
        put("clean-%03d.bin" % i, rng.randbytes(rng.randint(1024, 64 * 1024)), "clean")
    for i in range(4):
        put("big-%03d.bin" % i, rng.randbytes(rng.randint(64 * 1024, 1024 * 1024)), "clean")
    put("empty.bin", b"", "clean")
    for i in range(6):
        put("eicar-%d.com" % i, EICAR, "eicar")
    for i in range(12):
        plain = rng.randbytes(rng.randint(1024, 32 * 1024))
        put("protected-%02d.bin" % i, qln_writer.Protected(plain, PASSPHRASE.encode()).data_file(), "clean")
    for i in range(3):
        data = qln_writer.Protected(EICAR, PASSPHRASE.encode()).data_file()
        put("protected-eicar-%d.bin" % i, data, "eicar")
    for i in range(60):
        put("doc-%03d.json" % i, json.dumps({"n": i, "pad": "x" * rng.randint(0, 4000)}).encode(),
            "db", "db")
    return corpus


def start_cicap(out):
    host = os.environ.get("VALIDATOR_TEST_ICAP_HOST")
    port = os.environ.get("VALIDATOR_TEST_ICAP_PORT")
    if host and port:
        return host, port, None
    cicap_dir = os.path.join(out, "cicap")
    text = subprocess.run([os.path.join(ROOT, "tests", "servers", "cicap"), "start", cicap_dir],
                          check=True, capture_output=True, text=True).stdout
    env = dict(line[len("export "):].split("=", 1) for line in text.splitlines()
               if line.startswith("export "))
    return env["VALIDATOR_TEST_ICAP_HOST"], env["VALIDATOR_TEST_ICAP_PORT"], cicap_dir


def write_scripts(out, icap_host, icap_port, checker_url):
    icap_text = open(os.path.join(ROOT, "examples", "scripts", "icap-scan.lua")).read()
    url = "icap://%s:%s/virus_scan?allow204=on&sizelimit=off&mode=simple" % (icap_host, icap_port)
    icap_text = icap_text.replace(
        'local ICAP_URL = "icap://127.0.0.1:1344/virus_scan?allow204=on&sizelimit=off&mode=simple"',
        "local ICAP_URL = %s" % lua_quote(url))
    icap_text = icap_text.replace("local PASSPHRASE = nil",
                                  "local PASSPHRASE = %s" % lua_quote(PASSPHRASE))
    assert url in icap_text and PASSPHRASE in icap_text, "icap-scan.lua's settings moved"
    icap_path = os.path.join(out, "icap-scan.lua")
    db_path = os.path.join(out, "db-check.lua")
    main_path = os.path.join(out, "soak.lua")
    with open(icap_path, "w") as f:
        f.write(icap_text)
    with open(db_path, "w") as f:
        f.write(DB_SCRIPT % {"db": lua_quote(os.path.join(out, "seen.db")),
                             "url": lua_quote(checker_url)})
    with open(main_path, "w") as f:
        f.write(DISPATCH % {"db": lua_quote(db_path), "icap": lua_quote(icap_path)})
    return main_path


class Daemon:
    def __init__(self, build, out, script, sim_url):
        self.tree = os.path.join(out, "install")
        os.makedirs(os.path.join(self.tree, "bin"))
        os.makedirs(os.path.join(self.tree, "config"))
        exe = os.path.join(self.tree, "bin", "validator")
        shutil.copy2(os.path.join(build, "src", "cmd", "validator"), exe)
        self.log = os.path.join(out, "validator.log")
        with open(os.path.join(self.tree, "config", "validator.yaml"), "w") as f:
            f.write(f"""LuaFilePath: {script}
ValidatorID: soak
MaxRoutines: {WORKERS}
LogConfig:
  Filename: {self.log}
Servers:
- ID: 0
  Name: soak
  URL: {sim_url}
  User: {USER}
  Pass: {PASSWORD}
""")
        env = {k: v for k, v in os.environ.items() if not k.startswith("QUILLON")}
        self.stdout = open(os.path.join(out, "validator.stdout"), "w")
        self.proc = subprocess.Popen([exe], env=env, stdout=self.stdout,
                                     stderr=subprocess.STDOUT)

    def sample(self):
        pid = self.proc.pid
        status = {}
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                key, _, value = line.partition(":")
                status[key] = value.split()
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        cpu = (int(fields[11]) + int(fields[12])) / CLK_TCK
        return {"rss_kib": int(status["VmRSS"][0]), "threads": int(status["Threads"][0]),
                "fds": len(os.listdir(f"/proc/{pid}/fd")), "cpu_s": cpu}

    def stop(self, timeout=60):
        self.proc.send_signal(signal.SIGTERM)
        code = self.proc.wait(timeout)
        self.stdout.close()
        return code


class Simulator:
    """The simulator on a fixed port, restartable with its files kept."""

    def __init__(self, build, out):
        self.binary = os.path.join(build, "tools", "transfer-sim")
        self.snapshot = os.path.join(out, "sim-snapshot.json")
        self.port = free_port()
        self.sim = None
        self.restarts = 0
        self.start()
        self.url = self.sim.url

    def start(self):
        deadline = time.monotonic() + 30
        while True:  # the old socket may linger for a moment
            try:
                self.sim = Sim(lease=120, user=USER, password=PASSWORD, binary=self.binary,
                               port=self.port, args=["--persist", self.snapshot])
                return
            except Exception:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.5)

    def restart(self):
        self.sim.stop()
        self.restarts += 1
        self.start()


def fault():
    kind = random.choice(["500", "502", "503", "401", "close", "slow"])
    spec = {"on": random.choice(["query", "update"]), "count": 1}
    if kind == "close":
        spec["close"] = True
    elif kind == "slow":
        spec["delay_ms"] = random.randint(1000, 4000)
    else:
        spec["status"] = int(kind)
    return spec


def grows(values, allowance):
    """Whether a series grows: the median of its last minute (6 samples) exceeds the
    median of its first minute by more than the allowance, or the fitted line rises
    by more than that over the window. Medians, because one sample of RSS or of
    descriptors catches whatever the workers hold at that instant."""
    n = len(values)
    k = max(1, min(6, n // 3))
    first, last = statistics.median(values[:k]), statistics.median(values[-k:])
    if last - first > allowance:
        return True
    if n < 3:
        return False
    xs = range(n)
    mx, my = (n - 1) / 2, sum(values) / n
    slope = (sum((x - mx) * (y - my) for x, y in zip(xs, values))
             / sum((x - mx) ** 2 for x in xs))
    return slope * (n - 1) > allowance


def plot(rows, warmup_s, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    t = [r["t_s"] / 60 for r in rows]
    fig, axes = plt.subplots(2, 2, figsize=(11, 7), sharex=True)
    series = [("rss_kib", "RSS (MiB)", 1 / 1024), ("fds", "open descriptors", 1),
              ("threads", "threads", 1), ("cpu_pct", "CPU (% of one core)", 1)]
    for ax, (key, label, scale) in zip(axes.flat, series):
        ax.plot(t, [r[key] * scale for r in rows], marker=".")
        ax.axvline(warmup_s / 60, color="grey", linestyle="--")
        ax.set_ylabel(label)
        ax.set_ylim(bottom=0)
        ax.grid(True, alpha=0.3)
    for ax in axes[1]:
        ax.set_xlabel("minutes")
    fig.suptitle("validator soak: %d verdicts, warm-up to the dashed line" % rows[-1]["verdicts"])
    fig.tight_layout()
    fig.savefig(path, dpi=90)


def main():
    build, minutes, out = sys.argv[1], float(sys.argv[2]), sys.argv[3]
    # A stop request ends the run through the clean-up below.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    duration = minutes * 60
    warmup = min(300.0, 0.4 * duration)
    restart_every = min(240.0, max(40.0, duration / 3))
    random.seed(11)
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    corpus = make_corpus(os.path.join(out, "corpus"))
    icap_host, icap_port, cicap_dir = start_cicap(out)
    checker = CheckingService()
    script = write_scripts(out, icap_host, icap_port, checker.url)
    simulator = Simulator(build, out)
    daemon = Daemon(build, out, script, simulator.url)
    expected = {}  # file_id -> kind
    rows = []
    failures = []
    faults_sent = 0
    next_id = 0
    try:
        # Samples start once the daemon runs all its threads.
        deadline = time.monotonic() + 60
        while daemon.sample()["threads"] < WORKERS + 3:
            if time.monotonic() > deadline or daemon.proc.poll() is not None:
                raise RuntimeError("the daemon did not start; see " + daemon.log)
            time.sleep(0.1)
        start = time.monotonic()
        next_sample = start
        next_restart = start + restart_every
        last_cpu = None
        while time.monotonic() - start < duration:
            now = time.monotonic()
            if now >= next_restart:
                simulator.restart()
                next_restart = now + restart_every
            batch = []
            pending = simulator.sim.state(files=False)["pending"]
            for _ in range(ADD_PER_S if pending < MAX_PENDING else 0):
                path, kind = corpus[next_id % len(corpus)]
                file_id = "soak-%07d" % next_id
                next_id += 1
                batch.append({"file_id": file_id, "path": path, "size": os.path.getsize(path),
                              "session_uuid": "soak-session-%d" % (next_id // 50),
                              "ended_ago": 5})
                expected[file_id] = kind
            if batch:
                simulator.sim.add_files(files=batch)
            if random.random() < 1.0 / FAULT_EVERY_S:
                simulator.sim.faults(fault())
                faults_sent += 1
            if now >= next_sample:
                s = daemon.sample()
                s["t_s"] = round(now - start, 1)
                s["cpu_pct"] = (0.0 if last_cpu is None else
                                100 * (s["cpu_s"] - last_cpu[1]) / (now - last_cpu[0]))
                last_cpu = (now, s["cpu_s"])
                st = simulator.sim.state(files=False)
                s["verdicts"] = sum(v for k, v in st["counts"].items() if k != "to_be_validated")
                s["pending"] = st["pending"]
                rows.append(s)
                print("%6.0f s  rss %6.1f MiB  fds %3d  threads %3d  cpu %5.1f%%  verdicts %d"
                      "  pending %d" % (s["t_s"], s["rss_kib"] / 1024, s["fds"], s["threads"],
                                        s["cpu_pct"], s["verdicts"], s["pending"]), flush=True)
                next_sample += SAMPLE_S
            time.sleep(max(0.0, 1.0 - (time.monotonic() - now)))

        simulator.sim.clear_faults()
        simulator.sim.wait_for(lambda st: st["pending"] == 0, timeout=300, interval=0.5)
        code = daemon.stop()
        if code != 0:
            failures.append("the daemon ended with status %d" % code)
        state = simulator.sim.state()
    finally:
        if daemon.proc.poll() is None:
            daemon.proc.kill()
        simulator.sim.stop()
        checker.close()
        if cicap_dir:
            subprocess.run([os.path.join(ROOT, "tests", "servers", "cicap"), "stop", cicap_dir])

    with open(os.path.join(out, "soak.csv"), "w", newline="") as f:
        w = csv.DictWriter(f, fieldnames=["t_s", "rss_kib", "fds", "threads", "cpu_s", "cpu_pct",
                                          "verdicts", "pending"])
        w.writeheader()
        w.writerows(rows)
    plot(rows, warmup, os.path.join(out, "soak.png"))

    # Nothing grows after the warm-up. Memory and CPU settle only after several
    # minutes (each worker's Lua heap and malloc arena reach the largest files
    # only in time); a run shorter than SETTLED_S judges descriptors and
    # threads only, and prints the rest.
    window = [r for r in rows if r["t_s"] >= warmup]
    judged = [("fds", 2 * WORKERS + 4), ("threads", 4)]
    if duration >= SETTLED_S:
        judged.append(("rss_kib", 0))
    if len(window) < 2:
        failures.append("too few samples after the warm-up")
    else:
        for key, slack in judged:
            values = [r[key] for r in window]
            allowance = max(0.10 * statistics.median(values[:max(1, min(6, len(values) // 3))]),
                            slack)
            if grows(values, allowance):
                failures.append("%s grows after the warm-up: %s" % (key, values))
        cpu = [r["cpu_pct"] for r in window]
        if duration >= SETTLED_S and grows(cpu, max(0.10 * max(cpu), 5.0)):
            failures.append("CPU use grows after the warm-up: %s" % cpu)
        if duration < SETTLED_S:
            print("run shorter than %d minutes: RSS and CPU are shown, not judged"
                  % (SETTLED_S // 60))

    # Exactly one accepted final verdict per file; EICAR always rejected.
    files = {f["file_id"]: f for f in state["files"]}
    clean_errors = 0
    for file_id, kind in expected.items():
        f = files.get(file_id)
        if f is None:
            failures.append("%s is missing from the simulator" % file_id)
            continue
        finals = [h for h in f["history"] if h["status"] not in ("validating", "to_be_validated")]
        if len(finals) != 1:
            failures.append("%s (%s) has %d final verdicts: %s" % (file_id, f["path"],
                                                                   len(finals), finals))
            continue
        verdict = finals[0]
        if kind == "eicar" and (verdict["status"] != "error"
                                or "threat found" not in verdict["error_description"]):
            failures.append("EICAR copy %s (%s) was not rejected: %s" % (file_id, f["path"],
                                                                         verdict))
        if kind != "eicar" and verdict["status"] != "valid":
            clean_errors += 1

    kinds = {k: sum(1 for v in expected.values() if v == k) for k in ("clean", "eicar", "db")}
    print("\nsoak: %.0f min, %d files (%d scanned clean, %d EICAR, %d database), %d verdicts; "
          "%d faults injected, %d simulator restarts; %d clean files not valid; "
          "%d checking-service requests" % (minutes, len(expected), kinds["clean"], kinds["eicar"],
                                             kinds["db"], len(files), faults_sent,
                                             simulator.restarts, clean_errors, checker.count))
    if window:
        first, last = window[0], window[-1]
        print("after the warm-up (%.0f s): rss %.1f -> %.1f MiB, fds %d -> %d, threads %d -> %d, "
              "cpu %.1f%% -> %.1f%%" % (warmup, first["rss_kib"] / 1024, last["rss_kib"] / 1024,
                                         first["fds"], last["fds"], first["threads"],
                                         last["threads"], first["cpu_pct"], last["cpu_pct"]))
    print("samples: %s, plot: %s" % (os.path.join(out, "soak.csv"), os.path.join(out, "soak.png")))
    if failures:
        print("\nsoak FAILED:")
        for line in failures[:40]:
            print("  " + line)
        return 1
    print("soak passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
