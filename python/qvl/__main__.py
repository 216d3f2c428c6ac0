"""python3 -m qvl FILE: the canvas and the layer table, as ``qvl show FILE`` prints them.

python3 -m qvl convert FILE... OUTDIR [--to FORMAT] [--size WxH] [--background COLOUR] [--dask ADDRESS]:
qvl.dask.convert from the shell, on the Dask scheduler at ADDRESS (a
LocalCluster of this machine's cores without it); prints one line per
document (status, seconds, path, message) and exits with the highest status.
"""

from __future__ import annotations

import argparse
import sys
from typing import List, Optional

from . import open as open_document
from ._show import table

USAGE = "usage: python3 -m qvl FILE\n       python3 -m qvl convert FILE... OUTDIR [options]\n"


def convert(args: List[str]) -> int:
    parser = argparse.ArgumentParser(prog="python3 -m qvl convert",
                                     description="Converts QVL documents on a Dask cluster (qvl.dask.convert).")
    parser.add_argument("files", nargs="+", metavar="FILE", help="documents, folders or globs")
    parser.add_argument("outdir", metavar="OUTDIR")
    parser.add_argument("--to", default="png", help="the output format (default png)")
    parser.add_argument("--size", metavar="WxH", help="fit each picture within W x H")
    parser.add_argument("--background", metavar="COLOUR", help="as qvl flatten --background takes it")
    parser.add_argument("--dask", metavar="ADDRESS", help="the scheduler, such as tcp://host:8786")
    parser.add_argument("--max-memory", help="the memory limit of each document (QVL_MAX_MEMORY)")
    parser.add_argument("--max-pixels", help="the pixel limit of each document (QVL_MAX_PIXELS)")
    parser.add_argument("--progress", action="store_true", help="Dask's progress bar on standard error")
    o = parser.parse_args(args)
    size = None
    if o.size is not None:
        try:
            w, h = (int(v) for v in o.size.lower().split("x"))
        except ValueError:
            parser.error(f"--size '{o.size}' is not WxH")
        size = (w, h)

    from . import dask as qvl_dask
    from dask import distributed

    client = distributed.Client(o.dask) if o.dask else None
    try:
        files = [p for f in o.files for p in qvl_dask._paths(f)]
        result = qvl_dask.convert(files, o.outdir, to=o.to, size=size, background=o.background, client=client,
                                  progress=o.progress, max_memory=o.max_memory, max_pixels=o.max_pixels)
    finally:
        if client is not None:
            client.close()
    records = result.to_dict("records") if hasattr(result, "to_dict") else result
    worst = 0
    for r in records:
        worst = max(worst, r["status"])
        sys.stdout.write(f"{r['status']} {r['seconds']:.3f}s {r['path']} {r['message']}\n")
    return worst


def main(argv: Optional[List[str]] = None) -> int:
    args = sys.argv[1:] if argv is None else argv
    if args in (["-h"], ["--help"]):
        sys.stdout.write(USAGE + "Prints a QVL document's canvas, depth and table of layers, or converts documents.\n")
        return 0
    if args[:1] == ["convert"]:
        return convert(args[1:])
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
