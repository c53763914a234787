"""Process groups, parent watching and the ending of whatever a job leaves behind, shared by
the stubs, the pool and the executors."""

from __future__ import annotations

import atexit
import json
import os
import signal
import sys
import time

PARENT_ENV = "MERVO_PARENT_PID"  # set for a process that is to end with the one that started it
JOB_ENV = "MERVO_JOB"  # marks a spawned job's processes: its descendants inherit it
ROUNDS = 200  # bounds the kill loops below; a killed process cannot fork, so few are needed


def default_isolation() -> str:
    """How jobs run unless told: forked from the pool where the system can (Linux)."""
    return os.environ.get("MERVO_ISOLATION") or ("fork" if sys.platform.startswith("linux") else "spawn")


def kill_group(pid: int, signum: int = signal.SIGKILL) -> None:
    """Kills the process group `pid` leads (or sends it `signum`), if it still has members."""
    try:
        os.killpg(pid, signum)
    except (ProcessLookupError, PermissionError):
        pass


_libc = None


def _prctl(option: int, value: int) -> bool:
    global _libc
    if not sys.platform.startswith("linux"):
        return False
    if _libc is None:  # loaded once: the pool's children find it ready
        import ctypes

        _libc = ctypes.CDLL(None, use_errno=True)
    return _libc.prctl(option, value, 0, 0, 0) == 0


def end_with_parent(parent: int, signum: int = signal.SIGKILL) -> None:
    """Asks the kernel for `signum` when `parent` is gone (even by `kill -9`): an orphan would
    otherwise go on and write a stale value after a newer run."""
    PR_SET_PDEATHSIG = 1
    if not _prctl(PR_SET_PDEATHSIG, signum):
        return
    if os.getppid() != parent:  # it died before the request took effect
        os._exit(1)


def become_subreaper() -> bool:
    """Makes this process the parent of every orphan among its descendants, in place of init:
    a daemon (fork, setsid, fork) stays within reach of `end_children`. False where the
    system has no such thing (not Linux)."""
    PR_SET_CHILD_SUBREAPER = 36
    return _prctl(PR_SET_CHILD_SUBREAPER, 1)


def _pids():
    try:
        names = os.listdir("/proc")
    except OSError:
        return
    for name in names:
        if name.isdigit():
            yield int(name)


def children(parent: int) -> list[int]:
    """The processes whose parent is `parent` (zombies included)."""
    found = []
    for pid in _pids():
        try:
            with open(f"/proc/{pid}/stat", "rb") as stat:
                fields = stat.read().rsplit(b")", 1)[1].split()
        except (OSError, IndexError):
            continue
        if int(fields[1]) == parent:
            found.append(pid)
    return found


def end_children(keep=()) -> None:
    """Kills and reaps every child of this process but those in `keep`, then what they leave:
    as a subreaper, their children become ours once they are reaped. Until none is left."""
    keep, me = set(keep), os.getpid()
    for _ in range(ROUNDS):
        if not keep:
            try:  # the usual case, no child at all, costs one call
                os.waitid(os.P_ALL, 0, os.WEXITED | os.WNOHANG | os.WNOWAIT)
            except ChildProcessError:
                return
        found = [pid for pid in children(me) if pid not in keep]
        if not found:
            return
        for pid in found:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        for pid in found:
            try:
                os.waitpid(pid, 0)
            except ChildProcessError:
                pass


def own_descendants() -> None:
    """For a process that runs one job (the spawned worker): whatever it starts stays its
    child however it detaches, and is killed when the process exits, after the exit handlers
    registered later (the job's own)."""
    if become_subreaper():
        atexit.register(end_children)


def _end_with_children(signum, frame) -> None:
    end_children()
    os._exit(128 + signum)


def end_with_command(parent: int) -> None:
    """For a process that imports the project for the command (`parent`): when the command is
    gone, even by `kill -9`, it ends, and so does whatever the import started, detached or not.
    The import's own processes are ended at exit too."""
    become_subreaper()
    signal.signal(signal.SIGTERM, _end_with_children)
    atexit.register(end_children)
    end_with_parent(parent, signal.SIGTERM)


def stop_importer(proc, group: bool = False, grace: float = 5.0) -> None:
    """Ends `proc`, a process set up by `end_with_command`, and waits for it: SIGTERM first,
    for it to end what the project's import started; SIGKILL after `grace` seconds stuck.
    With `group`, to its whole process group."""
    import subprocess

    def send(signum):
        if group:
            kill_group(proc.pid, signum)
        elif proc.poll() is None:
            proc.send_signal(signum)

    send(signal.SIGTERM)
    try:
        proc.wait(timeout=grace)
    except subprocess.TimeoutExpired:
        send(signal.SIGKILL)
        proc.wait()


def end_marked(token: str) -> None:
    """Kills every process whose environment says JOB_ENV=`token`, wherever it went (a
    daemon reparented to init included), until none is left. Processes that cleared their
    environment, or that we may not inspect, escape this."""
    mark = f"{JOB_ENV}={token}\0".encode()
    me = os.getpid()
    for _ in range(ROUNDS):
        found = []
        for pid in _pids():
            if pid == me:
                continue
            try:
                with open(f"/proc/{pid}/environ", "rb") as source:
                    environ = source.read()
            except OSError:
                continue
            if environ.startswith(mark) or b"\0" + mark in environ:
                found.append(pid)
        if not found:
            return
        for pid in found:
            try:
                os.kill(pid, signal.SIGKILL)
            except (ProcessLookupError, PermissionError):
                pass
        time.sleep(0.005)  # a killed process shows its environment until its memory is gone


def limit_memory(size: int | None) -> None:
    """Limits this process's address space to `size` bytes (RLIMIT_AS, soft and hard: what
    it starts inherits it, and it cannot be raised again); an allocation past it fails, as a
    MemoryError in Python. Nothing when `size` is None."""
    if not size:
        return
    import resource

    _, hard = resource.getrlimit(resource.RLIMIT_AS)
    if hard != resource.RLIM_INFINITY:
        size = min(size, hard)
    resource.setrlimit(resource.RLIMIT_AS, (size, size))


def read_messages(fd: int):
    """The messages a forking pool sends back, one JSON object a line, until its end of the
    pipe closes (or fails)."""
    pending = b""
    while True:
        try:
            data = os.read(fd, 65536)
        except OSError:
            data = b""
        if not data:
            return
        pending += data
        *lines, pending = pending.split(b"\n")
        for line in lines:
            yield json.loads(line)
