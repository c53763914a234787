"""A fresh clone with a warm cache against the cold run, side by side in one run.

Usage: .venv/bin/python bench/bench_cache.py [--assets N] [--work SECONDS] [--values KIB]

A project of N assets (chains of five hanging off one root; each computes for about --work
seconds of CPU and returns a value of about --values KiB) is run four ways with the installed
command: cold without a cache, cold publishing to an empty cache folder (what publishing
costs), then copied elsewhere with a fresh output folder and run with that cache (the clone:
every job cached), and once more with the cache made unusable by a bad key (the clone
falling back to computing). Printed side by side: wall time, jobs run, the clone's values
byte-identical to the original's, and clone / cold (the goal: at most 0.2x).
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path


def write_project(folder: Path, count: int, work: float, kib: int) -> None:
    lines = ["import time", "from mervo import asset", "",
             "def compute(seed):",
             f"    deadline = time.process_time() + {work}",
             "    x = seed",
             "    while time.process_time() < deadline:",
             "        for _ in range(10_000):",
             "            x = (x * 1103515245 + 12345) % 2**31",
             f"    return [seed * {kib * 64} + i for i in range({kib * 64})]  # about 16 bytes each", "",
             "@asset()", "def a0():", "    return compute(0)", ""]  # fmt: skip
    for i in range(1, count):
        upstream = i - 1 if i % 5 else 0
        lines += [f"@asset(inputs={{'v': a{upstream}}})", f"def a{i}(v):", f"    return compute({i} + len(v))", ""]
    folder.mkdir(parents=True)
    (folder / "proj.py").write_text("\n".join(lines))


def run(folder: Path, *args: str, env: dict | None = None) -> tuple[float, dict]:
    script = Path(sys.executable).with_name("mervo")
    command = [str(script) if script.exists() else sys.executable, *([] if script.exists() else ["-m", "mervo"])]
    started = time.perf_counter()
    proc = subprocess.run([*command, "run", "proj", "--out", "out", "--no-report", *args], cwd=folder,
                          capture_output=True, text=True, env={**os.environ, **(env or {})})  # fmt: skip
    took = time.perf_counter() - started
    if proc.returncode:
        sys.exit(f"mervo run in {folder} failed:\n{proc.stderr}")
    return took, json.loads((folder / "out" / "run.json").read_text())["counts"]


def values(out: Path) -> dict[str, bytes]:
    return {p.parent.relative_to(out).as_posix(): p.read_bytes() for p in sorted(out.glob("*/*/value.*"))}


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--assets", type=int, default=40)
    parser.add_argument("--work", type=float, default=0.2)
    parser.add_argument("--values", type=int, default=256, help="KiB per value, about")
    options = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp)
        cache = root / "cache"
        plain = root / "plain" / "proj"
        write_project(plain, options.assets, options.work, options.values)
        original = root / "alice" / "proj"
        shutil.copytree(plain, original)
        clone = root / "bob" / "work" / "proj"
        shutil.copytree(plain, clone)
        fallback = root / "carol" / "proj"
        shutil.copytree(plain, fallback)

        cold, cold_counts = run(plain)
        publishing, publish_counts = run(original, "--cache", str(cache))
        warm, warm_counts = run(clone, "--cache", str(cache))
        # Entries published without a key are ignored by a reader that holds one: all run again.
        ignored, ignored_counts = run(fallback, "--cache", str(cache), "--cache-readonly",
                                      env={"MERVO_CACHE_KEY": "another"})  # fmt: skip
        same = values(clone / "out") == values(original / "out") != {}
        size = sum(len(v) for v in values(original / "out").values())

    print(f"{options.assets} assets, about {options.work:.2f} s of work and {options.values} KiB of value each "
          f"({size / 2**20:.1f} MiB in all), on {os.cpu_count()} CPUs\n")
    print(f"{'run':<44} {'wall s':>8} {'x cold':>7}  jobs")
    for name, took, counts in (
        ("cold, no cache", cold, cold_counts),
        ("cold, publishing to an empty cache", publishing, publish_counts),
        ("fresh clone elsewhere, warm cache", warm, warm_counts),
        ("fresh clone, entries ignored (another key)", ignored, ignored_counts),
    ):
        print(f"{name:<44} {took:8.2f} {took / cold:6.2f}x  {counts}")
    print(f"\nthe clone's values byte-identical to the original's: {same}")
    print(f"clone / cold = {warm / cold:.2f}x (the goal: at most 0.2x)")


if __name__ == "__main__":
    main()
