"""In-process jobs, for debugging one asset (``--debug``)."""

from __future__ import annotations

import os
import sys
import time
from concurrent.futures import Future

from ..jobs import WorkerCall
from .base import Executor, WorkerOutcome

__all__ = ["InProcessExecutor"]


class InProcessExecutor(Executor):
    """Runs each job in the command's own process, one at a time, attached to the terminal:
    for debugging one asset (`breakpoint()` works); a crash of the job is a crash of the run.

    Each job starts as a worker would: in the folder the run was started from, with that folder
    first on sys.path (where the `mervo` script has its own folder), and with the environment as
    the run began; what a job changes of these is undone after it. Module state is shared all
    the same, hence `shares_process`."""

    slots = 1
    shares_process = True

    def submit(self, call: WorkerCall) -> Future:
        from ..worker import run_job

        saved_path, saved_cwd, saved_env = list(sys.path), os.getcwd(), dict(os.environ)
        sys.path.insert(0, str(call.cwd))
        os.chdir(call.cwd)
        started = time.perf_counter()
        try:
            status = run_job(call.spec())
        finally:
            sys.path[:] = saved_path
            os.chdir(saved_cwd)
            if os.environ != saved_env:
                os.environ.clear()
                os.environ.update(saved_env)
        future: Future = Future()
        future.set_result(WorkerOutcome(status, time.perf_counter() - started))
        return future

    def shutdown(self, cancel: bool = False) -> None:
        pass
