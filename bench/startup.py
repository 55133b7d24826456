"""Start-up of the real client to its first network request, from outside.

A fresh client directory (settings present, no user ID yet, no queue)
makes the client's first request the user ID request, sent while the
settings are loaded and before the start-up benchmark and any queue load
(so neither the benchmark nor the queue's fixed pause is in the figure).
A loopback listener notes when that connection arrives; the time from just
before the program is started is the figure, median over the runs.

A second set of runs under strace gives the breakdown: program loading
(exec to the first line of output), the licence note and the log file's
opening and rotation, the banner, the settings, and the user ID request's
preparation. Tracing slows every call, so the phases are shares, not
absolute times.

A restart (user ID and queue.dat present) is measured too: its first
request is the assignment, after the benchmark and the queue's fixed 150 ms
pauses (start-up's queue load and the assignment's look at the queue);
those are read from a light trace of the same run and taken out.

    python3 bench/startup.py <build directory> [runs, default 15]
"""
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

import procstop

build = os.path.abspath(sys.argv[1])
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 15
client_bin = os.path.join(build, "vnx3")


def config(port):
    return ("[settings]\nusername=bench\nteam=0\nasknet=no\nmachineid=3\n[http]\nactive=no\n"
            "[clienttype]\ntype=0\n[servers]\nassign1host=127.0.0.1\nassign1port=%d\n"
            "assign2host=127.0.0.1\nassign2port=%d\n" % (port, port))


def stop(proc):
    """Ends the client and whatever it started (under a tracer the client is
    the tracer's child), then the tracer, all by process id."""
    procstop.stop_tree(proc)


def one(tracer=None, tmp=None, verbosity="3"):
    """Seconds from start to the first connection, or None; with a tracer,
    the trace file's path is returned beside it."""
    tmp = tmp or tempfile.mkdtemp(prefix="vnx-startup-")
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    listener.settimeout(20)
    with open(os.path.join(tmp, "client.cfg"), "w") as f:
        f.write(config(listener.getsockname()[1]))
    trace = os.path.join(tmp, "trace.txt")
    argv = [client_bin, "-verbosity", verbosity]
    if tracer:
        argv = tracer + ["-o", trace] + argv
    out = open(os.path.join(tmp, "console.txt"), "w")
    t0 = time.perf_counter()
    proc = subprocess.Popen(argv, cwd=tmp, stdout=out, stderr=out, stdin=subprocess.DEVNULL)
    try:
        conn, _ = listener.accept()
        elapsed = time.perf_counter() - t0
        conn.close()
    except socket.timeout:
        elapsed = None
    finally:
        stop(proc)
        listener.close()
        out.close()
    return elapsed, tmp, trace


LINE = re.compile(r"^(\d+)\s+(\d+\.\d+) (\w+)\((.*)$")


def phases(trace):
    """Milestones of a traced start-up, in ms from the exec."""
    marks = {}
    with open(trace) as f:
        for raw in f:
            m = LINE.match(raw)
            if not m:
                continue
            t, name, text = float(m.group(2)), m.group(3), m.group(4)
            def mark(key):
                marks.setdefault(key, t)
            if name == "execve":
                mark("exec")
            elif name == "write" and "Note: Please read" in text:
                mark("main")
            elif name == "openat" and '"VNXlog.txt"' in text:
                mark("log")
            elif name == "write" and "Arguments: " in text:
                mark("banner")
            elif name == "openat" and '"client.cfg"' in text:
                mark("settings")
            elif name == "connect":
                mark("request")
    order = ["exec", "main", "log", "banner", "settings", "request"]
    if any(k not in marks for k in order):
        return None
    return [(order[i] + "->" + order[i + 1], (marks[order[i + 1]] - marks[order[i]]) * 1e3)
            for i in range(len(order) - 1)]


CALL = re.compile(r"^(\d+)\s+(\d+\.\d+) (\w+)\((.*?)(?:<([\d.]+)>)?$")


def restart(runs):
    """A restart: user ID and queue present. The first request is the
    assignment after the benchmark and after the queue's fixed pauses; both
    are taken out, read from a light trace of the same run."""
    tmp = tempfile.mkdtemp(prefix="vnx-restart-")
    with open(os.path.join(tmp, "machinedependent.dat"), "wb") as f:
        f.write(b"\0" * 7 + b"\7")
    one(tmp=tmp)  # creates queue.dat
    tracer = ["strace", "-f", "-ttt", "-T", "-qq", "--seccomp-bpf", "-e",
              "trace=execve,write,connect,clock_nanosleep,nanosleep,fsync,fdatasync"]
    rows = []
    for _ in range(runs):
        _, _, trace = one(tracer, tmp, "4")
        exec_t = bench_a = bench_b = request = None
        sleeps, flushes = [], []
        for raw in open(trace):
            m = CALL.match(raw.rstrip("\n"))
            if not m:
                continue
            t, name, text, dur = float(m.group(2)), m.group(3), m.group(4), float(m.group(5) or 0)
            if name == "execve" and exec_t is None:
                exec_t = t
            elif name == "write" and "+ Benchmarking" in text and bench_a is None:
                bench_a = t
            elif name == "write" and "The benchmark result" in text and bench_b is None:
                bench_b = t
            elif name == "connect" and request is None:
                request = t
            elif name.endswith("nanosleep") and "unfinished" not in text:
                sleeps.append((t, dur))
            elif name in ("fsync", "fdatasync"):
                flushes.append((t, dur))
        if None in (exec_t, bench_a, bench_b, request):
            continue
        pauses = sum(d for t, d in sleeps if t + d <= request)
        flushed = sum(d for t, d in flushes if t + d <= request)
        rows.append(((request - exec_t) * 1e3, (bench_b - bench_a) * 1e3, pauses * 1e3, flushed * 1e3,
                     (request - exec_t - (bench_b - bench_a) - pauses) * 1e3))
    shutil.rmtree(tmp, ignore_errors=True)
    if not rows:
        return
    for r in rows:
        print("restart %.2f ms: benchmark %.2f, pauses %.2f, disk flushes %.2f, rest %.2f" % r, file=sys.stderr)
    med = [statistics.median(r[i] for r in rows) for i in range(5)]
    print("restart_to_first_request %.2f ms" % med[0])
    print("restart_to_first_request_range %.2f..%.2f ms (%d runs)" %
          (min(r[0] for r in rows), max(r[0] for r in rows), len(rows)))
    print("restart_without_benchmark_and_pauses_range %.2f..%.2f ms (%d runs)" %
          (min(r[4] for r in rows), max(r[4] for r in rows), len(rows)))
    print("restart_benchmark %.2f ms" % med[1])
    print("restart_pauses %.2f ms" % med[2])
    print("restart_flushes %.2f ms" % med[3])
    print("restart_without_benchmark_and_pauses %.2f ms" % med[4])


def main():
    if not os.access(client_bin, os.X_OK):
        sys.exit("missing " + client_bin)
    times = []
    for _ in range(runs):
        elapsed, tmp, _ = one()
        shutil.rmtree(tmp, ignore_errors=True)
        if elapsed is not None:
            times.append(elapsed * 1e3)
    if not times:
        sys.exit("the client never connected")
    print("startup runs: " + " ".join("%.2f" % t for t in sorted(times)), file=sys.stderr)
    print("startup_to_first_request %.2f ms" % statistics.median(times))
    print("startup_to_first_request_range %.2f..%.2f ms (%d runs)" % (min(times), max(times), len(times)))
    if shutil.which("strace"):
        shares = {}
        for _ in range(5):
            _, tmp, trace = one(["strace", "-f", "-ttt"])
            for name, ms in phases(trace) or []:
                shares.setdefault(name, []).append(ms)
            shutil.rmtree(tmp, ignore_errors=True)
        for name, values in shares.items():
            print("traced_%s %.2f ms" % (name.replace("->", "_to_"), statistics.median(values)))
        restart(5)


if __name__ == "__main__":
    main()
