"""The half of the Dask executor that runs on Dask workers: one worker stub per task.

Dask workers import this module by name: it uses only the standard library (and mervo's
stdlib-only helpers), so the orchestrator's extras are all that workers need besides mervo.
"""

from __future__ import annotations

import glob
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

from .._fs import trim_middle
from .._process import PARENT_ENV, kill_group
from ..jobs import RESULT, TRACEBACK

__all__ = ["kill_run", "run_job", "sweep_orphans"]

_live: dict[str, set[subprocess.Popen]] = {}  # run id -> worker stubs running on this Dask worker
_cancelled_runs: set[str] = set()
_live_lock = threading.Lock()


OUTPUT_LIMIT = 1024 * 1024  # bytes of worker output sent back: the first and last half


def sweep_orphans() -> None:
    """Removes the job folders of Dask worker processes on this host that have died."""
    for path in glob.glob(os.path.join(tempfile.gettempdir(), "mervo-job-*-*")):
        try:
            pid = int(os.path.basename(path).split("-")[2])
        except (IndexError, ValueError):
            continue
        if pid != os.getpid() and not os.path.exists(f"/proc/{pid}"):
            shutil.rmtree(path, ignore_errors=True)


def run_job(run_id: str, spec: dict, input_files: dict, python_path: str | None) -> dict:
    """Runs one worker stub in a private temporary folder and returns what it left there.

    `input_files` holds the bytes of upstream value files by their path in `spec`: without a
    shared file system they travel with the task, and are written here first.
    """
    sweep_orphans()
    # The folder names this process, so that a later job can clear it away if we are killed.
    with tempfile.TemporaryDirectory(prefix=f"mervo-job-{os.getpid()}-") as tmp:
        folder = os.path.join(tmp, "out")
        os.mkdir(folder)
        spec = dict(spec, output_dir=folder, traceback=os.path.join(folder, TRACEBACK) if spec.get("traceback") else None)
        if input_files:
            local = {}
            for n, (path, data) in enumerate(input_files.items()):
                local[path] = os.path.join(tmp, f"input-{n}{Path(path).suffix}")
                with open(local[path], "wb") as sink:
                    sink.write(data)

            def moved(entry):
                if "fan_in" in entry:
                    return {"fan_in": {k: moved(v) for k, v in entry["fan_in"].items()}}
                return dict(entry, path=local[entry["path"]])

            spec["inputs"] = {p: moved(e) for p, e in spec["inputs"].items()}
        env = dict(os.environ)
        # The stub ends with this Dask worker process, even when that is killed outright.
        env[PARENT_ENV] = str(os.getpid())
        if python_path:
            env["PYTHONPATH"] = os.pathsep.join(p for p in (python_path, env.get("PYTHONPATH")) if p)
        argv = [sys.executable, "-m", "mervo.worker", "--job", "-"]
        started = time.perf_counter()
        with _live_lock:
            if run_id in _cancelled_runs:
                raise RuntimeError("cancelled")
            proc = subprocess.Popen(
                argv, cwd=tmp, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                start_new_session=True,
            )  # fmt: skip
            _live.setdefault(run_id, set()).add(proc)
        try:
            output, _ = proc.communicate(json.dumps(spec, ensure_ascii=False).encode("utf-8"))
        finally:
            with _live_lock:
                _live.get(run_id, set()).discard(proc)
            kill_group(proc.pid)  # whatever the stub left running ends with it
        duration = time.perf_counter() - started
        files = {}
        for name in os.listdir(folder):
            if name in (RESULT, TRACEBACK) or name.startswith("value."):
                with open(os.path.join(folder, name), "rb") as source:
                    files[name] = source.read()
        return {
            "exit_status": proc.returncode,
            "duration": duration,
            "output": trim_middle(output, OUTPUT_LIMIT),
            "folder": folder,
            "files": files,
        }


def kill_run(run_id: str) -> int:
    """Stops the worker stubs of a cancelled run on this Dask worker (through Client.run)."""
    with _live_lock:
        _cancelled_runs.add(run_id)
        procs = _live.pop(run_id, set())
    for proc in procs:
        kill_group(proc.pid)
    return len(procs)
