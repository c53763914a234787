"""What is declared on an asset's function beside `@asset`: `@mervo.fingerprint` (what it adds to
its own fingerprint) and `@mervo.policy` (how its jobs run)."""

from __future__ import annotations

import os

__all__ = ["PolicyError", "fingerprint", "policy"]

ATTRIBUTE = "__mervo_fingerprint__"  # read by discovery from the asset's function


def fingerprint(*, files=(), version: str | None = None, env=()):
    """Makes an asset stale when something its code does not show changes: the content of
    `files` (paths relative to the folder mervo runs in; a folder counts with all its files),
    the `version` text, which you change by hand, or the values of the environment variables
    named in `env` (as the command sees them). Stack it with ``@asset(...)``, in either order.
    """
    if isinstance(env, str):
        env = [env]
    try:
        names = list(env)
    except TypeError:
        raise TypeError(f"fingerprint(env=...): expected variable names, got {env!r:.80}") from None
    for name in names:
        if not isinstance(name, str) or not name or "=" in name:
            raise TypeError(f"fingerprint(env=...): expected variable names, got {name!r:.80}")
    if isinstance(files, (str, os.PathLike)):
        files = [files]
    try:
        paths = [os.fspath(f) for f in files]
    except TypeError:
        raise TypeError(f"fingerprint(files=...): expected paths, got {files!r:.80}") from None
    for path in paths:
        if not isinstance(path, str) or not path:
            raise TypeError(f"fingerprint(files=...): expected non-empty str paths, got {path!r:.80}")
    if version is not None and not isinstance(version, str):
        raise TypeError(f"fingerprint(version=...): expected a str, got {type(version).__name__}")
    if not paths and version is None and not names:
        raise TypeError("fingerprint() needs files=..., version=... or env=...")
    paths = [os.path.normpath(p) for p in paths]

    def merge(before):
        before = before or {"files": [], "version": None}
        merged = {"files": sorted(set(before["files"]) | set(paths)),
                  "version": version if version is not None else before["version"]}  # fmt: skip
        variables = sorted(set(before.get("env") or ()) | set(names))
        if variables:
            merged["env"] = variables
        return merged

    def mark(target):
        return _mark(target, "fingerprint", ATTRIBUTE, merge, TypeError)

    return mark


def _mark(target, decorator: str, attribute: str, merge, error):
    """Sets `attribute` of the asset's function to `merge(what it held)`: `target` is the
    function, or the wrapper of `@asset` when the decorator stands above it. Returns `target`."""
    function = target
    try:
        if target.__mervo_kind__ == "asset":  # above @asset: the wrapper keeps the function
            function = target.__mervo_original__
    except AttributeError:
        pass
    if not callable(function):
        raise error(f"@{decorator}(...) goes on an asset's function, not on {type(function).__name__}")
    merged = merge(getattr(function, attribute, None))
    try:
        setattr(function, attribute, merged)
    except (AttributeError, TypeError):
        raise error(f"@{decorator}(...) cannot mark {function!r:.80}: it takes no attributes") from None
    return target


# --- @mervo.policy -------------------------------------------------------------------------------

POLICY = "__mervo_policy__"  # read by discovery from the asset's function; counts in no fingerprint

_UNITS = {"": 1, "K": 1 << 10, "M": 1 << 20, "G": 1 << 30, "T": 1 << 40}


class PolicyError(TypeError, ValueError):
    """A run control given what it cannot take (discovery shows it at the user's line)."""


def parse_size(text) -> int:
    """Bytes from `512M`, `2G`, `1.5G`, `64K` or a plain number of bytes (powers of 1024;
    a trailing `B` or `iB` is allowed)."""
    if isinstance(text, int) and not isinstance(text, bool):
        number, unit = text, ""
    elif isinstance(text, str):
        word = text.strip().upper().removesuffix("IB").removesuffix("B")
        unit = word[-1:] if word[-1:] in _UNITS else ""
        try:
            number = float(word[: len(word) - len(unit)])
        except ValueError:
            number = -1
    else:
        raise PolicyError(f"expected a size such as '512M' or '2G', got {type(text).__name__}")
    size = int(number * _UNITS[unit]) if number == number and number != float("inf") else -1
    if size <= 0:
        raise PolicyError(f"expected a size such as '512M' or '2G', got {text!r:.40}")
    return size


def format_size(size: int) -> str:
    """The shortest of `200M`, `1.5G`, ... that reads back as about `size` bytes."""
    for unit in ("T", "G", "M", "K"):
        scaled = size / _UNITS[unit]
        if scaled >= 1:
            return (f"{scaled:.2f}".rstrip("0").rstrip(".")) + unit
    return str(size)


def _number(value, low: float, strict: bool, whole: bool = False):
    ok = isinstance(value, int) if whole else isinstance(value, (int, float))
    if ok and not isinstance(value, bool) and (value > low if strict else value >= low) and value == value \
            and value != float("inf"):
        return value
    kind = "a whole number" if whole else "a number of seconds"
    raise PolicyError(f"expected {kind} {'>' if strict else '≥'} {low:g}, got {value!r:.40}")


_CHECKS = {
    "retries": lambda v: _number(v, 0, False, whole=True),
    "backoff": lambda v: float(_number(v, 0, False)),
    "timeout": lambda v: float(_number(v, 0, True)),
    "memory": parse_size,
    "pool": lambda v: _pool_name(v),
}


def _pool_name(value) -> str:
    if not isinstance(value, str) or not value.strip() or "=" in value:
        raise PolicyError(f"expected a pool name (without '='), got {value!r:.40}")
    return value


def check_setting(name: str, value, where: str | None = "policy({}=...)"):
    """One run control's value, checked (memory in bytes); PolicyError names it as `where`
    does (not at all when None)."""
    try:
        return _CHECKS[name](value)
    except PolicyError as exc:
        if where is None:
            raise
        raise PolicyError(f"{where.format(name)}: {exc}") from None


def policy(*, retries: int | None = None, backoff: float | None = None, timeout: float | None = None,
           memory: int | str | None = None, pool: str | None = None):
    """How the jobs of an asset run: tried again up to `retries` times after a failure,
    waiting `backoff` × 2^(try-1) seconds (with jitter) in between; stopped after `timeout`
    seconds; limited to `memory` (bytes, or a size such as '512M' or '2G'); at most as many at
    once as the `pool` they share allows. What is not given here takes the run's setting
    (`mervo run --retries/--timeout/--memory/--pool`): 0 retries, a 1 s backoff, no timeout,
    no memory limit, no pool. Stack it with ``@asset(...)``, in either order.
    """
    settings = {"retries": retries, "backoff": backoff, "timeout": timeout, "memory": memory, "pool": pool}
    given = {name: check_setting(name, value) for name, value in settings.items() if value is not None}

    def mark(target):
        return _mark(target, "policy", POLICY, lambda before: {**(before or {}), **given}, PolicyError)

    return mark
