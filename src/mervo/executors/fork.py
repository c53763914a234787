"""The forking pool's client: starts ``python -m mervo.pool`` and hands it jobs (``--isolation fork``)."""

from __future__ import annotations

import json
import os
import subprocess
import sys
import threading
from concurrent.futures import Future
from dataclasses import dataclass

from typing import TYPE_CHECKING

from .._process import PARENT_ENV, read_messages, stop_importer
from .base import Executor, WorkerOutcome

if TYPE_CHECKING:  # this module is imported to start the pool before the command loads the rest
    from ..jobs import WorkerCall

__all__ = ["ForkExecutor", "Pool", "PoolError"]


class PoolError(RuntimeError):
    """The forking pool could not be started or went away."""


class Pool:
    """A started ``python -m mervo.pool`` process and its pipes, before it serves jobs. It
    imports the project while its starter goes on: `document` waits for what it found."""

    def __init__(self, modules: list[str], python: str = sys.executable):
        self.modules = list(modules)
        requests_r, self.requests = os.pipe()
        self.responses, responses_w = os.pipe()
        try:
            self.proc = subprocess.Popen(
                [python, "-m", "mervo.pool", str(requests_r), str(responses_w), *modules],
                stdin=subprocess.DEVNULL,
                stdout=subprocess.PIPE,
                pass_fds=(requests_r, responses_w),
                start_new_session=True,  # Ctrl-C reaches the command, which decides
                env={**os.environ, PARENT_ENV: str(os.getpid())},
            )
        finally:
            os.close(requests_r)
            os.close(responses_w)
        self._document: dict | None = None

    @property
    def document(self) -> dict:
        """The project document the pool printed once it imported the project (PoolError:
        it printed none, and is closed)."""
        if self._document is None:
            line = self.proc.stdout.readline()
            self.proc.stdout.close()
            if not line:
                self.close()
                raise PoolError(f"the worker pool printed no document (exit status {self.proc.returncode})")
            self._document = json.loads(line.decode("utf-8"))
        return self._document

    def close(self) -> None:
        """Ends the pool: with no more requests it kills what still runs and exits."""
        if self._document is None and not self.proc.stdout.closed:  # still importing: never to serve
            self.proc.stdout.close()
            stop_importer(self.proc, group=True)
        for fd in ("requests", "responses"):
            number = getattr(self, fd, -1)
            if number >= 0:
                os.close(number)
                setattr(self, fd, -1)
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


_started: Pool | None = None  # started by the command before it loaded the rest (`start_pool`)


def start_pool(modules: list[str]) -> None:
    """Starts the pool of a run early, so that it imports the project while the command loads
    what it needs to plan and run; `take_pool` hands it over. Left to the run on failure."""
    global _started
    discard_pool()
    try:
        _started = Pool(modules)
    except (OSError, PoolError):
        _started = None


def take_pool(modules: list[str]) -> Pool | None:
    """The pool `start_pool` started for `modules`, now the caller's to close; None when none
    was (one for other modules is closed)."""
    global _started
    pool, _started = _started, None
    if pool is not None and pool.modules != modules:
        pool.close()
        return None
    return pool


def discard_pool() -> None:
    """Closes a pool started early that no run took up."""
    global _started
    pool, _started = _started, None
    if pool is not None:
        pool.close()


@dataclass(frozen=True)
class Prepared:
    """A worker call made ready ahead of its start (`ForkExecutor.prepare`)."""

    call: WorkerCall
    request: bytes  # its request line after the id


class ForkExecutor(Executor):
    """Each job a child forked from a pool that imported the project once."""

    def __init__(self, pool: Pool, jobs: int | None = None):
        self.slots = max(1, jobs or os.cpu_count() or 1)
        self._pool = pool
        self._lock = threading.Lock()
        self._futures: dict[int, Future] = {}
        self._next = 0
        self._closed = False
        self._reader = threading.Thread(target=self._read, name="mervo-pool", daemon=True)
        self._reader.start()

    def prepare(self, call: WorkerCall) -> Prepared:
        """`call`'s request but for its id, its job file written: what `submit` need not do
        once the job's turn comes."""
        from ..jobs import handover_text

        # The job's text goes in as it is, not decoded and encoded again.
        job = handover_text(call)
        where = json.dumps({"log": str(call.log), "cwd": str(call.cwd)})[1:-1]
        return Prepared(call, f'{where}, "job": {job}}}\n'.encode())

    def submit(self, call: WorkerCall | Prepared) -> Future:
        request = (call if isinstance(call, Prepared) else self.prepare(call)).request
        future: Future = Future()
        with self._lock:
            if self._closed:
                raise RuntimeError("cancelled")
            self._next += 1
            self._futures[self._next] = future
            try:
                self._write(b'{"id": %d, ' % self._next + request)
            except OSError as exc:
                self._futures.pop(self._next, None)
                raise PoolError(f"the worker pool is gone: {exc.strerror}") from None
        return future

    def _send(self, request: dict) -> None:
        """One request line to the pool (the caller holds the lock)."""
        self._write((json.dumps(request) + "\n").encode())

    def _write(self, data: bytes) -> None:
        while data:
            data = data[os.write(self._pool.requests, data) :]

    def _signal(self, future: Future, signum: int) -> bool:
        # The pool signals the job's group, and only while it has not reaped the job: a
        # group id cannot be reused before then.
        with self._lock:
            request = next((i for i, f in self._futures.items() if f is future), None)
            if request is None or self._closed:
                return False
            try:
                self._send({"signal": request, "number": int(signum)})
            except OSError:
                return False
        return True

    def _read(self) -> None:
        for message in read_messages(self._pool.responses):
            with self._lock:
                future = self._futures.pop(message["id"], None)
            if future is None:
                continue
            if "error" in message:
                future.set_exception(PoolError(message["error"]))
            else:
                future.set_result(WorkerOutcome(message["status"], message["duration"]))
        status = self._pool.proc.wait()
        with self._lock:
            left, self._futures = list(self._futures.values()), {}
            closed = self._closed
        for future in left:
            future.set_exception(RuntimeError("cancelled") if closed else PoolError(
                f"the worker pool ended unexpectedly (exit status {status})"))

    def done(self) -> None:
        self._end_requests()

    def shutdown(self, cancel: bool = False) -> None:
        self._end_requests()
        self._reader.join()
        self._pool.close()

    def _end_requests(self) -> None:
        with self._lock:
            self._closed = True
            if self._pool.requests >= 0:
                os.close(self._pool.requests)  # the pool ends its children and exits
                self._pool.requests = -1
