"""The README's code blocks, for the tests that run them as they are written."""

from __future__ import annotations

import pathlib
import re
import textwrap

README = pathlib.Path(__file__).resolve().parent.parent / "README.md"


def blocks(start: str, end: str, language: str = "python") -> list:
    """The `language` blocks of the README from the text `start` to the next
    `end` after it, each dedented as it would be pasted."""
    text = README.read_text()
    at = text.index(start)
    part = text[at:text.index(end, at + len(start))]
    return [textwrap.dedent(body) for _, body in re.findall(rf"\n( *)```{language}\n(.*?)\n\1```\n", part, re.S)]


def block(start: str, end: str, language: str = "python") -> str:
    """The one `language` block of that part of the README."""
    found = blocks(start, end, language)
    assert len(found) == 1, f"the README part from {start!r} holds one {language} block"
    return found[0]


def run(code: str, names: dict) -> dict:
    """Runs a block with `names` as its globals; answers them as the block left them."""
    exec(compile(code, str(README), "exec"), names)
    return names
