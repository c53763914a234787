"""Output folders on object storage (`--out s3://bucket/prefix`, any fsspec URL).

A store has neither renames nor links, so a job's outcome is committed by writing its
attempt's files first and a small pointer naming the attempt last, in one PUT:

    <url>/<asset>/<job>/attempts/<id>/...   the attempt's files, as in a local job folder
    <url>/<asset>/<job>/current.json        the last successful attempt: its id, result and
                                            what its value was made from
    <url>/<asset>/<job>/failed.json         the latest failed attempt, when it failed since
    <url>/run.json, history.sqlite, report.html, .mervo.lock

Readers follow the pointers only, so an attempt whose pointer was never written (a killed
run, a half-written value) is never current. A local folder commits the same way, its
pointer a link (`jobs.promote`).

The command works on a snapshot: a temporary local folder shaped like an output folder, made
from the store's small files (pointers, run.json, history), where each stored value is a
placeholder of its size, dated as recorded while the stored file is the one recorded. So
freshness, status, logs and the report read it as they read a local folder, and values never
pass through the command: workers fetch their inputs from the store and put their value
there (`worker`), the command keeps their small files.
"""

from __future__ import annotations

import json
import os
import shutil
import socket
import tempfile
from contextlib import contextmanager
from pathlib import Path

from . import jobs
from ._fs import read_json
from .history import FILE_NAME as HISTORY
from .output import LOCK, RUN_RECORD, OutputError, OutputFolder, now_text
from .stores import Remote, StoreError, UnknownStore, is_url, open_store

__all__ = ["CURRENT", "FAILED", "StoreOutput", "is_url", "open_output", "snapshot"]

CURRENT = "current.json"
FAILED = "failed.json"
REPORT = "report.html"
POINTER_VERSION = 1
POINTER_LIMIT = 256 * 1024
_CHANGED = b"\0a stored value that is not the one recorded\0"


def open_output(url: str) -> Remote:
    """The store of output URL `url`, or OutputError in one line."""
    try:
        store = open_store(url, "output")
    except UnknownStore as exc:
        raise OutputError(str(exc)) from None
    if not isinstance(store, Remote):
        raise OutputError(f"output {url} is a local folder")
    return store


def _plain(name: str) -> bool:
    return name not in ("", ".", "..") and "/" not in name and "\\" not in name


def _relative(name: str) -> bool:
    """A name from the store that stays inside the snapshot when joined to it."""
    return all(_plain(part) for part in name.split("/"))


class Snapshot:
    """A local folder shaped like the output folder at `store`, from its small files."""

    def __init__(self, store: Remote, root: Path):
        self.store = store
        self.root = root
        self.attempts: dict[str, set[str]] = {}  # job folder (relative) -> attempt ids on the store
        self.values: dict[str, dict] = {}  # file of an attempt (relative) -> its stored size and version
        self.failed: set[str] = set()  # job folders (relative) with a failed.json

    def url(self, path: str | os.PathLike) -> str:
        """The store's URL of a path in the snapshot."""
        relative = os.path.relpath(path, self.root)
        return self.store.url("" if relative == "." else relative.replace(os.sep, "/"))

    def shown(self, text: str) -> str:
        """`text` with the snapshot's paths given as the store's URLs."""
        return text.replace(str(self.root), self.store.where) if isinstance(text, str) else text

    def take(self, logs: bool = False) -> None:
        """Lays the store's pointers out as job folders, with run.json and history.sqlite;
        with `logs`, the logs and tracebacks of the attempts they name."""
        listing = self.store.listing()
        pointers = [n for n in listing if n.rsplit("/", 1)[-1] in (CURRENT, FAILED) and _relative(n)]
        self.failed = {n.rsplit("/", 1)[0] for n in pointers if n.endswith("/" + FAILED)}
        for name, info in listing.items():
            parts = name.split("/")
            if len(parts) >= 4 and parts[-3] == jobs.ATTEMPTS and _relative(name):
                self.attempts.setdefault("/".join(parts[:-3]), set()).add(parts[-2])
                self.values[name] = info
        wanted = pointers + [n for n in (RUN_RECORD,) if n in listing]
        found = self.store.read_many(wanted)
        if RUN_RECORD in found:  # its paths are the store's: here, the snapshot's
            text = found[RUN_RECORD].decode("utf-8", "replace")
            text = text.replace(json.dumps(self.store.where)[1:-1], json.dumps(str(self.root))[1:-1])
            (self.root / RUN_RECORD).write_text(text, encoding="utf-8")
        if HISTORY in listing:
            self.store.get(HISTORY, self.root / HISTORY)
        shown = []
        for name in pointers:
            data = found.get(name)
            pointer = _pointer(data) if data is not None else None
            if pointer is not None:
                shown.append(self._lay_out(name, pointer))
        if logs:
            self.fetch_logs([f for f in shown if f])

    def _lay_out(self, name: str, pointer: dict) -> str | None:
        job, _, which = name.rpartition("/")
        attempt = pointer["attempt"]
        folder = self.root / job
        there = folder / jobs.ATTEMPTS / attempt
        there.mkdir(parents=True, exist_ok=True)
        for file_name, content in (("result", jobs.RESULT), ("job", jobs.JOB)):
            if isinstance(pointer.get(file_name), dict):
                (there / content).write_text(json.dumps(pointer[file_name], ensure_ascii=False), encoding="utf-8")
        link = jobs.CURRENT if which == CURRENT else jobs.FAILED
        if which == CURRENT:
            meta = pointer.get("meta")
            if isinstance(meta, dict):
                (there / jobs.META).write_text(json.dumps(meta, ensure_ascii=False), encoding="utf-8")
                self._placeholder(f"{job}/{jobs.ATTEMPTS}/{attempt}", there, meta)
            for shown in os.listdir(there):
                if shown != jobs.JOB:
                    os.symlink(f"{jobs.CURRENT}/{shown}", folder / shown)
        os.symlink(f"{jobs.ATTEMPTS}/{attempt}", folder / link)
        return f"{job}/{jobs.ATTEMPTS}/{attempt}"

    def _placeholder(self, attempt: str, there: Path, meta: dict) -> None:
        """Stands in for the stored value: its size and recorded time while the stored file is
        the one recorded (by its version tag, else by its hash), else something that is not it;
        nothing when it is gone."""
        name = meta.get("value_file")
        if not (isinstance(name, str) and _plain(name)):
            return
        found = self.values.get(f"{attempt}/{name}")
        if found is None:
            return
        same = found["version"] is not None and found["version"] == meta.get("value_version") \
            and found["size"] == meta.get("value_size")  # fmt: skip
        if not same:
            same = found["size"] == meta.get("value_size") and self._digest(f"{attempt}/{name}") == meta.get("value_hash")
        path = there / name
        with open(path, "wb") as sink:
            if not same:
                sink.write(_CHANGED)
                return
            sink.truncate(int(meta.get("value_size") or 0))
        mtime = meta.get("value_mtime_ns")
        if isinstance(mtime, int):
            os.utime(path, ns=(mtime, mtime))

    def _digest(self, name: str) -> str:
        import hashlib
        from types import SimpleNamespace

        sha = hashlib.sha256()
        self.store.fetch(name, SimpleNamespace(write=sha.update))  # streamed: never held whole
        return sha.hexdigest()

    def fetch_logs(self, attempts: list[str]) -> None:
        """The logs and tracebacks of these attempts (relative folders), into the snapshot."""
        names = [f"{a}/{n}" for a in attempts for n in (jobs.LOG, jobs.TRACEBACK) if f"{a}/{n}" in self.values]
        for name, data in self.store.read_many(names).items():
            (self.root / name).write_bytes(data)


def _pointer(data: bytes) -> dict | None:
    """A pointer read from the store, when it is one of ours."""
    if len(data) > POINTER_LIMIT:
        return None
    try:
        pointer = json.loads(data)
    except ValueError:
        return None
    if not isinstance(pointer, dict) or pointer.get("version") != POINTER_VERSION:
        return None
    attempt = pointer.get("attempt")
    return pointer if isinstance(attempt, str) and _plain(attempt) else None


@contextmanager
def snapshot(url: str, logs: bool = False):
    """A snapshot of the output at `url`, removed after the block. OutputError when the
    store cannot be read."""
    store = open_output(url)
    root = Path(tempfile.mkdtemp(prefix="mervo-snapshot-"))
    try:
        taken = Snapshot(store, root)
        try:
            taken.take(logs)
        except StoreError as exc:
            raise OutputError(f"cannot read output {url}: {exc}") from None
        yield taken
    finally:
        shutil.rmtree(root, ignore_errors=True)


# --- a run ----------------------------------------------------------------------------------------


def _owner(run_id: str, started: str) -> bytes:
    return json.dumps({"host": socket.gethostname(), "pid": os.getpid(), "run_id": run_id,
                       "started": started}).encode()  # fmt: skip


def _gone(owner: dict) -> bool:
    """Whether the run that holds a lock is known to be gone: one of this host that died."""
    pid = owner.get("pid")
    if owner.get("host") != socket.gethostname() or not isinstance(pid, int):
        return False
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    except OSError:
        return False
    return False


def lock_owner(store: Remote) -> dict | None:
    """Who holds the output's lock, or None when nobody does."""
    try:
        data = store.read(LOCK, 4096)
    except FileNotFoundError:
        return None
    try:
        owner = json.loads(data)
    except ValueError:
        owner = None
    return owner if isinstance(owner, dict) else {}


class StoreOutput(OutputFolder):
    """An output on a store, held by this process for one run: its lock object, its snapshot
    (`root`, where workers' small files land), and the commit of each job's outcome."""

    snapshot: Snapshot
    store: Remote
    _locked = False

    @classmethod
    def open_url(cls, url: str, command: list[str], record: bool = True) -> "StoreOutput":
        store = open_output(url)
        root = Path(tempfile.mkdtemp(prefix="mervo-run-"))
        try:
            folder = cls.open(root, command, record=False)
            folder.store = store
            folder.snapshot = Snapshot(store, root)
            folder._lock(url)
            folder.snapshot.take()
            if record:
                folder.write_record({"ok": False, "state": "running", "pid": os.getpid(), "jobs": []})
        except StoreError as exc:
            shutil.rmtree(root, ignore_errors=True)
            raise OutputError(f"cannot use output {url}: {exc}") from None
        except BaseException:
            shutil.rmtree(root, ignore_errors=True)
            raise
        return folder

    def _lock(self, url: str) -> None:
        for _ in range(2):
            made = self.store.create(LOCK, _owner(self.run_id, self.started))
            if made is None:  # no conditional writes here: a run starting at this instant can slip past
                if lock_owner(self.store) is None:
                    self.store.write(LOCK, _owner(self.run_id, self.started))
                    made = True
            if made:
                self._locked = True
                return
            owner = lock_owner(self.store)
            if owner is None:
                continue  # let go meanwhile
            if not _gone(owner):
                who = f" (run {owner.get('run_id')}, pid {owner.get('pid')} on {owner.get('host')}, since " \
                      f"{owner.get('started')})" if owner else ""  # fmt: skip
                self.close()
                raise OutputError(f"output {url} is in use by another mervo run{who}; if that run is gone, "
                                  f"delete {self.store.url(LOCK)}")
            self.store.delete(LOCK)  # its run died on this host
        self.close()
        raise OutputError(f"cannot lock output {url}: its lock keeps changing")

    @property
    def url(self) -> str:
        return self.store.where

    def shown(self, text: str) -> str:
        return self.snapshot.shown(text)

    def fetch(self, path: Path) -> None:
        relative = os.path.relpath(path, self.root).replace(os.sep, "/")
        self.store.get(relative, path)

    def write_record(self, fields: dict) -> None:
        super().write_record(fields)
        data = (self.root / RUN_RECORD).read_text(encoding="utf-8")
        try:
            self.store.write(RUN_RECORD, self._shown_json(data).encode("utf-8"))
        except StoreError as exc:
            raise OSError(f"{exc} ({self.store.url(RUN_RECORD)})") from None

    def _shown_json(self, text: str) -> str:
        return text.replace(json.dumps(str(self.root))[1:-1], json.dumps(self.store.where)[1:-1])

    # -- the jobs

    def job_call(self, call: jobs.WorkerCall) -> jobs.WorkerCall:
        """The call with its value put into its attempt's folder on the store, and its inputs
        fetched from there."""
        from dataclasses import replace

        def stored(entry: dict) -> dict:
            if "fan_in" in entry:
                return {"fan_in": {key: stored(part) for key, part in entry["fan_in"].items()}}
            # The attempt's own file on the store: the snapshot's links lead to it.
            return {"format": entry["format"], "url": self.snapshot.url(os.path.realpath(entry["path"]))}

        inputs = {parameter: stored(entry) for parameter, entry in (call.inputs or {}).items()}
        return replace(call, inputs=inputs, store=self.snapshot.url(call.folder))

    def arrived(self, attempt: jobs.Attempt) -> dict | None:
        """What a worker said of the value it stored: {"size", "hash", "version", "url"}; a
        placeholder of its size now stands for it in the attempt folder."""
        record = read_json(attempt.folder / jobs.RESULT)
        stored = record.get("stored") if isinstance(record, dict) and record.get("ok") is True else None
        if not isinstance(stored, dict):
            return None
        name = os.path.basename(str(record.get("value_path") or ""))
        if not name.startswith(jobs.VALUE + ".") or not isinstance(stored.get("size"), int):
            return None
        with open(attempt.folder / name, "xb") as sink:
            sink.truncate(stored["size"])
        return stored

    def commit(self, attempt: jobs.Attempt, stored: dict | None) -> None:
        """Makes a successful attempt current on the store: its files first, the pointer last
        (one PUT). Earlier attempts of the job are deleted after."""
        meta = read_json(attempt.folder / jobs.META)
        if isinstance(meta, dict):
            if stored is None:  # a value this command holds (taken from the cache): put it first
                name = str(meta.get("value_file"))
                self._put(attempt, name)
                stored = self.store.info(self._name(attempt, name)) or {}
            meta = dict(meta, value_version=stored.get("version"))
        self._put_small(attempt)
        self._point(attempt, CURRENT, meta)
        job = self._job(attempt)
        self._delete_attempts(job, keep={attempt.id})
        if job in self.snapshot.failed:
            self.store.delete(f"{job}/{FAILED}")
            self.snapshot.failed.discard(job)

    def record_failure(self, attempt: jobs.Attempt) -> None:
        self._put_small(attempt)
        self._point(attempt, FAILED, None)
        job = self._job(attempt)
        self.snapshot.failed.add(job)
        current = jobs._attempt_name(jobs._target(attempt.job_folder / jobs.CURRENT))
        self._delete_attempts(job, keep={attempt.id, current})

    def _job(self, attempt: jobs.Attempt) -> str:
        return os.path.relpath(attempt.job_folder, self.root).replace(os.sep, "/")

    def _name(self, attempt: jobs.Attempt, file_name: str) -> str:
        return f"{self._job(attempt)}/{jobs.ATTEMPTS}/{attempt.id}/{file_name}"

    def _put(self, attempt: jobs.Attempt, file_name: str) -> None:
        self.store.put(self._name(attempt, file_name), attempt.folder / file_name)

    def _put_small(self, attempt: jobs.Attempt) -> None:
        """The attempt's small files, all at once (its value the worker stored, or `commit`
        did; inputs it fetched are the upstreams' own), result.json among them."""
        files = {}
        for entry in os.scandir(attempt.folder):
            name = entry.name
            if name.startswith((jobs.VALUE + ".", "input-")) or not entry.is_file(follow_symlinks=False):
                continue
            with open(entry.path, "rb") as source:
                files[self._name(attempt, name)] = source.read()
        self.store.write_many(files)

    def _point(self, attempt: jobs.Attempt, which: str, meta: dict | None) -> None:
        pointer = {
            "version": POINTER_VERSION,
            "attempt": attempt.id,
            "run_id": self.run_id,
            "time": now_text(),
            "result": read_json(attempt.folder / jobs.RESULT),
            "job": read_json(attempt.folder / jobs.JOB),
            "meta": meta,
        }
        text = json.dumps(pointer, sort_keys=True, ensure_ascii=False)
        self.store.write(f"{self._job(attempt)}/{which}", self._shown_json(text).encode("utf-8"))

    def _delete_attempts(self, job: str, keep: set) -> None:
        known = self.snapshot.attempts.setdefault(job, set())
        for attempt_id in sorted(known - keep):
            try:
                self.store.delete(f"{job}/{jobs.ATTEMPTS}/{attempt_id}", recursive=True)
            except StoreError:
                continue  # tidied by a later commit
            known.discard(attempt_id)
        known.update(k for k in keep if k)

    # -- the end

    def put_report(self, path: Path) -> str:
        self.store.put(REPORT, path)
        return self.store.url(REPORT)

    def close(self) -> None:
        """Keeps the run's history on the store, lets the lock go; the snapshot stays until
        `remove`."""
        if self._locked:
            self._locked = False
            try:
                if (self.root / HISTORY).is_file():
                    self.store.put(HISTORY, self.root / HISTORY)
            finally:
                try:
                    self.store.delete(LOCK)
                except StoreError:
                    pass
        super().close()

    def remove(self) -> None:
        self.close()
        shutil.rmtree(self.root, ignore_errors=True)


def read_record(url: str, jobs: bool = True) -> dict | None:
    """The run.json at output `url`, as `output.read_record` reads a local one: a record still
    "running" while nobody holds the lock is of a run that was killed (ABANDONED)."""
    from .output import ABANDONED, read_record as read_local

    store = open_output(url)
    with tempfile.TemporaryDirectory(prefix="mervo-record-") as tmp:
        try:
            store.get(RUN_RECORD, Path(tmp) / RUN_RECORD)
        except FileNotFoundError:
            return None
        except StoreError as exc:
            raise OutputError(f"cannot read {store.url(RUN_RECORD)}: {exc}") from None
        try:
            record = read_local(Path(tmp), jobs)
        except OutputError as exc:
            raise type(exc)(str(exc).replace(str(Path(tmp) / RUN_RECORD), store.url(RUN_RECORD))) from None
    if record is not None and record.get("state") == ABANDONED and lock_owner(store) is not None:
        record["state"] = "running"
    return record
