"""The forking pool: ``python -m mervo.pool REQUESTS_FD RESPONSES_FD MODULE ...``.

It is the discovery process kept alive: it imports the project once, prints the project
document, then forks one child per job it is asked for. Each child runs the job exactly as
the worker stub does and exits, so a crash, a changed global or memory growth in one job
never reaches another job or the pool; the pool itself never runs an asset.

A job's child sees what a job in a fresh interpreter would see (see `_fresh`), and ends
every process it started, however detached, before it exits; the pool ends what a child
that died outright left behind, and everything at its own end.

Requests and responses are JSON lines on two inherited pipes (standard output carries the
document only): ``{"id", "job", "log", "cwd"}`` in, the job itself as `jobs` gives it, or
``{"signal": id, "number"}`` to signal a job's process group (its timeout); ``{"id", "status",
"duration"}`` out when a job ended (status: exit code, or minus the signal), said by the child
itself once it has ended all it started, else by the pool once it has reaped it. Each child is forked before its job comes and waits for it on a
pipe of its own, so that forking is not on the way of a job.
"""

from __future__ import annotations

import _signal
import gc
import json
import mmap
import os
import selectors
import signal
import sys
import time

from ._fresh import Fresh, ImportWatch
from ._process import (PARENT_ENV, become_subreaper, children, end_children, end_with_command, end_with_parent,
                       kill_group, limit_memory)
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
TIDY, TOLD = 1, 2  # a child's byte: it ended all it started; and it told the command how it ended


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


def _send(fd: int, message: dict) -> None:
    data = (json.dumps(message) + "\n").encode()
    while data:
        data = data[os.write(fd, data) :]


def _ended(request: dict, status: int) -> dict:
    """The message that a job ended, with `status` (exit code, or minus the signal)."""
    return {"id": request["id"], "status": status, "duration": time.perf_counter() - request["started"]}


def _ended_line(request: dict, status: int) -> bytes:
    """`_ended`'s message as a line, formatted without the json module: a job's child sends it,
    and every object it goes through there is a page copied."""
    return b'{"id": %d, "status": %d, "duration": %r}\n' % (request["id"], status,
                                                             time.perf_counter() - request["started"])


def _parse(line: bytes) -> dict:
    """A request; of a job's, only its id: the pool need not decode the job, its child does."""
    if line.startswith(b'{"id": '):  # as the command writes them
        end = line.find(b",", 7)
        if end > 7 and line[7:end].isdigit():
            return {"id": int(line[7:end])}
    return json.loads(line)


def _read_request(fd: int) -> dict | None:
    """A spare child's job: the request the pool writes to its pipe and closes; None when the
    pool closes it unused."""
    data = b""
    while chunk := os.read(fd, 65536):
        data += chunk
    os.close(fd)
    return json.loads(data) if data else None


def _child(job_fd: int, responses: int, pool_pid: int, keep: tuple[int, ...], fresh: Fresh, tidy: mmap.mmap,
           slot: int) -> None:
    """In the forked child: becomes a job's own process, waits for its job on `job_fd`, runs
    it, never returns. What does not depend on the job is done before it comes.

    Once it has ended all it started, it says how it ended itself: the command need not wait
    for its exit and for the pool to notice it. Whatever ends it before that, the pool says.
    """
    status, request = 1, None
    try:
        os.setsid()  # its own group, killed whole once it exits
        end_with_parent(pool_pid)
        become_subreaper()  # what it starts stays its child however it detaches
        signal.set_wakeup_fd(-1)
        # The C functions themselves: the module's wrappers convert to and from enums, which
        # in a forked child costs tenfold (every object they touch is a page copied).
        for signum in (signal.SIGCHLD, signal.SIGTERM, signal.SIGPIPE):
            _signal.signal(signum, _signal.SIG_DFL)
        _signal.signal(signal.SIGINT, _signal.default_int_handler)
        null = os.open(os.devnull, os.O_RDONLY)
        os.dup2(null, 0)
        os.close(null)
        for fd in keep:
            os.close(fd)
        try:  # what a job's start applies, but its working folder, while it has not come
            fresh.enter(fresh.start_cwd)
            entered = True
        except Exception:  # done again once it comes: its log says why it fails
            entered = False
        request = _read_request(job_fd)
        if request is None:
            os._exit(0)  # not needed: the pool is ending
        log = os.open(request["log"], os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC, 0o644)
        os.dup2(log, 1)
        os.dup2(log, 2)
        os.close(log)
        if not entered:
            fresh.enter(request["cwd"])
        elif request["cwd"] != fresh.start_cwd:
            os.chdir(request["cwd"])
        from .worker import run_job

        limit_memory(request["job"].get("memory"))
        status = run_job(request["job"])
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
        status = status if 0 <= status < 256 else 1
        if slot >= 0:
            tidy[slot] = TIDY
            if request is not None:
                try:
                    line = _ended_line(request, status)
                    while line:
                        line = line[os.write(responses, line) :]
                    tidy[slot] = TOLD
                except BaseException:  # noqa: B036 - then the pool tells it
                    pass
        os._exit(status)


def serve(requests: int, responses: int, fresh: Fresh) -> None:
    """Hands each request to a child until the requests pipe closes (or the command dies: the
    parent-death signal is SIGTERM here); then ends every process still below the pool.

    A child is forked ahead of its job and waits for it (the spare), so that the fork is
    done while the previous job runs. Each child still runs one job only, and is forked
    from the pool, never from another job.
    """
    pool_pid = os.getpid()
    become_subreaper()  # what a child that died outright left behind comes back to us
    own = set(children(pool_pid))  # started by the project at import: ended with the pool
    wake_r, wake_w = os.pipe()
    os.set_blocking(wake_w, False)
    signal.set_wakeup_fd(wake_w)
    signal.signal(signal.SIGCHLD, lambda *_: None)
    signal.signal(signal.SIGINT, signal.SIG_IGN)  # the command decides; it kills what it must
    # SIGTERM only asks the loop to end (the wake-up pipe wakes it): raised as an exception,
    # one arriving as the loop ends (the command's death brings both) would cut the cleanup short.
    stopping = False

    def stop(*_):
        nonlocal stopping
        stopping = True

    signal.signal(signal.SIGTERM, stop)
    selector = selectors.DefaultSelector()
    selector.register(requests, selectors.EVENT_READ)
    selector.register(wake_r, selectors.EVENT_READ)
    running: dict[int, tuple[dict, int]] = {}  # pid -> (request, tidy slot)
    # One byte per running child, set by the child once it has ended all it started: only
    # a child that did not (killed, or gone by os._exit) sends us looking for what it left.
    tidy, free = mmap.mmap(-1, TIDY_SLOTS), list(range(TIDY_SLOTS))
    spare: tuple[int, int, int] | None = None  # (pid, its job pipe, tidy slot)
    pending = b""

    def send(message: dict) -> None:
        _send(responses, message)

    def fork() -> tuple[int, int, int]:
        """A child waiting for its job on a pipe; OSError when it cannot be forked."""
        sys.stdout.flush()
        sys.stderr.flush()
        slot = free.pop() if free else -1
        if slot >= 0:
            tidy[slot] = 0
        job_r, job_w = os.pipe()
        try:
            pid = os.fork()
        except OSError:
            os.close(job_r)
            os.close(job_w)
            if slot >= 0:
                free.append(slot)
            raise
        if pid == 0:
            keep = (requests, wake_r, wake_w, selector.fileno(), job_w)
            _child(job_r, responses, pool_pid, keep, fresh, tidy, slot)
        os.close(job_r)
        return pid, job_w, slot

    def start(request: dict, line: bytes) -> None:
        """Hands `request` (`line`, as it came) to the spare child, or to one forked for it."""
        nonlocal spare
        child, spare = spare, None
        if child is None:
            try:
                child = fork()
            except OSError as exc:
                send({"id": request["id"], "error": f"could not fork: {exc.strerror}"})
                return
        pid, job_w, slot = child
        request["started"] = time.perf_counter()
        # The request as it came, with the time it was handed over: not encoded again.
        data = line.rstrip()[:-1] + b',"started":' + repr(request["started"]).encode() + b"}"
        try:
            while data:
                data = data[os.write(job_w, data) :]
        except OSError:  # the spare died waiting (killed from outside): one made for it
            os.close(job_w)
            if slot >= 0:
                free.append(slot)
            return start(request, line)
        os.close(job_w)
        running[pid] = (request, slot)

    def reap() -> None:
        nonlocal spare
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
            if spare is not None and spare[0] == info.si_pid:  # died waiting: the next job gets another
                os.close(spare[1])
                if spare[2] >= 0:
                    free.append(spare[2])
                spare = None
            entry = running.pop(info.si_pid, None)
            if entry is not None:
                request, slot = entry
                untidy = untidy or slot < 0 or tidy[slot] == 0
                if slot >= 0:
                    free.append(slot)
                if slot < 0 or tidy[slot] != TOLD:  # (told twice, when killed just after: the command drops one)
                    code = -os.WTERMSIG(status) if os.WIFSIGNALED(status) else os.WEXITSTATUS(status)
                    ended.append(_ended(request, code))
        if untidy:  # what it left came to us, as to its subreaper: none writes on after this
            end_children(keep=running.keys() | own | ({spare[0]} if spare else set()))
        for message in ended:
            send(message)

    try:
        while not stopping:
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
                    request = _parse(line)
                    if "signal" in request:  # not reaped yet, so its group is still the job's
                        for pid, (running_request, _) in running.items():
                            if running_request["id"] == request["signal"]:
                                kill_group(pid, request["number"])
                        continue
                    start(request, line)
            reap()
            if spare is None and running and not stopping:  # the next job's child, forked while this one runs
                try:
                    # The child just handed its job is woken on this core: it runs first,
                    # rather than wait for the fork (a core is free for that meanwhile).
                    os.sched_yield()
                    spare = fork()
                except OSError:
                    pass  # forked when its job comes, or that says why it cannot be
    finally:
        for pid in list(running):
            kill_group(pid)
        end_children()


def main(argv=None) -> int:
    args = sys.argv[1:] if argv is None else list(argv)
    requests, responses, modules = int(args[0]), int(args[1]), args[2:]
    for fd in (requests, responses):  # for the pool and its children, not for what they start
        os.set_inheritable(fd, False)
    # SIGTERM: while importing, the pool ends what the import started; once serving, all below it
    end_with_command(int(os.environ.pop(PARENT_ENV, os.getppid())))
    for name, value in THREAD_LIMITS.items():
        os.environ.setdefault(name, value)
    from .discover import discover

    with ImportWatch() as watch, StdoutToStderr():
        document = discover(modules)
    document["fork_problem"] = fork_problem([m["name"] for m in document.get("modules", [])], watch)
    write_document_line(json.dumps(document, ensure_ascii=False))
    if document["fork_problem"] is None and not document.get("errors"):
        # What a job imports besides the project, loaded once here rather than in every child:
        # after the document, while the command plans.
        from . import _fs, formats, worker  # noqa: F401

        fresh = watch.fresh()
        # While the command plans: what every job of an asset would otherwise work out again.
        worker.remember((a["module_path"], a.get("attribute") or a["function_name"]) for a in document["assets"])
        # What the import made stays as it is for good: collections here and in each job's
        # child before its own freeze (`Fresh.enter`) pass it by rather than copy its pages.
        gc.freeze()
        serve(requests, responses, fresh)
    return 0


if __name__ == "__main__":
    sys.exit(main())
