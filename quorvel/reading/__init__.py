"""Reading inputs: signals from files, the inputs a user names, and how signals are cut.

``signals`` reads audio, .npy arrays and text tables into float32 rows a
block at a time; ``collect`` turns the files, folders, patterns and URLs a
user names into a list of inputs, each with its key; ``framing`` cuts the
rows of an input into frames.
"""

from quorvel.reading.collect import (
    Collection,
    InputFile,
    collect_inputs,
    input_keys,
    key_bytes,
)
from quorvel.reading.framing import Framing, Span, frame_spans, framing_of
from quorvel.reading.signals import CsvOptions, Signals, Source, open_input, read_signals

__all__ = [
    "Collection",
    "CsvOptions",
    "Framing",
    "InputFile",
    "Signals",
    "Source",
    "Span",
    "collect_inputs",
    "frame_spans",
    "framing_of",
    "input_keys",
    "key_bytes",
    "open_input",
    "read_signals",
]
