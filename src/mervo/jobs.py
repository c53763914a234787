"""The worker contract: how a job is handed to a worker, how its outcome is read back and kept.

Nothing else names the files of a job folder; the worker learns them from its job (its job
file, or the same handed over a pipe).

    <job>/attempts/<id>/    one folder per attempt: job.json, value.<suffix>, result.json,
                            log.txt, traceback.txt (the asset raised), meta.json (what made it)
    <job>/current -> attempts/<id>    the last successful attempt, switched by one rename
    <job>/failed  -> attempts/<id>    the latest failed attempt, if it failed after that
    <job>/value.json -> current/value.json    (and result.json, log.txt, meta.json)

A worker only ever writes into its own attempt folder; only a successful attempt is made
current, so a failed, killed or orphaned worker cannot replace a good value. The path of one
job: `prepare` (its input, written by `write_job`), an executor runs the worker, then
`read_outcome` and `promote` or `record_failure`; a value taken from a cache instead is
written into its attempt by `adopt`, and promoted the same way.

The links above are the only ones mervo makes in a job folder. An output folder may lie in a
shared place or come from elsewhere, so a job folder holding any other link (`tampering`) is
not trusted: nothing is read, written or deleted through it. Values travel as paths, and
error texts are bounded: the command's memory does not grow with either.
"""

from __future__ import annotations

import errno
import json
import mmap
import os
import re
import shutil
import signal
import stat
import sys
from dataclasses import dataclass, field
from pathlib import Path

from . import formats
from ._fs import atomic_file, atomic_symlink, atomic_write, read_json, trim_middle, trim_text, write_file

__all__ = [
    "Attempt",
    "Outcome",
    "Tampered",
    "WorkerCall",
    "adopt",
    "arrive",
    "handover",
    "handover_text",
    "load_value",
    "look",
    "prepare",
    "promote",
    "read_outcome",
    "record_failure",
    "start_attempt",
    "tampering",
    "travelling",
    "value_file",
    "value_format",
    "worker_command",
    "write_job",
]

ATTEMPTS = "attempts"
CURRENT = "current"
FAILED = "failed"
VALUE = "value"  # the value file is this and its format's suffix: value.json, value.parquet, ...
RESULT = "result.json"
LOG = "log.txt"
TRACEBACK = "traceback.txt"
JOB = "job.json"
META = "meta.json"
# Files of an attempt that the job folder shows through links into `current`, besides its
# value file.
SHOWN = (RESULT, LOG, META)
# The attempt folder's name on another machine, beside the upstream files that travelled.
AWAY = "out"

LOG_LIMIT = 1024 * 1024  # a longer log keeps its first and last half of this
TAIL_BYTES = 4000
# Characters of an error text kept for run.json, history and the terminal; traceback.txt has
# all of it. The worker cuts what it records to this, and a result.json longer than
# RESULT_LIMIT is not read whole.
ERROR_LIMIT = 4000
RESULT_LIMIT = 64 * 1024


@dataclass(frozen=True)
class WorkerCall:
    """One job as a worker is given it."""

    module: str
    function: str  # the module attribute the worker looks up
    folder: Path  # the attempt folder: the worker writes there and nowhere else
    kwargs_json: str  # partition values, as one JSON object
    cwd: Path
    serializer: str | None = None
    inputs: dict | None = None  # upstream values, which the worker reads from their files
    asset: str | None = None  # the asset's name in error texts (default: module.function)
    shown_in: Path | None = None  # the job folder, where result.json says the value stays
    memory: int | None = None  # bytes of address space the job's process may use (its policy)
    store: str | None = None  # the attempt's folder on an object store: the worker puts its value there
    timed: bool = False  # it has a timeout, counted from its start: an executor that queues it tells when

    @property
    def log(self) -> Path:
        """Where the worker's standard output and error go."""
        return self.folder / LOG

    def spec(self, folder: str | None = None) -> dict:
        """The job as the worker stub's --job form takes it (`folder` where it runs)."""
        return {
            "module": self.module,
            "attribute": self.function,
            "asset": self.asset or f"{self.module}.{self.function}",
            "kwargs_json": self.kwargs_json,
            "serializer": self.serializer,
            "inputs": self.inputs or {},
            "folder": folder or str(self.folder),
            # The names the worker writes in its folder, and where its value will be shown.
            "value": VALUE,
            "result": RESULT,
            "traceback": TRACEBACK,
            "error_limit": ERROR_LIMIT,
            "shown_in": str(self.shown_in or self.folder),
            "memory": self.memory,  # set by whoever starts the job's process, before the job runs
            "store": self.store,
        }


def write_job(call: WorkerCall, spec: dict | None = None) -> Path:
    """The job file the worker stub's --job form reads, in the attempt folder."""
    path = call.folder / JOB
    write_file(path, json.dumps(spec or call.spec(), ensure_ascii=False).encode("utf-8"))
    return path


def handover(call: WorkerCall) -> dict:
    """The job for a worker that is handed it directly (`run_job`'s argument, through a
    pipe); its job file is left all the same, for whoever reads the attempt folder later
    (`mervo logs` finds an asset by the names in it)."""
    spec = call.spec()
    write_job(call, spec)
    return spec


def handover_text(call: WorkerCall) -> str:
    """`handover`'s job as the JSON text its job file holds, for a worker handed it as text."""
    text = json.dumps(call.spec(), ensure_ascii=False)
    write_file(call.folder / JOB, text.encode("utf-8"))
    return text


def worker_command(call: WorkerCall, python: str = sys.executable) -> list[str]:
    """The worker's argv; the job itself goes to a file in the attempt folder."""
    return [python, "-m", "mervo.worker", "--job", str(write_job(call))]


def travelling(call: WorkerCall, shared: bool = False) -> tuple[dict, dict[str, bytes]]:
    """What goes with a job to another machine: its job, with the upstream files it reads
    named as files beside its folder there, and those files' bytes by that name. Its folder
    there is `AWAY`; all it leaves in it comes back through `arrive`. On a machine that
    `shared` this one's files, the upstream files stay where they are and only their paths go.
    """
    files: dict[str, bytes] = {}
    names: dict[str, str] = {}

    def moved(entry: dict) -> dict:
        if "fan_in" in entry:
            return {"fan_in": {key: moved(part) for key, part in entry["fan_in"].items()}}
        if shared or "url" in entry:  # a stored value is fetched by the worker itself
            return entry
        name = names.get(entry["path"])
        if name is None:  # an upstream file read twice travels once
            name = names[entry["path"]] = f"input-{len(names)}{Path(entry['path']).suffix}"
            files[name] = Path(entry["path"]).read_bytes()
        return dict(entry, path=name)

    spec = call.spec(AWAY)
    spec["inputs"] = {parameter: moved(entry) for parameter, entry in spec["inputs"].items()}
    return spec, files


def arrive(call: WorkerCall, files: dict[str, bytes], output: bytes) -> None:
    """Writes what a job left on another machine into its attempt folder: its output as the
    log, then every file of its folder there, result.json last (as a worker writes it)."""
    # Not flushed to the disk file by file: a local worker's files are not either, and the
    # attempt is nobody's until it is promoted. Each under a temporary name: never seen in part.
    _write_whole(call.log, output)
    for name in sorted(files, key=lambda n: n == RESULT):
        if name in ("", ".", "..") or os.path.basename(name) != name:
            raise ValueError(f"a job sent back a file named {name!r}")
        _write_whole(call.folder / name, files[name])


def _write_whole(path: Path, data: bytes) -> None:
    with atomic_file(path, sync=False) as sink:
        sink.write(data)


def arguments(plan, job, folder_of) -> tuple[str, dict]:
    """A job's partition values as JSON text, and the upstream values it reads from files.

    Upstream values of every format, JSON too, never pass through here: the worker reads their
    files, so a job file stays small and the command never holds a value. `folder_of(job_id)`
    is the job folder of a finished upstream job.
    """
    def file_entry(job_id: int) -> dict:
        folder = folder_of(job_id)
        # Not checked for tampering again: it was when its job was found fresh or ran.
        path = _named_value(folder, read_json(folder / RESULT))
        if path is None:
            raise FileNotFoundError(f"no value in {folder}")
        # The attempt's own file: a later promotion of the upstream does not change it. Found
        # through the one link `current` when it is ours (one call, not one per folder above).
        name = _attempt_name(_target(folder / CURRENT))
        own = folder / ATTEMPTS / name / path.name if name is not None else None
        return {"format": plan.jobs[job_id].asset.serializer,
                "path": str(own) if own is not None and own.exists() else os.path.realpath(path)}

    inputs: dict = {}
    inline = [json.dumps(dim) + ":" + text for dim, text in job.partition]
    for spec in job.inputs:
        if spec.mode != "value":
            inputs[spec.parameter] = {"fan_in": {key: file_entry(i) for key, i in spec.entries(plan.jobs)}}
        elif spec.jobs:
            inputs[spec.parameter] = file_entry(spec.jobs[0])
        else:  # the previous window of the first one: there is none
            inline.append(json.dumps(spec.parameter) + ":null")
    return "{" + ",".join(inline) + "}", inputs


def prepare(plan, job, attempt: Attempt, folder_of, cwd: Path) -> WorkerCall:
    """The call that runs `job` of `plan` in `attempt`; `folder_of` as `arguments` takes it."""
    kwargs, inputs = arguments(plan, job, folder_of)
    asset = job.asset
    return WorkerCall(
        asset.module, asset.attribute or asset.function, attempt.folder, kwargs, cwd,
        serializer=asset.serializer, inputs=inputs, asset=asset.label, shown_in=attempt.job_folder,
    )  # fmt: skip


class Attempt:
    """One attempt of a job: its folder under the job folder's attempts/."""

    __slots__ = ("job_folder", "id")

    def __init__(self, job_folder: Path, attempt_id: str):
        self.job_folder = job_folder
        self.id = attempt_id

    # Paths made when asked (a few times per job, a microsecond each) rather than kept: a run
    # keeps every job's attempt, 10^5 of them at a time (once it settled, by its folder's text).
    @property
    def folder(self) -> Path:
        return Path(self.job_folder, ATTEMPTS, self.id)

    @property
    def log(self) -> Path:
        return Path(self.job_folder, ATTEMPTS, self.id, LOG)


def _target(link: Path) -> str | None:
    try:
        return os.readlink(link)
    except OSError:
        return None


def _attempt_name(target: str | None) -> str | None:
    """The attempt a link of ours names, `attempts/<name>`; None for any other target."""
    if not target or not target.startswith(ATTEMPTS + "/"):
        return None
    name = target[len(ATTEMPTS) + 1 :]
    return name if name not in ("", ".", "..") and "/" not in name else None


class Tampered(Exception):
    """A job folder holds a link mervo did not make; the message names the folder and the link."""


def tampering(folder: str | os.PathLike) -> str | None:
    """Why a job folder (or an attempt folder) cannot be trusted, in one line; None when it
    can, or is not there.

    mervo makes no links there but `current` and `failed` (to a folder directly in attempts/)
    and the shown files (`value.json -> current/value.json`, ...); the folder, its asset
    folder, attempts/ and what is in the attempts those two name are never links. A link
    anywhere else could lead a reader, a writer or a deletion out of the output folder.
    """
    return look(folder)[0]


_NO_LINK = os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC


def _open_folder(name: str, dir_fd: int | None = None) -> int | None:
    """A folder opened without following a link; None when it is not there (or no folder);
    ValueError when it is a link."""
    try:
        return os.open(name, _NO_LINK, dir_fd=dir_fd)
    except OSError as exc:
        if exc.errno not in (errno.ELOOP, errno.ENOTDIR):
            return None
    try:
        os.readlink(name, dir_fd=dir_fd)
    except OSError:
        return None
    raise ValueError(name)


def look(folder: str | os.PathLike, parent_trusted: bool = False) -> tuple[str | None, dict[str, str | None]]:
    """`tampering`'s answer, with what the job folder holds when it can be trusted: each name
    in it, with its link's target (None: no link). The folders are opened without following
    links and read through their descriptors: one call each. `parent_trusted`: the folder
    above was found no link just before."""
    folder = os.fspath(folder)
    where = f"job folder {folder} is not trusted"
    parent = os.path.dirname(folder)
    if not parent_trusted and os.path.islink(parent):
        return f"{where}: {parent} is a link to {_target(parent)!r}", {}
    try:
        fd = _open_folder(folder)
    except ValueError:
        return f"{where}: {folder} is a link to {_target(folder)!r}", {}
    if fd is None:
        return None, {}  # not there yet, or not a folder: nothing is read through it
    try:
        listing: dict[str, str | None] = {}
        used = []  # the attempt folders current and failed name, from the job folder
        with os.scandir(fd) as entries:
            for entry in entries:
                if not entry.is_symlink():
                    listing[entry.name] = None
                    if entry.name in (CURRENT, FAILED) and entry.is_dir():
                        used.append(entry.name)  # a copy that followed our links
                    continue
                try:
                    target = listing[entry.name] = os.readlink(entry.name, dir_fd=fd)
                except OSError:
                    target = listing[entry.name] = None
                if entry.name in (CURRENT, FAILED):
                    name = _attempt_name(target)
                    if name is None:
                        return f"{where}: {entry.name} links to {target!r}, not to a folder in {ATTEMPTS}/", {}
                    used.append(f"{ATTEMPTS}/{name}")
                elif target != f"{CURRENT}/{entry.name}" or entry.name == ATTEMPTS:
                    return f"{where}: {entry.name} is a link to {target!r}", {}
        for attempt in used:
            try:
                inner_fd = _open_folder(attempt, fd)
            except ValueError:
                return f"{where}: {attempt} is a link to {_target(os.path.join(folder, attempt))!r}", {}
            if inner_fd is None:
                continue  # a link to an attempt that is gone shows nothing
            try:
                with os.scandir(inner_fd) as inner:
                    linked = next((e.name for e in inner if e.is_symlink()), None)
            finally:
                os.close(inner_fd)
            if linked is not None:
                return f"{where}: {attempt}/{linked} is a link", {}
    finally:
        os.close(fd)
    return None, listing


def _remove_entry(entry: os.DirEntry) -> None:
    """Removes a folder and what it holds, or a file; a link itself, never what it names."""
    if entry.is_dir(follow_symlinks=False):
        shutil.rmtree(entry.path, ignore_errors=True)
    else:
        try:
            os.unlink(entry.path)
        except OSError:
            pass


def start_attempt(job_folder: Path, attempt_id: str, earlier: tuple[str, ...] = (), trusted: bool = False) -> Attempt:
    """A fresh, empty attempt folder; attempts left by killed runs are cleared away, but for
    the `earlier` tries of this run. Tampered when the job folder cannot be trusted: nothing
    is written into it then (`trusted`: the caller has just found it can be).

    The caller holds the output folder's lock, so no other run is writing here.
    """
    problem = None if trusted else tampering(job_folder)
    if problem is not None:
        raise Tampered(f"{problem}; nothing is written there until that link is removed")
    attempt = Attempt(job_folder, attempt_id)
    attempts = os.path.join(job_folder, ATTEMPTS)
    try:
        os.mkdir(attempts)  # a job folder without attempts: nothing to clear
    except FileNotFoundError:  # a new job folder
        try:
            os.mkdir(job_folder)
        except FileNotFoundError:
            os.makedirs(job_folder, exist_ok=True)
        os.mkdir(attempts)
    except FileExistsError:
        keep = {_attempt_name(_target(job_folder / CURRENT)), _attempt_name(_target(job_folder / FAILED))}
        keep.update(earlier)
        with os.scandir(attempts) as entries:
            for entry in entries:
                if entry.name not in keep:
                    _remove_entry(entry)
    os.mkdir(attempt.folder)
    return attempt


# --- the outcome --------------------------------------------------------------------------------


@dataclass(frozen=True)
class Outcome:
    """What a worker's files and exit status say about its job."""

    attempt: Attempt
    ok: bool
    exit_status: int  # negative: killed by that signal
    duration: float
    error: str | None = None
    value: Path | None = None  # the value file in the attempt folder, when ok
    traceback: Path | None = None  # what the asset raised, when the worker kept it
    value_stat: os.stat_result | None = field(default=None, compare=False)  # the value file's, when read


def _named_value(folder: Path, record: dict | None) -> Path | None:
    """The value file a successful result names, in `folder`; None when there is none.

    Found by its name: "value_path" names the file where it stays, in the job folder."""
    path = _value_name(folder, record)
    return path if path is not None and path.exists() else None


def _value_name(folder: Path, record: dict | None) -> Path | None:
    """Where the value a successful result names would be in `folder`, there or not."""
    if record is None or record.get("ok") is not True:
        return None
    return folder / os.path.basename(str(record.get("value_path") or VALUE + ".json"))


_STRING_START = re.compile(rb'[^"\\]*(?:\\.[^"\\]*)*', re.DOTALL)  # a JSON string's text up to its end


def _read_result(path: Path) -> dict:
    """A worker's result.json. One longer than RESULT_LIMIT is no record of success (the
    worker keeps those short): only the start of the error it names is read, never the whole
    file. OSError, or ValueError for what is no record."""
    fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)  # a file per job: read in few calls
    try:
        size = os.fstat(fd).st_size
        want = size + 1 if size <= RESULT_LIMIT else 2 * ERROR_LIMIT
        data = b""
        while len(data) < want and (chunk := os.read(fd, want - len(data))):
            data += chunk
    finally:
        os.close(fd)
    if size <= RESULT_LIMIT:
        result = json.loads(data)
        if not isinstance(result, dict):
            raise ValueError("not a JSON object")
        return result
    head = data[: 2 * ERROR_LIMIT]
    opening = b'{"error":"'  # how every worker writes a failure: keys sorted, compact
    if not head.startswith(opening):
        raise ValueError(f"{size} bytes, too long for a result")
    text = _STRING_START.match(head, len(opening)).group()
    for cut in range(len(text), max(-1, len(text) - 8), -1):  # at a whole character and escape
        try:
            error = json.loads(b'"' + text[:cut] + b'"')
            break
        except ValueError:
            continue
    else:
        raise ValueError(f"{size} bytes, too long for a result")
    left_out = f"\n[... the rest of {size} bytes of {RESULT} left out ...]"
    return {"ok": False, "error": error[: ERROR_LIMIT // 2] + left_out}


def read_outcome(attempt: Attempt, ended) -> Outcome:
    """Judges a worker that `ended` (an executor's WorkerOutcome) by its result.json, read
    once here, and its exit status: ok only when both say so and the value is there. The
    error text is cut to ERROR_LIMIT characters; traceback.txt keeps all of it."""
    try:
        trim_log(attempt.log)
    except OSError:
        pass  # the log stays whole
    status = ended.exit_status
    try:
        result = _read_result(attempt.folder / RESULT)
    except FileNotFoundError:
        result, problem = None, f"without writing {RESULT}"
    except (OSError, ValueError) as exc:
        result, problem = None, f"leaving an incomplete {RESULT} ({exc})"
    if result is not None:
        if result.get("ok") is not True:
            trace = attempt.folder / TRACEBACK
            trace = trace if trace.is_file() else None
            error = trim_text(str(result.get("error") or f"worker exited with status {status}"), ERROR_LIMIT,
                              trace and TRACEBACK)  # fmt: skip
            return Outcome(attempt, False, status, ended.duration, error, traceback=trace)
        value = _value_name(attempt.folder, result)
        try:
            found = None if value is None else os.lstat(value)  # there, and not a link
        except OSError:
            found = None
        if status == 0 and found is not None and stat.S_ISREG(found.st_mode):
            return Outcome(attempt, True, status, ended.duration, value=value, value_stat=found)
        problem = "after writing its result" if status != 0 else "without leaving the value its result names"
    return Outcome(attempt, False, status, ended.duration, trim_text(_died(attempt, status, problem), ERROR_LIMIT))


def _died(attempt: Attempt, status: int, problem: str) -> str:
    """Why a worker that did not say what went wrong failed, with the last lines it printed."""
    if status < 0:
        name = signal_name(-status)
        how = f"worker was killed by {name}" + (" (out of memory?)" if name == "SIGKILL" else "")
    else:
        how = f"worker exited with status {status}"
    error = f"{how} {problem}"
    if _disk_full(attempt.folder):  # the worker could not even say so itself
        error += f": No space left on device (the disk of {attempt.job_folder} is full)"
    tail = log_tail(attempt.log)
    if tail:
        error += "\noutput (last lines):\n" + "\n".join("  " + line for line in tail)
    return error


def adopt(attempt: Attempt, value_format: str, suffix: str, fill, note: str) -> Outcome:
    """A successful attempt whose value comes from elsewhere (a shared cache), not from a
    worker: `fill(path)` writes the value file at the path given; then the log (`note`) and
    result.json, last, as a worker leaves them. What `fill` raises goes to the caller."""
    path = attempt.folder / (VALUE + suffix)
    fill(path)
    attempt.log.write_text(note, encoding="utf-8")
    record = {"artifact_format": value_format, "ok": True, "cached": True,
              "value_path": str(attempt.job_folder / path.name)}  # fmt: skip
    (attempt.folder / RESULT).write_text(json.dumps(record, sort_keys=True, ensure_ascii=False), encoding="utf-8")
    return Outcome(attempt, True, 0, 0.0, value=path)


# --- keeping it ---------------------------------------------------------------------------------


def _point(link: str | Path, target: str, there: bool = True) -> str | None:
    """Makes `link` a symlink to `target` in one step; returns what it pointed to. `there`
    false: the job folder's listing shows nothing by that name."""
    if not there:
        atomic_symlink(target, link)
        return None
    before = _target(link)
    if before == target:
        return None
    if before is None and os.path.isdir(link):
        # A copy of the output folder that followed the links holds the pair as a folder.
        shutil.rmtree(link)
    atomic_symlink(target, link)
    return before


def _drop_attempt(job_folder: Path, target: str | None, *still_used: str | None) -> None:
    """Deletes the attempt a link of ours named, when nothing uses it any more: only ever a
    folder directly in the job's attempts/ (rmtree refuses a link there)."""
    name = _attempt_name(target)
    if name is not None and target not in still_used and not os.path.islink(job_folder / ATTEMPTS):
        shutil.rmtree(job_folder / ATTEMPTS / name, ignore_errors=True)


def promote(outcome: Outcome) -> None:
    """Makes a successful attempt the job's current pair. One rename commits it: should
    anything fail before, the job folder shows its earlier pair as it was; what follows
    is tidying, whose failure loses nothing."""
    attempt = outcome.attempt
    job = attempt.job_folder
    target = f"{ATTEMPTS}/{attempt.id}"
    made = os.listdir(attempt.folder)
    shown = [name for name in (outcome.value.name, *SHOWN) if name in made]
    listed = set(os.listdir(job))
    for name in shown:  # links into current/: until it moves, they show the earlier pair
        want, link = f"{CURRENT}/{name}", os.path.join(job, name)
        if name not in listed or _target(link) != want:
            _point(link, want, there=name in listed)
    before = _point(os.path.join(job, CURRENT), target, there=CURRENT in listed)
    try:
        for name in listed:
            if name not in shown and (name in SHOWN or name.startswith(VALUE + ".")):
                os.unlink(os.path.join(job, name))  # a link of the earlier pair this one does not have
        failed = _target(job / FAILED) if FAILED in listed else None
        if failed is not None:  # the job has succeeded since: its last failure is history
            (job / FAILED).unlink()
    except OSError:
        return  # tidied at the next promotion
    _drop_attempt(job, before, target)
    _drop_attempt(job, failed, target)


def record_failure(attempt: Attempt) -> None:
    """Keeps a failed attempt under `failed`, beside the untouched last good pair."""
    job = attempt.job_folder
    # What a failed worker managed to write of its value is of no use, and on a full disk
    # its space is what the run record needs.
    for name in os.listdir(attempt.folder):
        if name.startswith(VALUE + ".") or name.startswith("." + VALUE + "."):
            try:
                (attempt.folder / name).unlink()
            except FileNotFoundError:
                pass
    before = _point(job / FAILED, f"{ATTEMPTS}/{attempt.id}")
    _drop_attempt(job, before, _target(job / CURRENT))


def trim_log(path: Path, limit: int = LOG_LIMIT) -> None:
    """Keeps a log's first and last `limit`/2 bytes, with a marker where the middle was."""
    try:
        size = path.stat().st_size
    except OSError:
        return
    if size <= limit:
        return
    # Mapped, not read: a worker may have printed far more than memory holds.
    with open(path, "rb") as source, mmap.mmap(source.fileno(), 0, access=mmap.ACCESS_READ) as data:
        trimmed = trim_middle(data, limit)
    atomic_write(path, trimmed)


def read_tail(path, limit: int = TAIL_BYTES) -> str | None:
    """The last `limit` bytes of a file as text, or None when it cannot be read."""
    if not path:
        return None
    try:
        with open(path, "rb") as source:
            size = source.seek(0, os.SEEK_END)
            source.seek(max(0, size - limit))
            return source.read().decode("utf-8", "replace")
    except OSError:
        return None


def log_tail(path: Path | None, lines: int = 5) -> list[str]:
    text = read_tail(path) or ""
    return [line for line in text.splitlines() if line.strip()][-lines:]


def _disk_full(folder: Path) -> bool:
    try:
        stats = os.statvfs(folder)
    except OSError:
        return False
    return stats.f_bavail * stats.f_frsize < 64 * 1024


def signal_name(number: int) -> str:
    try:
        return signal.Signals(number).name
    except ValueError:
        return f"signal {number}"


def last_line(path: Path | None) -> str | None:
    lines = log_tail(path, 1)
    return lines[0] if lines else None


# --- reading a value back -----------------------------------------------------------------------


def value_file(folder: str | os.PathLike) -> Path | None:
    """The value file of a successful job (its job folder) or attempt (its attempt folder);
    None when there is none, or the folder is not trusted."""
    folder = Path(folder)
    if tampering(folder) is not None:
        return None
    return _named_value(folder, read_json(folder / RESULT))


def value_format(folder: str | os.PathLike) -> str | None:
    """The value format a successful attempt (or job) recorded; None when it failed (or the
    folder is not trusted)."""
    if tampering(folder) is not None:
        return None
    record = read_json(Path(folder) / RESULT)
    return str(record.get("artifact_format") or "json") if record and record.get("ok") is True else None


def load_value(job_folder: str | os.PathLike):
    """The value of a successful job, read with the format its result.json names; Tampered
    when the job folder is not trusted."""
    folder = Path(job_folder)
    problem = tampering(folder)
    if problem is not None:
        raise Tampered(problem)
    record = read_json(folder / RESULT)
    path = _named_value(folder, record)
    if path is None:
        raise FileNotFoundError(f"no value of a successful run in {folder}")
    return formats.get_format(record.get("artifact_format")).load(path)
