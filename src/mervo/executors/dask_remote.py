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

from .._fs import trim_middle
from .._process import PARENT_ENV, kill_group

__all__ = ["kill_run", "run_task", "sweep_orphans"]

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


def run_task(run_id: str, spec: dict, input_files: dict, python_path: str | None) -> dict:
    """Runs one worker stub in a private temporary folder and returns every file it left in
    its job's folder there, its output and exit status (for `jobs.arrive`).

    `spec` and `input_files` are what `jobs.travelling` gave: the job, whose folder and
    upstream files are named relative to the temporary folder, and those files' bytes. Without
    a shared file system they travel with the task, and are written here first.
    """
    sweep_orphans()
    # The folder names this process, so that a later job can clear it away if we are killed.
    with tempfile.TemporaryDirectory(prefix=f"mervo-job-{os.getpid()}-") as tmp:
        for name, data in input_files.items():
            with open(os.path.join(tmp, name), "wb") as sink:
                sink.write(data)
        folder = os.path.join(tmp, spec["folder"])
        os.mkdir(folder)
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
        for entry in os.scandir(folder):
            if entry.is_file(follow_symlinks=False):
                with open(entry.path, "rb") as source:
                    files[entry.name] = source.read()
        return {"exit_status": proc.returncode, "duration": duration, "output": trim_middle(output, OUTPUT_LIMIT),
                "files": files}  # fmt: skip


def kill_run(run_id: str) -> int:
    """Stops the worker stubs of a cancelled run on this Dask worker (through Client.run)."""
    with _live_lock:
        _cancelled_runs.add(run_id)
        procs = _live.pop(run_id, set())
    for proc in procs:
        kill_group(proc.pid)
    return len(procs)
