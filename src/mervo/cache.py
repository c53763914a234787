"""A cache of values shared by a team: value files by content hash, an index from job fingerprints.

    <cache>/values/<sha256>             a value file's bytes, named by their SHA-256
    <cache>/index/<fingerprint>.json    which value a job of that fingerprint made, in which
                                        format, and who made it where and when (signed with
                                        MERVO_CACHE_KEY when it is set)

The cache is a folder (a path or file:// URL) or any fsspec URL (s3://bucket/prefix with the
`mervo[s3]` extra). Nothing read from it is trusted: an entry names only a hash and a value
file of the job's own format, its bytes count only when they hash to that, and with a key set
only entries signed with it count. A value is written before the entry that names it, each in
one step (a temporary file renamed into place, or one PUT), so a reader never follows an
entry to a value that is not all there.
"""

from __future__ import annotations

import hashlib
import hmac
import json
import os
import re
import subprocess
from pathlib import Path
from typing import Callable

from . import formats, freshness, jobs
from .output import now_text
from .stores import SinkFailed as _SinkFailed
from .stores import StoreError, UnknownStore, open_store

__all__ = ["Cache", "CacheError", "KEY_ENV", "URL_ENV"]

URL_ENV = "MERVO_CACHE"  # the cache `mervo run` uses when --cache is not given
KEY_ENV = "MERVO_CACHE_KEY"  # signs the entries this run publishes; unsigned ones are ignored
VALUES = "values"
INDEX = "index"
ENTRY_VERSION = 1
ENTRY_LIMIT = 64 * 1024  # an entry is a few hundred bytes: a longer one is no entry of ours
_HEX64 = re.compile(r"[0-9a-f]{64}")


class CacheError(Exception):
    """The cache cannot be used as given (an unknown scheme, a missing extra), in one line."""


class _Refused(Exception):
    """An entry that is not taken; the message says why, in a few words."""


# --- entries -----------------------------------------------------------------------------------


def _canonical(entry: dict) -> bytes:
    """What is signed: the entry without its signature, as compact JSON with sorted keys."""
    body = {k: v for k, v in entry.items() if k != "signature"}
    return json.dumps(body, sort_keys=True, separators=(",", ":"), ensure_ascii=True).encode("ascii")


def sign(entry: dict, key: bytes) -> str:
    return hmac.new(key, _canonical(entry), hashlib.sha256).hexdigest()


def _git_commit(folder: Path) -> str | None:
    """The commit checked out in `folder`, when it is a git checkout and git is there."""
    try:
        done = subprocess.run(["git", "-C", str(folder), "rev-parse", "--verify", "-q", "HEAD"],
                              stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=10)  # fmt: skip
    except (OSError, subprocess.SubprocessError):
        return None
    commit = done.stdout.strip()
    return commit if done.returncode == 0 and re.fullmatch(r"[0-9a-f]{40,64}", commit) else None


def provenance(project: Path) -> dict:
    """Who publishes from where: user, host and the project's git commit (None outside a checkout)."""
    import getpass
    import socket

    try:
        user = getpass.getuser()
    except Exception:  # no name for this uid, no variables
        user = None
    return {"user": user, "host": socket.gethostname(), "commit": _git_commit(project)}


class _Hashing:
    """A file being written, with the SHA-256 and length of what went in."""

    def __init__(self, sink):
        self.sink = sink
        self.sha = hashlib.sha256()
        self.size = 0

    def write(self, data) -> int:
        self.sha.update(data)
        self.size += len(data)
        try:
            return self.sink.write(data)
        except OSError as exc:
            raise _SinkFailed(exc.strerror or str(exc)) from None


# --- the cache ---------------------------------------------------------------------------------


class Cache:
    """The cache one run uses: `restore` before a job that is not fresh runs, `publish` after
    it ran well. Neither raises for what the store or an entry does: the run goes on, told in
    one line through `warn` (an entry that is refused, each time; unsigned or badly signed
    entries, once; a store that fails, once, after which this run leaves the cache alone).
    `counts` holds what was done: hits, misses, refused, ignored, published."""

    def __init__(self, url: str | os.PathLike, readonly: bool = False, key: bytes | None = None,
                 warn: Callable[[str], None] | None = None, project: Path | None = None):
        self.url = os.fspath(url)
        try:
            self.store = open_store(self.url, "cache")
        except UnknownStore as exc:
            raise CacheError(str(exc)) from None
        self.readonly = readonly
        self.key = key or None
        self.warn = warn or (lambda line: None)
        self.project = project or Path.cwd()
        self.counts = {"hits": 0, "misses": 0, "refused": 0, "ignored": 0, "published": 0}
        self._told: set[str] = set()
        self._bad: set[str] = set()  # value hashes whose stored bytes were refused: stored again
        self._off = False
        self._made_by: dict | None = None

    @classmethod
    def from_env(cls, url, readonly: bool = False, **kwargs) -> Cache:
        key = os.environ.get(KEY_ENV)
        return cls(url, readonly, key.encode("utf-8") if key else None, **kwargs)

    def _say(self, line: str) -> None:
        self.warn(f"mervo: cache: {line}")

    def _once(self, what: str, line: str) -> None:
        if what not in self._told:
            self._told.add(what)
            self._say(line)

    def _stop(self, doing: str, exc: StoreError) -> None:
        self._off = True
        self._say(f"cannot {doing} {self.store.where}: {exc}; this run goes on without the cache")

    # -- looking up

    def _entry(self, job, fingerprint: str, fmt) -> dict | None:
        """The entry for `fingerprint`, when there is one this run may take."""
        try:
            data = self.store.read(f"{INDEX}/{fingerprint}.json", ENTRY_LIMIT)
        except FileNotFoundError:
            self.counts["misses"] += 1
            return None
        except StoreError as exc:
            self._stop("read", exc)
            return None
        try:
            entry = _checked(data, fingerprint, jobs.VALUE + fmt.suffix, fmt.name)
        except _Refused as why:
            self.counts["refused"] += 1
            self._say(f"entry for {job.label} refused ({why}); the job runs")
            return None
        if self.key is not None:
            signature = entry.get("signature")
            if not isinstance(signature, str):
                self.counts["ignored"] += 1
                self._once("unsigned", f"unsigned entries are ignored while {KEY_ENV} is set (the first: "
                                       f"{job.label})")
                return None
            if not hmac.compare_digest(signature, sign(entry, self.key)):
                self.counts["ignored"] += 1
                self._once("badly signed", f"entries not signed with {KEY_ENV} are ignored (the first: "
                                           f"{job.label})")
                return None
        return entry

    def restore(self, job, job_folder: Path, attempt_id: str, fields: dict) -> tuple[jobs.Attempt, str] | None:
        """On a hit, the job's value fetched into a new attempt, checked against its hash, kept
        with its fingerprint and made current: (that attempt, the value's hash). None when the
        cache has no entry this run may take, or its bytes are not what it names: the job runs."""
        if self._off:
            return None
        try:
            fmt = formats.get_format(job.asset.serializer)
        except formats.FormatError:
            return None
        entry = self._entry(job, fields["fingerprint"], fmt)
        if entry is None:
            return None
        try:
            attempt = jobs.start_attempt(job_folder, attempt_id)
        except (jobs.Tampered, OSError):
            return None  # the worker's start says why, in the job's own error
        digest = entry["value_hash"]

        def fetch(path: Path) -> None:
            with open(path, "xb") as sink:
                hashing = _Hashing(sink)
                try:
                    self.store.fetch(f"{VALUES}/{digest}", hashing)
                except FileNotFoundError:
                    raise _Refused(f"its value {VALUES}/{digest[:16]}... is not in the cache") from None
            if hashing.sha.hexdigest() != digest:
                self._bad.add(digest)
                raise _Refused(f"its value bytes do not match their hash {digest[:16]}")

        made = entry.get("made") if isinstance(entry.get("made"), dict) else {}
        commit = f", commit {made['commit']}" if made.get("commit") else ""
        note = (f"value taken from the cache {self.store.where}: {VALUES}/{digest}, published by "
                f"{made.get('user')}@{made.get('host')} at {made.get('time')}{commit}\n")
        try:
            outcome = jobs.adopt(attempt, fmt.name, fmt.suffix, fetch, note)
            kept = freshness.keep(outcome, fields)
            jobs.promote(outcome)
        except _Refused as why:
            self.counts["refused"] += 1
            self._say(f"entry for {job.label} refused ({why}); the job runs")
            return None
        except StoreError as exc:
            self._stop("read", exc)
            return None
        except (OSError, _SinkFailed) as exc:
            self._say(f"could not take {job.label} from the cache: {getattr(exc, 'strerror', None) or exc}; "
                      "the job runs")
            return None
        self.counts["hits"] += 1
        return attempt, kept

    # -- publishing

    def publish(self, job, fields: dict, value: Path, value_hash: str) -> None:
        """Stores a job's value (unless the cache holds those bytes already) and then the entry
        that names it under the job's fingerprint; nothing with `readonly`."""
        if self.readonly or self._off:
            return
        try:
            fmt = formats.get_format(job.asset.serializer)
            size = os.stat(value).st_size
        except (formats.FormatError, OSError):
            return
        if self._made_by is None:
            self._made_by = provenance(self.project)
        entry = {
            "version": ENTRY_VERSION,
            "fingerprint": fields["fingerprint"],
            "asset": job.asset.label,
            "partition": job.key,
            "value_hash": value_hash,
            "value_file": value.name,
            "value_format": fmt.name,
            "value_size": size,
            "made": dict(self._made_by, time=now_text()),
        }
        if self.key is not None:
            entry["signature"] = sign(entry, self.key)
        name = f"{VALUES}/{value_hash}"
        try:
            if value_hash in self._bad or self.store.size(name) != size:
                self.store.put(name, value)
                self._bad.discard(value_hash)
            self.store.write(f"{INDEX}/{fields['fingerprint']}.json", _canonical_entry(entry))
        except StoreError as exc:
            self._stop("publish to", exc)
            return
        except OSError as exc:  # the value file could not be read here
            self._say(f"could not publish {job.label}: {exc.strerror or exc}")
            return
        self.counts["published"] += 1


def _canonical_entry(entry: dict) -> bytes:
    return json.dumps(entry, sort_keys=True, ensure_ascii=True, indent=1).encode("ascii") + b"\n"


def _checked(data: bytes, fingerprint: str, value_file: str, value_format: str) -> dict:
    """An entry read from the store, when it is one of ours for this fingerprint and format."""
    if len(data) > ENTRY_LIMIT:
        raise _Refused("too long for an entry")
    try:
        entry = json.loads(data)
    except ValueError:
        raise _Refused("not JSON") from None
    if not isinstance(entry, dict) or entry.get("version") != ENTRY_VERSION:
        raise _Refused("not an entry this mervo writes")
    if entry.get("fingerprint") != fingerprint:
        raise _Refused("it is filed under another fingerprint")
    digest = entry.get("value_hash")
    if not isinstance(digest, str) or not _HEX64.fullmatch(digest):
        raise _Refused("no value hash")
    if entry.get("value_file") != value_file or entry.get("value_format") != value_format:
        raise _Refused(f"its value is not a {value_format} file")
    return entry
