"""Run controls: how each job runs (tries, timeout, memory limit, pool), from its asset's
`@mervo.policy` over the run's defaults (`mervo run --retries/--timeout/--memory/--pool`)."""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Mapping

from .extras import PolicyError, check_setting, format_size

__all__ = ["Controls", "Policy", "PolicyError", "format_size"]

JITTER = 0.2  # a wait is its nominal length ± this share, so that retries of many jobs spread out


@dataclass(frozen=True)
class Policy:
    """How one asset's jobs run."""

    retries: int = 0
    backoff: float = 1.0  # seconds before the first retry; doubled before each next one
    timeout: float | None = None  # seconds
    memory: int | None = None  # bytes
    pool: str | None = None

    def delay(self, failed: int, random: float) -> float:
        """Seconds to wait after the `failed`-th failed try, `random` in [0, 1) for the jitter."""
        return self.backoff * 2 ** (failed - 1) * (1 - JITTER + 2 * JITTER * random)


@dataclass(frozen=True)
class Controls:
    """The run's defaults; a setting an asset's policy gives wins over its default here."""

    retries: int | None = None
    timeout: float | None = None
    memory: int | None = None
    pools: Mapping[str, int] = field(default_factory=dict)  # pool -> jobs at once (else 1)

    @classmethod
    def checked(cls, retries=None, timeout=None, memory=None, pools=None) -> "Controls":
        """The defaults as `mervo.run` takes them; PolicyError names the bad one."""
        given = {"retries": retries, "timeout": timeout, "memory": memory}
        settings = {k: check_setting(k, v, "{}=...") for k, v in given.items() if v is not None}
        limits = {}
        for name, limit in dict(pools or {}).items():
            check_setting("pool", name, "pools=...")
            if isinstance(limit, bool) or not isinstance(limit, int) or limit < 1:
                raise PolicyError(f"pools=...: the limit of {name!r:.40} must be a whole number ≥ 1, "
                                  f"got {limit!r:.40}")
            limits[name] = limit
        return cls(**settings, pools=limits)

    def policy(self, declared: Mapping | None) -> Policy:
        defaults = {"retries": self.retries, "timeout": self.timeout, "memory": self.memory}
        return Policy(**{**{k: v for k, v in defaults.items() if v is not None}, **(declared or {})})

    def limit(self, pool: str) -> int:
        return self.pools.get(pool, 1)
