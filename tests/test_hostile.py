"""Adversarial user code: each case ends in its exception or record, never in a crash."""

import json
import os
import shutil
import sqlite3
import sys
import textwrap

import pytest
from support import CHAIN, job_checks, mervo_script, statuses
from support import run_code as run_python

import _mervo
import mervo
from mervo import api, asset, partitions

pytestmark = pytest.mark.native


def panic_type():
    """The PanicException type, obtained the only way Python can: from a fault."""
    victim = {}

    class Mutating(str):  # a str reference, so the walk goes on to its next entry
        @property
        def __mervo_kind__(self):
            victim["extra"] = "ref"
            return "not an asset"

    victim["a"] = Mutating("ref")
    with pytest.raises(BaseException) as info:
        asset(inputs=victim)
    assert str(info.value) == "dictionary changed size during iteration"
    return type(info.value)


def test_panic_exception_is_a_base_exception_outside_exception():
    kind = panic_type()
    assert issubclass(kind, BaseException) and not issubclass(kind, Exception)
    assert kind.__bases__ == (BaseException,)
    assert kind.__doc__


def test_json_dumps_returning_a_non_str(monkeypatch, user_modules):
    user_modules.write("hostile_plain", "from mervo import asset\n\n@asset()\ndef a():\n    return 1\n")
    monkeypatch.setattr(json, "dumps", lambda obj: b"[1]")
    with pytest.raises(TypeError, match="^'bytes' object cannot be converted to 'PyString'$"):
        partitions([1])
    with pytest.raises(TypeError, match="^'bytes' object cannot be converted to 'PyString'$"):
        _mervo.inspect_modules(["hostile_plain"])


def test_sys_exit_replaced_by_a_function_that_returns(monkeypatch, user_modules, tmp_path):
    user_modules.write("hostile_fail", "def f():\n    raise ValueError('x')\n")
    monkeypatch.setattr(sys, "exit", lambda code=None: None)
    assert _mervo.materialize_asset("hostile_fail", "f", str(tmp_path)) is None
    assert json.loads((tmp_path / "result.json").read_text())["error"] == "ValueError: x"


def test_metadata_too_deep_for_the_host_or_the_reader(user_modules):
    user_modules.write(
        "hostile_deep",
        """
        class Deep:
            def __init__(self, depth):
                self.__mervo_kind__ = "asset"
                node = []
                for _ in range(depth):
                    node = [node]
                self.__mervo_metadata__ = node

        too_deep_for_reader = Deep(200)
        """,
    )
    with pytest.raises(RuntimeError, match=r"^JSON parse error: recursion limit exceeded at line 1 column 128$"):
        _mervo.inspect_modules(["hostile_deep"])
    sys.modules.pop("hostile_deep")
    user_modules.write(
        "hostile_deep",
        """
        import sys
        node = []
        for _ in range(sys.getrecursionlimit() * 2):
            node = [node]

        class Deep:
            __mervo_kind__ = "asset"
            __mervo_metadata__ = node
        deeper_than_the_interpreter = Deep()
        """,
    )
    # Whether the host's json.dumps gives up first depends on the version (3.13 renders it).
    expected = RuntimeError
    try:
        json.dumps(__import__("hostile_deep").node)
    except RecursionError:
        expected = RecursionError
    with pytest.raises(expected):
        _mervo.inspect_modules(["hostile_deep"])


def test_unprintable_and_surrogate_errors_are_still_recorded(user_modules, tmp_path):
    user_modules.write(
        "hostile_errors",
        """
        class Unprintable(Exception):
            def __str__(self):
                raise RuntimeError("no text for you")

        def unprintable():
            raise Unprintable()

        def surrogate():
            raise ValueError("bad \\udcff text")
        """,
    )
    with pytest.raises(SystemExit):
        _mervo.materialize_asset("hostile_errors", "unprintable", str(tmp_path))
    assert json.loads((tmp_path / "result.json").read_text())["error"] == "Unprintable: <exception str() failed>"
    with pytest.raises(SystemExit):
        _mervo.materialize_asset("hostile_errors", "surrogate", str(tmp_path))
    assert json.loads((tmp_path / "result.json").read_text(encoding="utf-8"))["error"] == "ValueError: bad \ufffd text"


def test_a_panic_raised_inside_an_asset_resumes_instead_of_being_recorded(tmp_path):
    (tmp_path / "panicky.py").write_text(
        textwrap.dedent(
            """
            from mervo import asset

            def panic_type():
                victim = {}
                class Mutating(str):
                    @property
                    def __mervo_kind__(self):
                        victim["x"] = "ref"
                        return "no"
                victim["a"] = Mutating("ref")
                try:
                    asset(inputs=victim)
                except BaseException as e:
                    return type(e)

            PANIC = panic_type()

            def explode():
                raise PANIC("from the asset")

            class Marked:
                @property
                def __mervo_kind__(self):
                    raise PANIC("from a marker")
            marked = Marked()
            """
        )
    )
    result = run_python(
        """
        import _mervo, panicky
        try:
            _mervo.materialize_asset("panicky", "explode", "out")
        except BaseException as e:
            print("caller saw", type(e).__name__, e)
        try:
            _mervo.inspect_modules(["panicky"])
        except BaseException as e:
            print("caller saw", type(e).__name__, e)
        """,
        tmp_path,
    )
    assert result.stdout.splitlines() == [
        "caller saw PanicException from the asset",
        "caller saw PanicException from a marker",
    ], result.stderr
    assert result.stderr.count("PanicException") >= 2  # the notice and traceback of each
    assert not (tmp_path / "out" / "result.json").exists()


# --- a hostile output folder: links planted where the command writes, reads or deletes


def outside(root):
    """Every path under root/outside, with the bytes of each file: what planted links aim at."""
    found = {}
    for folder, _, files in os.walk(root / "outside"):
        found[folder] = None
        for name in files:
            found[os.path.join(folder, name)] = open(os.path.join(folder, name), "rb").read()
    return found


@pytest.fixture(scope="module")
def finished_run(tmp_path_factory):
    """A project and the output folder of one run of it, to copy for each case."""
    root = tmp_path_factory.mktemp("chain")
    (root / "flows.py").write_text(CHAIN)
    code, _, err = mervo_script(root, "run", "flows", "--out", "OUT", "--no-report")
    assert code == 0, err
    return root


JOB = "flows.raw/_"
# Where a link is planted in OUT, its target (relative, as `ln -s` takes it), the run's extra
# arguments, and what the run says: None for nothing (it runs well), else its exit status 1
# with this line.
PLANTED = {
    "lock": (".mervo.lock", "../outside/file", (), ".mervo.lock is a link; mervo never writes through one"),
    "run record": ("run.json", "../outside/file", (), None),
    "report": ("report.html", "../outside/file", (), None),
    "history": ("history.sqlite", "../outside/new.sqlite", (), None),
    "code digests": (".mervo.digests.json", "../outside/file", (), None),
    "failed": (f"{JOB}/failed", "attempts/../../../../outside", (), "failed links to 'attempts/../../../../outside'"),
    "current": (f"{JOB}/current", "attempts/../../../../outside", (), "current links to"),
    "attempts": (f"{JOB}/attempts", "../../../outside", ("--force",), "attempts is a link"),
    "asset folder": ("flows.raw", "../outside", (), "flows.raw is a link"),
    "job folder": (JOB, "../../outside", (), "_ is a link"),
    "value file": (f"{JOB}/value.json", "../../../outside/file", (), "value.json is a link"),
    "file in current": (f"{JOB}/current/result.json", "../../../../../outside/file", (), "result.json is a link"),
}


@pytest.mark.parametrize("case", list(PLANTED))
def test_links_planted_in_the_output_folder_lead_nothing_outside_it(finished_run, tmp_path, case):
    where, target, extra, says = PLANTED[case]
    root, out = tmp_path / "p", tmp_path / "p" / "OUT"
    shutil.copytree(finished_run, root, symlinks=True)
    (root / "outside" / "sub").mkdir(parents=True)
    (root / "outside" / "file").write_text("precious")
    (root / "outside" / "sub" / "data").write_text("kept")
    before = outside(root)
    link = out / where
    if os.path.isdir(link) and not os.path.islink(link):
        shutil.rmtree(link)
    elif os.path.lexists(link):
        os.unlink(link)
    os.symlink(target, link)
    code, stdout, stderr = mervo_script(root, "run", "flows", "--out", "OUT", *extra)
    shown = (stdout + stderr).decode()
    assert outside(root) == before, shown  # nothing written, created or deleted there
    if says is None:
        assert code == 0, shown
        # Replaced by a file of mervo's own (run.json, report.html) or left alone (history), never written through.
        assert os.path.islink(link) != os.path.isfile(link)
        return
    assert code == 1 and says in shown, shown
    if case == "lock":
        return
    assert f"job folder {out / JOB} is not trusted" in shown and "skipped flows.doubled" in shown
    with pytest.raises(mervo.MervoError, match="is not trusted"):  # its value is not read either
        mervo.load(out, "flows.raw")


def _swapped_for_a_link(path):
    """Moves a folder aside and leaves a link to it in its place (an identical folder, by
    every file in it)."""
    os.rename(path, f"{path}.moved")
    os.symlink(os.path.basename(path) + ".moved", path)


def _rewritten(path):
    """The same number of bytes, and its modification time put back."""
    found = os.stat(path)
    with open(path, "r+b") as file:
        file.write(b"9" * found.st_size)
    os.utime(path, ns=(found.st_atime_ns, found.st_mtime_ns))


# What is done behind the command's back to a job that was found fresh (and kept so), and
# what the run then says of it.
AFTER_FOUND_FRESH = {
    "link for a shown file": (lambda out: _replaced_by_link(out / JOB / "result.json", "../../../outside/file"),
                              "result.json is a link"),
    "link in the attempt": (lambda out: _replaced_by_link(out / JOB / "current" / "log.txt",
                                                          "../../../../../outside/file"), "log.txt is a link"),
    "job folder": (lambda out: _swapped_for_a_link(out / JOB), "_ is a link"),
    "attempt folder": (lambda out: _swapped_for_a_link(os.path.realpath(out / JOB / "current")), "is a link"),
    "asset folder": (lambda out: _swapped_for_a_link(out / "flows.raw"), "flows.raw is a link"),
    "value rewritten": (lambda out: _rewritten(os.path.realpath(out / JOB / "value.json")), None),
}


def _replaced_by_link(path, target):
    os.unlink(path)
    os.symlink(target, path)


@pytest.mark.parametrize("case", list(AFTER_FOUND_FRESH))
def test_what_was_found_fresh_is_checked_again_for_links_and_changes(finished_run, tmp_path, monkeypatch, case):
    change, says = AFTER_FOUND_FRESH[case]
    root, out = tmp_path / "p", tmp_path / "p" / "OUT"
    shutil.copytree(finished_run, root, symlinks=True)
    (root / "outside").mkdir()
    (root / "outside" / "file").write_text("precious")
    before = outside(root)
    code, _, err = mervo_script(root, "run", "flows", "--out", "OUT", "--no-report")  # the copy: found fresh in full
    assert code == 0, err
    monkeypatch.chdir(root)
    monkeypatch.syspath_prepend(str(root))
    counts = job_checks(monkeypatch)
    assert all(row["fresh"] == row["jobs"] for row in api.status(["flows"], out)) and counts["look"] == 0
    change(out)
    rows = {row["asset"]: row for row in api.status(["flows"], out)}
    code, stdout, stderr = mervo_script(root, "run", "flows", "--out", "OUT", "--no-report")
    shown = (stdout + stderr).decode()
    assert outside(root) == before, shown
    if says is None:  # a value of the same size and time: its hash tells it, and it is made again
        assert rows["flows.raw"]["stale"] == {"value file changed": 1}, rows
        assert code == 0 and statuses(out)[("raw", None)] == "ok", shown
        return
    assert rows["flows.raw"]["stale"] == {"its folder holds a link mervo did not make": 1}, rows
    assert code == 1 and says in shown and "is not trusted" in shown, shown


def _torn(path):
    data = path.read_bytes()
    path.write_bytes(data[: data.rindex(b"\n", 0, -1) + 1])


def _seen_elsewhere(path):
    shutil.copy(path, path.parent.parent / "outside" / "seen")
    os.unlink(path)
    os.symlink("../outside/seen", path)


# What the command keeps of jobs found fresh, made untrustworthy: it is not read then.
SEEN_NOT_TRUSTED = {
    "writable by others": lambda path: os.chmod(path, 0o666),
    "torn": _torn,
    "a link": _seen_elsewhere,
}


@pytest.mark.parametrize("case", list(SEEN_NOT_TRUSTED))
def test_what_was_found_fresh_is_not_taken_from_a_file_others_could_have_written(finished_run, tmp_path,
                                                                                   monkeypatch, case):
    root, out = tmp_path / "p", tmp_path / "p" / "OUT"
    shutil.copytree(finished_run, root, symlinks=True)
    (root / "outside").mkdir()
    code, _, err = mervo_script(root, "run", "flows", "--out", "OUT", "--no-report")
    assert code == 0, err
    SEEN_NOT_TRUSTED[case](out / ".mervo.seen")
    before = outside(root)
    monkeypatch.chdir(root)
    monkeypatch.syspath_prepend(str(root))
    counts = job_checks(monkeypatch)
    assert all(row["fresh"] == row["jobs"] for row in api.status(["flows"], out)) and counts["look"] == 2
    code, _, err = mervo_script(root, "run", "flows", "--out", "OUT", "--no-report")
    assert code == 0 and outside(root) == before, err  # replaced by a file of its own, never written through
    assert not os.path.islink(out / ".mervo.seen") and os.stat(out / ".mervo.seen").st_mode & 0o077 == 0


def test_huge_error_texts_are_cut_short_everywhere_but_in_the_traceback(tmp_path):
    (tmp_path / "flows.py").write_text(
        "from mervo import asset, partitions\n\n"
        "@asset(partitions={'p': partitions([1, 2])})\n"
        "def bad(p):\n    raise ValueError('E' * 2_000_000)\n"
    )
    code, stdout, stderr = mervo_script(tmp_path, "run", "flows", "--out", "OUT", "--no-report")
    assert code == 1 and len(stdout) + len(stderr) < 32_000, (len(stdout), len(stderr))
    assert b"characters left out; the whole text is in traceback.txt" in stdout
    out = tmp_path / "OUT"
    assert os.path.getsize(out / "run.json") < 32_000
    with sqlite3.connect(out / "history.sqlite") as db:
        assert db.execute("SELECT count(*), max(length(error)) FROM jobs").fetchone()[1] < 8_000
    for p in ("1", "2"):
        assert os.path.getsize(out / "flows.bad" / p / "failed" / "result.json") < 16_000
        assert os.path.getsize(out / "flows.bad" / p / "failed" / "traceback.txt") > 2_000_000
