"""What reporting a run costs, side by side in one run: graph layouts, the HTML report, the
terminal summary, drawing the page in a browser, and a job's fingerprint against plain hashing.

Usage: .venv/bin/python bench/bench_report.py [--quick]

1. Layouts (builtin, and Graphviz dot when installed) of random graphs of 250 to 2,000 boxes:
   CPU seconds of this process (dot's own time is its own) and per box and edge, with its ratio
   to the smallest size (linear growth keeps it flat).
2. `write_report` of the test suite's three large shapes (10^5 jobs each) and of half of each:
   seconds per job and the ratio.
3. The terminal summary (`RichReporter.finish`) of 10^4 and 10^5 jobs: per job and the ratio.
4. The page of 1,000 assets (100 of them with 1,000 partitions) opened in headless Chromium:
   the page's own drawing time (its `data-drawn-ms`), at 500 and 1,000 assets.
5. `partition_fingerprint` per job against one SHA-256 of 300 bytes.
Every figure is the best of three.
"""

from __future__ import annotations

import hashlib
import random
import re
import shutil
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

from support import chromium as run_chromium  # noqa: E402
from support import find_chromium, report_asset, report_model  # noqa: E402

from mervo import fingerprints  # noqa: E402
from mervo.html_report import layout, write_report  # noqa: E402

QUICK = "--quick" in sys.argv


def best(action, clock=time.perf_counter, repeats=3) -> float:
    times = []
    for _ in range(repeats):
        started = clock()
        action()
        times.append(clock() - started)
    return min(times)


def random_graph(n: int, seed: int = 7):
    rng = random.Random(seed)
    edges = [(f"n{rng.randrange(max(0, i - 40), i)}", f"n{i}") for i in range(1, n) for _ in range(rng.randint(1, 3))]
    nodes = {f"n{i}": (rng.choice([130.0, 190.0, 260.0]), rng.choice([44.0, 62.0])) for i in range(n)}
    return nodes, edges


def layouts() -> None:
    engines = ["builtin"] + (["dot"] if shutil.which("dot") else [])
    sizes = (250, 500) if QUICK else (250, 500, 1000, 2000)
    print("layouts: CPU seconds of this process")
    print(f"{'engine':<8} {'boxes':>6} {'edges':>6} {'s':>8} {'us/item':>8} {'x':>6}")
    for engine in engines:
        first = None
        for n in sizes:
            nodes, edges = random_graph(n)
            seconds = best(lambda: layout(nodes, edges, engine=engine, timeout=120), clock=time.process_time)
            per_item = seconds / (n + len(edges))
            first = first or per_item
            print(f"{engine:<8} {n:>6} {len(edges):>6} {seconds:>8.3f} {per_item * 1e6:>8.1f} {per_item / first:>6.2f}")


def big_model(assets, partitions_each, partitioned_every, failing_every, text=""):
    """The test suite's large report shapes (tests/test_html_report.py)."""
    rng = random.Random(3)
    out = []
    for i in range(assets):
        inputs = [("x", f"a{rng.randrange(max(0, i - 30), i)}", i % 3 == 0)] if i else []
        keys = [f"p{k:05d}" for k in range(partitions_each)] if i % partitioned_every == 0 else None
        statuses = ("ok",) * (failing_every - 1) + ("failed",)
        out.append(report_asset(f"a{i}", f"flows.asset_{i}", inputs=inputs, partitions=keys, statuses=statuses,
                                error="KeyError: 'APAC'" + text[:200], traceback=text, log=text))
    return report_model(out)


SHAPES = {
    "one asset, 10^5 partitions": dict(assets=1, partitions_each=100_000, partitioned_every=1, failing_every=100,
                                       text="t" * 5_000),
    "1000 assets, 100 partitioned": dict(assets=1000, partitions_each=1_000, partitioned_every=10, failing_every=7,
                                         text="t" * 20_000),
    "everything failed": dict(assets=1000, partitions_each=100, partitioned_every=1, failing_every=1,
                              text="t" * 50_000),
}


def halved(shape: dict) -> dict:
    key = "partitions_each" if shape["assets"] == 1 else "assets"
    return {**shape, key: shape[key] // 2}


def html_reports(folder: Path) -> None:
    print("\nHTML report (builtin layout): seconds per job at half and full size")
    print(f"{'shape':<30} {'jobs':>7} {'s':>7} {'us/job':>7} {'x':>6} {'MB':>6}")
    for label, shape in SHAPES.items():
        first = None
        for size in (halved(shape), shape):
            model = big_model(**size)
            jobs = sum(len(a["jobs"]) for a in model["assets"])
            path = folder / "report.html"
            seconds = best(lambda: write_report(model, path, engine="builtin"), repeats=1 if QUICK else 3)
            per_job = seconds / jobs
            first = first or per_job
            print(f"{label:<30} {jobs:>7} {seconds:>7.2f} {per_job * 1e6:>7.2f} {per_job / first:>6.2f} "
                  f"{path.stat().st_size / 1e6:>6.2f}")


def terminal_summaries() -> None:
    import io

    from rich.console import Console

    from mervo.planning import build_plan
    from mervo.report import RichReporter
    from mervo.runner import JobRecord, JobStatus, RunResult

    print("\nterminal summary (RichReporter.finish), one failure in a thousand")
    print(f"{'jobs':>7} {'s':>7} {'us/job':>7} {'x':>6}")
    first = None
    for n in (10_000, 100_000):
        meta = {"kind": "asset", "name": None, "serializer": None, "inputs": None,
                "partitions": {"i": {"kind": "inline", "values_json": "[" + ",".join(map(str, range(n))) + "]"}}}
        plan = build_plan({"assets": [{"module_path": "flows", "file_path": "/p/flows.py", "function_name": "big",
                                       "decorator_metadata": meta}]})
        records = [JobRecord(job, JobStatus.FAILED if job.id % 1000 == 7 else JobStatus.OK, 0.01,
                             "ValueError: bad" if job.id % 1000 == 7 else None) for job in plan.jobs]
        counts = {}
        for record in records:
            counts[str(record.status)] = counts.get(str(record.status), 0) + 1
        result = RunResult(records, 1.0, counts=counts)

        def finish():
            reporter = RichReporter(Console(file=io.StringIO(), force_terminal=True, width=100))
            reporter.start(len(records))
            reporter.finish(result)

        seconds = best(finish)
        per_job = seconds / n
        first = first or per_job
        print(f"{n:>7} {seconds:>7.3f} {per_job * 1e6:>7.2f} {per_job / first:>6.2f}")


def browser(folder: Path) -> None:
    chromium = find_chromium()
    if chromium is None:
        print("\nbrowser: no headless Chromium (Debian package chromium); skipped")
        return
    print("\nthe page in headless Chromium: its own drawing time (data-drawn-ms)")
    print(f"{'assets':>7} {'ms':>6} {'page MB':>8}")
    for assets in (500, 1000):
        model = big_model(assets=assets, partitions_each=1_000, partitioned_every=10, failing_every=7,
                          text="t" * 5_000)
        page = write_report(model, folder / "report.html")
        drawn = []
        for _ in range(1 if QUICK else 3):
            dom = run_chromium(chromium, page.as_uri() + "#asset=a0", "--dump-dom", timeout=120).stdout
            found = re.search(r'data-drawn-ms="(\d+)"', dom)
            if found:
                drawn.append(int(found.group(1)))
        shown = min(drawn) if drawn else "?"
        print(f"{assets:>7} {shown:>6} {page.stat().st_size / 1e6:>8.2f}")


def fingerprints_against_hashing() -> None:
    meta = {"kind": "asset", "name": None, "serializer": None, "inputs": {"data": "/p/flows.py:raw"},
            "partitions": {"ticker": {"kind": "inline", "values_json": '["A","B"]'}}}
    shared = fingerprints.asset_digest("c" * 64, meta)
    upstream = [("data", None, "a" * 64), ("b", "A", "b" * 64)]
    n = 30_000
    printing = best(lambda: [fingerprints.partition_fingerprint(shared, str(i), upstream, [("ticker", '"A"')])
                             for i in range(n)])
    hashing = best(lambda: [hashlib.sha256(b"%d" % i + b"x" * 300).hexdigest() for i in range(n)])
    print(f"\njob fingerprints: {printing / n * 1e6:.2f} us each, one SHA-256 of 300 bytes {hashing / n * 1e6:.2f} us: "
          f"{printing / hashing:.1f}x")


def main() -> None:
    with tempfile.TemporaryDirectory() as tmp:
        layouts()
        html_reports(Path(tmp))
        terminal_summaries()
        browser(Path(tmp))
        fingerprints_against_hashing()


if __name__ == "__main__":
    main()
