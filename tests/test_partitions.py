"""Partitions that follow the data: slices by shared dimensions, time windows, the previous
window, ranges and lists, values computed at import. In-process with the fake executor; the
installed command only where a process is needed."""

import datetime
import json
import re
from pathlib import Path
from urllib.parse import unquote

import pytest
from support import (FakeExecutor, asset_record, echo, mervo_script, partition_values, plan_of, report_asset, report_model,
                     schedule)

import mervo
from mervo import daily, monthly, weekly, windows
from mervo.html_report import build_model, render
from mervo.planning import PlanError, select_jobs
from mervo.report import asset_rows
from mervo.status import project_status, remove_orphans

SALES = {"month": ["01", "02"], "region": ["EU", "US"]}


def cell(**values):
    return values  # what echo leaves for an upstream job without inputs


@pytest.mark.parametrize(
    "upstream, dependant, job, received",
    [
        # the same key: the one partition with the same values
        (SALES, SALES, "01|EU", cell(month="01", region="EU")),
        # a slice over one remaining dimension, keyed by it
        (SALES, {"region": ["EU", "US"]}, "EU", {"01": cell(month="01", region="EU"),
                                                  "02": cell(month="02", region="EU")}),
        # a slice over two remaining dimensions, keyed by both (in dimension order)
        ({**SALES, "channel": ["web"]}, {"region": ["EU", "US"]}, "US",
         {"web|01": cell(channel="web", month="01", region="US"), "web|02": cell(channel="web", month="02", region="US")}),
        # no dimension in common: everything, by the full key
        (SALES, {"size": [1]}, "1", {f"{m}|{r}": cell(month=m, region=r) for m in ("01", "02") for r in ("EU", "US")}),
        (SALES, None, None, {f"{m}|{r}": cell(month=m, region=r) for m in ("01", "02") for r in ("EU", "US")}),
        # an upstream without partitions: its value
        (None, {"region": ["EU"]}, "EU", {}),
    ],
    ids=["same-key", "slice-one", "slice-two", "everything", "everything-to-one", "unpartitioned"],
)
def test_each_mapping_passes_what_the_dimensions_say(tmp_path, upstream, dependant, job, received):
    plan = plan_of(asset_record("sales", partitions=upstream),
                   asset_record("rollup", inputs={"s": "flows.sales"}, partitions=dependant))
    result = schedule(plan, tmp_path / "out", FakeExecutor(echo))
    assert result.ok
    label = "flows.rollup" + ("" if job is None else f"[{job}]")
    got = json.loads((result.jobs[label].folder / "value.json").read_text())
    assert got.pop("s") == received
    upstream_ids = {i for spec in result.jobs[label].job.inputs for i in spec.jobs}
    # the job depends on exactly the jobs whose values it receives
    assert result.jobs[label].job.depends == upstream_ids


def test_a_failed_cell_skips_only_the_dependants_that_read_it(tmp_path):
    plan = plan_of(asset_record("sales", partitions=SALES),
                   asset_record("rollup", inputs={"s": "flows.sales"}, partitions={"region": ["EU", "US"]}),
                   asset_record("total", inputs={"s": "flows.sales"}))

    def outcome(call):
        if echo(call) == cell(month="01", region="US"):
            raise ValueError("bad cell")
        return echo(call)

    result = schedule(plan, tmp_path / "out", FakeExecutor(outcome))
    assert {label: r.status.value for label, r in result.jobs.items() if "sales" not in label} == {
        "flows.rollup[EU]": "ok", "flows.rollup[US]": "skipped", "flows.total": "skipped"}


def test_a_slice_read_from_files_is_keyed_as_one_passed_inline(tmp_path):
    sales = asset_record("sales", partitions=SALES)
    sales["decorator_metadata"]["serializer"] = "pickle"  # the worker reads these from their files
    executor = FakeExecutor(echo)
    schedule(plan_of(sales, asset_record("rollup", inputs={"s": "flows.sales"}, partitions={"region": ["EU"]})),
             tmp_path / "out", executor)
    assert list(executor.calls[-1].inputs["s"]["fan_in"]) == ["01", "02"]


# --- time windows

NOW = datetime.datetime(2024, 3, 1, tzinfo=datetime.timezone.utc)


@pytest.mark.parametrize(
    "declared, values",
    [
        (lambda: daily("2024-02-27", "2024-03-02"), ["2024-02-27", "2024-02-28", "2024-02-29", "2024-03-01"]),
        (lambda: daily("2023-02-27", "2023-03-02"), ["2023-02-27", "2023-02-28", "2023-03-01"]),
        (lambda: daily("2023-12-30", datetime.date(2024, 1, 2)), ["2023-12-30", "2023-12-31", "2024-01-01"]),
        # an instant inside a day: only whole days, in UTC (23:00 at +02:00 is 21:00 UTC)
        (lambda: daily(datetime.datetime(2024, 1, 1, 23, tzinfo=datetime.timezone(datetime.timedelta(hours=2))),
                       "2024-01-03"), ["2024-01-02"]),
        (lambda: weekly("2024-01-03", "2024-02-01"), ["2024-01-08", "2024-01-15", "2024-01-22"]),
        (lambda: weekly("2024-12-23", "2025-01-13"), ["2024-12-23", "2024-12-30", "2025-01-06"]),
        (lambda: monthly("2023-11", "2024-03"), ["2023-11", "2023-12", "2024-01", "2024-02"]),
        (lambda: monthly("2024-01-15", "2024-03-01"), ["2024-02"]),
        (lambda: daily("2024-01-01", "2024-01-01"), []),
        # end=None: every window that has ended by now (NOW is 2024-03-01T00:00Z)
        (lambda: daily("2024-02-27"), ["2024-02-27", "2024-02-28", "2024-02-29"]),
        (lambda: weekly("2024-02-12"), ["2024-02-12", "2024-02-19"]),
        (lambda: monthly("2023-12"), ["2023-12", "2024-01", "2024-02"]),
        (lambda: daily("2024-03-05"), []),  # windows still to come
    ],
)
def test_windows_are_whole_days_weeks_and_months(monkeypatch, declared, values):
    monkeypatch.setattr(windows, "_now", lambda: NOW)
    assert partition_values(declared()) == values


@pytest.mark.parametrize(
    "value, period, start, end",
    [
        ("2024-02", None, (2024, 2, 1), (2024, 3, 1)),
        ("2023-12", None, (2023, 12, 1), (2024, 1, 1)),
        ("2024-02-29", None, (2024, 2, 29), (2024, 3, 1)),
        ("2024-12-31", None, (2024, 12, 31), (2025, 1, 1)),
        ("2024-12-30", "week", (2024, 12, 30), (2025, 1, 6)),
    ],
)
def test_a_window_has_a_start_and_an_end(value, period, start, end):
    utc = datetime.timezone.utc
    assert mervo.window(value, period) == (datetime.datetime(*start, tzinfo=utc), datetime.datetime(*end, tzinfo=utc))


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda: mervo.window("2023-02-29"), ValueError, "'2023-02-29' is not a window"),
        (lambda: mervo.window("2024-01-31", "week"), ValueError, "a week is named by its Monday; 2024-01-31 is a Wednesday"),
        (lambda: mervo.window("2024-01", "day"), ValueError, "'2024-01' is not a day window"),
        (lambda: daily("2024-02-01", "2024-01-01"), ValueError, "daily(): end 2024-01-01 is before start 2024-02-01"),
        (lambda: monthly("2024/01"), ValueError, "monthly(): start '2024/01' is not a date"),
        (lambda: weekly(20240101), TypeError, "weekly(): start must be a date, a datetime or a text"),
    ],
)
def test_what_is_not_a_window_is_refused(call, error, message):
    with pytest.raises(error) as info:
        call()
    assert message in str(info.value)


# --- the previous window

MONTHS = ["2024-01", "2024-02", "2024-03"]


def record(function, inputs=None, **partitions):
    return asset_record(function, inputs=inputs, partitions=partitions or None)


@pytest.mark.parametrize(
    "sales, reader, received",
    [
        # the window before; None for the first
        (record("sales", month=MONTHS), record("report", {"before": "previous:flows.sales"}, month=MONTHS),
         {"2024-01": None, "2024-02": {"month": "2024-01"}, "2024-03": {"month": "2024-02"}}),
        # an upstream that starts earlier has a window before the reader's first
        (record("sales", month=["2023-12", *MONTHS]), record("report", {"before": "previous:flows.sales"}, month=MONTHS[:2]),
         {"2024-01": {"month": "2023-12"}, "2024-02": {"month": "2024-01"}}),
        # the latest earlier window where one is missing (values found at import)
        (record("sales", month=["2024-01", "2024-03"]), record("report", {"before": "previous:flows.sales"}, month=MONTHS),
         {"2024-01": None, "2024-02": {"month": "2024-01"}, "2024-03": {"month": "2024-01"}}),
        # with a dimension the reader lacks: the slice of the window before
        (record("sales", month=MONTHS, region=["EU", "US"]),
         record("report", {"before": "previous:flows.sales"}, month=MONTHS[:2]),
         {"2024-01": None, "2024-02": {"EU": {"month": "2024-01", "region": "EU"},
                                       "US": {"month": "2024-01", "region": "US"}}}),
        # days across a leap day
        (record("sales", day=["2024-02-28", "2024-02-29", "2024-03-01"]),
         record("report", {"before": "previous:/p/flows.py:sales"}, day=["2024-03-01"]),
         {"2024-03-01": {"day": "2024-02-29"}}),
    ],
    ids=["previous", "earlier-start", "gap", "slice", "leap-day"],
)
def test_previous_gives_each_window_the_one_before(tmp_path, sales, reader, received):
    result = schedule(plan_of(sales, reader), tmp_path / "out", FakeExecutor(echo))
    assert result.ok
    got = {r.job.key: json.loads((r.folder / "value.json").read_text())["before"]
           for r in result.records if r.job.asset.function == "report"}
    assert got == received


@pytest.mark.parametrize("order", [MONTHS, MONTHS[::-1]])
def test_an_asset_reads_its_own_previous_window_as_a_chain(tmp_path, order):
    plan = plan_of(record("sales", month=MONTHS),
                   record("running", {"before": "previous:flows.running", "sales": "flows.sales"}, month=order))

    def outcome(call):
        kwargs = echo(call)
        if "before" not in kwargs:  # sales: 1, 2, 3
            return MONTHS.index(kwargs["month"]) + 1
        return (kwargs["before"] or 0) + kwargs["sales"]

    executor = FakeExecutor(outcome, slots=3)
    result = schedule(plan, tmp_path / "out", executor)
    totals = {key: json.loads((result.jobs[f"flows.running[{key}]"].folder / "value.json").read_text())
              for key in MONTHS}
    assert result.ok and totals == {"2024-01": 1, "2024-02": 3, "2024-03": 6}
    running = [label for label in executor.started if "running" in label]
    assert running == [f"flows.running[{m}]" for m in MONTHS]
    assert asset_rows(plan)[1][3] == "before=previous(flows.running), sales=flows.sales"  # as `mervo list` shows it


@pytest.mark.parametrize(
    "records, message",
    [
        ((record("a", {"v": "flows.a"}, month=MONTHS),), "dependency cycle: flows.a -> flows.a"),
        ((record("a", {"v": "previous:flows.b"}, month=MONTHS), record("b", {"v": "flows.a"}, month=MONTHS)),
         "dependency cycle: flows.a -> flows.b -> flows.a"),
        ((record("a", {"v": "previous:flows.a"}, region=["EU"]),),
         "input 'v' reads the previous window of 'flows.a', but they share no dimension of time windows"),
        ((record("s"), record("a", {"v": "previous:flows.s"}, month=MONTHS)), "share no dimension of time windows"),
        ((record("a", {"v": "previous:flows.a"}, month=MONTHS, week=["2024-01-01"]),),
         "share several dimensions of time windows (month, week)"),
        ((record("a", {"v": "previous:flows.sales"}, month=MONTHS),), "input 'v': no asset is named 'flows.sales'"),
    ],
)
def test_previous_is_refused_where_it_means_nothing(records, message):
    with pytest.raises(PlanError) as info:
        plan_of(*records)
    assert message in str(info.value)


def test_previous_keeps_what_the_decorator_accepts():
    @mervo.asset()
    def sales():
        pass

    stored = mervo.asset(inputs={"x": sales})(lambda: None).__mervo_metadata__["inputs"]["x"]
    declared = mervo.asset(inputs={"a": mervo.previous(sales), "b": mervo.previous("sales")})(lambda: None)
    assert declared.__mervo_metadata__["inputs"] == {"a": "previous:" + stored, "b": "previous:sales"}
    for call, error in ((lambda: mervo.previous(lambda: None), TypeError),
                        (lambda: mervo.previous(mervo.previous(sales)), ValueError)):
        with pytest.raises(error):
            call()


# --- ranges and lists

RANGED = plan_of(
    record("sales", month=[f"2024-0{m}" for m in range(1, 7)], region=["EMEA", "APAC", "AMER"]),
    record("report", month=["2024-03", "2024-04", "2024-05", "2024-06"]),  # other windows: by date
    record("tiers", tier=["gold", "silver", "bronze"]),  # not windows: in its own order
)


def labels(ids):
    return {RANGED.jobs[i].label.replace("flows.", "") for i in ids}


def sales(months, regions=("EMEA", "APAC", "AMER")):
    return {f"sales[2024-0{m}|{r}]" for m in months for r in regions}


@pytest.mark.parametrize(
    "selectors, partitions, chosen",
    [
        (("sales", "report"), ["month=2024-02..2024-04"], sales((2, 3, 4)) | {"report[2024-03]", "report[2024-04]"}),
        (("sales",), ["region=EMEA,APAC", "month=2024-06"], sales((6,), ("EMEA", "APAC"))),
        (("sales",), ["month=2024-01,2024-05..2024-06"], sales((1, 5, 6))),
        # from Python: a text as on the command line, or a list of values and ranges
        (("sales",), {"month": "2024-05..2024-06", "region": ["AMER"]}, sales((5, 6), ("AMER",))),
        (("report[2024-03..2024-04]",), [], {"report[2024-03]", "report[2024-04]"}),
        (("report[2024-03,2024-05..2024-06]",), [], {"report[2024-03]", "report[2024-05]", "report[2024-06]"}),
        (("tiers[gold..silver]",), [], {"tiers[gold]", "tiers[silver]"}),
        (("tiers",), ["tier=bronze,gold"], {"tiers[gold]", "tiers[bronze]"}),
    ],
)
def test_ranges_and_lists_take_both_ends_in_the_dimensions_order(selectors, partitions, chosen):
    picked, _ = select_jobs(RANGED, selectors, partitions)
    assert labels(picked) == chosen


@pytest.mark.parametrize(
    "selectors, partitions, message",
    [
        (("sales",), ["month=2024-01..2024-13"],
         "--partition 'month=2024-01..2024-13': no selected partition has month = '2024-13'; its values, closest first: '2024-01'"),
        (("sales",), ["region=EMEA,EMAE"],
         "--partition 'region=EMEA,EMAE': no selected partition has region = 'EMAE'; its values, closest first: 'EMEA'"),
        (("sales",), ["month=2024-04..2024-02"], "--partition 'month=2024-04..2024-02': '2024-04' comes after '2024-02'"),
        (("tiers[silver..gold]",), [], "--select 'tiers[silver..gold]': 'silver' comes after 'gold' in tier's order"),
        (("report[2024-01..2024-04]",), [],
         "--select 'report[2024-01..2024-04]': asset 'flows.report' has no partition '2024-01'; its partitions, closest "
         "first: '2024-03', '2024-04', '2024-05', '2024-06'"),
    ],
)
def test_a_value_or_bound_no_partition_has_is_refused_with_the_closest(selectors, partitions, message):
    with pytest.raises(PlanError) as info:
        select_jobs(RANGED, selectors, partitions)
    assert str(info.value).startswith(message)


# --- values computed at import: orphans


def test_folders_of_values_that_disappeared_are_orphans_until_cleaned(tmp_path):
    out = tmp_path / "out"
    before = plan_of(record("files", stem=["a", "b", "c"]), record("old"))
    assert schedule(before, out, FakeExecutor(echo), fresh=True).ok
    outside = tmp_path / "outside"
    outside.mkdir()
    (out / before.folders["/p/flows.py:files"] / "link").symlink_to(outside)  # never followed
    after = plan_of(record("files", stem=["a", "c"]))  # b.csv went away, `old` was removed
    rows = {row["asset"]: row for row in project_status(after, {}, out)}
    assert (rows["flows.files"]["fresh"], rows["flows.files"]["orphaned_partitions"]) == (2, ["b"])
    assert rows["flows.old"]["orphaned"] == 1  # a folder of its own, with no jobs
    removed = remove_orphans(after, out)
    assert sorted(p.relative_to(out).as_posix() for p in removed) == ["flows.files/b", "flows.old"]
    assert outside.exists() and (out / "flows.files" / "link").is_symlink()
    assert [row["orphaned"] for row in project_status(after, {}, out)] == [0]
    executor = FakeExecutor(echo)
    assert schedule(after, out, executor, fresh=True).ok and executor.calls == []  # the rest stayed fresh


DYNAMIC = """
from pathlib import Path
from mervo import asset, partitions

@asset(partitions={"stem": partitions(sorted(p.stem for p in Path("data").glob("*.csv")))})
def table(stem):
    return Path("data", stem + ".csv").read_text()
"""


def test_the_command_lists_and_cleans_the_orphans_of_values_found_at_import(tmp_path):
    (tmp_path / "tables.py").write_text(DYNAMIC)
    (tmp_path / "data").mkdir()
    for stem in ("a", "b"):
        (tmp_path / "data" / f"{stem}.csv").write_text(stem)
    assert mervo_script(tmp_path, "run", "tables", "--out", "out", "--no-report")[0] == 0
    (tmp_path / "data" / "b.csv").unlink()
    record = (tmp_path / "out" / "run.json").read_bytes()
    status, stdout, _ = mervo_script(tmp_path, "status", "tables", "--out", "out")
    assert status == 0 and b"tables.table: partitions no longer declared: b\n" in stdout
    assert mervo_script(tmp_path, "clean", "tables", "--out", "out")[:3:2] == (1, b"mervo: error: clean: say what to remove: --orphans\n")
    status, stdout, _ = mervo_script(tmp_path, "clean", "tables", "--out", "out", "--orphans")
    assert (status, stdout.decode().splitlines()[-1]) == (0, "1 orphaned folder removed")
    assert sorted(p.name for p in (tmp_path / "out" / "tables.table").iterdir()) == ["a"]
    assert (tmp_path / "out" / "run.json").read_bytes() == record  # cleaning is not a run


# --- the report

def test_the_report_draws_a_run_of_windows_as_a_strip_in_date_order_with_its_dates():
    days = [(datetime.date(2024, 1, 1) + datetime.timedelta(days=i)).isoformat() for i in range(400)]
    newest_first = report_asset("a0", "daily", partitions=days[::-1], statuses=("failed",) + ("ok",) * 399)
    page = render(report_model([newest_first, report_asset("a1", "other", partitions=["x", "y"])]))
    dates = re.findall(r'<text class="dates" x="([\d.]+)"[^>]*>([^<]*)</text>', page)
    assert [d for _, d in dates] == ["2024-01-01", "2025-02-03", "2024-07-19"]  # first, last, middle
    failed = re.search(r'<path class="cell s-failed" d="M([\d.]+) ', page)
    assert float(failed.group(1)) > 0.9 * float(dates[1][0])  # the newest day, drawn at the right end


def test_the_report_tells_how_each_input_is_read(tmp_path):
    model = build_model(windowed(["01", "02"]), tmp_path, "t")
    reads = {(a["label"], i["parameter"]): i["reads"] for a in model["assets"] for i in a["inputs"]}
    assert reads == {("flows.rollup", "cells"): "slice", ("flows.running", "before"): "previous",
                     ("flows.running", "cells"): "slice", ("flows.total", "cells"): "all"}
    page = render(model)
    assert "flows.sales → flows.rollup: cells (each partition&#x27;s slice, as one mapping)" in page


# --- incremental runs

def windowed(months, regions=("EU", "US")):
    months = [f"2024-{m}" for m in months]
    return plan_of(
        record("sales", month=months, region=list(regions)),
        record("rollup", {"cells": "flows.sales"}, region=list(regions)),
        record("running", {"before": "previous:flows.running", "cells": "flows.sales"}, month=months),
        record("total", {"cells": "flows.sales"}),
    )


@pytest.mark.parametrize(
    "after, missing, ran",
    [
        # a new window is missing, not stale: it runs, with what reads it
        (windowed(["01", "02", "03"]), {"sales": 2, "running": 1},
         {"sales[2024-03|EU]", "sales[2024-03|US]", "running[2024-03]", "rollup[EU]", "rollup[US]", "total"}),
        # a new region: only its own rollup reads it; the others keep their slices
        (windowed(["01", "02"], ("EU", "US", "APAC")), {"sales": 2, "rollup": 1},
         {"sales[2024-01|APAC]", "sales[2024-02|APAC]", "rollup[APAC]", "running[2024-01]", "running[2024-02]", "total"}),
    ],
    ids=["new-window", "new-region"],
)
def test_what_is_added_runs_with_only_the_jobs_that_read_it(tmp_path, after, missing, ran):
    out = tmp_path / "out"
    assert schedule(windowed(["01", "02"]), out, FakeExecutor(echo), fresh=True).ok
    rows = {row["asset"].replace("flows.", ""): row for row in project_status(after, {}, out)}
    assert {a: r["missing"] for a, r in rows.items() if r["missing"]} == missing
    executor = FakeExecutor(echo)
    assert schedule(after, out, executor, fresh=True).ok
    assert {unquote(label.replace("flows.", "")) for label in executor.started} == ran


# --- the README's worked example, through the installed command


def test_the_worked_example_skips_only_what_reads_a_failed_partition_and_reruns_it(tmp_path):
    readme = (Path(__file__).parent.parent / "README.md").read_text()
    (tmp_path / "sales.py").write_text(re.search(r"### A worked example\n.*?```python\n(.*?)```", readme, re.S).group(1))

    def run(*args, env=None):
        status, _, stderr = mervo_script(tmp_path, "run", "sales", "--out", "out", "--no-report", *args, env=env)
        jobs = json.loads((tmp_path / "out" / "run.json").read_text())["jobs"]
        return status, {(j["label"].replace("sales.", ""), j["partition"]): j["status"] for j in jobs}

    status, first = run(env={"SALES_DOWN": "APAC 2024-03"})
    later = [f"2024-0{m}" for m in (3, 4, 5, 6)]
    assert status == 1 and {k for k, s in first.items() if s != "ok"} == {
        ("sales", "2024-03|APAC"), ("by_region", "APAC"), *(("running_total", m) for m in later)}
    assert first[("sales", "2024-03|APAC")] == "failed"
    status, again = run("--failed")
    assert status == 0 and {k for k, s in again.items() if s == "ok"} == {
        ("sales", "2024-03|APAC"), ("by_region", "APAC"), *(("running_total", m) for m in later)}
    months = [100 * m + n for m in range(1, 7) for n in (4, 4, 4)]  # len("EMEA"), len("APAC"), len("AMER")
    assert json.loads((tmp_path / "out" / "running_total" / "2024-06" / "value.json").read_text()) == sum(months)
    status, ranged = run("--force", "--select", "sales", "--partition", "month=2024-05..2024-06")
    assert status == 0 and {k for k, s in ranged.items() if s == "ok"} == {
        ("sales", f"2024-0{m}|{r}") for m in (5, 6) for r in ("EMEA", "APAC", "AMER")}
