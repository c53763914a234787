"""Run controls: `@mervo.policy` and the run's defaults (retries, timeouts, memory limits,
pools). The scheduler's side runs in this process with a fake executor; only killing and
memory limits start real workers."""

import io
import signal
import sys
from pathlib import Path

import pytest
from support import (FakeClock, FakeExecutor, alive, asset_record, failing_first, job_label, mervo_script, plan_of,
                     run_record, schedule)

import mervo
from mervo import api, cli
from mervo.controls import Controls
from mervo.discover import discover
from mervo.history import History
from mervo.html_report import build_model
from mervo.report import PlainReporter
from mervo.runner import Interrupted, JobStatus
from mervo.status import history_rows

# --- declaring them


def test_policies_stack_in_either_order_and_discovery_reports_them(user_modules):
    user_modules.write("flows", """
        import mervo
        from mervo import asset

        @mervo.policy(retries=2, memory="200M")
        @asset()
        def above():
            return 1

        @asset()
        @mervo.policy(timeout=3, pool="db")
        @mervo.policy(retries=1, backoff=0)
        def below():
            return 2

        @asset()
        def plain():
            return 3
    """)
    document = discover(["flows"])
    assert {a["attribute"]: a.get("policy") for a in document["assets"]} == {
        "above": {"retries": 2, "memory": 200 * 2**20},
        "below": {"retries": 1, "backoff": 0.0, "timeout": 3.0, "pool": "db"},
        "plain": None,
    }


BAD_POLICIES = [
    ("retries=-1", "policy(retries=...): expected a whole number ≥ 0, got -1"),
    ("retries=True", "policy(retries=...): expected a whole number ≥ 0, got True"),
    ("timeout=0", "policy(timeout=...): expected a number of seconds > 0, got 0"),
    ("backoff='1s'", "policy(backoff=...): expected a number of seconds ≥ 0, got '1s'"),
    ("memory='lots'", "policy(memory=...): expected a size such as '512M' or '2G', got 'lots'"),
    ("pool=''", "policy(pool=...): expected a pool name (without '='), got ''"),
    ("retries=1)(None", "@policy(...) goes on an asset's function, not on NoneType"),
]


@pytest.mark.parametrize("given, message", BAD_POLICIES)
def test_a_bad_policy_is_one_line_at_the_users_line(user_modules, given, message):
    path = user_modules.write("bad", f"import mervo\n\n@mervo.policy({given})\ndef f():\n    pass\n")
    (error,) = discover(["bad"])["errors"]
    line = 3  # the decorator's line, on every version: discovery finds it in the source
    assert (error["error"], error["file"], error["line"], error["traceback"]) == (message, str(path.resolve()), line, "")


@pytest.mark.parametrize(
    "args, message",
    [
        (["--retries", "1.5"], "argument --retries: expected a whole number ≥ 0, got '1.5'"),
        (["--timeout", "-2"], "argument --timeout: expected a number of seconds > 0, got '-2'"),
        (["--memory", "2X"], "argument --memory: expected a size such as '512M' or '2G', got '2X'"),
        (["--pool", "db"], "argument --pool: expected NAME=LIMIT, LIMIT a whole number ≥ 1, got 'db'"),
        (["--pool", "db=0"], "argument --pool: expected NAME=LIMIT, LIMIT a whole number ≥ 1, got 'db=0'"),
    ],
)
def test_bad_run_defaults_on_the_command_line(capsys, args, message):
    with pytest.raises(SystemExit):
        cli.build_parser().parse_args(["run", "flows", *args])
    assert capsys.readouterr().err.splitlines()[-1] == f"mervo run: error: {message}"


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"retries": -1}, "retries=...: expected a whole number ≥ 0, got -1"),
        ({"memory": "2X"}, "memory=...: expected a size such as '512M' or '2G', got '2X'"),
        ({"pools": {"db": 0}}, "pools=...: the limit of 'db' must be a whole number ≥ 1, got 0"),
    ],
)
def test_bad_run_defaults_from_python(tmp_path, kwargs, message):
    with pytest.raises(api.MervoError) as caught:
        mervo.run(["no_such_module"], tmp_path / "out", **kwargs)
    assert str(caught.value) == message


# --- retries


@pytest.mark.parametrize(
    "retries, backoff, random, waits, status",
    [
        (2, 1.0, 0.5, [1.0, 2.0], "ok"),  # succeeds on its third try
        (1, 1.0, 0.5, [1.0], "failed"),  # its second try is its last
        (2, 0.5, 0.0, [0.4, 0.8], "ok"),  # the jitter takes up to a fifth off, or adds it
    ],
)
def test_a_flaky_job_is_tried_again_after_growing_waits(tmp_path, retries, backoff, random, waits, status):
    out = tmp_path / "out"
    plan = plan_of(asset_record("flaky", policy={"retries": retries, "backoff": backoff}), asset_record("steady"))
    executor, clock, shown = FakeExecutor(failing_first(2), slots=1), FakeClock(random), io.StringIO()
    schedule(plan, out, executor, clock=clock, history=True, reporter=PlainReporter(shown))
    assert clock.waits == pytest.approx(waits)
    # the sibling ran while the flaky job waited; it never waited itself
    assert executor.started == ["flows.flaky", "flows.steady"] + ["flows.flaky"] * len(waits)
    job = run_record(out)["jobs"][0]
    assert (job["status"], job["tries"]) == (status, len(waits) + 1)
    assert job["error"] == (None if status == "ok" else "ValueError: flaky 2")
    earlier = job["failed_tries"]
    assert [t["error"] for t in earlier] == [f"ValueError: flaky {n}" for n in range(1, 1 + len(earlier))]
    # each try its own attempt folder, kept: the failed ones for their logs and tracebacks
    folders = {t["attempt"] for t in earlier} | {job["attempt"]}
    assert len(folders) == len(waits) + 1 and all(Path(f).is_dir() for f in folders)
    # the record in the terminal, the history and the report
    lines = shown.getvalue().splitlines()
    assert sum("retry   flows.flaky: try" in line for line in lines) == len(waits)
    assert any(line.startswith(f"[2/2] {status}") and f"flows.flaky (0.00s) after {len(waits) + 1} tries" in line
               for line in lines)
    with History.open(out, write=False) as history:
        _, rows = history_rows(history, history.runs(limit=1)[0]["id"])
    assert [row[2:4] for row in rows[:1 + len(waits)]] == [(status, str(len(waits) + 1))] + \
        [(f"try {n}", "") for n in range(1, 1 + len(waits))]
    model = build_model(plan, out, "t", run_record(out))
    assert model["assets"][0]["jobs"][0]["failed_tries"] == [t["error"] for t in earlier]


def test_a_job_stopped_by_its_timeout_is_retried_like_any_failure(tmp_path):
    plan = plan_of(asset_record("stuck", policy={"timeout": 5, "retries": 1}), asset_record("quick"))
    executor, clock = FakeExecutor(slots=2, hangs=["flows.stuck"]), FakeClock()
    result = schedule(plan, tmp_path / "out", executor, clock=clock)
    stuck = result.jobs["flows.stuck"]
    assert result.ok and executor.started == ["flows.stuck", "flows.quick", "flows.stuck"]
    assert clock.waits == [5.0, 1.0]  # its timeout, then the wait before the retry
    assert (stuck.tries, stuck.failed_tries[0]["error"]) == (2, "timed out after 5 s")


def test_ctrl_c_while_waiting_to_retry_stops_the_run_at_once(tmp_path):
    plan = plan_of(asset_record("flaky", policy={"retries": 3}))
    executor = FakeExecutor(failing_first(3))
    result = schedule(plan, tmp_path / "out", executor, clock=FakeClock(interrupt=Interrupted(signal.SIGINT)))
    (record,) = result.records
    assert result.interrupted and executor.started == ["flows.flaky"]
    assert (record.status, [t["error"] for t in record.failed_tries]) == (JobStatus.CANCELLED, ["ValueError: flaky 1"])


def test_a_policy_wins_over_the_runs_defaults_where_it_gives_a_setting(tmp_path):
    plan = plan_of(
        asset_record("own", policy={"retries": 0, "memory": 2**30}),  # wins over --retries and --memory
        asset_record("default"),  # takes both
        asset_record("partly", policy={"backoff": 0.0}),  # takes both, not the backoff
    )
    args = cli.build_parser().parse_args(["run", "flows", "--retries", "2", "--memory", "512M"])
    clock, executor = FakeClock(), FakeExecutor(failing_first(5), slots=1)
    result = schedule(plan, tmp_path / "out", executor, clock=clock,
                      controls=Controls.checked(args.retries, args.timeout, args.memory, dict(args.pool)))
    assert {label: r.tries for label, r in result.jobs.items()} == {"flows.own": 1, "flows.default": 3,
                                                                     "flows.partly": 3}
    assert clock.waits == [1.0, 2.0]  # "partly" never waited
    assert {job_label(call): call.spec()["memory"] for call in executor.calls} == {
        "flows.own": 2**30, "flows.default": 2**29, "flows.partly": 2**29}


# --- pools


def test_a_pool_runs_at_most_its_limit_at_once_and_other_jobs_fill_the_slots(tmp_path):
    plan = plan_of(
        asset_record("db", partitions={"p": [1, 2, 3, 4]}, policy={"pool": "db"}),  # no limit given: one at a time
        asset_record("api", partitions={"p": [1, 2, 3]}, policy={"pool": "api"}),
        asset_record("free", partitions={"p": [1, 2, 3]}),
        asset_record("after", inputs={"d": "/p/flows.py:db"}, policy={"pool": "db"}),
    )
    executor = FakeExecutor(slots=4)
    result = schedule(plan, tmp_path / "out", executor, controls=Controls.checked(pools={"api": 2}))
    assert result.ok and len(executor.started) == 11
    limits = {"flows.db": 1, "flows.after": 1, "flows.api": 2, "flows.free": 4}
    pool = {"flows.db": "db", "flows.after": "db", "flows.api": "api", "flows.free": None}
    for label, running in zip(executor.started, executor.overlap):  # what ran when each job started
        asset = label.split("[")[0]
        same = [other for other in running if pool[other.split("[")[0]] == pool[asset]]
        assert len(running) < 4 and len(same) < limits[asset], (label, running)
    # the held jobs of a full pool left their slots to others: four ran at once from the start
    assert executor.started[:4] == ["flows.db[1]", "flows.api[1]", "flows.api[2]", "flows.free[1]"]


# --- timeouts and memory limits: real workers, through the installed command

STUCK = '''
    import os, signal, sys, time
    import mervo
    from mervo import asset

    # a daemon: a new session, and a grandchild that writes its pid and runs for ever
    FOREVER = """if True:
        import os, sys, time
        with open(sys.argv[1] + ".part", "w") as f:
            f.write(str(os.getpid()))
        os.replace(sys.argv[1] + ".part", sys.argv[1])
        while True:
            time.sleep(0.05)
    """

    @mervo.policy(timeout=1)
    @asset()
    def stuck():
        if os.environ["STUCK"] == "ignores SIGTERM":
            signal.signal(signal.SIGTERM, signal.SIG_IGN)
        if os.fork() == 0:
            os.setsid()
            if os.fork() == 0:
                os.execv(sys.executable, [sys.executable, "-c", FOREVER, os.environ["DAEMON_PID"]])
            os._exit(0)
        while not os.path.exists(os.environ["DAEMON_PID"]):
            time.sleep(0.01)
        print("waiting for ever", flush=True)
        while True:
            time.sleep(1)

    @asset()
    def sibling():
        return 1
'''


@pytest.mark.usefixtures("isolation")
@pytest.mark.parametrize("stuck", ["sleeps", "ignores SIGTERM"])
def test_a_job_past_its_timeout_is_killed_with_its_daemon_and_the_run_goes_on(user_modules, tmp_path, stuck):
    user_modules.write("stuck", STUCK)
    out, pid_file = tmp_path / "out", tmp_path / "daemon.pid"
    code, _, err = mervo_script(user_modules.root, "run", "stuck", "--out", out,
                                env={"STUCK": stuck, "DAEMON_PID": str(pid_file)})
    assert code == 1, err
    jobs = {j["label"]: j for j in run_record(out)["jobs"]}
    assert jobs["stuck.sibling"]["status"] == "ok"
    assert jobs["stuck.stuck"]["status"] == "failed"
    assert jobs["stuck.stuck"]["error"].splitlines()[:3] == ["timed out after 1 s", "output (last lines):",
                                                               "  waiting for ever"]
    assert not alive(int(pid_file.read_text()))


HUNGRY = '''
    import os, signal
    import mervo
    from mervo import asset

    @mervo.policy(memory="200M")
    @asset()
    def hungry():
        print("allocating", flush=True)
        return len(bytearray(400 * 2**20))

    @asset()
    def killed():  # as the kernel kills a process over a memory limit it enforces itself
        print("allocating", flush=True)
        os.kill(os.getpid(), signal.SIGKILL)

    @mervo.policy(memory="200M")
    @asset()
    def modest():
        return len(bytearray(50 * 2**20))
'''


@pytest.mark.usefixtures("isolation")
def test_a_job_past_its_memory_limit_fails_saying_so_and_the_run_goes_on(user_modules, tmp_path):
    user_modules.write("hungry", HUNGRY)
    out = tmp_path / "out"
    code, _, err = mervo_script(user_modules.root, "run", "hungry", "--out", out, "--memory", "1G")
    assert code == 1, err
    jobs = {j["label"]: j for j in run_record(out)["jobs"]}
    assert (jobs["hungry.modest"]["status"], jobs["hungry.hungry"]["status"]) == ("ok", "failed")
    assert jobs["hungry.hungry"]["error"] == "exceeded its memory limit of 200M (MemoryError)"
    assert jobs["hungry.killed"]["error"].splitlines()[:3] == [
        "exceeded its memory limit of 1G (killed by SIGKILL)", "output (last lines):", "  allocating"]
