"""The scheduler: each job after its upstream jobs, as many at once as the executor allows.

It owns the job statuses, the run's state (`Schedule`: skip propagation, cancellation) and
the run record; whether a job is fresh is asked of `freshness`, how a job is handed to a
worker belongs to `jobs`, how workers are started to the executor, and what the user sees
to the reporter.
"""

from __future__ import annotations

import enum
import heapq
import itertools
import os
import random
import shutil
import signal
import statistics
import sys
import threading
import time
from collections import deque
from concurrent.futures import FIRST_COMPLETED, Future, wait
from contextlib import contextmanager
from dataclasses import dataclass, field, replace
from pathlib import Path
from typing import Iterable, Mapping, Protocol, Sequence

from . import freshness as fresh
from . import jobs
from .controls import Controls, Policy, format_size
from .executors.base import Executor
from .output import RUN_RECORD, OutputFolder, now_text
from .planning import Job, Plan
from .stores import StoreError

__all__ = ["Clock", "Interrupted", "JobRecord", "JobStatus", "QuietReporter", "Reporter", "RunResult", "Schedule",
           "run_plan"]


class JobStatus(str, enum.Enum):
    PENDING = "pending"
    RUNNING = "running"
    OK = "ok"
    FAILED = "failed"
    SKIPPED = "skipped"
    CANCELLED = "cancelled"
    FRESH = "fresh"  # up to date: its last good value was made from the same code and inputs
    CACHED = "cached"  # its value, made elsewhere from the same fingerprint, came from the shared cache

    def __str__(self) -> str:
        return self.value

    __format__ = str.__format__

    @property
    def settled(self) -> bool:
        return self not in (JobStatus.PENDING, JobStatus.RUNNING)

    @property
    def good(self) -> bool:
        """Whether the job holds a value its dependants may use."""
        return self in (JobStatus.OK, JobStatus.FRESH, JobStatus.CACHED)


# Without a __dict__ each (where dataclasses can say so): a run of 10^5 jobs holds 10^5 of them.
@dataclass(**({"slots": True} if sys.version_info >= (3, 10) else {}))
class JobRecord:
    job: Job
    status: JobStatus = JobStatus.PENDING
    duration: float | None = None
    error: str | None = None
    exit_status: int | None = None
    _folder: str | None = field(default=None, init=False, repr=False)  # `folder`'s text
    folder: Path | None = None  # kept as its text, a Path made when asked: 10^5 of them are not held
    attempt: jobs.Attempt | None = None
    traceback: Path | None = None  # of a failed attempt, when the worker kept one
    traceback_shown: str | None = None  # where the user finds it, when elsewhere (on a store)
    output_shown: str | None = None  # the output's name to give back to the user, when not its folder's
    fingerprint: str | None = None
    value_hash: str | None = None
    fields: dict | None = field(default=None, repr=False)  # what the fingerprint was made of
    tries: int = 0  # workers started for it; only the last one's outcome counts
    stopped: str | None = None  # why the scheduler stopped its worker (its timeout)
    failed_tries: Sequence[dict] = ()  # the tries before the last: each one's error (none: one tuple for all)

    def failed_try(self, error: str | None) -> dict:
        """This try, failed, as the record keeps it once another follows."""
        attempt = self.attempt
        return {
            "try": self.tries,
            "error": error,
            "exit_status": self.exit_status,
            "duration": None if self.duration is None else round(self.duration, 6),
            "attempt": None if attempt is None else str(attempt.folder),
            "traceback": None if self.traceback is None else str(self.traceback),
        }

    def as_json(self) -> dict:
        attempt = self.attempt
        return {
            "asset": self.job.asset.key,
            "label": self.job.asset.label,
            "partition": self.job.key,
            "status": self.status.value,
            "duration": None if self.duration is None else round(self.duration, 6),
            "error": self.error,
            "exit_status": self.exit_status,
            "folder": self._folder,
            "attempt": None if attempt is None else str(attempt.folder),
            "log": None if attempt is None or not attempt.log.exists() else str(attempt.log),
            "traceback": None if self.traceback is None else str(self.traceback),
            "traceback_line": jobs.last_line(self.traceback),
            "fingerprint": self.fingerprint,
            "tries": self.tries,
            "failed_tries": self.failed_tries,
        }


def _folder_of(record: JobRecord) -> Path | None:
    return None if record._folder is None else Path(record._folder)


def _keep_folder(record: JobRecord, folder: str | os.PathLike | None) -> None:
    record._folder = None if folder is None else os.fspath(folder)


JobRecord.folder = property(_folder_of, _keep_folder)  # the field's default stays None


@dataclass
class RunResult:
    records: list[JobRecord]
    duration: float
    interrupted: bool = False
    counts: dict[str, int] = field(default_factory=dict)
    signal: int | None = None  # the signal that interrupted the run
    problems: list[str] = field(default_factory=list)  # what went wrong outside any job

    @property
    def ok(self) -> bool:
        return not self.interrupted and not self.problems and all(r.status.good for r in self.records)

    @property
    def outcome(self) -> str:
        return "interrupted" if self.interrupted else ("ok" if self.ok else "failed")

    @property
    def jobs(self) -> dict[str, JobRecord]:
        """Each job's record by its label: `name` or `module.function`, `[key]` for a partition."""
        return {record.job.label: record for record in self.records}

    @property
    def errors(self) -> dict[str, str]:
        return {record.job.label: record.error for record in self.records if record.error}


class Reporter(Protocol):
    def start(self, total: int) -> None: ...
    def job_started(self, record: JobRecord) -> None: ...
    def job_done(self, record: JobRecord) -> None: ...
    def job_retrying(self, record: JobRecord, delay: float) -> None: ...  # its try failed; the next in `delay` s
    def finish(self, result: RunResult) -> None: ...
    def close(self) -> None: ...  # takes a live display off the screen, finished or not


class QuietReporter:
    """Reports nothing: for callers that read the result instead."""

    def start(self, total: int) -> None:
        pass

    def job_started(self, record: JobRecord) -> None:
        pass

    def job_done(self, record: JobRecord) -> None:
        pass

    def job_retrying(self, record: JobRecord, delay: float) -> None:
        pass

    def finish(self, result: RunResult) -> None:
        pass

    def close(self) -> None:
        pass


# The longest the scheduler waits at once. A signal interrupts a wait only when the kernel hands
# it to the main thread; one it hands to another (as the second of two that come together) is
# handled once the wait returns.
SIGNAL_CHECK = 0.5


class Clock:
    """Time as the scheduler sees it: tests hand it one that counts the waits instead.
    Every wait gives way to Ctrl-C within `SIGNAL_CHECK` seconds; the scheduler's loop, which
    works out what it waits for each time round, takes a shorter wait as it would a longer."""

    now = staticmethod(time.monotonic)
    random = staticmethod(random.random)  # jitter

    @staticmethod
    def sleep(seconds: float) -> None:
        time.sleep(min(seconds, SIGNAL_CHECK))

    @staticmethod
    def wait(futures, timeout: float | None) -> set:
        """Those of `futures` done, once one is or `timeout` seconds have passed."""
        timeout = SIGNAL_CHECK if timeout is None else min(timeout, SIGNAL_CHECK)
        return wait(futures, timeout=timeout, return_when=FIRST_COMPLETED)[0]


class Interrupted(KeyboardInterrupt):
    """A signal asked the run to stop; handled like Ctrl-C."""

    def __init__(self, signum: int):
        super().__init__(signal.Signals(signum).name)
        self.signum = signum


class _StopOnce:
    """The run's handler of SIGINT and SIGTERM: the first raises Interrupted, those after it
    (Ctrl-C pressed twice, a SIGTERM beside it) and any once `close`d are absorbed, so that
    none cuts short the stopping or the writing of the run's record."""

    def __init__(self):
        self.closed = False

    def close(self) -> None:
        self.closed = True

    def __call__(self, signum, frame):
        if not self.closed:
            self.closed = True
            raise Interrupted(signum)


@contextmanager
def _signals(handler):
    """SIGINT and SIGTERM go to `handler` inside the block (main thread only)."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    saved = {s: signal.signal(s, handler) for s in (signal.SIGINT, signal.SIGTERM)}
    try:
        yield
    finally:
        for signum, previous in saved.items():
            signal.signal(signum, previous)


def _ignore(*args) -> None:
    pass


class ReadyJobs:
    """Jobs ready to start, the one with the longest path left (its own expected duration and
    the longest chain below it) at the front, so that a slow chain does not start last and
    leave the other workers idle at the end; equal paths go in plan order."""

    def __init__(self, paths: Sequence[float], ready: Iterable[int]):
        self.paths = paths
        # Job ids by their path (few distinct ones), not a (path, id) pair per job: 10^5 at a time.
        self._ids: dict[float, list[int]] = {}  # path -> a heap of its ready jobs' ids
        self._longest: list[float] = []  # a heap of those paths, negated
        self._count = 0
        for job_id in ready:
            self.append(job_id)

    def __len__(self) -> int:
        return self._count

    def append(self, job_id: int) -> None:
        path = self.paths[job_id]
        ids = self._ids.get(path)
        if ids is None:
            ids = self._ids[path] = []
            heapq.heappush(self._longest, -path)
        heapq.heappush(ids, job_id)
        self._count += 1

    def longest(self) -> float:
        """The longest path among the ready jobs (there is one)."""
        return -self._longest[0]

    def first(self) -> int:
        """The job `popleft` would give, left in place."""
        return self._ids[-self._longest[0]][0]

    def popleft(self) -> int:
        path = -self._longest[0]
        ids = self._ids[path]
        job_id = heapq.heappop(ids)
        if not ids:
            del self._ids[path]
            heapq.heappop(self._longest)
        self._count -= 1
        return job_id


def _expected_durations(plan: Plan, known: Mapping[tuple[str, str | None], float] | None) -> list[float]:
    """Each job's expected duration: as `known` (history's, by asset label and partition key)
    says, else a typical job's; with no history every job weighs 1, so a longer chain below a
    job goes first."""
    if not known:
        return [1.0] * len(plan.jobs)
    typical = statistics.median(known.values())
    return [known.get((job.asset.label, job.key), typical) for job in plan.jobs]


class Schedule:
    """One run's state, and the steps that move a job through it.

    A job waits for its upstream jobs; it is `ready` once every one of them settled well, is
    `dispatch`ed to the executor (or found fresh) when a slot is free, longest path left first
    (`durations`: how long jobs took before), unless its pool is full: then it is held until
    a job of its pool ends, and others take the slot. Its worker is stopped once past its
    timeout; it is `collect`ed when the worker ends (after the next job started), and
    `settle`s with its outcome, unless a try that `fail`ed may be followed by another: it
    waits, then is ready again. While every slot is taken, the next job's worker call is
    made ahead (`prepared`). A job that did not end well `skip`s everything downstream of it;
    `cancel` ends what is left when the run is stopped.
    """

    def __init__(
        self,
        plan: Plan,
        executor: Executor,
        folder: OutputFolder,
        reporter: Reporter,
        cwd: Path,
        freshness: fresh.Freshness | None = None,
        force: frozenset[int] | set[int] = frozenset(),
        durations: Mapping[tuple[str, str | None], float] | None = None,
        cache=None,
        controls: Controls | None = None,
        clock: Clock | None = None,
    ):
        self.plan = plan
        self.executor = executor
        self.output = folder
        self.reporter = reporter
        self.cwd = cwd
        self.freshness = freshness
        self.force = force
        self.cache = cache  # a cache.Cache: asked before a job that is not fresh runs, told after it ran
        root = os.fspath(folder.root)
        self.records = [JobRecord(job, folder=f"{root}/{plan.job_path(job)}") for job in plan.jobs]
        self.dependants = plan.dependants()
        self.waiting = [len(job.depends) for job in plan.jobs]  # upstreams not yet settled well
        paths = plan.longest_paths(_expected_durations(plan, durations), self.dependants)
        self.queue = ReadyJobs(paths, (job.id for job in plan.jobs if not job.depends))
        self.running: dict[Future, int] = {}
        self.ended: deque[tuple[int, object]] = deque()  # (job id, WorkerOutcome or Exception) not settled yet
        self.prepared: tuple[int, object] | None = None  # (job id, its worker call made ahead)
        self.controls = controls or Controls()
        self._policies: dict[str, Policy] = {}  # asset key -> its policy over the run's defaults
        self.clock = clock or Clock()
        self.retrying: list[tuple[float, int]] = []  # (when, job id): a heap of failed jobs waiting to retry
        # (when, order, job id, worker, when counted from its dispatch): timeouts
        self.deadlines: list[tuple[float, int, int, Future, float]] = []
        self._order = itertools.count()  # ties in `deadlines` never compare futures
        self.in_pool: dict[str, int] = {}  # pool -> its jobs running
        self.held: dict[str, deque[int]] = {}  # pool -> jobs ready while it was full, in the order they came
        self._not_fresh: set[int] = set()  # held jobs whose freshness is known
        self._trusted: set[int] = set()  # jobs whose folder freshness has just found trusted

    def policy(self, job_id: int) -> Policy:
        """How a job runs: its asset's policy, what it leaves out as the run's defaults say."""
        asset = self.plan.jobs[job_id].asset
        found = self._policies.get(asset.key)
        if found is None:
            found = self._policies[asset.key] = self.controls.policy(asset.policy)
        return found

    def run(self) -> None:
        """Until every job has settled: start ready jobs while slots are free, then settle
        one worker that ended, or wait for the next retry.

        A worker that ended frees its slot at once, and the next ready job starts before it is
        settled: a queued job never waits on one that has not settled, so settling it (reading
        its files, keeping its value) overlaps the next job's run instead of delaying it. Unless
        settling it may make ready a job with a longer path left than any queued one."""
        while self.queue or self.running or self.retrying or self.ended or self.prepared:
            self._due(self.clock.now())
            if self.ended and any(self._unlocks_longer(job_id) for job_id, _ in self.ended):
                self.collect(*self.ended.popleft())
                continue
            while (self.queue or self.prepared) and len(self.running) < self._capacity:
                if self.prepared is not None and not (self.queue and self.queue.longest() > self._path(self.prepared)):
                    self._start_prepared()
                else:
                    self.dispatch(self.queue.popleft())
            if self.ended:
                self.collect(*self.ended.popleft())
                continue
            self._prepare_next()
            self._overdue(self.clock.now())
            wake = self._next_wake(self.clock.now())
            if self.running:
                for future in self.clock.wait(self.running, wake):
                    self._end(future)
            elif wake is not None:
                self.clock.sleep(wake)

    @property
    def _capacity(self) -> int:
        """How many workers may be handed over at once: the executor's slots, and the calls it
        keeps queued until one of them is free."""
        return self.executor.slots + getattr(self.executor, "backlog", 0)

    def _path(self, prepared: tuple[int, object]) -> float:
        return self.queue.paths[prepared[0]]

    def _prepare_next(self) -> None:
        """While every slot is taken: the next ready job's worker call is made (its attempt
        folder, its job handed to the executor's `prepare`), so that it starts at once when a
        slot frees. A first try outside any pool only: nothing then changes before it starts.
        Fresh jobs met on the way settle."""
        while self.prepared is None and self.queue and len(self.running) >= self._capacity:
            job_id = self.queue.first()
            if self.records[job_id].tries or self.policy(job_id).pool is not None:
                return
            self.dispatch(self.queue.popleft(), ahead=True)

    def _start_prepared(self) -> None:
        job_id, call = self.prepared
        self.prepared = None
        self._start(job_id, lambda: call, None)

    def _unprepare(self) -> None:
        """The run stops with a call made ahead: its job never started, and is left as if it
        had not been made (its attempt folder removed)."""
        job_id, _ = self.prepared
        self.prepared = None
        record = self.records[job_id]
        if record.attempt is not None:
            shutil.rmtree(record.attempt.folder, ignore_errors=True)
        record.attempt, record.tries = None, 0

    def _unlocks_longer(self, job_id: int) -> bool:
        """Whether settling `job_id` well makes ready a job whose path left is longer than every
        queued job's (or any job, when none is queued)."""
        best = self.queue.longest() if self.queue else -1.0
        paths, waiting = self.queue.paths, self.waiting
        return any(waiting[child] == 1 and paths[child] > best for child in self.dependants[job_id])

    def _end(self, future: Future) -> None:
        """A worker ended: its slot (and its pool's) is free; its job waits in `ended` to be
        settled with what it reported, or why it could not run."""
        job_id = self.running.pop(future)
        self._leave_pool(job_id)
        try:
            ended = future.result()
        except Exception as exc:  # the executor could not run the worker at all
            ended = exc
        self.ended.append((job_id, ended))

    def _due(self, now: float) -> None:
        """Failed jobs whose wait is over are ready again."""
        while self.retrying and self.retrying[0][0] <= now:
            self.queue.append(heapq.heappop(self.retrying)[1])

    def _overdue(self, now: float) -> None:
        """Workers past their job's timeout are stopped; their jobs fail when they have ended."""
        while self.deadlines and (self.deadlines[0][0] <= now or self.deadlines[0][3] not in self.running):
            _, order, job_id, future, when = heapq.heappop(self.deadlines)
            if future not in self.running:
                continue
            waiting = getattr(self.executor, "waiting", None)
            due = when + (waiting(future) if waiting else 0.0)  # a timeout counts from the start, not the queueing
            if due > now:
                heapq.heappush(self.deadlines, (due, order, job_id, future, when))
            elif self.executor.stop(future):
                self.records[job_id].stopped = f"timed out after {self.policy(job_id).timeout:g} s"

    def _next_wake(self, now: float) -> float | None:
        """Seconds until the scheduler has something to do besides settling workers: a retry
        or a timeout."""
        times = [heap[0][0] for heap in (self.retrying, self.deadlines) if heap]
        return max(0.0, min(times) - now) if times else None

    def ready(self, job_id: int) -> None:
        """`job_id` settled well: each dependant left waiting on nothing is ready to start."""
        for child in self.dependants[job_id]:
            self.waiting[child] -= 1
            if self.waiting[child] == 0:
                self.queue.append(child)

    def dispatch(self, job_id: int, ahead: bool = False) -> None:
        """Starts a ready job's worker; a fresh job, or one that cannot start, settles at once.
        `ahead`: its worker call is made and kept (`prepared`) for the next free slot."""
        record = self.records[job_id]
        if not record.tries and self.freshness is not None and job_id not in self._not_fresh:
            if self._fresh(record):
                self.settle(job_id, JobStatus.FRESH)
                return
            self._not_fresh.add(job_id)
        if not record.tries and self.cache is not None and record.fields is not None and job_id not in self.force:
            restored = self.cache.restore(record.job, record.folder, self.output.run_id, record.fields)
            if restored is not None:
                record.attempt, record.value_hash = restored
                try:
                    self.output.commit(record.attempt, None)
                except (OSError, StoreError) as exc:
                    self.settle(job_id, JobStatus.FAILED, f"could not keep the value: {exc}")
                    return
                self.settle(job_id, JobStatus.CACHED)
                return
        pool = self.policy(job_id).pool
        if pool is not None and self.in_pool.get(pool, 0) >= self.controls.limit(pool):
            self.held.setdefault(pool, deque()).append(job_id)
            self._trusted.discard(job_id)  # looked at again when it starts
            return
        if ahead:
            prepare = getattr(self.executor, "prepare", None)
            try:
                call = self._worker_call(record)
                self.prepared = (job_id, call if prepare is None else prepare(call))
            except Exception as exc:
                self._not_started(job_id, exc)
            return
        self._start(job_id, lambda: self._worker_call(record), pool)

    def _start(self, job_id: int, call, pool: str | None) -> None:
        """Hands the job's worker call (`call()` makes it) to the executor."""
        record = self.records[job_id]
        try:
            future = self.executor.submit(call())
        except Exception as exc:
            self._not_started(job_id, exc)
            return
        record.status = JobStatus.RUNNING
        self.running[future] = job_id
        if pool is not None:
            self.in_pool[pool] = self.in_pool.get(pool, 0) + 1
        timeout = self.policy(job_id).timeout
        if timeout is not None:
            deadline = self.clock.now() + timeout
            heapq.heappush(self.deadlines, (deadline, next(self._order), job_id, future, deadline))
        self.reporter.job_started(record)

    def _not_started(self, job_id: int, exc: Exception) -> None:
        """A job's worker could not be started: `exc` says why."""
        if isinstance(exc, jobs.Tampered):  # nothing is written into it: one line naming it instead
            self.settle(job_id, JobStatus.FAILED, str(exc))
        elif isinstance(exc, OSError):
            where = f" ({exc.filename})" if exc.filename else ""
            self.fail(job_id, f"could not start the job: {exc.strerror or exc}{where}")
        else:  # the executor cannot take jobs any more
            self.fail(job_id, f"could not run the worker: {exc}")

    def _fresh(self, record: JobRecord) -> bool:
        """Whether the job keeps its last good value (never when forced); notes its fingerprint."""
        state = self.freshness.state(record.job, record._folder, self._value_hash)
        if state.reason != fresh.TAMPERED:
            self._trusted.add(record.job.id)  # its folder was looked at just now: not again to start it
        record.fields = state.fields
        record.fingerprint = None if state.fields is None else state.fields["fingerprint"]
        if not state.fresh or record.job.id in self.force:
            return False
        record.value_hash = state.value_hash
        if state.restamp is not None:  # a copied value: found the same by its hash, checked by stat again
            fresh.restamp(record.folder, state.restamp)
        return True

    def _value_hash(self, job_id: int) -> str | None:
        return self.records[job_id].value_hash

    def _worker_call(self, record: JobRecord) -> jobs.WorkerCall:
        """A fresh attempt folder for the job's next try, and the call that has a worker fill it."""
        record.tries += 1
        record.duration = record.exit_status = record.traceback = record.stopped = None
        earlier = tuple(Path(t["attempt"]).name for t in record.failed_tries if t["attempt"])
        attempt_id = self.output.run_id if record.tries == 1 else f"{self.output.run_id}.{record.tries}"
        trusted = record.job.id in self._trusted
        self._trusted.discard(record.job.id)
        self._not_fresh.discard(record.job.id)  # known while it was held only: 10^5 ids are not kept
        record.attempt = jobs.start_attempt(record.folder, attempt_id, earlier, trusted=trusted)
        call = self.output.job_call(jobs.prepare(self.plan, record.job, record.attempt, self._folder, self.cwd))
        policy = self.policy(record.job.id)
        if policy.memory is None and policy.timeout is None:
            return call
        return replace(call, memory=policy.memory, timed=policy.timeout is not None)

    def _folder(self, job_id: int) -> Path:
        return self.records[job_id].folder

    def collect(self, job_id: int, ended) -> None:
        """Settles a job whose worker `ended` (its WorkerOutcome, or the exception of an
        executor that could not run it), as its files and exit status say; a good value is
        kept (its fingerprint beside it) and made current."""
        record = self.records[job_id]
        try:
            if isinstance(ended, Exception):
                raise ended
            stored = self.output.arrived(record.attempt)  # a value the worker kept elsewhere
            outcome = jobs.read_outcome(record.attempt, ended)
        except Exception as exc:  # the executor could not run the worker at all
            self.fail(job_id, f"could not run the worker: {exc}")
            return
        record.duration, record.exit_status = outcome.duration, outcome.exit_status
        if not outcome.ok:
            record.traceback = outcome.traceback
            self.fail(job_id, self._why(record, outcome))
            return
        shared = getattr(self.executor, "shares_process", False)
        try:
            if self.freshness is not None:
                record.value_hash = fresh.keep(outcome, record.fields, debug=shared, digest=stored and stored["hash"])
            self.output.commit(outcome.attempt, stored)
            jobs.promote(outcome)
        except (OSError, ValueError, StoreError) as exc:
            self.fail(job_id, f"could not keep the value: {exc}")
            return
        if self.cache is not None and record.fields is not None and not shared:  # --debug values stay here
            self._publish(record, outcome, stored)
        self.settle(job_id, JobStatus.OK)

    def _publish(self, record: JobRecord, outcome: jobs.Outcome, stored: dict | None) -> None:
        """Publishes a value to the cache; one the worker stored elsewhere is fetched for it first."""
        if self.cache.readonly:
            return
        try:
            if stored is not None:
                self.output.fetch(outcome.value)
            self.cache.publish(record.job, record.fields, outcome.value, record.value_hash)
        except (OSError, StoreError) as exc:
            self.cache.warn(f"mervo: cache: could not publish {record.job.label}: {exc}")
        finally:
            if stored is not None:
                os.truncate(outcome.value, 0)  # the command keeps no value

    def _leave_pool(self, job_id: int) -> None:
        """A job's worker ended: the first job its pool held is ready again."""
        pool = self.policy(job_id).pool
        if pool is None:
            return
        self.in_pool[pool] -= 1
        held = self.held.get(pool)
        if held:
            self.queue.append(held.popleft())

    def _why(self, record: JobRecord, outcome: jobs.Outcome) -> str | None:
        """A failed job's error: the worker's, or why we stopped it, or what its memory limit
        did (with what it printed last)."""
        error = outcome.error or ""
        first, _, output = error.partition("\noutput (last lines):\n")
        memory = self.policy(record.job.id).memory
        if record.stopped is not None:
            first = record.stopped
        elif memory is not None and first.split(":", 1)[0] == "MemoryError":
            first = f"exceeded its memory limit of {format_size(memory)} (MemoryError)"
        elif memory is not None and outcome.exit_status == -signal.SIGKILL:  # the kernel's way
            first = f"exceeded its memory limit of {format_size(memory)} (killed by SIGKILL)"
        else:
            return outcome.error
        return first + (f"\noutput (last lines):\n{output}" if output else "")

    def fail(self, job_id: int, error: str | None) -> None:
        """A try of the job failed: it is tried again, after its wait, while its policy allows;
        else it settles as failed."""
        record = self.records[job_id]
        policy = self.policy(job_id)
        if record.tries > policy.retries:
            self.settle(job_id, JobStatus.FAILED, error)
            return
        record.failed_tries = [*record.failed_tries, record.failed_try(error)]
        record.status = JobStatus.PENDING
        delay = policy.delay(record.tries, self.clock.random())
        heapq.heappush(self.retrying, (self.clock.now() + delay, job_id))
        getattr(self.reporter, "job_retrying", _ignore)(record, delay)  # a caller's reporter may predate it

    def settle(self, job_id: int, status: JobStatus, error: str | None = None) -> None:
        """Gives a job its final status; what depends on it becomes ready or is skipped."""
        record = self.records[job_id]
        record.status, record.error = status, error
        record.fields = None  # kept with its value (or not at all): no longer held here
        if record.attempt is not None and status is JobStatus.FAILED:
            try:
                jobs.record_failure(record.attempt)
                self.output.record_failure(record.attempt)
                if record.traceback is not None:
                    record.traceback_shown = self.output.shown(str(record.traceback))
            except (OSError, StoreError):
                pass  # the failure is in run.json either way
        if status is JobStatus.FAILED:
            root = str(self.output.root)
            if self.output.shown(root) != root:  # the folder here is a snapshot of a store
                record.output_shown = self.output.shown(root)
        if record.attempt is not None:  # its folder's text only, as the record's own
            record.attempt = jobs.Attempt(record._folder, record.attempt.id)
        self.reporter.job_done(record)
        if status.good:
            self.ready(job_id)
        else:
            self.skip(job_id)

    def skip(self, job_id: int) -> None:
        """Skips every job downstream of one that did not end well."""
        record = self.records[job_id]
        because = f"skipped: upstream {record.job.label} {record.status.value}"
        pending = [job_id]  # a worklist, not recursion: chains of any length
        while pending:
            for child in self.dependants[pending.pop()]:
                dependant = self.records[child]
                if dependant.status is JobStatus.PENDING:
                    dependant.status, dependant.error = JobStatus.SKIPPED, because
                    self.reporter.job_done(dependant)
                    pending.append(child)

    def cancel(self) -> None:
        """The run was stopped: its workers are stopped and every unsettled job is cancelled.
        A job whose worker had ended before is settled first: nothing finished is lost."""
        for future in [f for f in self.running if f.done()]:
            self._end(future)
        if self.prepared is not None:
            self._unprepare()
        self.executor.shutdown(cancel=True)
        while self.ended:
            self.collect(*self.ended.popleft())
        for record in self.records:
            if not record.status.settled:
                record.status, record.error = JobStatus.CANCELLED, "cancelled"


def run_plan(
    plan: Plan,
    executor: Executor,
    folder: OutputFolder,
    reporter: Reporter,
    cwd: Path | None = None,
    freshness: fresh.Freshness | None = None,
    force: frozenset[int] | set[int] = frozenset(),
    history=None,
    cache=None,
    controls: Controls | None = None,
    clock: Clock | None = None,
) -> RunResult:
    """Runs every job of `plan` under `folder` and records the run in its run.json.

    With `freshness`, a job whose fingerprint matches its last good value's is FRESH and
    starts no worker, unless it is in `force`; a job that is not fresh and not forced takes its
    value from `cache` (a cache.Cache) when it holds one for its fingerprint, CACHED, and one
    that ran well is published there. `history` (a History) gets the run's rows, and tells
    how long jobs took before, so that the longest paths start first. `controls` are the
    run's defaults for retries, timeouts, memory limits and pools.
    """
    durations = None
    if history is not None:
        durations = history.expected_durations({(job.asset.label, job.key) for job in plan.jobs})
        history.start_run(folder.run_id, folder.started, folder.command)
    schedule = Schedule(plan, executor, folder, reporter, cwd or Path.cwd(), freshness, force, durations, cache,
                        controls, clock)
    started = time.perf_counter()
    stopped_by: int | None = None
    reporter.start(len(schedule.records))
    # One signal stops the run; it and any after it are absorbed until run.json is written.
    stop = _StopOnce()
    with _signals(stop):
        try:
            try:
                schedule.run()
            except BrokenPipeError:  # whoever read the progress went away (`mervo run | head`)
                schedule.reporter = QuietReporter()  # what settles while stopping is shown to nobody
                stopped_by = signal.SIGPIPE
            stop.close()  # (one that came before this stops the run all the same)
        except KeyboardInterrupt as exc:
            stopped_by = getattr(exc, "signum", signal.SIGINT)
        if stopped_by is not None:
            schedule.cancel()
        else:
            executor.done()  # its workers go while the run is recorded
        result = RunResult(schedule.records, time.perf_counter() - started, stopped_by is not None, signal=stopped_by)
        _record(result, folder, history)
        reporter.finish(result)
    return result


def _record(result: RunResult, folder: OutputFolder, history) -> None:
    """Counts the run's statuses and keeps its record in run.json (and in `history`)."""
    for record in result.records:
        result.counts[record.status.value] = result.counts.get(record.status.value, 0) + 1
    try:
        folder.write_record(run_document(result))
    except OSError as exc:
        result.problems.append(f"could not write {folder.root / RUN_RECORD}: {exc.strerror or exc}")
    if history is not None:
        _record_history(history, folder, result)


def _record_history(history, folder: OutputFolder, result: RunResult) -> None:
    rows = (  # made one at a time as they are stored
        {
            "asset": r.job.asset.label,
            "partition": r.job.key,
            "status": r.status.value,
            "duration": r.duration,
            "fingerprint": r.fingerprint,
            "value_hash": r.value_hash,
            "error": r.error,
            "tries": r.tries,
            "failed_tries": [{"try": t["try"], "error": t["error"]} for t in r.failed_tries] or None,
        }
        for r in result.records
    )
    history.record_jobs(folder.run_id, rows)
    history.finish_run(folder.run_id, now_text(), result.counts, result.outcome)


def run_document(result: RunResult) -> dict:
    """The run's record as run.json keeps it (the output folder adds the run's id, command and
    start); its jobs are made one at a time as they are read, 10^5 of them never held at once."""
    return {
        "ok": result.ok,
        "state": "interrupted" if result.interrupted else "finished",
        "interrupted": result.interrupted,
        "signal": None if result.signal is None else signal.Signals(result.signal).name,
        "ended": now_text(),
        "pid": os.getpid(),
        "duration": round(result.duration, 6),
        "counts": result.counts,
        "jobs": (record.as_json() for record in result.records),
    }
