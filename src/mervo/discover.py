"""The project stub: `python -m mervo.discover MODULE [MODULE ...]` prints the project document."""

from __future__ import annotations

import argparse
import ast
import difflib
import importlib
import importlib.util
import inspect
import json
import linecache
import os
import pkgutil
import re
import site
import sys
import sysconfig
import textwrap
import tokenize
import traceback
from pathlib import Path

from ._process import PARENT_ENV, end_with_command
from ._stdio import StdoutToStderr, write_document_line
from .extras import POLICY, PolicyError, check_setting

__all__ = ["discover", "main", "module_name"]

_MERVO_DIR = str(Path(__file__).resolve().parent)
_IMPORTLIB_DIR = str(Path(importlib.__file__).resolve().parent)
_DECLARED = "__mervo_fingerprint__"  # set by mervo.fingerprint on an asset's function
# mervo's own code runs the asset, it does not make its value: it is not a library of the project.
_OURS = frozenset({"mervo", "_mervo"})


def _parser():
    parser = argparse.ArgumentParser(
        prog="python -m mervo.discover",
        description="Import the named modules (and the submodules of packages) and print their "
        "assets, sources and import errors as one line of JSON.",
    )
    parser.add_argument("modules", nargs="+", metavar="MODULE", help="a module to import, by its dotted name")
    return parser


def _under(path: str, folder: str) -> bool:
    return path == folder or path.startswith(folder.rstrip(os.sep) + os.sep)


def _resolved(filename) -> str | None:
    """The absolute, resolved path of a real file, else None."""
    if not isinstance(filename, str) or not filename or filename.startswith("<"):
        return None
    try:
        path = Path(filename).resolve()
        return str(path) if path.is_file() else None
    except (OSError, ValueError, RuntimeError):
        return None


def _def_blocks(lines: list[str]) -> dict[int, int] | None:
    """First line (the first decorator's, as in co_firstlineno) -> last line of every def."""
    try:
        tree = ast.parse("".join(lines))
    except (SyntaxError, ValueError):
        return None
    blocks = {}
    for node in ast.walk(tree):
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
            first = min([d.lineno for d in node.decorator_list] + [node.lineno])
            blocks[first] = node.end_lineno
    return blocks


# Import statements as a superset, read from the text (no second parse): `import a.b as c, d`,
# `from .x import (y, z)`. A match inside a string only costs a look-up.
_IMPORT = re.compile(
    r"^[ \t]*(?:from[ \t]+(\.*)[ \t]*([\w.]*)[ \t]+import[ \t]*(\([^)]*\)|[^\n#;]*)|import[ \t]+([^\n#;]*))",
    re.MULTILINE,
)
_AS = re.compile(r"\s+as\s+")
_DOTTED = re.compile(r"[^\W\d]\w*(?:\.[^\W\d]\w*)*")


def _imported_names(text: str, name: str, package: bool) -> list[str]:
    """Absolute names of the modules a module's text may import (and of names it takes from
    them, which may be submodules)."""
    base = name if package else name.rpartition(".")[0]
    out = []
    for level, module, names, plain in _IMPORT.findall(text):
        if plain:
            out += [d for d in (_AS.split(part.strip())[0] for part in plain.split(",")) if _DOTTED.fullmatch(d)]
            continue
        if level:
            parts = base.split(".") if base else []
            if len(level) - 1 >= len(parts):
                continue
            anchor = ".".join(parts[: len(parts) - (len(level) - 1)])
            module = f"{anchor}.{module}" if module else anchor
        if not _DOTTED.fullmatch(module):
            continue
        out.append(module)
        for part in names.strip().strip("()").split(","):
            item = _AS.split(part.strip())[0]
            if item.isidentifier():
                out.append(f"{module}.{item}")
    return out


def _marked(function, attribute: str):
    """What a decorator stacked with @asset set on the function itself (not inherited), or None."""
    try:
        return vars(function).get(attribute)
    except TypeError:  # no __dict__
        return None


def _declared(function) -> dict | None:
    """What an asset's function adds to its fingerprint (``mervo.fingerprint``), checked."""
    spec = _marked(function, _DECLARED)
    if spec is None:
        return None
    files = spec.get("files") if isinstance(spec, dict) else None
    version = spec.get("version") if isinstance(spec, dict) else None
    env = spec.get("env", []) if isinstance(spec, dict) else None
    if not all(isinstance(v, list) and all(isinstance(f, str) for f in v) for v in (files, env)) or not (
        version is None or isinstance(version, str)
    ):
        raise TypeError(f"{_DECLARED} is not what mervo.fingerprint() sets: {spec!r:.200}")
    declared = {"files": list(files), "version": version}
    if env:
        declared["env"] = list(env)
    return declared


def _policy(function) -> dict | None:
    """How an asset's jobs run (``mervo.policy``), checked; None when not declared."""
    spec = _marked(function, POLICY)
    if spec is None:
        return None
    try:
        return {name: check_setting(name, value) for name, value in spec.items()}
    except (AttributeError, KeyError, PolicyError):
        raise TypeError(f"{POLICY} is not what mervo.policy() sets: {spec!r:.200}") from None


def _exception_text(exc: BaseException) -> str:
    try:
        detail = str(exc)
    except BaseException:  # noqa: B036 - a hostile __str__ must not end discovery
        detail = "<exception str() failed>"
    return f"{type(exc).__qualname__}: {detail}"


class _Frames:
    """Tells the user's frames from the machinery's, so errors point at the user's code."""

    def __init__(self):
        paths = sysconfig.get_paths()
        def resolved(*keys: str) -> set[str]:
            return {str(Path(paths[k]).resolve()) for k in keys if k in paths}

        self.library = resolved("stdlib", "platstdlib", "purelib", "platlib")
        self.stdlib = resolved("stdlib", "platstdlib")
        sites = list(site.getsitepackages()) if hasattr(site, "getsitepackages") else []
        sites += [site.getusersitepackages()] if site.ENABLE_USER_SITE else []
        self.sites = {str(Path(p).resolve()) for p in sites} | resolved("purelib", "platlib")

    def installed(self, path: str) -> bool:
        """Whether a resolved file belongs to installed code: site-packages (any folder of that
        name, e.g. a --target install) or the standard library."""
        parts = Path(path).parts
        return ("site-packages" in parts or "dist-packages" in parts or any(_under(path, s) for s in self.sites)
                or any(_under(path, s) for s in self.stdlib))

    def in_stdlib(self, path: str) -> bool:
        parts = Path(path).parts
        return not ("site-packages" in parts or "dist-packages" in parts or any(_under(path, s) for s in self.sites)) \
            and any(_under(path, s) for s in self.stdlib)

    @staticmethod
    def machinery(filename: str) -> bool:
        if filename.startswith("<frozen importlib"):
            return True
        path = _resolved(filename)
        return path is not None and (_under(path, _IMPORTLIB_DIR) or _under(path, _MERVO_DIR))

    def user_frame(self, tb) -> tuple[str | None, int | None]:
        """The innermost frame in the user's own files; failing that, in any real file
        (a library the user called) that is not the import machinery."""
        fallback = (None, None)
        for frame in reversed(traceback.extract_tb(tb)):
            if self.machinery(frame.filename):
                continue
            path = _resolved(frame.filename)
            if path is None:
                continue
            if not any(_under(path, lib) for lib in self.library):
                return path, frame.lineno
            if fallback == (None, None):
                fallback = (path, frame.lineno)
        return fallback

    def format(self, exc: BaseException) -> str:
        """The traceback without the import machinery's frames."""
        te = traceback.TracebackException(type(exc), exc, exc.__traceback__)
        seen = set()
        pending = [te]
        while pending:
            item = pending.pop()
            if id(item) in seen:
                continue
            seen.add(id(item))
            item.stack = traceback.StackSummary.from_list(
                [frame for frame in item.stack if not self.machinery(frame.filename)]
            )
            pending.extend(x for x in (item.__cause__, item.__context__) if x is not None)
        return "".join(te.format())


def _close_module(missing: str) -> str | None:
    """An importable module name close to `missing`: a top-level module of the current folder
    or sys.path[0], or a submodule of its (importable) parent package."""
    parent, _, _ = missing.rpartition(".")
    if parent:
        package = sys.modules.get(parent)
        path = getattr(package, "__path__", None)
        if path is None:
            return None
        names = [info.name for info in pkgutil.iter_modules(path, parent + ".")]
    else:
        folders = {os.getcwd(), os.path.abspath(sys.path[0]) if sys.path else os.getcwd()}
        names = [info.name for info in pkgutil.iter_modules(sorted(folders))]
    close = difflib.get_close_matches(missing, names, n=1)
    return close[0] if close else None


def _return_type(signature) -> str | None:
    annotation = signature.return_annotation
    if annotation is inspect.Signature.empty:
        return None
    return annotation.__name__ if isinstance(annotation, type) else str(annotation)


# What the decorator raises for an input that is neither an asset nor a reference string.
_NOT_AN_INPUT = "inputs values must be @asset-decorated functions or asset ref strings"


def _shown_place(file: str, line: int | None) -> str:
    try:
        relative = os.path.relpath(file)
    except (ValueError, OSError):
        relative = os.pardir
    place = file if relative.startswith(os.pardir) else relative
    return f"{place}:{line}" if line else place


def _lookup(node, frame):
    """The value of a name or dotted name as the frame sees it; nothing else is evaluated."""
    if isinstance(node, ast.Constant):
        return node.value
    if isinstance(node, ast.Name):
        for scope in (frame.f_locals, frame.f_globals, frame.f_builtins):
            if node.id in scope:
                return scope[node.id]
    elif isinstance(node, ast.Attribute):
        return getattr(_lookup(node.value, frame), node.attr)
    raise LookupError(node)


def _input_problem(exc: BaseException, frames: "_Frames"):
    """For the decorator's refusal of an input, which input of which asset it was, and what was
    given instead, read from the user's source line and frame: (message, file, line) or None."""
    if type(exc) is not TypeError or str(exc) != _NOT_AN_INPUT:
        return None
    tb = exc.__traceback__
    while tb is not None and tb.tb_next is not None:
        tb = tb.tb_next
    if tb is None or frames.machinery(tb.tb_frame.f_code.co_filename):
        return None
    frame, line = tb.tb_frame, tb.tb_lineno
    file = _resolved(frame.f_code.co_filename)
    try:
        tree = ast.parse("".join(linecache.getlines(frame.f_code.co_filename)))
    except (SyntaxError, ValueError):
        return None
    calls = [n for n in ast.walk(tree) if isinstance(n, ast.Call) and n.lineno <= line <= n.end_lineno
             and any(k.arg == "inputs" for k in n.keywords)]  # fmt: skip
    if file is None or not calls:
        return None
    call = min(calls, key=lambda n: n.end_lineno - n.lineno)
    options = {k.arg: k.value for k in call.keywords}
    try:
        given = options["inputs"]
        if isinstance(given, ast.Dict):
            pairs = [(_lookup(k, frame), _lookup(v, frame)) for k, v in zip(given.keys, given.values)]
        else:
            pairs = list(_lookup(given, frame).items())
    except Exception:
        return None
    bad = next(((k, v) for k, v in pairs if not isinstance(v, str) and not _Discovery.is_asset(v)), None)
    if bad is None:
        return None
    parameter, value = bad
    if inspect.isfunction(value):
        defined = _resolved(value.__code__.co_filename)
        place = f" ({_shown_place(defined, value.__code__.co_firstlineno)})" if defined else ""
        what = f"the function {value.__name__}{place}, which is not an asset: decorate it with @asset()"
    else:
        what = f"{type(value).__name__} {value!r:.60}, which is neither an asset nor an asset's name"
    owner = next((f for f in ast.walk(tree) if isinstance(f, (ast.FunctionDef, ast.AsyncFunctionDef))
                  and any(call in ast.walk(d) for d in f.decorator_list)), None)  # fmt: skip
    name = options.get("name")
    if isinstance(name, ast.Constant) and isinstance(name.value, str):
        label = name.value
    elif owner is not None:
        label = f"{frame.f_globals.get('__name__')}.{owner.name}"
    else:
        label = None
    subject = f"asset {label!r}: " if label else ""
    return f"{subject}input {parameter!r} is {what}", file, call.lineno


def _reject_constant(text):
    raise ValueError(f"{text} is not JSON")


class _Discovery:
    def __init__(self):
        self.frames = _Frames()
        self.modules: list[dict] = []
        self.sources: dict[str, str] = {}
        self.errors: list[dict] = []
        self.assets: list[dict] = []
        self.done: set[str] = set()
        self.walked_paths: set[str] = set()
        # The objects themselves are kept so that no id is reused while discovery runs
        # (a module __getattr__ may hand out a fresh object on every read).
        self.found: dict[int, object] = {}
        self.resolved: dict[str, str] = {}
        self.blocks: dict[str, dict[int, int] | None] = {}  # file -> first line -> last line
        self.declared: dict[str, dict] = {}  # "module:attribute" -> what mervo.fingerprint declared

    def document(self) -> dict:
        return {"modules": self.modules, "sources": self.sources, "errors": self.errors, "assets": self.assets,
                "project": _ProjectScan(self).run()}

    # -- errors

    def error(self, module: str, exc: BaseException, prefix: str = "", where=None) -> None:
        declared = _input_problem(exc, self.frames) if where is None else None
        if isinstance(exc, PolicyError) and where is None:  # a bad value for a run control: its line says it all
            declared = (str(exc), *self.frames.user_frame(exc.__traceback__))
        if declared is not None:  # said in full: a traceback into the decorator adds nothing
            text, file, line = declared
            self.errors.append({"module": module, "error": text, "file": file, "line": line, "traceback": ""})
            return
        file, line = where if where is not None else self.frames.user_frame(exc.__traceback__)
        text = _exception_text(exc)
        if isinstance(exc, SyntaxError) and where is None:
            path = _resolved(exc.filename)
            if path is not None:
                file, line = path, exc.lineno
        elif isinstance(exc, ModuleNotFoundError) and file is None and isinstance(exc.name, str):
            if module == exc.name or module.startswith(exc.name + "."):
                hint = _close_module(exc.name)
                if hint is not None:
                    text += f" (did you mean {hint!r}?)"
        self.errors.append({
            "module": module,
            "error": prefix + text,
            "file": file,
            "line": line,
            "traceback": self.frames.format(exc),
        })

    # -- modules

    def visit(self, name: str) -> None:
        if name in self.done:
            return
        self.done.add(name)
        try:
            module = importlib.import_module(name)
        except BaseException as exc:  # noqa: B036 - SystemExit and KeyboardInterrupt are module errors too
            self.error(name, exc)
            return
        module_file = self.module_file(module)
        self.modules.append({"name": name, "file": module_file})
        try:
            self.collect(name, module, module_file)
            search_path = self.package_path(module)
        except BaseException as exc:  # noqa: B036
            self.error(name, exc)
            return
        if search_path is not None:
            self.walk(name, search_path)

    def walk(self, name: str, search_path: list[str]) -> None:
        # pkgutil.walk_packages would import each subpackage a second time after a failed
        # import (running its code twice) and lets BaseException escape mid-walk; the same
        # order is kept here with each submodule imported once, by visit().
        fresh = [p for p in search_path if p not in self.walked_paths]
        self.walked_paths.update(fresh)
        try:
            infos = list(pkgutil.iter_modules(fresh, name + "."))
        except Exception as exc:
            self.error(name, exc)
            return
        for info in infos:
            # Importing a package's __main__ would run the program it starts.
            if info.name.rpartition(".")[2] != "__main__":
                self.visit(info.name)

    @staticmethod
    def package_path(module) -> list[str] | None:
        path = getattr(module, "__dict__", {}).get("__path__")
        if path is None:
            return None
        return [p for p in path if isinstance(p, str)]

    @staticmethod
    def module_file(module) -> str | None:
        try:
            file = inspect.getsourcefile(module)
        except Exception:
            file = None
        if file is None:
            file = getattr(module, "__dict__", {}).get("__file__")
        return _resolved(file)

    # -- assets

    def collect(self, name: str, module, module_file: str | None) -> None:
        for attribute, value in inspect.getmembers(module):
            if id(value) in self.found or not self.is_asset(value):
                continue
            self.found[id(value)] = value
            try:
                record = self.record(name, attribute, value)
                declared = _declared(self.original(value))
                policy = _policy(self.original(value))
            except Exception as exc:
                self.error(name, exc, prefix=f"asset {attribute!r}: ", where=self.where(value))
                continue
            if policy:
                record["policy"] = policy
            self.assets.append(record)
            if declared is not None:
                self.declared[f"{name}:{attribute}"] = declared
            for path in (record["file_path"], module_file):
                if path and path not in self.sources:
                    text = self.read_source(path)
                    if text is not None:
                        self.sources[path] = text

    @staticmethod
    def is_asset(value) -> bool:
        try:
            kind = value.__mervo_kind__
        except Exception:
            return False
        return isinstance(kind, str) and str.__eq__(kind, "asset") is True

    @staticmethod
    def original(value):
        try:
            return value.__mervo_original__
        except Exception:
            return value

    def where(self, value) -> tuple[str | None, int | None]:
        """Where an asset whose record failed is defined, as far as that can be told."""
        function = self.original(value)
        try:
            path = _resolved(inspect.getsourcefile(function))
        except Exception:
            return None, None
        code = getattr(function, "__code__", None)
        return path, getattr(code, "co_firstlineno", None) if path else None

    def record(self, module_name: str, attribute: str, value) -> dict:
        metadata = json.loads(json.dumps(value.__mervo_metadata__), parse_constant=_reject_constant)
        function = self.original(value)
        # inspect.getsource is "".join of these lines; the line number comes with them.
        lines, first_line = self.source_lines(function)
        source = textwrap.dedent("".join(lines)).strip() + "\n"
        function_name = function.__name__
        if not isinstance(function_name, str):
            raise TypeError(f"__name__ is a {type(function_name).__name__}, not a str")
        try:
            found = inspect.getsourcefile(function)
        except Exception:
            file_path = ""
        else:
            # None (no file on disk, no loader) fails here as it does in the inspection record.
            file_path = self.resolve(found)
        try:
            signature = inspect.signature(function)
        except Exception:
            signature = None
        parameters = None
        if signature is not None:
            parameters = [
                {"name": p.name, "kind": p.kind.name, "default": p.default is not p.empty}
                for p in signature.parameters.values()
            ]
        return {
            "module_path": module_name,
            "attribute": attribute,
            "function_name": function_name,
            "file_path": file_path,
            "line": first_line if file_path and first_line > 0 else None,
            "function_source": source,
            "decorator_metadata": metadata,
            "return_type": _return_type(signature) if signature is not None else None,
            "parameters": parameters,
        }

    def source_lines(self, function) -> tuple[list[str], int]:
        """inspect.getsourcelines, from one parse per file: tokenising each function's block
        apart made discovery quadratic in practice for modules with thousands of assets."""
        code = getattr(function, "__code__", None)
        filename = getattr(code, "co_filename", None)
        if isinstance(filename, str) and type(function).__name__ == "function" and function.__name__ != "<lambda>":
            if filename not in self.blocks:
                self.blocks[filename] = _def_blocks(linecache.getlines(filename))
            blocks = self.blocks[filename]
            end = blocks.get(code.co_firstlineno) if blocks else None
            if end is not None:
                lines = linecache.getlines(filename)
                return lines[code.co_firstlineno - 1 : end], code.co_firstlineno
        return inspect.getsourcelines(function)

    def resolve(self, found) -> str:
        # One resolution per file name: a large module has thousands of assets in one file.
        if not isinstance(found, str):
            return str(Path(found).resolve())
        path = self.resolved.get(found)
        if path is None:
            path = self.resolved[found] = str(Path(found).resolve())
        return path

    @staticmethod
    def read_source(path: str) -> str | None:
        try:
            with tokenize.open(path) as source:  # honours the encoding declaration
                return source.read()
        except (OSError, SyntaxError, UnicodeDecodeError):
            text = "".join(linecache.getlines(path))
            return text or None


class _ProjectScan:
    """The project's own modules (files outside the standard library and site-packages) that the
    discovered modules import, transitively, and the libraries (third-party top-level packages)
    they import, by distribution name and version.

    Imports are read from the texts, so that one made inside a function counts too; a project
    module not imported yet is found without importing it when its package is already loaded.
    """

    def __init__(self, discovery: "_Discovery"):
        self.discovery = discovery
        self.frames = discovery.frames
        self.modules: dict[str, str] = {}
        self.libraries: dict[str, str | None] = {}
        self.kinds: dict[str, str] = {}  # top-level name -> project, stdlib, library or missing
        self.by_folder: dict[str, dict[str, str]] = {}

    def run(self) -> dict:
        pending = [m["name"] for m in self.discovery.modules]
        seen = set()
        while pending:
            name = pending.pop()
            if name in seen:
                continue
            seen.add(name)
            file = self.project_file(name)
            if file is None:
                continue
            self.modules[name] = file
            text = self.discovery.sources.get(file)
            if text is None:
                text = self.discovery.read_source(file)
                if text is None:
                    continue
                self.discovery.sources[file] = text
            package = os.path.basename(file).startswith("__init__.")
            for candidate in _imported_names(text, name, package):
                top = candidate.partition(".")[0]
                kind = self.kind(top)
                if kind == "project":
                    pending.append(candidate)
                elif kind in ("library", "missing") and top not in self.libraries:
                    self.libraries[top] = self.library(top) if kind == "library" else None
        return {"modules": dict(sorted(self.modules.items())), "libraries": dict(sorted(self.libraries.items())),
                "declared": self.discovery.declared}

    def location(self, name: str) -> str | None:
        """The resolved source file of a module, imported or not (a submodule is only looked up
        when its package is loaded: finding it must not import anything)."""
        module = sys.modules.get(name)
        if module is not None:
            try:
                file = vars(module).get("__file__")
            except TypeError:
                return None
            return _resolved(file) if isinstance(file, str) and file.endswith(".py") else None
        parent = name.rpartition(".")[0]
        if parent and "__path__" not in getattr(sys.modules.get(parent), "__dict__", {}):
            return None
        try:
            spec = importlib.util.find_spec(name)
        except Exception:  # a broken finder or a name that is not a module
            return None
        origin = getattr(spec, "origin", None)
        return _resolved(origin) if isinstance(origin, str) and origin.endswith(".py") else None

    def project_file(self, name: str) -> str | None:
        if name.partition(".")[0] in _OURS:
            return None
        file = self.location(name)
        if file is None or self.frames.installed(file) or _under(file, _MERVO_DIR):
            return None
        return file

    def kind(self, top: str) -> str:
        kind = self.kinds.get(top)
        if kind is not None:
            return kind
        if top in _OURS:
            kind = "ours"
        elif top in sys.builtin_module_names or top in getattr(sys, "stdlib_module_names", ()):
            kind = "stdlib"
        else:
            module = sys.modules.get(top)
            spec = None
            if module is None:
                try:
                    spec = importlib.util.find_spec(top)
                except Exception:
                    spec = None
            if module is None and spec is None:
                kind = "missing"
            else:
                where = self.where(module, spec)
                if where is None:
                    kind = "library"  # a built-in or frozen module of another kind: counted by version if any
                elif not self.frames.installed(where):
                    kind = "project"
                else:
                    kind = "stdlib" if self.frames.in_stdlib(where) else "library"
        self.kinds[top] = kind
        return kind

    @staticmethod
    def where(module, spec) -> str | None:
        """The resolved file, or first package folder, of a top-level module."""
        if module is not None:
            try:
                namespace = vars(module)
            except TypeError:
                return None
            file, path = namespace.get("__file__"), namespace.get("__path__")
        else:
            file = spec.origin if spec.has_location else None
            path = spec.submodule_search_locations
        if isinstance(file, str):
            return _resolved(file)
        for folder in list(path or ())[:1]:
            if isinstance(folder, str):
                return str(Path(folder).resolve())
        return None

    def library(self, top: str) -> str:
        """`distribution version` of the installed distribution that provides `top`."""
        from importlib import metadata

        try:
            dist = metadata.distribution(top)  # the usual case: named as it is imported
        except Exception:
            dist = None
        if dist is None:
            where = self.where(sys.modules.get(top), None) if top in sys.modules else None
            if where is None:
                try:
                    where = self.where(None, importlib.util.find_spec(top))
                except Exception:
                    where = None
            if where is not None:
                path = Path(where)
                folder = path.parent.parent if path.name.startswith("__init__.") else path.parent
                dist = self.in_folder(str(folder)).get(top)
        if dist is None:
            return "unknown version"
        try:
            return f"{dist.metadata['Name']} {dist.version}"
        except Exception:
            return "unknown version"

    def in_folder(self, folder: str) -> dict:
        """Top-level name -> distribution, for the distributions installed in one folder."""
        found = self.by_folder.get(folder)
        if found is None:
            from importlib import metadata

            found = self.by_folder[folder] = {}
            try:
                dists = list(metadata.distributions(path=[folder]))
            except Exception:
                dists = []
            for dist in dists:
                try:
                    text = dist.read_text("top_level.txt")
                    names = text.split() if text else {
                        f.parts[0].partition(".")[0] for f in dist.files or () if f.parts}
                except Exception:
                    continue
                for name in names:
                    found.setdefault(name, dist)
        return found


def looks_like_path(text: str) -> bool:
    return "/" in text or os.sep in text or text.endswith(".py")


def module_name(text: str, cwd: str | None = None) -> str:
    """The dotted name of the module or package at path `text` (`sales.py`, `./sales.py`,
    `pkg/`, `pkg/mod.py`, `pkg/__init__.py`) under the folder mervo runs in; a name is
    returned as it is. ValueError, saying what to give instead, for a path that is no module
    there."""
    if not looks_like_path(text):
        return text
    cwd = os.path.abspath(cwd or os.getcwd())
    path = os.path.normpath(os.path.join(cwd, text))
    if os.path.isfile(path):
        stem, suffix = os.path.splitext(path)
        if suffix != ".py":
            raise ValueError(f"{text}: not a Python file; give a module by its dotted name "
                             "(e.g. `sales` for ./sales.py)")
        path = os.path.dirname(path) if os.path.basename(stem) == "__init__" else stem
    elif not os.path.isdir(path):
        hint = f"; for module {text[:-3]!r}, give {text[:-3]}" if text.endswith(".py") and "/" not in text else ""
        raise ValueError(f"{text}: no such file or folder{hint}")
    relative = os.path.relpath(path, cwd)
    parts = relative.split(os.sep)
    if relative != os.curdir and ".." not in parts and all(p.isidentifier() for p in parts):
        return ".".join(parts)
    # Outside the current folder, or not a dotted name from it: the folder to run from is
    # the first one up that is not a package.
    top, parts = os.path.dirname(path), [os.path.basename(path)]
    while os.path.isfile(os.path.join(top, "__init__.py")) and os.path.dirname(top) != top:
        top, parts = os.path.dirname(top), [os.path.basename(top), *parts]
    name = ".".join(parts)
    if not all(p.isidentifier() for p in parts):
        raise ValueError(f"{text}: {name!r} cannot be imported by name (a module's name is a Python identifier)")
    from ._text import shell_word

    where = "the current folder" if top == cwd else top
    return_to = "" if top == cwd else f"`cd {shell_word(top)}` and "
    raise ValueError(f"{text}: mervo imports modules by name from the folder it runs in; "
                     f"{return_to}give {name} (module {name!r} in {where})")


def discover(modules: list[str]) -> dict:
    """Imports `modules` (and every submodule of a package among them) and returns the
    project document: modules imported, source texts, import errors, assets, and the project
    (its own modules, the libraries they import, what assets add to their fingerprints)."""
    if isinstance(modules, str) or not all(isinstance(m, str) for m in modules):
        raise TypeError("modules must be a list of module names")
    state = _Discovery()
    for name in modules:
        state.visit(name)
    return state.document()


def main(argv=None) -> int:
    args = _parser().parse_args(argv)
    parent = os.environ.pop(PARENT_ENV, None)
    if parent is not None:  # the command's: nothing the import starts outlives it
        end_with_command(int(parent))
    with StdoutToStderr():
        document = discover(args.modules)
    write_document_line(json.dumps(document, ensure_ascii=False))
    return 0


if __name__ == "__main__":
    sys.exit(main())
