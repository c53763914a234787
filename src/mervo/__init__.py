"""mervo: mark plain Python functions as data assets and materialise them."""

from _mervo import asset, partitions

from .extras import fingerprint, policy

__all__ = ["MervoError", "asset", "daily", "fingerprint", "load", "monthly", "partitions", "policy", "previous", "run",
           "weekly", "window"]

_WINDOWS = ("daily", "weekly", "monthly", "window", "previous")


def __getattr__(name):
    # The orchestrator is loaded on first use: user modules import this package only for
    # `asset`, `partitions` and `fingerprint`, and each worker pays for what it imports.
    if name in ("run", "load", "MervoError"):
        from . import api

        return getattr(api, name)
    if name in _WINDOWS:
        from . import windows

        return getattr(windows, name)
    raise AttributeError(f"module 'mervo' has no attribute {name!r}")
