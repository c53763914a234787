"""Values on object storage: the command's peak memory does not grow with the values.

Usage: python bench/bench_stores.py [--parts N] [--small MB] [--large MB] [--workers N]

Starts a local S3 server (moto's server mode, on a free port of 127.0.0.1) and, in one run,
materialises N parquet partitions through a Dask LocalCluster with `--out s3://...`, once
with values totalling --small MB (default 100) and once totalling --large MB (default 1000).
Each value is a DataFrame of random floats, so parquet cannot shrink it. Printed side by side:
the command's own peak resident memory (VmHWM of its process, not of the Dask workers) and
wall time for both, and their ratio. Needs `mervo[dask,s3,parquet]` and `moto[server]`.
"""

from __future__ import annotations

import argparse
import logging
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

PEAK = (
    "import sys; from mervo.cli import main; s = main(); "
    "print('PEAK', [l.split()[1] for l in open('/proc/self/status') if l.startswith('VmHWM')][0], "
    "file=sys.stderr); sys.exit(s)"
)

PROJECT = """
import numpy as np
import pandas as pd
from mervo import asset, partitions

@asset(partitions={{"n": partitions([str(i) for i in range({parts})])}}, serializer="parquet")
def block(n):
    rows = {rows}
    return pd.DataFrame(np.random.default_rng(int(n)).random((rows, 8)), columns=list("abcdefgh"))

@asset(inputs={{"blocks": block}}, serializer="json")
def total(blocks):
    return {{key: float(frame["a"].sum()) for key, frame in blocks.items()}}
"""


def run(folder: Path, megabytes: int, parts: int, workers: int, env: dict, bucket: str) -> tuple[float, float]:
    rows = megabytes * 1024 * 1024 // parts // 64  # 8 float64 columns: 64 bytes a row
    project = folder / f"p{megabytes}"
    project.mkdir()
    (project / "flows.py").write_text(PROJECT.format(parts=parts, rows=rows))
    argv = [sys.executable, "-c", PEAK, "run", "flows", "--out", f"s3://{bucket}/out{megabytes}", "--executor",
            "dask", "--jobs", str(workers), "--no-report"]  # fmt: skip
    started = time.perf_counter()
    done = subprocess.run(argv, cwd=project, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, env=env)
    wall = time.perf_counter() - started
    if done.returncode != 0:
        sys.exit(f"the run of {megabytes} MB failed:\n{done.stderr}")
    return int(done.stderr.rsplit("PEAK ", 1)[1].split()[0]) / 1024, wall


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--parts", type=int, default=10)
    parser.add_argument("--small", type=int, default=100, help="MB of values in the smaller run")
    parser.add_argument("--large", type=int, default=1000, help="MB of values in the larger run")
    parser.add_argument("--workers", type=int, default=2)
    args = parser.parse_args()
    try:
        import s3fs
        from moto.server import ThreadedMotoServer
    except ImportError as exc:
        sys.exit(f"needs moto[server] and s3fs: {exc}")
    logging.getLogger("werkzeug").setLevel(logging.ERROR)
    server = ThreadedMotoServer(ip_address="127.0.0.1", port=0, verbose=False)
    server.start()
    host, port = server.get_host_and_port()
    env = {**os.environ, "AWS_ENDPOINT_URL": f"http://{host}:{port}", "AWS_ACCESS_KEY_ID": "bench",
           "AWS_SECRET_ACCESS_KEY": "bench", "AWS_DEFAULT_REGION": "us-east-1"}  # fmt: skip
    s3fs.S3FileSystem(key="bench", secret="bench", endpoint_url=env["AWS_ENDPOINT_URL"]).mkdir("bench")
    try:
        with tempfile.TemporaryDirectory(prefix="mervo-bench-stores-") as tmp:
            figures = {size: run(Path(tmp), size, args.parts, args.workers, env, "bench")
                       for size in (args.small, args.large)}  # fmt: skip
    finally:
        server.stop()
    (small_peak, small_wall), (large_peak, large_wall) = figures[args.small], figures[args.large]
    print(f"{args.parts} parquet partitions through a Dask LocalCluster of {args.workers} workers, --out s3:// "
          "(a local S3 server):")
    print(f"  {args.small:>6} MB of values: the command's peak memory {small_peak:6.0f} MiB, wall {small_wall:6.1f} s")
    print(f"  {args.large:>6} MB of values: the command's peak memory {large_peak:6.0f} MiB, wall {large_wall:6.1f} s")
    print(f"  peak memory {large_peak / small_peak:.2f}x for {args.large / args.small:.0f}x the bytes")


if __name__ == "__main__":
    main()
