"""Local workers: one fresh interpreter per job (``--isolation spawn``)."""

from __future__ import annotations

import os
import subprocess
import sys
import threading
import time
from concurrent.futures import Future, ThreadPoolExecutor

from .._process import JOB_ENV, PARENT_ENV, end_marked, kill_group
from ..jobs import WorkerCall, worker_command
from .base import Executor, WorkerOutcome

__all__ = ["LocalExecutor"]


class LocalExecutor(Executor):
    """One fresh interpreter per job, up to `jobs` at a time, on this machine.

    Each worker leads its own process group, so that whatever it started ends with it:
    the group is killed once the worker has exited, and on cancellation.
    """

    def __init__(self, jobs: int | None = None, python: str = sys.executable):
        self.slots = max(1, jobs or os.cpu_count() or 1)
        self._python = python
        self._waiters = ThreadPoolExecutor(max_workers=self.slots, thread_name_prefix="mervo-wait")
        self._running: dict[int, subprocess.Popen] = {}
        self._procs: dict[Future, subprocess.Popen] = {}  # until seen exited: stop() may signal it
        self._lock = threading.Lock()
        self._cancelled = False
        self._env = {**os.environ, PARENT_ENV: str(os.getpid())}

    def submit(self, call: WorkerCall) -> Future:
        argv = worker_command(call, self._python)
        future: Future = Future()
        with self._lock:
            if self._cancelled:
                raise RuntimeError("cancelled")
            # Output goes to a file, never through us: a worker may print without bound,
            # and a child it leaves behind may hold the file open after it exits.
            with open(call.log, "wb") as log:
                started = time.perf_counter()
                proc = subprocess.Popen(
                    argv,
                    cwd=call.cwd,
                    stdin=subprocess.DEVNULL,
                    stdout=log,
                    stderr=subprocess.STDOUT,
                    start_new_session=True,
                    env={**self._env, JOB_ENV: str(call.folder)},
                )
            self._running[proc.pid] = proc
            self._procs[future] = proc
        self._waiters.submit(self._wait, proc, started, future, call)
        return future

    def _wait(self, proc: subprocess.Popen, started: float, future: Future, call: WorkerCall) -> None:
        try:
            try:
                # Seen exited but not yet reaped, the pid cannot be reused by another
                # group: killing the group now reaches only what the worker left behind.
                os.waitid(os.P_PID, proc.pid, os.WEXITED | os.WNOWAIT)
            except ChildProcessError:
                pass
            with self._lock:
                self._procs.pop(future, None)
            kill_group(proc.pid)
            end_marked(str(call.folder))  # what it left that went elsewhere (to init)
            status = proc.wait()
            with self._lock:
                self._running.pop(proc.pid, None)
            future.set_result(WorkerOutcome(status, time.perf_counter() - started))
        except BaseException as exc:  # never leave a future unsettled
            if not future.done():
                future.set_exception(exc)

    def _signal(self, future: Future, signum: int) -> bool:
        # Under the lock, and only until the worker is seen exited: its unreaped pid keeps
        # its group from being reused by another.
        with self._lock:
            proc = self._procs.get(future)
            if proc is not None:
                kill_group(proc.pid, signum)
        return proc is not None

    def shutdown(self, cancel: bool = False) -> None:
        if cancel:
            with self._lock:
                self._cancelled = True
                for pid in list(self._running):
                    kill_group(pid)
        self._waiters.shutdown(wait=True)
