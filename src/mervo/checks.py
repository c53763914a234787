"""Plan-time checks of a project document: mistakes reported before any job starts.

The input is the document that ``python -m mervo.discover`` prints; nothing here imports
user code or starts a process.
"""

from __future__ import annotations

import os
import sys
from dataclasses import dataclass
from pathlib import Path
from typing import Iterable, Mapping, Sequence

from .planning import References, asset_from_record, short_path

__all__ = ["Problem", "check_document"]

_KEYWORD_KINDS = ("POSITIONAL_OR_KEYWORD", "KEYWORD_ONLY")
_VARIADIC_KINDS = ("VAR_POSITIONAL", "VAR_KEYWORD")


@dataclass(frozen=True)
class Problem:
    asset: str  # display label: the given name, else module.attribute
    file: str
    line: int | None
    message: str

    def __str__(self) -> str:
        where = short_path(self.file) or "<unknown file>"
        if self.line is not None:
            where += f":{self.line}"
        return f"{where}: asset {self.asset!r}: {self.message}"


def _label(record: Mapping) -> str:
    name = (record.get("decorator_metadata") or {}).get("name")
    # An empty name labels nothing; the problem about it needs a readable label.
    return name if name else f"{record['module_path']}.{record['attribute']}"


def _dotted_name(path: str, roots: Iterable[str]) -> str | None:
    """The module name under which `path` imports from one of `roots` (the shortest one)."""
    best = None
    file = Path(path)
    for root in roots:
        try:
            relative = file.relative_to(Path(root).resolve())
        except (ValueError, OSError):
            continue
        parts = list(relative.with_suffix("").parts)
        if parts and parts[-1] == "__init__":
            parts.pop()
        if parts and all(p.isidentifier() for p in parts):
            dotted = ".".join(parts)
            if best is None or len(dotted) < len(best):
                best = dotted
    return best


def _parameter_problems(record: Mapping, supplied: Sequence[tuple[str, str]]) -> list[str]:
    parameters = record.get("parameters")
    if parameters is None:  # no signature to check against
        return []
    messages = []
    by_name = {p["name"]: p for p in parameters}
    takes_any = any(p["kind"] == "VAR_KEYWORD" for p in parameters)
    for what, name in supplied:
        if takes_any or by_name.get(name, {}).get("kind") in _KEYWORD_KINDS:
            continue
        keywords = [p["name"] for p in parameters if p["kind"] in _KEYWORD_KINDS]
        takes = ", ".join(keywords) if keywords else "no keyword parameters"
        messages.append(
            f"{what} {name!r} is not a keyword parameter of {record['function_name']}() (it takes: {takes})"
        )
    given = {name for _, name in supplied}
    for p in parameters:
        if not p["default"] and p["kind"] not in _VARIADIC_KINDS and p["name"] not in given:
            messages.append(
                f"parameter {p['name']!r} of {record['function_name']}() has no default and no input "
                f"or partition dimension supplies it"
            )
    return messages


def _importable_as(path: str) -> str | None:
    return _dotted_name(path, [os.getcwd(), *(p for p in sys.path if p)])


def check_document(document: Mapping) -> list[Problem]:
    """The mistakes in a project document that would fail jobs, in asset order."""
    records = list(document.get("assets", []))
    references = References.of_document(document, [asset_from_record(r, values=False) for r in records], _importable_as)
    problems = []
    for record in records:
        metadata = record.get("decorator_metadata") or {}
        # Sorted: the decorator keeps these maps in no particular order.
        inputs = dict(sorted((metadata.get("inputs") or {}).items()))
        dimensions = sorted(metadata.get("partitions") or {})
        messages = []
        if metadata.get("name") == "":
            messages.append("its name is empty: give a non-empty name= or leave name out")
        supplied = [("input", p) for p in inputs] + [("partition dimension", d) for d in dimensions]
        messages += _parameter_problems(record, supplied)
        for parameter, reference in inputs.items():
            problem = references.problem(parameter, reference)
            if problem is not None:
                messages.append(problem)
        label = _label(record)
        problems += [Problem(label, record.get("file_path", ""), record.get("line"), m) for m in messages]
    return problems
