"""Stopping what a benchmark started, by process id: a program run under a
tracer (strace, perf) is a child of the tracer, and the cores it starts are
its children, so ending the tracer alone leaves them running. stop_tree
ends the program and everything below it, then the tracer itself."""
import os
import signal
import time


def _start_time(pid):
    """The process's start time (clock ticks since boot), or None when it
    has gone; with the pid it names one process even if the pid is reused."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[19]), fields[0]
    except (OSError, IndexError, ValueError):
        return None


def descendants(pid):
    """(pid, start time) of every live process below pid, children first."""
    parents = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                parents.setdefault(int(f.read().rsplit(")", 1)[1].split()[1]), []).append(int(name))
        except (OSError, IndexError, ValueError):
            continue
    found, todo = [], [pid]
    while todo:
        for child in parents.get(todo.pop(0), []):
            st = _start_time(child)
            if st:
                found.append((child, st[0]))
                todo.append(child)
    return found


def _alive(pid, started):
    st = _start_time(pid)
    return st is not None and st[0] == started and st[1] != "Z"


def _signal(pid, started, sig):
    if _alive(pid, started):
        try:
            os.kill(pid, sig)
        except ProcessLookupError:
            pass


def stop_tree(proc, grace=10.0):
    """Sends SIGTERM to every process below proc (the traced program and its
    cores), waits up to grace seconds, kills what is left by pid, then ends
    proc itself the same way and reaps it."""
    below = descendants(proc.pid)
    for pid, started in below:
        _signal(pid, started, signal.SIGTERM)
    deadline = time.monotonic() + grace
    while time.monotonic() < deadline and any(_alive(p, s) for p, s in below):
        time.sleep(0.02)
    for pid, started in below:
        _signal(pid, started, signal.SIGKILL)
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(grace)
        except Exception:
            proc.kill()
            proc.wait()
