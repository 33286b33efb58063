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
    """A file that cannot be used as input; the message names the file and the problem.

    A ``ValueError``, raised by ``read_signals``, ``fingerprint_file`` and
    the runs of ``fingerprint_files`` (which, with ``keep_going=True``, skip
    the input and list it instead).

    Parameters
    ----------
    message : str
        The message, in Python's words.
    template : str, optional
        The same message with the arguments it names marked, from which the
        command line words it with its flags.

    Examples
    --------
    >>> import quorvel
    >>> quorvel.read_signals("missing.wav")
    Traceback (most recent call last):
      ...
    quorvel.errors.InputError: missing.wav: no such file
    """


class InputWarning(UserWarning):
    """A file that is read, but not entirely as it describes itself: it was cut
    short, or its decoder complained while reading it.

    A ``UserWarning``: the signals that could be read are returned.

    Examples
    --------
    >>> import warnings
    >>> import numpy as np, soundfile, quorvel
    >>> soundfile.write("cut.wav", np.zeros(1000), 8000, subtype="PCM_16")
    >>> with open("cut.wav", "r+b") as f:
    ...     _ = f.truncate(44 + 2 * 950)  # the header still announces 1000 frames
    >>> with warnings.catch_warnings(record=True) as caught:
    ...     warnings.simplefilter("always")
    ...     read = quorvel.read_signals("cut.wav")
    >>> read.data.shape, caught[0].category.__name__
    ((1, 950), 'InputWarning')
    >>> print(caught[0].message)
    cut.wav: the file is cut short: 50 of the 1000 frames its header announces
    are missing; read the 950 that are there
    """


class OutputError(_Marked):
    """The output cannot be written or read, or the run cannot go on; the
    message says which and why.

    Parameters
    ----------
    message : str
        The message, in Python's words.
    template : str, optional
        The same message with the arguments it names marked.

    Examples
    --------
    >>> import quorvel
    >>> quorvel.verify("nothing-here.npz")  # doctest: +ELLIPSIS
    Traceback (most recent call last):
      ...
    quorvel.errors.OutputError: ...nothing-here.npz...
    """


class DatasetError(OutputError, ValueError):
    """A stored dataset that cannot be read as it is: unfinished, or not holding
    what it says it holds (a part missing, cut short, changed, from another
    run, or a file that is not the dataset's); the message names the file and
    says what to do.

    An ``OutputError`` and a ``ValueError``.

    Parameters
    ----------
    message : str
        The message, in Python's words.
    template : str, optional
        The same message with the arguments it names marked.

    Examples
    --------
    >>> import os, quorvel
    >>> os.makedirs("empty.parquet")
    >>> with open("empty.parquet/_quorvel.json", "w") as settings:
    ...     _ = settings.write("{}")
    >>> quorvel.load_fingerprints("empty.parquet")
    Traceback (most recent call last):
      ...
    quorvel.errors.DatasetError: empty.parquet/_quorvel.json is damaged (it does not
    hold the dataset's settings); write the dataset again into a new folder
    """


class SettingsError(ValueError):
    """An argument no input can be fingerprinted with.

    ``field`` is the argument's name as Python spells it (``"J"``,
    ``"depth"``, ``"frame"``, ``"sample_rate"``, ...) and ``value`` the value
    refused. Raised before any input is read.

    Parameters
    ----------
    field : str
        The argument's name.
    value : object
        The value refused.
    template : str
        The message with the arguments it names marked.

    Examples
    --------
    >>> import numpy as np, quorvel
    >>> np.save("x.npy", np.ones(8, np.float32))
    >>> try:
    ...     quorvel.fingerprint_file("x.npy", J=0)
    ... except quorvel.SettingsError as error:
    ...     print(error.field, error.value)
    ...     print(error)
    J 0
    J=0, Q=1 gives an empty filter bank (J*Q = 0); with depth=1 or more, J and Q
    must both be at least 1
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
