"""QVL layered image documents in Python: numpy arrays, composites, Pillow.

A QVL document is a canvas of up to 65535 x 65535 pixels, 8 or 24 bits
deep, with up to 32 layers, each a bitmap placed on the canvas with an
opacity, a name and an optional mask. This package reads documents only
through the import module kivQvlv1.fll (installed beside the extension
module, else the file QVL_MODULE names) and the project's host library,
with the same budget as the ``qvl`` tool.

Reading::

    import qvl
    with qvl.open("x.qvl") as doc:           # a path, bytes, or a binary file
        print(doc.width, doc.height, doc.depth, len(doc.layers))
        sky = doc.layers[0]
        sky.name, sky.left, sky.top, sky.opacity, sky.has_mask
        rgb = sky.numpy()                     # H x W x 3 uint8 (H x W for 8-bit), top row first
        alpha = sky.mask()                    # H x W uint8, or None
        flat = doc.composite()                # H x W x 4 RGBA, the picture `qvl flatten` makes
        preview = doc.composite(size=(256, 256), background="#FFFFFF")

Arrays are read when asked for, one layer at a time, straight into the
array: a layer costs its array and a few rows, never the whole document.
The GIL is released while rows are read and layers composited.

Row ranges, arrays, names, pickles::

    sun = doc["Sun"]                          # doc.layer("Sun"), doc[1]; for layer in doc: ...
    band = sun.numpy(rows=slice(100, 164))    # reads those rows only (mask(rows=), rgba(rows=))
    np.asarray(sun), sun[100:164, 10:20]      # a Layer is an array: shape, dtype, __array__
    pickle.dumps(doc)                         # the path (or the bytes) and the limits

Dask (``import qvl.dask``; ``import qvl`` never imports Dask): layers and
composites as dask arrays of row bands read in the workers, and
qvl.dask.convert for many documents on a cluster. See qvl.dask.

Writing::

    qvl.create("new.qvl", (320, 200), [
        qvl.LayerSpec(background),                           # H x W x 3 uint8
        qvl.LayerSpec(logo_rgba, left=20, top=10, opacity=80, name="Logo"),
    ])

Pillow: importing qvl registers a reader, so ``PIL.Image.open("x.qvl")``
gives the flattened document (RGBA, LA for 8-bit documents), its layers as
canvas-sized frames 1.. (``seek``, ``info["offset"]``, ``info["bbox"]``,
``info["name"]``, ``info["opacity"]``), thumbnails made at the reduced size by the host, and
``verify()``. See qvl.pillow.

Limits: every document is read within the host's budget. The memory limit
(2 GiB) and the pixel limit for full-size canvas work (16384 x 16384) come
from QVL_MAX_MEMORY and QVL_MAX_PIXELS when set ("none" lifts one), and
``max_memory=`` / ``max_pixels=`` override them per open or per call.

Errors: NotAQvlDocument, DamagedDocument and LimitExceeded, all QvlError,
which is both a ValueError and an OSError (so that ``except OSError``
catches a damaged document opened through Pillow as it catches a truncated
PNG); OSError (with its errno) for files that cannot be read or written;
ValueError for requests that make no sense. Each message is
the host library's one line naming the file and what is wrong.

``python3 -m qvl FILE`` prints the same table as ``qvl show FILE``.
"""

from . import _qvl
from ._create import LayerSpec, create
from ._document import Document, Layer, Problem, Problems, module_path, open
from ._errors import DamagedDocument, LimitExceeded, NotAQvlDocument, QvlError, QvlWarning

__all__ = [
    "Problem",
    "Problems",
    "open",
    "create",
    "Document",
    "Layer",
    "LayerSpec",
    "QvlError",
    "NotAQvlDocument",
    "DamagedDocument",
    "LimitExceeded",
    "QvlWarning",
    "module_path",
]

try:
    import PIL.Image  # noqa: F401
except ImportError:  # Pillow is optional: without it there is nothing to register
    pass
else:
    from . import pillow  # noqa: F401  registers the QVL reader with Pillow
