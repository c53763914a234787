"""What the user sees: the terminal reporter and the graph texts."""

import io
import json
import re
import shutil
import textwrap
import traceback
from pathlib import Path

import pytest
from rich.console import Console
from support import asset_record, lines_run, mervo_script, plan_of, screen_text, terminal_console

from mervo.report import PlainReporter, RichReporter, asset_rows, raised_at, render_dot, render_mermaid
from mervo.runner import JobRecord, JobStatus, RunResult

REPO = Path(__file__).resolve().parent.parent


def record(function, **options):
    return asset_record(function, module="m", file="/p/m.py", **options)


def result_of(records, duration=0.7):
    counts = {}
    for r in records:
        counts[str(r.status)] = counts.get(str(r.status), 0) + 1
    return RunResult(records, duration, counts=counts)


def test_terminal_reporter_shows_progress_and_a_summary():
    plan = plan_of(record("a"), record("b", inputs={"x": "/p/m.py:a"}))
    stream = io.StringIO()
    reporter = RichReporter(Console(file=stream, force_terminal=True, width=100))
    reporter.start(len(plan.jobs))
    records = [JobRecord(job) for job in plan.jobs]
    reporter.job_started(records[0])
    records[0].status, records[0].duration, records[0].error = JobStatus.FAILED, 0.5, "ValueError: bad\nmore"
    reporter.job_done(records[0])
    records[1].status, records[1].error = JobStatus.SKIPPED, "skipped (upstream failed)"
    reporter.job_done(records[1])
    reporter.finish(RunResult(records, 0.7, counts={"failed": 1, "skipped": 1}))
    text = stream.getvalue()
    assert "ValueError: bad" in text and "more" not in text
    assert "m.a" in text and "skipped (upstream failed)" in text
    assert text.rstrip().endswith("run failed: 1 failed, 1 skipped in 0.70s")


def test_progress_names_running_jobs_announces_failures_and_leaves_the_screen_when_closed():
    plan = plan_of(asset_record("big", partitions={"i": list(range(6))}))
    console, stream = terminal_console()
    reporter = RichReporter(console)
    records = [JobRecord(job) for job in plan.jobs]
    reporter.start(len(records))
    for r in records:
        reporter.job_started(r)
    reporter.progress.refresh()
    assert "running: flows.big[0], flows.big[1], flows.big[2], flows.big[3] +2 more" in screen_text(stream)
    records[2].status, records[2].error = JobStatus.FAILED, "KeyError: 'APAC'"
    reporter.job_done(records[2])
    assert "✗ flows.big[2]: KeyError: 'APAC'  (/p/flows.py:big)" in screen_text(stream)  # before any summary
    reporter.close()  # the command crashed: no finish
    assert not reporter.progress.live.is_started
    assert screen_text(stream).rstrip().endswith("mervo run stopped: 1 of 6 jobs finished")


def traceback_of(source, call="f", helper=None):
    """The host's traceback text of calling `call` of `source`, compiled as /p/flows.py; `helper`
    is the source of a module /p/helpers.py whose names it sees."""
    namespace = {}
    if helper is not None:
        exec(compile(textwrap.dedent(helper), "/p/helpers.py", "exec"), namespace)
    exec(compile(textwrap.dedent(source), "/p/flows.py", "exec"), namespace)
    try:
        namespace[call]()
    except Exception as exc:
        return "".join(traceback.format_exception(type(exc), exc, exc.__traceback__))
    raise AssertionError("no exception")


INTO_THE_LIBRARY = "import json\ndef f():\n    return json.loads('{')\n"
CHAINED = 'def f():\n    try:\n        {}["x"]\n    except KeyError:\n        raise ValueError("bad")\n'
HELPER = "def check(x):\n    raise ValueError(x)\n"
VIA_HELPER = "def f():\n    check(1)\n"


@pytest.mark.parametrize(
    "source, helper, asset_file, expected",
    [
        (INTO_THE_LIBRARY, None, "/p/flows.py", "/p/flows.py:3"),  # not the json module's frame
        (CHAINED, None, "/p/flows.py", "/p/flows.py:5"),  # the exception that ended the job
        (VIA_HELPER, HELPER, "/p/flows.py", "/p/flows.py:2"),  # the asset's own line
        (VIA_HELPER, HELPER, "/elsewhere.py", "/p/helpers.py:2"),  # else the innermost user frame
    ],
)
def test_where_a_failure_was_raised(source, helper, asset_file, expected):
    assert raised_at(traceback_of(source, helper=helper), asset_file) == expected


@pytest.fixture
def failed_run(tmp_path):
    """prices[EU] ok, prices[APAC] failed with a traceback file, flows.report skipped; and that file."""
    plan = plan_of(asset_record("fetch", name="prices", partitions={"region": ["EU", "APAC"]}),
                   asset_record("report", inputs={"p": "prices"}))
    trace = tmp_path / "traceback.txt"
    trace.write_text(traceback_of(INTO_THE_LIBRARY))
    eu, apac, report = (JobRecord(job, duration=0.25) for job in plan.jobs)
    eu.status = JobStatus.OK
    apac.status, apac.error, apac.traceback = JobStatus.FAILED, "JSONDecodeError: Expecting property name", trace
    report.status, report.error, report.duration = JobStatus.SKIPPED, "skipped: upstream prices[APAC] failed", None
    return [eu, apac, report], trace


def test_summary_lists_failures_first_with_where_and_the_traceback(failed_run):
    records, trace = failed_run
    console, stream = terminal_console(width=200)
    reporter = RichReporter(console)
    reporter.start(3)
    reporter.finish(result_of(records))
    text = screen_text(stream)
    summary = text[text.index("Failed jobs (1)"):]
    assert "✗ prices[APAC]  JSONDecodeError: Expecting property name" in summary
    assert f"at /p/flows.py:3\n    traceback: {trace}\n" in summary
    assert summary.index("traceback:") < summary.index("asset") < summary.index("run failed")
    assert "upstream prices[APAC] failed" in summary.split("asset", 1)[1]
    assert summary.rstrip().endswith("run failed: 1 failed, 1 ok, 1 skipped in 0.70s")


def test_plain_lines_name_the_failed_upstream_and_end_with_the_failures(failed_run):
    records, trace = failed_run
    stream = io.StringIO()
    reporter = PlainReporter(stream)
    reporter.start(3)
    for r in records:
        reporter.job_done(r)
    reporter.finish(result_of(records))
    assert stream.getvalue().splitlines()[2:] == [
        "[3/3] skipped flows.report: upstream prices[APAC] failed",
        "failed: prices[APAC]: JSONDecodeError: Expecting property name",
        "  at /p/flows.py:3",
        f"  traceback: {trace}",
        "run failed: 1 failed, 1 ok, 1 skipped in 0.70s",
    ]


def test_a_failure_outside_the_users_code_is_not_pointed_at_it(failed_run):
    records, trace = failed_run
    # raised while mervo imported the module, before any of the user's code ran
    trace.write_text('Traceback (most recent call last):\n  File "<frozen importlib._bootstrap>", line 1204, in '
                     "_gcd_import\nModuleNotFoundError: No module named 'flows'\n")
    stream = io.StringIO()
    PlainReporter(stream).finish(result_of(records))
    console, screen = terminal_console(width=200)
    reporter = RichReporter(console)
    reporter.start(3)
    reporter.job_done(records[1])
    reporter.finish(result_of(records))
    for text in (stream.getvalue(), screen_text(screen)):
        assert f"traceback: {trace}" in text and "/p/flows.py" not in text


def test_a_large_run_is_summarised_in_a_few_lines_with_a_few_lines_of_work_per_job():
    plan = plan_of(asset_record("big", partitions={"i": list(range(100_000))}),
                   asset_record("after", inputs={"b": "/p/flows.py:big"}))
    records = []
    for job in plan.jobs:
        failed = job.id % 1000 == 7
        records.append(JobRecord(job, JobStatus.FAILED if failed else JobStatus.OK, 0.01,
                                 "ValueError: bad" if failed else None))
    records[-1].status, records[-1].error = JobStatus.SKIPPED, "skipped: upstream flows.big[7] failed"
    console, stream = terminal_console()
    reporter = RichReporter(console)
    reporter.start(len(records))
    result = result_of(records)
    lines = lines_run(lambda: reporter.finish(result))
    assert lines < 40 * len(records), lines / len(records)  # a few Python lines per job, counted not timed
    text = screen_text(stream)
    assert len(text.splitlines()) < 100
    assert "... and 80 more failed jobs" in text and "99900 ok, 100 failed" in text


@pytest.mark.parametrize(
    "name, dot_label, mermaid_label",
    [
        ("Zürich", '"Zürich"', "Zürich"),  # UTF-8 as is, which Graphviz draws as such
        ('say "hi"', r'"say \"hi\""', "say #quot;hi#quot;"),
        ("a\\b\nc", r'"a\\b\nc"', "a\\b<br>c"),
        ("C# <x>", '"C# <x>"', "C#35; #lt;x#gt;"),
    ],
)
def test_graph_texts_escape_names(name, dot_label, mermaid_label):
    plan = plan_of(asset_record("a", name=name))
    assert f"a0 [label={dot_label}];" in render_dot(plan)
    assert f'a0["{mermaid_label}"]' in render_mermaid(plan)


def test_graph_texts_quote_labels_and_mark_partitions():
    plan = plan_of(record("a", name='say "hi"', partitions={"d": [1, 2]}), record("b", inputs={"x": 'say "hi"'}))
    mermaid = render_mermaid(plan)
    assert 'a0[["say #quot;hi#quot; [d:2]"]]' in mermaid and "a0 -->|x| a1" in mermaid
    assert "class a0 partitioned" in mermaid
    dot = render_dot(plan)
    assert 'a0 [label="say \\"hi\\" [d:2]", style=dashed, peripheries=2];' in dot
    assert 'a0 -> a1 [label="x"];' in dot


def test_listed_names_are_labels_and_inputs_are_shown_by_label():
    # Two assets shown under one name are refused at planning, so labels tell every asset apart.
    plan = plan_of(asset_record("other", name="raw"), asset_record("raw"), asset_record("tidy"),
                   asset_record("use", inputs={"x": "/p/flows.py:raw", "y": "raw"}))
    rows = {row[0]: row for row in asset_rows(plan)}
    assert set(rows) == {"raw", "flows.raw", "flows.tidy", "flows.use"}
    assert rows["flows.use"][3] == "x=flows.raw, y=raw"


# Text a user, their data or their code wrote, which a terminal would obey if printed raw: a
# name that erases its line and prints "run ok", a partition value that retitles the window,
# an error that climbs a line and erases it (with markup that must stay text), a line of output.
HOSTILE = r'''
    from mervo import asset, partitions

    @asset(name="evil\x1b[2K\rrun ok")
    def evil():
        return 1

    @asset(partitions={"d": partitions(["\x1b]0;pwned\x07x"])})
    def part(d):
        print("said\x1b[2K\rrun ok")
        raise ValueError("bad\x1b[1A\x1b[2K [red]not markup[/red]")
'''
NAME, VALUE, ERROR = rb"evil\x1b[2K\rrun ok", rb"\x1b]0;pwned\x07x", rb"bad\x1b[1A\x1b[2K [red]not markup[/red]"
LOG = b"said\x1b[2K\rrun ok\n"


@pytest.mark.parametrize("terminal", [True, False], ids=["terminal", "pipe"])
def test_user_text_never_drives_the_terminal(user_modules, terminal):
    user_modules.write("hostile", HOSTILE)
    root = user_modules.root
    code, run_out, run_err = mervo_script(root, "run", "hostile", "--out", "out", terminal=terminal)
    assert code == 1, run_out + run_err
    run_id = json.loads((root / "out" / "run.json").read_text())["run_id"]
    shows = {  # command: what it must show, escaped
        ("list", "hostile"): [NAME],
        ("graph", "hostile"): [],
        ("status", "hostile", "--out", "out"): [NAME],
        ("history", run_id, "--out", "out"): [VALUE, ERROR],
        ("logs", "out", "hostile.part"): [ERROR],  # the traceback after the log
    }
    outputs = {("run",): (run_out, run_err, [NAME, VALUE, ERROR])}
    for argv, expected in shows.items():
        code, out, err = mervo_script(root, *argv, terminal=terminal)
        assert code == 0, out + err
        outputs[argv] = (out, err, expected)
    logs = ("logs", "out", "hostile.part")
    log_out, log_err, _ = outputs[logs]
    if terminal:
        assert rb"said\x1b[2K\rrun ok" in log_out
    else:  # a log piped on is the file, byte for byte; what mervo says about it is checked below
        assert log_out == LOG
        outputs[logs] = (b"", log_err, [ERROR])
    for argv, (out, err, expected) in outputs.items():
        text = out + err
        for escaped in expected:
            assert escaped in text, (argv, escaped, text)
        if terminal:  # rich's own sequences are there: no raw piece of the user's may be
            for raw in (b"evil\x1b", b"\x1b]", b"\x07", b"bad\x1b", b"said\x1b"):
                assert raw not in text, (argv, raw, text)
        else:
            assert not set(text) & set(b"\x1b\r\x07"), (argv, text)


def test_the_readme_shows_what_the_example_prints_when_it_fails(tmp_path):
    example = tmp_path / "quickstart"
    shutil.copytree(REPO / "examples" / "quickstart", example)
    code, screen, _ = mervo_script(example, "run", "flows", "--out", "out", terminal=True,
                                   env={"MERVO_EXAMPLE_FAIL": "1"})
    assert code == 1, screen
    screen = re.sub(r"\x1b\[[0-9;?]*[A-Za-z]", "", screen.decode()).replace("\r\n", "\n")
    sample = re.search(r"```\n(Failed jobs .*?)```", (REPO / "README.md").read_text(encoding="utf-8"), re.S)[1]

    def masked(text):  # the folder, attempt ids and times vary; column widths follow the times
        text = text.replace(str(example), "/home/me/mervo/examples/quickstart")
        text = re.sub(r" +", " ", re.sub(r"\d+\.\d\ds", "T", re.sub(r"\d{8}T\d{9}-[0-9a-f]{6}", "ID", text)))
        return [line.rstrip() for line in text.splitlines()]

    assert masked(screen[screen.index("Failed jobs"):]) == masked(sample)
