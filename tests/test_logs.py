"""`mervo logs`: finding a job folder by the names a user knows, and the log of its latest or failed attempt."""

import io
import json

import pytest
import support
from support import asset_record, finished_attempt, mervo_script

from mervo import logs
from mervo.logs import LogsError, find_job, log_path, print_log
from mervo.planning import build_plan
from mervo.runner import JobRecord, JobStatus


@pytest.fixture
def out(tmp_path):
    """prices (function flows.fetch) with EU ok and APAC failed after an earlier success,
    and flows.report ok; run.json as the runner writes it."""
    plan = build_plan({"assets": [asset_record("fetch", name="prices", partitions={"region": ["EU", "APAC"]}),
                                  asset_record("report", inputs={"p": "prices"})]})
    root = tmp_path / "out"
    records = []
    for job in plan.jobs:
        folder = plan.job_folder(root, job)
        attribute = job.asset.function
        attempt = finished_attempt(folder, "r1", True, f"r1 {job.label}\n", attribute=attribute)
        status = JobStatus.OK
        if job.key == "APAC":
            attempt = finished_attempt(folder, "r2", False, "r2 APAC\n", attribute=attribute)
            status = JobStatus.FAILED
        records.append(JobRecord(job, status, folder=folder, attempt=attempt))
    (root / "run.json").write_text(json.dumps({"jobs": [r.as_json() for r in records]}))
    return root


@pytest.mark.parametrize(
    "asset, partition, folder",
    [
        ("prices", "APAC", "prices/APAC"),  # the name
        ("flows.fetch", "EU", "prices/EU"),  # module.function
        ("fetch", "EU", "prices/EU"),  # the function alone, when it is unique
        ("flows.report", None, "flows.report/_"),  # the label of an unnamed asset
        ("/p/flows.py:report", None, "flows.report/_"),  # its key
    ],
)
@pytest.mark.parametrize("with_record", [True, False])
def test_each_name_form_finds_the_job(out, asset, partition, folder, with_record):
    if not with_record:  # an output folder whose run.json is gone: its folders still tell
        (out / "run.json").unlink()
    assert find_job(out, asset, partition) == out / folder


@pytest.mark.parametrize(
    "partition, attempt, text",
    [("APAC", "latest", "r2 APAC\n"), ("APAC", "failed", "r2 APAC\n"), ("EU", "latest", "r1 prices[EU]\n")],
)
def test_latest_and_failed_attempts(out, partition, attempt, text):
    stream = io.StringIO()
    print_log(log_path(find_job(out, "prices", partition), attempt), stream)
    assert stream.getvalue() == text


def test_a_success_after_a_failure_is_the_latest_and_leaves_no_failed_log(out):
    folder = find_job(out, "prices", "APAC")
    finished_attempt(folder, "r3", True, "r3 APAC\n")
    assert log_path(folder).read_text() == "r3 APAC\n"
    with pytest.raises(LogsError, match="no failed attempt"):
        log_path(folder, "failed")


@pytest.mark.parametrize(
    "asset, partition, message",
    [
        ("prics", "EU", "no asset 'prics' in .*; did you mean 'prices'\\?"),
        ("prices", None, "asset 'prices' has 2 partitions; name one: 'EU', 'APAC'"),
        ("prices", "APCA", "asset 'prices' has no partition 'APCA'; did you mean 'APAC'\\?"),
        ("flows.report", "EU", "asset 'flows.report' has no partitions"),
    ],
)
def test_unknown_names_are_one_line_with_the_closest(out, asset, partition, message):
    with pytest.raises(LogsError, match=message) as caught:
        find_job(out, asset, partition)
    assert "\n" not in str(caught.value)


class Terminal(io.StringIO):
    def isatty(self):
        return True


def test_on_a_terminal_a_log_shows_its_control_characters_across_chunks(tmp_path):
    # The first chunk ends inside a CRLF, which stays a line end; the lone CR at the end is shown.
    path = tmp_path / "log.txt"
    path.write_bytes(b"a" * (logs._CHUNK - 1) + b"\r\nb\x1b]0;t\x07\xc2\x9b\r")  # \xc2\x9b: U+009B, a one-character CSI
    stream = Terminal()
    print_log(path, stream)
    assert stream.getvalue() == "a" * (logs._CHUNK - 1) + "\r\nb\\x1b]0;t\\x07\\x9b\\r"


def test_a_large_log_is_copied_whole_across_chunks(tmp_path):
    path = tmp_path / "log.txt"
    text = "".join(f"line {i} — ü\n" for i in range(40_000))  # several chunks, characters across their ends
    path.write_text(text, encoding="utf-8")
    stream = io.StringIO()
    print_log(path, stream)
    assert stream.getvalue() == text
    binary = io.TextIOWrapper(io.BytesIO(), encoding="utf-8")
    print_log(path, binary)
    assert binary.buffer.getvalue() == text.encode("utf-8")


def test_a_failed_job_shows_its_log_then_its_traceback_whichever_way_out_is_given(user_modules):
    user_modules.write("flaky", """
        from mervo import asset

        @asset()
        def bad():
            print("checking")
            raise ValueError("no luck")
    """)  # fmt: skip
    code, _, _ = mervo_script(user_modules.root, "run", "flaky")  # into ./mervo-out
    assert code == 1
    for words in (["mervo-out", "flaky.bad"], ["--out", "mervo-out", "flaky.bad"], ["flaky.bad"]):
        code, out, err = mervo_script(user_modules.root, "logs", *words)
        assert (code, out) == (0, b"checking\n"), err
        assert err.decode().endswith('", line 7, in bad\n    raise ValueError("no luck")\nValueError: no luck\n')


def test_the_installed_command_reads_logs_and_history_through_its_output_folder(user_modules):
    user_modules.write("talky", "from mervo import asset\n\n@asset()\ndef talk():\n    print('hello from talk')\n    return 1\n")
    out = str(user_modules.root / "out")

    def mervo(*args):
        return support.mervo(user_modules.root, *args, script=True)

    assert mervo("run", "talky", "--out", out, "--no-report").returncode == 0
    shown = mervo("logs", out, "talky.talk")
    assert (shown.returncode, shown.stdout) == (0, "hello from talk\n")
    assert shown.stderr.startswith("mervo: the log of ") and shown.stderr.endswith(" (value format json)\n")
    missing = mervo("logs", out, "talky.tlak")
    assert missing.returncode == 1 and missing.stderr == f"mervo: error: no asset 'talky.tlak' in {out}; did you mean 'talky.talk'?\n"
    listed = mervo("history", "--out", out)
    assert listed.returncode == 0 and "mervo run talky" in listed.stdout
