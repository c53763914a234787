"""`mervo status` and `mervo history`: what is up to date in an output folder, and what ran;
and the orphaned folders `mervo clean --orphans` removes.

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
from .planning import RESERVED_NAMES, UNPARTITIONED, Plan, safe_segment
from ._text import shown
from .report import print_table

__all__ = ["history_rows", "orphans", "project_status", "print_status", "remove_orphans"]


def project_status(plan: Plan, sources: dict, out: Path) -> list[dict]:
    """Per asset: how many partitions are fresh, stale (by reason), missing or orphaned."""
    checker = fresh.Freshness(plan, sources)
    hashes: list[str | None] = [None] * len(plan.jobs)  # of fresh jobs: what their dependants see
    rows: dict[str, dict] = {}
    for asset in plan.assets:
        rows[asset.key] = {"asset": asset.label, "key": asset.key, "format": asset.serializer or "json", "jobs": 0,
                           "fresh": 0, "stale": {}, "missing": 0, "orphaned": 0}  # fmt: skip
    for job in plan.jobs:
        row = rows[job.asset.key]
        row["jobs"] += 1
        state = checker.state(job, plan.job_folder(out, job), hashes.__getitem__)
        if state.fresh:
            row["fresh"] += 1
            hashes[job.id] = state.value_hash
        elif state.reason == fresh.NEVER_MATERIALISED:
            row["missing"] += 1
        else:
            row["stale"][state.reason] = row["stale"].get(state.reason, 0) + 1
    for key, names in _orphaned_partitions(plan, out).items():
        rows[key]["orphaned"] = len(names)
        rows[key]["orphaned_partitions"] = [unquote(n) for n in names]
    return list(rows.values()) + _orphaned_folders(out, set(plan.folders.values()))


def _orphaned_partitions(plan: Plan, out: Path) -> dict[str, list[str]]:
    """Per partitioned asset, the names of the job folders in its folder that no job of the
    plan writes: partitions whose value is gone (a value computed at import that disappeared)."""
    known: dict[str, set[str]] = {}
    for job in plan.jobs:
        if job.key is not None:
            known.setdefault(job.asset.key, set()).add(safe_segment(job.key))
    found = {}
    for asset in plan.assets:
        if not asset.partitioned:
            continue
        try:
            entries = sorted(os.scandir(out / plan.folders[asset.key]), key=lambda e: e.name)
        except OSError:
            continue
        mine = known.get(asset.key, set())
        names = [e.name for e in entries if e.is_dir(follow_symlinks=False) and e.name not in mine
                 and e.name != UNPARTITIONED and not e.name.startswith(".")]  # fmt: skip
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


def print_status(rows: list[dict], stream: TextIO, as_json: bool = False) -> None:
    if as_json:
        stream.write(json.dumps({"assets": rows}, indent=2, ensure_ascii=False) + "\n")
        return
    headers = ("asset", "format", "jobs", "fresh", "stale", "missing", "orphaned")
    table = []
    for row in rows:
        stale = sum(row["stale"].values())
        why = ", ".join(f"{n} {reason}" for reason, n in sorted(row["stale"].items()))
        table.append((row["asset"], row["format"] or "-", str(row["jobs"]), str(row["fresh"]), f"{stale} ({why})" if stale else "0",
                      str(row["missing"]), str(row["orphaned"])))  # fmt: skip
    print_table(headers, table, stream)
    gone = [(row["asset"], row["orphaned_partitions"]) for row in rows if row.get("orphaned_partitions")]
    for asset, names in gone:
        more = f" and {len(names) - _SHOWN} more" if len(names) > _SHOWN else ""
        print(shown(f"{asset}: partitions no longer declared: {', '.join(names[:_SHOWN])}{more}"), file=stream)
    if any(row["orphaned"] for row in rows):
        print("orphaned folders are kept until `mervo clean MODULE... --out OUT --orphans` removes them", file=stream)


_SHOWN = 5  # orphaned partitions named per asset


def history_rows(history, run_id: str | None) -> tuple[tuple[str, ...], list[tuple[str, ...]]]:
    """The table of `mervo history`: runs newest first, or one run's jobs."""
    if run_id is None:
        headers = ("run", "started", "ended", "outcome", "counts", "command")
        rows = []
        for run in history.runs():
            counts = ", ".join(f"{n} {s}" for s, n in sorted((run.get("counts") or {}).items()))
            rows.append((run["id"], str(run.get("started") or ""), str(run.get("ended") or ""),
                         str(run.get("outcome") or "running"), counts, " ".join(run.get("command") or [])))  # fmt: skip
        return headers, rows
    headers = ("asset", "partition", "status", "time", "error")
    rows = []
    for job in history.jobs(run_id):
        duration = job.get("duration")
        rows.append((job["asset"], job.get("partition") or "", job["status"],
                     "" if duration is None else f"{duration:.2f}s", (job.get("error") or "").split("\n")[0]))  # fmt: skip
    return headers, rows


def print_history(history, run_id: str | None, stream: TextIO) -> None:
    headers, rows = history_rows(history, run_id)
    print_table(headers, rows, stream)
