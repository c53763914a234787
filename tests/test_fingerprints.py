"""Fingerprints: what code, libraries, options and declared files make an asset stale; what a job
fingerprint covers; why a job is stale; relocation; each module digested once."""

import ast
import hashlib
import json
import os
import shutil
import textwrap
from types import SimpleNamespace

import pytest

import mervo
from mervo import fingerprints, freshness
from mervo._fs import read_json
from mervo.fingerprints import file_digest
from support import function_source, mervo_script, run_discover, run_record, write_distribution, write_tree

FLOWS = '''
    import json
    from mervo import asset

    LIMIT = 10

    def leaf(x):
        return x + 1

    def helper(x):
        # doubles
        return leaf(x) * 2

    class Shape:
        def area(self):
            return 4

    def unrelated():
        return 0

    def ping(n):
        return pong(n - 1) if n else 0

    def pong(n):
        return ping(n)

    @asset()
    def upstream():
        return 7

    @asset(inputs={"data": upstream})
    def target(data):
        return helper(LIMIT) + Shape().area() + ping(3) + data
'''

FACTORY = '''
    from mervo import asset

    TABLE = "users"

    def scale(x):
        return x * 2

    def other():
        return 1

    def make(n, table):
        @asset(name=f"made{n}")
        def made():
            return [scale(n), table]
        return made

    made1 = make(1, TABLE)
    made2 = make(2, "orders")
'''

STATEMENTS = '''
    from mervo import asset

    CONFIG = {}
    CONFIG["k"] = 5
    SETTINGS = dict(rate=1)
    SETTINGS.update(rate=2)

    class H:
        factor = 1

    H.factor = 2
    COUNT = 0
    COUNT += 1
    LIMIT = 1

    def init():
        global LIMIT
        LIMIT = 7

    init()
    OTHER = {}
    OTHER["k"] = 1

    @asset()
    def values():
        return [CONFIG["k"], SETTINGS["rate"], H.factor, COUNT, LIMIT]
'''

PACKAGE = {
    "pkg": "",
    "pkg.util": "def clean(x):\n    return x.strip()\n\ndef unused():\n    return 0\n",
    "pkg.star": "def starred():\n    return 1\n",
    "pkg.lazy": "VALUE = 1\n",
    "helpers": "import fakelib\n\nFACTOR = 2\n\ndef scale(x):\n    return fakelib.f(x) * FACTOR\n\n"
               "def other():\n    return 1\n",
    "pkg.flows": textwrap.dedent('''
        import helpers
        from .util import clean
        from .star import *
        from mervo import asset

        @asset()
        def tidy():
            return clean(" x ") + str(helpers.scale(2)) + str(starred())

        @asset()
        def late():
            from . import lazy
            return lazy.VALUE
    '''),
}

# Another module changes names of `cfg` as it is imported: the asset reads them from `cfg`.
ELSEWHERE = {
    "cfg": "C = {}\nD = {}\nG = 0\nHOOKS = []\n\ndef setup():\n    global G\n    G = 1\n\nclass K:\n    v = 0\n\n"
           "def hook(f):\n    HOOKS.append(f)\n    return f\n\ndef named(n):\n    def deco(f):\n"
           "        HOOKS.append(f)\n        return f\n    return deco\n",
    "tweaks": "import cfg\nfrom cfg import D, K, named, setup\n\ncfg.C['k'] = 1\nD.update(k=1)\nK.v = 1\nsetup()\n"
              "OWN = {}\nOWN['k'] = 1\n\n@cfg.hook\ndef extra():\n    return 1\n\n@named('x')\ndef more():\n"
              "    return 3\n",
    "flows": "import cfg\nimport tweaks\nfrom mervo import asset\n\n@asset()\ndef values():\n"
             "    return [cfg.C['k'], cfg.D['k'], cfg.K.v, cfg.G, [h() for h in cfg.HOOKS]]\n",
}

# Definitions that register themselves as they are made: the asset reads the registry.
REGISTRY = """
    from mervo import asset

    HANDLERS = {}

    def register(name):
        def deco(f):
            HANDLERS[name] = f
            return f
        return deco

    @register("double")
    def double(x):
        return 2 * x

    def unrelated(x):
        return x + 0

    def traced(f):
        def wrapper(*args):
            LOG.append(f.__name__)  # when it runs, not as the module is imported
            return f(*args)
        return wrapper

    @traced
    def other(x):
        return x + 0

    LOG = []

    class Plugin:
        registry = []

        def __init_subclass__(cls):
            cls.registry.append(cls)

    class One(Plugin):
        value = 1

    class Two(One):
        value = 2

    @asset()
    def plugins():
        return [p.value for p in Plugin.registry]

    @asset()
    def total():
        return sorted(h(1) for h in HANDLERS.values())

    @asset()
    def log():
        return LOG
"""


def module_file(name, names, base="/p"):
    package = any(other.startswith(name + ".") for other in names)
    return f"{base}/{name.replace('.', '/')}" + ("/__init__.py" if package else ".py")


def asset_fields(modules, module, function, attribute=None, base="/p", metadata=None, inputs=None, **project):
    """Project.asset for an asset of `modules` ({module name: text}) as discovery reports it."""
    if isinstance(modules, str):
        modules = {"flows": modules}
    modules = {name: textwrap.dedent(text) for name, text in modules.items()}
    files = {name: module_file(name, modules, base) for name in modules}
    root = project.pop("root", None)
    index = fingerprints.Project({files[n]: text for n, text in modules.items()}, {"modules": files, **project}, root)
    asset = SimpleNamespace(module=module, attribute=attribute or function, function=function,
                            file_path=files[module], function_source=function_source(modules[module], function),
                            metadata=metadata or {"kind": "asset", "name": None, "serializer": None})  # fmt: skip
    return index.asset(asset, inputs)


def edited(modules, where, old, new):
    modules = dict(modules) if isinstance(modules, dict) else {"flows": modules}
    text = textwrap.dedent(modules[where])
    assert old in text, old
    modules[where] = text.replace(old, new)
    return modules


@pytest.mark.parametrize(
    "modules, asset, where, old, new, stale",
    [
        (FLOWS, ("flows", "target"), "flows", "+ data\n", "+ data + 1\n", True),  # the asset itself
        (FLOWS, ("flows", "target"), "flows", "return leaf(x) * 2", "return leaf(x) * 3", True),  # a helper
        (FLOWS, ("flows", "target"), "flows", "return x + 1", "return x + 2", True),  # a helper's helper
        (FLOWS, ("flows", "target"), "flows", "return 4", "return 5", True),  # a class
        (FLOWS, ("flows", "target"), "flows", "LIMIT = 10", "LIMIT = 11", True),  # a constant
        (FLOWS, ("flows", "target"), "flows", "else 0", "else 1", True),  # through a cycle of helpers
        (FLOWS, ("flows", "target"), "flows", "def helper(x):\n", 'def helper(x):\n    """Doubled."""\n', True),
        (FLOWS, ("flows", "target"), "flows", "return 0", "return 9", False),  # an unrelated function
        (FLOWS, ("flows", "target"), "flows", "return 7", "return 8", False),  # an upstream: its value decides
        (FLOWS, ("flows", "target"), "flows", "# doubles", "# twice as much", False),
        (FLOWS, ("flows", "target"), "flows", "return leaf(x) * 2", "return leaf( x )  *  2", False),
        (FLOWS, ("flows", "target"), "flows", "\nclass Shape", "\n\n\n# shapes\nclass Shape", False),
        # how its jobs run is no part of what they make
        (edited(FLOWS, "flows", "@asset(inputs", "@mervo.policy(retries=1)\n@asset(inputs"), ("flows", "target"),
         "flows", "retries=1", "retries=3, memory='2G'", False),
        # made by a factory: the factory, its helpers, the call that made it and its arguments
        (FACTORY, ("flows", "made", "made1"), "flows", "return x * 2", "return x * 3", True),
        (FACTORY, ("flows", "made", "made1"), "flows", "return [scale(n), table]", "return [scale(n)]", True),
        (FACTORY, ("flows", "made", "made1"), "flows", "def make(n, table):\n", "def make(n, table):\n    n += 1\n",
         True),
        (FACTORY, ("flows", "made", "made1"), "flows", "make(1, TABLE)", "make(3, TABLE)", True),
        (FACTORY, ("flows", "made", "made1"), "flows", 'TABLE = "users"', 'TABLE = "users_v2"', True),
        (FACTORY, ("flows", "made", "made1"), "flows", '"orders"', '"orders_v2"', False),  # another call
        (FACTORY, ("flows", "made", "made1"), "flows", "return 1", "return 2", False),
        # module-level statements that change a value without rebinding its name
        (STATEMENTS, ("flows", "values"), "flows", 'CONFIG["k"] = 5', 'CONFIG["k"] = 6', True),
        (STATEMENTS, ("flows", "values"), "flows", "SETTINGS.update(rate=2)", "SETTINGS.update(rate=3)", True),
        (STATEMENTS, ("flows", "values"), "flows", "H.factor = 2", "H.factor = 3", True),
        (STATEMENTS, ("flows", "values"), "flows", "COUNT += 1", "COUNT += 2", True),
        (STATEMENTS, ("flows", "values"), "flows", "LIMIT = 7", "LIMIT = 8", True),  # `global` in init()
        (STATEMENTS, ("flows", "values"), "flows", "\ninit()\n", "\n", True),  # ... no longer called at import
        (STATEMENTS, ("flows", "values"), "flows", 'OTHER["k"] = 1', 'OTHER["k"] = 2', False),
        # other modules of the project, transitively: `from .x import`, `import x`, star, inside a function
        (PACKAGE, ("pkg.flows", "tidy"), "pkg.util", "x.strip()", "x.strip().upper()", True),
        (PACKAGE, ("pkg.flows", "tidy"), "helpers", "FACTOR = 2", "FACTOR = 3", True),
        (PACKAGE, ("pkg.flows", "tidy"), "pkg.star", "return 1", "return 2", True),
        (PACKAGE, ("pkg.flows", "late"), "pkg.lazy", "VALUE = 1", "VALUE = 2", True),
        (PACKAGE, ("pkg.flows", "tidy"), "pkg.util", "return 0", "return 1", False),
        (PACKAGE, ("pkg.flows", "tidy"), "helpers", "return 1", "return 2", False),
        (PACKAGE, ("pkg.flows", "tidy"), "pkg.lazy", "VALUE = 1", "VALUE = 2", False),
        # ... and what another module changes in them as it is imported
        (ELSEWHERE, ("flows", "values"), "tweaks", "cfg.C['k'] = 1", "cfg.C['k'] = 2", True),
        (ELSEWHERE, ("flows", "values"), "tweaks", "D.update(k=1)", "D.update(k=2)", True),
        (ELSEWHERE, ("flows", "values"), "tweaks", "K.v = 1", "K.v = 2", True),
        (ELSEWHERE, ("flows", "values"), "tweaks", "setup()\n", "\n", True),
        (ELSEWHERE, ("flows", "values"), "cfg", "G = 1", "G = 2", True),  # what setup() there writes
        (ELSEWHERE, ("flows", "values"), "tweaks", "OWN['k'] = 1", "OWN['k'] = 2", False),
        (ELSEWHERE, ("flows", "values"), "tweaks", "return 1", "return 2", True),  # registered by cfg.hook
        (ELSEWHERE, ("flows", "values"), "tweaks", "return 3", "return 4", True),  # ... by cfg.named('x')
        # what a decorator registers as the module is imported
        (REGISTRY, ("flows", "total"), "flows", "return 2 * x", "return 5 * x", True),
        (REGISTRY, ("flows", "total"), "flows", '@register("double")', '@register("twice")', True),
        (REGISTRY, ("flows", "total"), "flows", "\ndef unrelated", '\n@register("more")\ndef unrelated', True),
        (REGISTRY, ("flows", "total"), "flows", "return x + 0", "return x + 1", False),
        (REGISTRY, ("flows", "log"), "flows", "return x + 0", "return x + 1", False),  # a wrapper's log
        (REGISTRY, ("flows", "plugins"), "flows", "value = 1", "value = 3", True),  # by __init_subclass__
        (REGISTRY, ("flows", "plugins"), "flows", "value = 2", "value = 3", True),  # ... inherited
        (REGISTRY, ("flows", "plugins"), "flows", "return 2 * x", "return 5 * x", False),
    ],
)
def test_what_makes_code_stale(modules, asset, where, old, new, stale):
    before = asset_fields(modules, *asset)
    after = asset_fields(edited(modules, where, old, new), *asset)
    assert (before["code"] != after["code"]) is stale
    assert (before["asset"] != after["asset"]) is stale


def test_definitions_moved_around_keep_the_digest():
    moved = edited(FLOWS, "flows", "def unrelated():\n    return 0\n", "")
    moved = edited(moved, "flows", "import json", "def unrelated():\n    return 0\nimport json")
    assert asset_fields(moved, "flows", "target")["code"] == asset_fields(FLOWS, "flows", "target")["code"]


def test_without_its_module_the_function_source_alone_counts():
    index = fingerprints.Project({})
    source = function_source(textwrap.dedent(FLOWS), "target")

    def code(text):
        return index.asset(SimpleNamespace(module="flows", attribute="target", function="target", file_path="/p/f.py",
                                           function_source=text, metadata={}))["code"]  # fmt: skip

    reformatted, edited_ = source.replace("+ data", "+  data  # the input"), source.replace("+ data", "+ 1")
    assert code(source) == code(reformatted) != code(edited_)
    # a source that does not parse (what inspection gives for some lambdas) still has a digest
    assert code("x = asset()(lambda: (1\n") != code("x = asset()(lambda: (2\n")


def test_each_module_is_parsed_and_digested_once_for_all_assets(monkeypatch):
    """200 assets in two modules reaching a shared helper module: each module text is parsed
    once, each top-level statement dumped once, whatever the number of assets."""
    helpers = "".join(f"def h{i}(x):\n    return x + {i}\n\n" for i in range(50))
    modules = {"helpers": helpers}
    body = "\n@asset()\ndef {m}{i}():\n    return helpers.h{j}(1) + helpers.h{k}(2)\n"
    for m in ("a", "b"):
        modules[m] = "import helpers\nfrom mervo import asset\n" + "".join(
            body.format(m=m, i=i, j=i % 50, k=(i + 1) % 50) for i in range(100))
    files = {name: f"/p/{name}.py" for name in modules}
    parses, dumps = [], []
    real_parse, real_dump = ast.parse, ast.dump

    def parse(source, *args, **kwargs):
        tree = real_parse(source, *args, **kwargs)
        parses.append((source, tree))
        return tree

    monkeypatch.setattr(ast, "parse", parse)
    monkeypatch.setattr(ast, "dump", lambda node, *a, **k: dumps.append(node) or real_dump(node, *a, **k))
    index = fingerprints.Project({files[n]: t for n, t in modules.items()}, {"modules": files})
    codes = set()
    for m in ("a", "b"):
        for i in range(100):
            source = body.format(m=m, i=i, j=i % 50, k=(i + 1) % 50).lstrip("\n")
            codes.add(index.asset(SimpleNamespace(module=m, attribute=f"{m}{i}", function=f"{m}{i}", file_path=files[m],
                                                  function_source=source, metadata={}), {})["code"])  # fmt: skip
    assert len(codes) == 200
    assert sorted(sum(text is source for source, _ in parses) for text in modules.values()) == [1, 1, 1]
    statements = {id(node) for source, tree in parses if source in modules.values() for node in tree.body}
    digested = [node for node in dumps if type(node) is not ast.Module]
    counts = {}
    for node in digested:
        counts[id(node)] = counts.get(id(node), 0) + 1
    top_level = [n for n in counts if n in statements]
    assert top_level and all(counts[n] == 1 for n in top_level)
    # the asset functions are dumped once each (to be found), apart from the shared statements
    assert len(digested) <= 2 * 200 + len(statements)


META = {"kind": "asset", "name": None, "serializer": None, "inputs": {"data": "/p/flows.py:upstream"},
        "partitions": {"ticker": {"kind": "inline", "values_json": '["A","B"]'}}}
LIBRARIES = {"fakelib": "fakelib 1.0", "unused": "unused 1.0"}
# FLOWS with a helper that calls a library
BASE = edited(edited(FLOWS, "flows", "import json", "import json\nimport fakelib"), "flows", "return x + 1",
              "return fakelib.f(x)")


def base_fields(tmp_path, **changes):
    (tmp_path / "data.csv").write_text(changes.pop("data", "a,b\n"))
    modules = changes.pop("modules", BASE)
    project = {"libraries": changes.pop("libraries", LIBRARIES),
               "declared": changes.pop("declared", {"flows:target": {"files": ["data.csv"], "version": "1"}})}
    args = {"metadata": META, "inputs": {"data": "flows.upstream"}, **changes}
    return asset_fields(modules, "flows", "target", root=tmp_path, **args, **project)


@pytest.mark.parametrize(
    "changes, same",
    [
        ({"metadata": {**META, "name": "renamed"}}, False),
        ({"metadata": {**META, "serializer": "pickle"}}, False),  # the value format
        ({"inputs": {"data": "flows.other"}}, False),
        ({"inputs": {"values": "flows.upstream"}}, False),
        ({"metadata": {**META, "partitions": {"region": {"kind": "inline", "values_json": '["A","B"]'}}}}, False),
        ({"libraries": {**LIBRARIES, "fakelib": "fakelib 2.0"}}, False),  # an upgraded library
        ({"libraries": {**LIBRARIES, "fakelib": None}}, False),  # uninstalled
        ({"data": "a,c\n"}, False),  # a declared file's content
        ({"declared": {"flows:target": {"files": ["data.csv"], "version": "2"}}}, False),
        ({"declared": {"flows:target": {"files": ["absent.csv"], "version": "1"}}}, False),
        ({"declared": {"flows:target": {"files": ["data.csv"], "version": "1", "env": ["MERVO_TEST_RATE"]}}}, False),
        ({"libraries": {**LIBRARIES, "unused": "unused 2.0"}}, True),  # not imported by the asset's code
        # a partition added to a dimension leaves its existing partitions fresh
        ({"metadata": {**META, "partitions": {"ticker": {"kind": "inline", "values_json": '["A","B","C"]'}}}}, True),
        ({"metadata": dict(reversed(list(META.items())))}, True),
        ({"metadata": {**META, "inputs": {"data": "/elsewhere/flows.py:upstream"}}}, True),  # by name, not path
        ({"declared": {"flows:target": {"files": ["data.csv"], "version": "1"}, "flows:other": {"version": "2"}}},
         True),
    ],
)
def test_what_changes_the_asset_digest(tmp_path, changes, same):
    assert (base_fields(tmp_path)["asset"] == base_fields(tmp_path, **changes)["asset"]) is same


def test_the_python_version_and_the_format_version_are_covered(tmp_path, monkeypatch):
    before = base_fields(tmp_path)
    monkeypatch.setattr(fingerprints, "_PYTHON", "2.7")
    assert base_fields(tmp_path)["asset"] != before["asset"]
    monkeypatch.undo()
    monkeypatch.setattr(fingerprints, "FORMAT_VERSION", fingerprints.FORMAT_VERSION + 1)
    assert base_fields(tmp_path)["asset"] != before["asset"]


def test_nothing_depends_on_where_the_project_lies(tmp_path):
    here = asset_fields(PACKAGE, "pkg.flows", "tidy", base="/home/a/proj")
    there = asset_fields(PACKAGE, "pkg.flows", "tidy", base="/srv/ci/build/checkout")
    assert here == there
    assert "/home" not in json.dumps(here)
    assert here["components"]["pkg.util.clean"][1] == "pkg/util.py:1"


UPSTREAM = [("data", None, "h1"), ("b", "A", "h2"), ("b", "B", "h3")]


def job(asset, key="A", upstream=UPSTREAM, values=(("ticker", '"A"'),)):
    return fingerprints.job_fields(asset, key, upstream, values)


@pytest.mark.parametrize(
    "changes",
    [
        {"key": "B"},
        {"key": None},
        {"values": [("ticker", "1")]},
        {"upstream": [("data", None, "h9"), ("b", "A", "h2"), ("b", "B", "h3")]},
        {"upstream": [("data", None, "h1"), ("b", "C", "h2"), ("b", "B", "h3")]},
        {"upstream": [("data", None, "h1"), ("c", "A", "h2"), ("b", "B", "h3")]},
        {"upstream": [("data", None, "h1"), ("b", "A", "h2")]},  # an upstream partition removed
    ],
)
def test_each_job_input_changes_the_fingerprint(tmp_path, changes):
    asset = base_fields(tmp_path)
    assert job(asset, **changes)["fingerprint"] != job(asset)["fingerprint"]
    assert job(asset, upstream=list(reversed(UPSTREAM)))["fingerprint"] == job(asset)["fingerprint"]
    # what a re-check compares, worked out per asset: the same hash
    one = {"key": "A", "upstream": UPSTREAM[::-1], "values": (("ticker", '"A"'),), **changes}
    prints = fingerprints.fingerprinter(asset["asset"], [d for d, _ in one["values"]])
    assert prints(one["key"], one["upstream"], [t for _, t in one["values"]]) == job(asset, **changes)["fingerprint"]


def test_a_job_fingerprint_is_one_hash(tmp_path, monkeypatch):
    asset = base_fields(tmp_path)
    hashes = []
    real = hashlib.sha256
    monkeypatch.setattr(fingerprints.hashlib, "sha256", lambda *a: hashes.append(a) or real(*a))
    prints = {job(asset, key=str(i))["fingerprint"] for i in range(1000)}
    assert len(prints) == 1000 and len(hashes) == 1000


@pytest.mark.parametrize(
    "changes, reason, detail",
    [
        ({}, None, None),
        ({"modules": edited(BASE, "flows", "LIMIT = 10", "LIMIT = 11")}, fingerprints.CODE_CHANGED,
         "code changed: flows.LIMIT (flows.py:6) changed"),
        ({"libraries": {**LIBRARIES, "fakelib": "fakelib 2.0"}}, fingerprints.LIBRARY_CHANGED,
         'a library changed: library fakelib: fakelib 1.0 -> fakelib 2.0'),
        ({"data": "x"}, fingerprints.DECLARED_CHANGED, "a declared file, variable or version changed: declared file data.csv: "),
        ({"declared": {"flows:target": {"files": ["data.csv"], "version": "1", "env": ["PATH"]}}},
         fingerprints.DECLARED_CHANGED, "a declared file, variable or version changed: environment variable "
                                        "PATH set"),
        ({"metadata": {**META, "serializer": "pickle"}}, fingerprints.DECORATOR_CHANGED,
         'decorator changed: option serializer: null -> "pickle"'),
        ({"job": {"values": [("ticker", "1")]}}, fingerprints.PARTITION_CHANGED,
         'partition values changed: partition value ticker: "A" -> 1'),
        ({"job": {"upstream": UPSTREAM[:2]}}, fingerprints.UPSTREAM_CHANGED,
         "an upstream value changed: upstream value of b[B]: gone"),
        ({"python": "2.7"}, fingerprints.PYTHON_CHANGED, "Python version changed: Python 2.7 -> "),
        ({"format": 1}, fingerprints.FORMAT_CHANGED, "fingerprint format changed: fingerprint format 1 -> 2"),
    ],
)
def test_why_a_job_is_stale(tmp_path, changes, reason, detail):
    """What a record keeps tells which function, constant, library, option, partition value or
    upstream changed (what `status --why` shows)."""
    job_changes = changes.pop("job", {})
    recorded_changes = {k: changes.pop(k) for k in ("python", "format") if k in changes}
    before = {**job(base_fields(tmp_path)), **recorded_changes}
    if recorded_changes:
        before["fingerprint"] = "old"
    write_meta(tmp_path / "meta.json", **before, value_hash="v")
    recorded = read_json(tmp_path / "meta.json")
    now = job(base_fields(tmp_path, **changes), **job_changes)
    assert fingerprints.stale_reason(recorded, now) == reason
    lines = [f"{why}: {text}" for why, text in fingerprints.changes(recorded, now)]
    assert (lines[0].startswith(detail) if detail else lines == []), lines
    assert fingerprints.stale_reason(None, now) == fingerprints.NEVER_MATERIALISED


@pytest.mark.parametrize("size", [0, 1, (1 << 20) - 1, (1 << 20) + 3, 3 << 20])
def test_file_digest_is_the_sha256_of_the_bytes(tmp_path, size):
    data = bytes(range(256)) * (size // 256) + bytes(size % 256)
    (tmp_path / "value.json").write_bytes(data)
    assert file_digest(tmp_path / "value.json") == hashlib.sha256(data).hexdigest()


def test_a_restamped_record_is_rewritten_whole_and_leaves_no_temporary_file(tmp_path):
    path = tmp_path / "meta.json"
    write_meta(path, fingerprint="f" * 64, value_hash="v", value_size=1, value_mtime_ns=2)
    freshness.restamp(tmp_path, {"value_size": 3, "value_mtime_ns": 4})
    assert read_json(path) == {"fingerprint": "f" * 64, "value_hash": "v", "value_size": 3, "value_mtime_ns": 4}
    assert [p.name for p in tmp_path.iterdir()] == ["meta.json"]


@pytest.mark.parametrize("content", [None, b"", b'{"fingerprint": "f', b"[1, 2]", b"\xff\xfe"])
def test_unreadable_meta_reads_as_none(tmp_path, content):
    path = tmp_path / "meta.json"
    if content is not None:
        path.write_bytes(content)
    assert read_json(path) is None


def test_discovery_reports_the_project_and_the_libraries_it_imports(tmp_path):
    site = tmp_path / "site-packages"
    write_distribution(site, "fakelib", {}, FAKELIB, version="3.1")
    write_tree(tmp_path / "proj", {
        "flows.py": """
            import json
            from mervo import asset

            @asset()
            def late():
                import lazyhelp, fakelib
                from absentlib import thing
                return lazyhelp.VALUE
        """,
        "lazyhelp.py": "open('imported', 'w').close()\nVALUE = 1\n",
    })  # fmt: skip
    env = {**os.environ, "PYTHONPATH": os.pathsep.join([str(site), os.environ.get("PYTHONPATH", "")])}
    done = run_discover(tmp_path / "proj", "flows", env=env)
    project = json.loads(done.stdout)["project"]
    assert project["modules"] == {n: str((tmp_path / "proj" / f"{n}.py").resolve()) for n in ("flows", "lazyhelp")}
    assert project["libraries"] == {"absentlib": None, "fakelib": "fakelib 3.1"}
    assert not (tmp_path / "proj" / "imported").exists()  # found, not imported


# --- @mervo.fingerprint


def test_the_decorator_marks_the_function_in_either_order():
    below = mervo.asset()(mervo.fingerprint(files=["data/x.csv"], version="2")(lambda: 1))
    above = mervo.fingerprint(files="./data/x.csv")(mervo.asset()(lambda: 1))
    above = mervo.fingerprint(version="3")(above)
    assert below.__mervo_original__.__mervo_fingerprint__ == {"files": ["data/x.csv"], "version": "2"}
    assert above.__mervo_original__.__mervo_fingerprint__ == {"files": ["data/x.csv"], "version": "3"}
    assert mervo.fingerprint(env="RATE")(mervo.fingerprint(env=["A"])(lambda: 1)).__mervo_fingerprint__["env"] == [
        "A", "RATE"]


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({}, "needs files=..., version=... or env=..."),
        ({"env": ["A=1"]}, "expected variable names"),
        ({"version": 2}, "expected a str, got int"),
        ({"files": [b"x.csv"]}, "expected non-empty str paths"),
        ({"files": [""]}, "expected non-empty str paths"),
        ({"files": 3}, "expected paths"),
    ],
)
def test_the_decorator_refuses_what_it_cannot_fingerprint(kwargs, message):
    with pytest.raises(TypeError, match=message):
        mervo.fingerprint(**kwargs)


# --- end to end, through the installed command

PROJECT = {
    "helpers.py": """
        import fakelib

        def scale(x):
            return fakelib.f(x) * 2
    """,
    "pkg/__init__.py": "",
    "pkg/util.py": """
        def clean(x):
            return x.strip()
    """,
    "pkg/flows.py": """
        import helpers
        import mervo
        from mervo import asset, partitions
        from .util import clean

        CONFIG = {}
        CONFIG["k"] = 5
        SETTINGS = dict(rate=1)
        SETTINGS.update(rate=2)

        class H:
            factor = 1

        H.factor = 2
        LIMIT = 1

        def init():
            global LIMIT
            LIMIT = 7

        init()

        def make(name, table):
            @asset(name=name)
            def load():
                return {"table": table}
            return load

        load_users = make("load_users", "users")

        @asset()
        def settings():
            return [CONFIG["k"], SETTINGS["rate"], H.factor, LIMIT]

        @asset(inputs={"s": settings}, partitions={"p": partitions([1, 2])})
        def scaled(s, p):
            return [helpers.scale(v) for v in s] + [clean(" x "), p]

        @mervo.fingerprint(files=["data.csv"])
        @asset()
        def read_above():
            return open("data.csv").read()

        @asset()
        @mervo.fingerprint(files=["data.csv"])
        def read_below():
            return open("data.csv").read()
    """,
    "data.csv": "a,b\n",
}
FAKELIB = {"fakelib": "def f(x):\n    return x\n"}


def project(tmp_path):
    """The project in tmp_path/proj with its library in tmp_path/lib/site-packages, run once."""
    write_tree(tmp_path / "proj", PROJECT)
    write_distribution(tmp_path / "lib" / "site-packages", "fakelib", {}, FAKELIB)
    env = {"PYTHONPATH": os.pathsep.join([str(tmp_path / "lib" / "site-packages"), os.environ.get("PYTHONPATH", "")])}
    assert run(tmp_path / "proj", env) == {"ok"}
    return tmp_path / "proj", env


def run(root, env, *args):
    status, stdout, stderr = mervo_script(root, "run", "pkg", "--out", "out", "--no-report", *args, env=env)
    assert status == 0 and b"Traceback" not in stderr, (stderr + stdout).decode()
    return {job["status"] for job in run_record(root / "out")["jobs"]}


def values(root, folder, partition="_"):
    return json.loads((root / "out" / folder / partition / "value.json").read_text())


def upgrade(tmp_path):
    site = tmp_path / "lib" / "site-packages"
    shutil.rmtree(site / "fakelib-1.0.dist-info")
    write_distribution(site, "fakelib", {}, FAKELIB, version="2.0")


@pytest.mark.parametrize(
    "file, old, new, folder, value, why",
    [
        ("pkg/flows.py", 'CONFIG["k"] = 5', 'CONFIG["k"] = 6', "flows.settings", [6, 2, 2, 7],
         "code changed: pkg.flows.CONFIG#2 (pkg/flows.py:8) changed"),
        ("pkg/flows.py", "H.factor = 2", "H.factor = 3", "flows.settings", [5, 2, 3, 7],
         "code changed: pkg.flows.H#2 (pkg/flows.py:15) changed"),
        ("pkg/flows.py", "update(rate=2)", "update(rate=4)", "flows.settings", [5, 4, 2, 7],
         "code changed: pkg.flows.SETTINGS#2 (pkg/flows.py:10) changed"),
        ("pkg/flows.py", "LIMIT = 7", "LIMIT = 8", "flows.settings", [5, 2, 2, 8],
         "code changed: pkg.flows.init (pkg/flows.py:18) changed"),
        ("pkg/flows.py", '"load_users", "users"', '"load_users", "users_v2"', "load_users", {"table": "users_v2"},
         "code changed: pkg.flows.load_users (pkg/flows.py:30) changed"),
        ("pkg/util.py", "x.strip()", "x.strip().upper()", "flows.scaled", [10, 4, 4, 14, "X", 1],
         "code changed: pkg.util.clean (pkg/util.py:2) changed"),
        ("helpers.py", "* 2", "* 3", "flows.scaled", [15, 6, 6, 21, "x", 1],
         "code changed: helpers.scale (helpers.py:4) changed"),
        ("data.csv", "a,b", "a,c", "flows.read_above", "a,c\n",
         "a declared file, variable or version changed: declared file data.csv: "),
        ("data.csv", "a,b", "a,c", "flows.read_below", "a,c\n",
         "a declared file, variable or version changed: declared file data.csv: "),
        (upgrade, None, None, "flows.scaled", [10, 4, 4, 14, "x", 1],
         "a library changed: library fakelib: fakelib 1.0 -> fakelib 2.0"),
    ],
)
def test_an_edit_makes_its_assets_run_again(tmp_path, file, old, new, folder, value, why):
    root, env = project(tmp_path)
    if callable(file):
        file(tmp_path)
    else:
        text = (root / file).read_text()
        assert old in text
        (root / file).write_text(text.replace(old, new))
    label = "pkg." + folder if folder.startswith("flows.") else folder  # a package's assets keep its name
    job = label + ("[1]" if folder == "flows.scaled" else "")
    status, stdout, stderr = mervo_script(root, "status", "pkg", "--out", "out", "--why", job, env=env)
    assert status == 0 and f"{job} is stale:\n  {why}" in stdout.decode(), (stdout + stderr).decode()
    assert run(root, env) >= {"ok"}
    assert values(root, label, "1" if folder == "flows.scaled" else "_") == value
    jobs = {(job["label"], job["partition"]): job["status"] for job in run_record(root / "out")["jobs"]}
    assert jobs[label, "1" if folder == "flows.scaled" else None] == "ok"
    assert run(root, env) == {"fresh"}


# copy2 keeps modification times (as `cp -a` does): value files are checked by stat; copy does
# not (plain `cp -r`): their content hashes decide.
@pytest.mark.parametrize("copy", [shutil.copy2, shutil.copy])
def test_a_copied_project_and_output_folder_stay_fresh(tmp_path, copy):
    project(tmp_path / "a")
    shutil.copytree(tmp_path / "a", tmp_path / "b", symlinks=True, copy_function=copy)
    shutil.rmtree(tmp_path / "a")  # nothing may point back at the old place
    site = tmp_path / "b" / "lib" / "site-packages"
    env = {"PYTHONPATH": os.pathsep.join([str(site), os.environ.get("PYTHONPATH", "")])}
    assert run(tmp_path / "b" / "proj", env) == {"fresh"}


def test_partition_values_of_another_type_read_as_such(tmp_path):
    root, env = project(tmp_path)
    flows = root / "pkg" / "flows.py"
    flows.write_text(flows.read_text().replace("partitions([1, 2])", 'partitions(["1", "2"])'))
    status, stdout, stderr = mervo_script(root, "status", "pkg", "--out", "out", "--format", "json", env=env)
    assert status == 0, stderr.decode()
    rows = {row["asset"]: row for row in json.loads(stdout)["assets"]}
    assert rows["pkg.flows.scaled"]["stale"] == {fingerprints.PARTITION_CHANGED: 2}
    assert sum(row["fresh"] for row in rows.values()) == 4


def write_meta(path, **fields):
    path.write_text(json.dumps(fields))
