"""Scan throughput end to end: the daemon with icap-scan.lua against c-icap+ClamAV, beside
c-icap-client run once per file at the same concurrency.

Usage: measure.py FILES   (environment: VALIDATOR, SIM, SCAN_ROUTINES, SCAN_RUNS, SCAN_CLIENT_RUNS,
                            SCAN_CLIENT_FILES, SCAN_PROTECTED, SCAN_CLIENT, SCAN_VARIANTS, BENCH_DIR)

Corpus (fresh random bytes for every run of every side): 85% 1-64 KiB, 10% 64 KiB-1 MiB,
3% empty, 2% the EICAR test file; sizes uniform within each class, order shuffled.

Figures per run:
  files/s, MiB/s   over the window from the first scan's start to the last verdict
  CPU s            of the validator process and of c-icap (all its processes), between the
                   start of the side and the moment every verdict is in; for the baseline also
                   the c-icap-client processes together
  latency          per file, from the start of its scan to its verdict: for the daemon from the
                   start of the script run to the call of update_status with the verdict (a
                   small wrapper around the shipped script records both), for the baseline the
                   life of the c-icap-client process; p50 and p99 over all files, and p99 over
                   the files under 64 KiB
  peak RSS         of the validator (VmHWM)
Checks: every file got exactly one verdict; every EICAR copy was rejected (a threat named),
every other file accepted. A failed check ends the benchmark with status 1.
"""
import concurrent.futures
import os
import random
import re
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests"))
sys.path.insert(0, os.path.join(ROOT, "tests", "protected"))
from sim import Sim  # noqa: E402

USER, PASSWORD = "bench", "bench-pass"
CLK_TCK = os.sysconf("SC_CLK_TCK")
EICAR = rb"X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"
PASSPHRASE = "bench-scan-passphrase"
SERVICE = "virus_scan?allow204=on&sizelimit=off&mode=simple"
KIB, MIB = 1024, 1024 * 1024


class BenchError(Exception):
    pass


# ---- processes

def proc_cpu(pid, children=False):
    """utime + stime (and the reaped children's with `children`) of one process, in seconds."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return 0.0
    ticks = int(fields[11]) + int(fields[12])
    if children:
        ticks += int(fields[13]) + int(fields[14])
    return ticks / CLK_TCK


def proc_minflt(pid):
    """Minor page faults of one process so far (every thread)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return int(f.read().rsplit(")", 1)[1].split()[7])
    except OSError:
        return 0


def proc_status(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])  # kB
    return 0


def cicap_cpu(main_pid):
    """CPU seconds of c-icap: its main process (with reaped children) and its live children."""
    total = proc_cpu(main_pid, children=True)
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        if ppid == main_pid:
            total += proc_cpu(int(entry))
    return total


class Cicap:
    def __init__(self, workdir):
        self.dir = os.path.join(workdir, "cicap")
        out = subprocess.run([os.path.join(ROOT, "tests", "servers", "cicap"), "start", self.dir],
                             check=True, capture_output=True, text=True).stdout
        env = dict(re.findall(r"export (\w+)=(\S+)", out))
        self.host = env["VALIDATOR_TEST_ICAP_HOST"]
        self.port = int(env["VALIDATOR_TEST_ICAP_PORT"])
        with open(os.path.join(self.dir, "run", "c-icap.pid")) as f:
            self.pid = int(f.read().strip())

    def cpu(self):
        return cicap_cpu(self.pid)

    def script(self, protected, variant="keepalive"):
        return script_text(self, protected, variant)

    def stop(self):
        subprocess.run([os.path.join(ROOT, "tests", "servers", "cicap"), "stop", self.dir],
                       check=False)


class Clamd:
    """A private clamd of tests/servers/clamd; `threads` is its MaxThreads. Its temporary
    files (INSTREAM data) go to the work directory, on /dev/shm when the bench runs there."""

    def __init__(self, workdir, name, threads):
        self.dir = os.path.join(workdir, name)
        env = dict(os.environ, CLAMD_THREADS=str(threads), CLAMD_QUEUE="256",
                   CLAMD_TMPDIR=os.path.join(self.dir, "tmp"))
        out = subprocess.run([os.path.join(ROOT, "tests", "servers", "clamd"), "start", self.dir],
                             check=True, capture_output=True, text=True, env=env).stdout
        found = dict(re.findall(r"export (\w+)=(\S+)", out))
        self.unix = found["VALIDATOR_TEST_CLAMD_UNIX"]
        self.conf = found["VALIDATOR_TEST_CLAMD_CONF"]
        with open(os.path.join(self.dir, "run", "clamd.pid")) as f:
            self.pid = int(f.read().strip())

    def cpu(self):
        return proc_cpu(self.pid)

    def stop(self):
        subprocess.run([os.path.join(ROOT, "tests", "servers", "clamd"), "stop", self.dir],
                       check=False)


# ---- corpus

def sizes_for(n, rng):
    """(kind, size) for n files: 85% small, 10% medium, 3% empty, 2% EICAR."""
    eicar = max(1, round(n * 0.02))
    empty = round(n * 0.03)
    medium = round(n * 0.10)
    small = n - eicar - empty - medium
    kinds = (["eicar"] * eicar + ["empty"] * empty + ["medium"] * medium + ["small"] * small)
    rng.shuffle(kinds)
    out = []
    for k in kinds:
        if k == "eicar":
            out.append((k, len(EICAR)))
        elif k == "empty":
            out.append((k, 0))
        elif k == "medium":
            out.append((k, rng.randint(64 * KIB, MIB)))
        else:
            out.append((k, rng.randint(KIB, 64 * KIB)))
    return out


def write_corpus(directory, n, seed, protected=False):
    """Writes n files of fresh random bytes; returns {name: (kind, plaintext size)}."""
    os.makedirs(directory)
    rng = random.Random(seed)
    if protected:
        from qln_writer import Protected
    manifest = {}
    for i, (kind, size) in enumerate(sizes_for(n, rng)):
        name = f"f{i:06d}.bin"
        data = EICAR if kind == "eicar" else os.urandom(size)
        if protected:
            data = Protected(data, PASSPHRASE.encode(), "sha256",
                             random.Random(rng.getrandbits(64))).data_file()
        with open(os.path.join(directory, name), "wb") as f:
            f.write(data)
        manifest[name] = (kind, size)
    return manifest


# ---- figures

def percentile(values, q):
    if not values:
        return float("nan")
    s = sorted(values)
    return s[min(len(s) - 1, max(0, int(round(q / 100 * len(s) + 0.5)) - 1))]


def figures(manifest, window, lat, cpu_side, cpu_cicap, rss_kib=None, cpu_clients=None,
            faults=None):
    n = len(manifest)
    total = sum(size for _, size in manifest.values())
    small = [lat[name] for name, (kind, size) in manifest.items() if size < 64 * KIB and name in lat]
    return {
        "files_s": n / window,
        "mib_s": total / MIB / window,
        "seconds": window,
        "cpu_side": cpu_side,
        "cpu_cicap": cpu_cicap,
        "cpu_clients": cpu_clients,
        "cpu_ms_file": cpu_side * 1000 / n,
        "cicap_ms_file": cpu_cicap * 1000 / n,
        "p50": percentile(list(lat.values()), 50) * 1000,
        "p99": percentile(list(lat.values()), 99) * 1000,
        "p99_small": percentile(small, 99) * 1000,
        "rss_mib": rss_kib / 1024 if rss_kib is not None else None,
        "faults_file": faults / n if faults is not None else None,
    }


# ---- the daemon

# Shadows update_status for the shipped script's own calls (icap's progress reports
# go to the global one) and logs when the verdict was given.
WRAPPER = """local bench_clock = require("socket").gettime
local bench_start = bench_clock()
local bench_update = update_status
local function update_status(status, ...)
  if status ~= "validating" then
    kqlog(string.format("bench-scan %.6f %.6f", bench_start, bench_clock()))
  end
  return bench_update(status, ...)
end
"""


# The scripts a daemon cell runs: the shipped example with its service set (keepalive
# off or on), or the request-per-file baseline that the example was before the set.
VARIANTS = {
    "set": ("examples/scripts/icap-scan.lua", {"KEEPALIVE": "false"}),
    "keepalive": ("examples/scripts/icap-scan.lua", {"KEEPALIVE": "true"}),
    "nopreview": ("examples/scripts/icap-scan.lua", {"KEEPALIVE": "true", "PREVIEW": "false"}),
    "request": ("bench/scan/request-scan.lua", {}),
    "floor": ("bench/scan/floor-scan.lua", {}),
}


def script_text(cicap, protected, variant="keepalive"):
    path, settings = VARIANTS[variant]
    with open(os.path.join(ROOT, path)) as f:
        text = f.read()
    if variant == "floor":
        return WRAPPER + text
    for name, value in settings.items():
        text, count = re.subn(rf"(?m)^local {name} = .*$", f"local {name} = {value}", text)
        if count != 1:
            raise BenchError(f"{path}: no {name} line to set")
    url = f"icap://{cicap.host}:{cicap.port}/{SERVICE}"
    text, count = re.subn(r'(?m)^local ICAP_URL = ".*"$', f'local ICAP_URL = "{url}"', text)
    if count != 1:
        raise BenchError("icap-scan.lua: no ICAP_URL line to set")
    if protected:
        text, count = re.subn(r"(?m)^local PASSPHRASE = nil$",
                              f'local PASSPHRASE = "{PASSPHRASE}"', text)
        if count != 1:
            raise BenchError("icap-scan.lua: no PASSPHRASE line to set")
    return WRAPPER + text


def check_verdicts(state, manifest, corpus):
    """Every file exactly one verdict, EICAR rejected, the rest accepted."""
    bad = []
    seen = 0
    for f in state["files"]:
        name = os.path.basename(f.get("path") or f.get("file_path") or "")
        if name not in manifest:
            continue
        seen += 1
        verdicts = [h for h in f["history"] if h["status"] != "validating"]
        kind = manifest[name][0]
        if len(verdicts) != 1:
            bad.append(f"{name}: {len(verdicts)} verdicts")
            continue
        v = verdicts[0]
        if kind == "eicar":
            if v["status"] != "error" or "threat found" not in v.get("error_description", ""):
                bad.append(f"{name} (EICAR): {v['status']} {v.get('error_description', '')!r}")
        elif v["status"] != "valid":
            bad.append(f"{name} ({kind}): {v['status']} {v.get('error_description', '')!r}")
    if seen != len(manifest):
        bad.append(f"{seen} of {len(manifest)} files in the simulator's state")
    if bad:
        raise BenchError("wrong verdicts:\n  " + "\n  ".join(bad[:20]))


def run_daemon(workdir, cicap, manifest, corpus, routines, protected, variant="keepalive"):
    tree = os.path.join(workdir, "daemon")
    os.makedirs(os.path.join(tree, "bin"))
    os.makedirs(os.path.join(tree, "config"))
    exe = os.path.join(tree, "bin", "validator")
    shutil.copy2(os.environ["VALIDATOR"], exe)
    script = os.path.join(tree, "scan.lua")
    with open(script, "w") as f:
        f.write(cicap.script(protected, variant))
    log = os.path.join(tree, "validator.log")
    n = len(manifest)
    with Sim(dir=corpus, lease=3600, user=USER, password=PASSWORD, binary=os.environ["SIM"]) as sim:
        with open(os.path.join(tree, "config", "validator.yaml"), "w") as f:
            f.write(f"""LuaFilePath: {script}
MaxRoutines: {routines}
LogConfig:
  Filename: {log}
Servers:
- ID: 0
  Name: bench
  URL: {sim.url}
  User: {USER}
  Pass: {PASSWORD}
""")
        env = {k: v for k, v in os.environ.items() if not k.startswith("QUILLON")}
        cicap0 = cicap.cpu()
        started = time.monotonic()
        proc = subprocess.Popen([exe], env=env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        try:
            while True:
                counts = sim.state(files=False)["counts"]
                if counts.get("valid", 0) + counts.get("error", 0) >= n:
                    break
                if proc.poll() is not None:
                    raise BenchError(f"the daemon ended with status {proc.returncode}")
                if time.monotonic() - started > 3600:
                    raise BenchError("the daemon did not finish within an hour")
                time.sleep(0.05)
            cpu = proc_cpu(proc.pid)
            faults = proc_minflt(proc.pid)
            cicap_used = cicap.cpu() - cicap0
            rss = proc_status(proc.pid, "VmHWM")
            state = sim.state(files=True)
        finally:
            proc.terminate()
            proc.wait(60)
    check_verdicts(state, manifest, corpus)
    lat = {}
    first, last = float("inf"), 0.0
    pattern = re.compile(r'msg="bench-scan ([0-9.]+) ([0-9.]+)".*?Path=("(?:[^"\\]|\\.)*"|\S+)')
    with open(log) as f:
        for line in f:
            m = pattern.search(line)
            if not m:
                continue
            t0, t1 = float(m.group(1)), float(m.group(2))
            name = os.path.basename(m.group(3).strip('"'))
            lat[name] = t1 - t0
            first, last = min(first, t0), max(last, t1)
    if len(lat) != n:
        raise BenchError(f"{len(lat)} timed verdicts in the log for {n} files")
    return figures(manifest, last - first, lat, cpu, cicap_used, rss_kib=rss, faults=faults)


# ---- the baseline: c-icap-client once per file

def run_client(cicap, manifest, corpus, routines):
    names = sorted(manifest)
    lat = {}
    verdicts = {}

    def scan(name):
        t0 = time.monotonic()
        p = subprocess.run(["c-icap-client", "-i", cicap.host, "-p", str(cicap.port), "-s", SERVICE,
                            "-f", os.path.join(corpus, name), "-req", "http://bench.test/upload",
                            "-v"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE, text=True, errors="replace")
        t1 = time.monotonic()
        threat = re.search(r"(?mi)^\s*X-Infection-Found:.*Threat=([^;]+)", p.stderr)
        # 204, or (for an empty file) c-icap's 200 that returns the request unchanged
        clean = re.search(r"ICAP/1\.0 20[04]", p.stderr)
        return name, t0, t1, ("threat" if threat else "clean" if clean and p.returncode == 0
                              else f"failed ({p.returncode}): {p.stderr[-300:]!r}")

    usage0 = resource.getrusage(resource.RUSAGE_CHILDREN)
    cicap0 = cicap.cpu()
    first, last = float("inf"), 0.0
    with concurrent.futures.ThreadPoolExecutor(routines) as pool:
        for name, t0, t1, verdict in pool.map(scan, names):
            lat[name] = t1 - t0
            verdicts[name] = verdict
            first, last = min(first, t0), max(last, t1)
    cicap_used = cicap.cpu() - cicap0
    usage1 = resource.getrusage(resource.RUSAGE_CHILDREN)
    clients = (usage1.ru_utime - usage0.ru_utime) + (usage1.ru_stime - usage0.ru_stime)
    bad = [f"{name} ({manifest[name][0]}): {v}" for name, v in verdicts.items()
           if v != ("threat" if manifest[name][0] == "eicar" else "clean")]
    if bad:
        raise BenchError("c-icap-client: wrong verdicts:\n  " + "\n  ".join(bad[:20]))
    return figures(manifest, last - first, lat, clients, cicap_used, cpu_clients=clients)


# ---- clamd: the module path, and clamd scanning the corpus directly

class ClamdSet:
    """Several clamds: the daemon's script sends each file to one of them, chosen by a hash
    of its file id (one clamd: always that one)."""

    def __init__(self, clamds):
        self.clamds = clamds

    def cpu(self):
        return sum(c.cpu() for c in self.clamds)

    def script(self, protected, variant=None):  # noqa: ARG002 (one script for clamd)
        with open(os.path.join(ROOT, "examples", "scripts", "clamd-scan.lua")) as f:
            text = f.read()
        addresses = ", ".join(f'"{c.unix}"' for c in self.clamds)
        pick = (f"local CLAMD = ({{ {addresses} }})[(function(s) local h = 0 for i = 1, #s do "
                f"h = (h * 31 + s:byte(i)) % 65536 end return h end)(env.FileId) "
                f"% {len(self.clamds)} + 1]")
        text, count = re.subn(r'(?m)^local CLAMD = ".*"$', lambda _: pick, text)
        if count != 1:
            raise BenchError("clamd-scan.lua: no CLAMD line to set")
        if protected:
            text, count = re.subn(r"(?m)^local PASSPHRASE = nil$",
                                  f'local PASSPHRASE = "{PASSPHRASE}"', text)
            if count != 1:
                raise BenchError("clamd-scan.lua: no PASSPHRASE line to set")
        return WRAPPER + text


CLAMDSCAN_LINE = re.compile(r"^(.*): (?:(OK)|(.+) (FOUND|ERROR))$")


def clamdscan_verdicts(output, verdicts):
    for line in output.splitlines():
        m = CLAMDSCAN_LINE.match(line)
        if m:
            verdicts[os.path.basename(m.group(1))] = (
                "clean" if m.group(2) else "threat" if m.group(4) == "FOUND" else line)


def check_clamdscan(manifest, verdicts, who):
    bad = [f"{name} ({kind}): {verdicts.get(name, 'no verdict')}"
           for name, (kind, _) in manifest.items()
           if verdicts.get(name) != ("threat" if kind == "eicar" else "clean")]
    if bad:
        raise BenchError(f"{who}: wrong verdicts:\n  " + "\n  ".join(bad[:20]))


def run_clamd_direct(workdir, clamds, manifest, corpus):
    """clamdscan --multiscan --fdpass, one per clamd at once, each over its share of the
    corpus (hard links in a folder of its own): the scanner's own rate."""
    names = sorted(manifest)
    shares = []
    for i, c in enumerate(clamds):
        share = os.path.join(workdir, f"share-{i}")
        os.makedirs(share)
        for name in names[i::len(clamds)]:
            os.link(os.path.join(corpus, name), os.path.join(share, name))
        shares.append(share)
    usage0 = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu0 = sum(c.cpu() for c in clamds)
    started = time.monotonic()
    procs = [subprocess.Popen(["clamdscan", f"--config-file={c.conf}", "--multiscan", "--fdpass",
                               "--no-summary", share], stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, text=True)
             for c, share in zip(clamds, shares)]
    outputs = [p.communicate()[0] for p in procs]
    window = time.monotonic() - started
    for p, out in zip(procs, outputs):
        if p.returncode not in (0, 1):  # 1: something found
            raise BenchError(f"clamdscan --multiscan ended with {p.returncode}: {out[-500:]}")
    cpu = sum(c.cpu() for c in clamds) - cpu0
    usage1 = resource.getrusage(resource.RUSAGE_CHILDREN)
    clients = (usage1.ru_utime - usage0.ru_utime) + (usage1.ru_stime - usage0.ru_stime)
    # In this mode clamdscan prints only what it found (or failed on): the rest is clean.
    verdicts = {name: "clean" for name in names}
    for out in outputs:
        clamdscan_verdicts(out, verdicts)
    for share in shares:
        shutil.rmtree(share, ignore_errors=True)
    check_clamdscan(manifest, verdicts, "clamdscan --multiscan")
    return figures(manifest, window, {}, clients, cpu, cpu_clients=clients)


def run_clamdscan_per_file(clamd, manifest, corpus, routines):
    """clamdscan once per file (--fdpass), `routines` at a time."""
    names = sorted(manifest)
    lat, verdicts = {}, {}

    def scan(name):
        t0 = time.monotonic()
        p = subprocess.run(["clamdscan", f"--config-file={clamd.conf}", "--fdpass", "--no-summary",
                            os.path.join(corpus, name)], stdin=subprocess.DEVNULL,
                           capture_output=True, text=True, errors="replace")
        return name, t0, time.monotonic(), p.stdout

    usage0 = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu0 = clamd.cpu()
    first, last = float("inf"), 0.0
    with concurrent.futures.ThreadPoolExecutor(routines) as pool:
        for name, t0, t1, out in pool.map(scan, names):
            lat[name] = t1 - t0
            clamdscan_verdicts(out, verdicts)
            first, last = min(first, t0), max(last, t1)
    cpu = clamd.cpu() - cpu0
    usage1 = resource.getrusage(resource.RUSAGE_CHILDREN)
    clients = (usage1.ru_utime - usage0.ru_utime) + (usage1.ru_stime - usage0.ru_stime)
    check_clamdscan(manifest, verdicts, "clamdscan per file")
    return figures(manifest, last - first, lat, clients, cpu, cpu_clients=clients)


# ---- memory: many workers, every module loaded

MODULES = ["json", "lfs", "unprotect", "ltn12", "mime", "socket", "socket.ftp", "socket.headers",
           "socket.http", "socket.smtp", "socket.tp", "socket.url", "icap", "mysql", "sqlite3",
           "clamd"]


def run_memory(workdir, workers, files):
    """RSS of the daemon whose `workers` script workers have each loaded every module and
    validated files (a trivial verdict), once all files are done."""
    tree = os.path.join(workdir, "memory")
    corpus = os.path.join(tree, "files")
    os.makedirs(corpus)
    os.makedirs(os.path.join(tree, "bin"))
    os.makedirs(os.path.join(tree, "config"))
    for i in range(files):
        with open(os.path.join(corpus, f"m{i:05d}"), "wb") as f:
            f.write(os.urandom(1024))
    exe = os.path.join(tree, "bin", "validator")
    shutil.copy2(os.environ["VALIDATOR"], exe)
    script = os.path.join(tree, "script.lua")
    with open(script, "w") as f:
        f.write("".join(f'require("{m}")\n' for m in MODULES))
        f.write('update_status("valid", env.Size)\n')
    with Sim(dir=corpus, lease=3600, user=USER, password=PASSWORD, binary=os.environ["SIM"]) as sim:
        with open(os.path.join(tree, "config", "validator.yaml"), "w") as f:
            f.write(f"""LuaFilePath: {script}
MaxRoutines: {workers}
LogConfig:
  Filename: {tree}/validator.log
Servers:
- ID: 0
  Name: bench
  URL: {sim.url}
  User: {USER}
  Pass: {PASSWORD}
""")
        env = {k: v for k, v in os.environ.items() if not k.startswith("QUILLON")}
        proc = subprocess.Popen([exe], env=env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + 600
            while True:
                counts = sim.state(files=False)["counts"]
                if counts.get("valid", 0) >= files:
                    break
                if counts.get("error", 0) or proc.poll() is not None:
                    raise BenchError(f"memory run: {counts}, daemon status {proc.poll()}")
                if time.monotonic() > deadline:
                    raise BenchError("memory run: not done within 600 s")
                time.sleep(0.05)
            rss = proc_status(proc.pid, "VmRSS")
            peak = proc_status(proc.pid, "VmHWM")
        finally:
            proc.terminate()
            proc.wait(60)
    shutil.rmtree(tree, ignore_errors=True)
    return rss / 1024, peak / 1024


# ---- the table

def median_run(runs):
    """The run with the median files/s."""
    return sorted(runs, key=lambda r: r["files_s"])[len(runs) // 2]


def fmt_row(label, r):
    rss = f"{r['rss_mib']:7.1f}" if r["rss_mib"] is not None else "      -"
    faults = f"{r['faults_file']:7.1f}" if r["faults_file"] is not None else "      -"
    return (f"{label:<44} {r['files_s']:8.1f} {r['mib_s']:7.2f} {r['cpu_side']:8.2f} "
            f"{r['cpu_ms_file']:7.2f} {r['cpu_cicap']:8.2f} {r['cicap_ms_file']:7.2f} "
            f"{100 * r['cpu_ms_file'] / r['cicap_ms_file'] if r['cicap_ms_file'] else 0:5.1f}% "
            f"{r['p50']:7.1f} {r['p99']:8.1f} "
            f"{r['p99_small']:8.1f} {rss} {faults}")


def print_ratios(rows, clamd_procs):
    """The paths' rates as shares of the scanners' own."""
    by_side = {}
    for label, side, k, r in rows:
        by_side.setdefault(side, []).append((k, label, r))
    limit = by_side.get("clamd-limit")
    direct = by_side.get("clamd-direct")
    if limit:
        rate = limit[0][2]["files_s"]
        print(f"ratio to the scanner's limit ({clamd_procs} clamds, clamdscan --multiscan "
              f"--fdpass: {rate:.0f} files/s):")
        for side in ("daemon", "daemon-clamd", "daemon-clamds"):
            for k, label, r in by_side.get(side, []):
                print(f"  {label:<44} {r['files_s'] / rate:5.2f}")
    if direct and by_side.get("daemon-clamd"):
        rate = direct[0][2]["files_s"]
        best = max(by_side["daemon-clamd"], key=lambda x: x[2]["files_s"])
        print(f"clamd module, one clamd: best {best[2]['files_s']:.0f} files/s ({best[1]}) = "
              f"{best[2]['files_s'] / rate:.2f} x clamdscan --multiscan --fdpass ({rate:.0f})")
        per_file = {k: r for k, _, r in by_side.get("clamdscan", [])}
        for k, label, r in by_side["daemon-clamd"]:
            if k in per_file:
                print(f"  {label:<44} {r['files_s'] / per_file[k]['files_s']:6.1f} x clamdscan "
                      f"per file at {k}")


def main():
    # SIGTERM ends the run through the clean-up below (c-icap stopped, files removed)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    n = int(sys.argv[1])
    routines = [int(x) for x in os.environ.get("SCAN_ROUTINES", "1 2 5 16").split()]
    runs = int(os.environ.get("SCAN_RUNS", "1"))
    client_runs = int(os.environ.get("SCAN_CLIENT_RUNS", str(runs)))
    client_files = int(os.environ.get("SCAN_CLIENT_FILES", str(n)))
    do_protected = os.environ.get("SCAN_PROTECTED", "1") != "0"
    do_client = os.environ.get("SCAN_CLIENT", "1") != "0"
    variants = os.environ.get("SCAN_VARIANTS", "request set keepalive").split()
    if not variants or any(v not in VARIANTS for v in variants):
        print(f"bench/scan: SCAN_VARIANTS: each one of {' '.join(VARIANTS)}", file=sys.stderr)
        sys.exit(2)
    do_clamd = os.environ.get("SCAN_CLAMD", "1") != "0"
    do_icap = os.environ.get("SCAN_ICAP", "1") != "0"
    clamd_routines = [int(x) for x in
                      os.environ.get("SCAN_CLAMD_ROUTINES", " ".join(map(str, routines))).split()]
    cores = os.cpu_count() or 1
    clamd_procs = int(os.environ.get("SCAN_CLAMD_PROCS", str(cores)))
    clamd_proc_threads = int(os.environ.get("SCAN_CLAMD_PROC_THREADS", "4"))
    clamd_threads = int(os.environ.get("SCAN_CLAMD_THREADS", str(max(cores, 4))))
    base = os.environ.get("BENCH_DIR") or ("/dev/shm" if os.access("/dev/shm", os.W_OK) else None)
    workdir = tempfile.mkdtemp(prefix="quillon-bench-scan-", dir=base)
    seed = int.from_bytes(os.urandom(4), "big")
    load0 = os.getloadavg()
    rows = []
    memory = None
    cicap = None
    clamds = []
    try:
        cicap = Cicap(workdir)
        cells = []
        if do_clamd:
            # one clamd with many threads; and one clamd per core, the scanner's limit
            clamds.append(Clamd(workdir, "clamd", clamd_threads))
            for i in range(clamd_procs):
                clamds.append(Clamd(workdir, f"clamd-{i}", clamd_proc_threads))
            one_clamd, many_clamds = ClamdSet(clamds[:1]), ClamdSet(clamds[1:])
            cells.append((f"clamd x{clamd_procs} direct (clamdscan --multiscan)", "clamd-limit",
                          clamd_procs, False, None))
            cells.append(("clamd direct (clamdscan --multiscan --fdpass)", "clamd-direct", 1,
                          False, None))
            for k in clamd_routines:
                cells.append((f"validator+clamd, MaxRoutines {k}", "daemon-clamd", k, False, None))
                if do_client:
                    cells.append((f"clamdscan per file x{k}", "clamdscan", k, False, None))
            k = clamd_routines[-1]
            cells.append((f"validator+clamd x{clamd_procs}, MaxRoutines {k}", "daemon-clamds", k,
                          False, None))
        for k in routines if do_icap else []:
            for variant in variants:
                cells.append((f"validator {k}, {variant}", "daemon", k, False, variant))
            if do_client:
                cells.append((f"c-icap-client x{k}", "client", k, False, None))
        if do_protected and do_icap:
            k = 5 if 5 in routines else routines[-1]
            cells.append((f"validator {k}, protected", "daemon", k, True, variants[-1]))
        for label, side, k, protected, variant in cells:
            results = []
            for r in range(client_runs if side in ("client", "clamdscan") else runs):
                seed += 1
                corpus = os.path.join(workdir, "corpus")
                manifest = write_corpus(
                    corpus, client_files if side in ("client", "clamdscan") else n, seed,
                    protected=protected)
                try:
                    if side == "daemon":
                        res = run_daemon(os.path.join(workdir, f"run-{seed}"), cicap, manifest,
                                         corpus, k, protected, variant)
                    elif side == "daemon-clamd":
                        res = run_daemon(os.path.join(workdir, f"run-{seed}"), one_clamd,
                                         manifest, corpus, k, protected, None)
                    elif side == "daemon-clamds":
                        res = run_daemon(os.path.join(workdir, f"run-{seed}"), many_clamds,
                                         manifest, corpus, k, protected, None)
                    elif side == "clamd-limit":
                        res = run_clamd_direct(workdir, many_clamds.clamds, manifest, corpus)
                    elif side == "clamd-direct":
                        res = run_clamd_direct(workdir, one_clamd.clamds, manifest, corpus)
                    elif side == "clamdscan":
                        res = run_clamdscan_per_file(one_clamd.clamds[0], manifest, corpus, k)
                    else:
                        res = run_client(cicap, manifest, corpus, k)
                finally:
                    shutil.rmtree(corpus, ignore_errors=True)
                    if not os.environ.get("SCAN_KEEP"):
                        shutil.rmtree(os.path.join(workdir, f"run-{seed}"), ignore_errors=True)
                print(fmt_row(f"  {label} #{r + 1}", res), file=sys.stderr, flush=True)
                results.append(res)
            rows.append((label, side, k, median_run(results)))
        memory_workers = int(os.environ.get("SCAN_MEMORY_WORKERS", "64"))
        memory = run_memory(workdir, memory_workers, 4 * memory_workers) if memory_workers else None
    except BenchError as e:
        print(f"bench/scan: {e}", file=sys.stderr)
        sys.exit(1)
    finally:
        if cicap:
            cicap.stop()
        for c in clamds:
            c.stop()
        if not os.environ.get("SCAN_KEEP"):
            shutil.rmtree(workdir, ignore_errors=True)
    load1 = os.getloadavg()
    print(f"scan: {n} files per run (85% 1-64 KiB, 10% 64 KiB-1 MiB, 3% empty, 2% EICAR), "
          f"c-icap + ClamAV, median of {runs} run(s)"
          + (f" (c-icap-client: {client_files} files, {client_runs} run(s))"
             if do_client and (client_runs != runs or client_files != n) else "")
          + "; every verdict checked")
    print(f"load average before {load0[0]:.2f}, after {load1[0]:.2f} ({os.cpu_count()} CPUs)")
    print(f"{'':<44} {'files/s':>8} {'MiB/s':>7} {'CPU s':>8} {'ms/file':>7} {'c-icap s':>8} "
          f"{'ms/file':>7} {'ratio':>6} "
          f"{'p50 ms':>7} {'p99 ms':>8} {'p99<64K':>8} {'RSS MiB':>7} {'flt/file':>7}")
    for label, _, _, r in rows:
        print(fmt_row(label, r))
    print("CPU s: the validator, or the c-icap-client / clamdscan processes together; "
          "c-icap s: the scanner (c-icap with all its processes, or the clamds) over the same "
          "run, then per file; ratio: the side's CPU per file over the scanner's; variants: "
          "request = one icap.request per file (the example before sets), set = "
          "icap.service_set, keepalive = the set with kept connections, nopreview = that "
          "without a preview, floor = no scanner (the file opened and its first bytes read); "
          "latency: scan start to verdict; "
          "flt/file: the validator's minor page faults per file (start-up included)")
    print_ratios(rows, clamd_procs)
    if memory:
        print(f"memory: {memory_workers} script workers, each with every module loaded: "
              f"RSS {memory[0]:.1f} MiB (peak {memory[1]:.1f} MiB)")


if __name__ == "__main__":
    main()
