"""python3 -m qvl FILE: the canvas and the layer table, as ``qvl show FILE`` prints them."""

from __future__ import annotations

import sys
from typing import List, Optional

from . import open as open_document
from ._show import table

USAGE = "usage: python3 -m qvl FILE\n"


def main(argv: Optional[List[str]] = None) -> int:
    args = sys.argv[1:] if argv is None else argv
    if args in (["-h"], ["--help"]):
        sys.stdout.write(USAGE + "Prints a QVL document's canvas, depth and table of layers.\n")
        return 0
    if len(args) != 1 or args[0].startswith("-") and args[0] != "-":
        sys.stderr.write(USAGE)
        return 1
    file = args[0]
    try:
        with open_document(sys.stdin.buffer if file == "-" else file) as doc:
            sys.stdout.write(table(doc, file))
    except (ValueError, OSError) as e:
        sys.stderr.write(f"qvl: {e.strerror if isinstance(e, OSError) and e.strerror else e}\n")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
