"""The output folder of a run: the lock that keeps it to one run at a time, and run.json."""

from __future__ import annotations

import datetime
import errno
import fcntl
import json
import os
import re
import secrets
import stat
from pathlib import Path
from typing import Iterable, Iterator

from ._fs import atomic_file
from .history import ABANDONED  # also the state read back for a run killed while it ran

__all__ = ["ABANDONED", "LOCK", "OutputError", "OutputFolder", "RUN_RECORD", "RecordError", "lock_held",
           "read_record"]

RUN_RECORD = "run.json"
LOCK = ".mervo.lock"


class OutputError(Exception):
    """The output folder cannot be used; the message names the path and the reason."""


class RecordError(OutputError):
    """run.json is there but is not a run record (edited, truncated, or not ours)."""


def _reason(exc: OSError) -> str:
    return exc.strerror or str(exc)


def now_text() -> str:
    return datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="milliseconds").replace("+00:00", "Z")


def _chunks(document: dict) -> Iterator[str]:
    """The document's text, indented at the top, one line per job: readable, written by the
    fast encoder (indenting everything goes through the slow one), and given piece by piece,
    so that a list of 10^5 jobs (any iterable: each made as it is written) is never held whole."""
    dumps = json.JSONEncoder(ensure_ascii=False).encode
    yield "{"
    for n, (key, value) in enumerate(document.items()):
        head = ("\n  " if n == 0 else ",\n  ") + dumps(key) + ": "
        if isinstance(value, (str, dict)) or not isinstance(value, Iterable):
            yield head + dumps(value)
            continue
        empty = True
        for item in value:
            yield (head + "[\n    " if empty else ",\n    ") + dumps(item)
            empty = False
        yield head + "[]" if empty else "\n  ]"
    yield "\n}\n"


def lock_held(root: Path) -> bool:
    """Whether a run holds the lock of output folder `root` now. Only looks: the lock file is
    opened without following a link and never created, and the probe takes a shared lock for
    an instant, which a run starting at that instant could find taken."""
    try:
        fd = os.open(root / LOCK, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
    except FileNotFoundError:
        return False
    except OSError:
        return False  # a link, or unreadable: no run of ours locks it
    try:
        fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
    except BlockingIOError:
        return True
    except OSError:
        return False
    finally:
        os.close(fd)  # also drops the shared lock
    return False


_TEXT = ((str, type(None)), "a string or null")
_NUMBER = ((int, float, type(None)), "a number or null")
_JOB_FIELDS = {"asset": (str, "a string"), "status": (str, "a string"), "partition": _TEXT, "label": _TEXT,
               "error": _TEXT, "folder": _TEXT, "attempt": _TEXT, "log": _TEXT, "traceback": _TEXT,
               "traceback_line": _TEXT, "duration": _NUMBER}  # fmt: skip
_REQUIRED = ("asset", "status")
_RUN_FIELDS = {"state": (str, "a string"), "ok": (bool, "true or false"), "started": _TEXT, "run_id": _TEXT,
               "counts": (dict, "an object"), "jobs": (list, "a list"), "duration": _NUMBER}  # fmt: skip


def _kind(value) -> str:
    if value is None:
        return "null"
    return {dict: "an object", list: "a list", str: "a string", bool: "a boolean"}.get(type(value), "a number")


def _shape_problem(document, jobs: bool = True) -> str | None:
    """What makes `document` no run record, or None: the fields readers rely on, checked once
    (those of its jobs too, unless not `jobs`)."""
    if not isinstance(document, dict):
        return f"expected an object, got {_kind(document)}"
    for name, (kind, expected) in _RUN_FIELDS.items():
        if name in document and not isinstance(document[name], kind):
            return f"{name!r} is {_kind(document[name])}, not {expected}"
    for status, count in (document.get("counts") or {}).items():
        if not isinstance(count, int):
            return f"'counts'[{status!r}] is {_kind(count)}, not a number of jobs"
    for i, job in enumerate(document.get("jobs") or () if jobs else ()):
        if not isinstance(job, dict):
            return f"jobs[{i}] is {_kind(job)}, not an object"
        for name, (kind, expected) in _JOB_FIELDS.items():
            if (name in job or name in _REQUIRED) and not isinstance(job.get(name), kind):
                return f"jobs[{i}][{name!r}] is {_kind(job.get(name))}, not {expected}"
    return None


def read_record(root: Path, jobs: bool = True) -> dict | None:
    """The run.json of output folder `root`, or None when there is none. RecordError when the
    file is there but does not read as a run record, so that no reader trips over its shape.
    Without `jobs`, the run alone: of a record laid out as `write_record` lays it out (its
    jobs last, one per line), the text of its jobs is not even parsed (10^5 of them, for a
    reader of its state).

    A record still saying "running" while nobody holds the folder's lock is of a run that was
    killed: its state reads as ABANDONED.
    """
    path = root / RUN_RECORD
    try:
        with open(path, "rb") as source:
            document = None if jobs else _run_alone(source)
            data = source.read() if document is None else b""
    except FileNotFoundError:
        return None
    except OSError as exc:
        raise RecordError(f"cannot read {path}: {_reason(exc)}") from None
    if document is None:
        try:
            document = json.loads(data)
        except ValueError as exc:
            problem = f"not JSON ({exc})"
        else:
            problem = _shape_problem(document, jobs)
    else:
        problem = _shape_problem(document, jobs)
    if problem is not None:
        raise RecordError(f"{path} is not a run record: {problem}; the next run writes a new one")
    if not jobs:
        document.pop("jobs", None)
    if document.get("state") == "running" and not lock_held(root):
        document["state"] = ABANDONED
    return document


_HEAD = 64 * 1024  # of run.json: its run's fields, read before its jobs
_WS = re.compile(r"[ \t\n\r]*")
_JOBS_END = b"\n  ]\n}\n"  # how `_chunks` ends a record whose jobs are last


def _run_alone(source) -> dict | None:
    """The members of the run record open in `source` that come before its jobs, when the file
    is laid out as `_chunks` writes it (more than a head's worth, its jobs last, a list); None
    otherwise, `source` left at its start to be read whole."""
    size = os.fstat(source.fileno()).st_size
    if size <= 2 * _HEAD:
        return None
    head = source.read(_HEAD)
    source.seek(size - len(_JOBS_END))
    ends = source.read() == _JOBS_END
    source.seek(0)
    try:
        text = head[: head.rindex(b"\n") + 1].decode("utf-8")  # a newline never splits a character
    except (ValueError, UnicodeError):
        return None
    decode = json.JSONDecoder().raw_decode
    members: dict = {}
    at = _WS.match(text).end()
    if not ends or text[at : at + 1] != "{":
        return None
    at += 1
    try:
        while True:
            at = _WS.match(text, at).end()
            key, at = decode(text, at)
            at = _WS.match(text, at).end()
            if not isinstance(key, str) or text[at : at + 1] != ":":
                return None
            at = _WS.match(text, at + 1).end()
            if key == "jobs":
                return members if text.startswith("[\n", at) else None
            members[key], at = decode(text, at)
            at = _WS.match(text, at).end()
            if text[at : at + 1] != ",":
                return None
            at += 1
    except ValueError:  # cut by the head's end, or not JSON: read whole
        return None


def _run_stamp() -> tuple[str, str]:
    """A new run's id and start time."""
    started = now_text()
    return started.replace("-", "").replace(":", "").replace(".", "")[:18] + "-" + secrets.token_hex(3), started


class OutputFolder:
    """An output folder held by this process for one run; `close` lets it go."""

    def __init__(self, root: Path, lock_fd: int, run_id: str, started: str, command: list[str]):
        self.root = root
        self.run_id = run_id
        self.started = started
        self.command = command
        self._lock_fd = lock_fd

    @classmethod
    def open(cls, root: Path, command: list[str], record: bool = True) -> "OutputFolder":
        """Creates and locks `root` and records the run as in progress (without `record`: only
        locks it, for work on the folder that is not a run), or OutputError."""
        try:
            root.mkdir(parents=True, exist_ok=True)
        except FileExistsError:
            raise OutputError(f"output folder {root}: a file is in the way") from None
        except OSError as exc:
            where = exc.filename if exc.filename and str(exc.filename) != str(root) else None
            raise OutputError(
                f"cannot create output folder {root}: {_reason(exc)}" + (f" ({where})" if where else "")
            ) from None
        lock_path = root / LOCK
        try:
            # Never through a link: the pid written below would land wherever it points.
            fd = os.open(lock_path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC | os.O_NOFOLLOW | os.O_NONBLOCK, 0o644)
        except OSError as exc:
            if exc.errno == errno.ELOOP:
                raise OutputError(f"{lock_path} is a link; mervo never writes through one: remove it") from None
            raise OutputError(f"cannot write to output folder {root}: {_reason(exc)}") from None
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            os.close(fd)
            raise OutputError(f"{lock_path} is not a file; mervo keeps its lock there: remove it")
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            holder = os.pread(fd, 64, 0).decode("ascii", "replace").strip()
            os.close(fd)
            raise OutputError(
                f"output folder {root} is in use by another mervo run" + (f" (pid {holder})" if holder else "")
            ) from None
        os.ftruncate(fd, 0)
        os.pwrite(fd, f"{os.getpid()}\n".encode(), 0)
        folder = cls(root, fd, *_run_stamp(), command)
        if record:
            folder.begin()
        return folder

    def begin(self) -> None:
        """Records the run as in progress, started now (not when the folder was locked: a re-run
        locks it while the project is imported); OutputError (the folder let go) when it cannot."""
        self.run_id, self.started = _run_stamp()
        try:
            self.write_record({"ok": False, "state": "running", "pid": os.getpid(), "jobs": []})
        except OSError as exc:
            self.close()
            raise OutputError(f"cannot write {self.root / RUN_RECORD}: {_reason(exc)}") from None

    def write_record(self, fields: dict) -> None:
        document = {"run_id": self.run_id, "command": self.command, "started": self.started, **fields}
        with atomic_file(self.root / RUN_RECORD) as sink:
            batch: list[str] = []  # a write per few hundred jobs, not per job
            for chunk in _chunks(document):
                batch.append(chunk)
                if len(batch) >= 512:
                    sink.write("".join(batch).encode("utf-8"))
                    batch.clear()
            sink.write("".join(batch).encode("utf-8"))

    # An output kept elsewhere too (on a store: `remote.StoreOutput`) hears of each job here.

    def job_call(self, call):
        """The call a worker is given for a job of this run."""
        return call

    def arrived(self, attempt) -> dict | None:
        """What a worker that ended said of a value it kept elsewhere; None: it is in its attempt."""
        return None

    def commit(self, attempt, stored: dict | None) -> None:
        """A successful attempt is about to become current here."""

    def record_failure(self, attempt) -> None:
        """An attempt failed and was kept as the job's latest failure here."""

    def fetch(self, path) -> None:
        """Puts the bytes of a value kept elsewhere into its file here."""

    def shown(self, text: str) -> str:
        """`text` with paths of this run's folder as the user finds them."""
        return text

    def close(self) -> None:
        if self._lock_fd >= 0:
            os.close(self._lock_fd)  # closing the descriptor releases the lock
            self._lock_fd = -1

    def __enter__(self) -> "OutputFolder":
        return self

    def __exit__(self, *exc_info) -> None:
        self.close()
