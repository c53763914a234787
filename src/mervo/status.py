"""`mervo status` and `mervo history`: what is up to date in an output folder, and what ran.

Both only read: no worker starts, nothing is written.
"""

from __future__ import annotations

import json
import os
from pathlib import Path
from typing import TextIO
from urllib.parse import unquote

from . import freshness as fresh
from .planning import RESERVED_NAMES, UNPARTITIONED, Plan, safe_segment
from .report import print_table

__all__ = ["history_rows", "project_status", "print_status"]


def project_status(plan: Plan, sources: dict, out: Path, project: dict | None = None) -> list[dict]:
    """Per asset: how many partitions are fresh, stale (by reason), missing or orphaned."""
    checker = fresh.Freshness(plan, sources, project)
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
    for asset in plan.assets:
        if not asset.partitioned:
            continue
        known = {safe_segment(job.key) for job in plan.jobs if job.asset is asset}
        try:
            present = [e for e in os.scandir(out / plan.folders[asset.key]) if e.is_dir() and not e.is_symlink()]
        except OSError:
            continue
        rows[asset.key]["orphaned"] = sum(1 for e in present if e.name not in known and e.name != UNPARTITIONED)
    return list(rows.values()) + _orphaned_folders(out, set(plan.folders.values()))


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


def print_history(history, run_id: str | None, stream: TextIO) -> None:
    headers, rows = history_rows(history, run_id)
    print_table(headers, rows, stream)
