"""The half of the Dask executor that runs on Dask workers: one worker stub per task.

Dask workers import this module by name: it uses only the standard library (and mervo's
stdlib-only helpers), so the orchestrator's extras are all that workers need besides mervo.
"""

from __future__ import annotations

import glob
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

from .._fs import trim_middle
from .._process import PARENT_ENV, kill_group

__all__ = ["kill_run", "run_task", "stop_job", "sweep_orphans"]

_live: dict[str, dict[str, subprocess.Popen]] = {}  # run id -> job name -> its stub running on this Dask worker
_cancelled_runs: set[str] = set()
_stopped: set[tuple[str, str]] = set()  # (run id, job name) stopped before it started here: it never will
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


def run_task(run_id: str, spec: dict, input_files: dict, python_path: str | None, name: str = "") -> dict:
    """Runs one worker stub in a private temporary folder and returns every file it left in
    its job's folder there, its output and exit status (for `jobs.arrive`).

    `spec` and `input_files` are what `jobs.travelling` gave: the job, whose folder and
    upstream files are named relative to the temporary folder, and those files' bytes. Without
    a shared file system they travel with the task, and are written here first. `name` is
    the job's, for `stop_job`.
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
            if (run_id, name) in _stopped:  # timed out while it waited for this Dask worker
                return {"exit_status": -signal.SIGTERM, "duration": 0.0, "output": b"", "files": {}}
            proc = subprocess.Popen(
                argv, cwd=tmp, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                start_new_session=True,
            )  # fmt: skip
            _live.setdefault(run_id, {})[name] = proc
        try:
            output, _ = proc.communicate(json.dumps(spec, ensure_ascii=False).encode("utf-8"))
        finally:
            with _live_lock:
                _live.get(run_id, {}).pop(name, None)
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
        procs = list(_live.pop(run_id, {}).values())
    for proc in procs:
        kill_group(proc.pid)
    return len(procs)


def stop_job(run_id: str, name: str, grace: float) -> bool:
    """Stops one job's stub on this Dask worker, its timeout reached (through Client.run):
    SIGTERM to its process group, SIGKILL after `grace` seconds. A job not running here is
    kept from starting here."""
    with _live_lock:
        proc = _live.get(run_id, {}).get(name)
        if proc is None:
            _stopped.add((run_id, name))
            return False
        kill_group(proc.pid, signal.SIGTERM)
    timer = threading.Timer(grace, _kill_if_running, (run_id, name, proc))
    timer.daemon = True
    timer.start()
    return True


def _kill_if_running(run_id: str, name: str, proc: subprocess.Popen) -> None:
    with _live_lock:
        if _live.get(run_id, {}).get(name) is proc:
            kill_group(proc.pid)
