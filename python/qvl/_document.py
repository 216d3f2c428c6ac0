"""Reading: qvl.open, Document and Layer."""

from __future__ import annotations

import errno
import os
import warnings
from typing import BinaryIO, Iterable, List, NamedTuple, Optional, Sequence, Tuple, Union

import numpy as np

from . import _qvl
from ._errors import QvlWarning

MODULE_FILE = "kivQvlv1.fll"

Limit = Union[int, str, None]
Source = Union[str, "os.PathLike[str]", "os.PathLike[bytes]", bytes, bytearray, memoryview, BinaryIO]


class Problem(NamedTuple):
    """A rule of the format that a document breaks.

    ``layer`` is the layer's index, or None for the document as a whole;
    ``reason`` a stable name ("mask-size-mismatch"); ``rule`` the rule in
    the format's words; ``text`` what this document does, with its own
    figures ("the mask header says 60x59, the pixels are 60x60").
    """

    layer: Optional[int]
    reason: str
    rule: str
    text: str


class Problems(List[Problem]):
    """What Document.check() finds: the rules broken, as a list of Problem
    (empty for a sound document), and in ``notes`` what breaks no rule but
    is worth saying, as (layer index, text): a layer no picture shows, rows
    shared with another layer, an opacity stored outside 0 to 100 %."""

    def __init__(self, problems: Iterable[Problem], notes: Iterable[Tuple[int, str]]) -> None:
        super().__init__(problems)
        self.notes: List[Tuple[int, str]] = list(notes)


def module_path() -> str:
    """The module file documents are read through.

    The order of every front end (the qvl tool adds its --module first):
    the file ``QVL_MODULE`` names when it is set and not empty, else
    kivQvlv1.fll beside the extension module inside the package (where
    ``pip install`` and the build tree put it).
    """
    path = _qvl.resolve_module_path()
    if os.environ.get("QVL_MODULE", "") or os.path.isfile(path):
        return path
    raise FileNotFoundError(
        errno.ENOENT,
        f"{MODULE_FILE}: QVL_MODULE names no module and none is beside the qvl package ({os.path.dirname(path)})",
    )


def _limit(value: Limit, what: str, size_suffixes: bool) -> Optional[int]:
    """A limit as the host takes it: None (the document's), bytes or pixels,
    or text such as "512M" or "none"."""
    if value is None:
        return None
    if isinstance(value, bool):
        raise TypeError(f"{what} must be a whole number or text such as '512M' or 'none', not a bool")
    if isinstance(value, int):
        if value < 0:
            raise ValueError(f"{what} {value} is negative")
        return min(value, _qvl.NO_LIMIT)
    if isinstance(value, str):
        return _qvl.parse_limit(value, what, size_suffixes)
    raise TypeError(f"{what} must be a whole number or text such as '512M' or 'none', not {type(value).__name__}")


def _background(value) -> Optional[Tuple[int, int, int, int]]:
    """A background as --background takes it ("white", "#fff", "#RRGGBBAA"),
    or (r, g, b) or (r, g, b, a): straight RGBA, None for none."""
    if value is None:
        return None
    if isinstance(value, str):
        rgba = _qvl.parse_background(value, "background")
    else:
        try:
            rgba = tuple(int(c) for c in value)
        except (TypeError, ValueError):
            raise ValueError(f"background {value!r} is not (red, green, blue), a colour name or '#RRGGBB'") from None
        if len(rgba) not in (3, 4):
            raise ValueError(f"background {value!r} is not (red, green, blue), a colour name or '#RRGGBB'")
        if not all(0 <= c <= 255 for c in rgba):
            raise ValueError(f"background {value!r} has a value outside 0 to 255")
        if len(rgba) == 3:
            rgba = rgba + (255,)
    return None if rgba[3] == 0 else rgba  # fully transparent is no background at all


def _box(size) -> Optional[Tuple[int, int]]:
    if size is None:
        return None
    if isinstance(size, str):
        return _qvl.parse_size(size, "size")
    try:
        w, h = size
    except (TypeError, ValueError):
        raise ValueError(f"size {size!r} is not (width, height) or 'WxH'") from None
    if isinstance(w, bool) or isinstance(h, bool) or not isinstance(w, int) or not isinstance(h, int):
        raise ValueError(f"size {size!r} is not two whole numbers")
    if not (1 <= w <= _qvl.MAX_CANVAS and 1 <= h <= _qvl.MAX_CANVAS):
        raise ValueError(f"size {size!r} is outside 1 to {_qvl.MAX_CANVAS} on a side")
    return w, h


def _layers(reader, layers) -> Optional[List[int]]:
    """The layers as --layers takes them ("0,2", "Sky", "1-3", "=12"), or a
    list of indices and of such texts; None for all of them."""
    if layers is None:
        return None
    if isinstance(layers, str):
        layers = [layers]
    picked: List[int] = []
    for item in layers:
        if isinstance(item, str):
            picked.extend(reader.select(item, "layers"))
        elif isinstance(item, int) and not isinstance(item, bool):
            picked.append(item)
        else:
            raise TypeError(f"layers takes indices and names, not {type(item).__name__}")
    return sorted(set(picked))


def open(source: Source, *, max_memory: Limit = None, max_pixels: Limit = None) -> "Document":  # noqa: A001
    """Opens a QVL document through the module.

    ``source`` is a path (str or path-like), the document's bytes (bytes,
    bytearray, memoryview), or a binary file object, which is read to its
    end (into memory, past 16 MiB into a temporary file).

    The module recognises the document and describes its canvas and every
    layer here; pixels are read only when asked for, one layer at a time.
    ``max_memory`` (bytes, or text such as "512M"; "none" for no limit) and
    ``max_pixels`` (a count, or "none") override ``QVL_MAX_MEMORY`` and
    ``QVL_MAX_PIXELS`` for everything read from this document; each read
    can override them again.

    Raises NotAQvlDocument, DamagedDocument, LimitExceeded, or OSError when
    the file cannot be read.
    """
    module = module_path()
    memory = _limit(max_memory, "max_memory", True)
    pixels = _limit(max_pixels, "max_pixels", False)
    path = None
    if isinstance(source, (str, os.PathLike)):
        if os.fsencode(source) != b"-":  # standard input has no path to reopen
            path = os.fsencode(os.path.abspath(os.fsencode(source)))
        reader = _qvl.open_path(module, os.fsencode(source), memory, pixels)
    elif isinstance(source, (bytes, bytearray, memoryview)):
        reader = _qvl.open_buffer(module, source, "<bytes>", memory, pixels)
    elif hasattr(source, "read"):
        name = getattr(source, "name", None)
        name = os.fsdecode(name) if isinstance(name, (str, bytes)) else "<file>"
        reader = _qvl.open_file_object(module, source, name, memory, pixels)
    else:
        raise TypeError(f"qvl.open needs a path, bytes or a binary file, not {type(source).__name__}")
    return Document(reader, path=path)


# A pickled document holds what reopens it: the absolute path of a document
# opened from a file, else its bytes, and the limits it was opened with.
MAX_PICKLED_BYTES = 256 << 20


def _reopen(path: Optional[bytes], data: Optional[bytes], name: str, max_memory: int, max_pixels: int) -> "Document":
    module = module_path()
    if path is not None:
        return Document(_qvl.open_path(module, path, max_memory, max_pixels), path=path)
    return Document(_qvl.open_buffer(module, data, name, max_memory, max_pixels))


def _layer_of(document: "Document", index: int) -> "Layer":
    return document.layers[index]


def _rows(rows, height: int) -> Tuple[int, int, int]:
    """(start, stop, step) of a row selection: a slice, a range, or
    (start, stop); as slice.indices gives them."""
    if isinstance(rows, (slice, range)):
        picked = slice(rows.start, rows.stop, rows.step)
    else:
        try:
            start, stop = rows
        except (TypeError, ValueError):
            raise TypeError(f"rows must be a slice, a range or (start, stop), not {rows!r}") from None
        picked = slice(start, stop)
    return picked.indices(height)


class Document:
    """An open QVL document: its canvas and its layers.

    Made by qvl.open(); a context manager (``with qvl.open(p) as doc:``).
    Layer 0 is the bottom layer.
    """

    def __init__(self, reader: "_qvl.Reader", *, path: Optional[bytes] = None) -> None:
        self._reader: Optional[_qvl.Reader] = reader
        self._path = path  # absolute, when opened from a file: what a pickle holds
        self._limits = (reader.max_memory, reader.max_pixels)
        self._name = reader.name
        self._width = reader.width
        self._height = reader.height
        self._depth = reader.depth
        self._layers = tuple(Layer(self, info) for info in reader.layers())

    # The reader, or ValueError once the document is closed.
    def _open_reader(self) -> "_qvl.Reader":
        if self._reader is None:
            raise ValueError(f"{self._name}: the document is closed")
        return self._reader

    @property
    def name(self) -> str:
        """The document as messages name it: its path, '<bytes>' or the file object's name."""
        return self._name

    @property
    def width(self) -> int:
        """Canvas width in pixels."""
        return self._width

    @property
    def height(self) -> int:
        """Canvas height in pixels."""
        return self._height

    @property
    def size(self) -> Tuple[int, int]:
        """(width, height) of the canvas."""
        return self._width, self._height

    @property
    def depth(self) -> int:
        """8 (gray) or 24 (RGB)."""
        return self._depth

    @property
    def layers(self) -> Tuple["Layer", ...]:
        """The layers in index order, layer 0 at the bottom."""
        return self._layers

    @property
    def closed(self) -> bool:
        return self._reader is None

    def layer(self, name: str) -> "Layer":
        """The layer of that name (the first, when several have it). Raises
        KeyError, listing the document's layers, when none has it."""
        for layer in self._layers:
            if layer.name == name:
                return layer
        listed = ", ".join(f"{layer.index} {layer.name!r}" for layer in self._layers) or "none"
        raise KeyError(f"{self._name}: no layer is named {name!r}; its layers are {listed}")

    def __getitem__(self, key: Union[int, str, slice]):
        """``doc[2]``, ``doc[-1]``, ``doc["Sun"]`` (doc.layer) or ``doc[1:3]``."""
        if isinstance(key, str):
            return self.layer(key)
        return self._layers[key]

    def __iter__(self):
        """The layers, bottom first."""
        return iter(self._layers)

    def __reduce__(self):
        # Pickled as what reopens it (see _reopen): a path, or the bytes
        # (at most MAX_PICKLED_BYTES), and the limits it was opened with.
        reader = self._open_reader()
        if self._path is not None:
            return _reopen, (self._path, None, self._name, *self._limits)
        if reader.size > MAX_PICKLED_BYTES:
            raise ValueError(
                f"{self._name}: a document of {reader.size} bytes opened from memory is not pickled "
                f"(at most {MAX_PICKLED_BYTES}); open it from a file, whose pickle holds the path"
            )
        return _reopen, (None, reader.data(), self._name, *self._limits)

    def composite(
        self,
        background: Union[None, str, Sequence[int]] = None,
        size: Optional[Tuple[int, int]] = None,
        layers: Union[None, str, Iterable[Union[int, str]]] = None,
        *,
        rows=None,
        max_memory: Limit = None,
        max_pixels: Limit = None,
    ) -> np.ndarray:
        """The flattened document as an H x W x 4 uint8 RGBA array, top row first.

        The same picture as ``qvl flatten``: layers composited in index
        order, layer 0 at the bottom, each pixel with coverage = opacity x
        mask, plain "over", clipped to the canvas.

        ``background``: a colour as ``qvl flatten --background`` takes it
        ("white", "#fff", "#RRGGBB", "#RRGGBBAA") or (r, g, b) or
        (r, g, b, a), under everything; none gives a transparent canvas.
        ``size``: a (width, height) box or "WxH" the picture is fitted
        within, the aspect kept, never larger than the canvas (as ``qvl
        flatten --size``): each pixel is the area average of the full-size
        picture, made in one pass without the full canvas. ``layers``: what
        ``qvl flatten --layers`` takes ("0,2", "Sky", "1-3", "Su" for the one
        name that begins so, "=12" for a name that looks like a number), or
        a list of indices and such texts (default all).

        ``rows``: a slice (or range, or (start, stop)) of the picture's rows:
        at full size only those rows are made, from only those rows of each
        layer (the same bytes as the whole picture's rows); with ``size``,
        the reduced picture is made whole and those of its rows returned.

        Layers that no picture can show (bit counts 0 to 7) are left out
        with a QvlWarning. Full-size work is refused above the pixel limit
        (LimitExceeded).
        """
        reader = self._open_reader()
        picked = _layers(reader, layers)
        if rows is not None and size is None:
            start, stop, step = _rows(rows, self._height)
            if step == 1:
                low, high = start, max(stop, start)
            else:
                picked_rows = range(start, stop, step)
                low, high = (min(picked_rows), max(picked_rows) + 1) if len(picked_rows) else (0, 0)
            array, notes = reader.composite_rows(
                _background(background), picked, low, high,
                _limit(max_memory, "max_memory", True), _limit(max_pixels, "max_pixels", False),
            )
            for note in notes:
                warnings.warn(f"{self._name}: {note}", QvlWarning, stacklevel=2)
            if step != 1:
                array = np.ascontiguousarray(array[[y - low for y in range(start, stop, step)]])
            return array
        array, notes = reader.composite(
            _background(background),
            _box(size),
            picked,
            _limit(max_memory, "max_memory", True),
            _limit(max_pixels, "max_pixels", False),
        )
        for note in notes:
            warnings.warn(f"{self._name}: {note}", QvlWarning, stacklevel=2)
        if rows is not None:
            start, stop, step = _rows(rows, array.shape[0])
            array = np.ascontiguousarray(array[start:stop:step])
        return array

    def save(
        self,
        path: Union[str, "os.PathLike[str]"],
        format: Optional[str] = None,  # noqa: A002
        *,
        masks: str = "layer",
        compression: str = "default",
        layers: Optional[Iterable[int]] = None,
        max_memory: Limit = None,
    ) -> None:
        """Writes the document in another format, as ``qvl convert`` does.

        ``format``: "psd", "psb", "ora", "png" (``qvl help formats`` lists
        them); by default the one ``path``'s suffix names. A layered format
        gets every layer in order with its position, size, opacity and name,
        and the composite beside them; a picture format the composite.
        ``masks``: "layer" keeps a mask as the layer's layer mask where the
        format has them, "alpha" bakes it into the layer's transparency.
        ``compression``: "fast", "default" or "best" for the PNGs written.
        ``layers``: the indices to write (default all). The file is put in
        place only when complete. Layers no picture shows, and empty ones,
        are left out with a QvlWarning. A canvas over 30000 pixels a side
        is refused as PSD (ValueError): save it as PSB.
        """
        reader = self._open_reader()
        picked = None if layers is None else [int(i) for i in layers]
        notes = reader.save(
            os.fsencode(os.fspath(path)),
            "" if format is None else str(format),
            masks,
            compression,
            picked,
            _limit(max_memory, "max_memory", True),
        )
        for note in notes:
            warnings.warn(note, QvlWarning, stacklevel=2)

    def verify(self, *, max_memory: Limit = None) -> None:
        """Reads the whole document's structure through the module.

        The module recognises it again and describes every layer, and
        every row and mask row of each layer that holds pixels is read (a
        few rows at a time, then dropped). Raises DamagedDocument or
        LimitExceeded at the first fault; returns None when all of it reads.
        """
        self._open_reader().verify_structure(_limit(max_memory, "max_memory", True), None)

    def check(self) -> Problems:
        """Every rule of the format the document breaks, as `qvl check` finds them.

        The header, the signature and each layer's blocks are checked as the
        module checks them, each layer by the rules every reader applies
        (the format's and the host's own, such as bounds that fit 32 bits),
        and the rows of each layer a reader decodes are read through the
        module; a check costs what the file holds, never what it claims.
        Returns a list of Problem, empty for a sound document (a document
        that opened can still break rules in rows it has not read yet),
        whose ``notes`` are what `qvl check` notes, as (layer, text).
        Ctrl-C (KeyboardInterrupt) stops it between bands of rows.
        """
        broken, notes = self._open_reader().check()
        return Problems((Problem(*p) for p in broken), notes)

    def close(self) -> None:
        """Releases the document's file. Layers of a closed document cannot be read."""
        self._reader = None

    def __enter__(self) -> "Document":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def __len__(self) -> int:
        return len(self._layers)

    def __repr__(self) -> str:
        state = " closed" if self._reader is None else ""
        return (
            f"<qvl.Document {self._name!r} {self._width}x{self._height} {self._depth}-bit, "
            f"{len(self._layers)} layers{state}>"
        )


class Layer:
    """One layer of a Document: where it lies, how it is stored, and its pixels on demand.

    The bounds are on the canvas, y growing downward from the canvas's top
    edge; a layer may reach past the canvas on any side.
    """

    def __init__(self, document: Document, info: dict) -> None:
        self._document = document
        self._info = info

    @property
    def document(self) -> Document:
        return self._document

    @property
    def index(self) -> int:
        """Position in the stack, 0 at the bottom."""
        return self._info["index"]

    @property
    def name(self) -> str:
        return self._info["name"]

    @property
    def left(self) -> int:
        return self._info["left"]

    @property
    def top(self) -> int:
        return self._info["top"]

    @property
    def right(self) -> int:
        return self._info["right"]

    @property
    def bottom(self) -> int:
        return self._info["bottom"]

    @property
    def width(self) -> int:
        return self._info["right"] - self._info["left"]

    @property
    def height(self) -> int:
        return self._info["bottom"] - self._info["top"]

    @property
    def offset(self) -> Tuple[int, int]:
        """(left, top)."""
        return self._info["left"], self._info["top"]

    @property
    def opacity(self) -> int:
        """0..255 for 0..100 %, the opacity that composite() applies: a value
        stored outside 0 to 100 % is clamped, as every reader clamps it."""
        return self._info["opacity"]

    @property
    def stored_opacity(self) -> int:
        """The opacity as the module hands it over, on the same 0..255 scale
        but not clamped: a document may store any 32-bit percentage, which
        makes this anything from -2**31 to 2**31 - 1. Differs from opacity
        only for such documents (check() notes them)."""
        return self._info["stored_opacity"]

    @property
    def opacity_percent(self) -> int:
        """The opacity in percent, 0..100, halves rounded up."""
        return self._info["opacity_percent"]

    @property
    def has_mask(self) -> bool:
        return self._info["has_mask"]

    @property
    def color_planes(self) -> int:
        """3 (RGB) or 1 (gray)."""
        return self._info["color_planes"]

    @property
    def bit_count(self) -> int:
        """Bits per pixel as the file stores the layer: 24, 8, or 0 to 7 for
        layers that no picture can show."""
        return self._info["bit_count"]

    @property
    def shown(self) -> bool:
        """Whether the layer's rows are pixels a picture can show (bit count 8 or 24, or empty)."""
        return self._info["content"] != "not_shown"

    def _read(self, kind, max_memory: Limit, rows=None) -> np.ndarray:
        reader = self._document._open_reader()
        memory = _limit(max_memory, "max_memory", True)
        height = max(self.height, 0)
        if rows is None:
            return reader.read_layer(self.index, kind, memory, None)
        start, stop, step = _rows(rows, height)
        if step != 1:
            picked = range(start, stop, step)
            if len(picked) == 0:
                return reader.read_layer_rows(self.index, kind, 0, 0, memory, None)
            low, high = min(picked), max(picked) + 1
            band = reader.read_layer_rows(self.index, kind, low, high, memory, None)
            return np.ascontiguousarray(band[[y - low for y in picked]])
        stop = max(stop, start)
        if (start, stop) == (0, height):
            return reader.read_layer(self.index, kind, memory, None)
        return reader.read_layer_rows(self.index, kind, start, stop, memory, None)

    def numpy(self, *, rows=None, max_memory: Limit = None) -> np.ndarray:
        """The layer's colour as a uint8 array, top row first: H x W x 3 (RGB)
        for a 24-bit layer, H x W for an 8-bit (gray) one.

        Read now, straight into the array: it and a few rows are all it
        costs. ``rows`` (a slice, a range or (start, stop) of the layer's
        rows, top row 0) reads only those rows: the file's rows before them
        are passed over, and for a masked layer at most a band of 64 mask
        rows before them is decoded (where each band's runs begin is found
        once per layer and kept with the document). Raises QvlError for a
        layer that no picture can show.
        """
        return self._read(_qvl.ArrayKind.COLOR, max_memory, rows)

    def mask(self, *, rows=None, max_memory: Limit = None) -> Optional[np.ndarray]:
        """The layer's mask as an H x W uint8 array (255 opaque), or None when
        it has none; ``rows`` as for numpy()."""
        if not self.has_mask:
            return None
        return self._read(_qvl.ArrayKind.MASK, max_memory, rows)

    def rgba(self, *, rows=None, max_memory: Limit = None) -> np.ndarray:
        """H x W x 4 uint8 RGBA: gray widened to RGB, alpha from the mask
        (255 without one). The layer's opacity is not applied. ``rows`` as
        for numpy()."""
        return self._read(_qvl.ArrayKind.RGBA, max_memory, rows)

    # The layer as an array of its colour, as numpy() gives it, for
    # np.asarray(layer), dask.array.from_array(layer, chunks=...) and xarray:
    # shape, dtype and ndim without reading, row slices read only their rows.
    @property
    def shape(self) -> Tuple[int, ...]:
        h, w = max(self.height, 0), max(self.width, 0)
        return (h, w, 3) if self.color_planes == 3 else (h, w)

    @property
    def dtype(self) -> np.dtype:
        return np.dtype(np.uint8)

    @property
    def ndim(self) -> int:
        return len(self.shape)

    def __len__(self) -> int:
        return self.shape[0]

    def __array__(self, dtype=None, copy=None) -> np.ndarray:
        # numpy() makes the array: np.asarray(layer) costs it and no copy.
        array = self.numpy()
        return array if dtype is None else array.astype(dtype, copy=False)

    def __getitem__(self, key) -> np.ndarray:
        """Rows first, as numpy indexes an array: ``layer[10:20]``,
        ``layer[5]``, ``layer[0:64, 100:200]``; only the rows asked for are
        read, the rest of the key is applied to them."""
        rest: tuple = ()
        if isinstance(key, tuple):
            key, rest = (key[0], key[1:]) if key else (slice(None), ())
        if key is Ellipsis:
            key, rest = slice(None), (Ellipsis,) + rest
        if isinstance(key, slice):
            part = self.numpy(rows=key)
            return part[(slice(None),) + rest] if rest else part
        try:
            row = int(key.__index__())
        except (AttributeError, TypeError):
            raise TypeError(f"a layer's rows are chosen by a slice or a whole number, not {key!r}") from None
        height = self.shape[0]
        if not -height <= row < height:
            raise IndexError(f"row {row} is outside the layer's {height} rows")
        row %= height
        part = self.numpy(rows=(row, row + 1))[0]
        return part[rest] if rest else part

    def __reduce__(self):
        # The document (its path or bytes, see Document.__reduce__) and the index.
        return _layer_of, (self._document, self.index)

    def __dask_tokenize__(self):
        doc = self._document
        return ("qvl.Layer", doc._path or doc._name, doc._open_reader().size, self.index)

    # Last in the class: from here on `property` names this, not the builtin.
    @property
    def property(self) -> int:
        """The layer's property value, handed on unchanged and not interpreted."""
        return self._info["property"]

    def __repr__(self) -> str:
        return (
            f"<qvl.Layer {self.index} {self.name!r} at ({self.left}, {self.top}) {self.width}x{self.height}, "
            f"{self.bit_count}-bit{', mask' if self.has_mask else ''}, opacity {self.opacity}>"
        )
