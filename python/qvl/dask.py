"""QVL documents on Dask: layers and composites as dask arrays, and the
conversion of many documents on a cluster.

Dask is optional: ``import qvl`` never imports it; ``import qvl.dask`` does
(Debian's python3-dask, and python3-distributed for convert()).

Arrays::

    import qvl.dask
    sky = qvl.dask.layer("x.qvl", "Sky", chunks=64)     # rows in bands of 64
    sky[1000:1064].mean().compute()                      # reads those 64 rows only
    flat = qvl.dask.composite("x.qvl", background="#ffffff")

A chunk is a band of rows read in the worker that computes it: the graph
holds the document's path and the options, never its bytes, so a chunk
costs what its rows store (Layer.numpy(rows=...)), wherever it runs. Each
worker process keeps a few documents open (and so each masked layer's band
index, built once).

Many documents::

    from dask.distributed import Client
    table = qvl.dask.convert("archive/**/*.qvl", "previews/", size=(256, 256),
                             client=Client("tcp://scheduler:8786"))

runs one task per document, as ``qvl flatten DOC OUTDIR/`` would, on the
cluster the client is connected to (a LocalCluster of worker processes on
this machine when none is given), and returns a table with one row per
document: path, status (the CLI's exit status: 0 written, 1 unreadable
input, 2 usage, 3 not a QVL document, 4 damaged, 5 over a limit, 6 the
output cannot be written), message, output, seconds, peak_memory (the most
the host reserved for the job). A pandas DataFrame when pandas is there, a
list of dicts otherwise. Failures are rows, never raised.
"""

from __future__ import annotations

import collections
import glob as _glob
import os
import threading
import time
from typing import Iterable, List, Optional, Sequence, Tuple, Union

import dask
import dask.array as da
import numpy as np
from dask.highlevelgraph import HighLevelGraph

import qvl

from . import _qvl
from ._document import _background, _box, _limit, module_path

__all__ = ["layer", "composite", "convert"]

Limit = Union[int, str, None]

# ---- documents kept open in each worker process ---------------------------

_OPEN_DOCUMENTS = 8
_open_lock = threading.Lock()
_open: "collections.OrderedDict[tuple, qvl.Document]" = collections.OrderedDict()


def _document(path: str, limits: Tuple[Optional[int], Optional[int]]) -> qvl.Document:
    """An open document for this process, reused while the file is the same
    (its size and modification time), the last few kept."""
    st = os.stat(path)
    key = (path, st.st_size, st.st_mtime_ns, limits)
    with _open_lock:
        doc = _open.get(key)
        if doc is not None:
            _open.move_to_end(key)
            return doc
    doc = qvl.open(path, max_memory=limits[0], max_pixels=limits[1])
    with _open_lock:
        _open[key] = doc
        while len(_open) > _OPEN_DOCUMENTS:
            _open.popitem(last=False)[1].close()
    return doc


def _limits(max_memory: Limit, max_pixels: Limit) -> Tuple[Optional[int], Optional[int]]:
    return _limit(max_memory, "max_memory", True), _limit(max_pixels, "max_pixels", False)


def _row_chunks(rows, height: int) -> Tuple[int, ...]:
    if isinstance(rows, int):
        if rows < 1:
            raise ValueError(f"chunks of {rows} rows: give at least 1")
        chunks = [rows] * (height // rows) + ([height % rows] if height % rows else [])
        return tuple(chunks) or (0,)
    chunks = tuple(int(n) for n in rows)
    if sum(chunks) != height or any(n < 0 for n in chunks):
        raise ValueError(f"row chunks {chunks} do not add up to the {height} rows")
    return chunks


def _array(name: str, task, row_chunks: Tuple[int, ...], rest: Tuple[int, ...]) -> da.Array:
    """A dask array of row bands: block (i, 0, ...) is task(start, stop)."""
    graph = {}
    start = 0
    for i, n in enumerate(row_chunks):
        graph[(name, i) + (0,) * len(rest)] = task + (start, start + n)
        start += n
    chunks = (row_chunks,) + tuple((n,) for n in rest)
    return da.Array(HighLevelGraph.from_collections(name, graph, dependencies=()), name, chunks, dtype=np.uint8)


# ---- layers and composites as dask arrays ---------------------------------

_KINDS = ("numpy", "mask", "rgba")


def _layer_band(path, index, kind, limits, start, stop):
    layer = _document(path, limits).layers[index]
    return getattr(layer, kind)(rows=(start, stop))


def layer(
    path: Union[str, "os.PathLike[str]"],
    which: Union[int, str],
    *,
    kind: str = "numpy",
    chunks: Union[int, Sequence[int]] = 64,
    max_memory: Limit = None,
    max_pixels: Limit = None,
) -> da.Array:
    """One layer as a dask array whose chunks are bands of ``chunks`` rows
    (or the row counts given), each read in the worker that computes it.

    ``which`` is the layer's index or its name (Document.layer). ``kind``:
    "numpy" (its colour, as Layer.numpy()), "mask" or "rgba". The document
    is opened here once, for its layers' sizes; the graph holds the path.
    """
    if kind not in _KINDS:
        raise ValueError(f"kind {kind!r} is not one of {', '.join(_KINDS)}")
    path = os.path.abspath(os.fspath(path))
    limits = _limits(max_memory, max_pixels)
    with qvl.open(path, max_memory=limits[0], max_pixels=limits[1]) as doc:
        chosen = doc[which] if isinstance(which, str) else doc.layers[which]
        if kind == "mask" and not chosen.has_mask:
            raise ValueError(f"{doc.name}: layer {chosen.index} has no mask")
        h, w = max(chosen.height, 0), max(chosen.width, 0)
        rest = {"numpy": (w, 3) if chosen.color_planes == 3 else (w,), "mask": (w,), "rgba": (w, 4)}[kind]
        index = chosen.index
        size = os.stat(path).st_size, os.stat(path).st_mtime_ns
    row_chunks = _row_chunks(chunks, h)
    name = "qvl-layer-" + dask.base.tokenize(path, size, index, kind, row_chunks, limits)
    return _array(name, (_layer_band, path, index, kind, limits), row_chunks, rest)


def _composite_band(path, background, layers, limits, start, stop):
    return _document(path, limits).composite(background, layers=layers, rows=(start, stop))


def composite(
    path: Union[str, "os.PathLike[str]"],
    background=None,
    layers=None,
    *,
    chunks: Union[int, Sequence[int]] = 256,
    max_memory: Limit = None,
    max_pixels: Limit = None,
) -> da.Array:
    """The flattened document (Document.composite, whose ``background`` and
    ``layers`` these are) as an H x W x 4 dask array of bands of ``chunks``
    rows. Each band is made in a worker, from
    the path, of only those rows of each layer: the same bytes as those rows
    of the whole picture, at the cost of the band."""
    path = os.path.abspath(os.fspath(path))
    limits = _limits(max_memory, max_pixels)
    picked = layers if layers is None or isinstance(layers, str) else list(layers)
    colour = _background(background)
    with qvl.open(path, max_memory=limits[0], max_pixels=limits[1]) as doc:
        w, h = doc.size
        size = os.stat(path).st_size, os.stat(path).st_mtime_ns
    row_chunks = _row_chunks(chunks, h)
    name = "qvl-composite-" + dask.base.tokenize(path, size, colour, picked, row_chunks, limits)
    return _array(name, (_composite_band, path, colour, picked, limits), row_chunks, (w, 4))


# ---- many documents --------------------------------------------------------


def _paths(paths_or_glob) -> List[str]:
    if isinstance(paths_or_glob, (str, os.PathLike)):
        text = os.fspath(paths_or_glob)
        if os.path.isdir(text):
            return sorted(_glob.glob(os.path.join(_glob.escape(text), "*.qvl")))
        if _glob.has_magic(text):
            return sorted(_glob.glob(text, recursive=True))
        return [text]
    return [os.fspath(p) for p in paths_or_glob]


def _convert_one(path, output, to, size, background, limits):
    started = time.perf_counter()
    try:
        status, message, peak = _qvl.convert_file(module_path(), os.fsencode(path), os.fsencode(output), to,
                                                  background, size, limits[0], limits[1])
    except Exception as e:  # not the document's: out of memory, the module missing
        status, message, peak = 1, f"{path}: {e}", 0
    return {
        "path": path,
        "status": status,
        "message": message,
        "output": output if status == 0 else None,
        "seconds": time.perf_counter() - started,
        "peak_memory": peak,
    }


def convert(
    paths_or_glob,
    outdir: Union[str, "os.PathLike[str]"],
    to: str = "png",
    *,
    size: Optional[Tuple[int, int]] = None,
    background: Optional[str] = None,
    client=None,
    progress: bool = False,
    max_memory: Limit = None,
    max_pixels: Limit = None,
):
    """Converts many documents into ``outdir`` on a dask.distributed
    cluster: one task per document, each writing OUTDIR/NAME.SUFFIX. To a
    picture format ("png") the bytes ``qvl flatten DOC OUTDIR/`` writes with
    the same options; to a layered one ("psd", "psb", "ora": ``qvl help
    formats``) what ``qvl convert`` and Document.save write.

    ``paths_or_glob``: paths, a folder (its *.qvl), or a glob ("**" reaches
    into folders). ``to``: the format's name. ``size``: a (width,
    height) box each picture is fitted within (``--size``). ``background``:
    what ``--background`` takes (#RGB, #RRGGBB, #RRGGBBAA, a CSS name).
    ``client``: a dask.distributed Client; none starts a LocalCluster of
    worker processes on this machine for the call. ``progress``: show
    Dask's progress bar. The limits apply to each document.

    Returns one row per document, in the order given (see the module's
    help): a pandas DataFrame when pandas is installed, else a list of
    dicts. A document that fails is a row with its status and message.
    """
    from dask import distributed

    formats = {name: (suffix, layered) for name, suffix, _, layered in _qvl.output_formats()}
    if to not in formats:
        raise ValueError(f"to={to!r}: convert writes {', '.join(formats)}")
    suffix, layered = formats[to]
    if layered and (size is not None or background is not None):
        raise ValueError(f"to={to!r} keeps the layers: size= and background= are for pictures")
    paths = _paths(paths_or_glob)
    outdir = os.fspath(outdir)
    os.makedirs(outdir, exist_ok=True)
    outputs = [os.path.join(outdir, os.path.splitext(os.path.basename(p))[0] + suffix) for p in paths]
    box = _box(size)
    limits = _limits(max_memory, max_pixels)

    owned = None
    if client is None:
        owned = distributed.Client(distributed.LocalCluster(processes=True, threads_per_worker=1,
                                                            dashboard_address=None))
        client = owned
    try:
        futures = client.map(_convert_one, paths, outputs, to=to, size=box, background=background,
                             limits=limits, pure=False)
        if progress:
            distributed.progress(futures)
        records = client.gather(futures)
    finally:
        if owned is not None:
            cluster = owned.cluster
            owned.close()
            cluster.close()
    try:
        import pandas
    except ImportError:
        return records
    return pandas.DataFrame.from_records(
        records, columns=["path", "status", "message", "output", "seconds", "peak_memory"])
