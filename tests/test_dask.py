"""The Dask executor end to end, on clusters of two worker processes on loopback."""

import contextlib
import glob
import json
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time

import pytest
import support
from support import PROJECT, alive, mervo_script, run_record, start_mervo, statuses, wait_for

distributed = pytest.importorskip("distributed")

# Under the sanitizer stage, Dask's own processes end with an interpreter object or two
# still allocated, which the leak checker cannot tell from a leak of the extension's; the
# worker stubs that the cluster starts are the ones test_cli runs under it anyway.
pytestmark = [
    pytest.mark.e2e,
    pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""), reason="Dask's processes under the leak checker"),
]

FAILING = """
    from mervo import asset

    @asset()
    def bad():
        raise ValueError("no luck")

    @asset(inputs={"v": bad})
    def after_bad(v):
        return v
"""

# Kills the process that started the worker stub, which must be a Dask worker: never the
# orchestrator nor pytest. A marker makes it kill only once, so a rerun would succeed. With
# KILL_WHEN, only once that file exists.
KILLER = """
    import os, signal, time
    from mervo import asset, partitions

    @asset()
    def victim():
        guarded = {int(os.environ[k]) for k in ("GUARD_ORCHESTRATOR", "GUARD_PYTEST") if k in os.environ}
        if os.getppid() in guarded:
            raise RuntimeError("the worker stub runs in the orchestrator")
        try:
            os.close(os.open(os.environ["KILL_MARKER"], os.O_CREAT | os.O_EXCL))
        except FileExistsError:
            return "ran again"
        while "KILL_WHEN" in os.environ and not os.path.exists(os.environ["KILL_WHEN"]):
            time.sleep(0.05)
        dask_worker = os.getppid()  # the job's parent, or the Dask worker's pool that forked it
        with open(f"/proc/{dask_worker}/cmdline", "rb") as cmdline:
            if b"mervo.pool" in cmdline.read():
                with open(f"/proc/{dask_worker}/stat") as stat:
                    dask_worker = int(stat.read().rsplit(")", 1)[1].split()[1])
        os.kill(dask_worker, signal.SIGKILL)
        return "survived"

    @asset(inputs={"v": victim})
    def after_victim(v):  # the victim's path is the longer: it is handed over first
        return v

    @asset(partitions={"n": partitions([0, 1, 2, 3, 4, 5])})
    def bystander(n):
        time.sleep(0.3)
        return n
"""

# Runs the command with its own pid in the environment, for the killer's guard.
WRAPPER = "import os, sys; os.environ['GUARD_ORCHESTRATOR'] = str(os.getpid()); from mervo.cli import main; sys.exit(main())"


def mervo(root, *args, prelude=WRAPPER, **options):
    return support.mervo(root, *args, prelude=prelude, **options)


def output_files(out):
    """The files a reader sees in each job folder: the last good pair, the last failure."""
    shown = {}
    for job in {p.parent for p in out.glob("*/*/attempts")}:
        for name in ("value.json", "result.json", "failed/result.json"):
            if (job / name).exists():
                shown[(job / name).relative_to(out)] = (job / name).read_bytes()
    return shown


# The command treats the cluster's workers as apart from this machine: every file travels.
APART = "from mervo.executors import dask; dask.DaskExecutor._sees_files = lambda *_: False; " + WRAPPER


@pytest.mark.parametrize("prelude", [WRAPPER, APART], ids=["in place", "apart"])
def test_same_files_and_statuses_as_the_local_executor(user_modules, prelude):
    user_modules.write("proj", PROJECT)
    user_modules.write("failing", FAILING)
    # Characters that the result's "value_path" has to escape.
    out = user_modules.root / 'out "é" \\ \x01'
    local = mervo(user_modules.root, "run", "proj", "failing", "--out", str(out), "--jobs", "2")
    assert local.returncode == 1, local.stderr
    local_files, local_jobs = output_files(out), run_record(out)["jobs"]
    local_statuses = statuses(out)

    dask = mervo(user_modules.root, "run", "proj", "failing", "--out", str(out), "--jobs", "2", "--executor", "dask",
                 "--force", prelude=prelude)
    assert dask.returncode == 1, dask.stderr
    # The cluster's one line: its dashboard, on a free port (the default one may be another
    # cluster's, which used to add a warning here).
    dashboard = re.fullmatch(r"mervo: Dask dashboard at http://127\.0\.0\.1:(\d+)/status\n", dask.stderr)
    assert dashboard and int(dashboard.group(1)) != 8787, dask.stderr
    assert output_files(out) == local_files
    assert len(local_files) == 2 * 11 + 1  # the failed job leaves its failure record alone
    assert statuses(out) == local_statuses
    assert sorted(local_statuses.values()).count("skipped") == 1
    fields = ("asset", "partition", "status", "error", "exit_status", "folder")
    dask_jobs = run_record(out)["jobs"]
    assert [{k: j[k] for k in fields} for j in dask_jobs] == [{k: j[k] for k in fields} for j in local_jobs]
    assert all(j["duration"] > 0 for j in dask_jobs if j["status"] != "skipped")


def workers_import_from(monkeypatch, root):
    """The user's modules on the PYTHONPATH of Dask workers started here. Added to, not
    replaced: a checkout run through PYTHONPATH finds its own mervo there too."""
    monkeypatch.setenv("PYTHONPATH", os.pathsep.join(p for p in (str(root), os.environ.get("PYTHONPATH")) if p))


@pytest.fixture
def own_cluster(monkeypatch, user_modules):
    """A cluster of our own, with the scheduler's default retries: the user's modules are
    importable on its workers through PYTHONPATH, as on a real cluster."""
    workers_import_from(monkeypatch, user_modules.root)
    monkeypatch.setenv("GUARD_PYTEST", str(os.getpid()))
    with distributed.LocalCluster(
        n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1", dashboard_address="127.0.0.1:0"
    ) as cluster:
        yield cluster.scheduler_address


def processing(client):
    """Our tasks on each worker of the cluster, running or waiting there for a thread."""
    return client.run_on_scheduler(lambda dask_scheduler: [
        [str(ts.key) for ts in ws.processing if str(ts.key).startswith("mervo-")]
        for ws in dask_scheduler.workers.values()
    ])  # fmt: skip


@pytest.mark.parametrize("where", ["local cluster", "--scheduler"])
def test_a_dask_worker_killed_during_a_job_fails_that_job(user_modules, tmp_path, monkeypatch, request, where):
    """Only that job: on our own cluster the worker dies while jobs wait on it for its thread,
    and those run elsewhere."""
    user_modules.write("killer", KILLER)
    monkeypatch.setenv("KILL_MARKER", str(tmp_path / "killed"))  # before our cluster starts
    out, kill = user_modules.root / "out", tmp_path / "kill"
    args = ["run", "killer", "--out", str(out), "--executor", "dask"]
    if where == "local cluster":
        result = mervo(user_modules.root, *args, timeout=60)
    else:
        monkeypatch.setenv("KILL_WHEN", str(kill))
        address = request.getfixturevalue("own_cluster")
        proc = start_mervo(user_modules.root, *args, "--scheduler", address)
        try:
            with distributed.Client(address, set_as_default=False) as client:
                def victim_has_company():  # it runs, and others wait on its worker
                    started = (tmp_path / "killed").exists()
                    return started and any(len(keys) > 1 and any("victim" in k for k in keys) for keys in processing(client))

                wait_for(victim_has_company, timeout=60, proc=proc)
            kill.touch()
            stdout, stderr = proc.communicate(timeout=60)
        finally:
            proc.kill()
        result = subprocess.CompletedProcess(proc.args, proc.returncode, stdout, stderr)
    assert result.returncode == 1, result.stdout + result.stderr
    assert (tmp_path / "killed").exists()
    jobs = {j["asset"].rsplit(":", 1)[-1] + (j["partition"] or ""): j for j in run_record(out)["jobs"]}
    assert [j["status"] for name, j in jobs.items() if name.startswith("bystander")] == ["ok"] * 6
    victim = jobs["victim"]
    assert victim["status"] == "failed", victim
    assert victim["error"].startswith("could not run the worker: the Dask worker running it died (tcp://127.0.0.1:")
    assert not (out / "killer.victim" / "_" / "result.json").exists()  # never succeeded
    # nothing of the killed Dask worker is left: its job folder was cleared away
    left = [p for p in glob.glob(os.path.join(tempfile.gettempdir(), "mervo-job-*-*"))
            if not os.path.exists(f"/proc/{p.split('mervo-job-')[1].split('-')[0]}")]
    assert left == []


def test_ctrl_c_cancels_the_running_jobs(user_modules, tmp_path):
    user_modules.write(
        "slow",
        """
        import os, time
        from mervo import asset

        @asset()
        def slow():
            with open(os.environ["PID_FILE"] + ".part", "w") as f:
                f.write(str(os.getpid()))
            os.replace(os.environ["PID_FILE"] + ".part", os.environ["PID_FILE"])
            time.sleep(60)
        """,
    )
    out = user_modules.root / "out"
    pid_file = tmp_path / "pid"
    proc = start_mervo(user_modules.root, "run", "slow", "--out", out, "--executor", "dask",
                       env={"PID_FILE": str(pid_file)})
    try:
        wait_for(pid_file.exists, timeout=30, proc=proc)  # the job's stub has started
        stub = int(pid_file.read_text())
        proc.send_signal(signal.SIGINT)
        _, stderr = proc.communicate(timeout=30)
    finally:
        proc.kill()
    assert proc.returncode == 130, stderr
    record = run_record(out)
    assert record["interrupted"] is True and record["jobs"][0]["status"] == "cancelled"
    # the worker stub on the Dask worker was stopped, not left to run on
    wait_for(lambda: not alive(stub), timeout=10)


@pytest.fixture
def refusing_port():
    """A loopback port that refuses connections: bound here, never listened on, so that no
    other process can take it during the test."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        yield s.getsockname()[1]


@pytest.mark.parametrize(
    "args, prelude, message",
    [
        (
            ["--executor", "dask"],
            "import sys; sys.modules['distributed'] = None; from mervo.cli import main; sys.exit(main())",
            "mervo: error: --executor dask needs the optional extra: pip install 'mervo[dask]'",
        ),
        (
            ["--executor", "dask", "--scheduler", "tcp://127.0.0.1:{port}"],
            WRAPPER,
            "mervo: error: cannot reach the Dask scheduler at tcp://127.0.0.1:{port}: ",
        ),
        (["--scheduler", "tcp://127.0.0.1:{port}"], WRAPPER, "mervo: error: --scheduler needs --executor dask"),
    ],
)
def test_refused_in_one_line_before_any_job(user_modules, refusing_port, args, prelude, message):
    user_modules.write("proj", PROJECT)
    out = user_modules.root / "out"
    port = refusing_port
    args = [a.format(port=port) for a in args]
    env = {"DASK_DISTRIBUTED__COMM__TIMEOUTS__CONNECT": "1s"}
    result = mervo(user_modules.root, "run", "proj", "--out", str(out), *args, env=env, prelude=prelude)
    assert result.returncode == 1
    assert result.stderr.startswith(message.format(port=port)) and result.stderr.count("\n") == 1, result.stderr
    assert result.stdout == "" and not out.exists()


def _scheduler_address(scheduler_file):
    try:
        return json.loads(scheduler_file.read_text())["address"]
    except (OSError, ValueError, KeyError):  # not written yet, or half
        return None


@contextlib.contextmanager
def listening(kind):
    """A loopback port where no scheduler answers: "refused" (nothing listens), "http" (a web
    server, waiting for a request line that the Dask handshake never ends), "replying" (a
    server that answers anything at once with an HTTP error, as a dashboard may)."""
    import http.server
    import socketserver
    import threading

    class Reply(socketserver.BaseRequestHandler):
        def handle(self):
            self.request.recv(1024)
            self.request.sendall(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n")

    if kind == "refused":  # bound, never listened on: nothing else can take it meanwhile
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            yield s.getsockname()[1]
        return
    server = (http.server.ThreadingHTTPServer(("127.0.0.1", 0), http.server.BaseHTTPRequestHandler) if kind == "http"
              else socketserver.ThreadingTCPServer(("127.0.0.1", 0), Reply))  # fmt: skip
    server.daemon_threads = True
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield server.server_address[1]
    finally:
        server.shutdown()
        server.server_close()


# The connect timeout: long where the answer must come at once, short where only a timeout can tell.
@pytest.mark.parametrize("kind, timeout", [("refused", "600s"), ("replying", "600s"), ("http", "2s")])
def test_an_address_where_no_scheduler_answers_is_one_line(user_modules, kind, timeout):
    user_modules.write("proj", PROJECT)
    with listening(kind) as port:
        code, stdout, stderr = mervo_script(user_modules.root, "run", "proj", "--out", "out", "--executor", "dask",
                                            "--scheduler", f"tcp://127.0.0.1:{port}", timeout=60,
                                            env={"DASK_DISTRIBUTED__COMM__TIMEOUTS__CONNECT": timeout})  # fmt: skip
    assert code == 1 and stdout == b"" and stderr.count(b"\n") == 1, stderr
    assert stderr.startswith(f"mervo: error: cannot reach the Dask scheduler at tcp://127.0.0.1:{port}: ".encode())
    assert not (user_modules.root / "out").exists()


def test_a_run_with_every_job_fresh_starts_no_cluster(user_modules):
    user_modules.write("proj", PROJECT)
    out = user_modules.root / "out"
    assert mervo(user_modules.root, "run", "proj", "--out", str(out)).returncode == 0  # local workers
    no_cluster = "import sys, distributed; distributed.LocalCluster = None; from mervo import cli; sys.exit(cli.main())"
    result = mervo(user_modules.root, "run", "proj", "--out", str(out), "--executor", "dask", prelude=no_cluster)
    assert result.returncode == 0, result.stderr
    assert set(statuses(out).values()) == {"fresh"}


COUNTED = """
    import os
    from mervo import asset, partitions

    with open(os.environ["IMPORTS_LOG"], "a") as log:
        log.write(f"{os.getpid()}\\n")

    @asset(partitions={"n": partitions(list(range(8)))})
    def cell(n):
        print(f"cell {n} says hi")
        return n
"""


@pytest.mark.parametrize("isolation", ["fork", "spawn"])
def test_a_task_does_not_import_the_project_again(user_modules, tmp_path, monkeypatch, isolation):
    """Each Dask worker process imports the project once for the run (its pool forks a child
    per task), unless each job is to start a fresh interpreter; each job's output still comes
    back as its own log."""
    imports = tmp_path / "imports"
    monkeypatch.setenv("IMPORTS_LOG", str(imports))
    user_modules.write("counted", COUNTED)
    out = user_modules.root / "out"
    result = mervo(user_modules.root, "run", "counted", "--out", str(out), "--executor", "dask", "--jobs", "2",
                   "--isolation", isolation)  # fmt: skip
    assert result.returncode == 0, result.stdout + result.stderr
    imported = len(imports.read_text().split())
    if isolation == "fork":
        assert imported <= 1 + 2  # the command, and each of the two Dask workers
    else:
        assert imported == 1 + 8  # the command, and each job
    for n in range(8):
        assert (out / "counted.cell" / str(n) / "log.txt").read_text() == f"cell {n} says hi\n"


POOL_KILLER = """
    import os, signal
    from mervo import asset, partitions

    @asset(partitions={"n": partitions(list(range(4)))})
    def cell(n):
        if n == 0:
            with open(f"/proc/{os.getppid()}/cmdline", "rb") as cmdline:
                assert b"mervo.pool" in cmdline.read(), "not forked from a pool"
            os.kill(os.getppid(), signal.SIGKILL)
            signal.pause()  # ended with its pool
        return n
"""


def test_a_pool_killed_on_a_dask_worker_fails_its_job_and_the_next_jobs_get_another(user_modules):
    user_modules.write("poolkill", POOL_KILLER)
    out = user_modules.root / "out"
    result = mervo(user_modules.root, "run", "poolkill", "--out", str(out), "--executor", "dask", "--jobs", "1",
                   timeout=60)  # fmt: skip
    assert result.returncode == 1, result.stdout + result.stderr
    jobs = {j["partition"]: j for j in run_record(out)["jobs"]}
    assert jobs["0"]["error"] == "could not run the worker: the worker pool on this Dask worker ended while the job ran"
    assert [jobs[k]["status"] for k in "123"] == ["ok"] * 3


def test_losing_the_scheduler_settles_every_job(user_modules, tmp_path, monkeypatch):
    user_modules.write(
        "steady",
        "import os, time\nfrom mervo import asset\n"
        + "".join(
            f"@asset()\ndef s{i}():\n    open(os.environ['STARTED'], 'a').write('x')\n    time.sleep(1)\n    return {i}\n"
            for i in range(6)
        ),
    )
    started_file = tmp_path / "started"
    workers_import_from(monkeypatch, user_modules.root)
    monkeypatch.setenv("STARTED", str(started_file))  # the Dask worker's environment
    # Free ports, read back from the scheduler file: no port chosen here can be taken meanwhile.
    scheduler_file = tmp_path / "scheduler.json"
    scheduler = subprocess.Popen([sys.executable, "-m", "distributed.cli.dask_scheduler", "--host", "127.0.0.1",
                                  "--port", "0", "--dashboard-address", "127.0.0.1:0",
                                  "--scheduler-file", str(scheduler_file)], stderr=subprocess.DEVNULL)
    worker = subprocess.Popen([sys.executable, "-m", "distributed.cli.dask_worker", "--scheduler-file",
                               str(scheduler_file), "--nthreads", "1", "--no-dashboard"], stderr=subprocess.DEVNULL)
    out = user_modules.root / "out"
    try:
        wait_for(lambda: _scheduler_address(scheduler_file), timeout=60, proc=scheduler)
        address = _scheduler_address(scheduler_file)
        env = {"DASK_DISTRIBUTED__COMM__TIMEOUTS__CONNECT": "3s"}
        proc = start_mervo(user_modules.root, "run", "steady", "--out", out, "--executor", "dask",
                           "--scheduler", address, "--jobs", "1", env=env)
        wait_for(started_file.exists, timeout=60, proc=proc)
        scheduler.kill()
        # Ends by itself once the client gives up reconnecting (the timeout is only a guard
        # against a hang, not a measure of speed).
        proc.communicate(timeout=120)
        assert proc.returncode == 1
        record = run_record(out)
        assert record["state"] == "finished" and not record["ok"]
        assert {j["status"] for j in record["jobs"]} <= {"ok", "failed"}
        assert any("lost the Dask scheduler" in (j["error"] or "") for j in record["jobs"])
    finally:
        for p in (scheduler, worker):
            p.kill()
            p.wait()


def test_values_of_other_formats_travel_with_the_tasks(user_modules):
    pytest.importorskip("pyarrow")
    user_modules.write(
        "frames",
        """
        import pandas as pd
        from mervo import asset, partitions

        @asset(serializer="parquet")
        def table():
            return pd.DataFrame({"region": ["EU", "US"], "sales": [1.5, 2.5]})

        @asset(serializer="pickle", inputs={"t": table}, partitions={"region": partitions(["EU", "US"])})
        def total(t, region):
            return (type(t).__name__, float(t[t.region == region].sales.sum()))
        """,
    )
    out = user_modules.root / "out"
    result = mervo(user_modules.root, "run", "frames", "--out", str(out), "--executor", "dask", "--jobs", "2")
    assert result.returncode == 0, result.stdout + result.stderr
    import mervo as mv

    assert [mv.load(out, "frames.total", r) for r in ("EU", "US")] == [("DataFrame", 1.5), ("DataFrame", 2.5)]
    assert json.loads((out / "frames.table" / "_" / "result.json").read_text())["value_path"] == str(
        out / "frames.table" / "_" / "value.parquet")


def test_retries_timeouts_and_memory_limits_hold_on_dask(user_modules, tmp_path):
    user_modules.write(
        "controlled",
        """
        import os, time
        import mervo
        from mervo import asset

        @mervo.policy(retries=2, backoff=0)
        @asset()
        def flaky():
            tries = os.path.join(os.environ["TRIES"], str(len(os.listdir(os.environ["TRIES"]))))
            open(tries, "w").close()
            if len(os.listdir(os.environ["TRIES"])) < 3:
                raise ConnectionError("try again")
            return "third time"

        @mervo.policy(timeout=1)
        @asset()
        def stuck():
            time.sleep(120)

        @mervo.policy(memory="200M")
        @asset()
        def hungry():
            return len(bytearray(400 * 2**20))
        """,
    )
    (tmp_path / "tries").mkdir()
    out = user_modules.root / "out"
    result = mervo(user_modules.root, "run", "controlled", "--out", str(out), "--executor", "dask", "--jobs", "3",
                   env={"TRIES": str(tmp_path / "tries")})
    assert result.returncode == 1, result.stdout + result.stderr
    jobs = {j["label"]: j for j in run_record(out)["jobs"]}
    assert (jobs["controlled.flaky"]["status"], jobs["controlled.flaky"]["tries"]) == ("ok", 3)
    assert jobs["controlled.stuck"]["error"] == "timed out after 1 s"
    assert jobs["controlled.hungry"]["error"] == "exceeded its memory limit of 200M (MemoryError)"


QUEUED = """
    import os, time
    import mervo
    from mervo import asset, partitions

    def running(name):
        # A marker per running job; how many there are, this one's included, goes to the log.
        marker = os.path.join(os.environ["RUNNING"], name)
        open(marker, "w").close()
        with open(os.environ["AT_ONCE"], "a") as log:
            log.write(f"{len(os.listdir(os.environ['RUNNING']))}\\n")
        return marker

    @asset(partitions={"n": partitions([0, 1])})
    def holder(n):
        marker = running(f"holder{n}")
        while not os.path.exists(os.environ["RELEASE"]):
            time.sleep(0.05)
        os.remove(marker)

    @asset(inputs={"h": holder})
    def after(h):  # the holders' paths are the longer: they are handed over first
        return h

    @mervo.policy(timeout=2)
    @asset(partitions={"n": partitions([0, 1, 2])})
    def quick(n):
        marker = running(f"quick{n}")
        time.sleep(0.2)
        os.remove(marker)
        return n
"""


def test_tasks_wait_on_the_cluster_yet_never_more_run_than_its_threads(user_modules, tmp_path, monkeypatch, request):
    """Without --jobs, the next tasks are on the cluster while its threads are busy, but Dask
    runs no more of them at once than it has threads (two), and a queued job's timeout counts
    from its start: the quick jobs wait longer than their timeout behind the two holders."""
    user_modules.write("queued", QUEUED)
    (tmp_path / "running").mkdir()
    at_once, release = tmp_path / "at_once", tmp_path / "release"
    for name, path in (("RUNNING", tmp_path / "running"), ("AT_ONCE", at_once), ("RELEASE", release)):
        monkeypatch.setenv(name, str(path))  # before our cluster starts
    address = request.getfixturevalue("own_cluster")
    out = user_modules.root / "out"
    proc = start_mervo(user_modules.root, "run", "queued", "--out", out, "--executor", "dask", "--scheduler", address)
    try:
        with distributed.Client(address, set_as_default=False) as client:
            def submitted():
                keys = client.run_on_scheduler(lambda dask_scheduler: list(dask_scheduler.tasks))
                return sum(str(key).startswith("mervo-") for key in keys)

            wait_for(lambda: at_once.exists() and submitted() > 2, timeout=60, proc=proc)
        time.sleep(3)  # past the quick jobs' timeout, while they wait
        release.touch()
        _, stderr = proc.communicate(timeout=120)
    finally:
        proc.kill()
    assert proc.returncode == 0, stderr
    assert set(statuses(out).values()) == {"ok"}
    counts = at_once.read_text().split()
    assert len(counts) == 5 and max(counts) == "2", counts  # the holders and the quick ones, two at a time
