"""QVL documents in Pillow: ``Image.open("x.qvl")``.

Registered with Pillow when qvl is imported (``import qvl``; Pillow itself
has no hook that finds plugins of other packages):

- Frame 0 is the flattened document, the picture ``qvl flatten`` makes:
  RGBA, or LA for an 8-bit document, at the canvas's size.
- ``n_frames`` is the layer count + 1; ``seek(k)`` gives layer k - 1 as an
  image of its own (RGB or L, RGBA or LA with its mask as alpha; opacity not
  applied), with ``info["offset"]`` its (left, top) on the canvas,
  ``info["name"]`` and ``info["opacity"]`` (0..255).
- ``thumbnail()`` and ``draft()`` make the composite at the reduced size
  through the host (each pixel the area average of the full picture), never
  the full canvas: a preview of a huge canvas costs what the file holds.
- ``verify()`` reads the whole structure through the module
  (Document.verify) and runs the document checks (Document.check).

Pixels are read when Pillow loads the frame, one layer or one composite at
a time, within the budget of qvl.open (``QVL_MAX_MEMORY``, ``QVL_MAX_PIXELS``).
"""

from __future__ import annotations

import os
from typing import Optional, Tuple

import numpy as np
from PIL import Image, ImageFile

from . import _qvl
from ._document import Document, module_path
from ._errors import DamagedDocument, QvlError

FORMAT = "QVL"


def _accept(prefix: bytes) -> bool:
    # The signature lies past the header, beyond the bytes Pillow shows a
    # plugin here, and the first bytes are not interpreted: the module's
    # recognition in _open decides.
    return len(prefix) >= 16


def _set_mode(image: Image.Image, mode: str) -> None:
    # Pillow up to 10.0 keeps the mode in an attribute, later ones behind a
    # read-only property.
    if isinstance(getattr(type(image), "mode", None), property):
        image._mode = mode
    else:
        image.mode = mode


def _layer_mode(color_planes: int, has_mask: bool) -> str:
    if color_planes == 3:
        return "RGBA" if has_mask else "RGB"
    return "LA" if has_mask else "L"


class QvlImageFile(ImageFile.ImageFile):
    format = FORMAT
    format_description = "QVL layered image document"
    _close_exclusive_fp_after_loading = False

    def _open(self) -> None:
        named_qvl = isinstance(self.filename, str) and self.filename.lower().endswith(".qvl")
        try:
            module = module_path()
        except OSError:
            # Without the module nothing can be recognised. Pillow shows
            # every plugin every file: a missing module must not stop other
            # formats from opening, but a .qvl file says why it cannot.
            if named_qvl:
                raise
            raise SyntaxError("the QVL module is missing") from None
        head = self.fp.read(_qvl.HEAD_BYTES)
        if len(head) < _qvl.HEAD_BYTES:
            raise SyntaxError("not a QVL document")
        try:
            recognised = _qvl.recognises(module, head)
        except QvlError:  # the module file cannot be loaded
            if named_qvl:
                raise
            raise SyntaxError("the QVL module cannot be loaded") from None
        if not recognised:
            raise SyntaxError("not a QVL document")
        filename = self.filename if isinstance(self.filename, (str, bytes)) and self.filename else None
        if filename is not None and os.path.isfile(filename):
            reader = _qvl.open_path(module, os.fsencode(filename), None, None)
        else:
            self.fp.seek(0)
            name = os.fsdecode(filename) if filename is not None else "<file>"
            reader = _qvl.open_file_object(module, self.fp, name, None, None)
        self._document = Document(reader)
        self._frame = 0
        self._loaded_frame: Optional[int] = None
        self._draft_size: Optional[Tuple[int, int]] = None
        self.tile = []
        self._set_frame()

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
        for key in ("offset", "name", "opacity"):
            self.info.pop(key, None)
        if self._frame == 0:
            _set_mode(self, "LA" if doc.depth == 8 else "RGBA")
            self._size = self._draft_size or doc.size
            return
        layer = doc.layers[self._frame - 1]
        _set_mode(self, _layer_mode(layer.color_planes, layer.has_mask))
        self._size = (max(layer.width, 0), max(layer.height, 0))
        self.info["offset"] = layer.offset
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
        layer = doc.layers[self._frame - 1]
        if not layer.has_mask:
            return layer.numpy()
        picture = layer.rgba()
        return picture[:, :, (0, 3)] if layer.color_planes == 1 else picture

    def load(self):
        if self._loaded_frame != self._frame or self.im is None:
            if self.size[0] == 0 or self.size[1] == 0:
                self.im = Image.core.new(self.mode, self.size)
            else:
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
    """Registers the QVL reader with Pillow (done on import)."""
    if FORMAT in Image.OPEN:
        return
    Image.register_open(FORMAT, QvlImageFile, _accept)
    Image.register_extension(FORMAT, ".qvl")
    Image.register_mime(FORMAT, "image/x-qvl")


register()
