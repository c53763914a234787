"""Planning a run from the discovery document: identity, graph, partitions, inputs, selection."""

import json
from pathlib import Path

import pytest
from support import FakeExecutor, mervo_script, schedule
from support import asset_record as record
from support import growth, lines_run

from mervo import jobs
from mervo.history import FILE_NAME
from mervo.html_report import REPORT
from mervo.output import LOCK, RUN_RECORD
from mervo.planning import (
    PlanError,
    build_plan,
    partition_key,
    safe_segment,
    select_jobs,
    split_array_text,
)
from mervo.status import project_status


def doc(*records):
    return {"assets": list(records)}


def given(plan, job, folders):
    """What a worker is handed for `job` (`jobs.arguments`): its partition values, and each
    input as the upstream job id whose value file it reads (fan-ins by key)."""
    def folder_of(job_id):
        folder = folders / str(job_id)
        folder.mkdir(exist_ok=True)
        (folder / "value.json").write_text("null")
        (folder / "result.json").write_text('{"ok": true}')
        return folder

    def job_of(entry):
        return {k: job_of(e) for k, e in entry["fan_in"].items()} if "fan_in" in entry else int(Path(entry["path"]).parent.name)

    kwargs, inputs = jobs.arguments(plan, job, folder_of)
    return json.loads(kwargs), {parameter: job_of(entry) for parameter, entry in inputs.items()}


def test_keys_names_and_default_references():
    plan = build_plan(
        doc(
            record("raw"),
            record("clean", name="clean data", inputs={"data": "/p/flows.py:raw"}),
            record("report", inputs={"rows": "clean data"}),
        )
    )
    assert [a.key for a in plan.assets] == ["/p/flows.py:raw", "clean data", "/p/flows.py:report"]
    assert plan.upstreams["/p/flows.py:report"] == {"rows": "clean data"}
    assert [j.depends for j in plan.jobs] == [set(), {0}, {1}]


@pytest.mark.parametrize(
    "records, message",
    [
        ((record("a", name="x"), record("b", name="x")), "two assets share the name 'x': /p/flows.py:a and /p/flows.py:b"),
        # logs, load and --select could not tell these two apart
        ((record("f", module="m1", file="/p/m1.py", line=3), record("g", module="m2", file="/p/m2.py", name="m1.f", line=7)),
         "two assets are named 'm1.f': /p/m1.py:3 (module m1, f) and /p/m2.py:7 (name='m1.f'); give one of them another name="),
        # discovery lists each asset object once: a second record is a second asset
        ((record("raw"), record("raw", module="other")), "two assets share the key '/p/flows.py:raw'"),
        ((record("a", inputs={"v": "nope"}),), "asset 'flows.a' (/p/flows.py:a): input 'v': no asset is named 'nope'"),
        ((record("a", inputs={"v": "/p/flows.py:nope"}),),
         "input 'v' refers to 'nope' in /p/flows.py, a module not named on the command line"),
        (
            (record("a", inputs={"v": "/p/flows.py:b"}, line=3), record("b", inputs={"v": "/p/flows.py:a"}, line=7)),
            "/p/flows.py:3: dependency cycle: flows.a -> flows.b -> flows.a (flows.b at /p/flows.py:7)",
        ),
        ((record("a", inputs={"v": "/p/flows.py:a"}, line=3),),
         "/p/flows.py:3: dependency cycle: flows.a -> flows.a"),
        (
            (record("u"), record("a", inputs={"d": "/p/flows.py:u"}, partitions={"d": [1]})),
            "'d' is both an input and a partition dimension",
        ),
        (
            (record("u", partitions={"t": ["x"]}), record("a", inputs={"v": "/p/flows.py:u"}, partitions={"t": ["y"]})),
            "upstream 'flows.u' has no matching partition",
        ),
    ],
)
def test_plans_that_cannot_run_are_refused(records, message):
    with pytest.raises(PlanError) as info:
        build_plan(doc(*records))
    assert message in str(info.value)


def test_partition_expansion_and_input_mapping(tmp_path):
    plan = build_plan(
        doc(
            record("base"),
            record("prices", partitions={"ticker": ["A", "B"], "day": [1, 2]}, inputs={"base": "/p/flows.py:base"}),
            record("per_ticker", partitions={"ticker": ["A", "B"], "day": [1, 2], "x": [True]},
                   inputs={"p": "/p/flows.py:prices"}),
            record("summary", inputs={"all": "/p/flows.py:prices"}),
        )
    )
    prices = [j for j in plan.jobs if j.asset.function == "prices"]
    # dimensions in key order (day, ticker), values in declaration order
    assert [j.key for j in prices] == ["1|A", "1|B", "2|A", "2|B"]
    base_id = plan.jobs[0].id

    assert given(plan, prices[0], tmp_path) == ({"day": 1, "ticker": "A"}, {"base": base_id})
    assert prices[0].depends == {base_id}

    per = [j for j in plan.jobs if j.asset.function == "per_ticker"]
    assert [p.depends for p in per] == [{p.id} for p in prices]

    summary = plan.jobs[-1]
    assert summary.depends == {j.id for j in prices}
    assert given(plan, summary, tmp_path) == ({}, {"all": {j.key: j.id for j in prices}})


def test_a_reference_to_a_function_of_a_module_named_is_not_an_asset_there():
    document = {**doc(record("a", inputs={"v": "/p/flows.py:helper"})), "modules": [{"name": "flows", "file": "/p/flows.py"}]}
    with pytest.raises(PlanError, match="refers to 'helper' in module 'flows', which is not an asset there"):
        build_plan(document)


# Names a string input may use: what mervo shows (display names, module.function), and the
# "<file>:<function>" an asset object stands for; suggestions are names, never paths.
NAMED = [record("raw"), record("load"), record("load", attribute="load_users"), record("prep", name="clean data")]


@pytest.mark.parametrize(
    "reference, upstream",
    [
        ("flows.raw", "flows.raw"),
        ("/p/flows.py:raw", "flows.raw"),
        ("flows.load_users", "flows.load_users"),  # made by a factory: its attribute, not its function
        ("flows.load", "flows.load"),  # the name shown wins over another asset's function
        ("clean data", "clean data"),
        ("flows.prep", "clean data"),
        ("raw", "no asset is named 'raw'; did you mean 'flows.raw'?"),
        ("flows.rwa", "module 'flows' has no asset 'rwa'; did you mean 'flows.raw'?"),
        ("clean dat", "no asset is named 'clean dat'; did you mean 'clean data'?"),
    ],
)
def test_string_inputs_take_the_names_mervo_shows(reference, upstream):
    document = {**doc(*NAMED, record("use", inputs={"v": reference})), "modules": [{"name": "flows", "file": "/p/flows.py"}]}
    try:
        plan = build_plan(document)
    except PlanError as exc:
        assert str(exc) == f"asset 'flows.use' (/p/flows.py:use): input 'v': {upstream}"
    else:
        assert plan.by_key()[plan.upstreams["/p/flows.py:use"]["v"]].label == upstream


@pytest.mark.parametrize(
    "module, file, folder",
    [
        ("salesflow.ingest", "/p/salesflow/ingest.py", "salesflow.ingest.raw"),
        ("salesflow", "/p/salesflow/__init__.py", "salesflow.raw"),
        ("flows", "/p/flows.py", "flows.raw"),  # a single module's folders stay where they were
    ],
)
def test_asset_folders_keep_the_package_prefix(module, file, folder):
    assert build_plan(doc(record("raw", module=module, file=file))).folders == {f"{file}:raw": folder}


def test_the_folder_of_a_renamed_asset_is_orphaned(tmp_path):
    out = tmp_path / "out"
    before = build_plan(doc(record("a"), record("b", partitions={"p": [1, 2]})))
    assert schedule(before, out, FakeExecutor()).ok
    rows = project_status(build_plan(doc(record("a", name="first"), record("b", partitions={"p": [1]}))), {}, out)
    assert [(r["asset"], r["orphaned"]) for r in rows] == [("first", 0), ("flows.b", 1), ("flows.a", 1)]


# Two assets under a, its partitions under b, c after both, d apart.
SELECTABLE = doc(
    record("a"),
    record("b", inputs={"x": "/p/flows.py:a"}, partitions={"day": [1, 2], "region": ["EU", "US"]}),
    record("c", name="report", inputs={"y": "/p/flows.py:b"}),
    record("d", partitions={"day": [1, 2]}),
)


@pytest.mark.parametrize(
    "selectors, partitions, among, chosen, needed",
    [
        ((), (), None, "a b[1|EU] b[1|US] b[2|EU] b[2|US] report d[1] d[2]", None),
        (("report",), (), None, "report", "a b[1|EU] b[1|US] b[2|EU] b[2|US] report"),
        (("flows.b[2|US]",), (), None, "b[2|US]", "a b[2|US]"),
        (("a+",), (), None, "a b[1|EU] b[1|US] b[2|EU] b[2|US] report", None),
        (("+flows.b[1|EU]",), (), None, "a b[1|EU]", None),
        (("b", "flows.d"), ("day=2",), None, "b[2|EU] b[2|US] d[2]", "a b[2|EU] b[2|US] d[2]"),
        (("a+",), ("day=1",), None, "a b[1|EU] b[1|US] report", "a b[1|EU] b[1|US] b[2|EU] b[2|US] report"),
        (("/p/flows.py:b",), ("region=EU", "day=1"), None, "b[1|EU]", "a b[1|EU]"),
        ((), (), {"report", "d[1]"}, "report d[1]", "a b[1|EU] b[1|US] b[2|EU] b[2|US] report d[1]"),
        (("a+",), (), {"a", "d[2]"}, "a", None),
    ],
)
def test_select_jobs_takes_the_selection_and_what_it_needs(selectors, partitions, among, chosen, needed):
    plan = build_plan(SELECTABLE)
    short = {j.id: j.label.replace("flows.", "") for j in plan.jobs}
    ids = {label: i for i, label in short.items()}
    among = None if among is None else {ids[label] for label in among}
    picked, run = select_jobs(plan, selectors, partitions, among)
    assert {short[i] for i in picked} == set(chosen.split())
    assert {short[i] for i in run} == set((needed or chosen).split())


@pytest.mark.parametrize(
    "selectors, partitions, among, message",
    [
        (("repotr",), (), None, "--select 'repotr' matches no asset; did you mean 'report'?"),
        (("flows.b[3|EU]",), (), None,
         "--select 'flows.b[3|EU]': asset 'flows.b' has no partition '3|EU'; did you mean '2|EU', '1|EU'?"),
        (("flows.b[zz]",), (), None,
         "--select 'flows.b[zz]': asset 'flows.b' has no partition 'zz'; its partitions: '1|EU', '1|US', '2|EU', '2|US'"),
        (("b",), ("day",), None, "--partition 'day': expected DIM=VALUE, DIM=FIRST..LAST or DIM=A,B"),
        (("a",), ("day=1",), None, "--partition 'day=1': no selected asset has a dimension 'day'"),
        (("b",), ("region=USA",), None,
         "--partition 'region=USA': no selected partition has region = 'USA'; its values, closest first: 'US', 'EU'"),
        # the assets without the dimension alone are not what was asked for
        ((), ("day=zz",), None, "--partition 'day=zz': no selected partition has day = 'zz'; its values, closest first: '1', '2'"),
        (("a",), (), set(), "the selection matches no job"),
    ],
)
def test_select_jobs_refuses_what_matches_nothing(selectors, partitions, among, message):
    with pytest.raises(PlanError) as info:
        select_jobs(build_plan(SELECTABLE), selectors, partitions, among)
    assert str(info.value) == message


def test_an_empty_dimension_has_no_jobs_and_feeds_an_empty_mapping(tmp_path):
    plan = build_plan(doc(record("e", partitions={"d": []}), record("all", inputs={"v": "/p/flows.py:e"})))
    assert [j.asset.function for j in plan.jobs] == ["all"]
    assert given(plan, plan.jobs[0], tmp_path) == ({}, {"v": {}})


@pytest.mark.parametrize(
    "texts, key", [(['"AAPL"', "1"], "AAPL|1"), (["null", "[1,2]", '{"a":1}'], 'null|[1,2]|{"a":1}'), (['"a|b"'], "a\\|b"), (['"a\\\\"', '"|"'], "a\\\\|\\|")]
)
def test_partition_keys(texts, key):
    assert partition_key(texts) == key


def test_array_texts_split_exactly():
    assert split_array_text('[1,"a,b",[2,3],{"k":[4]},1e+16]') == ("1", '"a,b"', "[2,3]", '{"k":[4]}', "1e+16")
    assert split_array_text("[]") == ()


@pytest.mark.parametrize("text", ["", ".", "..", "a/b", "a\\b", "..%2F", "%", "ticker=ÄÖ", "x" * 400, "con:1|2"])
def test_safe_segments(text):
    segment = safe_segment(text)
    assert segment not in ("", ".", "..")
    assert "/" not in segment and "\0" not in segment and len(segment.encode()) <= 200
    assert safe_segment(text) == segment


def test_safe_segments_keep_distinct_texts_apart():
    texts = ["", ".", "..", "%", "%25", "a/b", "a%2Fb", "a b", "a_b", "A", "a"]
    assert len({safe_segment(t) for t in texts}) == len(texts)


@pytest.mark.parametrize(
    "values_json, message",
    [
        ('["1",1]', 'dimension \'p\' has two values with one partition key: "1" and 1'),
        ('["a","a","b"]', 'dimension \'p\' has the same value twice: "a" and "a"'),
        # 2**64 and 2**64+1 both arrive as this double
        ("[1.8446744073709552e+19,1.8446744073709552e+19]", "the same value twice: 1.8446744073709552e+19 and"),
    ],
)
def test_two_combinations_never_share_a_key(values_json, message):
    rec = record("a")
    rec["decorator_metadata"]["partitions"] = {"p": {"kind": "inline", "values_json": values_json}}
    with pytest.raises(PlanError, match="asset 'flows.a'") as info:
        build_plan(doc(rec))
    assert message in str(info.value)


def test_escaped_keys_and_folders_stay_apart():
    plan = build_plan(doc(record("a", partitions={"x": ["a|b", "a"], "y": ["c", "b|c"]})))
    keys = [j.key for j in plan.jobs]
    assert keys == ["a\\|b|c", "a\\|b|b\\|c", "a|c", "a|b\\|c"]
    long, spelled = "x" * 300, None
    spelled = safe_segment(long)  # a shorter text that spells the shortened name of a longer one
    assert safe_segment(spelled) != spelled
    plan = build_plan(doc(record("b", partitions={"p": [long, spelled]})))
    assert len({plan.job_folder(Path("/o"), j) for j in plan.jobs}) == 2


# Each name as its owner spells it; planning, which writes no file, keeps its own list.
@pytest.mark.parametrize("name", [RUN_RECORD, "run.json.tmp", REPORT, LOCK, FILE_NAME, FILE_NAME + "-wal"])
def test_no_asset_folder_takes_a_name_the_command_writes(name):
    plan = build_plan(doc(record("a", name=name)))
    folder = plan.folders[name]
    assert folder != name and not folder.startswith(".")


def test_factory_made_assets_are_found_as_their_attribute():
    loaders = [record("load"), record("load", attribute="load_users"), record("load", attribute="load_orders")]
    plan = build_plan(doc(*loaders))
    assert sorted(a.attribute for a in plan.assets) == ["load", "load_orders", "load_users"]
    assert len(set(plan.folders.values())) == 3
    with pytest.raises(PlanError, match=r"names 3 assets \(flows.load, flows.load_users, flows.load_orders\); give each"):
        build_plan(doc(*loaders, record("use", inputs={"v": "/p/flows.py:load"})))


def test_planning_is_linear_in_the_partitions():
    def document(n):
        keys = [f"k{i:06d}" for i in range(n)]  # one width: each key costs the same
        return doc(
            record("up", partitions={"p": keys}),
            record("down", partitions={"p": keys}, inputs={"v": "/p/flows.py:up"}),
            record("all", inputs={"v": "/p/flows.py:down"}),
        )

    def lines_to_plan(n):
        planned = document(n)
        return lines_run(lambda: build_plan(planned))

    # Lines run, not seconds: matching each partition by a scan makes this 4.
    assert growth(lines_to_plan, 500) < 2.2
    plan = build_plan(document(20_000))
    assert len(plan.jobs) == 2 * 20_000 + 1 and plan.jobs[20_000 + 5].depends == {5}


def test_a_10000_long_chain_plans_without_recursion():
    chain = [record("a0")] + [record(f"a{i}", inputs={"v": f"/p/flows.py:a{i - 1}"}) for i in range(1, 10_000)]
    assert len(build_plan(doc(*chain)).jobs) == 10_000


# --- refusals, through the installed command

HEAD = "from mervo import asset, partitions\n\n"
REFUSED = {
    "partition-value": ({"p": "@asset(partitions={'d': partitions(['a', 'b', 'zy'])})\ndef f(d):\n    pass\n\n"
                              "@asset()\ndef g():\n    pass\n"}, ["--partition", "d=zz"],
                        "--partition 'd=zz': no selected partition has d = 'zz'; its values, closest first: 'zy', 'a', 'b'"),
    "display-name": ({"m1": "@asset()\ndef f():\n    pass\n", "m2": "@asset(name='m1.f')\ndef g():\n    pass\n"}, [],
                     "two assets are named 'm1.f': m1.py:3 (module m1, f) and m2.py:3 (name='m1.f')"),
    "cycle": ({"c": "@asset(name='a', inputs={'x': 'b'})\ndef a(x):\n    pass\n\n"
                    "@asset(name='b', inputs={'x': 'a'})\ndef b(x):\n    pass\n"}, [],
              "c.py:3: dependency cycle: a -> b -> a (b at c.py:7)"),
    "plain-input": ({"pi": "def helper():\n    pass\n\n@asset(inputs={'x': helper})\ndef f(x):\n    pass\n"}, [],
                    "asset 'pi.f': input 'x' is the function helper (pi.py:3), which is not an asset"),
    "serializer": ({"s": "@asset(serializer='parqet')\ndef f():\n    pass\n"}, [],
                   "unknown serializer 'parqet'; did you mean 'parquet'?"),
}


@pytest.mark.parametrize("case", REFUSED, ids=list(REFUSED))
def test_the_command_refuses_before_any_job_in_one_line(tmp_path, case):
    modules, extra, message = REFUSED[case]
    for name, source in modules.items():
        (tmp_path / f"{name}.py").write_text(HEAD + source)
    status, stdout, stderr = mervo_script(tmp_path, "run", *modules, "--out", "out", *extra)
    lines = stderr.decode().splitlines()
    assert (status, stdout, len(lines)) == (1, b"", 1), stderr
    assert lines[0].startswith("mervo: error: ") and message in lines[0]
    assert not (tmp_path / "out").exists()
