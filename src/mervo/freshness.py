"""Which jobs are up to date: each job's fingerprint against the one kept beside its last good
value, and why a job is stale when it is not."""

from __future__ import annotations

import json
import os
from dataclasses import dataclass
from pathlib import Path
from typing import Callable, Mapping

from . import fingerprints, jobs
from .planning import Job, Plan

__all__ = ["Freshness", "LAST_FAILED", "META", "NEVER_MATERIALISED", "State", "UPSTREAM_NOT_FRESH"]

META = jobs.META
NEVER_MATERIALISED = fingerprints.NEVER_MATERIALISED
LAST_FAILED = "last attempt failed"
UPSTREAM_NOT_FRESH = "an upstream is not fresh"


@dataclass(frozen=True)
class State:
    """How a job stands against its last good value."""

    reason: str | None  # why it has to run; None when it is fresh
    fields: dict | None  # its fingerprint fields now; None while an upstream has no value
    value_hash: str | None = None  # of the value it keeps, when fresh

    @property
    def fresh(self) -> bool:
        return self.reason is None


class Freshness:
    """Fingerprints of a plan's jobs; code digests once per asset, not once per partition."""

    def __init__(self, plan: Plan, sources: Mapping[str, str], project: Mapping | None = None):
        self.plan = plan
        index = fingerprints.Project(sources, project)
        labels = {asset.key: asset.label for asset in plan.assets}
        self._asset: dict[str, dict] = {}
        for asset in plan.assets:
            inputs = {p: labels.get(k, k) for p, k in plan.upstreams[asset.key].items()}
            self._asset[asset.key] = index.asset(asset, inputs)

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
        kept = _recorded(job_folder)
        if kept is None:
            return State(NEVER_MATERIALISED, fields)
        if fields is None:
            return State(UPSTREAM_NOT_FRESH, None)
        if _last_failed(job_folder):  # its pair is older than a failure since
            return State(LAST_FAILED, fields)
        reason = fingerprints.stale_reason(kept, fields)
        return State(reason, fields, kept["value_hash"] if reason is None else None)


def _recorded(job_folder: Path) -> dict | None:
    """What the job's current pair was made from, or None (never materialised, or the pair
    is gone)."""
    meta = fingerprints.read_meta(os.path.join(job_folder, META))
    if meta is None or not isinstance(meta.get("value_hash"), str):
        return None
    return meta


def _last_failed(job_folder: Path) -> bool:
    """Whether the job's latest attempt failed (it has not succeeded since)."""
    return os.path.islink(os.path.join(job_folder, jobs.FAILED))


def keep(outcome: jobs.Outcome, current: dict | None) -> str | None:
    """Records, in a successful attempt, what its value was made from and the value's hash;
    returns the hash. Kept inside the attempt, it becomes current with the pair."""
    attempt = outcome.attempt
    digest = fingerprints.file_digest(outcome.value)
    fields = dict(current or {}, value_hash=digest)
    # The attempt folder is this run's alone until it is made current: no temporary name.
    (attempt.folder / META).write_text(json.dumps(fields, sort_keys=True, ensure_ascii=False), encoding="utf-8")
    return digest
