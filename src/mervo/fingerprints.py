"""Fingerprints of jobs: what a value was made from, as digests, and the record kept beside it.

Pure: the inputs are what discovery reported (source texts, the project's modules, the versions
of the libraries they import, what assets declared with ``@mervo.fingerprint``) and the value
files of upstream jobs; nothing here imports user code.

The recipe, version ``FORMAT_VERSION`` (the README's "What makes a job stale" says it for users):

- code: the asset's function (as a syntax tree, without its ``@asset(...)`` options) and every
  top-level statement of the project it reaches: in its module, the definitions, assignments
  and imports of the names it mentions, the statements that mutate them (``X[k] = v``,
  ``X.a = v``, ``X.update(...)`` and other calls whose result is dropped, what functions called
  at import write with ``global`` or change in module objects, decorators included), the
  statement that made it (for a factory-made asset, the call
  with its arguments, and the factory); through imports, the same in the other modules of the
  project, transitively, and the statements of any module of the project that mutate them
  through an import. Definitions and imports count as a set (moving them around changes
  nothing), other statements in their order;
- libraries: "distribution version" of each third-party top-level package imported by a
  reached statement, the Python major.minor version;
- options: name, serializer (the value format), dimension names, each input's parameter and the
  upstream asset's name (not partition values: adding one leaves the others fresh);
- declared: ``@mervo.fingerprint`` files (by content hash) and version text;
- per job: the partition key and each dimension's value text, each upstream value received
  (parameter, upstream partition key, content hash).

Nothing in it depends on where the project or the output folder lies: code is named by module,
files by paths relative to the import root (code) or to the folder mervo runs in (declared).
"""

from __future__ import annotations

import ast
import hashlib
import json
import os
import sys
from pathlib import Path
from typing import Any, Callable, Iterable, Iterator, Mapping, Sequence

from ._fs import file_digest  # noqa: F401 - where freshness and the cache have always found it

__all__ = [
    "FORMAT_VERSION",
    "Project",
    "changes",
    "file_digest",
    "job_fields",
    "options",
    "fingerprinter",
    "partition_fingerprint",
    "stale_reason",
]

# Bumped whenever the recipe changes, so that every recorded fingerprint goes stale at once.
FORMAT_VERSION = 2

_SHORT = 16  # hex digits of a component's digest in the record: enough to tell versions apart
_DEFS = (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)
_FUNCTIONS = (ast.FunctionDef, ast.AsyncFunctionDef)
_SCOPES = (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef, ast.Lambda, ast.ListComp, ast.SetComp,
           ast.DictComp, ast.GeneratorExp)
_PYTHON = "%d.%d" % sys.version_info[:2]
_MISSING = "missing"


def _sha(text: str) -> str:
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


def _chain(node: ast.Attribute) -> str | None:
    """`a.b.c` for an attribute chain on a plain name, else None."""
    parts = []
    while isinstance(node, ast.Attribute):
        parts.append(node.attr)
        node = node.value
    if not isinstance(node, ast.Name):
        return None
    parts.append(node.id)
    return ".".join(reversed(parts))


def _referenced(node: ast.AST, imports: list | None = None) -> set[str]:
    """Every name a subtree mentions, in any role (attribute chains on a name as `a.b.c`), except
    upstream references in decorators; its import statements are added to `imports`.

    Over-approximates on purpose (a local that shadows a module-level name pulls that name in):
    an extra dependency only costs a re-run. The ``inputs=`` of a decorator names upstream assets,
    whose values are fingerprinted separately; following their code would defeat early cutoff.
    The options of ``@asset(...)`` count as options (partition values per job), not as code.
    """
    out: set[str] = set()
    stack = [node]
    while stack:
        n = stack.pop()
        if isinstance(n, ast.Name):
            out.add(n.id)
            continue
        if isinstance(n, ast.Attribute):
            chain = _chain(n)
            if chain is not None:
                out.add(chain)
                continue
        if isinstance(n, (ast.Global, ast.Nonlocal)):
            out.update(n.names)
            continue
        if isinstance(n, (ast.Import, ast.ImportFrom)):
            if imports is not None:
                imports.append(n)
            continue
        if isinstance(n, _DEFS) and n.decorator_list:
            decorators = {id(d) for d in n.decorator_list}
            for d in n.decorator_list:
                if _is_asset_options(d):
                    stack.append(d.func)  # its options are fingerprinted on their own
                elif isinstance(d, ast.Call):
                    stack.append(d.func)
                    stack.extend(d.args)
                    stack.extend(k.value for k in d.keywords if k.arg != "inputs")
                else:
                    stack.append(d)
            stack.extend(c for c in ast.iter_child_nodes(n) if id(c) not in decorators)
            continue
        stack.extend(ast.iter_child_nodes(n))
    return out


def _stored_chain(node: ast.AST) -> str | None:
    """The name chain whose object `a.b[c].d` changes: `a.b` (what follows a subscript is not
    a name); None when it does not stand on a plain name."""
    parts: list[str] = []
    while True:
        if isinstance(node, ast.Attribute):
            parts.append(node.attr)
        elif isinstance(node, (ast.Subscript, ast.Starred)):
            parts = []
        elif isinstance(node, ast.Name):
            parts.append(node.id)
            return ".".join(reversed(parts))
        else:
            return None
        node = node.value


def _changes_made(n: ast.AST) -> set[str | None]:
    """The name chains whose objects one node changes: the target of `a.b[k] = v` (`a.b`),
    and for a call whose result is dropped, made for its effects, its object
    (`SETTINGS.update(...)`) and whatever it is handed (`register(CONFIG)`)."""
    if isinstance(n, (ast.Attribute, ast.Subscript)) and isinstance(n.ctx, (ast.Store, ast.Del)):
        return {_stored_chain(n.value if isinstance(n, ast.Subscript) else n)}
    if isinstance(n, ast.Expr):
        call = n.value.value if isinstance(n.value, ast.Await) else n.value
        if isinstance(call, ast.Call):
            changed = set(map(_stored_chain, [*call.args, *(k.value for k in call.keywords)]))
            if isinstance(call.func, ast.Attribute):
                changed.add(_stored_chain(call.func.value))
            return changed
    return set()


def _top_level(statement: ast.stmt) -> tuple[set[str], set[str], set[str], set[str], set[str]]:
    """What one top-level statement does to the module's names: (names it binds, names whose
    objects it mutates, functions it calls), and the same as name chains, for names that come
    from other modules: (chains whose objects it mutates, chains it calls). Its functions' and
    classes' bodies are their own."""
    bound: set[str] = set()
    called: set[str] = set()
    changes: set[str | None] = set()
    calls: set[str | None] = set()
    stack: list[ast.AST] = [statement]
    while stack:
        n = stack.pop()
        if isinstance(n, _DEFS):
            bound.add(n.name)
            # A class made calls its bases' `__init_subclass__` (a plugin registering itself).
            for base in getattr(n, "bases", ()):
                chain = _stored_chain(base)
                if chain is not None:
                    calls.add(chain + _HOOK)
                    if isinstance(base, ast.Name):
                        called.add(chain + _HOOK)
            # Its decorators are called as it is defined (`@register` adding it to a registry).
            for decorator in n.decorator_list:
                made = isinstance(decorator, ast.Call)
                applied = decorator.func if made else decorator
                chain = _stored_chain(applied)
                if chain is not None:
                    calls.add(chain + _FACTORY if made else chain)
                    if isinstance(applied, ast.Name):
                        called.add(chain + _FACTORY if made else chain)
                if made:
                    stack += [*decorator.args, *(k.value for k in decorator.keywords)]
            continue
        if isinstance(n, _SCOPES):
            continue
        if isinstance(n, (ast.Import, ast.ImportFrom)):
            for alias in n.names:
                if alias.name != "*":
                    bound.add(alias.asname or alias.name.split(".")[0])
            continue
        if isinstance(n, ast.Name) and isinstance(n.ctx, (ast.Store, ast.Del)):
            bound.add(n.id)
        elif isinstance(n, ast.ExceptHandler) and n.name:
            bound.add(n.name)
        else:
            changes |= _changes_made(n)
        if isinstance(n, ast.Call):
            calls.add(_stored_chain(n.func))
            if isinstance(n.func, ast.Name):
                called.add(n.func.id)
        stack.extend(ast.iter_child_nodes(n))
    changes.discard(None)
    calls.discard(None)
    mutated = {chain.partition(".")[0] for chain in changes}
    return bound, mutated, called, changes, calls


_HOOK = ".__init_subclass__"

# Marks a decorator factory among the calls made at import (`@register("x")`): what the call
# returns is applied as well, so the functions it defines run too.
_FACTORY = "()"


def _globals_and_calls(function: ast.AST, factory: bool = False, owner: str | None = None) -> tuple[set[str], set[str]]:
    """The module names a function changes when it runs (declared `global`, or not its own and
    mutated: `HANDLERS.append(f)`, `CONFIG[k] = v`), and the plain names it calls. Functions
    it defines do not run with it (a decorator's wrapper runs later), unless it is a
    `factory`: the decorator it returns is applied at once. `owner`: the class whose
    `__init_subclass__` it is, which its first parameter stands for (`cls.registry`)."""
    declared: set[str] = set()
    called: set[str] = set()
    changes: set[str | None] = set()
    local: set[str] = set()
    stack: list[ast.AST] = [*ast.iter_child_nodes(function)]
    while stack:
        n = stack.pop()
        if isinstance(n, ast.Global):
            declared.update(n.names)
        elif isinstance(n, ast.Call):
            if isinstance(n.func, ast.Name):
                called.add(n.func.id)
        elif isinstance(n, ast.Name) and isinstance(n.ctx, (ast.Store, ast.Del)):
            local.add(n.id)
        elif isinstance(n, ast.arg):
            local.add(n.arg)
        elif isinstance(n, (*_FUNCTIONS, ast.Lambda)):
            local.add(getattr(n, "name", ""))
            if factory and not isinstance(n, ast.Lambda):
                stack += ast.iter_child_nodes(n)
            else:  # its decorators and defaults are worked out here, its body is not run
                stack += [*getattr(n, "decorator_list", ()), *n.args.defaults, *n.args.kw_defaults]
            continue
        else:
            changes |= _changes_made(n)
        stack += ast.iter_child_nodes(n)
    roots = {chain.partition(".")[0] for chain in changes if chain}
    first = function.args.posonlyargs[:1] or function.args.args[:1]
    if owner is not None and first and first[0].arg in roots:
        roots.add(owner)
    return (roots - local) | declared, called


def _imports(nodes: Iterable[ast.AST], base: str) -> tuple[set[str], dict, list[str]]:
    """What import statements bring: top-level names of the absolute ones, what each name they
    bind refers to (module, attribute or None), and the modules of star imports."""
    tops: set[str] = set()
    bindings: dict[str, list[tuple[str, str | None]]] = {}
    stars: list[str] = []
    for n in nodes:
        if isinstance(n, ast.Import):
            for alias in n.names:
                top = alias.name.partition(".")[0]
                tops.add(top)
                target = (alias.name, None) if alias.asname else (top, None)
                bindings.setdefault(alias.asname or top, []).append(target)
        elif isinstance(n, ast.ImportFrom):
            if not n.level and n.module:
                tops.add(n.module.partition(".")[0])
            source = _absolute(base, n.level, n.module)
            for alias in n.names if source else ():
                if alias.name == "*":
                    stars.append(source)
                else:
                    bindings.setdefault(alias.asname or alias.name, []).append((source, alias.name))
    return tops, bindings, stars


def _import_nodes(node: ast.AST) -> list:
    found: list = []
    _referenced(node, found)
    return found


def _is_asset_options(decorator: ast.expr) -> bool:
    func = decorator.func if isinstance(decorator, ast.Call) else None
    return (isinstance(func, ast.Name) and func.id in _OPTIONS) or (
        isinstance(func, ast.Attribute) and func.attr in _OPTIONS
    )


_OPTIONS = ("asset", "policy")


def _dump_def(node: ast.AST) -> str:
    """A def's syntax tree without its `@asset(...)` line, whose options are fingerprinted on
    their own (a partition added to the list does not make the others stale), nor its
    `@policy(...)` line: how a job runs does not change what it makes."""
    if isinstance(node, _FUNCTIONS):
        kept = [d for d in node.decorator_list if not _is_asset_options(d)]
        if len(kept) != len(node.decorator_list):
            saved, node.decorator_list = node.decorator_list, kept
            try:
                return ast.dump(node)
            finally:
                node.decorator_list = saved
    return ast.dump(node)


class _Unit:
    """One top-level statement of a module: what it binds, mutates and mentions, its digest."""

    __slots__ = ("node", "bound", "mutated", "called", "changes", "calls", "label", "ordered", "_hash", "_names",
                 "_import_nodes", "_imports")

    def __init__(self, node: ast.stmt):
        self.node = node
        self.bound, self.mutated, self.called, self.changes, self.calls = _top_level(node)
        self.label = ""
        # Definitions and imports mean the same wherever they stand; other statements run in order.
        self.ordered = not isinstance(node, (*_DEFS, ast.Import, ast.ImportFrom))
        self._hash: str | None = None
        self._names: set[str] | None = None
        self._import_nodes: list = []
        self._imports: tuple | None = None

    @property
    def hash(self) -> str:
        if self._hash is None:
            self._hash = _sha(ast.dump(self.node))
        return self._hash

    @property
    def names(self) -> set[str]:
        if self._names is None:
            self._names = _referenced(self.node, self._import_nodes)
        return self._names

    def imports(self, base: str) -> tuple[set[str], dict, list[str]]:
        if self._imports is None:
            self.names  # noqa: B018 - one walk finds the names and the imports
            self._imports = _imports(self._import_nodes, base)
        return self._imports


class _Module:
    """A parsed module of the project: its statements, who binds or changes each name, where its
    imports lead. Parsed and digested once per run, whatever number of assets reach it."""

    def __init__(self, name: str, text: str, package: bool, where: str):
        self.name = name
        self.where = where  # its path relative to the folder it was imported from
        try:
            tree = ast.parse(text)
        except (SyntaxError, ValueError):  # not Python (or NUL bytes): nothing of it is tracked
            tree = ast.Module(body=[], type_ignores=[])
        self.units = [_Unit(node) for node in tree.body]
        self.base = base = name if package else name.rpartition(".")[0]  # what relative imports start from
        self.binders: dict[str, list[int]] = {}
        self.imported: dict[str, list[tuple[str, str | None]]] = {}  # name -> (module, attribute)
        self.stars: list[str] = []
        self.defs: dict[str, list[tuple[ast.AST, int]]] | None = None  # every def, nested too; on demand
        self.bases: dict[str, list[str]] = {}  # class -> its bases' name chains
        functions = {}
        for index, unit in enumerate(self.units):
            node = unit.node
            for bound in unit.bound:
                self.binders.setdefault(bound, []).append(index)
            if isinstance(node, _FUNCTIONS):
                functions[node.name] = node
            elif isinstance(node, ast.ClassDef):
                self.bases[node.name] = [c for c in map(_stored_chain, node.bases) if c is not None]
                for item in node.body:
                    if isinstance(item, _FUNCTIONS) and item.name == _HOOK[1:]:
                        functions[node.name + _HOOK] = item
            if isinstance(node, (ast.Import, ast.ImportFrom)):
                _, bindings, stars = unit.imports(base)
                for bound, targets in bindings.items():
                    self.imported.setdefault(bound, []).extend(targets)
                self.stars += stars
        # A statement that calls a function of this module which writes `global X`, or changes
        # X's object, changes X: a decorator, a base class's `__init_subclass__` are such calls.
        self.functions = functions
        self.effects = effects = {}
        for index, unit in enumerate(self.units):
            changed = set(unit.mutated)
            for called in unit.called:
                changed |= _effects(called, functions, effects, self.bases)
            for name in changed - unit.bound:
                self.binders.setdefault(name, []).append(index)
            unit.mutated = changed
        self._label_units()
        self._dumps: dict[int, str] = {}

    def _label_units(self) -> None:
        """Names that stay put when lines move, so that a record can say what changed."""
        counts: dict[str, int] = {}
        for unit in self.units:
            names = sorted(unit.bound | unit.mutated) or ["<statement>"]
            label = f"{self.name}.{','.join(names)}"
            if len(label) > 120:
                label = label[:117] + "..."
            counts[label] = counts.get(label, 0) + 1
            unit.label = label if counts[label] == 1 else f"{label}#{counts[label]}"

    def dump(self, node: ast.AST) -> str:
        text = self._dumps.get(id(node))
        if text is None:
            text = self._dumps[id(node)] = _dump_def(node)
        return text

    def find(self, function_name: str, dumped: str) -> tuple[ast.AST, int] | None:
        """The def in this module whose syntax tree is the given function's, and its top-level unit."""
        for index in self.binders.get(function_name, ()):  # the usual case: a top-level def
            node = self.units[index].node
            if isinstance(node, _FUNCTIONS) and node.name == function_name and self.dump(node) == dumped:
                return node, index
        for node, index in self._all_defs().get(function_name, ()):
            if self.dump(node) == dumped:
                return node, index
        return None

    def _all_defs(self) -> dict[str, list[tuple[ast.AST, int]]]:
        if self.defs is None:
            self.defs = {}
            for index, unit in enumerate(self.units):
                for n in ast.walk(unit.node):
                    if isinstance(n, _FUNCTIONS):
                        self.defs.setdefault(n.name, []).append((n, index))
        return self.defs


def _effects(name: str, functions: Mapping[str, ast.AST], memo: dict[str, set[str]],
             bases: Mapping[str, list[str]]) -> set[str]:
    """The module names a module function changes when called (a decorator factory's name ends
    in `_FACTORY`; a class's `__init_subclass__` is `Class` + `_HOOK`, inherited from `bases`
    of the module's classes), directly or through the module functions it calls."""
    if name in memo:
        return memo[name]
    memo[name] = set()  # a cycle ends here
    function = functions.get(name.removesuffix(_FACTORY))
    owner = name.removesuffix(_HOOK) if name.endswith(_HOOK) else None
    if function is None:
        inherited = set()
        for base in bases.get(owner, ()) if owner else ():
            inherited |= _effects(base + _HOOK, functions, memo, bases)
        memo[name] = inherited
        return inherited
    declared, called = _globals_and_calls(function, name.endswith(_FACTORY), owner)
    for other in called:
        declared |= _effects(other, functions, memo, bases)
    memo[name] = declared
    return declared


def _absolute(base: str, level: int, module: str | None) -> str | None:
    """The absolute name a `from ... import` refers to, from the importing module's package."""
    if not level:
        return module
    parts = base.split(".") if base else []
    if level - 1 >= len(parts):
        return None
    anchor = ".".join(parts[: len(parts) - (level - 1)])
    return f"{anchor}.{module}" if module else anchor


def _relative_where(name: str, file: str) -> str:
    """A module's path relative to its import root: `pkg/util.py`, `pkg/__init__.py`."""
    base = os.path.basename(file)
    parts = name.split(".")
    return "/".join((parts if base.startswith("__init__.") else parts[:-1]) + [base])


class Project:
    """Fingerprints of a project's assets: each module parsed and digested once per run.

    `sources` maps absolute file paths to their texts; `project` is the discovery document's
    "project" section: {"modules": {name: file}, "libraries": {top-level import name:
    "distribution version", or None when not installed}, "declared": {"module:attribute":
    {"files": [...], "version": ...}}}. Declared files are read relative to `root` (by default
    the current folder, the one mervo and its workers run in).

    What a name leads to, and which statements each statement leads to, is worked out once per
    run: an asset's code is then a walk over that graph.
    """

    def __init__(self, sources: Mapping[str, str], project: Mapping | None = None, root=None):
        project = project or {}
        self._sources = sources
        self._files: dict[str, str] = dict(project.get("modules") or {})
        self._by_file: dict[str, str] = {}
        for name, file in sorted(self._files.items(), key=lambda item: (len(item[0]), item[0])):
            self._by_file.setdefault(file, name)
        self._libraries: Mapping[str, str | None] = project.get("libraries") or {}
        self._declared: Mapping[str, Mapping] = project.get("declared") or {}
        self._modules: dict[str, _Module | None] = {}
        self._resolved: dict[tuple[str, str], tuple] = {}
        self._edges: dict[tuple[str, int], tuple] = {}
        # per reached statement (``_note``): digest input, (label, [short digest, where]), libraries
        self._tags: dict[tuple[str, int], str] = {}
        self._components: dict[tuple[str, int], tuple] = {}
        self._ordered: set[tuple[str, int]] = set()
        self._tops: dict[tuple[str, int], set[str]] = {}
        self._root = Path(root) if root is not None else Path.cwd()
        self._file_digests: dict[str, str] = {}
        self._changed_from: dict[tuple[str, str], list[tuple[str, int]]] | None = None

    # -- modules

    def module(self, name: str) -> _Module | None:
        if name in self._modules:
            return self._modules[name]
        file = self._files.get(name)
        text = self._sources.get(file) if file else None
        parsed = None
        if text is not None:
            package = os.path.basename(file).startswith("__init__.")
            parsed = _Module(name, text, package, _relative_where(name, file))
        self._modules[name] = parsed
        return parsed

    def _module_of_file(self, file: str, found_in: str) -> str | None:
        name = self._by_file.get(file)
        if name is None and file in self._sources and found_in not in self._files:
            # A document without a project section (or an older one): the asset's module is
            # the only one known, and only where its file is the function's.
            self._files[found_in] = self._by_file[file] = file
            name = found_in
        return name

    # -- names and statements

    def _lead(self, target: str, attribute: str | None, rest: str) -> tuple[list, list]:
        """Where `import target` (attribute None) or `from target import attribute`, used as
        `name.rest`, leads: (statements, (module, name chain) pairs still to resolve)."""
        if attribute is not None:
            if f"{target}.{attribute}" not in self._files:
                return [], [(target, f"{attribute}.{rest}" if rest else attribute)]
            target = f"{target}.{attribute}"
        while rest:  # down through submodules: `pkg.sub.f`
            attribute, _, more = rest.partition(".")
            if f"{target}.{attribute}" not in self._files:
                break
            target, rest = f"{target}.{attribute}", more
        parsed = self.module(target)
        if parsed is None:  # not the project's: a library, counted by version
            return [], []
        if rest:
            return [], [(target, rest)]
        return [(target, index) for index in range(len(parsed.units))], []  # handed around whole

    def _changed_elsewhere(self) -> dict[tuple[str, str], list[tuple[str, int]]]:
        """The statements of each project module that change a name of another as it is
        imported (`cfg.LIMIT = 3`, `from cfg import C` then `C["k"] = 1`, a call of a function
        of `cfg` that writes a `global`), by (module, name) changed. Every module of the
        project is parsed for it, once per run: such a statement is reached from the name, never
        from the asset."""
        if self._changed_from is not None:
            return self._changed_from
        found: dict[tuple[str, str], list[tuple[str, int]]] = {}
        for name in list(self._files):
            parsed = self.module(name)
            if parsed is None or not parsed.imported:
                continue
            for index, unit in enumerate(parsed.units):
                if not (unit.changes or unit.calls) or not any(c.partition(".")[0] in parsed.imported
                                                               for c in unit.names):
                    continue
                for module, rest in self._designated(name, unit.changes):
                    found.setdefault((module, rest.partition(".")[0]), []).append((name, index))
                for call in unit.calls:
                    suffix = _FACTORY if call.endswith(_FACTORY) else ""
                    for module, rest in self._designated(name, [call.removesuffix(_FACTORY)]):
                        target = self.module(module)
                        if target is not None and ("." not in rest or rest.endswith(_HOOK)):
                            for written in _effects(rest + suffix, target.functions, target.effects, target.bases):
                                found.setdefault((module, written), []).append((name, index))
        self._changed_from = found
        return found

    def _each_once(self, pending: list[tuple[str, str]]) -> Iterator[tuple[tuple[str, str], _Module]]:
        """Each (module, name chain) pair of `pending`, which the caller adds to as it goes,
        once, with its parsed module (pairs of modules not the project's are passed over)."""
        seen: set[tuple[str, str]] = set()
        while pending:
            pair = pending.pop()
            if pair in seen:
                continue
            seen.add(pair)
            parsed = self.module(pair[0])
            if parsed is not None:
                yield pair, parsed

    def _designated(self, module: str, chains: Iterable[str]) -> list[tuple[str, str]]:
        """Where chains used in `module` lead through its imports, to the module that binds
        them: (module, chain there); none for its own names, modules and libraries."""
        out: list[tuple[str, str]] = []
        pending = [(module, chain) for chain in chains]
        for pair, parsed in self._each_once(pending):
            name, chain = pair
            root, _, rest = chain.partition(".")
            targets = parsed.imported.get(root)
            if targets:  # on to where the name comes from (re-exported, perhaps more than once)
                for target, attribute in targets:
                    pending += self._lead(target, attribute, rest)[1]
            elif name != module and root in parsed.binders:
                out.append(pair)
            elif parsed.stars:
                pending += [(star, chain) for star in parsed.stars]
            elif name != module:
                out.append(pair)
        return out

    def _resolve(self, module: str, chain: str) -> tuple:
        """The statements that bind or change what `chain` names in `module`, through imports."""
        key = (module, chain)
        found = self._resolved.get(key)
        if found is not None:
            return found
        units: list[tuple[str, int]] = []
        pending = [key]
        for (name, dotted), parsed in self._each_once(pending):
            root, _, rest = dotted.partition(".")
            binders = parsed.binders.get(root)
            units += [(name, index) for index in binders or ()]
            units += self._changed_elsewhere().get((name, root), ())
            for target, attribute in parsed.imported.get(root, ()):
                more, pairs = self._lead(target, attribute, rest)
                units += more
                pending += pairs
            if binders is None:
                pending += [(star, dotted) for star in parsed.stars]
        found = self._resolved[key] = tuple(units)
        return found

    def _reached_by(self, module: str, names: Iterable[str], local: Mapping[str, list] | None) -> list:
        """The statements `names` (mentioned in `module`) lead to; `local` maps the names that
        imports inside a function bind there, not in the module, to what they import."""
        out = []
        for chain in names:
            out += self._resolve(module, chain)
            root, _, rest = chain.partition(".")
            for target, attribute in (local or {}).get(root, ()):
                more, pairs = self._lead(target, attribute, rest)
                out += more
                for pair in pairs:
                    out += self._resolve(*pair)
        return out

    def _edges_of(self, key: tuple[str, int]) -> tuple:
        """The statements one statement leads to (an import leads nowhere by itself: the names it
        binds are followed where they are used)."""
        found = self._edges.get(key)
        if found is None:
            module, index = key
            parsed = self._modules[module]
            unit = parsed.units[index]
            local = None if isinstance(unit.node, (ast.Import, ast.ImportFrom)) else unit.imports(parsed.base)[1]
            found = self._edges[key] = tuple(set(self._reached_by(module, unit.names, local)))
        return found

    def _note(self, key: tuple[str, int]) -> None:
        """A reached statement's parts of the record: digest input, (label, [short digest,
        where]), whether it counts in order, the libraries it imports."""
        module, index = key
        parsed = self._modules[module]
        unit = parsed.units[index]
        self._tags[key] = f"{module}\0{unit.hash}"
        self._components[key] = (unit.label, [unit.hash[:_SHORT], f"{parsed.where}:{unit.node.lineno}"])
        if unit.ordered:
            self._ordered.add(key)
        tops = unit.imports(parsed.base)[0]
        if tops:
            self._tops[key] = tops

    # -- assets

    def asset(self, asset: Any, inputs: Mapping[str, str] | None = None) -> dict:
        """What every job of `asset` shares in its record: its digest (``"asset"``) and each part
        of it. `asset` has the fields of a planned asset (module, attribute, function,
        file_path, function_source, metadata); `inputs` maps each parameter to the upstream
        asset's name as users see it (references to functions hold absolute paths)."""
        root_dump, root_node, label, where, start, hidden = self._root_of(asset)
        if asset.module in self._files and asset.attribute:
            start += self._resolve(asset.module, asset.attribute)  # the statement that made it (a factory call)
        # Breadth first, a layer at a time: the set operations run in C, which matters when
        # every asset of a large project reaches most of it.
        reached = set(hidden)
        frontier = set(start) - reached
        edges = self._edges
        while frontier:
            reached |= frontier
            for unit in frontier:
                if unit not in edges:
                    self._edges_of(unit)
            frontier = set().union(*map(edges.__getitem__, frontier)) - reached
        reached -= set(hidden)
        for unit in reached:
            if unit not in self._tags:
                self._note(unit)
        components = {label: [_sha(root_dump)[:_SHORT], where]}
        components.update(map(self._components.__getitem__, reached))
        unordered = sorted(map(self._tags.__getitem__, reached - self._ordered))
        ordered = list(map(self._tags.__getitem__, sorted(reached & self._ordered)))
        tops = _imports(_import_nodes(root_node), "")[0] if root_node is not None else set()
        tops = tops.union(*map(self._tops.__getitem__, reached.intersection(self._tops)))
        libraries = {top: self._libraries[top] for top in sorted(tops) if top in self._libraries}
        code = _sha("\0".join(["mervo-code", root_dump, *unordered, "\0ordered", *ordered]))
        fields = {
            "format": FORMAT_VERSION,
            "code": code,
            "components": components,
            "libraries": libraries,
            "python": _PYTHON,
            "options": options(asset.metadata, inputs),
            "declared": self._declared_digests(f"{asset.module}:{asset.attribute or asset.function}"),
        }
        fields["asset"] = _sha(_canonical([FORMAT_VERSION, "asset", *(fields[k] for k in _ASSET_PARTS)]))
        return fields

    def completed(self, asset: Any, kept: Mapping) -> dict:
        """`asset`'s fields from those `asset` gave in an earlier run for the same code
        (`code_keys`): what it declares is looked at again, files and environment, and the
        whole digested again when that changed."""
        fields = dict(kept)
        declared = self._declared_digests(f"{asset.module}:{asset.attribute or asset.function}")
        if declared != kept.get("declared") or not isinstance(kept.get("asset"), str):
            fields["declared"] = declared
            fields["asset"] = _sha(_canonical([FORMAT_VERSION, "asset", *(fields[k] for k in _ASSET_PARTS)]))
        return fields

    def _root_of(self, asset: Any) -> tuple[str, ast.AST | None, str, str, list, list]:
        """The asset function's own tree, its label and place, the statements it leads to, and
        the statement that is itself (its options left out), if it is a top-level one."""
        source = asset.function_source
        label = f"{asset.module}.{asset.function}()"
        try:
            root = ast.parse(source)
        except (SyntaxError, ValueError):  # a source inspect could not cut cleanly: its text is all we have
            return "text\0" + source, None, label, "", [], []
        head = root.body[0] if len(root.body) == 1 else None
        if isinstance(head, _FUNCTIONS) and head.name == asset.function:
            root_dump = _dump_def(head)
        else:  # e.g. a lambda: the statement it was cut from
            head, root_dump = root, ast.dump(root)
        name = self._module_of_file(asset.file_path, asset.module)
        parsed = self.module(name) if name else None
        if parsed is None:
            return root_dump, head, label, "", [], []
        label = f"{name}.{asset.function}()"
        match = parsed.find(asset.function, root_dump)
        if match is None:
            # Not found as given (the file changed since): resolve its names in the file as it is.
            return root_dump, head, label, parsed.where, self._reached_by(
                name, _referenced(head), _imports(_import_nodes(head), parsed.base)[1]), []
        node, index = match
        where = f"{parsed.where}:{node.lineno}"
        if parsed.units[index].node is node:
            return root_dump, head, label, where, list(self._edges_of((name, index))), [(name, index)]
        return root_dump, head, label, where, [(name, index)], []  # made in a factory: the factory counts

    def _declared_digests(self, key: str) -> dict:
        spec = self._declared.get(key)
        if not spec:
            return {}
        out: dict = {}
        if spec.get("version") is not None:
            out["version"] = spec["version"]
        files = {}
        for path in spec.get("files") or ():
            digest = self._file_digests.get(path)
            if digest is None:
                digest = self._file_digests[path] = _path_digest(self._root / path)
            files[path] = digest
        if files:
            out["files"] = files
        if spec.get("env"):
            # A digest, never the value: variables often hold credentials.
            out["env"] = {name: _MISSING if os.environ.get(name) is None else
                          hashlib.sha256(os.environ[name].encode("utf-8", "surrogateescape")).hexdigest()
                          for name in spec["env"]}  # fmt: skip
        return out


_ASSET_PARTS = ("code", "libraries", "python", "options", "declared")


def code_keys(assets: Sequence[Any], inputs: Mapping[str, Mapping[str, str]], sources: Mapping[str, str],
              project: Mapping | None) -> tuple[str, dict[str, str]] | None:
    """Digests of everything `Project.asset` reads but declared files and the environment:
    one of the project (its sources, modules and library versions, this recipe), and one per
    asset (its function, options and inputs). Equal keys, equal fields but what `completed`
    looks at again. None when they cannot be told (options that are not JSON)."""
    try:
        recipe = os.stat(__file__)
        stamp = [recipe.st_size, recipe.st_mtime_ns]
    except OSError:
        stamp = None
    try:
        whole = _sha(_canonical([FORMAT_VERSION, _PYTHON, stamp, sorted(sources.items()), project or {}]))
        each = {asset.key: _sha(_canonical([asset.module, asset.attribute, asset.function, asset.file_path,
                                            asset.function_source, options(asset.metadata, inputs[asset.key])]))
                for asset in assets}  # fmt: skip
    except (TypeError, ValueError):
        return None
    return whole, each


def _path_digest(path: Path) -> str:
    """The content hash of a file, of a folder's files (names and contents), or "missing"."""
    try:
        if path.is_dir():
            entries = []
            for folder, dirs, files in os.walk(path):
                dirs.sort()
                for name in sorted(files):
                    full = Path(folder, name)
                    entries.append(f"{full.relative_to(path).as_posix()}\0{file_digest(full)}")
            return _sha("\0".join(["folder", *entries]))
        return file_digest(path)
    except OSError:
        return _MISSING


# Metadata came through strict JSON, so NaN cannot occur; refuse it rather than hash "NaN".
_CANONICAL = json.JSONEncoder(sort_keys=True, separators=(",", ":"), ensure_ascii=True, allow_nan=False)
_canonical = _CANONICAL.encode
_quoted = json.encoder.encode_basestring_ascii


def _json_text(text: str | None) -> str:
    return "null" if text is None else _quoted(text)


def options(metadata, inputs: Mapping[str, str] | None = None):
    """The decorator's options as fingerprinted: each dimension without its list of values, and
    each input by the upstream's name as users see it (`inputs`), not by a file path."""
    if not isinstance(metadata, Mapping):
        return metadata
    out = dict(metadata)
    if inputs is not None:
        out["inputs"] = dict(inputs)
    if isinstance(metadata.get("partitions"), Mapping):
        out["partitions"] = {
            dim: {k: v for k, v in spec.items() if k != "values_json"} if isinstance(spec, Mapping) else spec
            for dim, spec in metadata["partitions"].items()
        }
    return out


def _upstream_order(item: tuple) -> tuple:
    parameter, key, value_hash = item
    return (parameter, key is not None, key or "", value_hash)


def partition_fingerprint(
    asset: str,
    partition_key: str | None,
    upstream: Sequence[tuple[str, str | None, str]],
    partition_values: Sequence[tuple[str, str]] = (),
) -> str:
    """A job's fingerprint from its asset's digest (``Project.asset(...)["asset"]``).

    `upstream` holds (parameter, upstream partition key or None, upstream value content hash),
    one per upstream value the job receives, in any order. `partition_values` are the job's
    (dimension, value JSON text) pairs: the key alone cannot tell the value 1 from the text "1".
    """
    triples = sorted(upstream, key=_upstream_order)
    # The compact JSON text of [FORMAT_VERSION, asset, key, pairs, triples], written directly:
    # this runs once per job, 10^5 times for a large project.
    body = "[%d,%s,%s,[%s],[%s]]" % (
        FORMAT_VERSION,
        _quoted(asset),
        _json_text(partition_key),
        ",".join("[%s,%s]" % (_quoted(d), _quoted(t)) for d, t in partition_values),
        ",".join("[%s,%s,%s]" % (_quoted(p), _json_text(k), _quoted(h)) for p, k, h in triples),
    )
    return _sha(body)


def fingerprinter(asset: str, dimensions: Sequence[str]) -> Callable[[str | None, Sequence[tuple], Sequence[str]], str]:
    """`partition_fingerprint` for the jobs of one asset (its digest and dimension names): the
    text they share is hashed once, each job's own part once. The returned function takes a
    job's partition key, upstream triples and value texts (in dimension order)."""
    shared = hashlib.sha256(("[%d,%s," % (FORMAT_VERSION, _quoted(asset))).encode("utf-8"))
    names = tuple("[%s," % _quoted(d) for d in dimensions)

    def fingerprint(partition_key: str | None, upstream: Sequence[tuple], values: Sequence[str]) -> str:
        triples = sorted(upstream, key=_upstream_order) if len(upstream) > 1 else upstream
        h = shared.copy()
        h.update(("%s,[%s],[%s]]" % (
            "null" if partition_key is None else _quoted(partition_key),
            ",".join([n + _quoted(t) + "]" for n, t in zip(names, values)]),
            ",".join(["[%s,%s,%s]" % (_quoted(p), _json_text(k), _quoted(v)) for p, k, v in triples]),
        )).encode("utf-8"))  # fmt: skip
        return h.hexdigest()

    return fingerprint


def job_fields(
    asset: Mapping,
    partition_key: str | None,
    upstream: Sequence[tuple[str, str | None, str]],
    partition_values: Sequence[tuple[str, str]] = (),
    fingerprint: str | None = None,
) -> dict:
    """A job's fingerprint and every part of it, as its ``meta.json`` keeps them (add the value's
    hash): `asset` is what ``Project.asset`` returned for its asset. `fingerprint`: the one
    `partition_fingerprint` gave for the same parts, not worked out again."""
    triples = sorted(upstream, key=_upstream_order)
    fields = dict(asset)
    fields["fingerprint"] = fingerprint or partition_fingerprint(asset["asset"], partition_key, triples, partition_values)
    fields["partition"] = [list(p) for p in partition_values]
    fields["upstream"] = [list(t) for t in triples]
    return fields


NEVER_MATERIALISED = "never materialised"
FORMAT_CHANGED = "fingerprint format changed"
PYTHON_CHANGED = "Python version changed"
CODE_CHANGED = "code changed"
LIBRARY_CHANGED = "a library changed"
DECLARED_CHANGED = "a declared file, variable or version changed"
DECORATOR_CHANGED = "decorator changed"
PARTITION_CHANGED = "partition values changed"
UPSTREAM_CHANGED = "an upstream value changed"


def _text(value) -> str:
    return json.dumps(value, ensure_ascii=False, sort_keys=True)


def _keyed(old: Mapping, new: Mapping, what: str, show=_text) -> list[str]:
    out = []
    for key in sorted(set(old) | set(new), key=str):
        if key not in old:
            out.append(f"{what} {key}: new ({show(new[key])})")
        elif key not in new:
            out.append(f"{what} {key}: gone (was {show(old[key])})")
        elif old[key] != new[key]:
            out.append(f"{what} {key}: {show(old[key])} -> {show(new[key])}")
    return out


def _mapping(value) -> Mapping:
    return value if isinstance(value, Mapping) else {}


def changes(recorded: Mapping | None, current: Mapping) -> list[tuple[str, str]]:
    """What differs between a job's record (its meta.json) and its ``job_fields`` now, as
    (reason, detail) pairs, the most telling reason first; empty when the job is fresh."""
    if recorded is None:
        return [(NEVER_MATERIALISED, NEVER_MATERIALISED)]
    if recorded.get("fingerprint") == current["fingerprint"]:
        return []
    if recorded.get("format") != current["format"]:
        return [(FORMAT_CHANGED, f"fingerprint format {recorded.get('format', 1)} -> {current['format']}")]
    out: list[tuple[str, str]] = []
    if recorded.get("python") != current["python"]:
        out.append((PYTHON_CHANGED, f"Python {recorded.get('python')} -> {current['python']}"))
    if recorded.get("code") != current["code"]:
        old, new = _mapping(recorded.get("components")), current["components"]
        found = []
        for label in sorted(set(old) | set(new)):
            before, after = old.get(label), new.get(label)
            if before is None:
                found.append(f"{label} ({after[1]}) is now used")
            elif after is None:
                found.append(f"{label} ({before[1]}) is no longer used")
            elif before[0] != after[0]:
                found.append(f"{label} ({after[1]}) changed")
        out += [(CODE_CHANGED, line) for line in found or ["the order of module statements changed"]]
    out += [(LIBRARY_CHANGED, line) for line in _keyed(
        _mapping(recorded.get("libraries")), current["libraries"], "library", lambda v: v or "not installed")]
    old_declared, new_declared = _mapping(recorded.get("declared")), current["declared"]
    out += [(DECLARED_CHANGED, line) for line in _keyed(
        _mapping(old_declared.get("files")), _mapping(new_declared.get("files")), "declared file",
        lambda v: v if v == _MISSING else v[:_SHORT])]
    old_env, new_env = _mapping(old_declared.get("env")), _mapping(new_declared.get("env"))
    for name in sorted(set(old_env) | set(new_env)):
        before, after = old_env.get(name, _MISSING), new_env.get(name, _MISSING)
        if before != after:
            how = "changed" if _MISSING not in (before, after) else ("unset" if after == _MISSING else "set")
            out.append((DECLARED_CHANGED, f"environment variable {name} {how}"))
    if old_declared.get("version") != new_declared.get("version"):
        out.append((DECLARED_CHANGED, f"declared version {old_declared.get('version')!r} -> "
                                      f"{new_declared.get('version')!r}"))
    out += [(DECORATOR_CHANGED, line) for line in _keyed(
        _mapping(recorded.get("options")), _mapping(current["options"]), "option")]
    if recorded.get("partition") != current["partition"]:
        old_values = {d: t for d, t in recorded.get("partition") or ()}
        new_values = dict(current["partition"])
        out += [(PARTITION_CHANGED, line) for line in _keyed(old_values, new_values, "partition value", str)]
    if recorded.get("upstream") != current["upstream"]:
        def by_input(triples):
            return {f"{p}" + ("" if k is None else f"[{k}]"): h for p, k, h in triples or ()}
        out += [(UPSTREAM_CHANGED, line) for line in _keyed(
            by_input(recorded.get("upstream")), by_input(current["upstream"]), "upstream value of",
            lambda v: v[:_SHORT])]
    return out or [(FORMAT_CHANGED, "fingerprint changed")]


def stale_reason(recorded: Mapping | None, current: Mapping) -> str | None:
    """None when the recorded fields (its meta.json) are still the job's ``job_fields``, else why not."""
    if recorded is not None and recorded.get("fingerprint") == current["fingerprint"]:
        return None
    return changes(recorded, current)[0][0]
