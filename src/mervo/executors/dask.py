"""The Dask executor's client: each job is one task that runs the worker stub on a Dask worker."""

from __future__ import annotations

import asyncio
import logging
import math
import os
import socket
import sys
import threading
import time
import uuid
from concurrent.futures import Future, ThreadPoolExecutor
from concurrent.futures import wait as wait_all

from ..jobs import WorkerCall, arrive, travelling
from .base import GRACE, Executor, WorkerOutcome
from .dask_remote import ENDED, STARTED, end_run, kill_run, run_task, sees, stop_job, sweep_orphans

__all__ = ["DaskExecutor", "ExecutorError", "require_distributed"]

EXTRA = "mervo[dask]"
BACKLOG = 2  # tasks per slot queued on the cluster beyond those running, when it bounds what runs


class ExecutorError(RuntimeError):
    """The executor cannot start: a missing extra or an unreachable scheduler."""


class WorkerLost(RuntimeError):
    """The Dask worker running a job went away before the job ended."""


def require_distributed():
    """Imports `distributed`, or explains in one line which extra provides it."""
    try:
        import distributed
    except ImportError as exc:
        missing = isinstance(exc, ModuleNotFoundError) and exc.name == "distributed"
        detail = "" if missing else f" ({exc})"
        raise ExecutorError(f"--executor dask needs the optional extra: pip install '{EXTRA}'{detail}") from None
    return distributed


def _probe(distributed, address: str, timeout: float) -> None:
    """Fails at once, in one line, for an address where no Dask scheduler answers: a refused
    connection is told by the socket itself (the client's connect would retry it until its
    timeout), and anything else listening there, such as a dashboard's HTTP port, by a
    handshake that is bounded in time and whose failure, however odd, is reported."""
    where = f"cannot reach the Dask scheduler at {address}"
    try:
        scheme, location = distributed.comm.parse_address(address)
        if scheme in ("tcp", "tls"):
            host, port = distributed.comm.parse_host_port(location)
            socket.create_connection((host, port), timeout=timeout).close()
    except (OSError, ValueError) as exc:
        raise ExecutorError(f"{where}: {getattr(exc, 'strerror', None) or exc}") from None

    async def handshake() -> None:
        # With the client's own TLS settings from the Dask configuration, as Client uses them.
        args = distributed.Security().get_connection_args("client")
        comm = await asyncio.wait_for(distributed.comm.connect(address, timeout=timeout, **args), timeout)
        await comm.close()

    try:
        asyncio.run(handshake())
    except (asyncio.TimeoutError, TimeoutError):
        raise ExecutorError(f"{where}: it accepted the connection but gave no Dask handshake within {timeout:g} s; "
                            "is it the scheduler's address (not its dashboard's)?") from None
    except (OSError, ValueError) as exc:
        raise ExecutorError(f"{where}: {exc}") from None
    except Exception as exc:  # e.g. an HTTP reply read as a message length: MemoryError
        raise ExecutorError(f"{where}: what answers there is not a Dask scheduler ({type(exc).__name__}); "
                            "is it another service, such as the dashboard?") from None


class DaskExecutor(Executor):
    """Submits each job to a Dask cluster: the one at `scheduler`, or a LocalCluster of
    worker processes started here for the run and closed by `shutdown`.

    Nothing starts before the first job that needs a worker: a run whose jobs are all fresh
    starts no cluster. An address given is probed at once, so that a wrong one is told
    before any job."""

    def __init__(self, scheduler: str | None = None, jobs: int | None = None, fork: bool = True):
        self._distributed = distributed = require_distributed()
        import dask
        from dask.utils import parse_timedelta

        self._scheduler = scheduler
        self._fork = fork  # jobs forked from a pool on each Dask worker; else each in a fresh interpreter
        self._run_id = uuid.uuid4().hex
        self._cluster = None
        self._client = None
        self._start_lock = threading.Lock()
        self._start_error: str | None = None
        self._lock = threading.Lock()
        self._pending: dict[str, tuple[Future, WorkerCall]] = {}
        self._tasks: dict[str, object] = {}  # key -> Dask future
        self._keys: dict[Future, str] = {}  # ours -> its task's key
        self._submitted: dict[str, float] = {}  # key -> when (time.monotonic)
        self._started: dict[str, float] = {}  # key -> when its Dask worker said the job started
        self._closed = False
        self._lost: str | None = None
        # Only a cluster on this machine can see the project folder; elsewhere the user's
        # modules have to be importable on the workers by themselves.
        self._share_cwd = scheduler is None
        self._in_place = False  # see _sees_files, once started
        self._timeout = parse_timedelta(dask.config.get("distributed.comm.timeouts.connect"), default="seconds")
        self._jobs = jobs
        if scheduler is None:
            cpus = os.cpu_count() or 1
            self._workers = min(cpus, jobs) if jobs else cpus
            self._threads = math.ceil(jobs / self._workers) if jobs else 1
            self.slots = max(1, jobs or self._workers * self._threads)
        else:
            _probe(distributed, scheduler, self._timeout)
            self.slots = max(1, jobs or 1)  # the cluster's threads, once connected

    def _start(self, folder) -> None:
        """Starts the local cluster, or connects to the scheduler, once; ExecutorError when
        that fails (and again for every later job). `folder`: the first job's attempt folder,
        to ask whether the cluster's workers see it."""
        with self._start_lock:
            if self._client is not None:
                return
            if self._start_error is not None:
                raise ExecutorError(self._start_error)
            try:
                self._connect()
            except ExecutorError as exc:
                self._start_error = str(exc)
                raise
            self._in_place = self._sees_files(folder)

    def _sees_files(self, folder) -> bool:
        """Whether the cluster's workers see this machine's files (`folder` among them): jobs
        then write their attempt folders themselves, and only their outcome travels back."""
        if self._cluster is not None:
            return True
        if not self._direct:
            return False
        # A scheduler on loopback: its workers are on this machine, and see its files unless
        # they run apart (in a container of their own, say).
        try:
            found = os.stat(folder)
            seen = self._client.run(sees, str(folder), [found.st_dev, found.st_ino], on_error="return")
        except (OSError, TimeoutError):
            return False  # then they are sent what they need
        return bool(seen) and all(answer is True for answer in seen.values())

    def _connect(self) -> None:
        distributed, scheduler = self._distributed, self._scheduler
        import dask

        try:
            if scheduler is None:
                # A job whose worker died is failed, not run again elsewhere. The workers'
                # sampling profiler would only ever see our tasks wait on their job's process,
                # at a cost that grows with the run's length.
                settings = {"distributed.scheduler.allowed-failures": 0, "distributed.worker.profile.enabled": False}
                with dask.config.set(settings):
                    self._cluster = distributed.LocalCluster(
                        n_workers=self._workers,
                        threads_per_worker=self._threads,
                        processes=True,
                        host="127.0.0.1",
                        # A free port: the default one may be taken by another cluster, and
                        # None still serves the scheduler's pages on it.
                        dashboard_address="127.0.0.1:0",
                        silence_logs=logging.ERROR,
                    )
            client = distributed.Client(
                self._cluster if scheduler is None else scheduler, timeout=self._timeout, set_as_default=False
            )
        except (OSError, TimeoutError, ValueError) as exc:
            self._close_cluster()
            where = f"the Dask scheduler at {scheduler}" if scheduler else "a local Dask cluster"
            raise ExecutorError(f"cannot reach {where}: {exc}") from None
        except BaseException:
            self._close_cluster()
            raise
        self._client = client
        # A scheduler on loopback is reachable from this machine only: so are its workers.
        scheme, location = distributed.comm.parse_address(client.scheduler.address)
        host = distributed.comm.parse_host_port(location)[0] if scheme in ("tcp", "tls") else ""
        self._direct = scheme == "inproc" or host in ("localhost", "::1") or host.startswith("127.")
        if self._cluster is not None:
            print(f"mervo: Dask dashboard at {self._cluster.dashboard_link}", file=sys.stderr, flush=True)
        self._killed_worker = distributed.KilledWorker
        # Settling jobs and cancelling tasks must not run on the client's event loop.
        self._helper = ThreadPoolExecutor(1, thread_name_prefix="mervo-dask")
        # Worker deaths are announced on the "all" topic with the tasks they were running;
        # this catches them even where the scheduler would quietly run the task again.
        client.subscribe_topic("all", self._on_event)
        self.slots = max(1, self._jobs or sum(client.nthreads().values()))
        if not self._jobs:
            # Dask runs no more tasks at once than its threads, the run's slots: more can wait
            # on the cluster, and the next one starts without a round trip to this command.
            self.backlog = BACKLOG * self.slots
        client.subscribe_topic(STARTED, self._on_started)
        client.subscribe_topic(ENDED, self._on_ended)
        self._collector = ThreadPoolExecutor(self.slots, thread_name_prefix="mervo-dask-collect")
        # A client that lost its scheduler settles nothing any more: watch it, and fail
        # what is pending once it has given up reconnecting.
        self._stop_watch = threading.Event()
        self._watch = threading.Thread(target=self._watch_client, name="mervo-dask-watch", daemon=True)
        self._watch.start()

    def _on_started(self, event) -> None:
        _, message = event
        if isinstance(message, (list, tuple)) and len(message) == 2 and message[0] == self._run_id:
            with self._lock:
                if message[1] in self._submitted:
                    self._started.setdefault(message[1], time.monotonic())

    def waiting(self, future: Future) -> float:
        with self._lock:
            key = self._keys.get(future)
            if key is None or key not in self._submitted:
                return 0.0
            return self._started.get(key, time.monotonic()) - self._submitted[key]

    def _client_gone(self) -> str | None:
        if self._client is None:
            return None
        status = getattr(self._client, "status", "running")
        if status in ("closing", "closed", "failed"):
            return f"lost the Dask scheduler (client {status})"
        return None

    def _watch_client(self) -> None:
        while not self._stop_watch.wait(0.5):
            reason = self._client_gone()
            if reason is not None:
                self._fail_pending(reason)
                return

    def _fail_pending(self, reason: str) -> None:
        with self._lock:
            self._lost = reason
            keys = list(self._pending)
        for key in keys:
            entry = self._take(key)
            if entry is not None:
                entry[0].set_exception(RuntimeError(reason))

    # -- submitting and collecting

    def submit(self, call: WorkerCall) -> Future:
        if self._closed:
            raise RuntimeError("the Dask executor is shut down")
        self._start(call.folder)
        outer: Future = Future()
        self._send(outer, call, time.monotonic())
        return outer

    def _send(self, outer: Future, call: WorkerCall, since: float) -> None:
        """Submits `call`'s task, `outer` to be settled by it; `since`: when it was first handed
        over, where its wait for a thread counts from."""
        key = f"mervo-{call.module}.{call.function}-{uuid.uuid4().hex}"
        reason = self._client_gone()
        with self._lock:
            if self._closed:
                raise RuntimeError("the Dask executor is shut down")
            reason = reason or self._lost
            if reason is not None:
                raise RuntimeError(reason)
            self._pending[key] = (outer, call)
            self._keys[outer] = key
            self._submitted[key] = since
        python_path = str(call.cwd) if self._share_cwd else None
        try:
            if self._in_place:
                found = os.stat(call.folder)
                spec, input_files = call.spec(), {}
                in_place = {"folder": [found.st_dev, found.st_ino], "log": str(call.log), "timed": call.timed}
            else:
                (spec, input_files), in_place = travelling(call), None
        except OSError:
            self._take(key)
            raise
        task = self._client.submit(
            run_task, self._run_id, spec, input_files, python_path, key, self._fork, in_place, key=key, pure=False,
            retries=0,
        )  # fmt: skip
        with self._lock:
            self._tasks[key] = task
        task.add_done_callback(lambda done, key=key: self._done(key, done))

    def stop(self, future: Future) -> bool:
        with self._lock:
            key = self._keys.get(future)
            if key is None or key not in self._pending or self._closed:
                return False
        # On every worker: the one running it stops it, the others will not start it. Off
        # the scheduler's thread: the round trip to the cluster takes its time.
        self._helper.submit(self._client.run, stop_job, self._run_id, key, GRACE, on_error="ignore")
        return True

    def _take(self, key: str):
        with self._lock:
            self._tasks.pop(key, None)
            self._submitted.pop(key, None)
            self._started.pop(key, None)
            entry = self._pending.pop(key, None)
            if entry is not None:
                self._keys.pop(entry[0], None)
            return entry

    def _on_ended(self, event) -> None:
        """A job's end with its outcome, told ahead of its task's: settled without fetching
        the task's result (on the client's event loop, unless files are to be written)."""
        _, message = event
        if not (isinstance(message, (list, tuple)) and len(message) == 3 and message[0] == self._run_id):
            return
        entry = self._take(message[1])
        if entry is None:  # settled meanwhile: lost, or cancelled
            return
        if "files" in message[2]:
            self._collector.submit(self._settle, entry, message[2])
        else:
            self._settle(entry, message[2])

    def _done(self, key: str, task) -> None:
        with self._lock:
            if key not in self._pending:  # settled already: by its end's event, lost, or cancelled
                return
        # Collected on threads of our own, as many as jobs run at once: fetching a result is a
        # round trip to the cluster, and Dask calls back on one thread for every task.
        self._collector.submit(self._collect, key, task)

    def _collect(self, key: str, task) -> None:
        with self._lock:
            if key not in self._pending:  # already settled: lost, or cancelled
                return
        try:
            if task.cancelled():
                raise RuntimeError("the Dask task was cancelled by the scheduler")
            # From the Dask worker itself (one round trip, not two through the scheduler)
            # where every worker is on this machine.
            data = self._client.gather(task, direct=True) if self._direct else task.result()
        except self._killed_worker as exc:
            self._lose(key, getattr(getattr(exc, "last_worker", None), "address", None))
            return
        except BaseException as exc:
            data, error = None, exc
        else:
            error = None
        entry = self._take(key)
        if entry is None:  # settled meanwhile
            return
        if error is not None:
            entry[0].set_exception(error)
        else:
            self._settle(entry, data)

    @staticmethod
    def _settle(entry, data: dict) -> None:
        outer, call = entry
        try:
            if "files" in data:  # made on the Dask worker's own disk
                arrive(call, data["files"], data["output"])
            outer.set_result(WorkerOutcome(data["exit_status"], data["duration"]))
        except BaseException as exc:
            outer.set_exception(exc)

    def _lose(self, key: str, worker: str | None):
        """The Dask worker that had `key`'s task died: its job fails if it may have started
        there, and is sent again else (it waited there for a thread). The lost task, or None."""
        with self._lock:
            started = key in self._started
            since = self._submitted.get(key)
            task = self._tasks.get(key)
            entry = self._pending.get(key)
        if entry is not None and self._in_place and not started and since is not None:
            # A job run in place makes its log before it can start. The scheduler may be running
            # the lost task again elsewhere: it is kept from starting anywhere first, so that
            # its log tells once and for all whether it started.
            try:
                self._client.run(stop_job, self._run_id, key, GRACE, on_error="ignore")
                started = os.path.lexists(entry[1].log)
            except Exception:  # the cluster cannot tell: it may have
                started = True
        entry = self._take(key)
        if entry is None:
            return None
        outer, call = entry
        if started or since is None:
            outer.set_exception(WorkerLost(f"the Dask worker running it died ({worker or 'unknown address'})"))
            return task
        try:
            self._send(outer, call, since)
        except BaseException as exc:
            outer.set_exception(exc)
        return task

    def _on_event(self, event) -> None:
        _, msg = event
        if not isinstance(msg, dict) or msg.get("action") != "remove-worker" or msg.get("expected"):
            return
        with self._lock:
            lost = set(msg.get("processing-tasks") or ()) & self._pending.keys()
        if lost:
            self._helper.submit(self._fail_lost, lost, msg.get("worker"))

    def _fail_lost(self, keys, worker) -> None:
        tasks = [task for task in (self._lose(key, worker) for key in keys) if task is not None]
        if tasks:  # else the scheduler may run them again elsewhere
            self._client.cancel(tasks, force=True)

    # -- ending

    def shutdown(self, cancel: bool = False) -> None:
        with self._lock:
            if self._closed:
                return
            self._closed = True
            pending = [outer for outer, _ in self._pending.values()]
            tasks = list(self._tasks.values())
        with self._start_lock:  # a start under way ends first
            if self._client is None:
                return  # never started: nothing ran
        self._stop_watch.set()
        try:
            if self._client_gone() is not None:
                self._fail_pending(self._client_gone())
            elif cancel:
                self._helper.shutdown(wait=True)  # a lost job on its way again is sent, or refused, first
                with self._lock:
                    tasks = list(self._tasks.values())
                if tasks:
                    self._client.cancel(tasks, force=True)
                    self._client.run(kill_run, self._run_id, on_error="ignore")
                for key in list(self._pending):
                    entry = self._take(key)
                    if entry is not None:
                        entry[0].set_exception(RuntimeError("cancelled"))
            else:
                wait_all(pending)
            if self._client_gone() is None:  # the run's pools, and job folders of Dask workers killed during it
                self._client.run(end_run, self._run_id, on_error="ignore")
                self._client.run(sweep_orphans, on_error="ignore")
        finally:
            self._helper.shutdown(wait=True)
            self._collector.shutdown(wait=True)
            # Else the scheduler would announce our own leaving to the closed connection.
            if self._client_gone() is None:
                self._client.unsubscribe_topic("all")
                self._client.unsubscribe_topic(STARTED)
                self._client.unsubscribe_topic(ENDED)
            self._client.close()
            self._close_cluster()

    def _close_cluster(self) -> None:
        if self._cluster is not None:
            self._cluster.close()
            self._cluster = None
