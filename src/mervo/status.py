"""`mervo status` and `mervo history`: what is up to date in an output folder, why a job is
not, and what ran; and the orphaned folders `mervo clean --orphans` removes.

Status and history only read: no worker starts, nothing is written.
"""

from __future__ import annotations

import json
import os
import shutil
from pathlib import Path
from typing import TextIO
from urllib.parse import unquote

from . import freshness as fresh
from ._text import shown
from .history import ABANDONED
from .planning import RESERVED_NAMES, UNPARTITIONED, Plan, PlanError, reach, safe_segment, select_jobs
from .report import print_table

__all__ = ["history_rows", "job_why", "orphans", "print_why", "project_status", "print_status", "remove_orphans"]


def project_status(plan: Plan, sources: dict, out: Path, project: dict | None = None, seen=None) -> list[dict]:
    """Per asset: how many partitions are fresh, stale (by reason), missing or orphaned.
    `seen`: what `freshness.looked_ahead(out)` gave, when the caller looked ahead."""
    checker = fresh.Freshness(plan, sources, project, kept=out / fresh.DIGESTS, out=out, seen=seen)
    hashes: list[str | None] = [None] * len(plan.jobs)  # of fresh jobs: what their dependants see
    rows: dict[str, dict] = {}
    root = os.fspath(out)
    for asset in plan.assets:
        rows[asset.key] = {"asset": asset.label, "key": asset.key, "format": asset.serializer or "json", "jobs": 0,
                           "fresh": 0, "stale": {}, "missing": 0, "orphaned": 0}  # fmt: skip
    names: dict[str, set] = {}  # per asset, the names of its job folders
    value_hash = hashes.__getitem__
    for job in plan.jobs:
        row = rows[job.asset.key]
        row["jobs"] += 1
        rel = checker.rel(job)
        names.setdefault(job.asset.key, set()).add(rel[rel.rindex("/") + 1 :])
        checked = checker.seen_fresh(job, rel, value_hash)  # as `state` would find it, no State made
        if checked[0] is not None:
            row["fresh"] += 1
            hashes[job.id] = checked[0]
            continue
        state = checker.state(job, f"{root}/{rel}", value_hash, rel=rel, checked=checked)
        if state.reason is None:
            row["fresh"] += 1
            hashes[job.id] = state.value_hash
        elif state.reason == fresh.NEVER_MATERIALISED:
            row["missing"] += 1
        else:
            row["stale"][state.reason] = row["stale"].get(state.reason, 0) + 1
    for key, found in _orphaned_partitions(plan, out, names).items():
        rows[key]["orphaned"] = len(found)
        rows[key]["orphaned_partitions"] = [unquote(n) for n in found]
    return list(rows.values()) + _orphaned_folders(out, set(plan.folders.values()))


def _orphaned_partitions(plan: Plan, out: Path, known: dict[str, set] | None = None) -> dict[str, list[str]]:
    """Per partitioned asset, the names of the job folders in its folder that no job of the
    plan writes: partitions whose value is gone (a value computed at import that disappeared).
    `known`: the names of the plan's job folders by asset, when the caller has them."""
    if known is None:
        known = {}
        for job in plan.jobs:
            if job.key is not None:
                known.setdefault(job.asset.key, set()).add(safe_segment(job.key))
    found = {}
    for asset in plan.assets:
        if not asset.partitioned:
            continue
        mine = known.get(asset.key, set())
        try:
            with os.scandir(out / plan.folders[asset.key]) as entries:
                names = sorted(e.name for e in entries if e.name not in mine and e.is_dir(follow_symlinks=False)
                               and e.name != UNPARTITIONED and not e.name.startswith("."))  # fmt: skip
        except OSError:
            continue
        if names:
            found[asset.key] = names
    return found


def orphans(plan: Plan, out: Path) -> list[Path]:
    """The folders in `out` that no job of `plan` writes: job folders of partitions that are
    gone, and whole folders of assets removed or renamed."""
    paths = [out / plan.folders[key] / name for key, names in _orphaned_partitions(plan, out).items() for name in names]
    return paths + [out / row["folder"] for row in _orphaned_folders(out, set(plan.folders.values()))]


def remove_orphans(plan: Plan, out: Path) -> list[Path]:
    """Removes what `orphans` lists (the caller holds the output folder's lock); returns it.
    Only real folders found inside `out` are removed, never what a link points to."""
    removed = []
    for path in orphans(plan, out):
        if path.is_symlink() or not path.is_dir():
            continue
        shutil.rmtree(path)
        removed.append(path)
    return removed


def _one_job(plan: Plan, selector: str) -> int:
    """The job `selector` names (NAME, or NAME[KEY] for a partition); PlanError otherwise."""
    chosen, _ = select_jobs(plan, [selector], option="--why")
    if len(chosen) == 1:
        return next(iter(chosen))
    assets = {plan.jobs[i].asset.key for i in chosen}
    if len(assets) == 1 and not selector.startswith("+") and not selector.endswith("+"):
        keys = sorted(plan.jobs[i].key for i in chosen)
        label = plan.jobs[min(chosen)].asset.label
        listed = ", ".join(repr(k) for k in keys[:10]) + (f" and {len(keys) - 10} more" if len(keys) > 10 else "")
        raise PlanError(f"--why {selector!r}: asset {label!r} has {len(keys)} partitions; name one as "
                        f"{label}[KEY], its partitions: {listed}")
    raise PlanError(f"--why {selector!r} names {len(chosen)} jobs; name one: NAME, or NAME[KEY] for a partition")


def job_why(plan: Plan, sources: dict, out: Path, selector: str, project: dict | None = None) -> dict:
    """Whether the job `selector` names is fresh, and if not, what differs from when its value
    was made: (reason, detail) pairs, the most telling first."""
    target = _one_job(plan, selector)
    checker = fresh.Freshness(plan, sources, project)
    needed = reach([target], lambda i: plan.jobs[i].depends)  # and what it depends on, decided as `status` does
    states: dict[int, fresh.State] = {}
    hashes: dict[int, str | None] = {}
    for job in plan.jobs:  # upstreams come first
        if job.id in needed:
            states[job.id] = state = checker.state(job, plan.job_folder(out, job), hashes.get)
            hashes[job.id] = state.value_hash
    job = plan.jobs[target]
    folder = plan.job_folder(out, job)
    reasons = [] if states[target].fresh else checker.why(
        job, folder, states.__getitem__, lambda i: plan.job_folder(out, plan.jobs[i]))
    if not states[target].fresh and not reasons:
        reasons = [(states[target].reason, states[target].reason)]
    return {"job": job.label, "asset": job.asset.label, "partition": job.key, "folder": str(folder),
            "fresh": states[target].fresh, "reasons": [{"reason": r, "detail": d} for r, d in reasons]}  # fmt: skip


def print_why(answer: dict, stream: TextIO, as_json: bool = False) -> None:
    if as_json:
        stream.write(json.dumps(answer, indent=2, ensure_ascii=False) + "\n")
        return
    if answer["fresh"]:
        stream.write(f"{shown(answer['job'])} is fresh: its value was made from its code and inputs as they are now\n")
        return
    stream.write(f"{shown(answer['job'])} is stale:\n")
    for item in answer["reasons"]:
        detail = "" if item["detail"] == item["reason"] else f": {item['detail']}"
        stream.write(f"  {shown(item['reason'])}{shown(detail)}\n")


def _job_folders(entry: os.DirEntry) -> int:
    try:
        return sum(1 for e in os.scandir(entry.path) if e.is_dir(follow_symlinks=False))
    except OSError:
        return 0


def _orphaned_folders(out: Path, used: set) -> list[dict]:
    """A row for each asset folder in `out` that no asset of the project writes any more (one
    renamed with name=, or removed), with its job folders counted as orphaned."""
    try:
        entries = sorted(os.scandir(out), key=lambda e: e.name)
    except OSError:
        return []
    rows = []
    for entry in entries:
        if entry.name in used or entry.name in RESERVED_NAMES or entry.name.startswith("."):
            continue
        if not entry.is_dir(follow_symlinks=False):
            continue
        count = _job_folders(entry)
        if count:
            rows.append({"asset": unquote(entry.name), "key": None, "format": None, "jobs": 0, "fresh": 0,
                         "stale": {}, "missing": 0, "orphaned": count, "folder": entry.name})  # fmt: skip
    return rows


def print_status(rows: list[dict], stream: TextIO, as_json: bool = False, run: dict | None = None) -> None:
    """The table (or JSON) of `rows`; `run`, the latest run when it is going on or was abandoned."""
    if as_json:
        stream.write(json.dumps({"assets": rows, **({"latest_run": run} if run else {})}, indent=2,
                                ensure_ascii=False) + "\n")  # fmt: skip
        return
    headers = ("asset", "format", "jobs", "fresh", "stale", "missing", "orphaned")
    table = []
    for row in rows:
        stale = sum(row["stale"].values())
        why = ", ".join(f"{n} {reason}" for reason, n in sorted(row["stale"].items()))
        table.append((row["asset"], row["format"] or "-", str(row["jobs"]), str(row["fresh"]), f"{stale} ({why})" if stale else "0",
                      str(row["missing"]), str(row["orphaned"])))  # fmt: skip
    print_table(headers, table, stream)
    if run and run["state"] == ABANDONED:
        stream.write(f"The latest run, {shown(run['run_id'])}, was abandoned: it was killed before it recorded "
                     "its jobs. `mervo run --failed` runs what is not fresh.\n")
    elif run:
        pid = f" (pid {run['pid']})" if isinstance(run["pid"], int) else ""
        stream.write(f"A run is going on{pid}: these counts change as it goes.\n")
    gone = [(row["asset"], row["orphaned_partitions"]) for row in rows if row.get("orphaned_partitions")]
    for asset, names in gone:
        more = f" and {len(names) - _SHOWN} more" if len(names) > _SHOWN else ""
        print(shown(f"{asset}: partitions no longer declared: {', '.join(names[:_SHOWN])}{more}"), file=stream)
    if any(row["orphaned"] for row in rows):
        print("orphaned folders are kept until `mervo clean MODULE... --out OUT --orphans` removes them", file=stream)


_SHOWN = 5  # orphaned partitions named per asset


def history_rows(history, run_id: str | None, running: bool = False) -> tuple[tuple[str, ...], list[tuple]]:
    """The table of `mervo history`: runs newest first, or one run's jobs. A run without an
    outcome is going on while the folder's lock is `running`; otherwise it was killed."""
    if run_id is None:
        headers = ("run", "started", "ended", "outcome", "counts", "command")
        rows = []
        for run in history.runs():
            counts = ", ".join(f"{n} {s}" for s, n in sorted((run.get("counts") or {}).items()))
            outcome = run.get("outcome") or ("running" if running else ABANDONED)
            rows.append((run["id"], str(run.get("started") or ""), str(run.get("ended") or ""),
                         str(outcome), counts, " ".join(run.get("command") or [])))  # fmt: skip
        return headers, rows
    headers = ("asset", "partition", "status", "tries", "time", "error")
    rows = []
    for job in history.jobs(run_id):
        duration = job.get("duration")
        rows.append((job["asset"], job.get("partition") or "", job["status"], str(job.get("tries") or ""),
                     "" if duration is None else f"{duration:.2f}s", (job.get("error") or "").split("\n")[0]))  # fmt: skip
        for earlier in job.get("failed_tries") or ():  # a row per failed try before the last
            if isinstance(earlier, dict):
                error = str(earlier.get("error") or "").split("\n")[0]
                rows.append(("", "", f"try {earlier.get('try')}", "", "", error))
    return headers, rows
