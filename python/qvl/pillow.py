"""QVL documents in Pillow: ``Image.open("x.qvl")``.

Registered with Pillow when qvl is imported (``import qvl``; Pillow itself
has no hook that finds plugins of other packages), after Pillow's own
plugins, so that opening a PNG or a TIFF never asks this one first:

- Frame 0 is the flattened document, the picture ``qvl flatten`` makes:
  RGBA, or LA for an 8-bit document, at the canvas's size.
- ``n_frames`` is the layer count + 1; ``seek(k)`` gives layer k - 1 on a
  canvas-sized frame, as Pillow's PSD reader keeps its layers: RGBA (LA for
  a gray layer), the layer's pixels where it lies on the canvas with its
  mask as alpha, transparent elsewhere; its opacity is not applied. So every
  frame has the canvas's size and ``save(..., save_all=True)`` writes the
  layers as the pages or frames of a TIFF, PNG, GIF or WebP.
  ``info["offset"]`` is the layer's (left, top) on the canvas,
  ``info["bbox"]`` the part of the canvas it covers (``im.crop(bbox)``),
  ``info["name"]`` its name and ``info["opacity"]`` its opacity, 0..255.
- ``thumbnail()`` and ``draft()`` make the composite at the reduced size
  through the host (each pixel the area average of the full picture), never
  the full canvas: a preview of a huge canvas costs what the file holds.
  Pillow's ``MAX_IMAGE_PIXELS`` check is made when a frame is loaded, on
  the size it is loaded at: a canvas above it opens, and gives its
  thumbnail, while loading it at full size raises DecompressionBombError.
- ``verify()`` reads the whole structure through the module
  (Document.verify) and runs the document checks (Document.check).

Errors: a damaged document or one over a limit raises qvl.DamagedDocument
or qvl.LimitExceeded, which are OSErrors (``except OSError`` catches them
as it catches a truncated PNG) as well as qvl.QvlError and ValueError. A
layer that no picture can show (bit count 0 to 7) raises qvl.QvlError
naming the layer when its frame is loaded.

Pixels are read when Pillow loads the frame, one layer or one composite at
a time, within the budget of qvl.open (``QVL_MAX_MEMORY``, ``QVL_MAX_PIXELS``).
"""

from __future__ import annotations

import os
import sys
from typing import Optional, Tuple

import numpy as np
from PIL import Image, ImageFile

from . import _qvl
from ._document import Document, Layer, module_path
from ._errors import DamagedDocument, QvlError

FORMAT = "QVL"


def _accept(prefix: bytes) -> bool:
    # The signature lies past the header, beyond the 16 bytes Pillow shows a
    # plugin here, and those bytes may hold anything: _open reads as far as
    # the signature and refuses what lacks it before the module is asked.
    return len(prefix) >= 16


def _set_mode(image: Image.Image, mode: str) -> None:
    # Pillow up to 10.0 keeps the mode in an attribute, later ones behind a
    # read-only property.
    if isinstance(getattr(type(image), "mode", None), property):
        image._mode = mode
    else:
        image.mode = mode


def _on_canvas(layer: Layer) -> Tuple[int, int, int, int]:
    """(left, top, right, bottom) of the canvas that the layer covers; an
    empty box (left == right or top == bottom) when it covers none."""
    doc = layer.document
    x0, y0 = min(max(layer.left, 0), doc.width), min(max(layer.top, 0), doc.height)
    x1, y1 = max(min(layer.right, doc.width), x0), max(min(layer.bottom, doc.height), y0)
    return x0, y0, x1, y1


def _layer_frame(doc: Document, layer: Layer) -> np.ndarray:
    """The layer on a transparent canvas-sized frame: RGBA, or LA (H x W x 2)
    for a gray layer; the mask is the alpha, the opacity is not applied."""
    gray = layer.color_planes == 1
    frame = np.zeros((doc.height, doc.width, 2 if gray else 4), np.uint8)
    x0, y0, x1, y1 = _on_canvas(layer)
    if not layer.shown:
        layer.numpy()  # raises QvlError naming the layer and why no picture shows it
    if x0 == x1 or y0 == y1:
        return frame
    rows = slice(y0 - layer.top, y1 - layer.top)
    columns = slice(x0 - layer.left, x1 - layer.left)
    part = frame[y0:y1, x0:x1]
    # Only the rows that lie on the canvas are read.
    if gray:
        part[:, :, 0] = layer.numpy(rows=rows)[:, columns]
        part[:, :, 1] = 255 if not layer.has_mask else layer.mask(rows=rows)[:, columns]
    else:
        part[:] = layer.rgba(rows=rows)[:, columns]
    return frame


class QvlImageFile(ImageFile.ImageFile):
    format = FORMAT
    format_description = "QVL layered image document"
    _close_exclusive_fp_after_loading = False

    def _open(self) -> None:
        # Pillow offers this plugin every file no plugin before it took: what
        # lacks the signature is refused here, from the bytes alone.
        head = self.fp.read(_qvl.HEAD_BYTES)
        if len(head) < _qvl.HEAD_BYTES or head[_qvl.SIGNATURE_OFFSET :] != _qvl.SIGNATURE:
            raise SyntaxError("not a QVL document")
        named_qvl = isinstance(self.filename, str) and self.filename.lower().endswith(".qvl")
        try:
            module = module_path()
        except OSError:
            # Without the module nothing can be recognised. A missing module
            # must not stop other formats from opening, but a .qvl file says
            # why it cannot.
            if named_qvl:
                raise
            raise SyntaxError("the QVL module is missing") from None
        try:
            recognised = _qvl.recognises(module, head)
        except QvlError:  # the module file cannot be loaded
            if named_qvl:
                raise
            raise SyntaxError("the QVL module cannot be loaded") from None
        if not recognised:
            raise SyntaxError("not a QVL document")
        filename = self.filename if isinstance(self.filename, (str, bytes)) and self.filename else None
        path = None
        if filename is not None and os.path.isfile(filename):
            reader = _qvl.open_path(module, os.fsencode(filename), None, None)
            path = os.fsencode(os.path.abspath(os.fsencode(filename)))
        else:
            self.fp.seek(0)
            name = os.fsdecode(filename) if filename is not None else "<file>"
            reader = _qvl.open_file_object(module, self.fp, name, None, None)
        self._document = Document(reader, path=path)
        self._frame = 0
        self._loaded_frame: Optional[int] = None
        self._draft_size: Optional[Tuple[int, int]] = None
        self.tile = []
        self._set_frame()

    @property
    def size(self) -> Tuple[int, int]:
        # Image.open checks the size against MAX_IMAGE_PIXELS as soon as a
        # plugin has opened the file, before draft() or thumbnail() can ask
        # for less: a huge canvas would be refused although its thumbnail
        # costs what the file holds. That one check (made in Image.open's
        # _open_core) is shown a size it passes; load() makes it on the size
        # actually decoded, so a full-size load is refused as Pillow refuses
        # any other image (DecompressionBombError), and the host's own pixel
        # limit still applies. Every other caller sees the real size.
        if sys._getframe(1).f_code.co_name == "_open_core":
            return (1, 1)
        return self._size

    @property
    def document(self) -> Document:
        """The qvl.Document behind the image."""
        return self._document

    @property
    def n_frames(self) -> int:
        return len(self._document.layers) + 1

    @property
    def is_animated(self) -> bool:
        return self.n_frames > 1

    def _set_frame(self) -> None:
        doc = self._document
        for key in ("offset", "bbox", "name", "opacity"):
            self.info.pop(key, None)
        if self._frame == 0:
            _set_mode(self, "LA" if doc.depth == 8 else "RGBA")
            self._size = self._draft_size or doc.size
            return
        layer = doc.layers[self._frame - 1]
        _set_mode(self, "RGBA" if layer.color_planes == 3 else "LA")
        self._size = doc.size
        self.info["offset"] = layer.offset
        self.info["bbox"] = _on_canvas(layer)
        self.info["name"] = layer.name
        self.info["opacity"] = layer.opacity

    def seek(self, frame: int) -> None:
        if not self._seek_check(frame):
            return
        self._frame = frame
        self._set_frame()

    def tell(self) -> int:
        return self._frame

    def draft(self, mode, size):
        """Asks for the composite at a reduced size: the largest with the
        canvas's aspect within ``size``. Only frame 0, before it is loaded."""
        if size is None or self._frame != 0 or self._loaded_frame is not None:
            return None
        doc = self._document
        w, h = _qvl.fit_within(doc.width, doc.height, max(int(size[0]), 1), max(int(size[1]), 1))
        if (w, h) == doc.size:
            return None
        self._draft_size = (w, h)
        self._size = (w, h)
        return self.mode, (0, 0, w, h)

    def _frame_array(self) -> np.ndarray:
        doc = self._document
        if self._frame == 0:
            picture = doc.composite(size=self._draft_size)
            return picture[:, :, (0, 3)] if doc.depth == 8 else picture
        return _layer_frame(doc, doc.layers[self._frame - 1])

    def load(self):
        if self._loaded_frame != self._frame or self.im is None:
            # Pillow's decompression-bomb check, on what is decoded (see size).
            Image._decompression_bomb_check(self.size)
            pixels = np.ascontiguousarray(self._frame_array())
            self.im = Image.frombuffer(self.mode, self.size, pixels, "raw", self.mode, 0, 1).im
            self._loaded_frame = self._frame
        return Image.Image.load(self)

    def verify(self) -> None:
        """Reads the whole structure through the module, then runs the
        document checks. Raises DamagedDocument or LimitExceeded."""
        self._document.verify()
        problems = self._document.check()
        if problems:
            first = problems[0]
            where = "" if first.layer is None else f"layer {first.layer}: "
            raise DamagedDocument(f"{self._document._name}: damaged document: {where}{first.text}")

    def close(self) -> None:
        document = getattr(self, "_document", None)
        if document is not None:
            document.close()
        super().close()


def register() -> None:
    """Registers the QVL reader with Pillow (done on import), after Pillow's
    own plugins: Image.open tries plugins in the order they registered, and
    this one reads 10 KB and checks a signature before it can refuse a file,
    where Pillow's own refuse from 16 bytes."""
    if FORMAT in Image.OPEN:
        return
    Image.preinit()  # in the order Image.open itself imports them: the common formats first
    Image.init()
    Image.register_open(FORMAT, QvlImageFile, _accept)
    Image.register_extension(FORMAT, ".qvl")
    Image.register_mime(FORMAT, "image/x-qvl")


register()
