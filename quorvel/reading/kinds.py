"""The one table of the kinds of file the package reads, by their first bytes
and by their names: used alike to open a file, to walk a folder and to name
what comes on standard input, so that all three agree on every file.
"""

from __future__ import annotations

import functools
import os

import soundfile  # type: ignore[import-untyped]

NPY_MAGIC = b"\x93NUMPY"
# The first bytes of a zip archive, and of an empty one.
ZIP_MAGIC = (b"PK\x03\x04", b"PK\x05\x06")
TABLE_SUFFIXES = (".csv", ".tsv", ".txt")

# The containers of WAV (little- and big-endian, 64-bit) and of AIFF.
WAVE_IDS = (b"RIFF", b"RIFX", b"RF64", b"BW64")
AIFF_FORMS = (b"AIFF", b"AIFC")

# Text of a table, as far as its first bytes tell: printable ASCII,
# white space and a UTF-8 byte order mark.
TEXT_BYTES = frozenset(range(0x20, 0x7F)) | {0x09, 0x0A, 0x0D, 0xEF, 0xBB, 0xBF}


def is_wave_or_aiff(head: bytes) -> bool:
    """Whether the file's first 12 bytes are those of a WAV or an AIFF file."""
    wave = head[:4] in WAVE_IDS and head[8:12] == b"WAVE"
    return wave or (head[:4] == b"FORM" and head[8:12] in AIFF_FORMS)


def is_audio(head: bytes) -> bool:
    """Whether the file's first bytes are the signature of a container libsndfile reads."""
    # Wave64 begins with the GUID of its "riff" chunk; MP3 with an ID3 tag or
    # an MPEG frame's 11 bits of sync.
    tagged = head[:4] in (b"fLaC", b"OggS", b"caff", b"riff") or head[:3] == b"ID3"
    mpeg = len(head) >= 2 and head[0] == 0xFF and head[1] & 0xE0 == 0xE0
    return is_wave_or_aiff(head) or tagged or mpeg


@functools.cache
def audio_suffixes() -> frozenset[str]:
    """Extensions that announce audio: every format name libsndfile knows, and a few more."""
    names = {name.lower() for name in soundfile.available_formats()}
    return frozenset(names | {"aif", "aifc", "oga", "opus", "bw64", "wave"})


def announces_signals(name: str) -> bool:
    """Whether a file's extension says it is audio or a table."""
    suffix = os.path.splitext(name)[1].lower()
    return suffix in TABLE_SUFFIXES or (suffix != "" and suffix[1:] in audio_suffixes())


def kind_of(name: str, head: bytes) -> str | None:
    """What the first bytes of a file say it is: npy, npz, audio, csv or None.

    A zip archive is an .npz only when its members are .npy arrays, which the
    caller checks where it can open the file."""
    if head.startswith(NPY_MAGIC):
        return "npy"
    if head.startswith(ZIP_MAGIC):
        return "npz"
    if is_audio(head):
        return "audio"
    if name.lower().endswith(TABLE_SUFFIXES) and head and set(head) <= TEXT_BYTES:
        return "csv"
    return None


def suffix_of(head: bytes) -> str:
    """The extension under which data of these first bytes is read (standard input's)."""
    if head.startswith(NPY_MAGIC):
        return ".npy"
    if head.startswith(ZIP_MAGIC):
        return ".npz"
    if is_audio(head) or b"\0" in head:
        return ""
    try:
        # A character cut at the end of the sample is no sign of binary data.
        head.decode("utf-8")
    except UnicodeDecodeError as err:
        if err.start < len(head) - 3:
            return ""
    return ".txt"
