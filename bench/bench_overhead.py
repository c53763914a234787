"""A job's overhead against the floor: what forking, exiting and reaping one child costs.

Usage: python bench/bench_overhead.py [--count N] [--repeats R] [--big N] [--dask N] [--no-dask]
                                      [--only partitions|graph|noop|big|dask]

Everything is measured in one run, on projects generated into a temporary folder:

- the floor: a process that imported the same project (as the pool does) forks a child that
  exits at once and reaps it; per child, the median over many;
- `mervo run` of N trivial jobs (default 1,000) in a fresh output folder, at --jobs 1 and
  --jobs 2: wall time per job (the whole command over N) and the same less the command's
  fixed costs (a run of one selected job), for N partitions of one asset and for a graph of
  N assets (chains of ten off one root);
- a no-op re-run (every job fresh, the report written as usual) against `mervo list`;
- with --big N (e.g. 100000): one run of N partitions at --jobs 2, the command's peak memory,
  per-job time against the N-job run, and `mervo status` against `mervo list`;
- Dask, unless --no-dask or without `distributed`: on one LocalCluster of two single-thread
  worker processes, `mervo run --executor dask --scheduler ADDRESS` of --dask partition jobs
  against submitting the same function for each with `client.submit` and `gather`, with the
  CPU time per job of each party (scheduler, Dask workers with their pools, the command).

--only runs one part: one shape (its per-job times and its no-op re-run), the no-op re-runs
alone (of both shapes), big or dask (for big, the N-job run it is compared with is one run of
N partitions at --jobs 2).

Bytecode caching is on for every command (PYTHONDONTWRITEBYTECODE is dropped), its cache
kept under the temporary folder (PYTHONPYCACHEPREFIX). The machine may be busy: each comparison runs its commands in turns (interleaved), R times,
and reports the minimum (the least disturbed) and the median. Each ratio is printed with the
floor it is measured against.
"""

from __future__ import annotations

import argparse
import json
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

_BIN = Path(sys.executable).parent / "mervo"
MERVO = [str(_BIN)] if _BIN.exists() else [sys.executable, "-m", "mervo"]

FLOOR = """
import os, sys, time, statistics
from mervo import formats, worker  # as the pool imports them before the project
from mervo.discover import discover
discover(sys.argv[2:])
times = []
for _ in range(int(sys.argv[1])):
    started = time.perf_counter()
    pid = os.fork()
    if pid == 0:
        os._exit(0)
    os.waitpid(pid, 0)
    times.append(time.perf_counter() - started)
print(statistics.median(times), min(times))
"""

ENV = {k: v for k, v in os.environ.items() if k != "PYTHONDONTWRITEBYTECODE"}

PEAK = (
    "import sys; from mervo.cli import main; s = main(); "
    "print('PEAK', [l.split()[1] for l in open('/proc/self/status') if l.startswith('VmHWM')][0], "
    "file=sys.stderr); sys.exit(s)"
)


def partitions_module(count: int) -> str:
    return (
        "from mervo import asset, partitions\n\n"
        f"@asset(partitions={{'n': partitions(list(range({count})))}})\n"
        "def cell(n):\n    return n * 2\n"
    )


def graph_module(count: int) -> str:
    lines = ["from mervo import asset", "", "@asset()", "def a0():", "    return 0", ""]
    for i in range(1, count):
        upstream = i - 1 if i % 10 else 0  # chains of ten, each hanging off the root
        lines += [f"@asset(inputs={{'v': a{upstream}}})", f"def a{i}(v):", "    return v + 1", ""]
    return "\n".join(lines)


def timed(argv: list[str], cwd: Path) -> float:
    started = time.perf_counter()
    proc = subprocess.run(argv, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, env=ENV)
    wall = time.perf_counter() - started
    if proc.returncode != 0:
        sys.exit(f"{' '.join(argv)} failed ({proc.returncode}):\n{proc.stderr}")
    return wall


def floor(folder: Path, module: str, children: int) -> float:
    """Seconds to fork, exit and reap one child of a process that imported `module`: median."""
    out = subprocess.run([sys.executable, "-c", FLOOR, str(children), module], cwd=folder, env=ENV,
                         capture_output=True, text=True, check=True).stdout  # fmt: skip
    return float(out.split()[0])


def run_fresh(folder: Path, module: str, jobs: int | None, *options: str) -> float:
    """Wall seconds of `mervo run` into a new output folder (every job runs); `jobs` None: no
    --jobs, the executor's own count."""
    out = folder / f"out-{module}-{jobs}-{len(options)}"
    shutil.rmtree(out, ignore_errors=True)
    at_once = () if jobs is None else ("--jobs", str(jobs))
    wall = timed([*MERVO, "run", module, "--out", str(out), *at_once, *options], folder)
    shutil.rmtree(out, ignore_errors=True)
    return wall


def ms(seconds: float) -> str:
    return f"{seconds * 1e3:8.2f}"


def summary(values: list[float]) -> tuple[float, float]:
    return min(values), statistics.median(values)


def shape(folder: Path, label: str, module: str, one: str, count: int, repeats: int) -> dict:
    """The floor and per-job wall times of `module` (`count` jobs; `one` selects a single job)."""
    floors, walls, fixed = [], {1: [], 2: []}, []
    for round_ in range(repeats):
        # In turns, so that a burst of load elsewhere falls on every figure alike.
        floors.append(floor(folder, module, 500))
        order = (1, 2) if round_ % 2 == 0 else (2, 1)
        for jobs in order:
            walls[jobs].append(run_fresh(folder, module, jobs))
        fixed.append(run_fresh(folder, module, 1, "--select", one))
    floor_min, floor_med = summary(floors)
    fixed_min = min(fixed)
    print(f"\n{label}: {count:,} trivial jobs, {repeats} rounds (min / median of rounds)")
    print(f"  floor: fork+exit+reap of a child of a process that imported the project: "
          f"{ms(floor_med).strip()} ms (median of 500 children, median of rounds; least {ms(floor_min).strip()})")
    print(f"  fixed costs of the command (a run of one selected job): {fixed_min:.3f} s")
    print(f"  {'--jobs':>6} {'wall s':>8} {'ms/job':>8} {'x floor':>8} {'ms/job less fixed':>18} {'x floor':>8}")
    rows = {}
    for jobs in (1, 2):
        best, median = summary(walls[jobs])
        per_job = best / count
        marginal = (best - fixed_min) / (count - 1)
        rows[jobs] = per_job
        print(f"  {jobs:>6} {best:8.2f} {ms(per_job)} {per_job / floor_med:8.2f} {ms(marginal):>18} "
              f"{marginal / floor_med:8.2f}   (median wall {median:.2f} s)")
    print(f"  ratio at --jobs 1: {rows[1] / floor_med:.2f}x the floor of {ms(floor_med).strip()} ms")
    return {"floor": floor_med, "per_job": rows}


def noop(folder: Path, label: str, module: str, repeats: int) -> float:
    """A no-op re-run (every job fresh, the report written) against `mervo list`."""
    out = folder / f"noop-{module}"
    shutil.rmtree(out, ignore_errors=True)
    timed([*MERVO, "run", module, "--out", str(out), "--jobs", "2"], folder)
    timed([*MERVO, "run", module, "--out", str(out), "--jobs", "2"], folder)  # from ok to fresh
    reruns, lists = [], []
    for round_ in range(repeats):
        pair = [
            (reruns, [*MERVO, "run", module, "--out", str(out), "--jobs", "2"]),
            (lists, [*MERVO, "list", module]),
        ]
        for into, argv in pair if round_ % 2 == 0 else pair[::-1]:
            into.append(timed(argv, folder))
    record = json.loads((out / "run.json").read_text())
    assert set(record["counts"]) == {"fresh"}, record["counts"]
    rerun, listing = min(reruns), min(lists)
    print(f"  no-op re-run {rerun:.3f} s (median {statistics.median(reruns):.3f}) vs `mervo list` {listing:.3f} s "
          f"(median {statistics.median(lists):.3f}): {rerun / listing:.2f}x `mervo list`, the floor here")
    shutil.rmtree(out, ignore_errors=True)
    return rerun / listing


def big(folder: Path, count: int, per_job_small: float, repeats: int) -> None:
    module = f"big{count}"
    (folder / f"{module}.py").write_text(partitions_module(count))
    out = folder / "out-big"
    argv = [sys.executable, "-c", PEAK, "run", module, "--out", str(out), "--jobs", "2"]
    started = time.perf_counter()
    proc = subprocess.run(argv, cwd=folder, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, env=ENV)
    wall = time.perf_counter() - started
    if proc.returncode != 0:
        sys.exit(f"the run of {count} partitions failed:\n{proc.stderr}")
    peak = int(proc.stderr.rsplit("PEAK ", 1)[1].split()[0]) / 1024
    per_job = wall / count
    print(f"\n{count:,} partitions at --jobs 2: wall {wall:.1f} s, {ms(per_job).strip()} ms/job "
          f"= {per_job / per_job_small:.2f}x the per-job time of the smaller run ({ms(per_job_small).strip()} ms); "
          f"the command's peak memory {peak:.0f} MiB")
    statuses, lists = [], []
    for round_ in range(repeats):
        pair = [(statuses, [*MERVO, "status", module, "--out", str(out)]), (lists, [*MERVO, "list", module])]
        for into, command in pair if round_ % 2 == 0 else pair[::-1]:
            into.append(timed(command, folder))
    print(f"  `mervo status` {min(statuses):.3f} s vs `mervo list` {min(lists):.3f} s: "
          f"{min(statuses) / min(lists):.2f}x `mervo list`, the floor here")
    shutil.rmtree(out, ignore_errors=True)


def cpu_split() -> tuple[float, float, float]:
    """CPU seconds so far of this process (the scheduler, and the plain run's client), of its
    ended children (the commands) and of the Dask workers below it (with their pools and jobs)."""
    import psutil

    own, ended = os.times(), resource.getrusage(resource.RUSAGE_CHILDREN)
    workers = 0.0
    for process in psutil.Process().children(recursive=True):
        try:
            times = process.cpu_times()
        except psutil.Error:
            continue
        workers += times.user + times.system + times.children_user + times.children_system
    return own.user + own.system, ended.ru_utime + ended.ru_stime, workers


def dask(folder: Path, count: int, repeats: int) -> None:
    try:
        import distributed
    except ImportError:
        print("\nDask: skipped (distributed is not installed)")
        return
    import logging

    module = f"dparts{count}"
    (folder / f"{module}.py").write_text(partitions_module(count))
    # The workers import the project by name, as mervo's own cluster lets them.
    os.environ["PYTHONPATH"] = ENV["PYTHONPATH"] = os.pathsep.join(filter(None, [str(folder), ENV.get("PYTHONPATH")]))
    sys.path.insert(0, str(folder))
    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                                       dashboard_address=None, silence_logs=logging.ERROR)  # fmt: skip
    client = distributed.Client(cluster, set_as_default=False)
    try:
        function = getattr(__import__(module), "cell").__mervo_original__

        def direct() -> float:
            started = time.perf_counter()
            futures = [client.submit(function, n=n, pure=False) for n in range(count)]
            client.gather(futures)
            return time.perf_counter() - started

        direct()  # the workers import the module once
        directs, mervos, fixed = [], [], []
        cpu: dict[int, dict[float, tuple]] = {id(directs): {}, id(mervos): {}, id(fixed): {}}  # wall -> CPU split
        # No --jobs: the cluster's two threads are the run's slots, as many as run at once in
        # the plain Dask run, and the command keeps tasks queued on the cluster beyond them.
        dask_run = ("--executor", "dask", "--scheduler", cluster.scheduler_address)
        for round_ in range(repeats):
            steps = [(directs, direct), (mervos, lambda: run_fresh(folder, module, None, *dask_run)),
                     (fixed, lambda: run_fresh(folder, module, None, *dask_run, "--select", "cell[0]"))]
            for into, step in steps if round_ % 2 == 0 else steps[::-1]:
                before = cpu_split()
                into.append(step())
                cpu[id(into)][into[-1]] = tuple(b - a for a, b in zip(before, cpu_split()))
        plain, ours = min(directs) / count, min(mervos) / count
        marginal = (min(mervos) - min(fixed)) / (count - 1)
        print(f"\nDask, LocalCluster of 2 single-thread workers, {count} partition jobs, {repeats} rounds (min):")
        print(f"  client.submit + gather: {ms(plain).strip()} ms/task; mervo run --executor dask (no --jobs: "
              f"the cluster's 2 threads are its slots): "
              f"{ms(ours).strip()} ms/job (whole command): {ours / plain:.1f}x plain Dask, the floor here")
        print(f"  less the command's fixed costs (a run of one selected job, {min(fixed):.2f} s): "
              f"{ms(marginal).strip()} ms/job: {marginal / plain:.1f}x plain Dask")
        # Where the time goes, noisy wall times aside: CPU of each party in the least disturbed round.
        plain_cpu, ours_cpu, fixed_cpu = (cpu[id(walls)][min(walls)] for walls in (directs, mervos, fixed))
        print(f"  CPU ms per task, plain Dask: scheduler and client {ms(plain_cpu[0] / count).strip()}, "
              f"Dask workers {ms(plain_cpu[2] / count).strip()}")
        scheduler, command, workers = (ms((a - b) / (count - 1)).strip() for a, b in zip(ours_cpu, fixed_cpu))
        print(f"  CPU ms per job, mervo less its fixed costs: scheduler {scheduler}, Dask workers with their pools "
              f"and jobs {workers}, the command {command}")
    finally:
        client.close()
        cluster.close()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--count", type=int, default=1000, help="jobs per shape (default 1000)")
    parser.add_argument("--repeats", type=int, default=3, help="rounds of each comparison (default 3)")
    parser.add_argument("--big", type=int, default=0, help="also a run of this many partitions (e.g. 100000)")
    parser.add_argument("--dask", type=int, default=200, help="partition jobs in the Dask comparison")
    parser.add_argument("--no-dask", action="store_true")
    parser.add_argument("--only", choices=("partitions", "graph", "noop", "big", "dask"),
                        help="run only this part (one shape, the no-op re-runs, the big run or Dask)")
    args = parser.parse_args()
    load = os.getloadavg()[0]
    print(f"{os.cpu_count()} CPUs, load average {load:.2f} at the start; command: {' '.join(MERVO)}")
    with tempfile.TemporaryDirectory(prefix="mervo-bench-") as tmp:
        folder = Path(tmp)
        ENV.setdefault("PYTHONPYCACHEPREFIX", str(folder / "pycache"))
        (folder / "parts.py").write_text(partitions_module(args.count))
        (folder / "graph.py").write_text(graph_module(args.count))
        for module in ("parts", "graph"):  # bytecode cached before anything is timed
            timed([*MERVO, "list", module], folder)
        if args.only == "big":
            per_job = min(run_fresh(folder, "parts", 2) for _ in range(args.repeats)) / args.count
            big(folder, args.big or 100000, per_job, args.repeats)
            return
        if args.only == "dask":
            dask(folder, args.dask, args.repeats)
            return
        if args.only:
            for label, module, one in (("partitions of one asset", "parts", "cell[0]"), ("graph of assets", "graph", "a0")):
                if args.only == "noop":
                    print(f"\n{label}: {args.count:,} jobs")
                elif not label.startswith(args.only):
                    continue
                else:
                    shape(folder, label, module, one, args.count, args.repeats)
                noop(folder, label, module, args.repeats + 2)
            print(f"\nload average {os.getloadavg()[0]:.2f} at the end")
            return
        parts = shape(folder, "partitions of one asset", "parts", "cell[0]", args.count, args.repeats)
        noop(folder, "partitions", "parts", args.repeats + 2)
        graph = shape(folder, "graph of assets", "graph", "a0", args.count, args.repeats)
        noop(folder, "graph", "graph", args.repeats + 2)
        for jobs in (1, 2):
            print(f"\ngraph / partitions per job at --jobs {jobs}: "
                  f"{graph['per_job'][jobs] / parts['per_job'][jobs]:.2f}x the partitions' "
                  f"{ms(parts['per_job'][jobs]).strip()} ms, the floor here")
        if args.big:
            big(folder, args.big, parts["per_job"][2], args.repeats)
        if not args.no_dask:
            dask(folder, args.dask, args.repeats)
    print(f"\nload average {os.getloadavg()[0]:.2f} at the end")


if __name__ == "__main__":
    main()
