"""How a value is written and read: the built-in formats and serializer plugins.

Imported by every worker, so it imports little until a format needs it.
"""

from __future__ import annotations

import importlib
import json
import os
import sys
from collections.abc import Callable, Mapping
from pathlib import Path

from ._fs import write_file

__all__ = [
    "Format",
    "FormatError",
    "MissingDependency",
    "PluginError",
    "UnknownFormat",
    "UnstorableValue",
    "get_format",
    "known_formats",
    "load_inputs",
    "suggest_format",
    "unstorable_message",
]

PLUGIN_GROUP = "mervo.serializers"

# The schema metadata key that says whether a parquet file came from a DataFrame or a Table:
# the file must describe itself, since a downstream job only gets its path.
_KIND_KEY = b"mervo.kind"


class FormatError(Exception):
    """A format cannot be found, loaded or used."""


class UnknownFormat(FormatError, LookupError):
    """No built-in format or plugin has this name."""

    def __init__(self, name: str, known: list[str]):
        import difflib

        close = difflib.get_close_matches(name, known, n=1)
        hint = f"did you mean {close[0]!r}? " if close else ""
        super().__init__(f"unknown serializer {name!r}; {hint}known serializers: {', '.join(known)}")
        self.name = name
        self.known = known


class PluginError(FormatError):
    """A serializer plugin could not be loaded or does not look like a format."""


class MissingDependency(FormatError, ImportError):
    """A built-in format needs an optional package that is not installed."""


class UnstorableValue(FormatError, TypeError):
    """The chosen format cannot store the value an asset returned."""


class Format:
    """A way to write a value to one file and read it back."""

    def __init__(self, name: str, suffix: str, dump: Callable[[object, Path], None], load: Callable[[Path], object],
                 origin: str = "mervo", any_path: bool = False):
        self._any_path = any_path  # `dump` and `load` take a path as text too: none made per value
        self.name = name
        self.suffix = suffix  # e.g. ".parquet", the value file's
        self._dump = dump
        self._load = load
        self.origin = origin  # the distribution that provides it

    def dump(self, value: object, path: str | os.PathLike) -> None:
        self._dump(value, path if self._any_path else Path(path))

    def load(self, path: str | os.PathLike) -> object:
        return self._load(path if self._any_path else Path(path))

    def __repr__(self) -> str:
        return f"<Format {self.name!r} {self.suffix!r} from {self.origin}>"


# --- built-in formats ---------------------------------------------------------------------------


def _needs(module: str, format_name: str):
    try:
        return importlib.import_module(module)
    except ImportError:
        raise MissingDependency(
            f"the {format_name} format needs {module}, which is not installed: pip install 'mervo[{format_name}]'"
        ) from None


def _loaded(module: str, name: str):
    """`module.name` when that module is already imported; a value of that type cannot exist otherwise."""
    found = sys.modules.get(module)
    return getattr(found, name, None) if found is not None else None


def _is_instance(value: object, module: str, name: str) -> bool:
    cls = _loaded(module, name)
    return cls is not None and isinstance(value, cls)


def _json_dump(value: object, path: str | os.PathLike) -> None:
    # The same text the native writer of JSON assets leaves: json.dumps with every default.
    try:
        text = json.dumps(value)
    except (TypeError, ValueError, RecursionError) as error:
        raise UnstorableValue(str(error)) from error
    write_file(path, text.encode("utf-8"))  # bare calls: fewer pages copied in a job's forked child


def _json_load(path: str | os.PathLike) -> object:
    fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)  # bare calls, as `_json_dump`
    try:
        chunks = []
        while chunk := os.read(fd, 1 << 20):
            chunks.append(chunk)
    finally:
        os.close(fd)
    return json.loads(b"".join(chunks).decode("utf-8"))


def _pickle_dump(value: object, path: Path) -> None:
    import pickle

    with path.open("wb") as sink:
        try:
            pickle.dump(value, sink, protocol=pickle.HIGHEST_PROTOCOL)
        except (pickle.PicklingError, TypeError, AttributeError, RecursionError) as error:
            raise UnstorableValue(str(error)) from error


def _pickle_load(path: Path) -> object:
    import pickle

    with path.open("rb") as source:
        return pickle.load(source)


def _parquet_dump(value: object, path: Path) -> None:
    pa = _needs("pyarrow", "parquet")
    import pyarrow.parquet as pq

    if isinstance(value, pa.Table):
        table, kind = value, b"Table"
    elif _is_instance(value, "pandas", "DataFrame"):
        try:
            table, kind = pa.Table.from_pandas(value), b"DataFrame"
        except (pa.ArrowException, TypeError, ValueError) as error:
            raise UnstorableValue(str(error)) from error
    else:
        raise UnstorableValue("it stores pandas DataFrames and pyarrow Tables")
    metadata = dict(table.schema.metadata or {})
    metadata[_KIND_KEY] = kind
    try:
        pq.write_table(table.replace_schema_metadata(metadata), str(path))
    except (pa.ArrowNotImplementedError, pa.ArrowTypeError) as error:
        raise UnstorableValue(str(error)) from error


def _parquet_load(path: Path) -> object:
    _needs("pyarrow", "parquet")
    import pyarrow.parquet as pq

    table = pq.read_table(str(path), memory_map=True)
    metadata = table.schema.metadata or {}
    kind = metadata.get(_KIND_KEY)
    if kind is None:  # written elsewhere: pandas leaves its own key
        kind = b"DataFrame" if b"pandas" in metadata else b"Table"
    if kind == b"DataFrame":
        return table.to_pandas()
    return table.replace_schema_metadata({k: v for k, v in metadata.items() if k != _KIND_KEY} or None)


def _numpy_dump(value: object, path: Path) -> None:
    np = _needs("numpy", "numpy")
    if not isinstance(value, np.ndarray):
        raise UnstorableValue("it stores numpy arrays")
    if value.dtype.hasobject:
        raise UnstorableValue(f"an array of dtype {value.dtype} holds Python objects, which need pickle")
    # A file object, since numpy.save appends ".npy" to a path that does not end with it.
    with path.open("wb") as sink:
        np.save(sink, value, allow_pickle=False)


def _numpy_load(path: Path) -> object:
    np = _needs("numpy", "numpy")
    return np.load(str(path), allow_pickle=False)


_BUILT_IN = {
    "json": Format("json", ".json", _json_dump, _json_load, any_path=True),
    "pickle": Format("pickle", ".pickle", _pickle_dump, _pickle_load),
    "parquet": Format("parquet", ".parquet", _parquet_dump, _parquet_load),
    "numpy": Format("numpy", ".npy", _numpy_dump, _numpy_load),
}


# --- plugins ------------------------------------------------------------------------------------


def _normalized(name: str) -> str:
    import re

    return re.sub(r"[-_.]+", "-", name).lower()


def _entry_points() -> dict[str, tuple[str, object]]:
    """Format name -> (distribution name, entry point) of every plugin on sys.path.

    Read per distribution, since the entry point itself names its distribution only on 3.10+;
    the first distribution of a name on sys.path wins, as importlib.metadata does.
    """
    from importlib import metadata

    found: dict[str, tuple[str, object]] = {}
    seen = set()
    for dist in metadata.distributions():
        dist_name = dist.metadata["Name"] or "?"
        if _normalized(dist_name) in seen:
            continue
        seen.add(_normalized(dist_name))
        for ep in dist.entry_points:
            if ep.group == PLUGIN_GROUP:
                found.setdefault(ep.name, (dist_name, ep))
    return found


def _load_plugin(name: str, dist_name: str, ep: object) -> Format:
    def broken(reason: str) -> PluginError:
        return PluginError(f"serializer plugin {name!r} from distribution {dist_name!r} is broken: {reason}")

    if name in _BUILT_IN:
        raise broken("the name of a built-in format; the built-in one is used")
    try:
        obj = ep.load()
    except Exception as error:
        raise broken(f"{type(error).__qualname__}: {error}") from error
    missing = [a for a in ("name", "suffix", "dump", "load") if not hasattr(obj, a)]
    if missing:
        raise broken(f"{ep.value} lacks {missing[0]!r} (a format has name, suffix, dump and load)")
    import re

    own_name, suffix, dump, load = obj.name, obj.suffix, obj.dump, obj.load
    if own_name != name:
        raise broken(f"{ep.value} is named {own_name!r}, not {name!r}")
    if not (isinstance(suffix, str) and re.fullmatch(r"\.[A-Za-z0-9][A-Za-z0-9._-]*", suffix)):
        raise broken(f"suffix {suffix!r} is not a file suffix such as '.csv'")
    if not (callable(dump) and callable(load)):
        raise broken(f"{ep.value}.dump and .load must be callable")
    return Format(name, suffix, lambda value, path: dump(value, path), lambda path: load(path), origin=dist_name)


# --- lookup -------------------------------------------------------------------------------------


def known_formats(plugins: dict | None = None) -> list[str]:
    """The built-in format names, then the plugins' (`plugins`: those found already) in name order."""
    plugins = _entry_points() if plugins is None else plugins
    return list(_BUILT_IN) + sorted(n for n in plugins if n not in _BUILT_IN)


def get_format(name: str | None) -> Format:
    """The format of a serializer name; None is json. Plugins are only looked at for other names."""
    if name is None:
        return _BUILT_IN["json"]
    if name in _BUILT_IN:
        return _BUILT_IN[name]
    plugins = _entry_points()
    if name not in plugins:
        raise UnknownFormat(name, known_formats(plugins))
    return _load_plugin(name, *plugins[name])


def suggest_format(value: object) -> str | None:
    """A format that can store `value` when JSON cannot; None when nothing fits."""
    if _is_instance(value, "pandas", "DataFrame") or _is_instance(value, "pyarrow", "Table"):
        return "parquet"
    if _is_instance(value, "numpy", "ndarray") and not value.dtype.hasobject:
        return "numpy"
    import pickle

    try:
        pickle.dumps(value, protocol=pickle.HIGHEST_PROTOCOL)
    except Exception:
        return None
    return "pickle"


def unstorable_message(asset: str, format_name: str, value: object, reason: str = "") -> str:
    """Why an asset's value cannot be written: the asset, the format, the value's type, a way out."""
    text = f"asset {asset}: the {format_name} format cannot store a value of type {type(value).__qualname__}"
    if reason:
        text += f" ({reason})"
    if format_name == "json":
        suggestion = suggest_format(value)
        if suggestion is not None:
            text += f"; try serializer={suggestion!r}"
    return text


# --- upstream values ------------------------------------------------------------------------


def load_inputs(spec: Mapping[str, object]) -> dict[str, object]:
    """Keyword arguments read from upstream files.

    `spec` maps a parameter to {"format": name, "path": file} or to
    {"fan_in": {partition_key: {"format": name, "path": file}, ...}}.
    """
    def one(entry: object, parameter: str) -> object:
        if not (isinstance(entry, Mapping) and isinstance(entry.get("path"), str)):
            raise ValueError(f"input {parameter!r}: expected {{'format': NAME, 'path': FILE}}, got {entry!r}")
        return get_format(entry.get("format")).load(entry["path"])

    kwargs = {}
    for parameter, entry in spec.items():
        if isinstance(entry, Mapping) and "fan_in" in entry:
            kwargs[parameter] = {key: one(part, parameter) for key, part in entry["fan_in"].items()}
        else:
            kwargs[parameter] = one(entry, parameter)
    return kwargs
