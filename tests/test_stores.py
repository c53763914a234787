"""Output folders on object storage: every command against an S3 server on this machine, the
commit by pointer, and values that never pass through the command."""

import json
import os
import re
import shutil
import signal
from pathlib import Path

import pytest

import mervo
import mervo.api
from mervo import jobs, remote
from support import mervo_script, start_mervo, wait_for, write_tree

EXAMPLE = Path(__file__).parent.parent / "examples" / "quickstart"

pytestmark = pytest.mark.e2e


def example(tmp_path):
    project = tmp_path / "quickstart"
    shutil.copytree(EXAMPLE, project, ignore=shutil.ignore_patterns("mervo-out", "__pycache__"))
    return project


def pointers(fs, url):
    """Each job's current pointer on the store, by job folder."""
    root = url[len("s3://"):]
    fs.invalidate_cache()
    return {p[len(root) + 1:].rsplit("/", 1)[0]: json.loads(fs.cat_file(p))
            for p in fs.find(root) if p.endswith("/" + remote.CURRENT)}  # fmt: skip


def check_pointers(fs, url):
    """Every pointer names a whole attempt: its result ok, its value there with the size recorded."""
    found = pointers(fs, url)
    for job, pointer in found.items():
        attempt = f"{url[5:]}/{job}/attempts/{pointer['attempt']}"
        assert pointer["result"]["ok"] is True
        assert fs.size(f"{attempt}/{pointer['meta']['value_file']}") == pointer["meta"]["value_size"]
    return found


@pytest.mark.parametrize("executor", ["local", "dask"])
def test_every_command_works_on_an_s3_output(tmp_path, s3_out, executor):
    env, fs, url = s3_out
    project = example(tmp_path)
    options = ["--executor", "dask", "--jobs", "2"] if executor == "dask" else []
    status, out, err = mervo_script(project, "run", "flows", "--out", url, *options, env=env, timeout=300)
    assert status == 0, err
    assert f"report: {url}/report.html".encode() in out
    assert fs.exists(f"{url}/report.html") and not fs.exists(f"{url}/.mervo.lock")
    record = fs.cat_file(f"{url}/run.json").decode()
    assert "mervo-run-" not in record and f'"folder": "{url}/' in record  # the store's paths, not the snapshot's
    found = check_pointers(fs, url)
    assert len(found) == len(json.loads(record)["jobs"])
    assert mervo.load(url, "processed") == sorted(x * 2 for x in [3, 1, 4, 1, 5, 9, 2, 6])
    if executor == "dask":
        return  # what follows reads the store as a local run left it

    status, out, err = mervo_script(project, "run", "flows", "--out", url, env=env)
    assert status == 0 and b"fresh" in out and b" ok " not in out, (out, err)
    assert pointers(fs, url) == found  # a fresh job's pointer is not written again

    status, out, _ = mervo_script(project, "status", "flows", "--out", url, "--format", "json", env=env)
    assert status == 0 and all(row["fresh"] == row["jobs"] for row in json.loads(out)["assets"])
    status, out, _ = mervo_script(project, "history", "--out", url, env=env)
    assert status == 0 and out.count(b"mervo run flows") == 2
    status, out, err = mervo_script(project, "logs", "--out", url, "raw", env=env)
    assert status == 0 and f"{url}/".encode() in err
    status, out, _ = mervo_script(project, "report", "flows", "--out", url, env=env)
    assert status == 0 and out.strip() == f"{url}/report.html".encode()


@pytest.mark.parametrize("change, reason", [("rewrite", "value file changed"), ("delete", "value file missing")])
def test_a_stored_value_changed_behind_mervos_back_is_stale(tmp_path, s3_out, change, reason):
    env, fs, url = s3_out
    project = write_tree(tmp_path / "p", {"flows.py": "from mervo import asset\n\n@asset()\ndef raw():\n    return 1\n"})
    assert mervo_script(project, "run", "flows", "--out", url, "--no-report", env=env)[0] == 0
    [(job, pointer)] = pointers(fs, url).items()
    value = f"{url[5:]}/{job}/attempts/{pointer['attempt']}/value.json"
    fs.pipe_file(value, b"2") if change == "rewrite" else fs.rm(value)
    status, out, _ = mervo_script(project, "status", "flows", "--out", url, "--why", "raw", env=env)
    assert reason.encode() in out
    assert mervo_script(project, "run", "flows", "--out", url, "--no-report", env=env)[0] == 0
    assert mervo.load(url, "raw") == 1


SLOW = """
import time
from mervo import asset, partitions

@asset()
def first():
    return "x" * 100_000

@asset(inputs={"data": first}, partitions={"n": partitions([str(i) for i in range(6)])})
def slow(data, n):
    time.sleep(0.3 * int(n))
    return len(data) + int(n)
"""


def test_a_killed_run_leaves_only_whole_values_current_and_its_lock_is_taken_over(tmp_path, s3_out):
    env, fs, url = s3_out
    project = write_tree(tmp_path / "p", {"flows.py": SLOW})
    proc = start_mervo(project, "run", "flows", "--out", url, "--jobs", "2", "--no-report", env=env)
    wait_for(lambda: len([p for p in fs.find(url[5:]) if p.endswith(remote.CURRENT)]) >= 2, timeout=60, proc=proc)
    proc.send_signal(signal.SIGKILL)
    proc.wait()
    assert fs.exists(f"{url}/.mervo.lock")  # a killed run cannot let it go
    check_pointers(fs, url)
    status, _, err = mervo_script(project, "run", "flows", "--out", url, "--no-report", env=env, timeout=120)
    assert status == 0, err  # its process is gone from this host: the lock is taken over
    assert len(check_pointers(fs, url)) == 7


def test_a_value_stored_without_its_pointer_is_never_current(tmp_path, monkeypatch):
    """Death between the value and the pointer (as `remote` commits) leaves the earlier value current."""
    pytest.importorskip("fsspec", reason="fsspec (mervo[s3]) is not installed")
    write_tree(tmp_path, {"pointed.py": "from mervo import asset\n\nN = 1\n\n@asset()\ndef v():\n    return N\n"})
    monkeypatch.syspath_prepend(str(tmp_path))
    monkeypatch.chdir(tmp_path)
    url = f"memory://{tmp_path.name}/out"
    assert mervo.run(["pointed"], url, executor="debug").ok
    (tmp_path / "pointed.py").write_text((tmp_path / "pointed.py").read_text().replace("N = 1", "N = 2"))
    monkeypatch.delitem(__import__("sys").modules, "pointed")

    def killed(self, attempt, which, meta):
        raise KeyboardInterrupt

    with monkeypatch.context() as patched:
        patched.setattr(remote.StoreOutput, "_point", killed)
        assert not mervo.run(["pointed"], url, executor="debug").ok  # stopped as by Ctrl-C
    assert mervo.load(url, "v") == 1
    status = mervo.api.status(["pointed"], url)
    assert status[0]["fresh"] == 0 and status[0]["stale"]  # the new code's value was never committed


def test_a_second_run_is_refused_while_another_holds_the_store(tmp_path, s3_out):
    env, fs, url = s3_out
    project = write_tree(tmp_path / "p", {"flows.py": "from mervo import asset\n\n@asset()\ndef raw():\n    return 1\n"})
    fs.pipe_file(f"{url[5:]}/.mervo.lock", json.dumps({"host": "elsewhere", "pid": 1, "run_id": "r1"}).encode())
    status, _, err = mervo_script(project, "run", "flows", "--out", url, env=env)
    assert status != 0 and b"in use by another mervo run (run r1" in err and f"{url}/.mervo.lock".encode() in err


def test_a_job_on_another_machine_carries_no_value_bytes(tmp_path):
    """Inputs on a store travel as URLs; the value goes to the store and not back to the command."""
    attempt = tmp_path / "job" / "attempts" / "a"
    attempt.mkdir(parents=True)
    call = jobs.WorkerCall("m", "f", attempt, "{}", tmp_path, inputs={"x": {"format": "json", "url": "s3://b/v.json"}},
                           store="s3://b/out/job/attempts/a")  # fmt: skip
    spec, files = jobs.travelling(call)
    assert files == {} and spec["inputs"]["x"]["url"] == "s3://b/v.json" and spec["store"] == call.store


def test_memory_outputs_need_the_jobs_in_this_process(tmp_path):
    write_tree(tmp_path, {"flows.py": "from mervo import asset\n\n@asset()\ndef raw():\n    return 1\n"})
    status, _, err = mervo_script(tmp_path, "run", "flows", "--out", "memory://nowhere")
    assert status != 0 and b"--debug" in err


def test_a_store_output_takes_from_and_publishes_to_the_cache(tmp_path, s3_out):
    env, fs, url = s3_out
    project = write_tree(tmp_path / "p", {"flows.py": "from mervo import asset\n\n@asset()\ndef raw():\n    return [1]\n"})
    cache = tmp_path / "cache"
    assert mervo_script(project, "run", "flows", "--out", url, "--cache", cache, "--no-report", env=env)[0] == 0
    [published] = (cache / "values").iterdir()
    assert json.loads(published.read_bytes()) == [1]  # the stored value's bytes, not its placeholder's
    status, out, err = mervo_script(project, "run", "flows", "--out", url + "2", "--cache", cache, "--no-report",
                                    env=env)  # fmt: skip
    assert status == 0 and b"cached" in out, err
    assert mervo.load(url + "2", "raw") == [1]


def test_a_failure_on_a_store_is_kept_apart_without_the_inputs_it_fetched(tmp_path, monkeypatch):
    fsspec = pytest.importorskip("fsspec", reason="fsspec (mervo[s3]) is not installed")

    code = "from mervo import asset\n\n@asset()\ndef up():\n    return [1]\n\n@asset(inputs={'data': up})\n" \
           "def down(data):\n    raise ValueError(data)\n"  # fmt: skip
    write_tree(tmp_path, {"chain.py": code})
    monkeypatch.syspath_prepend(str(tmp_path))
    monkeypatch.chdir(tmp_path)
    url = f"memory://{tmp_path.name}/out"
    assert not mervo.run(["chain"], url, executor="debug").ok
    files = fsspec.filesystem("memory").find(url)
    assert [f for f in files if f.endswith("/" + remote.FAILED)] and not [f for f in files if "/input-" in f]
    (tmp_path / "chain.py").write_text(code.replace("raise ValueError(data)", "return data"))
    monkeypatch.delitem(__import__("sys").modules, "chain")
    assert mervo.run(["chain"], url, executor="debug").ok
    assert not [f for f in fsspec.filesystem("memory").find(url) if f.endswith("/" + remote.FAILED)]


@pytest.mark.parametrize("command, said", [("run", b"cannot use output s3://no-such-bucket/out: The specified bucket"),
                                           ("status", b"output s3://no-such-bucket/out does not exist")])
def test_a_missing_bucket_is_one_line(tmp_path, s3_out, command, said):
    project = write_tree(tmp_path / "p", {"flows.py": "from mervo import asset\n\n@asset()\ndef raw():\n    return 1\n"})
    status, _, err = mervo_script(project, command, "flows", "--out", "s3://no-such-bucket/out", env=s3_out[0])
    assert status != 0 and err.startswith(b"mervo: error: " + said) and err.count(b"\n") == 1, err


def test_a_failure_on_a_store_points_the_user_at_the_store(tmp_path, s3_out):
    env, fs, url = s3_out
    code = "from mervo import asset\n\n@asset(name='raw')\ndef raw():\n    return nope\n"
    status, out, _ = mervo_script(write_tree(tmp_path / "p", {"flows.py": code}), "run", "flows", "--out", url,
                                  "--no-report", terminal=True, env=env)  # fmt: skip
    out = b" ".join(re.sub(rb"\x1b\[[0-9;?]*[A-Za-z]", b"", out).split())  # plain, as one line
    assert status == 1 and f"mervo logs --out {url} raw".encode() in out and b"mervo-run-" not in out, out
