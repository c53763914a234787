"""Re-runs: fresh jobs start no worker, edits re-run exactly what they affect, selections,
failures re-run, status (and why a job is stale) and history."""

import json

import pytest
from support import job_checks, mervo, mervo_script, run_record

pytestmark = pytest.mark.e2e

PIPELINE = """
from mervo import asset, partitions

SCALE = 10

def helper(x):
    return x * SCALE

def unrelated():
    return "unrelated"

@asset()
def base():
    return helper(1)

@asset(inputs={{"b": base}}, partitions={{"region": partitions({regions})}})
def sales(b, region):
    return {{"region": region, "total": b + len(region)}}

@asset(inputs={{"parts": sales}})
def report(parts):
    return sorted(parts)

@asset(inputs={{"b": base}})
def parity(b):
    return b % 2
"""


def write(user_modules, regions=("EU", "US"), **edits):
    source = PIPELINE.format(regions=list(regions))
    for old, new in edits.items():
        source = source.replace(old.replace("_", " "), new)
    user_modules.write("pipe", source)


def ran(user_modules, *args):
    """Runs the pipeline; returns {job label: status}."""
    out = user_modules.root / "out"
    result = mervo(user_modules.root, "run", "pipe", "--out", str(out), *args)
    assert result.returncode in (0, 1) and "Traceback" not in result.stderr, result.stderr
    return {(j["label"] + (f"[{j['partition']}]" if j["partition"] else "")): j["status"]
            for j in run_record(out)["jobs"]}


def statuses_of(result, status):
    return sorted(k for k, v in result.items() if v == status)


ALL = ["pipe.base", "pipe.parity", "pipe.report", "pipe.sales[EU]", "pipe.sales[US]"]


@pytest.mark.parametrize(
    "edit, reruns",
    [
        ({}, []),
        ({"x * SCALE": "x * SCALE  # a comment"}, []),  # comments are not code
        ({'return "unrelated"': 'return "other"'}, []),
        # base's value changes: everything downstream of it re-runs
        ({"return x * SCALE": "return x * SCALE + 1"}, ALL),
        # report's own code: only report
        ({"return sorted(parts)": "return sorted(parts, reverse=True)"}, ["pipe.report"]),
        # parity re-runs; its value stays 0 and nothing depends on it
        ({"return b % 2": "return (b + 2) % 2"}, ["pipe.parity"]),
    ],
)
def test_a_rerun_runs_exactly_what_an_edit_affects(user_modules, edit, reruns):
    write(user_modules)
    assert statuses_of(ran(user_modules), "ok") == ALL
    write(user_modules, **{k.replace(" ", "_"): v for k, v in edit.items()})
    result = ran(user_modules)
    assert statuses_of(result, "ok") == reruns
    assert statuses_of(result, "fresh") == sorted(set(ALL) - set(reruns))


def test_early_cutoff_keeps_dependants_of_an_unchanged_value_fresh(user_modules):
    write(user_modules)
    ran(user_modules)
    # base's code changes, its value does not: only base runs again
    write(user_modules, **{"return_helper(1)": "return helper(2) - 10"})
    result = ran(user_modules)
    assert statuses_of(result, "ok") == ["pipe.base"] and len(statuses_of(result, "fresh")) == 4


def test_added_partitions_run_alone_and_removed_ones_are_orphaned(user_modules):
    write(user_modules)
    ran(user_modules)
    write(user_modules, regions=("EU", "US", "APAC"))
    result = ran(user_modules)
    assert statuses_of(result, "ok") == ["pipe.report", "pipe.sales[APAC]"]
    write(user_modules, regions=("EU",))
    assert statuses_of(ran(user_modules), "ok") == ["pipe.report"]
    status = mervo(user_modules.root, "status", "pipe", "--out", str(user_modules.root / "out"), "--format", "json")
    rows = {row["asset"]: row for row in json.loads(status.stdout)["assets"]}
    assert rows["pipe.sales"]["orphaned"] == 2 and rows["pipe.sales"]["fresh"] == 1


@pytest.mark.parametrize(
    "args, runs",
    [
        (["--select", "pipe.report", "--force"], ["pipe.report"]),
        (["--select", "pipe.base+", "--force"], ALL),
        (["--select", "+pipe.report", "--force"], ["pipe.base", "pipe.report", "pipe.sales[EU]", "pipe.sales[US]"]),
        (["--select", "pipe.sales[US]", "--force"], ["pipe.sales[US]"]),
        (["--select", "pipe.sales", "--partition", "region=EU", "--force"], ["pipe.sales[EU]"]),
        (["--force"], ALL),
    ],
)
def test_selections(user_modules, args, runs):
    write(user_modules)
    ran(user_modules)
    result = ran(user_modules, *args)
    assert statuses_of(result, "ok") == runs
    assert all(v in ("ok", "fresh") for v in result.values())


def test_a_selection_that_matches_nothing_names_the_closest(user_modules):
    write(user_modules)
    result = mervo(user_modules.root, "run", "pipe", "--select", "pipe.reprot")
    assert result.returncode == 1 and "did you mean 'pipe.report'" in result.stderr


def test_failed_reruns_what_did_not_finish_and_history_keeps_every_run(user_modules):
    write(user_modules, **{"return_sorted(parts)": "raise ValueError('boom')"})
    first = ran(user_modules)
    assert first["pipe.report"] == "failed"
    write(user_modules)
    again = ran(user_modules, "--failed")
    assert again == {"pipe.report": "ok", "pipe.sales[EU]": "fresh", "pipe.sales[US]": "fresh", "pipe.base": "fresh"}
    out = str(user_modules.root / "out")
    listing = mervo(user_modules.root, "history", "--out", out)
    lines = listing.stdout.splitlines()
    assert listing.returncode == 0 and len(lines) == 3 and "ok" in lines[1] and "failed" in lines[2]
    run_id = lines[2].split()[0]
    jobs = mervo(user_modules.root, "history", run_id, "--out", out).stdout
    assert "ValueError: boom" in jobs and jobs.count(" ok ") == 4


def test_status_says_why_jobs_are_stale(user_modules):
    write(user_modules)
    ran(user_modules)
    write(user_modules, **{"return_sorted(parts)": "return list(parts)"})
    out = str(user_modules.root / "out")
    rows = {r["asset"]: r for r in json.loads(mervo(user_modules.root, "status", "pipe", "--out", out,
                                                    "--format", "json").stdout)["assets"]}
    assert rows["pipe.report"]["stale"] == {"code changed": 1} and rows["pipe.sales"]["fresh"] == 2
    table = mervo(user_modules.root, "status", "pipe", "--out", out).stdout
    assert "1 (1 code changed)" in table


def test_a_corrupt_history_never_stops_a_run(user_modules):
    write(user_modules)
    out = user_modules.root / "out"
    out.mkdir()
    (out / "history.sqlite").write_bytes(b"not a database at all" * 100)
    result = mervo(user_modules.root, "run", "pipe", "--out", str(out))
    assert result.returncode == 0
    assert result.stderr.count("history unavailable") == 1 and "history.sqlite" in result.stderr


def why(user_modules, job):
    status, stdout, stderr = script(user_modules, "status", "pipe", "--out", "out", "--why", job)
    assert status == 0, stderr
    return stdout


def run_again(user_modules, *args):
    assert script(user_modules, "run", "pipe", "--out", "out", "--no-report", *args)[0] in (0, 1)


def edit_base(user_modules):
    write(user_modules, **{"return_x * SCALE": "return x * SCALE + 1"})


def made_anew(user_modules):  # base's new value is made, its dependants are not
    edit_base(user_modules)
    run_again(user_modules, "--select", "pipe.base")


def base_value(user_modules, *link):
    return user_modules.root.joinpath("out", "pipe.base", "_", *link, "value.json")


@pytest.mark.parametrize(
    "change, job, expected",
    [
        (lambda user_modules: None, "pipe.report", "pipe.report is fresh"),
        (edit_base, "pipe.base", "pipe.base is stale:\n  code changed: pipe.helper (pipe.py:6) changed\n"),
        (edit_base, "pipe.sales[EU]", "an upstream is not fresh: upstream pipe.base (input b) is stale (code changed)"),
        (made_anew, "pipe.parity", "an upstream value changed: upstream pipe.base (input b): its value changed"),
        (lambda m: base_value(m, "current").write_text("[100]"), "pipe.base", "value file changed"),
        (lambda m: base_value(m).unlink(), "pipe.parity", "is stale (value file missing)"),
        (lambda m: run_again(m, "--debug", "--force"), "pipe.sales[US]", "made by a --debug run: jobs of a --debug"),
        (lambda m: write(m, **{"return_b % 2": "raise ValueError"}) or run_again(m), "pipe.parity",
         "last attempt failed"),
        (lambda m: write(m, regions=("EU", "US", "APAC")), "pipe.report",
         "upstream pipe.sales[APAC] (input parts) is stale (never materialised)"),
    ],
    ids=["fresh", "code", "upstream-stale", "upstream-value", "value-changed", "value-missing", "debug", "failed",
         "new-partition"],
)
def test_why_names_what_differs_from_when_the_value_was_made(user_modules, change, job, expected):
    write(user_modules)
    run_again(user_modules)
    change(user_modules)
    assert expected in why(user_modules, job)


@pytest.mark.parametrize(
    "args, message",
    [
        (["--out", "nowhere"], "output folder nowhere does not exist"),
        (["--why", "pipe.sales"], "asset 'pipe.sales' has 2 partitions; name one as pipe.sales[KEY], its partitions: "
                                  "'EU', 'US'"),
        (["--why", "pipe.sales[EUR]"], "asset 'pipe.sales' has no partition 'EUR'; did you mean 'EU'"),
        (["--why", "pipe.reprot"], "--why 'pipe.reprot' matches no asset; did you mean 'pipe.report'"),
    ],
)
def test_status_refuses_what_it_cannot_answer(user_modules, args, message):
    write(user_modules)
    run_again(user_modules)
    status, stdout, stderr = script(user_modules, "status", "pipe", "--out", "out", *args)
    assert status == 1 and message in stderr and not stdout


def test_debug_runs_through_the_installed_command_and_its_values_are_not_taken_as_fresh(user_modules):
    write(user_modules)
    status, stdout, stderr = script(user_modules, "run", "pipe", "--out", "out", "--debug", "--no-report")
    assert status == 0 and "5 ok" in stdout, stdout + stderr
    answer = json.loads(script(user_modules, "status", "pipe", "--out", "out", "--why", "pipe.base",
                               "--format", "json")[1])
    assert answer["fresh"] is False and [r["reason"] for r in answer["reasons"]] == ["made by a --debug run"]
    run_again(user_modules)
    assert {job["status"] for job in run_record(user_modules.root / "out")["jobs"]} == {"ok"}


def script(user_modules, *args, env=None):
    """The installed command in the project's folder, into ./out: (status, stdout, stderr) as text."""
    status, stdout, stderr = mervo_script(user_modules.root, *args, env=env)
    return status, stdout.decode(), stderr.decode()


def test_failed_reruns_the_dependants_a_narrower_retry_left_and_then_has_nothing_to_do(user_modules):
    write(user_modules, **{"def_sales(b,_region):": "def sales(b, region):\n    import os\n"
                           "    assert region != 'US' or not os.environ.get('FAIL_US'), 'no US'"})  # fmt: skip
    out, fail = user_modules.root / "out", {"FAIL_US": "1"}

    def run(*args, env=None):
        status, stdout, stderr = script(user_modules, "run", "pipe", "--out", "out", "--no-report", *args, env=env)
        return status, stdout, stderr, {j["label"] + (f"[{j['partition']}]" if j["partition"] else ""): j["status"]
                                        for j in run_record(out)["jobs"]}  # fmt: skip

    assert run(env=fail)[3]["pipe.report"] == "skipped"
    # A retry of the failing partition alone, which fails again: report is not in its run.json.
    assert run("--select", "pipe.sales[US]", env=fail)[3] == {"pipe.base": "fresh", "pipe.sales[US]": "failed"}
    status, _, stderr, jobs = run("--failed")
    assert status == 0, stderr
    assert statuses_of(jobs, "ok") == ["pipe.report", "pipe.sales[US]"], jobs
    status, stdout, stderr, _ = run("--failed")
    assert (status, stdout) == (0, "") and stderr.startswith("mervo: nothing to re-run: ") and stderr.count("\n") == 1


HOLD = """
import os, time
from mervo import asset

@asset()
def first():
    return 1

@asset(inputs={"v": first})
def held(v):
    if os.environ.get("HOLD"):
        with open(os.environ["HOLD"], "w") as marker:
            marker.write(str(os.getpid()))
        time.sleep(600)
    return v + 1
"""


def test_a_killed_run_is_abandoned_and_failed_runs_what_it_left(user_modules, tmp_path):
    import os
    import signal
    import subprocess
    import sys
    from pathlib import Path

    from support import wait_for

    user_modules.write("hold", HOLD)
    marker = tmp_path / "started"
    command = subprocess.Popen([Path(sys.executable).with_name("mervo"), "run", "hold", "--out", "out"],
                               cwd=user_modules.root, env={**os.environ, "HOLD": str(marker)},
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)  # fmt: skip
    try:
        wait_for(lambda: marker.exists() and marker.read_text(), proc=command)
    finally:
        command.send_signal(signal.SIGKILL)
        command.wait()
    status, stdout, _ = script(user_modules, "history", "--out", "out")
    assert status == 0 and stdout.splitlines()[1].split()[2] == "abandoned", stdout
    status, stdout, _ = script(user_modules, "status", "hold", "--out", "out")
    assert status == 0 and "was abandoned" in stdout.splitlines()[-1], stdout
    status, _, stderr = script(user_modules, "run", "hold", "--out", "out", "--failed")
    assert status == 0 and "abandoned" in stderr, stderr
    assert {j["label"]: j["status"] for j in run_record(user_modules.root / "out")["jobs"]} == {
        "hold.first": "fresh", "hold.held": "ok"}


# Valid JSON that is no run record: every reader says so in one line, or does without it.
WRONG_SHAPES = ['{"jobs": "x"}', "[]", '{"jobs": [null, 1, "s"]}',
                '{"jobs": [{"asset": "a", "status": "failed", "partition": ["EU"]}]}']


@pytest.mark.parametrize("text", WRONG_SHAPES)
def test_a_run_json_of_the_wrong_shape_is_one_line_not_a_traceback(user_modules, text):
    write(user_modules)
    assert script(user_modules, "run", "pipe", "--out", "out", "--no-report")[0] == 0
    (user_modules.root / "out" / "run.json").write_text(text)
    for args in (["report", "pipe", "--out", "out"], ["run", "pipe", "--out", "out", "--failed"]):
        status, stdout, stderr = script(user_modules, *args)
        assert status == 1 and stderr.startswith("mervo: error: ") and stderr.count("\n") == 1, (args, stderr)
        assert "out/run.json is not a run record: " in stderr
    # logs finds the job by its folder instead
    status, stdout, stderr = script(user_modules, "logs", "--out", "out", "pipe.base")
    assert status == 0 and "Traceback" not in stderr and "(value format json)" in stderr, stderr


def test_whether_the_latest_run_goes_on_is_read_without_checking_its_jobs(user_modules, monkeypatch):
    from mervo import api, output

    class Counted(dict):  # the fields each job of a record is checked for
        checks = 0

        def items(self):
            Counted.checks += 1
            return super().items()

    write(user_modules)
    monkeypatch.chdir(user_modules.root)
    api.run(["pipe"], "out")
    monkeypatch.setattr(output, "_JOB_FIELDS", Counted(output._JOB_FIELDS))
    assert api.latest_run("out") is None and Counted.checks == 0  # what `mervo status` asks: 10^5 jobs unread
    assert len(output.read_record(user_modules.root / "out")["jobs"]) == Counted.checks > 0  # a reader of its jobs


def test_status_stopped_while_it_looks_ahead_leaves_no_discovery_running(user_modules, monkeypatch):
    import subprocess
    from mervo import api

    write(user_modules)
    monkeypatch.chdir(user_modules.root)
    api.run(["pipe"], "out")
    started, popen = [], subprocess.Popen
    monkeypatch.setattr(subprocess, "Popen", lambda *a, **kw: started.append(popen(*a, **kw)) or started[-1])

    def interrupted(out):
        raise KeyboardInterrupt

    monkeypatch.setattr(api, "looked_ahead", interrupted)
    with pytest.raises(KeyboardInterrupt):
        api.status(["pipe"], "out")
    assert len(started) == 1 and started[0].returncode is not None and started[0].stdout.closed


def test_a_rerun_looks_at_its_kept_jobs_while_the_project_is_imported(user_modules, monkeypatch):
    from mervo import api, freshness, output

    write(user_modules)
    monkeypatch.chdir(user_modules.root)
    api.run(["pipe"], "out")
    write(user_modules, **{"def_helper(x):": "import time\ntime.sleep(0.5)\n\ndef helper(x):"})  # a slow import
    looks, planned, same, plan = [], [], freshness._Seen._same, api._plan
    monkeypatch.setattr(freshness._Seen, "_same", lambda seen, *a: looks.append(bool(planned)) or same(seen, *a))
    monkeypatch.setattr(api, "_plan", lambda *a: planned.append(output.now_text()) or plan(*a))
    assert {r.status.value for r in api.run(["pipe"], "out").records} == {"fresh"}
    assert looks == [False] * len(ALL)  # every job looked at before the project was there, none after
    assert run_record(user_modules.root / "out")["started"] >= planned[0]  # started once planned, as before


def test_a_rerun_whose_project_fails_to_import_lets_its_folder_go(user_modules, monkeypatch):
    from mervo import api, output

    write(user_modules)
    monkeypatch.chdir(user_modules.root)
    api.run(["pipe"], "out")
    record = (user_modules.root / "out" / "run.json").read_bytes()
    write(user_modules, **{"def_unrelated():": "raise RuntimeError('broken')\n\ndef unrelated():"})
    with pytest.raises(api.MervoError, match="broken"):
        api.run(["pipe"], "out")
    assert not output.lock_held(user_modules.root / "out")
    assert (user_modules.root / "out" / "run.json").read_bytes() == record


def test_a_rerun_of_an_unchanged_project_works_out_no_asset_code_again(user_modules, monkeypatch):
    from mervo import api, fingerprints, runner

    write(user_modules)
    monkeypatch.chdir(user_modules.root)
    worked, asset = [], fingerprints.Project.asset
    monkeypatch.setattr(fingerprints.Project, "asset", lambda self, a, *rest: worked.append(a.key) or asset(self, a, *rest))
    first, dispatch = [], runner.Schedule.dispatch
    monkeypatch.setattr(runner.Schedule, "dispatch", lambda self, *a, **kw: first.append(len(worked)) or dispatch(self, *a, **kw))
    out = user_modules.root / "out"
    assert api.run(["pipe"], out).ok and len(worked) == 4
    assert first[0] == 0  # each asset's code worked out when its first job comes, not all before the first
    worked.clear()
    assert {r.status.value for r in api.run(["pipe"], out).records} == {"fresh"} and worked == []
    write(user_modules, **{"return_sorted(parts)": "return sorted(parts, reverse=True)"})
    result = api.run(["pipe"], out)  # an edit: the kept fields are of another project
    assert len(worked) == 4 and statuses_of({r.job.label: r.status.value for r in result.records}, "ok") == ["pipe.report"]


def test_unchanged_fresh_jobs_are_found_so_again_without_a_look_at_their_folders(user_modules, monkeypatch):
    from mervo import api, freshness

    write(user_modules)
    monkeypatch.chdir(user_modules.root)
    out = user_modules.root / "out"
    held, save = [], freshness._Seen.save
    monkeypatch.setattr(freshness._Seen, "save", lambda seen, *args: (save(seen, *args), held.append(len(seen.fresh))))
    api.run(["pipe"], out)
    assert held == [0]  # the lines of jobs that ran are written as made, not held (10^5 of them)
    api.run(["pipe"], out)  # keeps what the first could not tell yet (folders changed on the clock's last tick)
    counts = job_checks(monkeypatch)
    assert {r.status.value for r in api.run(["pipe"], out).records} == {"fresh"}
    assert all(row["fresh"] == row["jobs"] for row in api.status(["pipe"], out))
    assert counts == {"look": 0, "meta": 0}
    # An edit changes fingerprints: those jobs are checked in full, and say why.
    write(user_modules, **{"return_sorted(parts)": "return sorted(parts, reverse=True)"})
    rows = {row["asset"]: row for row in api.status(["pipe"], out)}
    assert rows["pipe.report"]["stale"] == {"code changed": 1} and counts == {"look": 1, "meta": 1}


def test_each_job_folder_is_looked_at_once_to_be_found_not_fresh_and_started(user_modules, monkeypatch):
    from mervo import api, jobs

    write(user_modules)
    monkeypatch.chdir(user_modules.root)
    looked, look = [], jobs.look
    monkeypatch.setattr(jobs, "look", lambda folder, *rest, **kw: looked.append(str(folder)) or look(folder, *rest, **kw))
    result = api.run(["pipe"], user_modules.root / "out")
    folders = [str(r.folder) for r in result.records]
    assert result.ok and sorted(looked[: len(folders)]) == sorted(folders)
    # at most once more when the run is over, to keep what a re-run need not look at again
    after = looked[len(folders) :]
    assert len(set(after)) == len(after) and set(after) <= set(folders)
