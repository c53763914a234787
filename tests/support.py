"""Helpers shared by the test files; each topic below keeps its own section."""

from __future__ import annotations

import gc
import json
import os
import subprocess
import sys
import textwrap
from concurrent.futures import Future

# --- native module: errors, leaks, subprocesses, texts


def error_of(action):
    """The exception `action()` raises (BaseException included), to compare with the host's."""
    try:
        action()
    except BaseException as error:  # noqa: B036 - SystemExit and PanicException count too
        return error
    raise AssertionError(f"{action!r} raised nothing")


def raises(function, *args, **kwargs):
    """Whether `function(*args, **kwargs)` raised anything at all."""
    try:
        function(*args, **kwargs)
    except BaseException:  # noqa: B036
        return True
    return False


def block_growth(action, rounds, warmup=20, batches=1):
    """Blocks the allocator still holds after `rounds` more calls of `action`: the least of
    `batches` tries, since a leak grows every batch and a cache of the host's fills only once."""
    for _ in range(warmup):  # interned names, imports, type attribute caches
        action()
    growth = []
    for _ in range(batches):
        gc.collect()
        before = sys.getallocatedblocks()
        for _ in range(rounds):
            action()
        gc.collect()
        growth.append(sys.getallocatedblocks() - before)
    return min(growth)


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def resident_growth(action, rounds, warmup=10):
    """Bytes of resident memory added by `rounds` more calls: native copies live outside the
    allocator that block_growth watches."""
    for _ in range(warmup):
        action()
    gc.collect()
    before = resident_bytes()
    for _ in range(rounds):
        action()
    gc.collect()
    return resident_bytes() - before


def under_address_sanitizer():
    try:
        with open("/proc/self/maps") as maps:
            return "libasan" in maps.read()
    except OSError:
        return False


def run_python(*args, cwd=None, stdin=None, env=None, text=True, timeout=60):
    """Runs this interpreter with `args`, capturing both streams; `env` adds to the current one."""
    return subprocess.run(
        [sys.executable, *args], cwd=cwd, input=stdin, capture_output=True, text=text, timeout=timeout,
        env=None if env is None else {**os.environ, **env},
    )


def run_code(code, cwd=None, timeout=60):
    """Runs a dedented snippet in a fresh interpreter."""
    return run_python("-c", textwrap.dedent(code), cwd=cwd, timeout=timeout)


def compact(value):
    """The text the module's writer gives for `value`, as the host renders it."""
    return json.dumps(value, separators=(",", ":"), sort_keys=True, ensure_ascii=False)


def host_equivalent(value):
    """What the JSON reader is expected to keep of a host value: ints beyond 64 bits become doubles."""
    if isinstance(value, bool) or value is None:
        return value
    if isinstance(value, int):
        return value if -(2**63) <= value < 2**64 else float(value)
    if isinstance(value, list):
        return [host_equivalent(v) for v in value]
    if isinstance(value, dict):
        return {k: host_equivalent(v) for k, v in value.items()}
    return value


def asset_record(function, module="flows", file="/p/flows.py", name=None, inputs=None, partitions=None,
                 attribute=None, line=None, policy=None):
    """A record of the discovery document (`python -m mervo.discover`), for the parts planning
    reads; `partitions` maps each dimension to its values as Python data, `attribute` is the
    module attribute it was found under (the function's name by default), `policy` what
    `@mervo.policy` set."""
    parts = None
    if partitions is not None:
        parts = {dim: {"kind": "inline", "values_json": compact(values)} for dim, values in partitions.items()}
    return {
        "module_path": module,
        "attribute": attribute or function,
        "function_name": function,
        "file_path": file,
        "line": line,
        "function_source": f"def {function}():\n    pass\n",
        "decorator_metadata": {"kind": "asset", "name": name, "serializer": None, "inputs": inputs,
                               "partitions": parts},
        "return_type": None,
        "parameters": None,
        **({} if policy is None else {"policy": policy}),
    }


# --- formats


def write_distribution(root, name, entry_points, modules, version="1.0"):
    """An installed distribution as importlib.metadata finds it on sys.path, no installer needed:
    `root`/<name>-<version>.dist-info with `entry_points` ({group: {name: "module:attribute"}}),
    and `modules` ({module name: source}) beside it."""
    import importlib
    import pathlib

    root = pathlib.Path(root)
    info = root / f"{name.replace('-', '_')}-{version}.dist-info"
    info.mkdir(parents=True)
    (info / "METADATA").write_text(f"Metadata-Version: 2.1\nName: {name}\nVersion: {version}\n")
    sections = [f"[{group}]\n" + "".join(f"{ep} = {target}\n" for ep, target in eps.items())
                for group, eps in entry_points.items()]
    (info / "entry_points.txt").write_text("\n".join(sections))
    for module, source in modules.items():
        (root / f"{module}.py").write_text(textwrap.dedent(source))
    importlib.invalidate_caches()
    return info


def materialize(module, function, folder, kwargs=None, serializer=None, inputs=None, traceback=True):
    """Runs one job in this process as a worker of the command does, into `folder`; its exit status."""
    from pathlib import Path

    from mervo import jobs, worker

    call = jobs.WorkerCall(module, function, Path(folder), json.dumps(kwargs or {}), Path.cwd(),
                           serializer=serializer, inputs=inputs)  # fmt: skip
    spec = call.spec()
    if not traceback:
        spec["traceback"] = None
    return worker.run_job(spec)


# --- html report


def box_overlaps(placed):
    """Pairs of boxes of a layout that overlap (touching edges do not count)."""
    boxes = sorted((x, y, x + placed.sizes[n][0], y + placed.sizes[n][1], n) for n, (x, y) in placed.positions.items())
    found = []
    for i, (x1, y1, r1, b1, n1) in enumerate(boxes):
        for x2, y2, r2, b2, n2 in boxes[i + 1:]:
            if x2 >= r1:
                break
            if y2 < b1 and y1 < b2:
                found.append((n1, n2))
    return found


def report_asset(id, label=None, inputs=(), partitions=None, statuses=("ok",), error=None, traceback=None,
                 log=None, duration=0.25, size=64):
    """One asset of a report model; `inputs` holds (parameter, upstream id, fan_in) and
    `partitions` the partition keys (None: one unpartitioned job). Failed jobs get the texts given."""
    keys = [None] if partitions is None else list(partitions)
    jobs = []
    for i, key in enumerate(keys):
        status = statuses[i % len(statuses)]
        failed = status == "failed"
        jobs.append({"partition": key, "status": status, "duration": duration if status in ("ok", "failed") else None,
                     "error": (error or "ValueError: bad") if failed else None,
                     "value_size": size if status == "ok" else None,
                     "traceback": traceback if failed else None, "log_tail": log if failed else None})
    name = label or id
    return {"id": id, "key": f"/work/flows.py:{name}", "label": name, "module": "flows", "file": "/work/flows.py",
            "line": 10, "inputs": [{"parameter": p, "upstream": u, "fan_in": f} for p, u, f in inputs],
            "dimensions": [] if partitions is None else [{"name": "part", "size": len(keys)}],
            "format": "json", "jobs": jobs}


def report_model(assets, run=True):
    counts = {}
    for asset in assets:
        for job in asset["jobs"]:
            counts[job["status"]] = counts.get(job["status"], 0) + 1
    record = {"state": "finished", "ok": set(counts) <= {"ok"}, "started": "2026-12-09T10:00:00Z",
              "duration": 1.25, "counts": counts}
    return {"title": "mervo — flows", "generated": "2026-12-09T10:00:02Z", "run": record if run else None,
            "assets": assets}


def example_report_model():
    """The bundled example after a run with MERVO_EXAMPLE_FAIL=1: `checked` fails, `published` is skipped."""
    tickers = [f"{t}|{m}" for m in ("2026-01", "2026-02") for t in ("AAPL", "GOOG", "MSFT")]
    traceback = ('Traceback (most recent call last):\n  File "/work/examples/quickstart/flows.py", line 47, '
                 'in checked\n    raise ValueError("failing on purpose (MERVO_EXAMPLE_FAIL=1)")\n'
                 "ValueError: failing on purpose (MERVO_EXAMPLE_FAIL=1)")
    assets = [
        report_asset("a0", "flows.raw"),
        report_asset("a1", "flows.processed", inputs=[("data", "a0", False)]),
        report_asset("a2", "prices", partitions=tickers, duration=0.11),
        report_asset("a3", "flows.price_report", inputs=[("prices", "a2", True)]),
        report_asset("a4", "flows.checked", inputs=[("numbers", "a1", False)], statuses=("failed",),
                     error="ValueError: failing on purpose (MERVO_EXAMPLE_FAIL=1)", traceback=traceback,
                     log="checking 8 numbers\n"),
        report_asset("a5", "flows.published", inputs=[("total", "a4", False)], statuses=("skipped",)),
    ]
    return report_model(assets)


def page_attributes(page, name):
    """(tag, value) of every `name` attribute on the page, as a browser reads them."""
    from html.parser import HTMLParser

    found = []

    class Reader(HTMLParser):
        def handle_starttag(self, tag, attrs):
            found.extend((tag, value) for key, value in attrs if key == name)

    Reader().feed(page)
    return found


def failure_rows(page):
    """(href, text) of each row of the failures list at the top of a report page."""
    import html
    import re

    section = re.search(r'<section id="failures">(.*?)</section>', page, re.S)
    rows = re.findall(r'<li[^>]*>(?:<a href="([^"]*)">)?(.*?)(?:</a>)?</li>', section.group(1)) if section else []
    return [(html.unescape(href), html.unescape(re.sub("<[^>]*>", "", text))) for href, text in rows]


def find_chromium():
    import shutil

    for name in ("chromium", "chromium-browser", "google-chrome"):
        path = shutil.which(name)
        if path:
            return path
    return None


def chromium(browser, url, *flags, timeout=60):
    """Runs headless Chromium on `url` with `flags` (e.g. --dump-dom, --screenshot=PATH)."""
    import tempfile

    with tempfile.TemporaryDirectory() as profile:
        return subprocess.run(
            [browser, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--hide-scrollbars",
             f"--user-data-dir={profile}", "--window-size=1400,820", *flags, url],
            capture_output=True, text=True, timeout=timeout,
        )


# --- fingerprints


def write_tree(root, files):
    """Writes {relative path: text} under `root` (texts dedented), making folders as needed;
    returns `root`."""
    for relative, text in files.items():
        path = root / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(textwrap.dedent(text))
    return root


def function_source(module_text, name):
    """The source of def `name` in a module text as inspection reports it: decorators included,
    dedented, stripped, one newline appended."""
    import ast

    text = textwrap.dedent(module_text)
    node = next(n for n in ast.walk(ast.parse(text)) if isinstance(n, ast.FunctionDef) and n.name == name)
    first = min([node.lineno] + [d.lineno for d in node.decorator_list])
    lines = text.splitlines()[first - 1 : node.end_lineno]
    return textwrap.dedent("\n".join(lines)).strip() + "\n"


def reachable_by_anyone(path):
    """Whether a user of no group of ours may reach `path` (execute or enter it)."""
    path = os.path.realpath(path)
    folders = [os.path.dirname(path)]
    while os.path.dirname(folders[-1]) != folders[-1]:
        folders.append(os.path.dirname(folders[-1]))
    return os.stat(path).st_mode & 0o001 and all(os.stat(f).st_mode & 0o001 for f in folders)


def run_unprivileged(code, timeout=60):
    """Runs a snippet in a fresh interpreter as an ordinary user, so that file modes apply
    (root ignores them): as nobody when this process is root, with an interpreter nobody may
    run (this one may live under root's home). Skips the test when there is none."""
    import shutil

    import pytest

    python = sys.executable
    if os.geteuid() == 0:
        candidates = [sys.executable, shutil.which("python3"), "/usr/bin/python3"]
        python = next((c for c in candidates if c and os.path.exists(c) and reachable_by_anyone(c)), None)
        if python is None:
            pytest.skip(f"no interpreter an unprivileged user may run ({sys.executable} and python3 on PATH lie "
                        "in folders only root may enter)")

    def drop():
        if os.geteuid() == 0:
            os.setgid(65534)
            os.setuid(65534)

    return subprocess.run(
        [python, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=timeout,
        preexec_fn=drop, cwd="/",
    )


# --- running the mervo command

# Two assets, one reading the other.
CHAIN = """
from mervo import asset, partitions

@asset()
def raw():
    return [1, 2, 3]

@asset(inputs={"data": raw})
def doubled(data):
    return [x * 2 for x in data]
"""

# A small project with every input shape: a plain value, a fan-in over partitions, and one
# partition per partition.
PROJECT = "\nimport os" + CHAIN + """
@asset(name="grid", partitions={"x": partitions([1, 2]), "y": partitions(["a", "b"])})
def grid(x, y):
    return f"{x}{y}"

@asset(inputs={"cells": "grid"})
def together(cells):
    return cells

@asset(inputs={"cell": "grid"}, partitions={"x": partitions([1, 2]), "y": partitions(["a", "b"])})
def per_cell(cell, x, y):
    return [cell, x, y]
"""


def _command(script=False, prelude=None):
    """The command's first words: the installed console script (beside this interpreter) with
    `script`, Python code run instead of `-m mervo` with `prelude`, else `python -m mervo`."""
    if script:
        return [os.path.join(os.path.dirname(sys.executable), "mervo")]
    return [sys.executable, *(["-c", prelude] if prelude else ["-m", "mervo"])]


def mervo(root, *args, env=None, timeout=120, prelude=None, script=False, text=True):
    """Runs the command in `root` (see `_command`); `env` adds to the current environment."""
    return subprocess.run(
        [*_command(script, prelude), *map(str, args)], cwd=root, capture_output=True, text=text, timeout=timeout,
        env={**os.environ, **(env or {})},
    )


def start_mervo(root, *args, env=None, script=False):
    """The command as a running process, its output in pipes."""
    return subprocess.Popen(
        [*_command(script), *map(str, args)], cwd=root, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        text=True, env={**os.environ, **(env or {})},
    )


def mervo_script(root, *args, terminal=False, env=None, timeout=120):
    """Runs the installed `mervo` console script in `root`: (exit status, stdout, stderr) as
    bytes. With `terminal`, both streams are one pseudo-terminal of 200 columns, whose output
    comes back as stdout (stderr is then b""). `env` adds to the current environment."""
    import pty
    import select
    import time

    script = _command(script=True)
    assert os.path.exists(script[0]), f"no console script beside {sys.executable}"
    env = {"COLUMNS": "200", "LINES": "50", "TERM": "xterm-256color", **(env or {})}
    if not terminal:
        done = mervo(root, *args, env=env, timeout=timeout, script=True, text=False)
        return done.returncode, done.stdout, done.stderr
    main, side = pty.openpty()
    proc = subprocess.Popen([*script, *map(str, args)], cwd=root, stdin=subprocess.DEVNULL, stdout=side, stderr=side,
                            env={**os.environ, **env})  # fmt: skip
    os.close(side)
    chunks, deadline = [], time.monotonic() + timeout
    try:
        while time.monotonic() < deadline:
            if not select.select([main], [], [], 0.1)[0]:
                if proc.poll() is not None:
                    break
                continue
            try:
                data = os.read(main, 65536)
            except OSError:  # EIO: the terminal's last writer has gone
                break
            if not data:
                break
            chunks.append(data)
    finally:
        os.close(main)
    return proc.wait(timeout=max(1, deadline - time.monotonic())), b"".join(chunks), b""


def run_record(out):
    return json.loads((out / "run.json").read_text())


def statuses(out):
    return {(j["asset"].rsplit(":", 1)[-1], j["partition"]): j["status"] for j in run_record(out)["jobs"]}


def value(out, asset_folder, partition="_"):
    return json.loads((out / asset_folder / partition / "value.json").read_text())


def wait_for(predicate, timeout=30, proc=None):
    """Polls `predicate` until true; fails early when `proc` ended first."""
    import time

    deadline = time.monotonic() + timeout
    while not predicate():
        if proc is not None and proc.poll() is not None:
            raise AssertionError(f"the command ended first: {proc.communicate()}")
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting")
        time.sleep(0.05)


def _stat(pid):
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()
    except (FileNotFoundError, ProcessLookupError):  # gone before, or while, its stat was read
        return None


def started(pid):
    """When process `pid` started (clock ticks since boot), to know it again by; None: gone."""
    fields = _stat(pid)
    return None if fields is None else fields[19]


def alive(pid, since=None):
    """Whether `pid` runs (not a zombie); with `since` (`started`), only the process that
    started then: a busy machine may give its pid to another one soon after it ended."""
    fields = _stat(pid)
    return fields is not None and fields[0] != "Z" and (since is None or fields[19] == since)


# --- discovery


def run_discover(root, *modules, env=None):
    """Runs the project stub in `root`, which holds the modules; both streams as bytes."""
    return run_python("-m", "mervo.discover", *modules, cwd=root, env=env, text=False)


# --- scheduling: the scheduler in this process, with a fake executor


class _ReadFuture(Future):
    """A finished future that tells its executor when the scheduler reads its outcome."""

    def __init__(self, on_read):
        super().__init__()
        self._on_read = on_read

    def result(self, timeout=None):
        self._on_read()
        return super().result(timeout)


class FakeExecutor:
    """Runs jobs in this process for scheduling tests: `outcome(call)` returns the value to
    store, or raises to fail the job (a BaseException goes on to the scheduler, as a signal
    arriving while the job starts would). Its futures are done at once, but a job counts as
    running until the scheduler reads its outcome: `overlap[i]` holds the labels of the jobs
    still running when call i was submitted. `durations` maps labels to the seconds their
    workers report (0 for the rest). The first try of a job labelled in `hangs` runs until
    the scheduler `stop`s it, and ends killed by SIGTERM."""

    def __init__(self, outcome=lambda call: 1, slots=2, durations=None, hangs=()):
        self.outcome = outcome
        self.slots = slots
        self.durations = durations or {}
        self.calls = []
        self.overlap = []
        self.shutdowns = []
        self._running = []
        self._hangs = set(hangs)
        self._hung = {}  # future -> label

    @property
    def started(self):
        """The labels of the jobs submitted, in order."""
        return [job_label(call) for call in self.calls]

    def submit(self, call):
        from mervo.executors.base import WorkerOutcome

        self.calls.append(call)
        self.overlap.append(list(self._running))
        label = job_label(call)
        if label in self._hangs:
            self._hangs.discard(label)
            self._running.append(label)
            future = Future()
            self._hung[future] = label
            return future
        try:
            value = self.outcome(call)
        except Exception as exc:
            record, status = {"error": f"{type(exc).__qualname__}: {exc}", "error_type": type(exc).__name__,
                              "ok": False}, 1
        else:
            (call.folder / "value.json").write_text(json.dumps(value))
            record, status = {"ok": True, "value_path": str(call.folder / "value.json")}, 0
        (call.folder / "result.json").write_text(json.dumps(record))
        self._running.append(label)
        future = _ReadFuture(lambda: label in self._running and self._running.remove(label))
        future.set_result(WorkerOutcome(status, self.durations.get(label, 0.0)))
        return future

    def stop(self, future):
        import signal

        from mervo.executors.base import WorkerOutcome

        label = self._hung.pop(future, None)
        if label is None:
            return False
        self._running.remove(label)
        future.set_result(WorkerOutcome(-signal.SIGTERM, 0.0))
        return True

    def done(self):
        self.shutdowns.append("done")

    def shutdown(self, cancel=False):
        self.shutdowns.append(cancel)


def echo(call):
    """A job's value for the fake executor: the arguments it was given (upstream values read
    from their files, as a worker does), so that a changed input changes it."""
    from mervo.formats import load_inputs

    return {**json.loads(call.kwargs_json), **load_inputs(call.inputs or {})}


def job_label(call):
    """A worker call's job label, as the plan gives it (for simple partition keys)."""
    partition = call.folder.parent.parent.name
    return f"{call.module}.{call.function}" + ("" if partition == "_" else f"[{partition}]")


def plan_of(*records):
    """The plan of a discovery document of these records (see `asset_record`)."""
    from mervo.planning import build_plan

    return build_plan({"assets": list(records)})


def schedule(plan, out, executor, fresh=False, force=(), history=False, cache=None, controls=None, clock=None,
             reporter=None):
    """Runs `plan` into `out` through the scheduler; with `fresh`, fresh jobs start no worker
    (as in `mervo run`), and jobs with the labels in `force` run anyway. With `history`, the
    run reads and adds to OUT's history, as `mervo run` does; `cache` is a mervo.cache.Cache.
    `controls` are the run's defaults of run controls; `clock` (a FakeClock) stands for time."""
    from mervo.freshness import Freshness
    from mervo.history import History
    from mervo.output import OutputFolder
    from mervo.runner import QuietReporter, run_plan

    forced = {job.id for job in plan.jobs if job.label in force}
    with OutputFolder.open(out, ["test"]) as folder:
        records = History.open(out) if history else None
        try:
            return run_plan(plan, executor, folder, reporter or QuietReporter(),
                            freshness=Freshness(plan, {}) if fresh else None, force=forced, history=records,
                            cache=cache, controls=controls, clock=clock)
        finally:
            if records is not None:
                records.close()


# --- the shared cache


def folder_files(root):
    """{path relative to `root`: bytes} of every file under it."""
    from pathlib import Path

    root = Path(root)
    return {p.relative_to(root).as_posix(): p.read_bytes() for p in sorted(root.rglob("*")) if p.is_file()}


def value_files(out):
    """{job folder relative to `out`: bytes} of each job's current value file."""
    from pathlib import Path

    return {p.parent.relative_to(out).as_posix(): p.read_bytes() for p in sorted(Path(out).glob("*/*/value.*"))}


# --- run controls


class FakeClock:
    """Time for the scheduler in tests: a wait in which nothing ends passes at once and is
    counted in `waits`; `interrupt` raises it in the first such wait, as Ctrl-C would."""

    def __init__(self, random=0.5, interrupt=None):
        self.time = 0.0
        self.waits = []
        self._random = random
        self._interrupt = interrupt

    def now(self):
        return self.time

    def random(self):
        return self._random

    def sleep(self, seconds):
        if self._interrupt is not None:
            raise self._interrupt
        self.waits.append(seconds)
        self.time += seconds

    def wait(self, futures, timeout):
        done = {future for future in futures if future.done()}
        if not done:
            assert timeout is not None, "the scheduler would wait for ever"
            self.sleep(timeout)
        return done


def failing_first(tries, error=ValueError):
    """A FakeExecutor outcome: each job fails its first `tries` tries ("flaky N"), then
    returns its try count."""
    from collections import Counter

    seen = Counter()

    def outcome(call):
        label = job_label(call)
        seen[label] += 1
        if seen[label] <= tries:
            raise error(f"flaky {seen[label]}")
        return seen[label]

    return outcome


# --- terminal


def terminal_console(width=120):
    """A rich console that takes itself for a terminal, and the stream it writes to."""
    import io

    from rich.console import Console

    stream = io.StringIO()
    return Console(file=stream, force_terminal=True, width=width), stream


def finished_attempt(job_folder, attempt_id, ok, log="", traceback=None, module="flows", attribute="f"):
    """One finished attempt made with the real job-folder functions: its job file, log and
    result, then promoted when `ok`, else kept as the failed attempt."""
    from pathlib import Path

    from mervo import jobs

    attempt = jobs.start_attempt(Path(job_folder), attempt_id)
    jobs.write_job(jobs.WorkerCall(module, attribute, attempt.folder, "{}", Path.cwd()))
    attempt.log.write_text(log, encoding="utf-8")
    if traceback is not None:
        (attempt.folder / jobs.TRACEBACK).write_text(traceback, encoding="utf-8")
    if ok:
        (attempt.folder / "value.json").write_text("1")
        result = {"ok": True, "value_path": str(attempt.folder / "value.json")}
    else:
        result = {"error": "ValueError: bad", "error_type": "ValueError", "ok": False}
    (attempt.folder / "result.json").write_text(json.dumps(result))
    if ok:
        from mervo.executors.base import WorkerOutcome

        jobs.promote(jobs.read_outcome(attempt, WorkerOutcome(0, 0.0)))
    else:
        jobs.record_failure(attempt)
    return attempt


def screen_text(stream):
    """What a terminal stream shows as text: colours and cursor moves left out."""
    import re

    return re.sub(r"\x1b\[[0-9;?]*[A-Za-z]", "", stream.getvalue()).replace("\r", "\n")


# --- work counts: what a test of cost measures instead of time (a busy machine changes no count)


def lines_run(action):
    """The Python lines executed while `action()` runs, in every module (a call into C counts
    as the line that makes it)."""
    count = 0

    def line(frame, event, arg):
        nonlocal count
        count += event == "line"
        return line

    previous = sys.gettrace()
    sys.settrace(lambda frame, event, arg: line)
    try:
        action()
    finally:
        sys.settrace(previous)
    return count


def job_checks(monkeypatch):
    """Counts, from now on in this process, the full looks at job folders and the meta.json
    files read to tell whether a job is fresh: {"look": n, "meta": n}."""
    from mervo import freshness, jobs

    counts = {"look": 0, "meta": 0}

    def counted(name, function):
        def call(*args, **kwargs):
            counts[name] += 1
            return function(*args, **kwargs)
        return call

    monkeypatch.setattr(jobs, "look", counted("look", jobs.look))
    monkeypatch.setattr(freshness, "_recorded", counted("meta", freshness._recorded))
    return counts


def growth(work, size):
    """work(2 * size) / work(size), after one warm-up call (imports, caches): about 2 where the
    work is linear in the size, 4 where it is quadratic."""
    work(size)
    return work(2 * size) / work(size)


# --- partitions


def partition_values(declared):
    """The values of a `Partitions` object, as an asset declared with it records them."""
    from mervo import asset

    metadata = asset(partitions={"d": declared})(lambda: None).__mervo_metadata__
    return json.loads(metadata["partitions"]["d"]["values_json"])
