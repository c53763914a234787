"""The history of runs of one output folder: a SQLite database that never stops a run.

Any trouble with the database (missing folder, lock held too long, corrupt file, newer schema,
disk full) makes the ``History`` unavailable: it says why once, and every later call is a no-op
or returns nothing, so a run goes on materialising without it.
"""

from __future__ import annotations

import itertools
import json
import os
import sqlite3
import statistics
import threading
from pathlib import Path
from typing import Callable, Collection, Iterable, Mapping
from urllib.parse import quote

__all__ = ["ABANDONED", "FILE_NAME", "SCHEMA_VERSION", "History"]

FILE_NAME = "history.sqlite"
SCHEMA_VERSION = 1
ABANDONED = "abandoned"  # the outcome of a run that was killed before it recorded one
BUSY_TIMEOUT = 2.0  # seconds; long enough for a concurrent commit, short enough not to stall a run
# How far back expected durations are looked for: a few runs of the same plan, and enough for
# a small selection to reach past the latest runs of others.
DURATION_ROWS_PER_JOB = 4
DURATION_ROWS_MIN = 10_000

_SCHEMA = """
CREATE TABLE IF NOT EXISTS schema (version INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS runs (
    seq INTEGER PRIMARY KEY AUTOINCREMENT,
    id TEXT NOT NULL UNIQUE,
    started,
    ended,
    command TEXT,
    counts TEXT,
    outcome TEXT
);
CREATE TABLE IF NOT EXISTS jobs (
    seq INTEGER PRIMARY KEY AUTOINCREMENT,
    run_id TEXT NOT NULL,
    asset TEXT NOT NULL,
    partition TEXT,
    status TEXT NOT NULL,
    duration REAL,
    fingerprint TEXT,
    value_hash TEXT,
    error TEXT,
    tries INTEGER,
    failed_tries TEXT
);
CREATE INDEX IF NOT EXISTS jobs_of_run ON jobs (run_id, seq);
"""

_JOB_FIELDS = ("asset", "partition", "status", "duration", "fingerprint", "value_hash", "error", "tries",
               "failed_tries")
# Added to the jobs of a database made before them; a row without them reads as one try.
_LATER_FIELDS = {"tries": "INTEGER", "failed_tries": "TEXT"}


def _decoded(text):
    if text is None:
        return None
    try:
        return json.loads(text)
    except ValueError:  # edited by hand: show it rather than fail
        return text


def _stored(value):
    """A job field as a column holds it: a list as its JSON text."""
    return json.dumps(value, ensure_ascii=False) if isinstance(value, list) else value


def _reason(path: Path, exc: BaseException) -> str:
    text = str(exc).strip().splitlines()[0] if str(exc).strip() else type(exc).__name__
    if isinstance(exc, sqlite3.DatabaseError) and ("not a database" in text or "malformed" in text):
        text += " (move it away to start a new history)"
    return f"{path}: {text}"


class History:
    """Runs and their jobs in ``OUT/history.sqlite``; see ``History.open``."""

    def __init__(self, path: Path, on_problem: Callable[[str], None] | None = None):
        self.path = path
        self.problem: str | None = None
        self._conn: sqlite3.Connection | None = None
        self._lock = threading.RLock()  # on_problem may read the history back
        self._on_problem = on_problem
        self._writes = False

    @property
    def available(self) -> bool:
        return self.problem is None

    @classmethod
    def open(
        cls,
        out_dir,
        write: bool = True,
        busy_timeout: float = BUSY_TIMEOUT,
        on_problem: Callable[[str], None] | None = None,
    ) -> History:
        """The history of `out_dir`; never raises.

        With `write` the database is created when missing and must be writable now (a lock
        held by another process for longer than `busy_timeout` makes it unavailable). Without
        it (status, history listings) nothing is created or written. `on_problem` is called
        once, with a one-line reason, when the history is or becomes unavailable.
        """
        history = cls(Path(out_dir) / FILE_NAME, on_problem)
        links = [p for p in (FILE_NAME, *(FILE_NAME + s for s in ("-wal", "-shm", "-journal")))
                 if os.path.islink(Path(out_dir) / p)]  # fmt: skip
        if links:  # SQLite would read and write wherever they point
            history._fail(f"{Path(out_dir) / links[0]} is a link; mervo never writes through one: remove it")
            return history
        try:
            if write:
                history._conn = sqlite3.connect(
                    str(history.path), timeout=busy_timeout, isolation_level=None, check_same_thread=False
                )
            else:
                if not history.path.is_file():
                    history._fail(f"{history.path}: no run recorded yet")
                    return history
                uri = "file:" + quote(str(history.path.resolve())) + "?mode=ro"
                if not os.access(history.path.parent, os.W_OK):
                    # A reader of a WAL database needs its -shm file; in a folder nobody can
                    # write, nobody is writing the database either.
                    uri += "&immutable=1"
                history._conn = sqlite3.connect(
                    uri, uri=True, timeout=busy_timeout, isolation_level=None, check_same_thread=False
                )
            history._prepare(write)
            history._writes = write
        except (sqlite3.Error, OSError, _Unusable) as exc:
            history._fail(_reason(history.path, exc))
        return history

    def _prepare(self, write: bool) -> None:
        conn = self._conn
        if write:
            # WAL lets `mervo status` read while a run writes; some file systems refuse it,
            # and the default journal still works there.
            conn.execute("PRAGMA journal_mode=WAL")
            conn.execute("PRAGMA synchronous=NORMAL")
        tables = {row[0] for row in conn.execute("SELECT name FROM sqlite_master WHERE type='table'")}
        if "schema" not in tables:
            if tables - {"sqlite_sequence"}:
                raise _Unusable("holds other tables than a run history")
            if not write:
                raise _Unusable("no run recorded yet")
        if write:
            # Also proves now, before any job runs, that we can write (no lock held, not read-only).
            conn.execute("BEGIN IMMEDIATE")
            try:
                for statement in _SCHEMA.split(";"):
                    if statement.strip():
                        conn.execute(statement)
                if conn.execute("SELECT COUNT(*) FROM schema").fetchone()[0] == 0:
                    conn.execute("INSERT INTO schema (version) VALUES (?)", (SCHEMA_VERSION,))
                self._check_version()
                for name in _LATER_FIELDS.keys() - self._job_columns():
                    conn.execute(f"ALTER TABLE jobs ADD COLUMN {name} {_LATER_FIELDS[name]}")
                # A real write: without WAL, a read-only file or folder only shows when a page is written.
                conn.execute("UPDATE schema SET version = version")
                conn.execute("COMMIT")
            except BaseException:
                conn.execute("ROLLBACK")
                raise
        else:
            self._check_version()

    def _job_columns(self) -> set[str]:
        return {row[1] for row in self._conn.execute("PRAGMA table_info(jobs)")}

    def _check_version(self) -> None:
        rows = self._conn.execute("SELECT version FROM schema").fetchall()
        if len(rows) != 1 or not isinstance(rows[0][0], int):
            raise _Unusable("has no readable schema version")
        version = rows[0][0]
        if version > SCHEMA_VERSION:
            raise _Unusable(f"written by a newer mervo (schema {version}; this one reads up to {SCHEMA_VERSION})")

    def _fail(self, reason: str) -> None:
        if self.problem is not None:
            return
        self.problem = reason
        self._drop_connection()
        if self._on_problem is not None:
            self._on_problem(reason)

    def _do(self, action, default=None):
        """Runs `action(connection)` unless unavailable; any database failure makes it unavailable."""
        with self._lock:
            if self._conn is None:
                return default
            try:
                return action(self._conn)
            except (sqlite3.Error, OSError, _Unusable) as exc:
                if self._conn is not None and self._conn.in_transaction:
                    try:
                        self._conn.execute("ROLLBACK")
                    except sqlite3.Error:
                        pass
                self._fail(_reason(self.path, exc))
                return default

    def start_run(self, run_id: str, started, command: Iterable[str]) -> None:
        """Records the start of a run; `started` is stored as given (a timestamp or a text).

        The caller holds the output folder's lock, so a run still without an outcome was
        killed before it could record one: it is marked abandoned.
        """
        def start(conn: sqlite3.Connection) -> None:
            conn.execute("BEGIN IMMEDIATE")
            conn.execute("UPDATE runs SET outcome = ? WHERE outcome IS NULL", (ABANDONED,))
            conn.execute(
                "INSERT INTO runs (id, started, command) VALUES (?, ?, ?)",
                (str(run_id), started, json.dumps(list(command), ensure_ascii=False)),
            )
            conn.execute("COMMIT")

        self._do(start)

    def record_jobs(self, run_id: str, rows: Iterable[Mapping]) -> None:
        """Adds the jobs of a run, all in one transaction; `rows` may be any iterable, each row
        made as it is stored (10^5 of them are never held at once)."""
        rows = iter(rows)
        first = next(rows, None)
        if first is None:
            return
        run_id = str(run_id)
        values = ((run_id, *map(_stored, map(row.get, _JOB_FIELDS))) for row in itertools.chain([first], rows))

        def insert(conn: sqlite3.Connection) -> None:
            conn.execute("BEGIN IMMEDIATE")
            conn.executemany(
                f"INSERT INTO jobs (run_id, {', '.join(_JOB_FIELDS)}) VALUES (?{', ?' * len(_JOB_FIELDS)})",
                values,
            )
            conn.execute("COMMIT")

        self._do(insert)

    def finish_run(self, run_id: str, ended, counts: Mapping[str, int], outcome: str) -> None:
        self._do(lambda c: c.execute(
            "UPDATE runs SET ended = ?, counts = ?, outcome = ? WHERE id = ?",
            (ended, json.dumps(dict(counts), sort_keys=True), outcome, str(run_id)),
        ))

    def runs(self, limit: int | None = None) -> list[dict]:
        """Runs, newest first: id, started, ended, command, counts, outcome (None while running)."""
        query = "SELECT id, started, ended, command, counts, outcome FROM runs ORDER BY seq DESC"
        args: tuple = ()
        if limit is not None:
            query += " LIMIT ?"
            args = (int(limit),)

        def read(conn: sqlite3.Connection) -> list[dict]:
            return [
                {"id": i, "started": s, "ended": e, "command": _decoded(cmd), "counts": _decoded(cn), "outcome": o}
                for i, s, e, cmd, cn, o in conn.execute(query, args)
            ]

        return self._do(read, [])

    def jobs(self, run_id: str) -> list[dict]:
        """The jobs of one run, in the order they were recorded (`failed_tries` decoded)."""

        def read(conn: sqlite3.Connection) -> list[dict]:
            present = self._job_columns()  # read-only, a database made before some are added
            fields = [name for name in _JOB_FIELDS if name in present]
            query = f"SELECT {', '.join(fields)} FROM jobs WHERE run_id = ? ORDER BY seq"
            found = []
            for row in conn.execute(query, (str(run_id),)):
                job = dict.fromkeys(_JOB_FIELDS)
                job.update(zip(fields, row))
                tries = _decoded(job["failed_tries"])
                job["failed_tries"] = tries if isinstance(tries, list) else []
                found.append(job)
            return found

        return self._do(read, [])

    def expected_durations(self, wanted: Collection[tuple[str, str | None]]) -> dict[tuple[str, str | None], float]:
        """How long each job of `wanted` (asset label, partition key) is expected to run, in seconds:
        its latest recorded duration, else the median of its asset's latest ones. Jobs never
        timed are left out.

        One query, read newest first and only as far as needed: it stops once every job is
        found, or after a few runs' worth of rows, so a long history costs no more than a
        recent one.
        """
        wanted = set(wanted)
        rows = DURATION_ROWS_PER_JOB * len(wanted) + DURATION_ROWS_MIN
        # seq is the rowid: a range of it, newest first, is read without a sort or a full scan.
        query = (
            "SELECT asset, partition, duration FROM jobs"
            " WHERE seq > (SELECT MAX(seq) FROM jobs) - ? AND typeof(duration) IN ('real', 'integer')"
            " AND duration >= 0 ORDER BY seq DESC"
        )

        def read(conn: sqlite3.Connection) -> dict:
            latest: dict[tuple[str, str | None], float] = {}
            missing = len(wanted)
            for asset, partition, duration in conn.execute(query, (rows,)):
                job = (asset, partition)
                if job in latest:
                    continue  # an older time
                latest[job] = duration
                if job in wanted:
                    missing -= 1
                    if not missing:
                        break
            return latest

        latest = self._do(read, {})
        expected = {job: latest[job] for job in wanted if job in latest}
        if len(expected) < len(wanted):
            of_asset: dict[str, list[float]] = {}
            for (asset, _), duration in latest.items():
                of_asset.setdefault(asset, []).append(duration)
            medians = {asset: statistics.median(durations) for asset, durations in of_asset.items()}
            for job in wanted:
                if job not in expected and job[0] in medians:
                    expected[job] = medians[job[0]]
        return expected

    def close(self) -> None:
        with self._lock:
            if self._writes and self._conn is not None:
                # Back to a rollback journal between runs: a read-only reader (status,
                # history) of a WAL database leaves -wal and -shm files behind. A reader
                # still connected keeps WAL on; the next run tries again.
                try:
                    self._conn.execute("PRAGMA busy_timeout = 100")
                    self._conn.execute("PRAGMA journal_mode=DELETE")
                except sqlite3.Error:
                    pass
            self._drop_connection()

    def close_behind(self) -> threading.Thread:
        """Closes the history in a thread of its own, to be joined: folding its journal back
        into the database is disk work that other work can overlap."""
        closing = threading.Thread(target=self.close, name="mervo-history-close", daemon=True)
        closing.start()
        return closing

    def _drop_connection(self) -> None:
        conn, self._conn = self._conn, None
        if conn is not None:
            try:
                conn.close()
            except sqlite3.Error:
                pass

    def __enter__(self) -> History:
        return self

    def __exit__(self, *exc) -> None:
        self.close()


class _Unusable(Exception):
    """The file is a database, but not one this mervo can use."""
