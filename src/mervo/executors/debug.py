"""In-process jobs, for debugging one asset (``--debug``)."""

from __future__ import annotations

import time
from concurrent.futures import Future

from ..jobs import WorkerCall
from .base import Executor, WorkerOutcome

__all__ = ["InProcessExecutor"]


class InProcessExecutor(Executor):
    """Runs each job in the command's own process, one at a time, attached to the terminal:
    for debugging one asset (`breakpoint()` works); a crash of the job is a crash of the run."""

    slots = 1

    def submit(self, call: WorkerCall) -> Future:
        from ..worker import run_job

        started = time.perf_counter()
        future: Future = Future()
        status = run_job(call.spec())
        future.set_result(WorkerOutcome(status, time.perf_counter() - started))
        return future

    def shutdown(self, cancel: bool = False) -> None:
        pass
