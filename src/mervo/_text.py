"""Text for the terminal: names, partition values, errors and logs are shown, never obeyed."""

from __future__ import annotations

import os
import re
import shlex

__all__ = ["TerminalText", "names_a_path", "shell_word", "shown"]


def names_a_path(module: str) -> bool:
    """Whether a module as the user gave it is a path (`sales.py`, `pkg/`), not a dotted name."""
    return "/" in module or os.sep in module or module.endswith(".py")

# C0 controls, DEL and C1 controls: a terminal acts on them (erasing a line, moving the cursor,
# setting the window's title, ringing the bell) instead of showing them.
_CONTROL = re.compile(r"[\x00-\x1f\x7f-\x9f]")
# In a block of lines, line breaks and tabs stay; so does a CR that ends a line (CRLF), which
# moves nothing that the line feed after it would not.
_CONTROL_IN_LINES = re.compile(r"[\x00-\x08\x0b\x0c\x0e-\x1f\x7f-\x9f]|\r(?!\n)")
_NAMED = {"\n": "\\n", "\r": "\\r", "\t": "\\t"}


def _escape(match: re.Match) -> str:
    c = match.group()
    return _NAMED.get(c) or f"\\x{ord(c):02x}"


def _escape_for_bash(match: re.Match) -> str:
    c = match.group()
    return _NAMED.get(c) or (f"\\x{ord(c):02x}" if c < "\x80" else f"\\u{ord(c):04x}")  # \x80.. would be bytes


def shown(text: object, lines: bool = False) -> str:
    """`text` as the terminal may show it: control characters written out as `\\x1b`, `\\r`,
    `\\x07`, ...; with `lines`, a block of lines whose line breaks and tabs are kept."""
    text = str(text)
    return (_CONTROL_IN_LINES if lines else _CONTROL).sub(_escape, text)


def shell_word(word: str) -> str:
    """`word` quoted for a POSIX shell, printable: control characters as bash's $'\\x1b'."""
    if not _CONTROL.search(word):
        return shlex.quote(word)
    body = word.replace("\\", "\\\\").replace("'", "\\'")
    return "$'" + _CONTROL.sub(_escape_for_bash, body) + "'"


class TerminalText:
    """Streams a file's text to a terminal, escaped as `shown(..., lines=True)` does, across
    chunks: a CR at a chunk's end waits to see whether a line feed follows."""

    def __init__(self) -> None:
        self._held = ""

    def feed(self, text: str, final: bool = False) -> str:
        text = self._held + text
        self._held = ""
        if text.endswith("\r") and not final:
            text, self._held = text[:-1], "\r"
        return shown(text, lines=True)
