"""The team's cache of values: hits and misses, entries refused or ignored, nothing published
read-only, a moved clone through the installed command, and the same against a local S3 server."""

import hashlib
import json
import os
import shutil
import stat
import subprocess

import pytest
from support import FakeExecutor, asset_record, echo, folder_files, mervo_script, run_record, schedule, value_files

from mervo.cache import Cache
from mervo.history import History
from mervo.planning import build_plan

EVERY = ["flows.after", "flows.per[1]", "flows.per[2]", "flows.per[3]", "flows.total", "flows.up[1]",
         "flows.up[2]", "flows.up[3]"]  # fmt: skip


def plan(parts=(1, 2, 3)):
    """Partitions, one dependant per partition, a fan-in over them and one after that."""
    return build_plan({"assets": [
        asset_record("up", partitions={"p": list(parts)}),
        asset_record("per", inputs={"u": "/p/flows.py:up"}, partitions={"p": list(parts)}),
        asset_record("total", inputs={"parts": "/p/flows.py:up"}),
        asset_record("after", inputs={"t": "/p/flows.py:total"}),
    ]})  # fmt: skip


def run(out, cache, parts=(1, 2, 3), shares_process=False, **options):
    """The plan run into `out` with `cache`: its result, and the labels of the jobs that ran."""
    executor = FakeExecutor(echo)
    executor.shares_process = shares_process
    result = schedule(plan(parts), out, executor, fresh=True, cache=cache, **options)
    return result, sorted(executor.started)


def statuses(result):
    return {label: record.status.value for label, record in result.jobs.items()}


def entry_of(root, result, label):
    return root / "index" / f"{result.jobs[label].fingerprint}.json"


def test_a_value_made_once_is_taken_by_every_other_output_folder(tmp_path):
    root = tmp_path / "cache"
    cache = Cache(root)
    first, ran = run(tmp_path / "a", cache)
    assert first.ok and ran == EVERY and cache.counts["misses"] == cache.counts["published"] == 8

    cache = Cache(root)
    second, ran = run(tmp_path / "b", cache, history=True)
    assert second.ok and ran == [] and set(statuses(second).values()) == {"cached"} and cache.counts["hits"] == 8
    assert value_files(tmp_path / "b") == value_files(tmp_path / "a") != {}
    assert run_record(tmp_path / "b")["counts"] == {"cached": 8}
    with History.open(tmp_path / "b") as history:
        assert {job["status"] for job in history.jobs(history.runs(limit=1)[0]["id"])} == {"cached"}
    # Kept as a job that ran keeps its value: the next run finds it fresh.
    third, ran = run(tmp_path / "b", Cache(root))
    assert ran == [] and set(statuses(third).values()) == {"fresh"}

    # A new partition misses, and so does what its value changes; the rest is still taken.
    fourth, ran = run(tmp_path / "c", Cache(root), parts=(1, 2, 3, 4))
    assert ran == ["flows.after", "flows.per[4]", "flows.total", "flows.up[4]"]
    assert sum(s == "cached" for s in statuses(fourth).values()) == 6 and fourth.ok
    # --force runs the job it names, cache or not.
    _, ran = run(tmp_path / "d", Cache(root), force=("flows.up[1]",))
    assert ran == ["flows.up[1]"]


@pytest.mark.parametrize("umask", [0o022, 0o002])
def test_a_cache_folder_gets_files_the_team_may_read_as_the_umask_allows(tmp_path, umask):
    previous = os.umask(umask)
    try:
        run(tmp_path / "out", Cache(tmp_path / "cache"))
    finally:
        os.umask(previous)
    files = [p for p in (tmp_path / "cache").rglob("*") if p.is_file()]
    assert files and {stat.S_IMODE(p.stat().st_mode) for p in files} == {0o666 & ~umask}


def flip_value(entry):
    """Changes one byte of the value an entry names, keeping its length."""
    value = entry.parent.parent / "values" / json.loads(entry.read_text())["value_hash"]
    data = value.read_bytes()
    value.write_bytes(data[:-1] + bytes([data[-1] ^ 1]))


def edit_entry(entry):
    """Changes what an entry says after it was signed."""
    fields = json.loads(entry.read_text())
    fields["made"]["user"] = "mallory"
    entry.write_text(json.dumps(fields))


@pytest.mark.parametrize(
    "publish_key, read_key, damage, runs, said",
    [
        (None, None, flip_value, ["flows.up[1]"], "entry for flows.up[1] refused (its value bytes do not match"),
        (None, b"k", None, EVERY, "unsigned entries are ignored while MERVO_CACHE_KEY is set"),
        (b"k", b"k", edit_entry, ["flows.up[1]"], "entries not signed with MERVO_CACHE_KEY are ignored"),
        (b"k", b"other", None, EVERY, "entries not signed with MERVO_CACHE_KEY are ignored"),
    ],
    ids=["bytes-changed", "unsigned", "edited-after-signing", "another-key"],
)
def test_an_entry_not_to_be_trusted_is_said_once_and_its_job_runs(tmp_path, publish_key, read_key, damage, runs,
                                                                   said):
    root = tmp_path / "cache"
    first, _ = run(tmp_path / "a", Cache(root, key=publish_key))
    if damage is not None:
        damage(entry_of(root, first, "flows.up[1]"))
    lines = []
    result, ran = run(tmp_path / "b", Cache(root, key=read_key, warn=lines.append))
    assert result.ok and ran == runs
    assert len(lines) == 1 and said in lines[0], lines
    assert value_files(tmp_path / "b") == value_files(tmp_path / "a")
    # What ran was published again: sound bytes, entries signed with the reader's key.
    for path, data in folder_files(root / "values").items():
        assert hashlib.sha256(data).hexdigest() == path
    again, ran = run(tmp_path / "c", Cache(root, key=read_key, warn=lines.append))
    assert ran == [] and len(lines) == 1


def test_signed_entries_are_taken_without_a_key(tmp_path):
    run(tmp_path / "a", Cache(tmp_path / "cache", key=b"k"))
    _, ran = run(tmp_path / "b", Cache(tmp_path / "cache"))
    assert ran == []


@pytest.mark.parametrize("how", ["readonly", "debug"])
def test_nothing_is_published_read_only_or_by_a_debug_run(tmp_path, how):
    root = tmp_path / "cache"
    run(tmp_path / "a", Cache(root))
    before = folder_files(root)
    result, ran = run(tmp_path / "b", Cache(root, readonly=how == "readonly"), parts=(1, 2, 3, 4),
                      shares_process=how == "debug")  # fmt: skip
    assert ran == ["flows.after", "flows.per[4]", "flows.total", "flows.up[4]"]
    assert sum(s == "cached" for s in statuses(result).values()) == 6
    assert folder_files(root) == before


# --- through the installed command

PROJECT = """
import os
from mervo import asset, partitions


def ran(name):
    with open(os.environ["RUNS"], "a") as runs:
        runs.write(name + "\\n")


@asset()
def raw():
    ran("raw")
    return [1, 2, 3]


@asset(inputs={"data": raw}, serializer="pickle")
def table(data):
    ran("table")
    return {"rows": data, "total": sum(data)}


@asset(inputs={"data": raw}, partitions={"k": partitions(["a", "b"])})
def part(data, k):
    ran(f"part[{k}]")
    return [k, *data]


@asset(inputs={"parts": part, "t": table})
def report(parts, t):
    ran("report")
    return [sorted(parts), t["total"]]
"""


def project(folder):
    folder.mkdir(parents=True)
    (folder / "flows.py").write_text(PROJECT)
    return folder


def clone(source, target):
    """The project elsewhere, as a colleague's clone has it: no output folder."""
    shutil.copytree(source, target, symlinks=True, ignore=shutil.ignore_patterns("out", "__pycache__"))
    return target


def git_commit(folder):
    for args in (["init", "-q"], ["add", "."], ["-c", "user.name=t", "-c", "user.email=t@t", "commit", "-qm", "x"]):
        subprocess.run(["git", "-C", str(folder), *args], check=True, capture_output=True)
    head = subprocess.run(["git", "-C", str(folder), "rev-parse", "HEAD"], capture_output=True, text=True)
    return head.stdout.strip()


@pytest.mark.e2e
def test_a_moved_clone_runs_no_job_and_gets_every_value_byte_for_byte(tmp_path):
    runs = tmp_path / "runs.txt"
    env = {"RUNS": str(runs), "MERVO_CACHE_KEY": "team secret"}
    first = project(tmp_path / "alice" / "proj")
    commit = git_commit(first) if shutil.which("git") else None
    status, out, err = mervo_script(first, "run", "flows", "--out", "out", "--cache", tmp_path / "cache", env=env)
    assert status == 0, err
    made = runs.read_text().split()
    assert sorted(made) == ["part[a]", "part[b]", "raw", "report", "table"]
    entries = [json.loads(p.read_text()) for p in (tmp_path / "cache" / "index").iterdir()]
    assert len(entries) == 5 and all(e["signature"] and e["made"]["commit"] == commit for e in entries)

    second = clone(first, tmp_path / "bob" / "elsewhere" / "proj")  # the cache from $MERVO_CACHE
    status, out, err = mervo_script(second, "run", "flows", "--out", "out",
                                    env={**env, "MERVO_CACHE": str(tmp_path / "cache")})  # fmt: skip
    assert status == 0, err
    assert runs.read_text().split() == made  # no job ran
    assert run_record(second / "out")["counts"] == {"cached": 5}
    assert b"run ok: 5 cached" in out
    assert (second / "out" / "report.html").read_text().count('data-status="cached"') == 4  # one per asset
    assert value_files(second / "out") == value_files(first / "out") and len(value_files(first / "out")) == 5
    status, out, err = mervo_script(second, "logs", "--out", "out", "flows.table")
    assert b"value taken from the cache" in out
    third = clone(first, tmp_path / "carol" / "proj")
    status, _, err = mervo_script(third, "run", "flows", "--out", "out", "--no-report", "--no-cache",
                                  env={**env, "MERVO_CACHE": str(tmp_path / "cache")})  # fmt: skip
    assert status == 0 and run_record(third / "out")["counts"] == {"ok": 5}, err


# --- against an S3 server on this machine


@pytest.mark.e2e
def test_an_s3_cache_serves_a_clone_and_refuses_changed_bytes(tmp_path, s3):
    env, fs = s3
    env = {**env, "RUNS": str(tmp_path / "runs.txt")}
    url = "s3://mervo-cache/team"
    first = project(tmp_path / "one" / "proj")
    status, _, err = mervo_script(first, "run", "flows", "--out", "out", "--no-report", "--cache", url, env=env)
    assert status == 0, err
    assert len(fs.ls("mervo-cache/team/index")) == 5
    fingerprint = run_record(first / "out")["jobs"][0]["fingerprint"]
    entry = json.loads(fs.cat_file(f"mervo-cache/team/index/{fingerprint}.json"))
    value = f"mervo-cache/team/values/{entry['value_hash']}"
    data = fs.cat_file(value)
    fs.pipe_file(value, data[:-1] + bytes([data[-1] ^ 1]))

    second = clone(first, tmp_path / "two" / "proj")
    status, _, err = mervo_script(second, "run", "flows", "--out", "out", "--no-report", "--cache", url, env=env)
    assert status == 0, err
    assert b"refused (its value bytes do not match their hash" in err
    counts = run_record(second / "out")["counts"]
    assert counts == {"cached": 4, "ok": 1}
    assert value_files(second / "out") == value_files(first / "out")
    assert fs.cat_file(value) == data  # published again, sound

    # Read-only: jobs forced to run publish nothing (each entry would name its new time).
    entries = {path: fs.cat_file(path) for path in fs.ls("mervo-cache/team/index")}
    third = clone(first, tmp_path / "three" / "proj")
    status, _, err = mervo_script(third, "run", "flows", "--out", "out", "--no-report", "--cache", url,
                                  "--cache-readonly", "--force", env=env)  # fmt: skip
    assert status == 0 and run_record(third / "out")["counts"] == {"ok": 5}, err
    fs.invalidate_cache()
    assert {path: fs.cat_file(path) for path in fs.ls("mervo-cache/team/index")} == entries
