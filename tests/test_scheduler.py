"""The scheduler in this process, with a fake executor: order, slots, skips, cancellation,
freshness, --force and early cutoff. Real worker processes are test_runs.py's."""

import json
import os
import shutil
import signal
import threading
import time

import pytest
from support import FakeExecutor, asset_record, echo, job_label, plan_of, run_record, schedule

from mervo import fingerprints
from mervo.runner import Interrupted, JobStatus, QuietReporter
from mervo.status import project_status


def fan_plan():
    """Three partitions, a dependant per partition, a fan-in over all three, one after that,
    and an asset apart."""
    return plan_of(
        asset_record("up", partitions={"p": [1, 2, 3]}),
        asset_record("per", inputs={"u": "/p/flows.py:up"}, partitions={"p": [1, 2, 3]}),
        asset_record("total", inputs={"parts": "/p/flows.py:up"}),
        asset_record("after", inputs={"t": "/p/flows.py:total"}),
        asset_record("apart"),
    )


def failing(label, error=ValueError("bad")):
    def outcome(call):
        if job_label(call) == label:
            raise error
        return echo(call)

    return outcome


def value(record):
    return json.loads((record.folder / "value.json").read_text())


@pytest.mark.parametrize("slots", [1, 2, 3])
def test_jobs_start_after_their_upstreams_settled_and_never_beyond_the_slots(tmp_path, slots):
    plan = fan_plan()
    executor = FakeExecutor(echo, slots=slots)
    result = schedule(plan, tmp_path / "out", executor)
    assert result.ok and sorted(executor.started) == sorted(job.label for job in plan.jobs)
    assert executor.shutdowns == ["done"]  # told once all had settled, so its workers go as the run is recorded
    upstreams = {job.label: {plan.jobs[i].label for i in job.depends} for job in plan.jobs}
    for i, label in enumerate(executor.started):
        assert len(executor.overlap[i]) < slots, (label, executor.overlap[i])
        settled = set(executor.started[:i]) - set(executor.overlap[i])
        assert upstreams[label] <= settled, label
    assert value(result.jobs["flows.total"]) == {"parts": {str(p): {"p": p} for p in (1, 2, 3)}}
    if slots == 1:  # the longest chain left first (up, total, after: three jobs), then plan order
        assert executor.started == ["flows.up[1]", "flows.up[2]", "flows.up[3]", "flows.total", "flows.per[1]",
                                    "flows.per[2]", "flows.per[3]", "flows.after", "flows.apart"]


class Events(QuietReporter):
    """Notes each job's start and end; the end of `interrupt` is interrupted, as by Ctrl-C, or
    with `broken`, by a reader gone away: nothing can be shown from then on."""

    def __init__(self, interrupt=None, broken=False):
        self.events, self.interrupt, self.broken = [], interrupt, broken

    def job_started(self, record):
        self.events.append(("start", record.job.label))

    def job_done(self, record):
        self.events.append(("done", record.job.label))
        if record.job.label == self.interrupt or (self.broken and self.interrupt is None):
            self.interrupt = None
            raise BrokenPipeError() if self.broken else Interrupted(signal.SIGINT)

    def finish(self, result):
        if self.broken:
            raise BrokenPipeError()


def test_a_reader_gone_away_stops_the_run_and_its_record_is_still_written(tmp_path):
    out = tmp_path / "out"
    with pytest.raises(BrokenPipeError):  # for the command to exit as such
        schedule(fan_plan(), out, FakeExecutor(echo, slots=2), reporter=Events("flows.up[1]", broken=True))
    record = run_record(out)
    assert record["state"] == "interrupted" and record["signal"] == "SIGPIPE"
    # jobs whose workers had ended too are settled while stopping, shown to nobody
    assert set(record["counts"]) == {"ok", "cancelled"} and record["counts"]["ok"] > 1


def test_the_next_job_starts_before_the_one_that_ended_is_settled(tmp_path):
    """At one slot, settling a job overlaps the next one's run: it starts first, unless the
    settling may make ready a job that should go before it (total, after up[3])."""
    reporter = Events()
    assert schedule(fan_plan(), tmp_path / "out", FakeExecutor(echo, slots=1), reporter=reporter).ok
    events = reporter.events
    started = [label for kind, label in events if kind == "start"]
    assert started == ["flows.up[1]", "flows.up[2]", "flows.up[3]", "flows.total", "flows.per[1]", "flows.per[2]",
                       "flows.per[3]", "flows.after", "flows.apart"]
    # before each job but the first started, the one before it had not settled, but for total
    settled_first = [label for i, label in enumerate(started[1:], 1)
                     if events.index(("done", started[i - 1])) < events.index(("start", label))]
    assert settled_first == ["flows.total"]


def test_an_interrupted_run_leaves_no_trace_of_a_job_made_ready_ahead(tmp_path):
    """While up[3] runs, per[1]'s worker call is made ahead; the run stops before it starts:
    it is recorded as never tried, and keeps no attempt folder."""
    executor = FakeExecutor(echo, slots=1)
    result = schedule(fan_plan(), tmp_path / "out", executor, reporter=Events(interrupt="flows.up[3]"))
    assert result.interrupted and executor.started == ["flows.up[1]", "flows.up[2]", "flows.up[3]"]
    assert result.counts == {"ok": 3, "cancelled": 6}
    made = {r.job.label: (r.tries, r.attempt, list(r.folder.glob("attempts/*")))
            for r in result.records if r.status is JobStatus.CANCELLED}
    assert len(made) == 6 and all(m == (0, None, []) for m in made.values()), made
    assert all(job["tries"] == 0 and job["attempt"] is None for job in run_record(tmp_path / "out")["jobs"]
               if job["status"] == "cancelled")


QUICK = [asset_record(f"q{i}") for i in range(3)]
CHAIN = [asset_record("c0"), asset_record("c1", inputs={"v": "/p/flows.py:c0"})]
SLOW = asset_record("slow")


def slow_in(*keys):
    return asset_record("slow", partitions={"p": list(keys)})


@pytest.mark.parametrize(
    "before, earlier, now, order",
    [
        # no history: counted in jobs, the head of the longer chain goes first
        (None, [], [*QUICK, *CHAIN], ["c0", "q0", "q1", "q2", "c1"]),
        # the one slow job, as history measured it, starts first instead of last
        ([*QUICK, SLOW], [{"slow": 8.0}], [*QUICK, SLOW], ["slow", "q0", "q1", "q2"]),
        # the latest measure counts: slow got quicker, q2 slower
        ([*QUICK, SLOW], [{"slow": 8.0}, {"slow": 0.5, "q2": 1.0}], [*QUICK, SLOW], ["q2", "slow", "q0", "q1"]),
        # a partition never measured is expected to take its asset's median (7 s)
        ([*QUICK, slow_in(1, 2)], [{"slow[1]": 8.0, "slow[2]": 6.0}], [*QUICK, slow_in(1, 2, 3)],
         ["slow[1]", "slow[3]", "slow[2]", "q0", "q1", "q2"]),
        # a new asset a typical job's (2 s): its chain of two goes before a lone 2 s job
        ([*QUICK, SLOW], [{"q0": 2.0, "q1": 2.0, "q2": 2.0, "slow": 8.0}], [*QUICK, SLOW, *CHAIN],
         ["slow", "c0", "q0", "q1", "q2", "c1"]),
    ],
)
def test_the_job_with_the_longest_path_left_starts_first(tmp_path, before, earlier, now, order):
    out = tmp_path / "out"
    for durations in earlier:
        schedule(plan_of(*before), out, FakeExecutor(durations={f"flows.{k}": s for k, s in durations.items()}),
                 history=True)
    executor = FakeExecutor(slots=1)
    assert schedule(plan_of(*now), out, executor, history=True).ok
    assert executor.started == [f"flows.{label}" for label in order]


def test_a_failure_skips_exactly_what_depends_on_it(tmp_path):
    executor = FakeExecutor(failing("flows.up[2]"))
    result = schedule(fan_plan(), tmp_path / "out", executor)
    because = "skipped: upstream flows.up[2] failed"
    assert {label: (r.status.value, r.error) for label, r in result.jobs.items()} == {
        "flows.up[1]": ("ok", None), "flows.up[2]": ("failed", "ValueError: bad"), "flows.up[3]": ("ok", None),
        "flows.per[1]": ("ok", None), "flows.per[2]": ("skipped", because), "flows.per[3]": ("ok", None),
        "flows.total": ("skipped", because), "flows.after": ("skipped", because), "flows.apart": ("ok", None),
    }  # fmt: skip
    assert not result.ok and {"flows.per[2]", "flows.total", "flows.after"}.isdisjoint(executor.started)


def test_skips_propagate_down_a_10000_long_chain(tmp_path):
    chain = [asset_record("a0")] + [asset_record(f"a{i}", inputs={"v": f"/p/flows.py:a{i - 1}"}) for i in range(1, 10_000)]
    result = schedule(plan_of(*chain), tmp_path / "out", FakeExecutor(failing("flows.a0")))
    assert result.counts == {"failed": 1, "skipped": 9_999}
    assert run_record(tmp_path / "out")["jobs"][-1]["error"] == "skipped: upstream flows.a0 failed"


@pytest.mark.parametrize("slots", [1, 2])
def test_a_signal_cancels_what_has_not_settled(tmp_path, slots):
    out = tmp_path / "out"
    executor = FakeExecutor(failing("flows.up[2]", Interrupted(signal.SIGTERM)), slots=slots)
    result = schedule(fan_plan(), out, executor)
    assert result.interrupted and result.signal == signal.SIGTERM and executor.shutdowns == [True]
    # up[1] had finished before the signal, settled or not yet (the next job starts first):
    # its value is kept all the same
    assert result.counts == {"ok": 1, "cancelled": 8}
    first = result.jobs["flows.up[1]"]
    assert first.status is JobStatus.OK and (first.folder / "value.json").exists()
    record = run_record(out)
    assert record["state"] == "interrupted" and record["signal"] == "SIGTERM"


@pytest.mark.parametrize("late", [False, True])
def test_signals_that_come_together_stop_the_run_once_and_it_is_recorded(tmp_path, late):
    """Ctrl-C and a SIGTERM at once (or a signal as the last job ends): the second is
    handled while the run stops, and must not cut short the writing of its record."""

    calls = []

    def outcome(call):
        calls.append(call)
        if len(calls) == (9 if late else 2):  # the last job, or one early on
            both = {signal.SIGINT, signal.SIGTERM}
            signal.pthread_sigmask(signal.SIG_BLOCK, both)  # both pending before either is handled
            try:  # (unless another thread of this process takes one: which comes first may vary)
                os.kill(os.getpid(), signal.SIGINT)
                os.kill(os.getpid(), signal.SIGTERM)
            finally:
                signal.pthread_sigmask(signal.SIG_UNBLOCK, both)
        return echo(call)

    result = schedule(fan_plan(), tmp_path / "out", FakeExecutor(outcome, slots=1))
    assert result.interrupted and result.signal in (signal.SIGINT, signal.SIGTERM)
    assert run_record(tmp_path / "out")["signal"] == signal.Signals(result.signal).name


def test_a_signal_another_thread_takes_still_stops_the_run(tmp_path):
    """The kernel may hand the process's signal to any of its threads (here the main thread
    blocks it); the scheduler, waiting on a job that never ends by itself, must still see it."""
    executor, released, over = FakeExecutor(hangs=["flows.apart"]), [], threading.Event()

    def send():
        while "flows.apart" not in executor._running:
            time.sleep(0.01)
        os.kill(os.getpid(), signal.SIGINT)  # taken by this thread, the only one that does not block it
        if not over.wait(20):  # should the run miss it: its job ends, so that the test fails, never hangs
            released.append(executor.stop(next(iter(executor._hung))))

    sender = threading.Thread(target=send)
    sender.start()
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
    try:
        result = schedule(plan_of(asset_record("apart")), tmp_path / "out", executor)
        over.set()
    finally:
        signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT})
        sender.join()
    assert result.interrupted and result.signal == signal.SIGINT and not released


@pytest.mark.parametrize(
    "force, changed, ran",
    [
        ((), {}, []),
        # the same value again: what depends on it stays fresh (early cutoff)
        (("flows.up[2]",), {}, ["flows.up[2]"]),
        (("flows.up[2]",), {"flows.up[2]": 20}, ["flows.up[2]", "flows.per[2]", "flows.total", "flows.after"]),
        (("flows.total", "flows.apart"), {}, ["flows.total", "flows.apart"]),
    ],
)
def test_fresh_jobs_start_no_worker_unless_forced_or_an_upstream_value_changed(tmp_path, force, changed, ran):
    out, plan = tmp_path / "out", fan_plan()
    assert schedule(plan, out, FakeExecutor(echo), fresh=True).ok
    executor = FakeExecutor(lambda call: changed.get(job_label(call), echo(call)))
    result = schedule(plan, out, executor, fresh=True, force=force)
    assert sorted(executor.started) == sorted(ran)
    assert {label for label, r in result.jobs.items() if r.status is not JobStatus.FRESH} == set(ran)
    assert result.ok


def test_a_job_whose_latest_attempt_failed_is_stale_until_it_succeeds(tmp_path):
    out, plan = tmp_path / "out", fan_plan()
    schedule(plan, out, FakeExecutor(echo), fresh=True)
    failed = schedule(plan, out, FakeExecutor(failing("flows.up[2]")), fresh=True, force=["flows.up[2]"])
    assert failed.jobs["flows.up[2]"].status is JobStatus.FAILED
    # `status` decides as `run` does
    stale = {row["asset"]: row["stale"] for row in project_status(plan, {}, out)}
    assert stale["flows.up"] == {"last attempt failed": 1}
    assert stale["flows.per"] == stale["flows.total"] == {"an upstream is not fresh": 1}
    again = FakeExecutor(echo)
    schedule(plan, out, again, fresh=True)
    assert again.started == ["flows.up[2]"]  # same value as before: the rest is fresh


def test_a_dependant_lacking_one_of_its_upstreams_dimensions_gets_its_slice(tmp_path):
    plan = plan_of(
        asset_record("prices", partitions={"day": [1, 2], "ticker": ["A", "B"]}),
        asset_record("per_ticker", inputs={"p": "/p/flows.py:prices"}, partitions={"ticker": ["A", "B"]}),
    )
    result = schedule(plan, tmp_path / "out", FakeExecutor(echo))
    assert result.ok
    prices = {str(d): {"day": d, "ticker": "A"} for d in (1, 2)}  # keyed by the dimension it lacks
    assert value(result.jobs["flows.per_ticker[A]"]) == {"p": prices, "ticker": "A"}


def _touch(path):
    os.utime(path, ns=(path.stat().st_atime_ns, path.stat().st_mtime_ns + 10**9))


def _copy_over(path):
    shutil.copyfile(path, path.with_name("copy"))
    os.replace(path.with_name("copy"), path.resolve())


@pytest.mark.parametrize(
    "tamper, reason, ran, hashes",
    [
        (lambda link: None, None, [], 0),
        # the same content in a file of another time (a copy without -a): one hash says it is the same
        (_touch, None, [], 1),
        (_copy_over, None, [], 1),
        # the link in the job folder, or the file behind current/
        (lambda link: link.unlink(), "value file missing", ["flows.up[2]"], 1),
        (lambda link: link.resolve().unlink(), "value file missing", ["flows.up[2]"], 1),
        (lambda link: link.resolve().write_text("[100]"), "value file changed", ["flows.up[2]"], 2),
    ],
    ids=["untouched", "touched", "copied", "link-removed", "file-removed", "edited"],
)
def test_a_job_is_fresh_only_while_its_value_file_is_the_one_kept(tmp_path, monkeypatch, tamper, reason, ran, hashes):
    out, plan = tmp_path / "out", fan_plan()
    schedule(plan, out, FakeExecutor(echo), fresh=True)
    tamper(out / "flows.up" / "2" / "value.json")
    stale = {row["asset"]: row["stale"] for row in project_status(plan, {}, out)}
    if reason:  # and every job downstream of it, until it has run again
        assert stale["flows.up"] == {reason: 1} and stale["flows.total"] == {"an upstream is not fresh": 1}
    hashed = []
    monkeypatch.setattr(fingerprints, "file_digest", lambda path, digest=fingerprints.file_digest: hashed.append(
        path) or digest(path))
    executor = FakeExecutor(echo)
    assert schedule(plan, out, executor, fresh=True).ok
    assert executor.started == ran and len(hashed) == hashes
    # the value made again is the one its dependants were made from; the next run checks by stat alone
    hashed.clear()
    assert schedule(plan, out, FakeExecutor(echo), fresh=True).counts == {"fresh": len(plan.jobs)} and not hashed
