"""The HTML run report: layouts, escaping, size limits, and the page in a real browser."""

import json
import random
import re
import shutil
from urllib.parse import unquote

import pytest

from mervo.html_report import asset_status, layout, render, write_report
from support import (
    box_overlaps,
    chromium,
    example_report_model,
    failure_rows,
    find_chromium,
    lines_run,
    mervo_script,
    page_attributes,
    report_asset,
    report_model,
    write_tree,
)

pytestmark = pytest.mark.e2e

NO_DOT = pytest.mark.skipif(not shutil.which("dot"), reason="no Graphviz dot")
ENGINES = ["builtin", pytest.param("dot", marks=NO_DOT)]


def random_dag(n, seed=7):
    rng = random.Random(seed)
    return [(f"n{rng.randrange(max(0, i - 40), i)}", f"n{i}") for i in range(1, n) for _ in range(rng.randint(1, 3))]


SHAPES = {
    "chain": (6, [(f"n{i}", f"n{i + 1}") for i in range(5)]),
    "diamond": (4, [("n0", "n1"), ("n0", "n2"), ("n1", "n3"), ("n2", "n3")]),
    "crossed": (5, [("n0", "n3"), ("n1", "n2"), ("n1", "n3")]),
    "wide fan-in": (201, [(f"n{i}", "n200") for i in range(200)]),
    "1000 nodes": (1000, random_dag(1000)),
}


def crossings(placed, edges):
    """Crossing pairs among edges between the same two columns, judged by box centres."""
    w, h = {n: s[0] for n, s in placed.sizes.items()}, {n: s[1] for n, s in placed.sizes.items()}
    centre = {n: (round(x + w[n] / 2), y + h[n] / 2) for n, (x, y) in placed.positions.items()}
    found = 0
    for i, (a, b) in enumerate(edges):
        for c, d in edges[i + 1:]:
            same_columns = centre[a][0] == centre[c][0] and centre[b][0] == centre[d][0]
            if same_columns and (centre[a][1] - centre[c][1]) * (centre[b][1] - centre[d][1]) < 0:
                found += 1
    return found


@pytest.mark.parametrize("engine", ENGINES)
@pytest.mark.parametrize("shape", SHAPES)
def test_layouts_place_boxes_left_to_right_without_overlaps(engine, shape):
    count, edges = SHAPES[shape]
    rng = random.Random(count)
    nodes = {f"n{i}": (rng.choice([130.0, 190.0, 260.0]), rng.choice([44.0, 62.0])) for i in range(count)}
    placed = []
    # Python lines run in this process (dot's own work is its business): a few dozen per box and
    # edge; ordering by all pairs of edges made it thousands at 1000 boxes.
    lines = lines_run(lambda: placed.append(layout(nodes, edges, engine=engine, timeout=120)))
    assert lines < 1000 + 100 * (count + len(edges)), lines
    placed = placed[0]
    assert placed.engine == engine
    assert set(placed.positions) == set(nodes) and not box_overlaps(placed)
    for a, b in edges:  # every dependant right of its upstream
        assert placed.positions[a][0] + nodes[a][0] <= placed.positions[b][0]
    assert all(x >= 0 and y >= 0 and x + nodes[n][0] <= placed.width and y + nodes[n][1] <= placed.height
               for n, (x, y) in placed.positions.items())
    if count <= 6:
        assert crossings(placed, edges) == 0


@pytest.mark.parametrize(
    "statuses, expected",
    [
        (["ok", "skipped", "failed", "cancelled"], "failed"),
        (["ok", "skipped", "cancelled"], "cancelled"),
        (["fresh", "never", "ok"], "ok"),
        (["fresh", "pending", "ok"], "ok"),  # a status the page does not know makes nothing worse
        (["never", "fresh"], "fresh"),
        (["fresh", "cached"], "cached"),
        (["cached", "ok"], "ok"),
        ([], "never"),
    ],
)
def test_an_asset_shows_its_worst_job(statuses, expected):
    assert asset_status(statuses) == expected


def test_a_report_before_any_run_shows_every_asset_never_run():
    assets = [report_asset("a", statuses=("never",)), report_asset("b", partitions=["x", "y"], statuses=("pending",))]
    page = render(report_model(assets, run=False))
    assert "No run yet" in page
    assert re.findall(r'data-status="(\w+)"', page) == ["never", "never"]


def test_user_text_is_escaped_in_the_markup_and_in_the_embedded_data():
    hostile = "<script>alert(1)</script>&\u2028\u2029\x00"
    asset = report_asset("a<0>\"'", label=hostile, statuses=("failed",), error=hostile, traceback=hostile,
                         log="</script><!-- " + hostile)
    asset["dimensions"] = [{"name": hostile, "size": 1}]
    page = render(report_model([asset, report_asset("b", inputs=[(hostile, "a<0>\"'", True)])]))
    assert page.count("<script") == 2 and page.count("</script>") == 2  # the page's own two
    assert "\x00" not in page and "<!-- " not in page
    assert "&lt;script&gt;alert(1)&lt;/script&gt;&amp;" in page  # the box label and its title
    data = re.search(r'<script type="application/json" id="mervo-data">(.*?)</script>', page, re.S).group(1)
    assert "\u2028" not in data and "\u2029" not in data
    embedded = json.loads(data)["assets"][0]
    assert embedded["label"].startswith("<script>alert(1)</script>&\u2028\u2029")
    assert embedded["failed"][0]["log_tail"].startswith("</script><!-- <script>")
    assert "://" not in page  # nothing on the page is fetched
    # Attributes read back as the ids and names they carry: a quote in an id closes nothing.
    assert [v for tag, v in page_attributes(page, "data-id") if tag == "g"] == ["a<0>\"'", "b"]
    assert {v for _, v in page_attributes(page, "data-from")} == {"a<0>\"'"}
    assert [unquote(h) for h, _ in failure_rows(page)] == ["#asset=" + embedded["label"]]


def test_failed_jobs_are_listed_at_the_top_each_linking_to_its_asset():
    many = report_asset("a0", "loader", partitions=[f"p{i:03d}" for i in range(120)], statuses=("failed",),
                        error="KeyError: 'APAC'\n  raised deep inside")
    # Two assets share a display name: the failing one is linked by its id.
    assets = [many, report_asset("a1", "shared", statuses=("failed",), error="ValueError: one"),
              report_asset("a2", "shared")]
    rows = failure_rows(render(report_model(assets)))
    assert len(rows) == 51 and rows[-1] == ("", "and 71 more")
    assert rows[0] == ("#asset=loader", "loader[p000] · KeyError: 'APAC'")  # the first line of the error
    assert ("#asset=a1", "shared · ValueError: one") in rows  # one failure is not hidden behind 120
    assert failure_rows(render(report_model([report_asset("a0")]))) == []


@pytest.mark.parametrize("partitions, failed_at", [(200, 0), (100_000, 61_234)])
def test_one_failed_partition_is_wide_enough_to_see(partitions, failed_at):
    statuses = ["ok"] * partitions
    statuses[failed_at] = "failed"
    page = render(report_model([report_asset("a0", partitions=[f"p{i}" for i in range(partitions)],
                                             statuses=statuses)]))
    track = float(re.search(r'<rect class="track" width="([\d.]+)"', page).group(1))
    cells = re.findall(r'<path class="cell s-(\w+)" d="([^"]*)"', page)
    assert [status for status, _ in cells] == ["ok", "failed"]  # the failure drawn on top
    x, width = map(float, re.fullmatch(r"M([\d.]+) 0h([\d.]+)v[\d.]+h-[\d.]+z", cells[1][1]).groups())
    assert width >= 3 and abs(x + width / 2 - track * (failed_at + 0.5) / partitions) < 3


def big_model(assets, partitions_each, partitioned_every, failing_every, text=""):
    rng = random.Random(3)
    out = []
    for i in range(assets):
        inputs = [("x", f"a{rng.randrange(max(0, i - 30), i)}", i % 3 == 0)] if i else []
        keys = [f"p{k:05d}" for k in range(partitions_each)] if i % partitioned_every == 0 else None
        statuses = ("ok",) * (failing_every - 1) + ("failed",)
        out.append(report_asset(f"a{i}", f"flows.asset_{i}", inputs=inputs, partitions=keys, statuses=statuses,
                                error="KeyError: 'APAC'" + text[:200], traceback=text, log=text))
    return report_model(out)


@pytest.mark.parametrize(
    "shape",
    [
        dict(assets=1, partitions_each=100_000, partitioned_every=1, failing_every=100, text="t" * 5_000),
        dict(assets=1000, partitions_each=1_000, partitioned_every=10, failing_every=7, text="t" * 20_000),
        dict(assets=1000, partitions_each=100, partitioned_every=1, failing_every=1, text="t" * 50_000),
    ],
    ids=["one asset", "1000 assets, 100 partitioned", "everything failed"],
)
def test_size_stays_bounded_at_a_hundred_thousand_partitions(tmp_path, shape):
    model = big_model(**shape)
    jobs = sum(len(asset["jobs"]) for asset in model["assets"])
    lines = lines_run(lambda: write_report(model, tmp_path / "report.html", engine="builtin"))
    path = tmp_path / "report.html"
    size = path.stat().st_size
    page = path.read_text(encoding="utf-8")
    assert size < 5_000_000, size
    assert lines < 40 * jobs, lines / jobs  # a few Python lines per job: none scans them all again
    assert page.count('class="asset ') == shape["assets"]
    assert "data-binned" in page or shape["partitions_each"] <= 300
    assert re.search("shortened|Showing|kept for the first", page)  # capped, and the page says so
    assert [p.name for p in tmp_path.iterdir()] == ["report.html"]  # no temporary file left behind


def test_a_run_that_changes_nothing_shown_leaves_the_report_as_it_was(user_modules):
    from support import mervo

    user_modules.write("steady", "from mervo import asset, partitions\n\n"
                                 "@asset(partitions={'n': partitions([1, 2])})\ndef cell(n):\n    return n\n")
    root, out = user_modules.root, user_modules.root / "out"
    pages = []
    for options in ((), (), (), ("--force",)):
        result = mervo(root, "run", "steady", "--out", str(out), *options, script=True)
        assert result.returncode == 0, result.stderr
        pages.append((out / "report.html").read_bytes())
    # ok, then fresh: written; fresh again: the page of the run before, kept as it was (a
    # page written anew would name this run's start); forced to run again: written
    assert [pages[i] == pages[i - 1] for i in (1, 2, 3)] == [False, True, False]


def test_a_runs_report_does_not_look_again_at_the_folders_the_run_found_trusted(user_modules, monkeypatch):
    import mervo
    from mervo import jobs

    user_modules.write("steady", "from mervo import asset, partitions\n\n"
                                 "@asset(partitions={'n': partitions([1, 2, 3])})\ndef cell(n):\n    return n\n")
    out = user_modules.root / "out"
    monkeypatch.chdir(user_modules.root)  # where the project's processes import it from
    mervo.run(["steady"], out, isolation="spawn")
    looked, look = [], jobs.look  # what `tampering` asks too
    monkeypatch.setattr(jobs, "look", lambda folder, *rest, **kw: looked.append(folder) or look(folder, *rest, **kw))
    for _ in range(2):
        assert mervo.run(["steady"], out, isolation="spawn", report=lambda path: None).counts == {"fresh": 3}
        # at most once per job, as it was found fresh; not again once a run kept it so
        assert len(looked) == len(set(looked)) <= 3


def _copy_values(root, out):
    for value in out.glob("steady.cell/*/attempts/*/value.json"):
        shutil.copy2(value, value.with_suffix(".tmp"))  # the same bytes and times, in a new file
        value.with_suffix(".tmp").replace(value)


@pytest.mark.parametrize("change, built, moved", [
    (lambda root, out: None, 0, 0),
    (lambda root, out: (out / "report.html").unlink(), 1, 0),
    # the asset moved down its file: its jobs stay fresh, and the page shows its new line
    (lambda root, out: (root / "steady.py").write_text("\n" + (root / "steady.py").read_text()), 1, 1),
    (_copy_values, 1, 0),  # found fresh again by size and time, in files the page has not seen
], ids=["unchanged", "page deleted", "line moved", "values copied"])
def test_a_no_op_rerun_builds_no_report_model_unless_what_the_page_shows_may_differ(user_modules, monkeypatch,
                                                                                     change, built, moved):
    import mervo
    from mervo import html_report

    user_modules.write("steady", "from mervo import asset, partitions\n\n"
                                 "@asset(partitions={'n': partitions([1, 2, 3])})\ndef cell(n):\n    return n\n")
    root, out = user_modules.root, user_modules.root / "out"
    monkeypatch.chdir(root)

    def run():
        assert mervo.run(["steady"], out, report=lambda path: None).counts == {"fresh": 3}
        page = (out / "report.html").read_text()
        return page, int(re.search(r'"line":(\d+)', page)[1])

    mervo.run(["steady"], out)
    run(), run()  # ok, then fresh twice: what the checks found of every job is kept by now
    page, line = run()
    models, build = [], html_report.build_model
    monkeypatch.setattr(html_report, "build_model", lambda *args: models.append(args[0]) or build(*args))
    change(root, out)
    again, now = run()
    assert len(models) == built and (again == page) == (built == 0) and now == line + moved
    assert run()[0] == again and len(models) == built  # the next run finds the page made for it


BROWSER = find_chromium()


@pytest.fixture(scope="module")
def browser():
    if BROWSER is None:
        print("\nheadless Chromium is absent (Debian package chromium): skipping the browser tests")
        pytest.skip("no chromium on PATH")
    return BROWSER


def test_the_page_in_a_browser_marks_the_failure_and_shows_its_traceback(browser, tmp_path):
    model = example_report_model()
    model["assets"][2]["label"] = "<script>document.title='owned'</script>prices"
    failed = next(a for a in model["assets"] if a["jobs"][0]["status"] == "failed")
    page = write_report(model, tmp_path / "report.html")
    [(link, _)] = failure_rows(page.read_text())
    assert link == "#asset=flows.checked"  # by display name; the bundled example's test opens one by id
    url = page.as_uri() + link  # the page clicks the asset the link names
    dom = chromium(browser, url, "--dump-dom").stdout
    assert 'data-ready="1"' in dom and "<title>mervo — flows</title>" in dom  # the script ran, nothing injected
    for asset in model["assets"]:
        assert f'data-id="{asset["id"]}"' in dom
    marked = re.findall(r'<g class="asset s-failed( selected)?" data-id="(\w+)"', dom)
    assert marked == [(" selected", failed["id"])]
    traceback = re.search(r'<pre class="traceback">(.*?)</pre>', dom, re.S)
    assert traceback and "ValueError: failing on purpose" in traceback.group(1)
    shot = tmp_path / "report.png"
    chromium(browser, url, f"--screenshot={shot}")
    assert shot.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n" and shot.stat().st_size > 10_000


def test_a_report_of_a_thousand_assets_draws_a_bounded_page(browser, tmp_path):
    # Elements, not milliseconds (bench/bench_report.py times the drawing): the page holds a
    # few per asset, its 100,000 partitions binned, and the script adds one asset's panel.
    model = big_model(assets=1000, partitions_each=1_000, partitioned_every=10, failing_every=7, text="t" * 5_000)
    page = write_report(model, tmp_path / "report.html")
    dom = chromium(browser, page.as_uri() + "#asset=a0", "--dump-dom").stdout
    # data-ready is set as the script ends; the first frame's mark may come after the dump.
    assert 'data-ready="1"' in dom and '<pre class="traceback">' in dom
    served, drawn = (len(re.findall(r"<[a-z]", text)) for text in (page.read_text(encoding="utf-8"), dom))
    assert served < 20 * 1000 and drawn - served < 2000, (served, drawn)


def test_the_bundled_examples_report_after_a_failing_run(browser, tmp_path):
    import shutil
    from pathlib import Path

    from support import mervo

    project = tmp_path / "quickstart"
    shutil.copytree(Path(__file__).parent.parent / "examples" / "quickstart", project,
                    ignore=shutil.ignore_patterns("out", "__pycache__"))
    result = mervo(project, "run", "flows", "--out", "out", env={"MERVO_EXAMPLE_FAIL": "1"})
    assert result.returncode == 1 and f"report: {project / 'out' / 'report.html'}" in result.stdout
    page = (project / "out" / "report.html").read_text()
    failed = re.search(r'class="asset s-failed[^"]*" data-id="(\w+)"', page).group(1)
    dom = chromium(browser, (project / "out" / "report.html").as_uri() + "#asset=" + failed, "--dump-dom").stdout
    for label in ("flows.raw", "flows.processed", "prices", "flows.price_report", "flows.checked", "flows.published"):
        assert label in dom, label
    assert re.findall(r'<g class="asset s-failed( selected)?" data-id="(\w+)"', dom) == [(" selected", failed)]
    traceback = re.search(r'<pre class="traceback">(.*?)</pre>', dom, re.S).group(1)
    assert "flows.py" in traceback and "ValueError: failing on purpose" in traceback


def test_a_run_whose_report_cannot_be_written_fails(tmp_path):
    write_tree(tmp_path, {"tiny.py": "from mervo import asset\n\n@asset()\ndef one():\n    return 1\n"})
    (tmp_path / "out" / "report.html").mkdir(parents=True)
    code, _, stderr = mervo_script(tmp_path, "run", "tiny", "--out", "out")
    assert code == 1 and stderr.decode().startswith(f"mervo: error: cannot write {tmp_path / 'out' / 'report.html'}: ")
