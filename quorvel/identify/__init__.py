"""Identifying recordings: which recording of a collection a passage comes
from, and where in it.

``Library`` keeps the collection's frame codes and their index in a folder;
``Library.match`` finds a passage in it. ``descriptors`` makes the codes,
``index`` looks them up.
"""

from quorvel.identify.library import THRESHOLD, Entry, Library, Match
from quorvel.identify.storage import LibraryError

__all__ = ["THRESHOLD", "Entry", "Library", "LibraryError", "Match"]
