"""Planning a run: asset identity, the asset graph, partition expansion and input mapping.

Pure data: nothing here starts a process, touches a file or imports user code. The input is
the document of the command's discovery stub (``python -m mervo.discover``): each asset object
once, with the module attribute it was found under.
"""

from __future__ import annotations

import bisect
import difflib
import gc
import hashlib
import itertools
import json
import operator
import os
import re
from dataclasses import dataclass, field
from functools import cached_property
from pathlib import Path
from typing import Callable, Iterable, Mapping, NamedTuple, Sequence

from .windows import PREVIOUS, window_start

__all__ = [
    "Asset",
    "Dimension",
    "Graph",
    "InputSpec",
    "Job",
    "Plan",
    "PlanError",
    "RESERVED_NAMES",
    "References",
    "asset_from_record",
    "assets_from_document",
    "build_graph",
    "build_plan",
    "expand",
    "partition_key",
    "reach",
    "safe_segment",
]

UNPARTITIONED = "_"  # the partition folder of an asset without partitions

# Names the command itself writes at the top of an output folder; no asset folder may take one.
# The ".tmp" names are no longer written (temporary files are hidden now), but stay reserved:
# an asset of such a name already keeps its values under the escaped folder name.
RESERVED_NAMES = frozenset(
    {"run.json", "run.json.tmp", "report.html", "report.html.tmp", "history.sqlite"}
    | {"history.sqlite" + s for s in ("-wal", "-shm", "-journal")}
)


class PlanError(Exception):
    """The project cannot be run as declared (unknown input, duplicate key, cycle, ...)."""


def _string(text: str) -> str | None:
    """The string a value's JSON text holds; None when it holds another kind of value."""
    if not text.startswith('"'):
        return None
    return text[1:-1] if "\\" not in text else json.loads(text)  # most need no decoding


def _key_segment(text: str) -> str:
    """One value's part of a partition key: strings as themselves, other values as JSON text,
    with `\\` and `|` escaped so that the joined key can be split back unambiguously."""
    raw = _string(text)
    if raw is None:
        raw = text
    return raw.replace("\\", "\\\\").replace("|", "\\|")


@dataclass(frozen=True)
class Dimension:
    name: str
    texts: tuple[str, ...]  # each value as compact JSON text, in declaration order

    @property
    def size(self) -> int:
        return len(self.texts)

    def segments(self) -> tuple[str, ...]:
        return self._segments

    @cached_property
    def _segments(self) -> tuple[str, ...]:
        return tuple(_key_segment(t) for t in self.texts)

    @cached_property
    def starts(self) -> tuple:
        """The first day of the time window each value names (None: it names none)."""
        return tuple(map(window_start, map(_string, self.texts)))

    def segment_of(self, text: str) -> str:
        return self._segment_by_text[text]

    @cached_property
    def _segment_by_text(self) -> dict[str, str]:
        return dict(zip(self.texts, self._segments))

    @property
    def windowed(self) -> bool:
        """Whether every value names a time window (an empty dimension may: its windows are
        still to come)."""
        return None not in self.starts


@dataclass(frozen=True)
class Asset:
    key: str
    name: str | None
    module: str
    function: str  # the function's __name__
    file_path: str
    inputs: Mapping[str, str]  # parameter -> reference as declared
    dimensions: tuple[Dimension, ...]
    return_type: str | None
    attribute: str  # the module attribute it was found under (what the worker looks up)
    line: int | None = None
    serializer: str | None = None
    function_source: str = ""
    metadata: Mapping = field(default_factory=dict, compare=False, repr=False)
    parameters: tuple | None = field(default=None, compare=False, repr=False)
    policy: Mapping | None = field(default=None, compare=False, repr=False)  # what @mervo.policy set

    @property
    def default_key(self) -> str:
        """The reference `@asset(inputs=...)` stores for this asset's function."""
        return f"{self.file_path}:{self.function}"

    @property
    def label(self) -> str:
        """The one name shown everywhere: the given name, else module.attribute."""
        return self.name if self.name is not None else f"{self.module}.{self.attribute}"

    @property
    def where(self) -> str:
        """file:line of the definition, for messages."""
        return f"{self.file_path}:{self.line}" if self.line else self.default_key

    @property
    def partitioned(self) -> bool:
        return bool(self.dimensions)


def split_array_text(text: str) -> tuple[str, ...]:
    """The element texts of a compact JSON array, each exactly as written."""
    decoder = json.JSONDecoder()
    if not text.startswith("["):
        raise ValueError(f"not a JSON array: {text[:40]!r}")
    items = []
    at = _skip_space(text, 1)
    while text[at] != "]":
        _, end = decoder.raw_decode(text, at)
        items.append(text[at:end])
        at = _skip_space(text, end)
        if text[at] == ",":
            at = _skip_space(text, at + 1)
    return tuple(items)


def _skip_space(text: str, at: int) -> int:
    while text[at] in " \t\r\n":
        at += 1
    return at


def asset_from_record(record: Mapping, values: bool = True) -> Asset:
    """The asset of one record of the discovery document; without `values`, its dimensions
    are left empty (reading every partition value costs a second a million)."""
    meta = record.get("decorator_metadata") or {}
    dimensions = []
    # Dimension order is name order, stable across runs whatever the dict order was.
    for dim_name, spec in sorted((meta.get("partitions") or {}).items()) if values else ():
        dimensions.append(Dimension(dim_name, split_array_text(spec["values_json"])))
    name = meta.get("name")
    function = record["function_name"]
    attribute = record["attribute"]
    default_key = f"{record['file_path']}:{function}"
    if name is not None:
        key = name
    elif attribute == function:
        key = default_key
    else:  # made by a factory: its function's name is not the one it is found under
        key = f"{record['file_path']}:{attribute}"
    parameters = record.get("parameters")
    return Asset(
        key=key,
        name=name,
        module=record["module_path"],
        function=function,
        file_path=record["file_path"],
        inputs=dict(meta.get("inputs") or {}),
        dimensions=tuple(dimensions),
        return_type=record.get("return_type"),
        attribute=attribute,
        line=record.get("line"),
        serializer=meta.get("serializer"),
        function_source=record.get("function_source", ""),
        metadata=meta,
        parameters=None if parameters is None else tuple(parameters),
        policy=record.get("policy"),
    )


def short_path(file: str) -> str:
    """`file` relative to the current folder when it lies below it."""
    if not file:
        return ""
    try:
        relative = os.path.relpath(file)
    except (ValueError, OSError):  # another drive, or the current folder is gone
        return file
    return file if relative.startswith(os.pardir) else relative


def _place(asset: Asset) -> str:
    """file:line of an asset's definition (file:function without a line), the file relative
    to the current folder."""
    return f"{short_path(asset.file_path) or '<unknown file>'}:{asset.line or asset.function}"


def assets_from_document(document: Mapping) -> list[Asset]:
    """The assets of a discovery document, in discovery order. Two with one key, or with one
    display name (which `logs`, `load` and `--select` could not tell apart), are an error."""
    by_key: dict[str, Asset] = {}
    for record in document.get("assets", []):
        asset = asset_from_record(record)
        seen = by_key.get(asset.key)
        if seen is not None:
            what = "key" if asset.name is None else "name"
            raise PlanError(f"two assets share the {what} {asset.key!r}: {_place(seen)} and {_place(asset)}")
        by_key[asset.key] = asset
    by_label: dict[str, Asset] = {}
    for asset in by_key.values():
        seen = by_label.setdefault(asset.label, asset)
        if seen is not asset:
            raise PlanError(
                f"two assets are named {asset.label!r}: {_place(seen)} ({_naming(seen)}) and {_place(asset)} "
                f"({_naming(asset)}); give one of them another name="
            )
    return list(by_key.values())


def _naming(asset: Asset) -> str:
    if asset.name is not None:
        return f"name={asset.name!r}"
    return f"module {asset.module}, {asset.attribute}"


class InputSpec(NamedTuple):  # a tuple: made once per job and input, 10^5 times and more
    parameter: str
    upstream: str  # asset key
    # "value": one upstream job's value (None when `jobs` is empty); "mapping": an object from
    # partition key to value
    mode: str
    jobs: tuple[int, ...]  # upstream job ids (at most one for "value")
    # the mapping's keys, one per job: the key over the upstream's dimensions the dependant
    # does not have (a slice); None: the upstream jobs' own keys
    keys: tuple[str, ...] | None = None

    def entries(self, plan_jobs: Sequence["Job"]) -> Iterable[tuple[str, int]]:
        """(key, upstream job id) of a mapping, as the function receives it."""
        if self.keys is not None:
            return zip(self.keys, self.jobs)
        return ((plan_jobs[i].key, i) for i in self.jobs)


class Job:
    """One asset, or one partition of it: what one worker materialises."""

    __slots__ = ("id", "asset", "values", "key", "inputs", "depends")

    def __init__(self, id: int, asset: Asset, values: tuple[str, ...], key: str | None):
        self.id = id
        self.asset = asset
        self.values = values  # value texts, in the asset's dimension order
        self.key = key  # partition key, None when the asset has no partitions
        self.inputs: tuple[InputSpec, ...] = ()
        self.depends: frozenset[int] = frozenset()

    @property
    def partition(self) -> tuple[tuple[str, str], ...]:
        """(dimension, value text) pairs in dimension order."""
        return tuple(zip((d.name for d in self.asset.dimensions), self.values))

    @property
    def label(self) -> str:
        return self.asset.label if self.key is None else f"{self.asset.label}[{self.key}]"

    def __repr__(self) -> str:
        return f"Job({self.id}, {self.label!r})"


@dataclass
class Graph:
    """The assets to run and how they connect, without expanding partitions."""

    assets: list[Asset]  # in dependency order
    upstreams: dict[str, dict[str, str]]  # asset key -> parameter -> upstream key
    folders: dict[str, str]  # asset key -> folder name
    # asset key -> parameter -> the dimension of time windows along which that input reads
    # the upstream's previous window
    previous: dict[str, dict[str, str]] = field(default_factory=dict)

    def by_key(self) -> dict[str, Asset]:
        return {asset.key: asset for asset in self.assets}

    def fan_in(self, asset: Asset, upstream: Asset) -> bool:
        """Whether `asset` receives all of `upstream`'s partitions as one mapping."""
        return upstream.partitioned and not shared_dimensions(asset, upstream)

    def mapping(self, asset: Asset, upstream: Asset, parameter: str | None = None) -> str:
        """How `asset` receives `upstream` (as `parameter`): "value" (its only value, or the
        partition with the same values), "slice" (the partitions that agree on the dimensions
        both have, by the rest of their key), "all" (every partition, by key) or "previous"
        (what it would receive for the window before)."""
        if parameter is not None and parameter in self.previous.get(asset.key, ()):
            return "previous"
        if not upstream.partitioned:
            return "value"
        shared = shared_dimensions(asset, upstream)
        if not shared:
            return "all"
        return "value" if len(shared) == len(upstream.dimensions) else "slice"


@dataclass
class Plan(Graph):
    jobs: list[Job] = field(default_factory=list)  # each job after every job it depends on

    def job_folder(self, root: Path, job: Job) -> Path:
        # One join of both parts: this runs for every job, 10^5 at a time.
        return root.joinpath(self.job_path(job))

    def job_path(self, job: Job) -> str:
        """The job's folder within the output folder, as text (no Path per job where 10^5 are made)."""
        return self.folders[job.asset.key] + "/" + safe_segment(job.key if job.key is not None else UNPARTITIONED)

    def subset(self, keep: Iterable[int]) -> "Plan":
        """The plan of the jobs in `keep` (which holds every job they depend on), renumbered."""
        kept = sorted(set(keep))
        if len(kept) == len(self.jobs):  # the whole plan: nothing to renumber
            return self
        new_id = {old: new for new, old in enumerate(kept)}
        copies = []
        for old in kept:
            job = self.jobs[old]
            copy = Job(new_id[old], job.asset, job.values, job.key)
            copy.inputs = tuple(
                InputSpec(s.parameter, s.upstream, s.mode, tuple(new_id[i] for i in s.jobs), s.keys)
                for s in job.inputs
            )
            copy.depends = frozenset(new_id[i] for i in job.depends)
            copies.append(copy)
        present = {job.asset.key for job in copies}
        assets = [a for a in self.assets if a.key in present]
        upstreams = {a.key: self.upstreams[a.key] for a in assets}
        return Plan(assets, upstreams, self.folders, previous=self.previous, jobs=copies)

    def dependants(self) -> list[Sequence[int]]:
        empty: tuple[int, ...] = ()  # shared by every job nothing depends on: most of 10^5 partitions
        out: list = [empty] * len(self.jobs)
        for job in self.jobs:
            for dep in job.depends:
                if out[dep] is empty:
                    out[dep] = []
                out[dep].append(job.id)
        return out

    def longest_paths(self, weights: Sequence[float], dependants: Sequence[Sequence[int]] | None = None) -> list[float]:
        """Each job's weight plus the heaviest chain of weights downstream of it: what is left
        of the run's critical path once the job starts. One pass from the last job back (jobs
        come after what they depend on), O(jobs + edges)."""
        dependants = self.dependants() if dependants is None else dependants
        paths = list(weights)
        for job_id in range(len(paths) - 1, -1, -1):
            below = dependants[job_id]
            if below:
                paths[job_id] += max(paths[child] for child in below)
        return paths


def shared_dimensions(asset: Asset, upstream: Asset) -> tuple[str, ...]:
    """The names of the dimensions both assets have, in the upstream's order."""
    mine = {d.name for d in asset.dimensions}
    return tuple(d.name for d in upstream.dimensions if d.name in mine)


def partition_key(values: Iterable[str]) -> str:
    """The partition key of one combination of value texts, in dimension order."""
    return "|".join(_key_segment(text) for text in values)


_UNSAFE = re.compile(r"[^A-Za-z0-9._-]+")
_ALL_SAFE = re.compile(r"[A-Za-z0-9._-]*")


def _escaped(match: re.Match) -> str:
    return "".join(f"%{b:02X}" for b in match.group().encode("utf-8"))


def safe_segment(text: str) -> str:
    """A file-system-safe, stable folder name for `text`; distinct texts get distinct names."""
    if _ALL_SAFE.fullmatch(text):  # the common case, once per job
        out = text
    else:
        out = _UNSAFE.sub(_escaped, text)  # a multi-dimension key's "|", once per job
    if out in ("", ".", ".."):  # "%" alone cannot come from any text: "%" itself is "%25"
        out = out.replace(".", "%2E") or "%"
    if len(out.encode()) > 200:  # keep well inside NAME_MAX
        # "%-" never appears in an unshortened name (escapes are "%" and two hex digits).
        digest = hashlib.sha1(text.encode("utf-8")).hexdigest()[:16]
        out = out[:180] + "%-" + digest
    return out


def _top_segment(text: str) -> str:
    """safe_segment, kept off the names the command writes itself and off hidden names."""
    out = safe_segment(text)
    if out in RESERVED_NAMES or out.startswith("."):
        out = f"%{ord(out[0]):02X}" + out[1:]
    return out


class References:
    """Which assets an input's reference names, and what is wrong when it names none or several:
    one rule and one set of messages for the plan-time checks and the planner.

    A reference is a given name first, else "<file>:<function>" (what ``@asset(inputs=...)``
    stores for an asset object), else a name mervo shows: module.attribute or module.function.
    `modules` and `failed` (from the document) and `importable_as` (a file's dotted module
    name, if any) only make messages more precise.
    """

    def __init__(
        self,
        assets: Sequence[Asset],
        modules: Sequence[Mapping] = (),
        failed: Iterable[str] = (),
        importable_as: Callable[[str], str | None] | None = None,
    ):
        self.assets = list(assets)
        self.by_name: dict[str, list[Asset]] = {}
        self.by_default: dict[str, list[Asset]] = {}
        self.by_attribute: dict[str, list[Asset]] = {}  # module.attribute: the shown name
        self.by_function: dict[str, list[Asset]] = {}  # module.function
        for asset in self.assets:
            if asset.name is not None:
                self.by_name.setdefault(asset.name, []).append(asset)
            self.by_default.setdefault(asset.default_key, []).append(asset)
            self.by_attribute.setdefault(f"{asset.module}.{asset.attribute}", []).append(asset)
            self.by_function.setdefault(f"{asset.module}.{asset.function}", []).append(asset)
        self.module_of_file = {m["file"]: m["name"] for m in modules if m.get("file")}
        self.failed = set(failed)
        self.importable_as = importable_as

    @classmethod
    def of_document(cls, document: Mapping, assets: Sequence[Asset], importable_as=None) -> "References":
        failed = (e["module"] for e in document.get("errors") or ())
        return cls(assets, document.get("modules") or (), failed, importable_as)

    def named(self, reference: str) -> list[Asset]:
        for tier in (self.by_name, self.by_default, self.by_attribute, self.by_function):
            found = tier.get(reference)
            if found:
                return found
        return []

    def target(self, reference: str) -> tuple[str, bool]:
        """The reference to an asset inside an input's text, and whether the input reads that
        asset's previous window (`previous(...)`): a text that names an asset as it is does not."""
        if reference.startswith(PREVIOUS) and not self.named(reference):
            return reference[len(PREVIOUS) :], True
        return reference, False

    def problem(self, parameter: str, reference: str) -> str | None:
        """Why `reference` does not name exactly one asset; None when it does."""
        reference = self.target(reference)[0]
        named = self.named(reference)
        if len(named) == 1:
            return None
        if named:
            which = ", ".join(a.label for a in named)
            return (
                f"input {parameter!r} refers to {reference!r}, which names {len(named)} assets ({which}); "
                f"give each a distinct name= and refer to it by that name"
            )
        path, colon, function = reference.rpartition(":")
        if not (colon and os.path.isabs(path)):
            return self._unknown_name(parameter, reference)
        module = self.module_of_file.get(path)
        if module is not None:
            return (
                f"input {parameter!r} refers to {function!r} in module {module!r}, which is not an asset "
                f"there (decorate it with @asset())"
            )
        dotted = self.importable_as(path) if self.importable_as is not None else None
        if dotted is not None and dotted in self.failed:
            return f"input {parameter!r} refers to {function!r} in module {dotted!r}, which failed to import"
        if dotted is not None:
            return (
                f"input {parameter!r} refers to {function!r} in {path}, a module not named on the command "
                f"line: add {dotted!r} to the modules"
            )
        if self.importable_as is None:
            return f"input {parameter!r} refers to {function!r} in {path}, a module not named on the command line"
        return (
            f"input {parameter!r} refers to {function!r} in {path}, which is not importable from the "
            f"current folder or sys.path"
        )

    def _unknown_name(self, parameter: str, reference: str) -> str:
        module, dot, attribute = reference.rpartition(".")
        if dot and module in self.failed:
            return f"input {parameter!r} refers to {attribute!r} in module {module!r}, which failed to import"
        if dot and module in self.module_of_file.values():
            message = f"input {parameter!r}: module {module!r} has no asset {attribute!r}"
            close = self._suggestions(attribute, [a for a in self.assets if a.module == module])
        else:
            message = f"input {parameter!r}: no asset is named {reference!r}"
            close = self._suggestions(reference, self.assets)
        if close:
            message += "; did you mean " + " or ".join(repr(c) for c in close) + "?"
        return message

    @staticmethod
    def _suggestions(word: str, assets: Sequence[Asset]) -> list[str]:
        """The display names of the assets whose names are closest to `word`: names to write
        in the source, never a file's path."""
        spellings: dict[str, str] = {}
        for asset in assets:
            for spelling in (asset.label, f"{asset.module}.{asset.function}", asset.function, asset.attribute):
                spellings.setdefault(spelling, asset.label)
        close = difflib.get_close_matches(word, list(spellings), n=3)
        return list(dict.fromkeys(spellings[c] for c in close))


def _resolve(assets: Sequence[Asset], references: References) -> tuple[dict, dict]:
    """Each asset's upstream keys by parameter, and the parameters that read the previous
    window (each asset's set); or PlanError for the first bad reference."""
    upstreams: dict[str, dict[str, str]] = {}
    previous: dict[str, set[str]] = {}
    for asset in assets:
        resolved = {}
        for parameter, reference in asset.inputs.items():
            problem = references.problem(parameter, reference)
            if problem is not None:
                raise PlanError(f"asset {asset.label!r} ({asset.where}): {problem}")
            target, earlier = references.target(reference)
            resolved[parameter] = references.named(target)[0].key
            if earlier:
                previous.setdefault(asset.key, set()).add(parameter)
        upstreams[asset.key] = resolved
    return upstreams, previous


def _dependency_order(
    assets: Sequence[Asset], upstreams: Mapping[str, Mapping[str, str]], previous: Mapping[str, set[str]]
) -> list[Asset]:
    by_key = {asset.key: asset for asset in assets}
    # An asset reading its own previous window waits on itself job by job, not as an asset.
    upstreams = {
        key: {p: u for p, u in ups.items() if not (u == key and p in previous.get(key, ()))}
        for key, ups in upstreams.items()
    }
    order: list[Asset] = []
    state: dict[str, int] = {}  # 1: on the current path, 2: done
    for root in by_key:
        if state.get(root) == 2:
            continue
        stack = [(root, iter(sorted(set(upstreams[root].values()))))]
        path = [root]
        state[root] = 1
        while stack:
            key, pending = stack[-1]
            nxt = next(pending, None)
            if nxt is None:
                stack.pop()
                path.pop()
                state[key] = 2
                order.append(by_key[key])
            elif state.get(nxt) == 1:
                cycle = [by_key[k] for k in path[path.index(nxt) :]]
                others = ", ".join(f"{a.label} at {_place(a)}" for a in cycle[1:])
                raise PlanError(
                    f"{_place(cycle[0])}: dependency cycle: {' -> '.join(a.label for a in cycle + cycle[:1])}"
                    + (f" ({others})" if others else "")
                )
            elif state.get(nxt) is None:
                state[nxt] = 1
                path.append(nxt)
                stack.append((nxt, iter(sorted(set(upstreams[nxt].values())))))
    return order


def _names_of(asset: Asset) -> set:
    return {asset.key, asset.name, asset.label, asset.function, asset.attribute, asset.default_key,
            f"{asset.module}.{asset.function}"}  # fmt: skip


_SELECTOR = re.compile(r"(?P<up>\+)?(?P<name>.+?)(?:\[(?P<key>.*)\])?(?P<down>\+)?")


def select_jobs(
    plan: Plan,
    selectors: Sequence[str] = (),
    partitions: Sequence[str] | Mapping[str, str | Sequence[str]] = (),
    among: set[int] | None = None,
    option: str = "--select",
) -> tuple[set[int], set[int]]:
    """The jobs a selection names, and those plus every job they need (the plan to run).

    NAME: that asset; NAME+: it and everything downstream; +NAME: it and everything upstream;
    NAME[KEY]: one partition, or for an asset of one dimension NAME[A,B] and NAME[FIRST..LAST].
    `partitions` (DIM=VALUE, DIM=A,B, DIM=FIRST..LAST, or a mapping from DIM to those texts or
    to a list of values) keeps the selected jobs whose dimension DIM has those values, ranges
    taking both ends (assets without DIM keep theirs). No selectors: every job. `among` narrows
    the choice to those jobs (the ones to re-run after a failure). Messages name the selectors
    as given to `option`.
    """
    by_asset: dict[str, list[int]] = {}
    for job in plan.jobs:
        by_asset.setdefault(job.asset.key, []).append(job.id)
    if not selectors and not partitions and among is None:
        everything = {job.id for job in plan.jobs}
        return everything, everything
    dependants = plan.dependants() if any(s.endswith("+") for s in selectors) else None
    if not selectors:
        chosen = {job.id for job in plan.jobs}
    else:
        chosen = set()
        for selector in selectors:
            exact = [a for a in plan.assets if selector in _names_of(a)]
            match = None if exact else _SELECTOR.fullmatch(selector)
            if exact:
                found, up, down, key = exact, False, False, None
            elif match:
                name = match.group("name")
                found = [a for a in plan.assets if name in _names_of(a)]
                up, down, key = bool(match.group("up")), bool(match.group("down")), match.group("key")
            else:
                found = []
            if not found:
                labels = sorted({a.label for a in plan.assets})
                close = difflib.get_close_matches(selector.strip("+").split("[")[0], labels, n=3)
                hint = f"; did you mean {', '.join(repr(c) for c in close)}?" if close else ""
                raise PlanError(f"{option} {selector!r} matches no asset{hint}")
            for asset in found:
                ids = by_asset.get(asset.key, [])
                if key is not None:
                    keyed = [i for i in ids if plan.jobs[i].key == key]
                    if not keyed and len(asset.dimensions) == 1 and ("," in key or ".." in key):
                        keyed = _keys_in(plan, asset, ids, key, f"--select {selector!r}")
                    if not keyed:
                        keys = [plan.jobs[i].key for i in ids if plan.jobs[i].key is not None]
                        raise PlanError(
                            f"{option} {selector!r}: asset {asset.label!r} has no partition {key!r}; "
                            + _hint(key, keys, "its partitions", "it has no partitions")
                        )
                    ids = keyed
                if up and down:  # the whole connected part: upstreams of dependants too
                    chosen |= reach(ids, lambda i: itertools.chain(plan.jobs[i].depends, dependants[i]))
                elif up or down:
                    chosen |= reach(ids, (lambda i: plan.jobs[i].depends) if up else dependants.__getitem__)
                else:
                    chosen.update(ids)
    if among is not None:
        chosen &= among
    for dim, wanted, shown in _conditions(partitions):
        positions = {}  # asset key -> where `dim` is among its dimensions
        for asset in plan.assets:
            names = [d.name for d in asset.dimensions]
            if dim in names:
                positions[asset.key] = names.index(dim)
        holders = [i for i in sorted(chosen) if plan.jobs[i].asset.key in positions]
        if not holders:
            raise PlanError(f"--partition {shown!r}: no selected asset has a dimension {dim!r}")
        # The dimension's values among the selected jobs, by each way they may be written.
        forms: dict[str, str] = {}
        for i in holders:
            job = plan.jobs[i]
            _add_forms(forms, job.values[positions[job.asset.key]])
        values, ranges = _pick(wanted, forms, lambda token: PlanError(
            f"--partition {shown!r}: no selected partition has {dim} = {token!r}; "
            f"its values, closest first: {_listed(_closest_first(token, list(dict.fromkeys(forms.values()))))}"))
        allowed: dict[str, set[str]] = {}  # asset key -> the segments it keeps
        kept = set(chosen) - set(holders)
        for i in holders:
            job = plan.jobs[i]
            at = positions[job.asset.key]
            keep = allowed.get(job.asset.key)
            if keep is None:
                within = _in_ranges(job.asset.dimensions[at], ranges, f"--partition {shown!r}")
                keep = allowed[job.asset.key] = values | within
            if job.asset.dimensions[at].segment_of(job.values[at]) in keep:
                kept.add(i)
        if len(kept) == len(chosen) - len(holders):  # running the other assets alone is not what was asked for
            raise PlanError(f"--partition {shown!r}: no selected partition has {dim} in that range")
        chosen = kept
    if not chosen:
        raise PlanError("the selection matches no job")
    return chosen, reach(chosen, lambda i: plan.jobs[i].depends)


def reach(start: Iterable[int], step: Callable[[int], Iterable[int]]) -> set[int]:
    """The jobs in `start` and every job reached from them by `step` (a job's upstreams, say,
    or its dependants); a worklist, not recursion: chains of any length."""
    found = set(start)
    pending = list(found)
    while pending:
        for nxt in step(pending.pop()):
            if nxt not in found:
                found.add(nxt)
                pending.append(nxt)
    return found


def _conditions(partitions: Sequence[str] | Mapping[str, str | Sequence[str]]) -> list[tuple]:
    """(dimension, what is wanted, the condition as shown) of each `--partition DIM=SPEC`, or of
    a mapping from dimension to SPEC or to a list of values and ranges."""
    if isinstance(partitions, Mapping):
        out = []
        for dim, wanted in partitions.items():
            if isinstance(wanted, str):
                out.append((dim, wanted, f"{dim}={wanted}"))
            else:
                items = [str(w) for w in wanted]
                out.append((dim, items, f"{dim}={','.join(items)}"))
        return out
    out = []
    for condition in partitions:
        dim, sep, wanted = condition.partition("=")
        if not sep:
            raise PlanError(f"--partition {condition!r}: expected DIM=VALUE, DIM=FIRST..LAST or DIM=A,B")
        out.append((dim, wanted, condition))
    return out


def _add_forms(forms: dict[str, str], text: str) -> None:
    """The ways a value may be written on the command line (as a string, as JSON text, as its
    key segment), each to its key segment."""
    segment = _key_segment(text)
    string = _string(text)
    forms.setdefault(string if string is not None else text, segment)
    forms.setdefault(segment, segment)


def _pick(wanted: str | Sequence[str], forms: Mapping[str, str], unknown) -> tuple[set[str], list[tuple[str, str]]]:
    """The key segments `wanted` names as values, and the (first, last) segments of its ranges:
    `A`, `A,B`, `FIRST..LAST` or a mix; a text that is a value as a whole is that value.
    `unknown(token)` is the error for a value or bound no partition has."""
    if isinstance(wanted, str):
        tokens = [wanted] if wanted in forms or "," not in wanted else wanted.split(",")
    else:
        tokens = list(wanted)
    values: set[str] = set()
    ranges = []
    for token in tokens:
        if token in forms:
            values.add(forms[token])
            continue
        first, dots, last = token.partition("..")
        for bound in (first, last) if dots else (token,):
            if bound not in forms:
                raise unknown(bound)
        ranges.append((forms[first], forms[last]))
    return values, ranges


def _in_ranges(dim: Dimension, ranges: Sequence[tuple[str, str]], where: str) -> set[str]:
    """The key segments of `dim`'s values within each (first, last) range, both ends included:
    in the dimension's own order, or by date for time windows (so that a dimension with other
    windows than the one the bounds came from still keeps the windows between them)."""
    segments = dim.segments()
    out: set[str] = set()
    for first, last in ranges:
        if dim.windowed:
            low, high = window_start(first), window_start(last)
            if low is not None and high is not None:
                if low > high:
                    raise PlanError(f"{where}: {first!r} comes after {last!r}")
                out.update(seg for seg, start in zip(segments, dim.starts) if low <= start <= high)
                continue
        if first in segments and last in segments:
            low, high = segments.index(first), segments.index(last)
            if low > high:
                raise PlanError(f"{where}: {first!r} comes after {last!r} in {dim.name}'s order")
            out.update(segments[low : high + 1])
    return out


def _keys_in(plan: Plan, asset: Asset, ids: Sequence[int], wanted: str, where: str) -> list[int]:
    """The jobs of a one-dimension asset whose values `wanted` names: values, ranges or both."""
    forms: dict[str, str] = {}
    for i in ids:
        _add_forms(forms, plan.jobs[i].values[0])
    values, ranges = _pick(wanted, forms, lambda token: PlanError(
        f"{where}: asset {asset.label!r} has no partition {token!r}; its partitions, closest first: "
        + _listed(_closest_first(token, list(dict.fromkeys(forms.values()))))))
    keep = values | _in_ranges(asset.dimensions[0], ranges, where)
    return [i for i in ids if plan.jobs[i].key in keep]


_LISTED = 10  # names listed in one message, at most


def _listed(names: Sequence[str]) -> str:
    shown = ", ".join(repr(n) for n in names[:_LISTED])
    return shown + (f" and {len(names) - _LISTED} more" if len(names) > _LISTED else "")


def _closest_first(word: str, options: Sequence[str]) -> list[str]:
    """`options` ordered by likeness to `word` (ties in their own order); time windows by
    how far apart they start."""
    day = window_start(word)
    starts = [window_start(option) for option in options]
    if day is not None and None not in starts:
        return [options[i] for i in sorted(range(len(options)), key=lambda i: abs((starts[i] - day).days))]
    matcher = difflib.SequenceMatcher()
    matcher.set_seq2(word)  # the side SequenceMatcher caches
    scores = []
    for option in options:
        matcher.set_seq1(option)
        scores.append(matcher.ratio())
    return [options[i] for i in sorted(range(len(options)), key=lambda i: -scores[i])]


def _hint(word: str, options: Sequence[str], listing: str, none: str) -> str:
    """"did you mean" the closest options, else all of them (as `mervo.load` does)."""
    close = difflib.get_close_matches(word, options, n=3)
    if close:
        return f"did you mean {_listed(close)}?"
    return f"{listing}: {_listed(options)}" if options else none


def _folders(assets: Sequence[Asset]) -> dict[str, str]:
    def plain(asset: Asset) -> str:
        stem = Path(asset.file_path).stem
        if asset.name is None and "." not in asset.module and stem not in ("", "__init__"):
            # A single module's assets keep the folders they always had: the defining file's
            # stem, which is the module's name unless the asset was imported from elsewhere.
            return _top_segment(f"{stem}.{asset.attribute}")
        return _top_segment(asset.label)  # a package's assets keep their package prefix

    names = {asset.key: plain(asset) for asset in assets}
    counts: dict[str, int] = {}
    for folder in names.values():
        counts[folder] = counts.get(folder, 0) + 1
    for asset in assets:
        if counts[names[asset.key]] > 1:  # same-named functions in different files
            names[asset.key] += "-" + hashlib.sha1(asset.key.encode("utf-8")).hexdigest()[:8]
    return names


def _check_dimensions(asset: Asset, upstreams: Mapping[str, str]) -> None:
    clash = sorted({d.name for d in asset.dimensions} & set(upstreams))
    if clash:
        raise PlanError(f"asset {asset.label!r}: {clash[0]!r} is both an input and a partition dimension")
    # Keys join escaped segments, so two combinations share a key only if some dimension
    # has two values with one segment: checking each dimension checks every combination.
    for dim in asset.dimensions:
        seen: dict[str, str] = {}
        for text, segment in zip(dim.texts, dim.segments()):
            if segment in seen:
                what = "the same value twice" if seen[segment] == text else "two values with one partition key"
                raise PlanError(
                    f"asset {asset.label!r} ({asset.where}): dimension {dim.name!r} has {what}: "
                    f"{seen[segment]} and {text} (key {segment!r})"
                )
            seen[segment] = text


def _previous_dimension(asset: Asset, parameter: str, upstream: Asset) -> str:
    """The one dimension of time windows along which `asset` reads `upstream`'s previous window."""
    mine = {d.name: d for d in asset.dimensions}
    windowed = [d.name for d in upstream.dimensions if d.name in mine and d.windowed and mine[d.name].windowed]
    where = (f"asset {asset.label!r} ({asset.where}): input {parameter!r} reads the previous window of "
             f"{upstream.label!r}")
    if not windowed:
        raise PlanError(f"{where}, but they share no dimension of time windows (daily, weekly, monthly)")
    if len(windowed) > 1:
        raise PlanError(f"{where}, but they share several dimensions of time windows ({', '.join(windowed)})")
    return windowed[0]


def build_graph(document: Mapping) -> Graph:
    """The assets of a document in dependency order, or PlanError before anything runs."""
    assets = assets_from_document(document)
    upstreams, earlier = _resolve(assets, References.of_document(document, assets))
    ordered = _dependency_order(assets, upstreams, earlier)
    by_key = {asset.key: asset for asset in assets}
    previous = {}
    for asset in ordered:
        _check_dimensions(asset, upstreams[asset.key])
        if asset.key in earlier:
            previous[asset.key] = {
                p: _previous_dimension(asset, p, by_key[upstreams[asset.key][p]]) for p in sorted(earlier[asset.key])
            }
    return Graph(ordered, {a.key: upstreams[a.key] for a in ordered}, _folders(ordered), previous)


def expand(graph: Graph) -> Plan:
    """One job per asset and partition; time and memory linear in the number of jobs."""
    # Millions of small acyclic objects: the cycle collector would rescan them all, again
    # and again, as they accumulate.
    enabled = gc.isenabled()
    gc.disable()
    try:
        return _expand(graph)
    finally:
        if enabled:
            gc.enable()


# What one job receives of one input: (mode, upstream job ids, the mapping's keys, the ids as a
# set). Made once per upstream job or slice, shared by every dependant job that reads it.
_NO_SLICE = ("mapping", (), (), frozenset())  # an upstream with an empty dimension of its own
_NO_WINDOW = ("value", (), None, frozenset())  # the first window: there is none before it


def _lookup_key(positions: Sequence[int]) -> Callable[[tuple], object]:
    """What a job's values are looked up by: the value itself at one position, else the tuple."""
    return operator.itemgetter(*positions)


def _slices(upstream: Asset, upstream_jobs: Sequence[Job], shared: Sequence[str]) -> dict:
    """`upstream`'s jobs by their values in the `shared` dimensions (in its dimension order; a
    lone value by itself): what a job with those values receives."""
    names = [d.name for d in upstream.dimensions]
    at = tuple(names.index(n) for n in shared)
    key_of = _lookup_key(at)
    if len(at) == len(names):
        return {key_of(job.values): ("value", (job.id,), None, frozenset((job.id,))) for job in upstream_jobs}
    rest = tuple(i for i in range(len(names)) if i not in at)
    segment = [dict(zip(d.texts, d.segments())) for d in upstream.dimensions]
    grouped: dict = {}
    for job in upstream_jobs:
        values = job.values
        ids, keys = grouped.setdefault(key_of(values), ([], []))
        ids.append(job.id)
        keys.append("|".join(segment[i][values[i]] for i in rest))
    return {k: ("mapping", tuple(ids), tuple(keys), frozenset(ids)) for k, (ids, keys) in grouped.items()}


def _window_before(asset: Asset, upstream: Asset, name: str) -> dict[str, str | None]:
    """For each of `asset`'s values in the window dimension `name`, the value of `upstream`'s
    latest window that starts before it (None: it has none); once per value, not per job."""
    ours = next(d for d in asset.dimensions if d.name == name)
    theirs = next(d for d in upstream.dimensions if d.name == name)
    starts = sorted(zip(theirs.starts, theirs.texts))
    firsts = [start for start, _ in starts]
    before = {}
    for text, start in zip(ours.texts, ours.starts):
        at = bisect.bisect_left(firsts, start)
        before[text] = starts[at - 1][1] if at else None
    return before


def _window_after(before: Mapping[str, str | None]) -> dict[str, list[str]]:
    """The windows that read each window as the one before them."""
    after: dict[str, list[str]] = {}
    for ours, theirs in before.items():
        if theirs is not None:
            after.setdefault(theirs, []).append(ours)
    return after


def _shifted(slices: Mapping, at: int | None, after: Mapping[str, list[str]]) -> dict:
    """`slices` re-keyed by the window that reads each as the one before it, so that a job
    finds its previous window by its own values (`at`: where the window is in a tuple key,
    None for a lone value)."""
    out = {}
    for key, entry in slices.items():
        if at is None:
            for ours in after.get(key, ()):
                out[ours] = entry
        else:
            for ours in after.get(key[at], ()):
                out[key[:at] + (ours,) + key[at + 1 :]] = entry
    return out


def _check_shared(asset: Asset, upstream: Asset, shared: Sequence[str]) -> None:
    """Every value `asset` has in a dimension it shares with `upstream` is one `upstream` has
    too (its jobs are every combination of its values, so each of `asset`'s finds its own)."""
    theirs = {d.name: d for d in upstream.dimensions}
    for dim in asset.dimensions:
        if dim.name not in shared:  # the window dimension of a previous window is not matched
            continue
        known = set(theirs[dim.name].texts)
        missing = [t for t in dim.texts if t not in known]
        if missing:
            raise PlanError(
                f"asset {asset.label!r} ({asset.where}): upstream {upstream.label!r} has no matching partition "
                f"for {dim.name} = {missing[0]}; its {dim.name} values, closest first: "
                + ", ".join(_closest_first(missing[0], list(theirs[dim.name].texts))[:_LISTED])
            )


def _expand(graph: Graph) -> Plan:
    jobs: list[Job] = []
    jobs_of: dict[str, list[Job]] = {}
    # (upstream key, shared dimensions) -> its jobs by their values in those dimensions; built
    # once, looked up by every dependant job
    slices_of: dict[tuple[str, tuple[str, ...]], dict] = {}
    by_key = graph.by_key()
    for asset in graph.assets:
        fixed = []  # inputs that are the same for every job of the asset
        lookups = []  # (parameter, upstream key, the key a job looks up by, slices, if none found)
        dim_pos = {d.name: i for i, d in enumerate(asset.dimensions)}
        earlier = graph.previous.get(asset.key, {})
        # reading our own previous window: (where the window is, the windows that read each,
        # our jobs by the values of the job that reads each, filled as they are made)
        chain = None
        for parameter, upstream_key in sorted(graph.upstreams[asset.key].items()):
            upstream = by_key[upstream_key]
            shared = shared_dimensions(asset, upstream)
            window = earlier.get(parameter)
            if upstream_key == asset.key:
                own: dict = {}
                chain = (dim_pos[window], _window_after(_window_before(asset, asset, window)), own)
                lookups.append((parameter, upstream_key, _lookup_key(range(len(dim_pos))), own, _NO_WINDOW))
                continue
            upstream_jobs = jobs_of[upstream_key]
            if not upstream.partitioned:
                fixed.append(InputSpec(parameter, upstream_key, "value", (upstream_jobs[0].id,)))
            elif not shared:
                fixed.append(InputSpec(parameter, upstream_key, "mapping", tuple(j.id for j in upstream_jobs)))
            else:
                _check_shared(asset, upstream, [n for n in shared if n != window])
                slices = slices_of.get((upstream_key, shared))
                if slices is None:
                    slices = slices_of[(upstream_key, shared)] = _slices(upstream, upstream_jobs, shared)
                missing = _NO_SLICE
                if window is not None:
                    at = shared.index(window) if len(shared) > 1 else None
                    slices = _shifted(slices, at, _window_after(_window_before(asset, upstream, window)))
                    missing = _NO_WINDOW
                lookups.append((parameter, upstream_key, _lookup_key([dim_pos[n] for n in shared]), slices, missing))
        made = []
        folders: set[str] = set()
        fixed_inputs = tuple(fixed)
        fixed_depends = frozenset(i for s in fixed for i in s.jobs)
        # Each value's key segment once per dimension, not once per combination.
        pairs = [tuple(zip(d.texts, d.segments())) for d in asset.dimensions]
        if chain is not None:  # each window made before the windows that read it
            at = chain[0]
            order = sorted(range(len(pairs[at])), key=asset.dimensions[at].starts.__getitem__)
            pairs[at] = tuple(pairs[at][i] for i in order)
        combos = itertools.product(*pairs) if asset.dimensions else [()]
        for combo in combos:
            values = tuple(text for text, _ in combo)
            key = "|".join(segment for _, segment in combo) if asset.dimensions else None
            job = Job(len(jobs), asset, values, key)
            if lookups:
                inputs = list(fixed_inputs)
                depends = [fixed_depends]
                for parameter, upstream_key, key_of, slices, missing in lookups:
                    mode, ids, keys, needed = slices.get(key_of(values), missing)
                    inputs.append(InputSpec(parameter, upstream_key, mode, ids, keys))
                    depends.append(needed)
                job.inputs = tuple(inputs)
                # A slice's set is shared by the jobs that read it, not copied into each.
                job.depends = depends[1] if len(depends) == 2 and not fixed_depends else frozenset().union(*depends)
            else:
                job.inputs, job.depends = fixed_inputs, fixed_depends
            if chain is not None:  # the windows that read this one as the one before them
                at, after, own = chain
                readers = after.get(values[at])
                if readers:
                    entry = ("value", (job.id,), None, frozenset((job.id,)))
                    for reader in readers:
                        own[reader if len(values) == 1 else values[:at] + (reader,) + values[at + 1 :]] = entry
            if key is not None:
                folder = safe_segment(key)
                if folder in folders:
                    raise PlanError(f"asset {asset.label!r}: two partitions share the folder {folder!r}")
                folders.add(folder)
            jobs.append(job)
            made.append(job)
        jobs_of[asset.key] = made
    return Plan(graph.assets, graph.upstreams, graph.folders, graph.previous, jobs)


def build_plan(document: Mapping) -> Plan:
    """Turns a document into jobs, or raises PlanError before anything runs."""
    return expand(build_graph(document))

