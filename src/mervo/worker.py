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

from ._process import PARENT_ENV, end_with_parent, own_descendants

USAGE = (
    "usage: python -m mervo.worker MODULE FUNCTION OUTPUT_DIR [KWARGS_JSON | @PATH | -]\n"
    "       python -m mervo.worker --job PATH|-"
)


def _keep_traceback(path, exc):
    """The full traceback, chained exceptions included, without our own frame."""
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
        pass


def _failure(error):
    """The failure record, as the extension writes it: "{type qualname}: {str(error)}"."""
    try:
        text = str(error)
    except Exception:
        text = "<exception str() failed>"
    # Lone surrogates cannot be written as UTF-8; the extension replaces each with U+FFFD.
    message = "".join("\ufffd" if "\ud800" <= c <= "\udfff" else c for c in f"{type(error).__qualname__}: {text}")
    return {"error": message, "error_type": type(error).__name__, "ok": False}


def _write_record(path, record):
    # The extension's form: keys in byte order, no spaces, UTF-8 unescaped, no newline.
    text = json.dumps(record, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    with open(path, "wb") as sink:
        sink.write(text.encode("utf-8"))


_signatures: dict = {}  # function -> its signature's text; filled ahead by the pool (`remember`)


def _signature(function) -> str:
    try:
        return _signatures[function]
    except (KeyError, TypeError):  # TypeError: an unhashable callable
        import inspect

        return str(inspect.signature(function))


def _function(module_name: str, attribute: str):
    target = getattr(importlib.import_module(module_name), attribute)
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
    try:
        function = _function(module_name, attribute)
        traced = False
        fmt = formats.get_format(spec.get("serializer"))
        kwargs = json.loads(spec["kwargs_json"])
        if not isinstance(kwargs, dict):
            raise TypeError(f"'{type(kwargs).__name__}' object cannot be converted to 'PyDict'")
        kwargs.update(formats.load_inputs(spec.get("inputs") or {}))
        traced = True
        value = function(**kwargs)
        traced = False
        signature = _signature(function)
        name = spec["value"] + fmt.suffix
        with replacing(os.path.join(folder, name)) as temporary:
            try:
                fmt.dump(value, temporary)
            except (formats.UnstorableValue, TypeError, ValueError) as error:
                raise formats.UnstorableValue(formats.unstorable_message(asset, fmt.name, value, str(error))) from error
        record = {
            "artifact_format": fmt.name,
            "function_name": attribute,
            "module_path": module_name,
            "ok": True,
            "result_type": type(value).__name__,
            "signature": signature,
            "value_path": os.path.join(spec.get("shown_in") or folder, name),
        }
    except BaseException as error:  # noqa: B036 - the asset's SystemExit is recorded too, as natively
        if traced and spec.get("traceback"):
            _keep_traceback(os.path.join(folder, spec["traceback"]), error)
        _write_record(os.path.join(folder, spec["result"]), _failure(error))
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
