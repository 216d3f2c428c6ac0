"""The layer table of ``python3 -m qvl FILE``: the text of ``qvl show FILE``,
made by the host library's table (host/frontend/LayerTable.h) that the tool prints."""

from __future__ import annotations

import os

from ._document import Document


def table(doc: Document, file: str) -> str:
    """The canvas line and the layer table, one line each, ending in a newline."""
    # The file's own bytes head it, as the tool's argument does; bytes that
    # are not UTF-8 come back as they went in.
    return doc._open_reader().table(os.fsencode(file)).decode("utf-8", "surrogateescape")
