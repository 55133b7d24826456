"""Dead time of the real client between two units against the reference
server on loopback, taken apart from the kernel's view of the client.

A project with a few tiny units of the sample core (signed with the build's
key) runs on vnxserver; vnx3 computes them one after another under strace
(seccomp filter: only the calls named below stop the client). For every
gap from one core's exit_group to the next core's execve it prints:

  the whole gap,
  the prescribed pauses in it (the client's sleeps),
  the time spent waiting for the server (connect, and poll before each
  receive: the server's own work and the loopback round trips),
  and what is left: the client's own share (queue saves, files, spawning
  the shell, building and parsing packets, the echo of the log).

An untraced run gives the figures themselves: the core is a wrapper that
notes the clock as it starts and ends, and the client's CPU time between
units is read from its threads' run-time counters.

Medians over the gaps are printed as "name value unit" lines; the gaps one
by one go to stderr.

    python3 bench/deadtime.py <build directory> [units, default 8]
"""
import os
import re
import shutil
import signal
import socket
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

import procstop

build = os.path.abspath(sys.argv[1])
units = int(sys.argv[2]) if len(sys.argv) > 2 else 8
server_bin = os.path.join(build, "tools", "vnxserver")
sign_bin = os.path.join(build, "tools", "vnxsign")
core_bin = os.path.join(build, "tools", "samplecore")
client_bin = os.path.join(build, "vnx3")
key = os.path.join(build, "corekey")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run(*args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)


def results(db):
    try:
        with sqlite3.connect("file:%s?mode=ro" % db, uri=True, timeout=2) as h:
            return h.execute("SELECT COUNT(*) FROM results").fetchone()[0]
    except sqlite3.Error:
        return 0


TRACED = os.environ.get("VNX_DEADTIME_TRACE", "execve,exit_group,connect,poll,wait4,nanosleep,clock_nanosleep,fsync,fdatasync")
LINE = re.compile(r"^(\d+)\s+(\d+\.\d+) (?:<\.\.\. (\w+) resumed>|(\w+)\()(.*?)(?:<([\d.]+)>)?$")


def parse(path):
    """Calls as (pid, start, name, duration, text); resumed calls are joined
    to their start."""
    calls, open_calls = [], {}
    with open(path) as f:
        for raw in f:
            m = LINE.match(raw.rstrip("\n"))
            if not m:
                continue
            pid, t, resumed, name, text, dur = m.groups()
            pid, t = int(pid), float(t)
            if resumed:
                start = open_calls.pop((pid, resumed), None)
                if start is not None:
                    calls.append((pid, start[0], resumed, float(dur or 0), start[1] + text))
            elif text.endswith("<unfinished ...>"):
                open_calls[(pid, name)] = (t, text)
            else:
                calls.append((pid, t, name, float(dur or 0), text))
    calls.sort(key=lambda c: c[1])
    return calls


def one_pass(traced):
    """Runs the project once; the trace (traced) or the core's own marks."""
    tmp = tempfile.mkdtemp(prefix="vnx-deadtime-")
    try:
        project, client = os.path.join(tmp, "project"), os.path.join(tmp, "client")
        bundle = os.path.join(tmp, "Core_5.vnx")
        core = core_bin
        marks = os.path.join(tmp, "marks")
        if not traced:
            # Untraced: the signed core is a wrapper that notes the clock as
            # it starts and just before it ends (bash's own clock variable,
            # no extra process), so the gap includes bash's start and exit.
            core = os.path.join(tmp, "markcore")
            with open(core, "w") as f:
                f.write('#!/bin/bash\necho "S $EPOCHREALTIME $*" >> %s\n"%s" "$@"\nrc=$?\n'
                        'echo "E $EPOCHREALTIME $*" >> %s\nexit $rc\n' % (marks, core_bin, marks))
            os.chmod(core, 0o755)
        run(sign_bin, "bundle", os.path.join(key, "private.pem"), os.path.join(key, "public.key"), core, bundle)
        run(server_bin, "init", project)
        run(server_bin, "add-core", project, "5", bundle)
        run(server_bin, "add-units", project, str(units), "--bodies", "4", "--steps", "20", "--frames", "2")
        ports = [free_port() for _ in range(3)]
        log = open(os.path.join(tmp, "server.log"), "w")
        server = subprocess.Popen([server_bin, "run", project, "--listen", "127.0.0.1", "--assign-port",
                                   str(ports[0]), "--assign2-port", str(ports[1]), "--work-port", str(ports[2])],
                                  stdout=log, stderr=log)
        proc = None
        try:
            for _ in range(200):
                if "vnxserver: ready" in open(os.path.join(tmp, "server.log")).read():
                    break
                time.sleep(0.025)
            os.mkdir(client)
            with open(os.path.join(client, "client.cfg"), "w") as f:
                f.write("[settings]\nusername=bench\nteam=0\nasknet=no\nmachineid=3\n[http]\nactive=no\n"
                        "[clienttype]\ntype=0\n[servers]\nassign1host=127.0.0.1\nassign1port=%d\n"
                        "assign2host=127.0.0.1\nassign2port=%d\n" % (ports[0], ports[1]))
            trace = os.path.join(tmp, "trace.txt")
            console = open(os.path.join(client, "console.txt"), "w")
            tracer = ["strace", "-f", "-ttt", "-T", "-qq", "--seccomp-bpf", "-e", "trace=" + TRACED, "-o", trace]
            # VNX_DEADTIME_PERF=<file>: profile the untraced run with perf.
            profiler = ["perf", "record", "-F", "20000", "-g", "-q", "-o", os.environ["VNX_DEADTIME_PERF"]] \
                if os.environ.get("VNX_DEADTIME_PERF") and not traced else []
            proc = subprocess.Popen((tracer if traced else profiler) + [client_bin, "-verbosity", "3"], cwd=client,
                                    stdout=console,
                                    stderr=console, stdin=subprocess.DEVNULL)
            db = os.path.join(project, "project.db")
            deadline = time.time() + 300
            cpu = {}  # normal run count -> client CPU seen when that run started
            while results(db) < units and time.time() < deadline and proc.poll() is None:
                if not traced:
                    # The client's CPU time at each normal core start; from
                    # the first to the last start it covers every gap but one.
                    started = normal_starts(marks)
                    if started and started not in cpu:
                        cpu[started] = threads_cpu(proc.pid)
                    time.sleep(0.001)
                else:
                    time.sleep(0.1)
        finally:
            # The client (a child of strace or perf when traced) and its
            # cores are stopped by pid, then the tracer, also on failure.
            if proc is not None:
                procstop.stop_tree(proc, 20)
            server.send_signal(signal.SIGTERM)
            try:
                server.wait(20)
            except subprocess.TimeoutExpired:
                server.kill()
                server.wait()
        if traced:
            return report(parse(trace))
        first, last = min(cpu), max(cpu)
        per_gap = (cpu[last] - cpu[first]) / (last - first) if last > first else float("nan")
        return report_marks(marks), per_gap
    finally:
        if not os.environ.get("VNX_DEADTIME_KEEP"):
            shutil.rmtree(tmp, ignore_errors=True)
        else:
            print("kept " + tmp, file=sys.stderr)


def normal_starts(path):
    try:
        with open(path) as f:
            return sum(1 for line in f if line.startswith("S ") and "-cleanup" not in line)
    except OSError:
        return 0


def threads_cpu(pid):
    """CPU time (ms) of the live threads of pid: the client thread does the
    work between units; the short-lived output threads are not counted."""
    total = 0
    base = "/proc/%d/task" % pid
    for task in os.listdir(base):
        try:
            with open(os.path.join(base, task, "schedstat")) as f:
                total += int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            pass
    return total / 1e6


def report_marks(path):
    """Median gap between a normal run's end mark and the next one's start."""
    ends, gaps = None, []
    for line in open(path):
        kind, t, args = line.split(" ", 2)
        if "-cleanup" in args:
            continue
        if kind == "E":
            ends = float(t)
        elif ends is not None:
            gaps.append((float(t) - ends) * 1e3)
            ends = None
    if not gaps:
        sys.exit("no gap between two core runs was seen")
    print("untraced gaps: " + " ".join("%.2f" % g for g in gaps), file=sys.stderr)
    return statistics.median(gaps), min(gaps), max(gaps), len(gaps)


def report(calls):
    core_runs = {}  # core pid -> True for a clean-up run
    for pid, t, name, dur, text in calls:
        if name == "execve" and text.startswith("\"./VnxCore_") and text.rstrip().endswith("= 0"):
            core_runs[pid] = '"-cleanup"' in text
    exec_pids = {c[0] for c in calls if c[2] == "execve"}
    first = {}
    for pid, t, name, dur, text in calls:
        if pid in core_runs and name == "execve" and pid not in first:
            first[pid] = t
    last = {c[0]: c[1] for c in calls if c[2] == "exit_group" and c[0] in core_runs}
    starts = sorted(first[p] for p in first if not core_runs[p])
    ends = sorted(last[p] for p in last if not core_runs[p])
    cleanups = [(first[p], last[p]) for p in last if core_runs[p] and p in first]
    gaps = []
    for end in ends:
        later = [s for s in starts if s > end]
        if not later:
            continue
        start = later[0]
        pauses = waits = flushes = 0.0
        for pid, t, name, dur, text in calls:
            if not (end <= t < start) or pid in exec_pids:
                continue  # only the client's own threads
            if name in ("nanosleep", "clock_nanosleep"):
                pauses += min(dur, start - t)
            elif name in ("poll", "connect"):
                waits += min(dur, start - t)
            elif name in ("fsync", "fdatasync"):
                flushes += min(dur, start - t)
        cleanup = sum(b - a for a, b in cleanups if end <= a and b <= start)
        whole = start - end
        gaps.append([x * 1e3 for x in (whole, pauses, waits, flushes, cleanup,
                                       whole - pauses - waits - flushes - cleanup, whole - pauses)])
    if not gaps:
        sys.exit("no gap between two core runs was seen")
    for g in gaps:
        print("gap %.2f ms: pauses %.2f, server %.2f, disk flushes %.2f, clean-up core %.2f, own CPU %.2f" %
              tuple(g[:6]), file=sys.stderr)
    return [statistics.median(g[i] for g in gaps) for i in range(7)]


def main():
    for program in (server_bin, sign_bin, core_bin, client_bin):
        if not os.access(program, os.X_OK):
            sys.exit("missing " + program)
    if not shutil.which("strace"):
        sys.exit("strace is needed")
    (dead, low, high, count), cpu = one_pass(False)
    med = one_pass(True)
    print("dead_time %.2f ms" % dead)
    print("dead_time_range %.2f..%.2f ms (%d gaps)" % (low, high, count))
    print("dead_time_client_cpu %.2f ms" % cpu)
    print("dead_time_pauses %.2f ms" % med[1])
    print("dead_time_overhead %.2f ms" % (dead - med[1]))
    print("traced_dead_time %.2f ms" % med[0])
    print("traced_server %.2f ms" % med[2])
    print("traced_flushes %.2f ms" % med[3])
    print("traced_cleanup_core %.2f ms" % med[4])
    print("traced_own_cpu %.2f ms" % med[5])


if __name__ == "__main__":
    main()
