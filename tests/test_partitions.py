"""Partitions that follow the data: slices by shared dimensions, time windows, the previous
window, ranges and lists, values computed at import. In-process with the fake executor; the
installed command only where a process is needed."""

import json

import pytest
from support import FakeExecutor, asset_record, schedule

from mervo.planning import build_plan

SALES = {"month": ["01", "02"], "region": ["EU", "US"]}


def plan_of(*records):
    return build_plan({"assets": list(records)})


def echo(call):
    """A job's value: the arguments it was given."""
    return json.loads(call.kwargs_json)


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
