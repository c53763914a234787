"""File-system idioms shared by every room: atomic replacement, a JSON object read back, a cut middle."""

from __future__ import annotations

import hashlib
import json
import os
from contextlib import contextmanager
from pathlib import Path

# Every worker imports this module, so names come from os.urandom: `secrets` would add
# milliseconds to each job.
_CREATE = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC


def _temporary(path: Path, mode: int = 0o644) -> tuple[int, Path]:
    """A new, empty file beside `path`, under a name nobody can guess or have planted first,
    with `mode` as the umask allows.

    Hidden, and with the target's suffix (some writers go by it), e.g. `.value.3f9a0c2b.parquet`.
    """
    while True:
        tmp = path.with_name(f".{path.stem}.{os.urandom(4).hex()}{path.suffix}")
        try:
            return os.open(tmp, _CREATE, mode), tmp
        except FileExistsError:
            continue


def _remove(path: Path) -> None:
    try:
        os.unlink(path)
    except OSError:
        pass


def atomic_write(path: str | os.PathLike, data: bytes) -> None:
    """Replaces `path` with `data` in one rename: a reader, or a crash, sees the old file or
    the new one, never a part. On failure the old file stays and the temporary one is gone."""
    with atomic_file(path) as sink:
        sink.write(data)


@contextmanager
def atomic_file(path: str | os.PathLike, mode: int = 0o644, sync: bool = True):
    """A binary file to write `path`'s new content into, as `atomic_write` does, for writers
    that stream it: it replaces `path` once the block ends without an error. Without `sync`,
    not flushed to the disk first (for a store whose readers check what they read)."""
    path = Path(path)
    fd, tmp = _temporary(path, mode)
    try:
        with os.fdopen(fd, "wb") as sink:
            yield sink
            if sync:
                sink.flush()
                os.fsync(sink.fileno())
        os.replace(tmp, path)
    except BaseException:
        _remove(tmp)
        raise


class replacing:
    """A path to write `path`'s new content to, for writers that take a path: when a file is
    there already, a temporary one that replaces it once the block ends without an error, so
    the old file stays whole until then; else `path` itself (a rename saved per job), as it
    was given. Either is removed when the block fails.

    Not synced: for files whose folder only counts once something else commits it. A plain
    class: each job's forked child goes through it, and touches fewer objects so.
    """

    def __init__(self, path: str | os.PathLike):
        self.path = path
        self.tmp = path
        if os.path.lexists(path):
            fd, self.tmp = _temporary(Path(path))
            os.close(fd)

    def __enter__(self):
        return self.tmp

    def __exit__(self, kind, error, trace) -> None:
        if kind is not None:
            _remove(self.tmp)
        elif self.tmp is not self.path:
            try:
                os.replace(self.tmp, self.path)
            except BaseException:
                _remove(self.tmp)
                raise


def write_file(path: str | os.PathLike, data: bytes) -> None:
    """Writes `path` in place, in three calls: for files of a folder that is the writer's
    alone until something else commits it (an attempt folder), where no temporary name is
    needed."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC, 0o666)
    try:
        while data:
            data = data[os.write(fd, data) :]
    finally:
        os.close(fd)


def atomic_symlink(target: str, link: str | os.PathLike) -> None:
    """Makes `link` a symlink to `target`, whatever it was before: in place where nothing is
    (one call, as atomic), else by one rename."""
    try:
        os.symlink(target, link)
        return
    except FileExistsError:
        pass
    link = Path(link)
    while True:
        tmp = link.with_name(f".{link.name}.{os.urandom(4).hex()}")
        try:
            os.symlink(target, tmp)
            break
        except FileExistsError:
            continue
    try:
        os.replace(tmp, link)
    except BaseException:
        _remove(tmp)
        raise


def read_json(path: str | os.PathLike) -> dict | None:
    """The JSON object in `path`, or None when it is missing, unreadable or not an object."""
    try:
        with open(path, "rb") as source:
            value = json.loads(source.read())
    except (OSError, ValueError):
        return None
    return value if isinstance(value, dict) else None


def trim_middle(data, limit: int) -> bytes:
    """`data`'s first and last `limit`/2 bytes with a marker where the middle was; `data` (bytes,
    or a memory map of a large file) as it is when it is no longer than `limit`."""
    size = len(data)
    if size <= limit:
        return bytes(data)
    half = limit // 2
    marker = f"\n[... {size - 2 * half} bytes of output left out ...]\n".encode()
    return data[:half] + marker + data[size - half :]


def trim_text(text: str, limit: int, whole_in: str | None = None) -> str:
    """`text` cut to at most `limit` characters: its start and end, with a marker where the
    middle was, saying which file `whole_in` keeps all of it; as it is when not longer."""
    if len(text) <= limit:
        return text
    where = f"; the whole text is in {whole_in}" if whole_in else ""

    def marker(left: int) -> str:
        return f" [... {left} characters left out{where} ...] "  # on the line a short display shows

    half = max(0, limit - len(marker(len(text)))) // 2  # no shorter than the marker below
    return text[:half] + marker(len(text) - 2 * half) + text[len(text) - half :]


_CHUNK = 1 << 20


def file_digest(path) -> str:
    """SHA-256 hex of a file's bytes, read in 1 MiB chunks (a smaller file at once: a job's
    value is hashed once it is made, and most are small)."""
    with open(path, "rb", buffering=0) as stream:
        if os.fstat(stream.fileno()).st_size < _CHUNK:
            return hashlib.sha256(stream.read()).hexdigest()
        sha = hashlib.sha256()
        buffer = bytearray(_CHUNK)
        view = memoryview(buffer)
        while True:
            n = stream.readinto(buffer)
            if not n:
                break
            sha.update(view[:n])
    return sha.hexdigest()
