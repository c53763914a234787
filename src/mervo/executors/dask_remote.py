"""The half of the Dask executor that runs on Dask workers: each task's job in a process of its own.

A job runs in a child forked from a pool (`python -m mervo.pool`) that this Dask worker
process starts once per run and module, so that a task does not pay for a fresh interpreter
and the project's import; where the project cannot be forked safely, in a worker stub
started for it. Either way the job's process, and all it starts, ends with the task.

Dask workers import this module by name: it uses only the standard library (and mervo's
stdlib-only helpers), so the orchestrator's extras are all that workers need besides mervo.
"""

from __future__ import annotations

import concurrent.futures
import glob
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

from .._fs import trim_middle
from .._process import PARENT_ENV, kill_group, read_messages

__all__ = ["ENDED", "STARTED", "end_run", "kill_run", "run_task", "sees", "stop_job", "sweep_orphans"]

STARTED = "mervo-started"  # the Dask event topic where a job's start is told: [run id, job name]
ENDED = "mervo-ended"  # where its end is told with its outcome, when small: [run id, job name, outcome]
# Bytes of files and output an outcome may carry in its event: the scheduler keeps a topic's
# last events (a thousand by default), and a larger outcome is fetched as the task's result.
INLINE = 8 * 1024

_live: dict[str, dict[str, object]] = {}  # run id -> job name -> how to signal its process group here
_cancelled_runs: set[str] = set()
_stopped: set[tuple[str, str]] = set()  # (run id, job name) stopped before it started here: it never will
_live_lock = threading.Lock()


OUTPUT_LIMIT = 1024 * 1024  # bytes of worker output sent back: the first and last half


def sweep_orphans() -> None:
    """Removes the job folders of Dask worker processes on this host that have died."""
    for path in glob.glob(os.path.join(tempfile.gettempdir(), "mervo-job-*-*")):
        try:
            pid = int(os.path.basename(path).split("-")[2])
        except (IndexError, ValueError):
            continue
        if pid != os.getpid() and not os.path.exists(f"/proc/{pid}"):
            shutil.rmtree(path, ignore_errors=True)


class _Pool:
    """A `python -m mervo.pool` that imported one module of a run, and the jobs it runs for
    this Dask worker's tasks (from any of its threads)."""

    IDLE = 60.0  # seconds without a job after which a pool is ended (a run that never said it ended)

    def __init__(self, module: str, python_path: str | None):
        env = dict(os.environ)
        env[PARENT_ENV] = str(os.getpid())  # it ends, with its jobs, when this Dask worker process does
        if python_path:
            env["PYTHONPATH"] = os.pathsep.join(p for p in (python_path, env.get("PYTHONPATH")) if p)
        # It imports the project in an empty folder of its own, as a stub does in its job's.
        self._home = tempfile.mkdtemp(prefix=f"mervo-job-{os.getpid()}-pool-")
        requests_r, self._requests = os.pipe()
        self._responses, responses_w = os.pipe()
        try:
            self._proc = subprocess.Popen(
                [sys.executable, "-m", "mervo.pool", str(requests_r), str(responses_w), module],
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                pass_fds=(requests_r, responses_w), start_new_session=True, env=env, cwd=self._home,
            )  # fmt: skip
        finally:
            os.close(requests_r)
            os.close(responses_w)
        line = self._proc.stdout.readline()
        self._proc.stdout.close()
        try:
            document = json.loads(line.decode("utf-8")) if line else {}
        except ValueError:
            document = {}
        # Not forkable (threads or open sockets at import), or not importable: stubs, which say why.
        self.usable = bool(line) and document.get("fork_problem") is None and not document.get("errors")
        self._lock = threading.Lock()
        self._waiting: dict[int, list] = {}  # request id -> [event, pid, outcome]
        self._next = 0
        self.used = time.monotonic()
        if not self.usable:
            self.close()
            return
        threading.Thread(target=self._read, name="mervo-dask-pool", daemon=True).start()

    def run(self, request: dict, started) -> tuple[int, float]:
        """Runs one job (`started(signal)` is called with a way to signal it); its exit status
        (minus the signal that ended it) and duration."""
        entry = [threading.Event(), None, None]
        with self._lock:
            self._next += 1
            number = self._next
            self._waiting[number] = entry
            self.used = time.monotonic()
            try:
                self._send({"id": number, **request})
            except OSError:
                self._waiting.pop(number, None)
                raise RuntimeError("the worker pool on this Dask worker is gone") from None
        started(lambda signum: self._signal(number, signum))
        entry[0].wait()
        if entry[2] is None:
            raise RuntimeError("the worker pool on this Dask worker ended while the job ran")
        return entry[2]

    def _send(self, message: dict) -> None:  # the caller holds the lock
        data = (json.dumps(message) + "\n").encode()
        while data:
            data = data[os.write(self._requests, data) :]

    def _signal(self, number: int, signum: int) -> None:
        with self._lock:
            if number in self._waiting and self._requests >= 0:
                try:
                    self._send({"signal": number, "number": int(signum)})
                except OSError:
                    pass

    @property
    def alive(self) -> bool:
        return self._proc.poll() is None

    @property
    def idle(self) -> bool:
        return not self._waiting and time.monotonic() - self.used > self.IDLE

    def _read(self) -> None:
        for message in read_messages(self._responses):
            if "pid" in message:
                continue
            with self._lock:
                entry = self._waiting.pop(message["id"], None)
            if entry is not None:
                if "status" in message:
                    entry[2] = (message["status"], message["duration"])
                entry[0].set()
        with self._lock:
            left, self._waiting = list(self._waiting.values()), {}
        for entry in left:
            entry[0].set()
        os.close(self._responses)

    def close(self) -> None:
        """Ends the pool: with no more requests it kills what still runs below it and exits."""
        with self._lock:
            if self._requests >= 0:
                os.close(self._requests)
                self._requests = -1
        try:
            self._proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self._proc.kill()
            self._proc.wait()
        if not self.usable:  # no reader: it never served
            os.close(self._responses)
        shutil.rmtree(self._home, ignore_errors=True)


_pools: dict[tuple, _Pool] = {}  # (run id, module, python path) -> its pool on this Dask worker
_pools_lock = threading.Lock()
# Pools are started from one thread that lives as long as this process: a pool ends when the
# thread that started it does (its parent-death signal), and Dask's task threads may come and go.
_starter = None


def _pool(run_id: str, module: str, python_path: str | None) -> _Pool | None:
    """The run's pool for `module` here, started at its first job; None when jobs of it cannot
    be forked (they run in stubs)."""
    global _starter
    key = (run_id, module, python_path)
    with _pools_lock:
        pool = _pools.get(key)
        if pool is not None and pool.usable and not pool.alive:  # it died (killed from outside): a new one
            pool.close()
            pool = None
        if pool is None:  # the run's first job here (or its pool died)
            sweep_orphans()
            for other in [k for k, p in _pools.items() if k[0] != run_id and p.idle]:
                _pools.pop(other).close()
            if _starter is None:
                _starter = concurrent.futures.ThreadPoolExecutor(1, thread_name_prefix="mervo-pools")
            pool = _pools[key] = _starter.submit(_Pool, module, python_path).result()
    return pool if pool.usable else None


def end_run(run_id: str) -> int:
    """Ends this Dask worker's pools of a run that ended (through Client.run)."""
    with _pools_lock:
        ended = [_pools.pop(k) for k in [k for k in _pools if k[0] == run_id]]
    for pool in ended:
        pool.close()
    return len(ended)


def sees(folder: str, identity: list) -> bool:
    """Whether this Dask worker sees `folder` as the command does (its device and inode)."""
    try:
        found = os.stat(folder)
    except OSError:
        return False
    return [found.st_dev, found.st_ino] == list(identity)


def run_task(run_id: str, spec: dict, input_files: dict, python_path: str | None, name: str = "",
             fork: bool = True, in_place: dict | None = None) -> dict:
    """Runs one job with an empty temporary folder as its working folder; its outcome: exit
    status, duration and, unless `in_place`, its output and every file it left in its job's
    folder (for `jobs.arrive`). The outcome is also told in an event (ENDED) when small, so
    that the command need not fetch it.

    `spec` and `input_files` are what `jobs.travelling` gave: the job, whose folder and
    upstream files are named relative to the temporary folder, and those files' bytes. Without
    a shared file system they travel with the task, and are written here first. `in_place`
    ({"folder": its device and inode, "log", "timed": whether it has a timeout}): this worker
    sees the command's files, and the job writes its attempt folder and log there itself.
    `name` is the job's, for `stop_job`.
    Without `fork` (--isolation spawn), the job runs in a fresh interpreter.
    """
    with _live_lock:
        if run_id in _cancelled_runs:
            raise RuntimeError("cancelled")
    worker = _dask_worker()
    if in_place is not None:
        if not sees(spec["folder"], in_place["folder"]):
            raise RuntimeError(f"this Dask worker does not see the command's folder {spec['folder']}")
        # Made before the job can start, and once: should this Dask worker die, the command
        # tells by it whether the job may have run here, without waiting for the scheduler
        # to have heard of its start. A job that started elsewhere already is not run again,
        # nor one stopped here first (the command stops a lost task before it looks).
        with _live_lock:
            if (run_id, name) in _stopped:
                return {"exit_status": -signal.SIGTERM, "duration": 0.0}
            try:
                os.close(os.open(in_place["log"], os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o644))
            except FileExistsError:
                raise RuntimeError("the job started on another Dask worker already") from None
        if worker is not None and in_place.get("timed"):
            worker.log_event(STARTED, [run_id, name])  # for its timeout only
    else:
        _tell_starting(worker, run_id, name)
    pool = _pool(run_id, spec["module"], python_path) if fork else None
    # The folder names this process, so that a later job can clear it away if we are killed.
    with tempfile.TemporaryDirectory(prefix=f"mervo-job-{os.getpid()}-") as tmp:
        if in_place is None:
            for file_name, data in input_files.items():
                with open(os.path.join(tmp, file_name), "wb") as sink:
                    sink.write(data)
            folder, log = os.path.join(tmp, spec["folder"]), os.path.join(tmp, ".output")
            os.mkdir(folder)
        else:
            folder, log = None, in_place["log"]
        if pool is not None:
            status, duration = _forked(pool, run_id, name, spec, tmp, log)
        else:
            status, duration = _spawned(run_id, name, spec, tmp, log, python_path)
        if status is None:  # timed out while it waited for this Dask worker
            status, duration, folder = -signal.SIGTERM, 0.0, None
        outcome = {"exit_status": status, "duration": duration}
        if in_place is None:
            outcome["output"], outcome["files"] = _output(log) if folder else b"", {}
            for entry in os.scandir(folder) if folder else ():
                if entry.is_file(follow_symlinks=False):
                    with open(entry.path, "rb") as source:
                        outcome["files"][entry.name] = source.read()
    size = len(outcome.get("output", b"")) + sum(map(len, outcome.get("files", {}).values()))
    if worker is not None and size <= INLINE:
        # Ahead of the task's own end, on the same stream: the command settles the job on it.
        worker.log_event(ENDED, [run_id, name, outcome])
    return outcome


def _output(log: str) -> bytes:
    try:
        with open(log, "rb") as source:
            return trim_middle(source.read(), OUTPUT_LIMIT)
    except OSError:
        return b""


def _running(run_id: str, name: str, signal_it) -> bool:
    """Notes a job's process as running here; False when it is not to run (stopped, cancelled)."""
    with _live_lock:
        if run_id in _cancelled_runs:
            raise RuntimeError("cancelled")
        if (run_id, name) in _stopped:
            return False
        _live.setdefault(run_id, {})[name] = signal_it
        return True


def _dask_worker():
    """The Dask worker running this task, or None outside one."""
    try:
        from distributed import get_worker
    except ImportError:
        return None
    try:
        return get_worker()
    except ValueError:  # not in a Dask worker's task
        return None


def _tell_starting(worker, run_id: str, name: str) -> None:
    """Tells the command that the job starts here (its timeout counts from now), through the
    scheduler's events, and waits until the scheduler has it: should this Dask worker die, the
    command then knows the job may have run. One that it never heard of surely did not, and is
    run elsewhere."""
    if worker is None:
        return
    from distributed.utils import sync

    sync(worker.loop, worker.scheduler.log_event, topic=STARTED, msg=[run_id, name])


def _gone(run_id: str, name: str) -> None:
    with _live_lock:
        _live.get(run_id, {}).pop(name, None)


def _forked(pool: _Pool, run_id: str, name: str, spec: dict, cwd: str, log: str):
    """The job in a child of the pool, its output in `log` (the child's standard output and
    error): (exit status, duration), or Nones when stopped first."""
    told: list = []

    def started(signal_it) -> None:
        if not _running(run_id, name, signal_it):
            signal_it(signal.SIGKILL)  # stopped meanwhile: it ends at once
            told.append(None)

    try:
        status, duration = pool.run({"job": spec, "log": log, "cwd": cwd}, started)
    finally:
        _gone(run_id, name)
    return (None, None) if told else (status, duration)


def _spawned(run_id: str, name: str, spec: dict, cwd: str, log: str, python_path: str | None):
    """The job in a worker stub of its own, its output in `log`: (exit status, duration), or
    Nones when stopped first."""
    env = dict(os.environ)
    # The stub ends with this Dask worker process, even when that is killed outright.
    env[PARENT_ENV] = str(os.getpid())
    if python_path:
        env["PYTHONPATH"] = os.pathsep.join(p for p in (python_path, env.get("PYTHONPATH")) if p)
    argv = [sys.executable, "-m", "mervo.worker", "--job", "-"]
    started = time.perf_counter()
    with _live_lock, open(log, "wb") as output:
        if run_id in _cancelled_runs:
            raise RuntimeError("cancelled")
        if (run_id, name) in _stopped:
            return None, None
        proc = subprocess.Popen(
            argv, cwd=cwd, env=env, stdin=subprocess.PIPE, stdout=output, stderr=subprocess.STDOUT,
            start_new_session=True,
        )  # fmt: skip
        _live.setdefault(run_id, {})[name] = lambda signum: kill_group(proc.pid, signum)
    try:
        proc.communicate(json.dumps(spec, ensure_ascii=False).encode("utf-8"))
    finally:
        _gone(run_id, name)
        kill_group(proc.pid)  # whatever the stub left running ends with it
    return proc.returncode, time.perf_counter() - started


def kill_run(run_id: str) -> int:
    """Stops the jobs of a cancelled run on this Dask worker (through Client.run)."""
    with _live_lock:
        _cancelled_runs.add(run_id)
        running = list(_live.pop(run_id, {}).values())
    for signal_it in running:
        signal_it(signal.SIGKILL)
    return len(running)


def stop_job(run_id: str, name: str, grace: float) -> bool:
    """Stops one job's process on this Dask worker, its timeout reached (through Client.run):
    SIGTERM to its process group, SIGKILL after `grace` seconds. A job not running here is
    kept from starting here."""
    with _live_lock:
        signal_it = _live.get(run_id, {}).get(name)
        if signal_it is None:
            _stopped.add((run_id, name))
            return False
    signal_it(signal.SIGTERM)
    timer = threading.Timer(grace, _kill_if_running, (run_id, name, signal_it))
    timer.daemon = True
    timer.start()
    return True


def _kill_if_running(run_id: str, name: str, signal_it) -> None:
    with _live_lock:
        running = _live.get(run_id, {}).get(name) is signal_it
    if running:
        signal_it(signal.SIGKILL)
