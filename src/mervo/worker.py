"""The worker stub: ``python -m mervo.worker MODULE FUNCTION OUTPUT_DIR [KWARGS_JSON | @PATH | -]``.

That form runs the extension's `materialize_asset`. The `mervo` command starts the stub as
``python -m mervo.worker --job PATH`` (or ``--job -``, the job on standard input): a job file
(see `mervo.jobs`) that also names the value format, inputs to read from upstream files, the
files to write and where the value will be shown; `run_job` runs it.
"""

import importlib
import json
import os
import sys

from _mervo import materialize_asset

from ._fs import file_digest, write_file
from ._process import PARENT_ENV, end_with_parent, limit_memory, own_descendants

USAGE = (
    "usage: python -m mervo.worker MODULE FUNCTION OUTPUT_DIR [KWARGS_JSON | @PATH | -]\n"
    "       python -m mervo.worker --job PATH|-"
)


def _keep_traceback(path, exc):
    """The full traceback, chained exceptions included, without our own frame; whether it
    was written."""
    import traceback

    tb = exc.__traceback__
    if tb is not None and tb.tb_next is not None:
        tb = tb.tb_next
    try:
        text = "".join(traceback.format_exception(type(exc), exc, tb))
    except Exception as failure:  # a hostile __str__ must not hide the original failure
        text = f"{type(exc).__qualname__}: <traceback could not be formatted: {failure!r}>\n"
    try:
        with open(path, "w", encoding="utf-8", errors="replace") as sink:
            sink.write(text)
    except OSError:
        return False
    return True


def _debugger_quit(error, asset):
    """What a `breakpoint()` that could not stop comes to: the debugger reads the job's
    standard input, which is no terminal, and quits at once."""
    if type(error).__name__ != "BdbQuit" or type(error).__module__ != "bdb":
        return None
    try:
        if sys.stdin is not None and sys.stdin.isatty():
            return None  # quit by hand, in --debug
    except (OSError, ValueError):
        pass
    return (f"breakpoint() in {asset} cannot stop: jobs run without a terminal; to debug it, run from a "
            f"terminal with --debug (and --select {asset})")


def _path(parts, shown=12):
    """`value["rows"][3]`, with the middle of a very deep path left out."""
    if len(parts) <= shown:
        return "".join(parts)
    half = shown // 2
    return "".join(parts[:half]) + f"[... {len(parts) - 2 * half} levels ...]" + "".join(parts[-half:])


def _json_problem(value, budget=1_000_000):
    """Where in `value` the first thing JSON cannot store is, as `value["rows"][3]["when"] is a
    datetime`; None when not found within `budget` items. Walked with a stack of iterators:
    values nested deeper than the interpreter's recursion limit are the usual suspects."""
    if not isinstance(value, (dict, list, tuple)):
        return None  # the message names the value's type already
    frames = [iter(value.items()) if isinstance(value, dict) else enumerate(value)]
    containers, parts, open_ids = [value], ["value"], {id(value)}
    while frames and budget > 0:
        budget -= 1
        try:
            key, item = next(frames[-1])
        except StopIteration:
            frames.pop()
            open_ids.discard(id(containers.pop()))
            parts.pop()
            continue
        if isinstance(containers[-1], dict) and not (key is None or isinstance(key, (str, int, float))):
            return f"{_path(parts)} has a key of type {type(key).__qualname__}"
        part = f"[{json.dumps(key[:40] + ('...' if len(key) > 40 else ''), ensure_ascii=False)}]" \
            if isinstance(key, str) else f"[{key!r}]"
        if item is None or isinstance(item, (str, int, float)):
            continue
        if not isinstance(item, (dict, list, tuple)):
            return f"{_path(parts + [part])} is a {type(item).__qualname__}"
        if id(item) in open_ids:
            return f"{_path(parts + [part])} holds a value that holds it (a cycle)"
        frames.append(iter(item.items()) if isinstance(item, dict) else enumerate(item))
        containers.append(item)
        open_ids.add(id(item))
        parts.append(part)
    return None


def _failure(error, asset=None, limit=None, whole_in=None):
    """The failure record, as the extension writes it: "{type qualname}: {str(error)}", cut
    to `limit` characters with a marker naming `whole_in`, the file that keeps all of it."""
    from ._fs import trim_text

    try:
        text = _debugger_quit(error, asset) or str(error)
    except Exception:
        text = "<exception str() failed>"
    message = f"{type(error).__qualname__}: {text}"
    if limit:
        message = trim_text(message, limit, whole_in)
    # Lone surrogates cannot be written as UTF-8; the extension replaces each with U+FFFD.
    message = "".join("\ufffd" if "\ud800" <= c <= "\udfff" else c for c in message)
    return {"error": message, "error_type": type(error).__name__, "ok": False}


# The extension's form: keys in byte order, no spaces, UTF-8 unescaped, no newline. Made once
# (json.dumps with options makes an encoder per call, in each job's forked child).
_RECORD = json.JSONEncoder(sort_keys=True, separators=(",", ":"), ensure_ascii=False)


def _write_record(path, record):
    # Written with bare calls: in a child forked per job, every Python object a write goes
    # through is a page copied.
    write_file(path, _RECORD.encode(record).encode("utf-8"))


_signatures: dict = {}  # function -> its signature's text; filled ahead by the pool (`remember`)


def _signature(function) -> str:
    try:
        return _signatures[function]
    except (KeyError, TypeError):  # TypeError: an unhashable callable
        import inspect

        return str(inspect.signature(function))


def _function(module_name: str, attribute: str):
    module = sys.modules.get(module_name)  # imported already, in a forked job
    target = getattr(module if module is not None else importlib.import_module(module_name), attribute)
    try:
        return target.__mervo_original__
    except BaseException:  # noqa: B036 - any failing lookup means an undecorated object
        return target


def remember(assets) -> None:
    """Notes the signature of each asset, `(module, attribute)` pairs already imported: a
    process that forks jobs does it once, rather than each job (one asset's failure is its
    job's to report)."""
    import inspect

    for module_name, attribute in assets:
        try:
            function = _function(module_name, attribute)
            _signatures[function] = str(inspect.signature(function))
        except Exception:
            continue


def _fetched_inputs(inputs: dict, folder: str, fetched: dict):
    """The job's inputs with each stored upstream value (an entry with a "url") fetched into
    its folder first, noted in `fetched` (removed once the asset has read them)."""

    def local(entry):
        if not isinstance(entry, dict):
            return entry
        if "fan_in" in entry:
            return {"fan_in": {key: local(part) for key, part in entry["fan_in"].items()}}
        url = entry.get("url")
        if not isinstance(url, str):
            return entry
        if url not in fetched:
            from .stores import open_store

            path = os.path.join(folder, f"input-{len(fetched)}{os.path.splitext(url)[1]}")
            where, _, name = url.rpartition("/")
            open_store(where).get(name, path)
            fetched[url] = path
        return {"format": entry.get("format"), "path": fetched[url]}

    return {parameter: local(entry) for parameter, entry in inputs.items()}


def _remove(fetched: dict) -> None:
    for path in fetched.values():
        try:
            os.unlink(path)
        except OSError:
            pass


def _store_value(path: str, where: str, name: str) -> dict:
    """Puts the value file into the attempt's folder on its store, and drops it here: what the
    command keeps is its size, content hash and the store's version tag, never its bytes."""
    from .stores import open_store

    digest = file_digest(path)
    size = os.path.getsize(path)
    store = open_store(where)
    store.put(name, path)
    found = store.info(name)
    if found is None or found["size"] != size:
        raise OSError(f"the store kept {None if found is None else found['size']} of the value's {size} bytes")
    os.unlink(path)
    return {"url": store.url(name), "size": size, "hash": digest, "version": found["version"]}


def run_job(spec: dict) -> int:
    """Runs one job as the command hands it over and returns the exit status to leave with.

    Writes, into the job's folder only, the value (in its format, through a temporary file)
    and result.json, or on failure result.json and, when the user's code raised (its import
    or the call), that traceback. A folder that cannot be created, or a record that cannot
    be written, propagates, as it does from the extension.
    """
    from . import formats
    from ._fs import replacing

    folder = spec["folder"]
    if not os.path.isdir(folder):
        os.makedirs(folder, exist_ok=True)
    module_name, attribute = spec["module"], spec["attribute"]
    asset = spec.get("asset") or f"{module_name}.{attribute}"
    traced = True  # while the user's own code runs
    fetched = {}  # stored inputs fetched into the folder, by URL
    try:
        function = _function(module_name, attribute)
        traced = False
        fmt = formats.get_format(spec.get("serializer"))
        kwargs = json.loads(spec["kwargs_json"])
        if not isinstance(kwargs, dict):
            raise TypeError(f"'{type(kwargs).__name__}' object cannot be converted to 'PyDict'")
        inputs = _fetched_inputs(spec.get("inputs") or {}, folder, fetched)
        kwargs.update(formats.load_inputs(inputs))
        traced = True
        value = function(**kwargs)
        traced = False
        _remove(fetched)
        signature = _signature(function)
        name = spec["value"] + fmt.suffix
        with replacing(os.path.join(folder, name)) as temporary:
            try:
                fmt.dump(value, temporary)
            except (formats.UnstorableValue, TypeError, ValueError) as error:
                reason = (_json_problem(value) if fmt.name == "json" else None) or str(error)
                raise formats.UnstorableValue(formats.unstorable_message(asset, fmt.name, value, reason)) from error
        stored = _store_value(os.path.join(folder, name), spec["store"], name) if spec.get("store") else None
        record = {
            "artifact_format": fmt.name,
            "function_name": attribute,
            "module_path": module_name,
            "ok": True,
            "result_type": type(value).__name__,
            "signature": signature,
            "value_path": stored["url"] if stored else os.path.join(spec.get("shown_in") or folder, name),
        }
        if stored:
            record["stored"] = stored
    except BaseException as error:  # noqa: B036 - the asset's SystemExit is recorded too, as natively
        _remove(fetched)
        kept = None
        if traced and spec.get("traceback") and _keep_traceback(os.path.join(folder, spec["traceback"]), error):
            kept = spec["traceback"]
        _write_record(os.path.join(folder, spec["result"]), _failure(error, asset, spec.get("error_limit"), kept))
        return 1
    _write_record(os.path.join(folder, spec["result"]), record)
    return 0


def main(argv=None):
    """Materialises one asset; a recorded failure leaves as SystemExit(1).

    Keyword arguments too long for a command line come from a file (``@PATH``) or from
    standard input (``-``), read as UTF-8. Neither form is valid JSON text, so inline
    JSON is never mistaken for them.
    """
    args = sys.argv[1:] if argv is None else list(argv)
    if args in (["-h"], ["--help"]):
        print(USAGE)
        return 0
    if len(args) == 2 and args[0] == "--job":
        if args[1] == "-":
            spec = json.loads(sys.stdin.buffer.read().decode("utf-8"))
        else:
            with open(args[1], encoding="utf-8") as source:
                spec = json.load(source)
        limit_memory(spec.get("memory"))  # in this process, the job's own (in-process runs call run_job)
        return run_job(spec)
    if not 3 <= len(args) <= 4:
        print(USAGE, file=sys.stderr)
        return 2
    if len(args) == 4 and args[3] == "-":
        args[3] = sys.stdin.buffer.read().decode("utf-8")
    elif len(args) == 4 and args[3].startswith("@"):
        with open(args[3][1:], encoding="utf-8") as source:
            args[3] = source.read()
    materialize_asset(*args)
    return 0


if __name__ == "__main__":
    # Started by the `mervo` command: end when it does.
    _parent = os.environ.pop(PARENT_ENV, None)
    if _parent is not None:
        end_with_parent(int(_parent))
        own_descendants()
    sys.exit(main())
