"""The executor interface, and what an executor reports of a worker that ended.

Executors only start and watch workers; what a worker is given and what its files mean
belongs to `jobs`.
"""

from __future__ import annotations

import abc
import signal
import threading
from concurrent.futures import Future
from dataclasses import dataclass

from typing import TYPE_CHECKING

if TYPE_CHECKING:  # the pool is started before the command loads the rest (see `cli.main`)
    from ..jobs import WorkerCall

__all__ = ["GRACE", "Executor", "WorkerOutcome"]

GRACE = 2.0  # seconds a stopped worker has between SIGTERM and SIGKILL


@dataclass(frozen=True)
class WorkerOutcome:
    exit_status: int  # negative: killed by that signal
    duration: float  # seconds the worker ran


class Executor(abc.ABC):
    """Runs worker calls; planning and scheduling stay with the caller."""

    #: how many calls may usefully run at once
    slots: int
    #: how many more it takes, queued until one of its slots is free (it never runs more than
    #: `slots` at once): the handing over of the next ones is then off the way of the running ones
    backlog: int = 0
    #: whether jobs run in one process, where what one job leaves in module state, the working
    #: folder or the environment reaches the next: their values are recorded as such
    shares_process: bool = False

    @abc.abstractmethod
    def submit(self, call: WorkerCall) -> Future:
        """Starts `call`; the future resolves to a WorkerOutcome once the worker has ended
        and its files are in `call.folder`. Raises at once when the executor cannot start it."""

    def stop(self, future: Future) -> bool:
        """Ends the worker of `future` (one of ours), its timeout reached: SIGTERM to its whole
        process group, SIGKILL after GRACE seconds; the future then settles as usual, the
        signal its exit status. False when it cannot: the worker ended already, or this
        executor cannot stop one (the job runs on)."""
        if not self._signal(future, signal.SIGTERM):
            return False
        timer = threading.Timer(GRACE, self._signal, (future, signal.SIGKILL))
        timer.daemon = True
        timer.start()
        return True

    def waiting(self, future: Future) -> float:
        """Seconds that `future`'s call waited in the backlog before its worker started, or has
        waited so far: its timeout counts from its start."""
        return 0.0

    def _signal(self, future: Future, signum: int) -> bool:
        """Sends `signum` to the process group of `future`'s worker; False when it cannot."""
        return False

    def done(self) -> None:
        """No more calls will come, and every one has settled: an executor may start letting
        its workers go while the caller records the run; `shutdown` still waits for them."""

    @abc.abstractmethod
    def shutdown(self, cancel: bool = False) -> None:
        """Waits for running calls, or with `cancel` stops them; every future settles."""
