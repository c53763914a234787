"""`@mervo.fingerprint(files=..., version=..., env=...)`: what an asset adds to its own fingerprint."""

from __future__ import annotations

import os

__all__ = ["fingerprint"]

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

    def mark(target):
        function = target
        try:
            if target.__mervo_kind__ == "asset":  # above @asset: the wrapper keeps the function
                function = target.__mervo_original__
        except AttributeError:
            pass
        if not callable(function):
            raise TypeError(f"@fingerprint(...) goes on an asset's function, not on {type(function).__name__}")
        before = getattr(function, ATTRIBUTE, None) or {"files": [], "version": None}
        merged = {"files": sorted(set(before["files"]) | set(paths)),
                  "version": version if version is not None else before["version"]}  # fmt: skip
        variables = sorted(set(before.get("env") or ()) | set(names))
        if variables:
            merged["env"] = variables
        try:
            setattr(function, ATTRIBUTE, merged)
        except (AttributeError, TypeError):
            raise TypeError(f"@fingerprint(...) cannot mark {function!r:.80}: it takes no attributes") from None
        return target

    return mark
