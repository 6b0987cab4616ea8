"""Measures the daemon end to end against the simulator, and the simulator alone.

Usage: measure.py BUILD_DIR FILES [--metrics ROUNDS]
       measure.py BUILD_DIR FILES --scale WORKERS SERVERS ROUNDS

With --scale, the daemon runs once for every pair of a script-worker count in WORKERS and a
server count in SERVERS (comma-separated lists, e.g. 1,8,64 and 1,4), ROUNDS times over, the
pairs interleaved in each round so that every figure sees the same machine. FILES are shared
out over the servers. The rate is taken between 10% and 90% of the verdicts: the start-up and
the last partial batch's wait for UpdateMaxInterval are outside it.

With --metrics, the daemon runs ROUNDS times with the metrics endpoint off and ROUNDS times with
it on (alternating) while Debian's prometheus scrapes it every second, and the CPU time per file
of both is printed.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests"))
from sim import Sim  # noqa: E402

USER, PASSWORD = "bench", "bench-pass"
CLK_TCK = os.sysconf("SC_CLK_TCK")


def proc_status(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])  # kB
    return 0


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


def simulator_alone(build, files):
    """The simulator's own rate for the Validator's traffic (query 25, update 25), measured
    with transfer-sim-load and no Validator running."""
    with Sim(files=files, lease=600, user=USER, password=PASSWORD,
             binary=os.path.join(build, "tools", "transfer-sim")) as sim:
        out = subprocess.run([os.path.join(build, "tools", "transfer-sim-load"), "--url", sim.url,
                              "--clients", "2", "--batch", "25", "--user", USER,
                              "--pass", PASSWORD, "--max-seconds", "120"],
                             capture_output=True, text=True, check=True).stdout
    m = re.search(r"([0-9.]+) requests/s, ([0-9.]+) files/s", out)
    return {"requests_per_s": m.group(1), "files_per_s": m.group(2)}


def free_port():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_prometheus(workdir, target):
    """Debian's prometheus on loopback, private config and data, scraping `target` every second."""
    port = free_port()
    os.makedirs(os.path.join(workdir, "data"))
    config = os.path.join(workdir, "prometheus.yml")
    with open(config, "w") as f:
        f.write("global:\n  scrape_interval: 1s\nscrape_configs:\n- job_name: v\n"
                f"  static_configs:\n  - targets: ['{target}']\n")
    return subprocess.Popen(["prometheus", "--config.file=" + config,
                             "--storage.tsdb.path=" + os.path.join(workdir, "data"),
                             "--web.listen-address=127.0.0.1:%d" % port, "--log.level=error"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def daemon(build, files, workdir, metrics_listen=None):
    os.makedirs(os.path.join(workdir, "bin"))
    os.makedirs(os.path.join(workdir, "config"))
    exe = os.path.join(workdir, "bin", "validator")
    shutil.copy2(os.path.join(build, "src", "cmd", "validator"), exe)
    script = os.path.join(workdir, "script.lua")
    with open(script, "w") as f:
        f.write('update_status("valid", 0)\n')
    with Sim(files=files, lease=600, user=USER, password=PASSWORD,
             binary=os.path.join(build, "tools", "transfer-sim")) as sim:
        with open(os.path.join(workdir, "config", "validator.yaml"), "w") as f:
            f.write(f"""LuaFilePath: {script}
LogConfig:
  Filename: {workdir}/validator.log
Servers:
- ID: 0
  Name: bench
  URL: {sim.url}
  User: {USER}
  Pass: {PASSWORD}
""")
        env = {k: v for k, v in os.environ.items() if not k.startswith("QUILLON")}
        env.pop("VALIDATOR_METRICS_LISTEN", None)
        prom = None
        if metrics_listen:
            env["VALIDATOR_METRICS_LISTEN"] = metrics_listen
            prom = start_prometheus(os.path.join(workdir, "prom"), metrics_listen)
        start = time.monotonic()
        proc = subprocess.Popen([exe], env=env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        half_rss = None
        half_at = None
        while True:
            valid = sim.state(files=False)["counts"].get("valid", 0)
            if half_rss is None and valid >= files // 2:
                half_rss = proc_status(proc.pid, "VmRSS")
                half_at = time.monotonic()
            if valid >= files:
                break
            if time.monotonic() - start > 600:
                raise SystemExit("the daemon did not finish within 600 s")
            time.sleep(0.02)
        end = time.monotonic()
        end_rss = proc_status(proc.pid, "VmRSS")
        peak = proc_status(proc.pid, "VmHWM")
        cpu = cpu_seconds(proc.pid)
        proc.terminate()
        code = proc.wait(60)
        if prom:
            prom.terminate()
            prom.wait(60)
    return {
        "seconds": end - start,
        "files_per_s": files / (end - start),
        "second_half_files_per_s": (files - files // 2) / (end - half_at),
        "cpu_ms_per_file": cpu * 1000 / files,
        "peak_rss_mib": peak / 1024,
        "rss_half_mib": half_rss / 1024,
        "rss_end_mib": end_rss / 1024,
        "exit": code,
    }


def scaled_run(build, files, workers, servers, workdir):
    """One daemon with `workers` script workers against `servers` simulators holding `files`
    files in all; returns files/s between 10% and 90% of the verdicts and CPU per file."""
    import contextlib
    os.makedirs(os.path.join(workdir, "bin"))
    os.makedirs(os.path.join(workdir, "config"))
    exe = os.path.join(workdir, "bin", "validator")
    shutil.copy2(os.path.join(build, "src", "cmd", "validator"), exe)
    script = os.path.join(workdir, "script.lua")
    with open(script, "w") as f:
        f.write('update_status("valid", 0)\n')
    share = [files // servers + (1 if i < files % servers else 0) for i in range(servers)]
    with contextlib.ExitStack() as stack:
        sims = [stack.enter_context(Sim(files=n, lease=600, user=USER, password=PASSWORD,
                                        binary=os.path.join(build, "tools", "transfer-sim")))
                for n in share]
        with open(os.path.join(workdir, "config", "validator.yaml"), "w") as f:
            f.write(f"LuaFilePath: {script}\nMaxRoutines: {workers}\n"
                    f"LogConfig:\n  Filename: {workdir}/validator.log\nServers:\n")
            for i, sim in enumerate(sims):
                f.write(f"- ID: {i}\n  Name: bench{i}\n  URL: {sim.url}\n"
                        f"  User: {USER}\n  Pass: {PASSWORD}\n")
        env = {k: v for k, v in os.environ.items() if not k.startswith("QUILLON")}
        env.pop("VALIDATOR_METRICS_LISTEN", None)
        start = time.monotonic()
        proc = subprocess.Popen([exe], env=env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        marks = {}
        cpu_marks = {}
        try:
            while True:
                valid = sum(s.state(files=False)["counts"].get("valid", 0) for s in sims)
                now = time.monotonic()
                for frac in (0.1, 0.9):
                    if frac not in marks and valid >= files * frac:
                        marks[frac] = (now, valid)
                        cpu_marks[frac] = cpu_seconds(proc.pid)
                if 0.9 in marks:
                    break
                if now - start > 600:
                    raise SystemExit("the daemon did not finish within 600 s")
                if proc.poll() is not None:
                    raise SystemExit(f"the daemon ended with status {proc.returncode}")
                time.sleep(0.005)
        finally:
            proc.terminate()
            proc.wait(60)
    (t0, n0), (t1, n1) = marks[0.1], marks[0.9]
    done = max(n1 - n0, 1)
    return {"files_per_s": done / max(t1 - t0, 1e-6),
            "cpu_us_per_file": (cpu_marks[0.9] - cpu_marks[0.1]) * 1e6 / done}


def scale(build, files, workers, servers, rounds):
    pairs = [(w, s) for s in servers for w in workers]
    runs = {p: [] for p in pairs}
    for _ in range(rounds):
        for w, s in pairs:
            with tempfile.TemporaryDirectory(prefix="bench-pipeline-") as workdir:
                runs[(w, s)].append(scaled_run(build, files, w, s, workdir))
    median = lambda xs: sorted(xs)[len(xs) // 2]  # noqa: E731
    print(f"pipeline scaling: {files} files, trivial script, {len(os.sched_getaffinity(0))} cores, "
          f"medians of {rounds}, rate between 10% and 90% of the verdicts")
    print(f"  {'servers':>7} {'workers':>7} {'files/s':>10} {'CPU us/file':>12}")
    for w, s in pairs:
        rate = median([r["files_per_s"] for r in runs[(w, s)]])
        cpu = median([r["cpu_us_per_file"] for r in runs[(w, s)]])
        print(f"  {s:7d} {w:7d} {rate:10.0f} {cpu:12.1f}")


def metrics_cost(build, files, rounds):
    """CPU per file with the metrics endpoint off and on (scraped every second), alternating."""
    runs = {"off": [], "on": []}
    for _ in range(rounds):
        for mode in ("off", "on"):
            with tempfile.TemporaryDirectory(prefix="bench-pipeline-") as workdir:
                listen = "127.0.0.1:%d" % free_port() if mode == "on" else None
                runs[mode].append(daemon(build, files, workdir, listen))
    print(f"metrics endpoint cost: {files} files, {rounds} rounds each, alternating")
    for mode in ("off", "on"):
        cpu = [r["cpu_ms_per_file"] * 1000 for r in runs[mode]]
        rate = [r["files_per_s"] for r in runs[mode]]
        print(f"  {mode:3s} CPU per file us: " + " ".join(f"{c:.1f}" for c in cpu) +
              f"  (median {sorted(cpu)[len(cpu) // 2]:.1f}); files/s median "
              f"{sorted(rate)[len(rate) // 2]:.0f}")
    off = sorted(r["cpu_ms_per_file"] for r in runs["off"])[rounds // 2]
    on = sorted(r["cpu_ms_per_file"] for r in runs["on"])[rounds // 2]
    print(f"  on/off median CPU per file: {on / off * 100 - 100:+.1f}%")


def main():
    build, files = sys.argv[1], int(sys.argv[2])
    if len(sys.argv) > 6 and sys.argv[3] == "--scale":
        scale(build, files, [int(x) for x in sys.argv[4].split(",")],
              [int(x) for x in sys.argv[5].split(",")], int(sys.argv[6]))
        return
    if len(sys.argv) > 4 and sys.argv[3] == "--metrics":
        metrics_cost(build, files, int(sys.argv[4]))
        return
    alone = simulator_alone(build, files)
    with tempfile.TemporaryDirectory(prefix="bench-pipeline-") as workdir:
        d = daemon(build, files, workdir)
    print(f"pipeline: {files} files, default settings (5 script workers), info log to a file")
    print(f"  end to end        {d['files_per_s']:10.0f} files/s  ({d['seconds']:.2f} s; "
          f"second half {d['second_half_files_per_s']:.0f} files/s)")
    print(f"  CPU per file      {d['cpu_ms_per_file'] * 1000:10.1f} us (validator process)")
    print(f"  peak RSS          {d['peak_rss_mib']:10.1f} MiB")
    print(f"  RSS at {files // 2:>6} files {d['rss_half_mib']:8.1f} MiB, at {files}: "
          f"{d['rss_end_mib']:.1f} MiB")
    print(f"  exit status       {d['exit']:10d}")
    print("simulator alone (2 client threads, query 25 + update 25 per cycle):")
    print(f"  {float(alone['requests_per_s']):10.0f} requests/s, "
          f"{float(alone['files_per_s']):.0f} files/s")


if __name__ == "__main__":
    main()
