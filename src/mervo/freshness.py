"""Which jobs are up to date: each job's fingerprint against the one kept beside its last good
value, that value's file as it was kept, and why a job is stale when it is not."""

from __future__ import annotations

import json
import os
import stat
from dataclasses import dataclass
from pathlib import Path
from typing import Callable, Mapping

from . import fingerprints, jobs
from ._fs import atomic_file, atomic_write, read_json, write_file
from .planning import Job, Plan

__all__ = [
    "DIGESTS", "Freshness", "LAST_FAILED", "MADE_BY_DEBUG", "NEVER_MATERIALISED", "State", "UPSTREAM_NOT_FRESH",
    "VALUE_CHANGED", "VALUE_MISSING", "keep", "restamp",
]  # fmt: skip

NEVER_MATERIALISED = fingerprints.NEVER_MATERIALISED
LAST_FAILED = "last attempt failed"
UPSTREAM_NOT_FRESH = "an upstream is not fresh"
VALUE_MISSING = "value file missing"
VALUE_CHANGED = "value file changed"
MADE_BY_DEBUG = "made by a --debug run"
TAMPERED = "its folder holds a link mervo did not make"


@dataclass(frozen=True)
class State:
    """How a job stands against its last good value."""

    reason: str | None  # why it has to run; None when it is fresh
    fields: dict | None  # its fingerprint fields now; None while an upstream has no value
    value_hash: str | None = None  # of the value it keeps, when fresh
    restamp: dict | None = None  # when fresh by the value's hash: its file's size and time now

    @property
    def fresh(self) -> bool:
        return self.reason is None


class Freshness:
    """Fingerprints of a plan's jobs; code digests once per asset, not once per partition.

    With `kept` (a file in the output folder), the fields of each asset are taken
    from there when the project and the asset are as they were (`fingerprints.code_keys`), and
    `save` keeps what had to be worked out: a re-run of an unchanged project parses nothing.
    """

    def __init__(self, plan: Plan, sources: Mapping[str, str], project: Mapping | None = None,
                 kept: Path | None = None):
        self.plan = plan
        index = fingerprints.Project(sources, project)
        labels = {asset.key: asset.label for asset in plan.assets}
        inputs = {asset.key: {p: labels.get(k, k) for p, k in plan.upstreams[asset.key].items()}
                  for asset in plan.assets}  # fmt: skip
        self._kept = kept
        self._keys = None if kept is None else fingerprints.code_keys(plan.assets, inputs, sources, project)
        found = _read_digests(kept, self._keys[0]) if self._keys is not None else {}
        self._codes: dict[str, list] = {}  # asset key -> [its code key, its fields]: to keep
        self.digested = 0  # assets whose code was worked out here
        self._asset: dict[str, dict] = {}
        for asset in plan.assets:
            code_key = self._keys[1][asset.key] if self._keys is not None else None
            entry = found.get(asset.key)
            if code_key is not None and entry is not None and entry[0] == code_key:
                self._asset[asset.key] = index.completed(asset, entry[1])
                continue
            fields = self._asset[asset.key] = index.asset(asset, inputs[asset.key])
            self.digested += 1
            if code_key is not None:
                self._codes[asset.key] = [code_key, fields]
        self._found = found
        self._parents: set[str] = set()  # asset folders found no link in this run

    def save(self) -> None:
        """Keeps the fields worked out here beside those found (the caller holds the
        output folder's lock); nothing when none was."""
        if self._kept is None or self._keys is None or not self._codes:
            return
        assets = {key: list(entry) for key, entry in self._found.items()}
        assets.update(self._codes)
        text = json.dumps({"project": self._keys[0], "assets": assets}, ensure_ascii=False, separators=(",", ":"))
        try:
            with atomic_file(self._kept, sync=False) as sink:  # lost or torn: worked out again
                sink.write(text.encode("utf-8", "surrogatepass"))
        except (OSError, UnicodeError):
            pass

    def fields(self, job: Job, value_hash: Callable[[int], str | None]) -> dict | None:
        """The job's fingerprint fields, from its upstream jobs' value hashes; None while an
        upstream has no value."""
        upstream = []
        plan_jobs = self.plan.jobs
        for spec in job.inputs:
            for upstream_id in spec.jobs:
                digest = value_hash(upstream_id)
                if digest is None:
                    return None
                upstream.append((spec.parameter, plan_jobs[upstream_id].key, digest))
        return fingerprints.job_fields(self._asset[job.asset.key], job.key, upstream, job.partition)

    def state(self, job: Job, job_folder: Path, value_hash: Callable[[int], str | None]) -> State:
        """Whether `job` is fresh, and why not; the one place that decides it, for `run` and
        `status` alike. `value_hash(job_id)` is an upstream job's value hash (None: it has no
        good value, or it is stale itself)."""
        fields = self.fields(job, value_hash)
        # Its asset folder is looked at once per run, not once per job.
        parent = os.path.dirname(job_folder)
        problem, listing = jobs.look(job_folder, parent_trusted=parent in self._parents)
        if problem is not None:  # nothing of it is read, nor kept
            return State(TAMPERED, fields)
        self._parents.add(parent)
        kept = _recorded(job_folder) if jobs.META in listing else None
        if kept is None:
            return State(NEVER_MATERIALISED, fields)
        if fields is None:
            return State(UPSTREAM_NOT_FRESH, None)
        if listing.get(jobs.FAILED) is not None:  # a link: its pair is older than a failure since
            return State(LAST_FAILED, fields)
        if kept.get("debug") is True:
            return State(MADE_BY_DEBUG, fields)
        reason = fingerprints.stale_reason(kept, fields)
        if reason is not None:
            return State(reason, fields)
        problem, stamp = _check_value(job_folder, kept)
        if problem is not None:
            return State(problem, fields)
        return State(None, fields, kept["value_hash"], stamp)

    def why(self, job: Job, job_folder: Path, upstream: Callable[[int], State],
            folder_of: Callable[[int], Path]) -> list[tuple[str, str]]:
        """What differs from when the job's value was made, as (reason, detail) pairs, the most
        telling first; empty when nothing does. `upstream(job_id)` is an upstream job's state
        and `folder_of(job_id)` its job folder."""
        tampered = jobs.tampering(job_folder)
        if tampered is not None:  # nothing of it is read
            return [(TAMPERED, tampered)]
        kept = _recorded(job_folder)
        if kept is None:
            return [(NEVER_MATERIALISED, f"no value kept in {job_folder}")]
        out: list[tuple[str, str]] = []
        problem, _ = _check_value(job_folder, kept)
        if problem is not None:
            path = _value_path(job_folder, kept) or job_folder / jobs.VALUE
            out.append((problem, f"{path}: not the file that was kept (size, time and content hash differ)"
                        if problem == VALUE_CHANGED else f"{path}: gone"))
        if kept.get("debug") is True:
            out.append((MADE_BY_DEBUG, "jobs of a --debug run share one process, so one job's module "
                        "state, working folder and environment can reach the next"))
        if _last_failed(job_folder):
            out.append((LAST_FAILED, "the latest attempt failed; the value kept is an earlier one"))
        held: dict[int, str] = {}  # what each upstream holds now (its value may be about to change)
        upstream_lines = []
        recorded = {(p, k): h for p, k, h in _triples(kept.get("upstream"))}
        for spec in job.inputs:
            for upstream_id in spec.jobs:
                other = self.plan.jobs[upstream_id]
                state = upstream(upstream_id)
                holds = state.value_hash if state.fresh else _held(folder_of(upstream_id))
                held[upstream_id] = holds or ""
                was = recorded.get((spec.parameter, other.key))
                name = f"upstream {other.label} (input {spec.parameter})"
                if not state.fresh:
                    since = "" if was is None or holds == was else "; the value it holds changed since"
                    upstream_lines.append((UPSTREAM_NOT_FRESH, f"{name} is stale ({state.reason}), so it runs "
                                                               f"first{since}"))
                elif was is None:
                    upstream_lines.append((fingerprints.UPSTREAM_CHANGED, f"{name}: new"))
                elif holds != was:
                    upstream_lines.append((fingerprints.UPSTREAM_CHANGED, f"{name}: its value changed"))
        # Upstreams were told apart above, by name rather than by parameter and digest.
        for pair in fingerprints.changes(kept, self.fields(job, held.__getitem__)):
            if pair[0] != fingerprints.UPSTREAM_CHANGED and not (upstream_lines and pair[1] == "fingerprint changed"):
                out.append(pair)
        return out + upstream_lines


DIGESTS = ".mervo.digests.json"  # the code parts of the assets' digests, in the output folder
_DIGESTS_LIMIT = 256 * 1024 * 1024


def _read_digests(path: Path | None, project_key: str) -> dict[str, tuple[str, dict]]:
    """The code parts `Freshness.save` kept in `path`, by asset, when they are of this
    project: anything else found there (no file, another project, not ours, a link) is none."""
    if path is None:
        return {}
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError:
        return {}
    try:
        found = os.fstat(fd)
        if not stat.S_ISREG(found.st_mode) or found.st_size > _DIGESTS_LIMIT:
            return {}
        with os.fdopen(os.dup(fd), "rb") as source:
            document = json.loads(source.read())
    except (OSError, ValueError):
        return {}
    finally:
        os.close(fd)
    if not isinstance(document, dict) or document.get("project") != project_key:
        return {}
    assets = document.get("assets")
    out = {}
    for key, entry in assets.items() if isinstance(assets, dict) else ():
        if (isinstance(entry, list) and len(entry) == 2 and isinstance(entry[0], str) and isinstance(entry[1], dict)
                and _CODE_PARTS <= entry[1].keys()):
            out[key] = (entry[0], entry[1])
    return out


_CODE_PARTS = {"format", "code", "components", "libraries", "python", "options"}


def _triples(value) -> list:
    return [t for t in value if isinstance(t, list) and len(t) == 3] if isinstance(value, list) else []


def _value_path(job_folder: Path, kept: dict) -> Path | None:
    """The kept value's file, as the job folder shows it."""
    name = kept.get("value_file")
    if isinstance(name, str) and os.path.basename(name) == name and name.startswith(jobs.VALUE + "."):
        return job_folder / name
    return jobs.value_file(job_folder)  # kept before the name was recorded: its result names it


def _check_value(job_folder: Path, kept: dict) -> tuple[str | None, dict | None]:
    """Whether the value file is the one kept: (None, None) when its size and time are as kept,
    (None, its size and time now) when only its content hash is (a copy), else (why not, None)."""
    path = _value_path(job_folder, kept)
    try:
        found = os.stat(path) if path is not None else None
    except OSError:
        found = None
    if found is None:
        return VALUE_MISSING, None
    stamp = {"value_size": found.st_size, "value_mtime_ns": found.st_mtime_ns}
    if all(kept.get(k) == v for k, v in stamp.items()):
        return None, None
    try:
        digest = fingerprints.file_digest(path)
    except OSError:
        return VALUE_MISSING, None
    return (None, stamp) if digest == kept.get("value_hash") else (VALUE_CHANGED, None)


def _held(job_folder: Path) -> str | None:
    """The hash of the value a job holds, when it is still the one kept; else None."""
    kept = _recorded(job_folder)
    if kept is None or _check_value(job_folder, kept)[0] is not None:
        return None
    return kept["value_hash"]


def _recorded(job_folder: Path) -> dict | None:
    """What the job's current pair was made from, or None (never materialised, or the pair
    is gone)."""
    meta = read_json(os.path.join(job_folder, jobs.META))
    if meta is None or not isinstance(meta.get("value_hash"), str):
        return None
    return meta


def _last_failed(job_folder: Path) -> bool:
    """Whether the job's latest attempt failed (it has not succeeded since)."""
    return os.path.islink(os.path.join(job_folder, jobs.FAILED))


def keep(outcome: jobs.Outcome, current: dict | None, debug: bool = False, digest: str | None = None) -> str | None:
    """Records, in a successful attempt, what its value was made from, the value's hash, its
    file's name, size and modification time (the check that it is still the value), and with
    `debug` that it was made where jobs share a process; returns the hash. Kept inside the
    attempt, it becomes current with the pair: the same file, so its size and time hold.
    `digest`: the hash of a value the worker stored elsewhere (its file here stands for it)."""
    attempt = outcome.attempt
    digest = digest or fingerprints.file_digest(outcome.value)
    found = outcome.value_stat or os.stat(outcome.value)  # as read_outcome found it, when it did
    fields = dict(current or {}, value_hash=digest, value_file=outcome.value.name, value_size=found.st_size,
                  value_mtime_ns=found.st_mtime_ns)  # fmt: skip
    if debug:
        fields["debug"] = True
    # The attempt folder is this run's alone until it is made current: no temporary name.
    write_file(attempt.folder / jobs.META, _meta_text(fields))
    return digest


def _meta_text(fields: dict) -> bytes:
    return json.dumps(fields, sort_keys=True, ensure_ascii=False).encode("utf-8")


def restamp(job_folder: Path, stamp: dict) -> None:
    """Records the size and time a fresh job's value file has now (it was found the same by its
    hash), so that the next run checks it by one stat again."""
    path = Path(os.path.realpath(job_folder / jobs.META))  # the attempt's own file, not the link to it
    kept = read_json(path)
    if kept is None:
        return
    kept.update(stamp)
    try:
        atomic_write(path, _meta_text(kept))
    except OSError:
        pass  # the next run hashes it again
