"""mervo from Python: discover, run and load, as the command does (`mervo.run`, `mervo.load`)."""

from __future__ import annotations

import json
import os
import select
import stat
import subprocess
import sys
from contextlib import contextmanager
from pathlib import Path
from typing import Any, Callable, Mapping, NamedTuple, Sequence, TextIO

from ._process import PARENT_ENV, default_isolation, stop_importer
from ._text import names_a_path
from .controls import Controls, PolicyError
from .freshness import DIGESTS, SEEN, Freshness, looked_ahead
from .history import History
from .output import ABANDONED, OutputError, OutputFolder, lock_held, read_record
from .planning import Graph, Plan, PlanError, build_graph, expand, reach, select_jobs
from .runner import JobStatus, QuietReporter, RunResult, run_document, run_plan
from .stores import StoreError, is_url, local_path

__all__ = ["JobLog", "MervoError", "discover", "graph", "history", "latest_run", "load", "logs", "report", "run",
           "status"]


class MervoError(Exception):
    """What stops mervo before any job runs (or a value that cannot be loaded), in a few lines
    that point at the user's code."""


def module_names(modules: Sequence[str] | str) -> list[str]:
    """`modules` by dotted name: a path to a module or package under the current folder
    (`sales.py`, `pkg/`) becomes its name; MervoError says what to give for any other path."""
    modules = [modules] if isinstance(modules, str) else list(modules)
    if not any(map(names_a_path, modules)):
        return modules  # the usual case, without importing discovery here
    from .discover import module_name

    try:
        return [module_name(m) for m in modules]
    except ValueError as exc:
        raise MervoError(str(exc)) from None


def discover(modules: Sequence[str], meanwhile: Callable | None = None) -> dict:
    """The project document of `modules`, from a fresh interpreter; MervoError when a
    module cannot be imported. What modules print while imported goes to our stderr.
    `meanwhile`: as `_pool` takes it."""
    proc = _discovery(modules)
    if meanwhile is not None:
        try:
            meanwhile(_ready(proc.stdout))
        except BaseException:
            with proc:  # closes its pipe
                stop_importer(proc)
            raise
    return _discovered(proc)


def _discovery(modules: Sequence[str]) -> subprocess.Popen:
    """The interpreter that discovers `modules`, started: `_discovered` waits for its document."""
    modules = module_names(modules)
    return subprocess.Popen([sys.executable, "-m", "mervo.discover", *modules], stdout=subprocess.PIPE, stderr=None,
                            env={**os.environ, PARENT_ENV: str(os.getpid())})


def _discovered(proc: subprocess.Popen) -> dict:
    with proc:
        try:
            stdout = proc.communicate()[0]
        except BaseException:
            stop_importer(proc)
            raise
    if proc.returncode != 0:
        raise MervoError(f"discovery failed (exit status {proc.returncode}); see the error above")
    try:
        document = json.loads(stdout.decode("utf-8"))
    except ValueError as exc:
        raise MervoError(f"discovery printed no document: {exc}") from None
    return checked(document)


def checked(document: dict) -> dict:
    errors = document.get("errors") or []
    if errors:
        raise MervoError("\n".join(_import_error(e) for e in errors))
    return document


def _import_error(error: dict) -> str:
    where = f"{error['file']}:{error['line']}: " if error.get("file") and error.get("line") else ""
    text = f"{where}cannot import module {error['module']!r}: {error['error']}"
    trace = (error.get("traceback") or "").rstrip()
    if 'File "' in trace:  # a traceback with frames says more than the line above
        text += "\n" + "\n".join("    " + line for line in trace.splitlines())
    return text


def graph(modules: Sequence[str], document: dict | None = None) -> Graph:
    """The checked asset graph, partitions not expanded; MervoError for plan errors."""
    from .checks import check_document

    modules = module_names(modules)
    document = document if document is not None else discover(modules)
    problems = check_document(document)
    if problems:
        raise MervoError("\n".join(str(p) for p in problems))
    try:
        found = build_graph(document)
    except PlanError as exc:
        raise MervoError(str(exc)) from None
    if not found.assets:
        raise MervoError(f"no assets found in {', '.join(modules)}")
    return found


def _whole_plan(modules: Sequence[str], document: dict | None = None) -> Plan:
    """The checked plan of every job of the project; MervoError for plan errors."""
    try:
        return expand(graph(modules, document))
    except PlanError as exc:
        raise MervoError(str(exc)) from None


def _serializers(found: Graph) -> None:
    from . import formats

    for asset in found.assets:
        if asset.serializer not in (None, "json"):
            try:
                formats.get_format(asset.serializer)
            except formats.FormatError as exc:
                raise MervoError(f"{asset.where}: asset {asset.label!r}: {exc}") from None


def _ready(stream) -> Callable[[], bool]:
    """Whether the document a process prints on `stream` has come (or the process is gone)."""
    return lambda: bool(select.select([stream], [], [], 0)[0])


def _pool(modules: Sequence[str], warn, meanwhile: Callable | None = None):
    """The forking pool, which is also the discovery: the project is imported once. Its
    document, and the pool itself unless forking is unsafe there (then None). `meanwhile`
    is called while it imports the project, with a function that tells when it is done."""
    from .executors.fork import Pool, PoolError, take_pool

    try:
        pool = take_pool(list(modules)) or Pool(list(modules))
    except PoolError as exc:
        raise MervoError(str(exc)) from None
    try:
        if meanwhile is not None:
            meanwhile(_ready(pool.proc.stdout))
        document = checked(pool.document)
    except BaseException:
        pool.close()
        raise
    problem = document.get("fork_problem")
    if problem:
        warn(f"mervo: {problem}: each job runs in a fresh interpreter instead (--isolation spawn)")
        pool.close()
        return document, None
    return document, pool


def _held_early(out: Path, command: list[str]) -> OutputFolder | None:
    """The output folder of a re-run (an earlier run kept what it found of its jobs there),
    locked now, before the project is there; None otherwise, or when it cannot be locked now
    (the run says why once it has planned, as it would have)."""
    try:
        if not stat.S_ISREG(os.lstat(out / SEEN).st_mode):
            return None
        return OutputFolder.open(out, command, record=False)
    except (OSError, OutputError):
        return None


def _executor(kind: str, pool, scheduler: str | None, workers: int | None, isolation: str = "fork"):
    """The executor that runs the jobs, `workers` at once: in this process, on Dask, forked
    from the pool or spawned. The one place that picks it."""
    if kind == "debug":
        from .executors.debug import InProcessExecutor

        return InProcessExecutor()
    if kind == "dask":
        from .executors.dask import DaskExecutor, ExecutorError

        try:
            return DaskExecutor(scheduler, workers, fork=isolation == "fork")
        except ExecutorError as exc:
            raise MervoError(str(exc)) from None
    if pool is not None:
        from .executors.fork import ForkExecutor

        return ForkExecutor(pool, workers)
    from .executors.local import LocalExecutor

    return LocalExecutor(workers)


def _check_options(executor: str, isolation: str, scheduler: str | None) -> None:
    """What can be told before anything starts, the Dask extra included."""
    if executor not in ("local", "dask", "debug"):
        raise MervoError(f"executor: expected 'local', 'dask' or 'debug', got {executor!r}")
    if scheduler and executor != "dask":
        raise MervoError("--scheduler needs --executor dask")
    if isolation not in ("fork", "spawn"):
        raise MervoError(f"isolation: expected 'fork' or 'spawn', got {isolation!r}")
    if executor == "dask":
        from .executors.dask import ExecutorError, require_distributed

        try:
            require_distributed()
        except ExecutorError as exc:
            raise MervoError(str(exc)) from None


def _plan(modules, document: dict, out: Path, select, partitions, failed: bool, force: bool, warn):
    """The whole project's plan, the plan of the jobs to run (None: with `failed`, nothing to
    run again), and which of those to force."""
    found = graph(modules, document)
    _serializers(found)
    try:
        whole = expand(found)
        among = unfinished = None
        if failed:
            unfinished, among = _rerun(out, whole, warn)
            named, _ = select_jobs(whole, select or (), partitions)  # a wrong name is an error all the same
            if not named & among:
                return whole, None, set()
        chosen, needed = select_jobs(whole, select or (), partitions, among)
    except PlanError as exc:
        raise MervoError(str(exc)) from None
    plan = whole.subset(needed)
    if not force:
        return whole, plan, set()
    if unfinished is not None:  # what is downstream runs again only when it is not fresh
        chosen &= unfinished
    # The subset numbers its jobs afresh: the chosen ones are found again by what they are.
    named = {(whole.jobs[i].asset.key, whole.jobs[i].key) for i in chosen}
    return whole, plan, {job.id for job in plan.jobs if (job.asset.key, job.key) in named}


def run(
    modules: Sequence[str],
    out: str | os.PathLike = "mervo-out",
    *,
    jobs: int | None = None,
    select: Sequence[str] | None = None,
    isolation: str | None = None,
    executor: str = "local",
    scheduler: str | None = None,
    partitions: Sequence[str] | Mapping[str, str | Sequence[str]] = (),
    force: bool = False,
    failed: bool = False,
    history: bool = True,
    reporter=None,
    command: Sequence[str] | None = None,
    warn=None,
    report=None,
    cache: str | os.PathLike | None = None,
    cache_readonly: bool = False,
    retries: int | None = None,
    timeout: float | None = None,
    memory: int | str | None = None,
    pools: dict[str, int] | None = None,
) -> RunResult:
    """Materialises the assets of `modules` into `out`, as `mervo run` does, and returns the
    run's result: `result.ok`, and per job its status, error and folder (`result.jobs`).

    Jobs that are up to date are "fresh" and start no worker; `force` re-runs the selected
    ones anyway, `failed` selects the jobs the latest run did not finish well. `partitions`
    keeps the selected partitions with these values, as `--partition` does: ["month=2024-01..2024-06"],
    or {"month": "2024-01..2024-06", "region": ["EMEA", "APAC"]}. With `report` (e.g. `print`),
    the run ends by writing `out`/report.html and hands it the file's path. `cache` (a folder
    or URL; None: $MERVO_CACHE when set, "" for none) is the team's cache of values: a job that
    is not fresh takes its value from there when it holds one for its fingerprint ("cached"),
    and one that ran is published there unless `cache_readonly`. `retries`, `timeout`
    (seconds), `memory` (bytes, or a size such as "2G") and `pools` (name -> jobs at once) are
    the defaults an asset's `@mervo.policy` overrides. Raises MervoError, before any job
    starts, when the project cannot run as declared.
    """
    modules = module_names(modules)
    warn = warn or (lambda line: print(line, file=sys.stderr))
    isolation = isolation or default_isolation()
    _check_options(executor, isolation, scheduler)
    try:
        controls = Controls.checked(retries, timeout, memory, pools)
    except PolicyError as exc:
        raise MervoError(str(exc)) from None
    shared = _cache(cache, cache_readonly, warn)
    remote = is_url(out)
    if remote and out.startswith("memory://") and executor != "debug":
        raise MervoError(f"output {out}: a memory:// output lives in this process alone, where workers cannot "
                         "reach it; use --debug, or a store they reach (s3://, gs://, a folder)")
    out = out.rstrip("/") if remote else local_path(out).resolve()
    if report is not None:
        from . import html_report  # noqa: F401 - loaded while the pool may still be importing the project
    command = list(command or ["mervo.run", *modules])
    pool = early = seen = None

    def meanwhile(ready: Callable[[], bool]) -> None:
        """A re-run holds its folder while the project is imported, and looks at the jobs
        found fresh before (their value files above all) until it is."""
        nonlocal early, seen
        early = None if remote else _held_early(out, command)
        if early is not None:
            seen = looked_ahead(out, keeps=True, ready=ready)

    try:
        if executor == "local" and isolation == "fork":
            document, pool = _pool(modules, warn, meanwhile)
        else:
            document = discover(modules, meanwhile)
        whole, plan, forced = _plan(modules, document, out, select, partitions, failed, force, warn)
        if plan is not None:
            freshness = Freshness(plan, document.get("sources") or {}, document.get("project"),
                                  kept=None if remote else out / DIGESTS, out=None if remote else out,
                                  keeps_seen=True, seen=seen)
            runner = _executor(executor, pool, scheduler, jobs, isolation)
    except BaseException:
        if pool is not None:
            pool.close()
        if early is not None:
            early.close()
        raise
    if plan is None:
        if pool is not None:
            pool.close()
        if early is not None:
            early.close()
        where = " among the selected jobs" if select or partitions else ""
        warn(f"mervo: nothing to re-run: no job failed, was cancelled or skipped in the latest run in {out}{where}")
        return RunResult([], 0.0)
    reporter = reporter or QuietReporter()
    closing = None
    try:
        try:
            if remote:
                from .remote import StoreOutput

                folder = StoreOutput.open_url(out, command)
            elif early is not None:
                folder, early = early, None
                folder.begin()
            else:
                folder = OutputFolder.open(out, command)
        except OutputError as exc:
            raise MervoError(str(exc)) from None
        with folder:
            # History tells its problem once; the run goes on without it.
            records = History.open(folder.root, on_problem=lambda why: warn(f"mervo: history unavailable: {why}")) \
                if history else None
            try:
                result = run_plan(plan, runner, folder, reporter, freshness=freshness, force=forced, history=records,
                                  cache=shared, controls=controls)
                # The run is in it: its journal is folded back while the rest is written (a
                # store's copy is put back as the folder closes, so that one is whole first).
                if records is not None and not remote:
                    closing, records = records.close_behind(), None
                freshness.save()  # the code digests worked out in the run, for the next run (under the lock)
                freshness.save_seen(result.records)  # what a re-run and `mervo status` need not look at again
            finally:
                if records is not None:
                    records.close()
    finally:
        runner.shutdown()
    try:
        if report is not None:
            try:
                # The run's record from memory, as run.json has it; its jobs' folders were just looked at.
                record = {**run_document(result), "started": folder.started}
                written = _write_report(whole, folder.root, modules, record, checked=True,
                                        found=None if remote else _found_fresh(result, freshness))
                report(_put_report(folder, written) if remote else written)
            except MervoError as exc:  # the run is not ok without the report it was asked for
                result.problems.append(str(exc))
    finally:
        if remote:
            folder.remove()
        if closing is not None:
            closing.join()
    return result


def _put_report(folder, path: Path) -> str:
    try:
        return folder.put_report(path)
    except StoreError as exc:
        raise MervoError(f"cannot write {folder.url}/{path.name}: {exc}") from None


def _cache(url, readonly: bool, warn):
    """The team's cache a run uses: `url`, else $MERVO_CACHE; None for none."""
    from .cache import URL_ENV, Cache, CacheError

    url = os.environ.get(URL_ENV) if url is None else url
    if not url:
        return None
    try:
        return Cache.from_env(url, readonly, warn=warn)
    except CacheError as exc:
        raise MervoError(str(exc)) from None


_UNFINISHED = (JobStatus.FAILED, JobStatus.CANCELLED, JobStatus.SKIPPED)


def _rerun(out: Path, whole, warn) -> tuple[set[int], set[int]]:
    """For --failed, the jobs of `whole` the latest run in `out` did not finish (failed,
    cancelled or skipped), and those plus every job downstream of them: what to run again
    (the run itself keeps whichever of them are fresh). A run that was killed (abandoned)
    recorded no jobs: then every job, and the run keeps the fresh ones."""
    try:
        record = _read_record(out)
    except OutputError as exc:
        raise MervoError(f"--failed: {exc}") from None
    if record is None:
        raise MervoError(f"--failed: no run recorded in {out}")
    if record.get("state") == "running":
        pid = record.get("pid")
        raise MervoError(f"--failed: the latest run in {out} is still going"
                         + (f" (pid {pid})" if isinstance(pid, int) else "") + "; let it end first")
    everything = {job.id for job in whole.jobs}
    if record.get("state") == ABANDONED:
        warn(f"mervo: the latest run in {out} was abandoned (killed before it recorded its jobs): "
             "every job that is not fresh runs again")
        return everything, everything
    wanted = {(j["asset"], j.get("partition")) for j in record.get("jobs") or () if j["status"] in _UNFINISHED}
    unfinished = {job.id for job in whole.jobs if (job.asset.key, job.key) in wanted}
    # Downstream too: a narrower retry since (--select of the failing job) did not list them.
    return unfinished, reach(unfinished, whole.dependants().__getitem__)


def _read_record(out, jobs: bool = True) -> dict | None:
    if is_url(out):
        from .remote import read_record as read_stored

        return read_stored(out, jobs)
    return read_record(out, jobs)


@contextmanager
def _readable(out, logs: bool = False):
    """The output folder `out` as a local folder to read: itself, or a snapshot of an output on
    a store (then `shown` gives its paths as the store's URLs)."""
    if not is_url(out):
        yield local_path(out).resolve(), (lambda text: text)
        return
    from .remote import snapshot

    try:
        with snapshot(out.rstrip("/"), logs) as taken:
            yield taken.root, taken.shown
    except OutputError as exc:
        raise MervoError(str(exc)) from None


def _shown_in(value, shown):
    """`value` (strings, lists and dicts of them) with snapshot paths shown as URLs."""
    if isinstance(value, str):
        return shown(value)
    if isinstance(value, list):
        return [_shown_in(v, shown) for v in value]
    if isinstance(value, dict):
        return {k: _shown_in(v, shown) for k, v in value.items()}
    return value


def status(modules: Sequence[str], out: str | os.PathLike, why: str | None = None) -> list[dict] | dict:
    """Per asset, how many partitions in `out` are fresh, stale (and why), missing or orphaned;
    with `why` (NAME, or NAME[KEY] for a partition), whether that job is fresh and if not, what
    differs from when its value was made (``{"job", "fresh", "reasons": [{"reason", "detail"}]}``)."""
    from .status import job_why, project_status

    if not is_url(out):
        folder = local_path(out).resolve()
        if not folder.is_dir():
            raise MervoError(f"output folder {out} {'is not a folder' if folder.exists() else 'does not exist'}")
    seen = None

    def meanwhile(ready: Callable[[], bool]) -> None:  # what a run kept of its jobs, looked at
        nonlocal seen
        if not is_url(out) and why is None:
            seen = looked_ahead(folder)

    document = discover(modules, meanwhile)
    plan = _whole_plan(modules, document)
    with _readable(out) as (folder, shown):
        if is_url(out) and not any(folder.iterdir()):  # as a local folder that is not there
            raise MervoError(f"output {out} does not exist: nothing is stored under it")
        if why is not None:
            try:
                return _shown_in(job_why(plan, document.get("sources") or {}, folder, why, document.get("project")),
                                 shown)
            except PlanError as exc:
                raise MervoError(str(exc)) from None
        return _shown_in(project_status(plan, document.get("sources") or {}, folder, document.get("project"), seen),
                         shown)


def clean_orphans(modules: Sequence[str], out: str | os.PathLike) -> list[Path]:
    """Removes the folders in `out` that no job of the project writes any more (`mervo status`
    counts them as orphaned), holding the folder's lock; returns them."""
    from .status import remove_orphans

    plan = _whole_plan(module_names(modules))
    if is_url(out):
        raise MervoError(f"mervo clean works on local output folders; {out} is on a store")
    out = local_path(out).resolve()
    if not out.is_dir():
        raise MervoError(f"no output folder {out}")
    try:
        folder = OutputFolder.open(out, ["mervo", "clean"], record=False)
    except OutputError as exc:
        raise MervoError(str(exc)) from None
    with folder:
        try:
            return remove_orphans(plan, out)
        except OSError as exc:
            raise MervoError(f"cannot remove {exc.filename}: {exc.strerror or exc}") from None


def latest_run(out: str | os.PathLike) -> dict | None:
    """The latest run in `out` as run.json tells it (id, state, started, pid), when it is still
    going ("running") or was killed ("abandoned"); else None."""
    try:
        record = _read_record(out if is_url(out) else local_path(out).resolve(), jobs=False)
    except OutputError:
        return None  # not for status to mend: the next run writes a new one
    if record is None or record.get("state") not in ("running", ABANDONED):
        return None
    return {k: record.get(k) for k in ("run_id", "state", "started", "pid")}


def report(modules: Sequence[str], out: str | os.PathLike) -> Path:
    """Writes `out`/report.html, the asset graph coloured by the statuses of the latest run
    recorded there."""
    modules = module_names(modules)
    plan = _whole_plan(modules)
    if not is_url(out):
        return _write_report(plan, local_path(out).resolve(), modules, None)
    from .remote import open_output

    with _readable(out, logs=True) as (folder, shown):
        written = _write_report(plan, folder, modules, None)
        try:
            store = open_output(out.rstrip("/"))
            store.put(written.name, written)
            return store.url(written.name)
        except (OutputError, StoreError) as exc:
            raise MervoError(f"cannot write {out.rstrip('/')}/{written.name}: {exc}") from None


def _write_report(plan, out: Path, modules: Sequence[str], record: dict | None, checked: bool = False,
                  found=None) -> Path:
    """Writes `out`/report.html for `plan` and the run `record`. `found` (see `_found_fresh`):
    what the run found of its jobs, when every one stayed fresh; a page made for a run that
    found the same is left as it is, without the model being built."""
    from .html_report import REPORT, build_model, fresh_key, has_fresh_key, write_report

    title = f"mervo — {', '.join(modules)}"
    path = out / REPORT
    fresh = None if found is None or record is None else fresh_key(plan, title, record, found)
    if fresh is not None and has_fresh_key(path, fresh):
        return path
    try:
        model = build_model(plan, out, title, record, checked)
    except OutputError as exc:  # a run.json that is not a run record
        raise MervoError(str(exc)) from None
    try:
        return write_report(model, path, fresh=fresh)
    except OSError as exc:
        raise MervoError(f"cannot write {path}: {exc.strerror or exc}") from None


def _found_fresh(result: RunResult, freshness: Freshness):
    """Per job of the run, in order: (asset key, partition key, what the check that found it
    fresh kept of its folder), that last None for a job that did not stay fresh as it was."""
    for r in result.records:
        kept = None
        if r.status is JobStatus.FRESH and r.duration is None and r.error is None and not r.failed_tries:
            kept = freshness.seen_line(r.job)
        yield r.job.asset.key, r.job.key, kept


def history(out: str | os.PathLike, run: str | None = None) -> tuple[tuple[str, ...], list[tuple[str, ...]]]:
    """The runs recorded in `out`, newest first, or the jobs of run `run`: a table's headers
    and rows."""
    from .history import History

    with _readable(out) as (folder, shown):
        records = History.open(folder, write=False)
        if not records.available:
            raise MervoError(f"no history: {shown(records.problem)}")
        # A run without an outcome is going on only while the folder's lock is held.
        running = _running(out, folder)
        with records:
            return _history(records, run, running, out)


def _running(out, folder: Path) -> bool:
    if not is_url(out):
        return lock_held(folder)
    from .remote import lock_owner, open_output

    try:
        return lock_owner(open_output(out.rstrip("/"))) is not None
    except (OutputError, StoreError):
        return False


def _history(records, run, running, out):
    from .status import history_rows

    if run is not None and not records.jobs(run):
        if any(r["id"] == run and r["outcome"] in (None, ABANDONED) for r in records.runs()):
            raise MervoError(f"run {run!r} recorded no jobs: it " + ("is still going" if running else
                             "was abandoned (killed before it recorded them)"))  # fmt: skip
        raise MervoError(f"no run {run!r} in {out}; `mervo history --out {out}` lists them")
    return history_rows(records, run, running)


class JobLog(NamedTuple):
    path: Path  # the log file, in its attempt folder
    value_format: str | None  # of the attempt's value; None when the attempt failed


def logs(out: str | os.PathLike, asset: str, partition: str | None = None, attempt: str = "latest",
         stream: TextIO | None = None) -> JobLog:
    """Copies the log of a job's latest (or, with `attempt="failed"`, latest failed) attempt to
    `stream` (standard output by default) and says which attempt it was."""
    from .jobs import value_format
    from .logs import LogsError, show_log

    with _readable(out, logs=True) as (folder, shown):
        try:
            path = show_log(folder, asset, partition, attempt, stream or sys.stdout, shown)
        except LogsError as exc:
            raise MervoError(shown(str(exc))) from None
        return JobLog(Path(shown(str(path))) if is_url(out) else path, value_format(path.parent))


def load(out: str | os.PathLike, asset: str, partition: str | None = None) -> Any:
    """The value a run left for `asset` (by name, module.function or key) and `partition`
    (its partition key), read with the asset's value format."""
    from .jobs import Tampered, load_value
    from .logs import LogsError, find_job

    with _readable(out) as (root, shown):
        try:
            folder = find_job(root, asset, partition)
        except LogsError as exc:
            raise MervoError(shown(str(exc))) from None
        try:
            if is_url(out):
                _fetch_value(out, root, folder)
            return load_value(folder)
        except Tampered as exc:
            raise MervoError(shown(str(exc))) from None
        except FileNotFoundError:
            raise MervoError(f"{asset}{'' if partition is None else f'[{partition}]'} has no value in {out} yet") \
                from None


def _fetch_value(out: str, root: Path, folder: Path) -> None:
    """Puts the stored value of a job in a snapshot in place of its placeholder."""
    from .jobs import value_file
    from .remote import open_output

    path = value_file(folder)
    if path is None:
        return
    real = Path(os.path.realpath(path))
    try:
        open_output(out.rstrip("/")).get(real.relative_to(root).as_posix(), real)
    except (OutputError, StoreError) as exc:
        raise MervoError(f"cannot read the value of {folder.relative_to(root)} from {out}: {exc}") from None
