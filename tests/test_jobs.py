"""The worker contract and the files it leaves: outcomes, promotion, run records, in-process."""

import errno
import os

import pytest

from mervo.output import LOCK, RUN_RECORD, OutputFolder, read_record


def test_a_failing_fsync_keeps_the_previous_run_record(tmp_path, monkeypatch):
    with OutputFolder.open(tmp_path, ["mervo", "run"]) as folder:
        before = read_record(tmp_path)

        def broken(fd):
            raise OSError(errno.EIO, "I/O error")

        monkeypatch.setattr(os, "fsync", broken)
        with pytest.raises(OSError):
            folder.write_record({"ok": True, "state": "finished", "jobs": []})
    assert before["state"] == "running" and read_record(tmp_path) == before
    assert sorted(os.listdir(tmp_path)) == sorted([LOCK, RUN_RECORD])  # nor a temporary file left
