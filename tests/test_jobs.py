"""The worker contract and the files it leaves: outcomes, promotion, run records, in-process."""

import builtins
import errno
import io
import json
import os
import pickle
import shutil
import tracemalloc

import pytest
from support import FakeExecutor, asset_record, finished_attempt, job_label, materialize, schedule

import mervo
from mervo import jobs
from mervo.executors.base import WorkerOutcome
from mervo.executors import dask_remote
from mervo.executors.debug import InProcessExecutor
from mervo.formats import load_inputs
from mervo.output import LOCK, RUN_RECORD, OutputFolder, read_record
from mervo.planning import build_plan
from mervo.runner import QuietReporter, run_plan


def test_a_failing_fsync_keeps_the_previous_run_record(tmp_path, monkeypatch):
    with OutputFolder.open(tmp_path, ["mervo", "run"]) as folder:
        before = read_record(tmp_path)

        def broken(fd):
            raise OSError(errno.EIO, "I/O error")

        monkeypatch.setattr(os, "fsync", broken)
        with pytest.raises(OSError):
            folder.write_record({"ok": True, "state": "finished", "jobs": []})
        assert before["state"] == "running" and read_record(tmp_path) == before  # read while the run holds the lock
    assert sorted(os.listdir(tmp_path)) == sorted([LOCK, RUN_RECORD])  # nor a temporary file left


@pytest.mark.parametrize("count", [0, 3000])
def test_the_state_of_a_run_is_read_without_parsing_its_jobs(tmp_path, monkeypatch, count):
    decoded, raw_decode = [], json.JSONDecoder.raw_decode
    monkeypatch.setattr(json.JSONDecoder, "raw_decode",
                        lambda self, s, idx=0: decoded.append(len(s) - idx) or raw_decode(self, s, idx))
    with OutputFolder.open(tmp_path, ["mervo", "run"]) as folder:
        folder.write_record({"ok": False, "state": "running", "pid": 7, "jobs": (
            {"asset": "a.py:a", "status": "ok", "partition": str(n), "folder": f"/out/a/{n}"} for n in range(count))})
        whole = read_record(tmp_path)
        decoded.clear()
        run = read_record(tmp_path, jobs=False)
    assert len(whole["jobs"]) == count and run == {k: v for k, v in whole.items() if k != "jobs"}
    if count:  # a head's worth at most, of a record 30 times as long
        assert max(decoded) <= 64 * 1024 < (tmp_path / RUN_RECORD).stat().st_size / 3


OK = json.dumps({"ok": True, "value_path": "/the/job/folder/value.json"})  # named where it will stay
FAILURE = json.dumps({"error": "ValueError: bad", "error_type": "ValueError", "ok": False})


@pytest.mark.parametrize(
    "files, status, error",
    [
        ({"value.json": "1", "result.json": OK}, 0, None),
        ({"value.json": "1", "result.json": OK}, 3, "worker exited with status 3 after writing its result"),
        ({"value.json": "1", "result.json": OK}, -9,
         "worker was killed by SIGKILL (out of memory?) after writing its result"),
        ({"result.json": OK}, 0, "worker exited with status 0 without leaving the value its result names"),
        ({"result.json": FAILURE, "traceback.txt": "Traceback ..."}, 1, "ValueError: bad"),
        ({"result.json": "{"}, 1, "worker exited with status 1 leaving an incomplete result.json"),
        ({}, -9, "worker was killed by SIGKILL (out of memory?) without writing result.json"),
    ],
)  # fmt: skip
def test_an_outcome_needs_its_result_and_its_exit_status_to_agree(tmp_path, files, status, error):
    attempt = jobs.start_attempt(tmp_path / "job", "r1")
    for name, text in files.items():
        (attempt.folder / name).write_text(text)
    outcome = jobs.read_outcome(attempt, WorkerOutcome(status, 0.5))
    assert (outcome.ok, outcome.exit_status, outcome.duration) == (error is None, status, 0.5)
    assert (outcome.error or "").startswith(error or "")
    assert outcome.value == (attempt.folder / "value.json" if error is None else None)
    assert outcome.traceback == (attempt.folder / "traceback.txt" if "traceback.txt" in files else None)


HUGE = 20_000_000


@pytest.mark.parametrize(
    "record, error",
    [
        # a failure as the compiled core writes it, with the whole message
        ('{"error":"ValueError: ' + "E" * HUGE + '","error_type":"ValueError","ok":false}', "ValueError: EEE"),
        ('{"ok":true,"value_path":"value.json","padding":"' + "x" * HUGE + '"}',
         "worker exited with status 0 leaving an incomplete result.json"),
    ],
)  # fmt: skip
def test_a_huge_result_is_never_read_whole_and_its_error_is_cut_short(tmp_path, record, error):
    attempt = jobs.start_attempt(tmp_path / "job", "r1")
    (attempt.folder / "result.json").write_text(record)
    (attempt.folder / "value.json").write_text("1")
    del record
    tracemalloc.start()
    try:
        outcome = jobs.read_outcome(attempt, WorkerOutcome(0, 0.0))
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak < HUGE // 20
    assert not outcome.ok and outcome.error.startswith(error) and len(outcome.error) <= jobs.ERROR_LIMIT


def test_upstream_values_reach_workers_as_files_the_command_never_opens(tmp_path, monkeypatch):
    plan = build_plan({"assets": [
        asset_record("up", partitions={"p": [1, 2]}),
        asset_record("per", inputs={"u": "/p/flows.py:up"}, partitions={"p": [1, 2]}),
        asset_record("total", inputs={"parts": "/p/flows.py:up"}),
    ]})  # fmt: skip
    big = "x" * 1_000_000
    opened, real_open = [], io.open

    def watched(file, mode="r", *args, **kwargs):
        if "r" in mode and os.path.basename(file).startswith("value."):
            opened.append(file)
        return real_open(file, mode, *args, **kwargs)

    monkeypatch.setattr(io, "open", watched)
    monkeypatch.setattr(builtins, "open", watched)
    executor = FakeExecutor(lambda call: big)  # writes each value as a worker does
    assert schedule(plan, tmp_path / "out", executor).ok
    assert opened == []
    calls = {job_label(call): call for call in executor.calls}
    assert all(os.path.getsize(jobs.write_job(call)) < 2000 for call in executor.calls)
    monkeypatch.undo()
    assert load_inputs(calls["flows.per[2]"].inputs) == {"u": big}
    assert load_inputs(calls["flows.total"].inputs) == {"parts": {"1": big, "2": big}}


@pytest.mark.parametrize(
    "history, current, failed",
    [(["failed", "ok"], "r2", None), (["ok", "failed"], "r1", "r2"), (["ok", "failed", "ok"], "r3", None)],
)
def test_a_job_folder_keeps_the_last_success_and_a_failure_only_until_the_next_one(tmp_path, history, current, failed):
    job = tmp_path / "job"
    for n, how in enumerate(history, 1):
        finished_attempt(job, f"r{n}", how == "ok")
    assert os.readlink(job / "current") == f"attempts/{current}"
    assert (os.readlink(job / "failed") if os.path.lexists(job / "failed") else None) == (
        failed and f"attempts/{failed}")
    assert sorted(os.listdir(job / "attempts")) == sorted(filter(None, [current, failed]))
    assert jobs.load_value(job) == 1


@pytest.mark.parametrize("second, failing", [("value.json", "current"), ("value.pickle", "value.pickle")])
def test_a_promotion_that_fails_half_way_keeps_the_earlier_pair(tmp_path, monkeypatch, second, failing):
    job = tmp_path / "job"
    finished_attempt(job, "r1", True)
    attempt = jobs.start_attempt(job, "r2")
    (attempt.folder / second).write_bytes(pickle.dumps(2))
    (attempt.folder / "result.json").write_text(json.dumps(
        {"ok": True, "artifact_format": "pickle", "value_path": str(job / second)}))
    outcome = jobs.read_outcome(attempt, WorkerOutcome(0, 0.0))
    link = jobs.atomic_symlink

    def broken(target, path):
        if os.path.basename(path) == failing:
            raise OSError(errno.ENOSPC, "No space left on device")
        link(target, path)

    monkeypatch.setattr(jobs, "atomic_symlink", broken)
    with pytest.raises(OSError):
        jobs.promote(outcome)
    jobs.record_failure(attempt)  # as the run settles it
    assert os.readlink(job / "current") == "attempts/r1" and jobs.load_value(job) == 1


@pytest.mark.parametrize("serializer, unstorable", [("json", {1}), ("pickle", lambda: 0)])
def test_a_value_that_cannot_be_stored_leaves_the_last_good_file(user_modules, tmp_path, serializer, unstorable):
    user_modules.write("keeper", "VALUE = [1]\n\ndef f():\n    return VALUE\n")
    import keeper

    folder = tmp_path / "folder"
    assert materialize("keeper", "f", folder, serializer=serializer) == 0
    good = {name: (folder / name).read_bytes() for name in os.listdir(folder)}
    keeper.VALUE = unstorable
    assert materialize("keeper", "f", folder, serializer=serializer) == 1
    assert sorted(os.listdir(folder)) == sorted(good)  # nor a temporary file left
    assert all((folder / name).read_bytes() == data for name, data in good.items() if name.startswith("value."))
    with pytest.raises(FileNotFoundError):  # the folder's latest outcome is the failure, not a stale value
        jobs.load_value(folder)


def test_after_a_failed_run_a_job_still_loads_its_last_good_value(user_modules, tmp_path):
    path = user_modules.write("keeper", "VALUE = [1]\n\ndef f():\n    return VALUE\n")
    import keeper

    plan = build_plan({"assets": [asset_record("f", module="keeper", file=str(path))]})
    out = tmp_path / "out"
    for value, status in (([1], "ok"), ({1}, "failed")):
        keeper.VALUE = value
        with OutputFolder.open(out, ["test"]) as folder:
            result = run_plan(plan, InProcessExecutor(), folder, QuietReporter())
        assert [str(r.status) for r in result.records] == [status]
    assert "json format cannot store a value of type set" in result.records[0].error
    assert mervo.load(out, "keeper.f") == [1]


@pytest.mark.parametrize("upstream", ["ab", "boom"])
def test_what_a_job_leaves_on_another_machine_comes_back_whole(user_modules, tmp_path, upstream):
    user_modules.write("away", "def f(x):\n    if x == 'boom':\n        raise ValueError(x)\n    return x * 2\n")
    (tmp_path / "up.pickle").write_bytes(pickle.dumps(upstream))
    attempt = jobs.start_attempt(tmp_path / "job", "r1")
    call = jobs.WorkerCall("away", "f", attempt.folder, "{}", user_modules.root, serializer="pickle",
                           inputs={"x": {"format": "pickle", "path": str(tmp_path / "up.pickle")}},
                           shown_in=attempt.job_folder)  # fmt: skip
    spec, files = jobs.travelling(call)
    assert str(tmp_path) not in json.dumps([spec["folder"], spec["inputs"]])  # nothing names this machine's files
    sent = dask_remote.run_task("test", spec, files, str(user_modules.root))  # as a Dask worker runs it
    jobs.arrive(call, sent["files"], sent["output"])
    outcome = jobs.read_outcome(attempt, WorkerOutcome(sent["exit_status"], sent["duration"]))
    if upstream == "boom":
        assert not outcome.ok and "ValueError: boom" in outcome.traceback.read_text()
    else:
        assert outcome.ok and pickle.loads(outcome.value.read_bytes()) == "abab"
        assert json.loads((attempt.folder / "result.json").read_text())["value_path"] == str(
            attempt.job_folder / "value.pickle")


# What is planted in a finished job folder (`job`), and the start of the line `tampering` says.
PLANTED_LINKS = {
    "attempt folder": (lambda job: _relink(job / "attempts" / "a1", "/"), "attempts/a1 is a link to '/'"),
    "link in a copied current": (lambda job: _copy_current(job, "x", "/etc"), "current/x is a link"),
    "job folder": (lambda job: _relink(job, "/"), "_ is a link to '/'"),
    "asset folder": (lambda job: _relink(job.parent, "/"), "flows.f is a link to '/'"),
}


def _relink(path, target):
    shutil.rmtree(path)
    os.symlink(target, path)


def _copy_current(job, name, target):
    (job / "current").unlink()
    shutil.copytree(job / "attempts" / "a1", job / "current")
    os.symlink(target, job / "current" / name)


@pytest.mark.parametrize("case", list(PLANTED_LINKS))
def test_a_link_anywhere_but_where_mervo_makes_them_is_told(tmp_path, case):
    job = tmp_path / "flows.f" / "_"
    finished_attempt(job, "a1", ok=True)
    assert jobs.tampering(job) is None and jobs.look(job)[1]["current"] == "attempts/a1"
    plant, says = PLANTED_LINKS[case]
    plant(job)
    problem = jobs.tampering(job)
    assert problem is not None and problem.startswith(f"job folder {job} is not trusted: ") and says in problem


def test_a_jobs_json_input_value_and_result_go_without_path_objects_or_encoders_made_for_them(tmp_path, monkeypatch):
    # In a job's forked child every object touched is a page copied: the common case makes none.
    import pathlib

    from mervo import worker

    (tmp_path / "up.json").write_text("[1, 2]")  # an upstream value, read by the job too
    call = jobs.WorkerCall("json", "dumps", tmp_path, "{}", tmp_path, shown_in=tmp_path,
                           inputs={"obj": {"format": None, "path": str(tmp_path / "up.json")}})
    spec = call.spec()
    # Counted from here: on 3.12 and later, joining paths makes Path objects through __new__ too.
    made, new, init = [], pathlib.Path.__new__, json.JSONEncoder.__init__
    monkeypatch.setattr(pathlib.Path, "__new__", lambda cls, *a, **k: made.append(a) or new(cls, *a, **k))
    monkeypatch.setattr(json.JSONEncoder, "__init__", lambda self, *a, **k: made.append("encoder") or init(self, *a, **k))
    assert worker.run_job(spec) == 0 and made == []
    monkeypatch.undo()
    assert (tmp_path / "value.json").read_text() == '"[1, 2]"' and json.loads((tmp_path / "result.json").read_text())["ok"]
