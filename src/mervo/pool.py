"""The forking pool: ``python -m mervo.pool REQUESTS_FD RESPONSES_FD MODULE ...``.

It is the discovery process kept alive: it imports the project once, prints the project
document, then forks one child per job it is asked for. Each child runs the job exactly as
the worker stub does and exits, so a crash, a changed global or memory growth in one job
never reaches another job or the pool; the pool itself never runs an asset.

A job's child sees what a job in a fresh interpreter would see (see `_fresh`), and ends
every process it started, however detached, before it exits; the pool ends what a child
that died outright left behind, and everything at its own end.

Requests and responses are JSON lines on two inherited pipes (standard output carries the
document only): ``{"id", "job", "log", "cwd"}`` in, or ``{"signal": id, "number"}`` to signal
a job's process group (its timeout); ``{"id", "pid"}`` when a child started,
``{"id", "status", "duration"}`` when it ended (status: exit code, or minus the signal).
"""

from __future__ import annotations

import json
import mmap
import os
import selectors
import signal
import sys
import time

from ._fresh import Fresh, ImportWatch
from ._process import (PARENT_ENV, become_subreaper, children, end_children, end_with_parent, kill_group,
                       limit_memory)
from ._stdio import StdoutToStderr, write_document_line

# Native libraries that start threads at import keep to one thread unless told otherwise:
# one process per job already uses the cores, and a pool with threads could not fork
# safely. (OpenBLAS, OpenMP and MKL pools; the allocator thread of pyarrow's jemalloc.)
THREAD_LIMITS = {
    "OMP_NUM_THREADS": "1",
    "OPENBLAS_NUM_THREADS": "1",
    "MKL_NUM_THREADS": "1",
    "NUMEXPR_NUM_THREADS": "1",
    "JE_ARROW_MALLOC_CONF": "background_thread:false",
}


TIDY_SLOTS = 4096  # running children tracked one byte each; beyond, every end is followed up


def _threads() -> int:
    try:
        return len(os.listdir("/proc/self/task"))
    except OSError:
        return 1


def fork_problem(modules: list[str], watch: ImportWatch) -> str | None:
    """Why forking from this process would be unsafe, or give jobs something spawned
    workers would not share, or None."""
    for name in modules:
        module = sys.modules.get(name)
        if getattr(module, "__mervo_isolation__", None) == "spawn":
            return f"module {name} sets __mervo_isolation__ = 'spawn'"
    threads = _threads()
    if threads > 1:
        return f"the project started {threads - 1} thread{'s' if threads > 2 else ''} while being imported"
    return watch.problem()


def _child(request: dict, pool_pid: int, keep: tuple[int, ...], fresh: Fresh, tidy: mmap.mmap, slot: int) -> None:
    """In the forked child: becomes the job's own process, runs it, never returns."""
    status = 1
    try:
        os.setsid()  # its own group, killed whole once it exits
        end_with_parent(pool_pid)
        become_subreaper()  # what it starts stays its child however it detaches
        signal.set_wakeup_fd(-1)
        for signum in (signal.SIGCHLD, signal.SIGTERM, signal.SIGPIPE):
            signal.signal(signum, signal.SIG_DFL)
        signal.signal(signal.SIGINT, signal.default_int_handler)
        log = os.open(request["log"], os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC, 0o644)
        os.dup2(log, 1)
        os.dup2(log, 2)
        os.close(log)
        null = os.open(os.devnull, os.O_RDONLY)
        os.dup2(null, 0)
        os.close(null)
        for fd in keep:
            os.close(fd)
        fresh.enter(request["cwd"])
        from .worker import run_job

        with open(request["job"], encoding="utf-8") as source:
            spec = json.load(source)
        limit_memory(spec.get("memory"))
        status = run_job(spec)
    except SystemExit as exc:
        status = exc.code if isinstance(exc.code, int) else 1
    except BaseException:  # noqa: B036 - whatever escapes ends this child, reported in its log
        import traceback

        traceback.print_exc()
        status = 1
    finally:
        try:
            fresh.leave()
        except BaseException:  # noqa: B036 - as an interpreter's exit, it goes on regardless
            pass
        end_children()
        if slot >= 0:
            tidy[slot] = 1
        os._exit(status if 0 <= status < 256 else 1)


def serve(requests: int, responses: int, fresh: Fresh) -> None:
    """Forks a child per request until the requests pipe closes (or the command dies: the
    parent-death signal is SIGTERM here); then ends every process still below the pool."""
    pool_pid = os.getpid()
    become_subreaper()  # what a child that died outright left behind comes back to us
    own = set(children(pool_pid))  # started by the project at import: ended with the pool
    wake_r, wake_w = os.pipe()
    os.set_blocking(wake_w, False)
    signal.set_wakeup_fd(wake_w)
    signal.signal(signal.SIGCHLD, lambda *_: None)
    signal.signal(signal.SIGINT, signal.SIG_IGN)  # the command decides; it kills what it must
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))  # unwinds into the cleanup below
    selector = selectors.DefaultSelector()
    selector.register(requests, selectors.EVENT_READ)
    selector.register(wake_r, selectors.EVENT_READ)
    running: dict[int, tuple[int, float, int]] = {}  # pid -> (request id, start, tidy slot)
    # One byte per running child, set by the child once it has ended all it started: only
    # a child that did not (killed, or gone by os._exit) sends us looking for what it left.
    tidy, free = mmap.mmap(-1, TIDY_SLOTS), list(range(TIDY_SLOTS))
    pending = b""

    def send(message: dict) -> None:
        data = (json.dumps(message) + "\n").encode()
        while data:
            data = data[os.write(responses, data) :]

    def reap() -> None:
        ended, untidy = [], False
        while True:
            try:
                info = os.waitid(os.P_ALL, 0, os.WEXITED | os.WNOHANG | os.WNOWAIT)
            except ChildProcessError:
                break
            if info is None:
                break
            # Seen exited, not yet reaped: its group cannot be reused yet, so killing it
            # reaches only what the job left behind.
            kill_group(info.si_pid)
            _, status = os.waitpid(info.si_pid, 0)
            entry = running.pop(info.si_pid, None)
            if entry is not None:
                request_id, started, slot = entry
                untidy = untidy or slot < 0 or tidy[slot] != 1
                if slot >= 0:
                    free.append(slot)
                code = -os.WTERMSIG(status) if os.WIFSIGNALED(status) else os.WEXITSTATUS(status)
                ended.append({"id": request_id, "status": code, "duration": time.perf_counter() - started})
        if untidy:  # what it left came to us, as to its subreaper: none writes on after this
            end_children(keep=running.keys() | own)
        for message in ended:
            send(message)

    try:
        while True:
            for key, _ in selector.select():
                if key.fd == wake_r:
                    try:
                        os.read(wake_r, 4096)
                    except BlockingIOError:
                        pass
                    continue
                data = os.read(requests, 65536)
                if not data:
                    return  # the command is gone or done: nothing more to run
                pending += data
                *lines, pending = pending.split(b"\n")
                for line in lines:
                    request = json.loads(line)
                    if "signal" in request:  # not reaped yet, so its group is still the job's
                        for pid, entry in running.items():
                            if entry[0] == request["signal"]:
                                kill_group(pid, request["number"])
                        continue
                    sys.stdout.flush()
                    sys.stderr.flush()
                    started = time.perf_counter()
                    slot = free.pop() if free else -1
                    if slot >= 0:
                        tidy[slot] = 0
                    try:
                        pid = os.fork()
                    except OSError as exc:
                        if slot >= 0:
                            free.append(slot)
                        send({"id": request["id"], "error": f"could not fork: {exc.strerror}"})
                        continue
                    if pid == 0:
                        keep = (requests, responses, wake_r, wake_w, selector.fileno())
                        _child(request, pool_pid, keep, fresh, tidy, slot)
                    running[pid] = (request["id"], started, slot)
                    send({"id": request["id"], "pid": pid})
            reap()
    finally:
        signal.signal(signal.SIGTERM, signal.SIG_IGN)  # a second one must not cut this short
        for pid in list(running):
            kill_group(pid)
        end_children()


def main(argv=None) -> int:
    args = sys.argv[1:] if argv is None else list(argv)
    requests, responses, modules = int(args[0]), int(args[1]), args[2:]
    # SIGTERM: once serving, the pool ends what runs below it before it goes
    end_with_parent(int(os.environ.pop(PARENT_ENV, os.getppid())), signal.SIGTERM)
    for name, value in THREAD_LIMITS.items():
        os.environ.setdefault(name, value)
    from . import formats, worker  # noqa: F401 - loaded once here rather than in every child
    from .discover import discover

    with ImportWatch() as watch, StdoutToStderr():
        document = discover(modules)
    document["fork_problem"] = fork_problem([m["name"] for m in document.get("modules", [])], watch)
    write_document_line(json.dumps(document, ensure_ascii=False))
    if document["fork_problem"] is None and not document.get("errors"):
        serve(requests, responses, watch.fresh())
    return 0


if __name__ == "__main__":
    sys.exit(main())
