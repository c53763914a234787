"""Where files live besides this machine's disk: a folder, or any fsspec URL (an object store).

Both the team's cache and an output folder given as a URL go through a `Store`: whole files
written in one step (a temporary file renamed into place, or one PUT), read whole or streamed,
listed, and created only when absent where the store can do that.
"""

from __future__ import annotations

import os
import shutil
from pathlib import Path
from typing import Callable
from urllib.parse import unquote, urlsplit

from ._fs import atomic_file

__all__ = ["SinkFailed", "StoreError", "UnknownStore", "extra_for", "is_url", "open_store"]

_CHUNK = 1 << 20


class StoreError(Exception):
    """The store did not answer as a store does (network, permissions, a missing bucket)."""


class UnknownStore(Exception):
    """A URL that cannot be opened here (an unknown scheme, a missing extra), in one line."""


class SinkFailed(Exception):
    """Writing what was fetched failed: this machine's disk, not the store."""


def is_url(where: str | os.PathLike) -> bool:
    """Whether `where` names a store by URL rather than a local folder: file:// is a folder, and
    so is a path (C: on other systems is a drive, not a scheme)."""
    if not isinstance(where, str):
        return False
    scheme = urlsplit(where).scheme
    return len(scheme) > 1 and scheme != "file" and "://" in where


def local_path(where: str | os.PathLike) -> Path:
    """The folder a path or file:// URL names."""
    text = os.fspath(where)
    if isinstance(text, str) and text.startswith("file://"):
        return Path(unquote(urlsplit(text).path))
    return Path(text).expanduser()


def extra_for(scheme: str) -> str:
    return {"s3": "s3", "s3a": "s3", "gs": "gcs", "gcs": "gcs"}.get(scheme, "fsspec")


def one_line(exc: BaseException) -> str:
    text = " ".join(str(exc).split()) or type(exc).__name__
    return text[:300]


class Folder:
    """A store in a local folder, shared by whoever can reach it: files are written under a
    temporary name and renamed into place, readable by the group and others as umask allows."""

    def __init__(self, root: Path):
        self.root = root
        self.where = str(root)

    def read(self, name: str, limit: int) -> bytes:
        try:
            with open(self.root / name, "rb") as source:
                return source.read(limit + 1)
        except FileNotFoundError:
            raise
        except OSError as exc:
            raise StoreError(exc.strerror or str(exc)) from None

    def fetch(self, name: str, sink) -> None:
        try:
            with open(self.root / name, "rb") as source:
                shutil.copyfileobj(source, sink, _CHUNK)
        except FileNotFoundError:
            raise
        except OSError as exc:
            raise StoreError(exc.strerror or str(exc)) from None

    def size(self, name: str) -> int | None:
        try:
            return os.stat(self.root / name).st_size
        except FileNotFoundError:
            return None
        except OSError as exc:
            raise StoreError(exc.strerror or str(exc)) from None

    def _replace(self, name: str, write: Callable) -> None:
        path = self.root / name
        try:
            path.parent.mkdir(parents=True, exist_ok=True)
        except OSError as exc:
            raise StoreError(f"{exc.strerror or exc} ({exc.filename or path.parent})") from None
        try:
            with atomic_file(path, mode=0o666, sync=False) as sink:  # 0666 less the umask: the team may read it
                write(sink)
        except OSError as exc:
            raise StoreError(f"{exc.strerror or exc} ({path})") from None

    def write(self, name: str, data: bytes) -> None:
        self._replace(name, lambda sink: sink.write(data))

    def put(self, name: str, source: Path) -> None:
        def copy(sink):
            with open(source, "rb") as stream:
                shutil.copyfileobj(stream, sink, _CHUNK)

        self._replace(name, copy)


class Remote:
    """A store behind an fsspec file system (an object store: one PUT per file)."""

    def __init__(self, fs, root: str, url: str):
        self.fs = fs
        self.root = root.rstrip("/")
        self.where = url.rstrip("/")

    def path(self, name: str) -> str:
        return f"{self.root}/{name}" if name else self.root

    def url(self, name: str) -> str:
        return f"{self.where}/{name}" if name else self.where

    def call(self, action, *args, **kwargs):
        try:
            return action(*args, **kwargs)
        except (FileNotFoundError, FileExistsError, SinkFailed):
            raise
        except Exception as exc:  # botocore, aiohttp, ...: each store fails in its own types
            raise StoreError(one_line(exc)) from None

    def change(self, action, *args, **kwargs):
        """`call` for a write: a name not found then is a bucket or place that is not there."""
        try:
            return self.call(action, *args, **kwargs)
        except FileNotFoundError as exc:
            raise StoreError(one_line(exc)) from None

    def read(self, name: str, limit: int) -> bytes:
        def read():
            with self.fs.open(self.path(name), "rb") as source:
                return source.read(limit + 1)

        return self.call(read)

    def fetch(self, name: str, sink) -> None:
        def fetch():
            with self.fs.open(self.path(name), "rb", block_size=_CHUNK) as source:
                while True:
                    data = source.read(_CHUNK)
                    if not data:
                        return
                    sink.write(data)

        self.call(fetch)

    def size(self, name: str) -> int | None:
        def size():
            try:
                return self.fs.size(self.path(name))
            except FileNotFoundError:
                return None

        return self.call(size)

    def write(self, name: str, data: bytes) -> None:
        self.change(self.fs.pipe_file, self.path(name), data)

    def put(self, name: str, source: Path) -> None:
        self.change(self.fs.put_file, str(source), self.path(name))

    def write_many(self, files: dict[str, bytes]) -> None:
        """Several small files at once (an object store takes them concurrently)."""
        if files:
            self.change(self.fs.pipe, {self.path(name): data for name, data in files.items()})

    def get(self, name: str, target: Path) -> None:
        self.call(self.fs.get_file, self.path(name), str(target))

    def read_many(self, names: list[str]) -> dict[str, bytes]:
        """The files of `names` that are there, fetched together (an object store answers
        many requests at once)."""
        if not names:
            return {}
        paths = {self.path(name): name for name in names}
        found = self.call(self.fs.cat, list(paths), on_error="omit")
        return {paths.get(p) or paths[self.fs._strip_protocol(p)]: data for p, data in found.items()}

    def listing(self, under: str = "") -> dict[str, dict]:
        """Every file under `under`, by its name relative to the root, with its size and the
        store's version tag (`version`)."""
        def find():
            try:
                return self.fs.find(self.path(under), detail=True)
            except FileNotFoundError:
                return {}

        self.fs.invalidate_cache()  # another run may have written since
        found = self.call(find)
        start = len(self.root) + 1
        out = {}
        for path, info in found.items():
            path = self.fs._strip_protocol(path)
            if path.startswith(self.root + "/") and info.get("type", "file") == "file":
                out[path[start:]] = {"size": info.get("size"), "version": version_tag(info)}
        return out

    def info(self, name: str) -> dict | None:
        def info():
            try:
                found = self.fs.info(self.path(name))
            except FileNotFoundError:
                return None
            return {"size": found.get("size"), "version": version_tag(found)}

        return self.call(info)

    def create(self, name: str, data: bytes) -> bool | None:
        """Writes `name` only when it is not there: True when written, False when it was
        there; None when this store cannot create conditionally (then it was not written)."""
        def create():
            try:
                with self.fs.open(self.path(name), "xb") as sink:
                    sink.write(data)
            except FileExistsError:
                return False
            except (NotImplementedError, ValueError):
                return None
            return True

        return self.change(create)

    def delete(self, name: str, recursive: bool = False) -> None:
        def delete():
            try:
                self.fs.rm(self.path(name), recursive=recursive)
            except FileNotFoundError:
                pass

        self.call(delete)


def version_tag(info: dict) -> str | None:
    """What changes whenever a stored file is written again: its ETag or generation on object
    stores, its modification time elsewhere."""
    for key in ("ETag", "etag", "generation", "md5Hash", "mtime", "LastModified", "created"):
        value = info.get(key)
        if value is not None:
            return str(value)
    return None


def open_store(url: str, what: str = "store"):
    """The store at `url`: a Folder for a plain path or file:// URL, else fsspec's file system;
    UnknownStore when this URL cannot be opened here."""
    parts = urlsplit(url)
    if not is_url(url):
        return Folder(local_path(url).resolve())
    try:
        import fsspec
    except ImportError:
        raise UnknownStore(f"{what} {url}: a {parts.scheme}:// {what} needs fsspec "
                           f"(pip install 'mervo[{extra_for(parts.scheme)}]')") from None
    try:
        fs, root = fsspec.core.url_to_fs(url)
    except ImportError as exc:  # the scheme's driver is missing: fsspec names it
        extra = extra_for(parts.scheme)
        hint = f" (pip install 'mervo[{extra}]')" if extra != "fsspec" else ""
        raise UnknownStore(f"{what} {url}: {one_line(exc)}{hint}") from None
    except Exception as exc:
        raise UnknownStore(f"{what} {url}: {one_line(exc)}") from None
    return Remote(fs, root, url)
