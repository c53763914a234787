"""Which jobs are up to date: each job's fingerprint against the one kept beside its last good
value, that value's file as it was kept, and why a job is stale when it is not."""

from __future__ import annotations

import json
import os
import stat
from dataclasses import dataclass
from pathlib import Path
from stat import S_ISDIR, S_ISREG
from typing import Any, Callable, Mapping

from . import fingerprints, jobs
from ._fs import _temporary, atomic_file, atomic_write, read_json, write_file
from .planning import Job, Plan

__all__ = [
    "DIGESTS", "SEEN", "Freshness", "LAST_FAILED", "MADE_BY_DEBUG", "NEVER_MATERIALISED", "State", "UPSTREAM_NOT_FRESH",
    "VALUE_CHANGED", "VALUE_MISSING", "keep", "looked_ahead", "restamp",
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
                 kept: Path | None = None, out: Path | None = None, keeps_seen: bool = False,
                 seen: "_Seen | None" = None):
        self.plan = plan
        # What earlier full checks found, by job folder (see `_Seen`); kept anew only by a run.
        # `seen`: one `looked_ahead` gave for `out`.
        self.seen = seen if seen is not None else None if out is None else _Seen(out, keeps_seen)
        index = fingerprints.Project(sources, project)
        labels = {asset.key: asset.label for asset in plan.assets}
        inputs = {asset.key: {p: labels.get(k, k) for p, k in plan.upstreams[asset.key].items()}
                  for asset in plan.assets}  # fmt: skip
        self._kept = kept
        self._keys = None if kept is None else fingerprints.code_keys(plan.assets, inputs, sources, project)
        found = _read_digests(kept, self._keys[0]) if self._keys is not None else {}
        self._codes: dict[str, list] = {}  # asset key -> [its code key, its fields]: to keep
        self.digested = 0  # assets whose code was worked out here
        # Asset key -> its fields. Those kept are completed now; the others are worked out
        # when a job of theirs is first looked at, while earlier jobs run (`_fields_of`).
        self._asset: dict[str, dict] = {}
        self._unworked: dict[str, Any] = {}
        self._index, self._inputs = index, inputs
        for asset in plan.assets:
            code_key = self._keys[1][asset.key] if self._keys is not None else None
            entry = found.get(asset.key)
            if code_key is not None and entry is not None and entry[0] == code_key:
                self._asset[asset.key] = index.completed(asset, entry[1])
            else:
                self._unworked[asset.key] = asset
        self._found = found
        self._parents: set[str] = set()  # asset folders found no link in this run
        self._prints: dict[str, Callable] = {}  # asset key -> its jobs' `fingerprints.fingerprinter`
        self._linkless: set[str] = set()  # keys of assets whose folder was found no link here
        self._dimensions: dict[str, tuple[str, ...]] = {}  # asset key -> its dimensions' names

    def _fields_of(self, key: str) -> dict:
        """The fields every job of asset `key` shares, worked out on first use."""
        fields = self._asset.get(key)
        if fields is None:
            asset = self._unworked.pop(key)
            fields = self._asset[key] = self._index.asset(asset, self._inputs[key])
            self.digested += 1
            if self._keys is not None and self._keys[1].get(key) is not None:
                self._codes[key] = [self._keys[1][key], fields]
        return fields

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

    def _upstream(self, job: Job, value_hash: Callable[[int], str | None]) -> list | None:
        """(parameter, upstream key, value hash) of each upstream value; None while one is missing."""
        upstream = []
        plan_jobs = self.plan.jobs
        for spec in job.inputs:
            for upstream_id in spec.jobs:
                digest = value_hash(upstream_id)
                if digest is None:
                    return None
                upstream.append((spec.parameter, plan_jobs[upstream_id].key, digest))
        return upstream

    def _pairs(self, job: Job) -> tuple:
        asset = job.asset
        # Its dimensions' names once per asset, not once per partition.
        names = self._dimensions.get(asset.key)
        if names is None:
            names = self._dimensions[asset.key] = tuple(d.name for d in asset.dimensions)
        return tuple(zip(names, job.values))

    def fields(self, job: Job, value_hash: Callable[[int], str | None], fingerprint: str | None = None) -> dict | None:
        """The job's fingerprint fields, from its upstream jobs' value hashes; None while an
        upstream has no value. `fingerprint`: the one `fingerprint` gave, not worked out again."""
        upstream = self._upstream(job, value_hash)
        if upstream is None:
            return None
        return fingerprints.job_fields(self._fields_of(job.asset.key), job.key, upstream, self._pairs(job), fingerprint)

    def fingerprint(self, job: Job, value_hash: Callable[[int], str | None]) -> str | None:
        """The job's fingerprint alone (`fields` without the fields): what a job found fresh
        before is compared by. The text its asset's jobs share is hashed once per asset."""
        upstream = self._upstream(job, value_hash)
        if upstream is None:
            return None
        key = job.asset.key
        prints = self._prints.get(key)
        if prints is None:
            prints = self._prints[key] = fingerprints.fingerprinter(
                self._fields_of(key)["asset"], [d.name for d in job.asset.dimensions])
        return prints(job.key, upstream, job.values)

    def seen_fresh(self, job: Job, rel: str, value_hash: Callable[[int], str | None]) -> tuple[str | None, str | None]:
        """(value hash, fingerprint) of a job that is as a full check found it fresh before
        (`_Seen.check`), with the fingerprint it has now; (None, its fingerprint) when that
        cannot be told so (then `state` looks in full). `rel`: `rel(job)`."""
        seen = self.seen
        if seen is None or not seen.knows(rel):
            return None, None
        fingerprint = self.fingerprint(job, value_hash)
        if fingerprint is None:
            return None, None
        key = job.asset.key
        # Its asset folder is looked at once per check, not once per job.
        if key not in self._linkless:
            if os.path.islink(os.path.join(seen.out, self.plan.folders[key])):
                return None, fingerprint
            self._linkless.add(key)
        return seen.check(rel, fingerprint), fingerprint

    def state(self, job: Job, job_folder: str | os.PathLike, value_hash: Callable[[int], str | None],
              rel: str | None = None, checked: tuple[str | None, str | None] | None = None) -> State:
        """Whether `job` is fresh, and why not; the one place that decides it, for `run` and
        `status` alike (which asks `seen_fresh` first). `value_hash(job_id)` is an upstream
        job's value hash (None: it has no good value, or it is stale itself). `rel`:
        `rel(job)`, and `checked`: what `seen_fresh` gave, when the caller has them."""
        job_folder = os.fspath(job_folder)
        seen = self.seen
        if seen is not None and rel is None:
            rel = self.rel(job)
        found, fingerprint = checked or self.seen_fresh(job, rel, value_hash)
        if found is not None:
            return State(None, self.fields(job, value_hash, fingerprint), found)
        current = self.fields(job, value_hash, fingerprint)
        parent = os.path.dirname(job_folder)
        snapshot = seen.snapshot(job_folder) if seen is not None and seen.keeps else None
        problem, listing = jobs.look(job_folder, parent_trusted=parent in self._parents)
        if problem is not None:  # nothing of it is read, nor kept
            return State(TAMPERED, current)
        self._parents.add(parent)
        kept = _recorded(job_folder) if jobs.META in listing else None
        if kept is None:
            return State(NEVER_MATERIALISED, current)
        if current is None:
            return State(UPSTREAM_NOT_FRESH, None)
        if listing.get(jobs.FAILED) is not None:  # a link: its pair is older than a failure since
            return State(LAST_FAILED, current)
        if kept.get("debug") is True:
            return State(MADE_BY_DEBUG, current)
        reason = fingerprints.stale_reason(kept, current)
        if reason is not None:
            return State(reason, current)
        problem, stamp = _check_value(job_folder, kept, seen is not None and rel in seen.touched)
        if problem is not None:
            return State(problem, current)
        if snapshot is not None and stamp is None:
            line = seen.note(job_folder, snapshot, kept)
            if line is not None:
                seen.fresh[rel] = line
        return State(None, current, kept["value_hash"], stamp)

    def rel(self, job: Job) -> str:
        """The job folder's path in the output folder."""
        return self.plan.job_path(job)

    def seen_line(self, job: Job) -> str | None:
        """What the check that found `job` fresh in this run kept of its folder (the identity
        of its job and attempt folders and of its value file, its size among it); None when
        nothing was kept."""
        return None if self.seen is None else self.seen.fresh.get(self.rel(job))

    def save_seen(self, records) -> None:
        """Keeps what this run found of its jobs (`records`: the run's, with each job's status,
        fingerprint, value hash and folder) for the next run and `mervo status`; the caller
        holds the output folder's lock. A job that ran is looked at once more here, in full:
        only what a full look found is ever kept."""
        if self.seen is not None and self.seen.keeps:
            self.seen.save(self, records)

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


def looked_ahead(out: Path, keeps: bool = False, ready: Callable[[], bool] | None = None) -> "_Seen":
    """What full checks found of the jobs of output folder `out`, their folders looked at
    already (`_Seen.look_ahead`), as `Freshness(seen=...)`: for a reader, or with `keeps` for
    a run that holds the folder's lock (as `keeps_seen`), looked at until `ready()`."""
    seen = _Seen(out, keeps)
    seen.look_ahead(ready)
    return seen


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


def _value_path(job_folder: str | os.PathLike, kept: dict) -> str | os.PathLike | None:
    """The kept value's file, as the job folder shows it."""
    name = _value_name(kept)
    if name is not None:
        return os.path.join(job_folder, name)
    return jobs.value_file(job_folder)  # kept before the name was recorded: its result names it


def _value_name(kept: dict) -> str | None:
    name = kept.get("value_file")
    if isinstance(name, str) and os.path.basename(name) == name and name.startswith(jobs.VALUE + "."):
        return name
    return None


def _check_value(job_folder: str | os.PathLike, kept: dict, touched: bool = False) -> tuple[str | None, dict | None]:
    """Whether the value file is the one kept: (None, None) when its size and time are as kept,
    (None, its size and time now) when only its content hash is (a copy), else (why not, None).
    `touched`: the file was written since it was found fresh (its change time says so), so
    its hash is worked out whatever its size and time say."""
    path = _value_path(job_folder, kept)
    try:
        found = os.stat(path) if path is not None else None
    except OSError:
        found = None
    if found is None:
        return VALUE_MISSING, None
    stamp = {"value_size": found.st_size, "value_mtime_ns": found.st_mtime_ns}
    same = all(kept.get(k) == v for k, v in stamp.items())
    if same and not touched:
        return None, None
    try:
        digest = fingerprints.file_digest(path)
    except OSError:
        return VALUE_MISSING, None
    if digest != kept.get("value_hash"):
        return VALUE_CHANGED, None
    return None, None if same else stamp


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


# --- what full checks found ---------------------------------------------------------------------

SEEN = ".mervo.seen"  # in the output folder
_SEEN_HEADER = "mervo-seen 1"
_SEEN_LIMIT = 1 << 30
_FIELDS = 13  # of a line: its job folder and `_Seen.note`'s twelve


class _Seen:
    """What full checks found of the jobs of an output folder, so that a job found fresh there
    before is found fresh again by three lstat calls (its job folder, the attempt folder its
    `current` names, the value file in it) and one hash (its fingerprint), rather than by a
    look at every link, its meta.json read and parsed, and its value file stat'ed.

    A line per job folder: the fingerprint and value hash a full check found it fresh with,
    the attempt its `current` named and the value file's name, and the identity of the three:
    device, inode and change time of both folders, and the value file's inode, size and change
    time. No process can set a change time (each change to a folder's entries, a file's bytes
    or its times sets it to the clock's now), so the same identities later mean that nothing
    was added to, removed from or renamed in either folder, and that the value file's bytes
    were not written, since the snapshot. A line is only kept when:

    - the snapshot of the two folders was taken before the full look that found no link in
      them (a change between the two is a change after the snapshot); and
    - every change time in it is older than a file this run created in the output folder
      just before (the output folder's clock, whatever its granularity): a change after the
      snapshot then has a later change time than the one kept, even on the same clock tick.

    Anything that differs (a link planted, a pair promoted or failed since, the value file
    rewritten, replaced, touched or deleted, a folder swapped for a copy or a link) sends the
    job through the full check again. The file itself is only trusted when it is a regular
    file of this user's that nobody else may write, for this very output folder (its device
    and inode), whole (its last line counts the lines).
    """

    def __init__(self, out: Path, keeps: bool):
        self.out = os.fspath(out)
        self.keeps = keeps  # a run that holds the folder's lock: it keeps what it found
        self._found: dict[str, str] | None = None  # job folder -> the rest of its line, as read
        self.fresh: dict[str, str] = {}  # of this run: job folder -> the line to keep
        self._clock: int | None = None
        self.touched: set[str] = set()  # job folders whose value file is the same file, changed since
        # After `look_ahead`: job folder -> (fingerprint, value hash) of those it found as kept.
        self._intact: dict[str, tuple[str, str]] | None = None
        self._looked: dict[str, bool] = {}  # a run's `look_ahead`: job folder -> as kept

    @property
    def found(self) -> dict[str, str]:
        if self._found is None:
            self._found = _read_seen(self.out)
        return self._found

    def knows(self, rel: str) -> bool:
        """Whether a full check found job folder `rel` fresh before (and it is as found then,
        after `look_ahead`)."""
        return rel in (self.found if self._intact is None else self._intact)

    def check(self, rel: str, fingerprint: str) -> str | None:
        """The value hash of job folder `rel` when it is as a full check found it, with this
        fingerprint; None when anything differs (or it was never found fresh)."""
        if self._intact is not None:
            kept = self._intact.get(rel)
            return kept[1] if kept is not None and kept[0] == fingerprint else None
        rest = self.found.get(rel)
        if rest is None:
            return None
        # fingerprint, value hash, attempt, value file, and the identities as one text
        f = rest.split("\t", 4)
        if f[0] != fingerprint or len(f) != 5:
            return None
        same = self._looked.pop(rel, None)  # looked at while the project was imported
        if not (self._same(rel, f[2], f[3], f[4]) if same is None else same):
            return None
        if self.keeps:
            self.fresh[rel] = rest
        return f[1]

    def _same(self, rel: str, attempt: str, value: str, identities: str) -> bool:
        """Whether job folder `rel`, its attempt folder and its value file are as its line keeps
        them (`identities`: their part of it); a value file written since is `touched`."""
        if attempt in ("", ".", "..") or "/" in attempt or "/" in value:  # as jobs._attempt_name takes it
            return False
        folder = f"{self.out}/{rel}"
        attempt = f"{folder}/{jobs.ATTEMPTS}/{attempt}"
        try:
            job, at, file = os.lstat(folder), os.lstat(attempt), os.lstat(f"{attempt}/{value}")
        except OSError:
            return False
        dev = job.st_dev
        if not (S_ISDIR(job.st_mode) and S_ISDIR(at.st_mode) and S_ISREG(file.st_mode) and at.st_dev == dev
                and file.st_dev == dev):
            return False
        # Compared as text: one string made, not eight numbers parsed.
        same = f"{dev}\t{job.st_ino}\t{job.st_ctime_ns}\t{at.st_ino}\t{at.st_ctime_ns}\t{file.st_ino}\t{file.st_size}\t"
        if not identities.startswith(same):
            return False
        if identities != f"{same}{file.st_ctime_ns}":  # its bytes or times set since: its hash tells
            self.touched.add(rel)
            return False
        return True

    def look_ahead(self, ready: Callable[[], bool] | None = None) -> None:
        """While the project is being imported: each kept job's folders and value file looked
        at now, so that `check` only compares fingerprints later (the same three lstat calls
        per job, made while nothing else is to be done).

        A reader (`mervo status`) looks at every job, and holds only the fingerprint and value
        hash of those found as kept. A run, under the folder's lock, looks until `ready()`
        (the project is there): it may plan a few jobs only, and what is left is looked at
        as their turn comes."""
        if not self.keeps:
            intact = {}
            for line in _seen_lines(self.out):
                f = line.split("\t", 5)  # its job folder, then as `check` splits the rest
                if len(f) == 6 and self._same(f[0], f[3], f[4], f[5]):
                    intact[f[0]] = (f[1], f[2])
            self._intact = intact
            return
        looked = self._looked
        for n, (rel, rest) in enumerate(self.found.items()):
            if n % 64 == 0 and ready is not None and ready():
                return
            f = rest.split("\t", 4)
            if len(f) == 5:
                looked[rel] = self._same(rel, f[2], f[3], f[4])

    def now(self) -> int:
        """The output folder's clock now: the change time of a file created there."""
        if self._clock is None:
            fd, tmp = _temporary(Path(self.out, SEEN))
            try:
                self._clock = os.fstat(fd).st_ctime_ns
            finally:
                os.close(fd)
                os.unlink(tmp)
        return self._clock

    def snapshot(self, folder: str) -> tuple | None:
        """Before a full look: the job folder and the attempt folder its `current` names, to
        keep should the look find nothing wrong; None when they cannot be kept."""
        try:
            now = self.now()
            job = os.lstat(folder)
            name = jobs._attempt_name(os.readlink(os.path.join(folder, jobs.CURRENT)))
            if name is None:
                return None
            attempt = os.lstat(os.path.join(folder, jobs.ATTEMPTS, name))
        except OSError:
            return None
        if not (stat.S_ISDIR(job.st_mode) and stat.S_ISDIR(attempt.st_mode)) or job.st_dev != attempt.st_dev:
            return None
        if job.st_ctime_ns >= now or attempt.st_ctime_ns >= now:  # changed too lately to tell a later change
            return None
        return job, name, attempt

    def note(self, folder: str, snapshot: tuple, kept: dict) -> str | None:
        """After a full check found the job fresh from `kept` (its meta.json): its line."""
        job, name, attempt = snapshot
        value = _value_name(kept)
        if value is None or kept.get("debug") is True or "\t" in folder or "\n" in folder:
            return None
        try:
            found = os.lstat(os.path.join(folder, jobs.ATTEMPTS, name, value))
            now = self.now()
        except OSError:
            return None
        if (not stat.S_ISREG(found.st_mode) or found.st_dev != job.st_dev or found.st_ctime_ns >= now
                or found.st_size != kept.get("value_size") or found.st_mtime_ns != kept.get("value_mtime_ns")):
            return None
        fingerprint, value_hash = kept.get("fingerprint"), kept.get("value_hash")
        if not isinstance(fingerprint, str) or not isinstance(value_hash, str) or any(
                c in t for t in (fingerprint, value_hash) for c in "\t\n"):
            return None
        return "\t".join(map(str, (
            fingerprint, value_hash, name, value, job.st_dev, job.st_ino, job.st_ctime_ns, attempt.st_ino,
            attempt.st_ctime_ns, found.st_ino, found.st_size, found.st_ctime_ns)))

    def save(self, checker: "Freshness", records) -> None:
        """Writes the lines of the jobs of `records` that are fresh now, beside the lines of
        the jobs this run did not plan; nothing when that changes nothing. Written as they
        are made: 10^5 of them are not held at once (what was read is used up)."""
        self._clock = None  # the jobs that ran changed their folders after the run's first now
        found, self._found = self.found, None
        try:
            out_stat = os.stat(self.out)
            fd, tmp = _temporary(Path(self.out, SEEN), 0o600)
        except OSError:
            return
        changed = False
        try:
            with os.fdopen(fd, "wb") as sink:
                batch = [f"{_SEEN_HEADER}\t{out_stat.st_dev}\t{out_stat.st_ino}\n"]
                count = 0
                for record in records:
                    rel = checker.rel(record.job)
                    status = getattr(record.status, "value", record.status)
                    line = None
                    if status == "fresh":
                        line = self.fresh.get(rel)
                    elif status in ("ok", "cached") and record.fingerprint and record.value_hash:
                        line = self._confirm(record._folder, record.fingerprint, record.value_hash)
                    changed = changed or found.pop(rel, None) != line
                    if line is not None:
                        batch.append(f"{rel}\t{line}\n")
                        count += 1
                    if len(batch) >= 4096:
                        sink.write("".join(batch).encode("utf-8", "surrogatepass"))
                        batch.clear()
                for rel, line in found.items():  # of jobs this run did not plan
                    batch.append(f"{rel}\t{line}\n")
                    count += 1
                batch.append(f"end\t{count}\n")
                sink.write("".join(batch).encode("utf-8", "surrogatepass"))
            if changed:
                os.replace(tmp, os.path.join(self.out, SEEN))  # lost or torn: the next run looks in full
                return
        except (OSError, UnicodeError):
            pass
        try:
            os.unlink(tmp)
        except OSError:
            pass

    def _confirm(self, folder: str, fingerprint: str, value_hash: str) -> str | None:
        """The line of a job this run made the value of, when a full look finds its folder as
        the run left it."""
        snapshot = self.snapshot(folder)
        if snapshot is None:
            return None
        problem, listing = jobs.look(folder)
        if problem is not None or listing.get(jobs.FAILED) is not None or jobs.META not in listing:
            return None
        kept = _recorded(folder)
        if kept is None or kept.get("fingerprint") != fingerprint or kept.get("value_hash") != value_hash:
            return None
        return self.note(folder, snapshot, kept)


def _read_seen(out: str) -> dict[str, str]:
    """What `_Seen.save` kept in `out`, when it can be trusted, by job folder; anything else
    is nothing."""
    out_lines: dict[str, str] = {}
    for line in _seen_lines(out):
        rel, _, rest = line.partition("\t")
        if rest.count("\t") == _FIELDS - 2:
            out_lines[rel] = rest
    return out_lines


def _seen_lines(out: str) -> list[str]:
    """The job lines `_Seen.save` kept in `out`, when they can be trusted; else none."""
    try:
        fd = os.open(os.path.join(out, SEEN), os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError:
        return []
    try:
        found = os.fstat(fd)
        # Written by this user alone: nobody else can have made its lines.
        if (not stat.S_ISREG(found.st_mode) or found.st_uid != os.geteuid() or found.st_mode & 0o022
                or found.st_size > _SEEN_LIMIT):
            return []
        with os.fdopen(os.dup(fd), "rb") as source:
            text = source.read().decode("utf-8", "surrogatepass")
        here = os.stat(out)
    except (OSError, UnicodeError):
        return []
    finally:
        os.close(fd)
    lines = text.split("\n")
    if len(lines) < 3 or lines[-1] != "" or lines[0] != f"{_SEEN_HEADER}\t{here.st_dev}\t{here.st_ino}":
        return []  # another folder's (a copy), or another version's
    if lines[-2] != f"end\t{len(lines) - 3}":
        return []  # torn
    del lines[-2:], lines[0]
    return lines
