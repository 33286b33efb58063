"""The exceptions the library raises, worded in Python's terms.

A message that names one of the caller's arguments names it the way Python
does (``depth must be ...``, ``J=0, Q=1 gives ...``). It is kept as a
template in which every such name is marked, ``{depth}`` for the name alone
and ``{depth=1}`` for the name with a value, so that a front end that knows
the arguments by other names (the command line's ``--depth 1``) can word the
same message its own way through ``worded``. Literal braces in a template are
doubled, as in ``str.format``.
"""

from __future__ import annotations

import re
from collections.abc import Callable
from typing import Any, Self

# A marked name, ``{name}`` or ``{name=value}``, or a doubled brace.
_MARK = re.compile(r"\{\{|\}\}|\{(?P<name>[A-Za-z_]\w*)(?:=(?P<value>[^{}]*))?\}")

Speller = Callable[[str, str | None], str]
"""How a front end writes an argument: its name, and its value when one is given."""


def python_spelling(name: str, value: str | None) -> str:
    return name if value is None else f"{name}={value}"


def word(template: str, spell: Speller = python_spelling) -> str:
    """The message of ``template`` with every marked argument written by ``spell``."""

    def replace(match: re.Match[str]) -> str:
        if match[0] in ("{{", "}}"):
            return match[0][0]
        return spell(match["name"], match["value"])

    return _MARK.sub(replace, template)


def literal(text: object) -> str:
    """``text`` as it may stand in a template: braces doubled."""
    return str(text).replace("{", "{{").replace("}", "}}")


class _Marked(Exception):
    """An error whose message may name arguments: ``template``, when given, is
    the message with them marked (see the module's text); ``str`` of the
    error is always the message in Python's words."""

    def __init__(self, message: str, template: str | None = None) -> None:
        super().__init__(message if template is None else word(template))
        self.template = template

    @classmethod
    def marked(cls, template: str) -> Self:
        return cls(word(template), template)

    def worded(self, spell: Speller) -> str:
        return str(self) if self.template is None else word(self.template, spell)


class InputError(_Marked, ValueError):
    """A file that cannot be used as input; the message names the file and the problem."""


class InputWarning(UserWarning):
    """A file that is read, but not entirely as it describes itself: it was cut
    short, or its decoder complained while reading it."""


class OutputError(_Marked):
    """The output cannot be written or read, or the run cannot go on; the
    message says which and why."""


class DatasetError(OutputError, ValueError):
    """A stored dataset that cannot be read as it is: unfinished, or not holding
    what it says it holds (a part missing, cut short, changed, from another
    run, or a file that is not the dataset's); the message names the file and
    says what to do."""


class SettingsError(ValueError):
    """An argument no input can be fingerprinted with.

    ``field`` is the argument's name as Python spells it (``"J"``,
    ``"depth"``, ``"frame"``, ``"sample_rate"``, ...) and ``value`` the value
    refused. Raised before any input is read.
    """

    def __init__(self, field: str, value: Any, template: str) -> None:
        super().__init__(word(template))
        self.field = field
        self.value = value
        self.template = template

    def __reduce__(self) -> tuple[Any, ...]:
        return (type(self), (self.field, self.value, self.template))

    def worded(self, spell: Speller) -> str:
        return word(self.template, spell)
