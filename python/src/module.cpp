// qvl._qvl: the host library as the Python package sees it. Documents are
// read only through the module (kivQvlv1.fll) and the host library's budget;
// this file turns their results into numpy arrays and their qvl::Errors
// into the package's exceptions. The pure-Python package (qvl/__init__.py)
// gives it its face: argument checks, defaults, docstrings.
//
// Threads: the GIL is released while the module reads rows, while layers
// are composited and while a document is written. A Reader is never
// changed after it is made, so those sections share nothing mutable: every
// read makes a reader, a stream and a budget of its own over the one Source,
// whose file is read with positioned reads.
#include "host/read/Module.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "format/Format.h"
#include "host/base/Budget.h"
#include "host/base/Error.h"
#include "host/compose/Composite.h"
#include "host/compose/RowWindow.h"
#include "host/formats/OutputFormat.h"
#include "host/frontend/LayerSelection.h"
#include "host/frontend/LayerTable.h"
#include "host/frontend/Options.h"
#include "host/output/OutputFile.h"
#include "host/read/Check.h"
#include "host/read/Document.h"
#include "host/read/RowRange.h"
#include "host/read/Stream.h"
#include "host/write/Writer.h"

namespace py = pybind11;

namespace {

// ---- errors ---------------------------------------------------------------

// The errno whose text ends a host message ("x.qvl: cannot open: No such
// file or directory"), or 0 when the message names none.
int errnoOf(const std::string& message) {
    if (message.ends_with("is a directory, not a document")) return EISDIR;
    for (int e = 1; e < 256; ++e) {
        const std::string text = std::string(": ") + std::strerror(e);
        if (message.ends_with(text)) return e;
    }
    return 0;
}

// Raises the Python exception for a host error: the package's classes
// (qvl/_errors.py) for bad documents and limits, OSError with its errno for
// files, ValueError for usage.
void raiseHostError(const qvl::Error& e) {
    const std::string message = e.what();
    // Paths in messages are the file system's bytes, not always UTF-8.
    PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
    if (text == nullptr) return;  // the decoding error is set
    py::object owned = py::reinterpret_steal<py::object>(text);
    const char* name = "QvlError";
    switch (e.kind()) {
        case qvl::ErrorKind::Usage:
            PyErr_SetObject(PyExc_ValueError, text);
            return;
        case qvl::ErrorKind::Input:
        case qvl::ErrorKind::Output:
            if (int err = errnoOf(message); err != 0) {
                // OSError(errno, text) becomes the subclass for that errno
                // (FileNotFoundError, PermissionError, ...).
                py::tuple args = py::make_tuple(err, owned);
                PyErr_SetObject(PyExc_OSError, args.ptr());
            } else {
                PyErr_SetObject(PyExc_OSError, text);
            }
            return;
        case qvl::ErrorKind::NotDocument:
            name = "NotAQvlDocument";
            break;
        case qvl::ErrorKind::Damaged:
            name = "DamagedDocument";
            break;
        case qvl::ErrorKind::Limit:
            name = "LimitExceeded";
            break;
        case qvl::ErrorKind::Failure:
            break;
    }
    py::object type = py::module_::import("qvl._errors").attr(name);
    PyErr_SetObject(type.ptr(), text);
}

// ---- the module file ------------------------------------------------------

// A loaded module, one per path for the life of the process: its code stays
// mapped while any document made with it could still run.
class LoadedModule {
  public:
    explicit LoadedModule(const qvl::Module* module) : module_(module) {}
    const qvl::Module& get() const { return *module_; }
    std::string path() const { return module_->path().string(); }

  private:
    const qvl::Module* module_;
};

LoadedModule loadModule(const std::string& path) {
    static std::mutex lock;
    // Never destroyed: modules are not unloaded, not even at exit.
    static auto* loaded = new std::map<std::string, std::unique_ptr<qvl::Module>>;
    std::lock_guard guard(lock);
    auto& slot = (*loaded)[path];
    if (!slot) {
        try {
            slot = std::make_unique<qvl::Module>(path);
        } catch (...) {
            loaded->erase(path);
            throw;
        }
    }
    return LoadedModule(slot.get());
}

// ---- limits ---------------------------------------------------------------

qvl::Limits pythonLimits(qvl::Limits limits) {
    limits.memoryHint = "max_memory= or QVL_MAX_MEMORY";
    limits.pixelHint = "max_pixels= or QVL_MAX_PIXELS";
    return limits;
}

// The limits of one call: the document's, with what the call overrides.
qvl::Limits withOverrides(qvl::Limits limits, std::optional<uint64_t> maxMemory,
                          std::optional<uint64_t> maxPixels) {
    if (maxMemory) limits.memoryBytes = *maxMemory;
    if (maxPixels) limits.pixels = *maxPixels;
    return limits;
}

// ---- layer descriptions ---------------------------------------------------

py::str utf8Text(const std::string& text) {
    // Names come from the module as UTF-8; a module that hands over
    // something else still gives a string.
    PyObject* s = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
    if (s == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

const char* contentName(qvl::LayerContent c) {
    switch (c) {
        case qvl::LayerContent::Pixels:
            return "pixels";
        case qvl::LayerContent::Empty:
            return "empty";
        case qvl::LayerContent::NotShown:
            return "not_shown";
    }
    return "not_shown";
}

py::dict layerDict(const qvl::LayerDesc& d) {
    py::dict out;
    out["index"] = d.index;
    out["name"] = utf8Text(d.name);
    out["left"] = d.left;
    out["top"] = d.top;
    out["right"] = d.right;
    out["bottom"] = d.bottom;
    out["plane_count"] = d.planeCount;
    out["color_planes"] = d.colourPlanes();
    out["has_mask"] = d.hasMask;
    // What is shown and composited is the opacity within 0..255, as the
    // composite clamps it; the module's own value, which a document can make
    // anything from -2^31 to 2^31 - 1, is kept beside it.
    out["opacity"] = d.clampedOpacity();
    out["stored_opacity"] = d.opacity;
    out["opacity_percent"] = (int64_t{d.clampedOpacity()} * 100 + 127) / 255;
    out["property"] = d.property;
    out["bit_count"] = d.storage.bitCount;
    out["content"] = contentName(d.content());
    out["not_shown_reason"] = d.content() == qvl::LayerContent::NotShown ? d.storage.notShownReason() : "";
    return out;
}

// ---- reading --------------------------------------------------------------

// What of a layer an array holds.
enum class ArrayKind {
    Colour,  // H x W x 3 (RGB) or H x W (gray)
    Mask,    // H x W
    Rgba,    // H x W x 4: gray widened, alpha from the mask or 255
};

// Bytes an array of that kind holds per pixel.
int kindChannels(const qvl::LayerDesc& d, ArrayKind kind) {
    switch (kind) {
        case ArrayKind::Colour:
            return d.colourPlanes() == 3 ? 3 : 1;
        case ArrayKind::Mask:
            return 1;
        case ArrayKind::Rgba:
            return 4;
    }
    return 1;
}

std::vector<py::ssize_t> kindShape(const qvl::LayerDesc& d, ArrayKind kind) {
    const py::ssize_t h = std::max(d.height(), 0);
    const py::ssize_t w = std::max(d.width(), 0);
    const int channels = kindChannels(d, kind);
    if (channels == 1) return {h, w};
    return {h, w, channels};
}

// Puts one stored row (colour planes, then the mask) into the array's row.
void placeRow(const qvl::LayerDesc& d, ArrayKind kind, std::span<const uint8_t* const> planes, uint8_t* out) {
    const size_t w = static_cast<size_t>(d.width());
    const int colours = d.colourPlanes();
    switch (kind) {
        case ArrayKind::Colour:
            qvl::interleaveRow(planes.first(static_cast<size_t>(colours)), w, out);
            return;
        case ArrayKind::Mask:
            std::memcpy(out, planes[static_cast<size_t>(d.planeCount - 1)], w);
            return;
        case ArrayKind::Rgba: {
            // Gray is widened to RGB; the alpha is the mask, or opaque.
            const uint8_t* r = planes[0];
            const uint8_t* g = colours == 3 ? planes[1] : planes[0];
            const uint8_t* b = colours == 3 ? planes[2] : planes[0];
            for (size_t x = 0; x < w; ++x) {
                out[4 * x] = r[x];
                out[4 * x + 1] = g[x];
                out[4 * x + 2] = b[x];
            }
            if (d.hasMask) {
                const uint8_t* a = planes[static_cast<size_t>(d.planeCount - 1)];
                for (size_t x = 0; x < w; ++x) out[4 * x + 3] = a[x];
            } else {
                for (size_t x = 0; x < w; ++x) out[4 * x + 3] = 255;
            }
            return;
        }
    }
}

// One opened document: the module, its bytes, its limits and the
// description of every layer, read once when it is opened.
class Reader {
  public:
    Reader(const LoadedModule& module, qvl::Source source, py::object keepAlive, qvl::Limits limits)
        : module_(module),
          source_(std::move(source)),
          keepAlive_(std::move(keepAlive)),
          limits_(std::move(limits)) {
        py::gil_scoped_release released;
        qvl::StreamPtr stream = source_.open();
        qvl::Document doc(module_.get(), *stream);
        image_ = doc.image();
        layers_ = doc.layers();
        storage_ = doc.storage();
    }

    const std::string& name() const { return source_.name(); }
    uint64_t size() const { return source_.size(); }
    // Bytes read from the document so far, by every read of it.
    uint64_t bytesRead() const { return source_.bytesRead(); }
    std::string modulePath() const { return module_.path(); }
    uint32_t width() const { return image_.width; }
    uint32_t height() const { return image_.height; }
    int depth() const { return image_.depth(); }
    uint32_t channels() const { return image_.channelCount; }
    uint64_t memoryLimit() const { return limits_.memoryBytes; }
    uint64_t pixelLimit() const { return limits_.pixels; }

    py::list layers() const {
        py::list out;
        for (const qvl::LayerDesc& d : layers_) out.append(layerDict(d));
        return out;
    }

    // The canvas line and the layer table that `qvl show` prints, `name`
    // (the file's bytes) heading it.
    py::bytes table(const py::bytes& name) const { return qvl::layerTable(name, image_, layers_); }

    // The layers a selection names, as --layers reads it ("0,2", "Sky",
    // "1-", "=12"), in index order.
    std::vector<int> select(const std::string& text, const std::string& what) const {
        std::vector<std::string> names;
        for (const qvl::LayerDesc& d : layers_) names.push_back(d.name);
        return qvl::LayerSelection(text, what).resolve(names, name());
    }

    // One layer's colour, mask or RGBA as a new array, read a band of rows
    // at a time straight into it: the array and a band are all it costs.
    py::array readLayer(int index, ArrayKind kind, std::optional<uint64_t> maxMemory,
                        std::optional<uint64_t> maxPixels) {
        const qvl::LayerDesc& d = layer(index);
        if (kind == ArrayKind::Mask && !d.hasMask)
            qvl::fail(name(), "layer " + std::to_string(index) + " has no mask", qvl::ErrorKind::Usage);
        const std::vector<py::ssize_t> shape = kindShape(d, kind);
        if (d.content() == qvl::LayerContent::Empty) return py::array_t<uint8_t>(shape);

        qvl::Budget budget(withOverrides(limits_, maxMemory, maxPixels), source_.size(), name());
        std::unique_ptr<qvl::LayerRows> rows;
        {
            py::gil_scoped_release released;
            rows = std::make_unique<qvl::LayerRows>(module_.get(), source_, index, budget, storage_);
        }
        uint64_t bytes = 1;
        for (py::ssize_t n : shape) bytes = qvl::checkedProduct(bytes, static_cast<uint64_t>(n), name());
        qvl::Reservation memory =
            budget.reserve(bytes, "layer " + std::to_string(index) + " (" + std::to_string(d.width()) + "x" +
                                      std::to_string(d.height()) + ")");
        py::array_t<uint8_t> out(shape);
        uint8_t* data = out.mutable_data();
        const size_t rowBytes = static_cast<size_t>(d.width()) * static_cast<size_t>(kindChannels(d, kind));
        {
            py::gil_scoped_release released;
            // Rows come in stored order, the layer's bottom row first.
            for (int32_t y = d.height() - 1; rows->rowsLeft() > 0; --y)
                placeRow(d, kind, rows->next(), data + static_cast<size_t>(y) * rowBytes);
        }
        return out;
    }

    // Rows [start, stop) of a layer (top row 0) as a new array: only those
    // rows are read (readStoredRows), and for a masked layer at most a band
    // of mask rows before them, found through the layer's MaskRowIndex.
    py::array readLayerRows(int index, ArrayKind kind, int32_t start, int32_t stop,
                            std::optional<uint64_t> maxMemory, std::optional<uint64_t> maxPixels) {
        const qvl::LayerDesc& d = layer(index);
        if (kind == ArrayKind::Mask && !d.hasMask)
            qvl::fail(name(), "layer " + std::to_string(index) + " has no mask", qvl::ErrorKind::Usage);
        const int32_t height = std::max(d.height(), 0);
        if (start < 0 || stop > height || start > stop)
            qvl::fail(name(),
                      "rows " + std::to_string(start) + " to " + std::to_string(stop) +
                          " are outside layer " + std::to_string(index) + "'s " + std::to_string(height),
                      qvl::ErrorKind::Usage);
        std::vector<py::ssize_t> shape = kindShape(d, kind);
        shape[0] = stop - start;
        if (d.content() == qvl::LayerContent::Empty || start == stop) return py::array_t<uint8_t>(shape);

        qvl::Budget budget(withOverrides(limits_, maxMemory, maxPixels), source_.size(), name());
        uint64_t bytes = 1;
        for (py::ssize_t n : shape) bytes = qvl::checkedProduct(bytes, static_cast<uint64_t>(n), name());
        qvl::Reservation memory = budget.reserve(
            bytes, "rows " + std::to_string(start) + " to " + std::to_string(stop) + " of layer " +
                       std::to_string(index) + " (" + std::to_string(d.width()) + " wide)");
        py::array_t<uint8_t> out(shape);
        uint8_t* data = out.mutable_data();
        const size_t rowBytes = static_cast<size_t>(d.width()) * static_cast<size_t>(kindChannels(d, kind));
        {
            py::gil_scoped_release released;
            // Stored rows run from the layer's bottom row up.
            const std::shared_ptr<const qvl::MaskRowIndex> mask = stop < height ? maskIndex(index) : nullptr;
            qvl::readStoredRows(module_.get(), source_, index, height - stop, height - start, budget,
                                storage_, mask.get(),
                                [&](int32_t row, std::span<const uint8_t* const> planes) {
                                    const auto y = static_cast<size_t>(height - 1 - row - start);
                                    placeRow(d, kind, planes, data + y * rowBytes);
                                });
        }
        return out;
    }

    // The document's bytes, for a pickle of a document that has no path.
    py::bytes data() const {
        const size_t size = qvl::checkedSize(source_.size(), name());
        PyObject* raw = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
        if (raw == nullptr) throw py::error_already_set();
        py::bytes out = py::reinterpret_steal<py::bytes>(raw);
        auto* bytes = reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(raw));
        size_t got = 0;
        {
            py::gil_scoped_release released;
            qvl::StreamPtr stream = source_.open();
            got = stream->readAt(0, {bytes, size});
        }
        if (got != size) qvl::fail(name(), "cannot be read again", qvl::ErrorKind::Input);
        return out;
    }

    // The layer's planes as the host library's readLayer gives them, one
    // after another, for comparison with the arrays.
    py::bytes modulePlanes(int index) {
        layer(index);
        qvl::Budget budget(limits_, source_.size(), name());
        qvl::LayerPixels px;
        {
            py::gil_scoped_release released;
            qvl::StreamPtr stream = source_.open();
            qvl::Document doc(module_.get(), *stream, storage_);
            px = doc.readLayer(index, budget);
        }
        return py::bytes(reinterpret_cast<const char*>(px.data.get()), px.info.decodedSize());
    }

    // The composite as an H x W x 4 array and the warnings about layers
    // left out.
    std::pair<py::array, std::vector<std::string>> composite(
        std::optional<std::tuple<uint8_t, uint8_t, uint8_t, uint8_t>> background,
        std::optional<std::pair<uint32_t, uint32_t>> size, std::optional<std::vector<int>> layers,
        std::optional<uint64_t> maxMemory, std::optional<uint64_t> maxPixels) {
        qvl::DescribeOptions options = describeOptions(background, std::move(layers));
        qvl::RenderOptions sized;
        if (size) {
            sized.width = size->first;
            sized.height = size->second;
            sized.fit = true;
        }
        qvl::Budget budget(withOverrides(limits_, maxMemory, maxPixels), source_.size(), name());
        // One reader describes the document (its layers' storage as read
        // when it was opened), then one per contributing layer renders it.
        std::optional<qvl::DocumentDescription> described;
        std::optional<qvl::Render> flat;
        {
            py::gil_scoped_release released;
            qvl::StreamPtr stream = source_.open();
            qvl::Document doc(module_.get(), *stream, storage_);
            qvl::Render::checkSize(doc.image(), budget, sized, name());  // before the layers are described
            described.emplace(module_.get(), source_, doc, std::move(options));
            flat.emplace(*described, budget, sized);
        }
        const uint64_t w = flat->width(), h = flat->height();
        qvl::Reservation memory = budget.reserve(qvl::checkedProduct(w * 4, h, name()), "the composite");
        py::array_t<uint8_t> out({static_cast<py::ssize_t>(h), static_cast<py::ssize_t>(w), py::ssize_t{4}});
        uint8_t* data = out.mutable_data();
        {
            py::gil_scoped_release released;
            flat->into(data, static_cast<size_t>(w * 4));
        }
        return {std::move(out), described->warnings()};
    }

    // Writes the document in another format through the tool's writers
    // (host/formats): `format` by name, or "" for the one the path's suffix
    // names; its layers (indices; none: all) with masks as layer masks or
    // as alpha, PNGs at the compression named. Returns the warnings about
    // layers left out.
    std::vector<std::string> save(const std::string& path, const std::string& format,
                                  const std::string& masks, const std::string& compression,
                                  std::optional<std::vector<int>> layers,
                                  std::optional<uint64_t> maxMemory) const {
        const qvl::OutputFormat* f = format.empty() ? qvl::formatForPath(path) : qvl::formatNamed(format);
        if (f == nullptr)
            qvl::fail(path,
                      format.empty() ? "no format has this name's suffix: give format= (" +
                                           qvl::formatNames(nullptr) + ")"
                                     : "format '" + format + "' is not one of " + qvl::formatNames(nullptr),
                      qvl::ErrorKind::Usage);
        qvl::WriteOptions options;
        if (masks == "alpha") {
            options.masks = qvl::MaskMode::Alpha;
        } else if (masks != "layer") {
            qvl::fail(path, "masks='" + masks + "' is neither 'layer' nor 'alpha'", qvl::ErrorKind::Usage);
        }
        const std::optional<qvl::PngCompression> level = qvl::pngCompressionNamed(compression);
        if (!level)
            qvl::fail(path, "compression='" + compression + "' is not fast, default or best",
                      qvl::ErrorKind::Usage);
        options.compression = *level;
        const qvl::Limits limits = withOverrides(limits_, maxMemory, std::nullopt);
        py::gil_scoped_release released;
        qvl::OutputFile out(path, qvl::OutputOptions{.seekable = f->seekable, .noClobber = false});
        // Never over the document itself, whatever the name says.
        qvl::refuseSameFile(std::filesystem::path(name()), out);
        const std::unique_ptr<qvl::LayeredSource> doc =
            qvl::openQvlSource(module_.get(), source_, limits, std::move(layers));
        qvl::writeDocument(std::move(out), *f, *doc, options);
        return doc->warnings();
    }

    // Rows [start, stop) of the full-size composite, the same bytes as those
    // rows of composite(), made from only those rows of each layer
    // (renderRows, with the layers' MaskRowIndexes).
    std::pair<py::array, std::vector<std::string>> compositeRows(
        std::optional<std::tuple<uint8_t, uint8_t, uint8_t, uint8_t>> background,
        std::optional<std::vector<int>> layers, uint32_t start, uint32_t stop,
        std::optional<uint64_t> maxMemory, std::optional<uint64_t> maxPixels) {
        qvl::Budget budget(withOverrides(limits_, maxMemory, maxPixels), source_.size(), name());
        const qvl::DocumentDescription described = describe(background, std::move(layers));
        if (start > stop || stop > image_.height)
            qvl::fail(name(),
                      "rows " + std::to_string(start) + " to " + std::to_string(stop) +
                          " are outside the canvas's " + std::to_string(image_.height),
                      qvl::ErrorKind::Usage);
        const uint64_t rowBytes = qvl::checkedProduct(image_.width, 4, name());
        qvl::Reservation memory =
            budget.reserve(qvl::checkedProduct(rowBytes, stop - start, name()), "rows of the composite");
        py::array_t<uint8_t> out(
            {static_cast<py::ssize_t>(stop - start), static_cast<py::ssize_t>(image_.width), py::ssize_t{4}});
        uint8_t* data = out.mutable_data();
        {
            py::gil_scoped_release released;
            qvl::renderRows(
                described, budget, start, stop, [&](int index) { return maskIndex(index).get(); }, data,
                static_cast<size_t>(rowBytes));
        }
        return {std::move(out), described.warnings()};
    }

    // The structure of the whole document as far as the host can check it:
    // the module recognises it again, describes every layer, and hands over
    // every row and mask row of each layer that holds pixels, within the
    // budget; a band of rows at a time, whatever the layers' sizes.
    void verifyStructure(std::optional<uint64_t> maxMemory, std::optional<uint64_t> maxPixels) {
        qvl::Budget budget(withOverrides(limits_, maxMemory, maxPixels), source_.size(), name());
        py::gil_scoped_release released;
        qvl::StreamPtr stream = source_.open();
        qvl::Document doc(module_.get(), *stream);
        for (int i = 0; i < doc.layerCount(); ++i) {
            if (doc.beginLayer(i).content() != qvl::LayerContent::Pixels) continue;
            qvl::LayerRows rows(module_.get(), source_, i, budget, doc.storage());
            while (rows.rowsLeft() > 0) rows.next();
        }
    }

    // Every rule of the format the document breaks, as (layer or None,
    // reason name, the rule in the format's words, the document's own
    // figures), empty for a sound document; then what the check notes that
    // breaks no rule, as (layer, text).
    // The GIL is released while the document is checked; between bands of
    // rows it is taken back for a moment to run Python's signal handlers,
    // so that Ctrl-C (KeyboardInterrupt) ends a long check.
    std::pair<py::list, py::list> check() const {
        struct Interrupted {};
        qvl::DocumentCheck c;
        qvl::CheckOptions options{limits_, [] {
                                      py::gil_scoped_acquire held;
                                      if (PyErr_CheckSignals() != 0) throw Interrupted{};
                                  }};
        try {
            py::gil_scoped_release released;
            c = qvl::checkDocument(module_.get(), source_, options);
        } catch (const Interrupted&) {
            throw py::error_already_set();  // the handler's exception, set with the GIL held
        }
        py::list out;
        for (const qvl::BrokenRule& b : c.broken)
            out.append(py::make_tuple(py::none(), b.name, b.rule, b.text));
        for (const qvl::LayerCheck& l : c.layers)
            for (const qvl::BrokenRule& b : l.broken)
                out.append(py::make_tuple(l.index, b.name, b.rule, b.text));
        py::list notes;
        for (const qvl::LayerCheck& l : c.layers)
            for (const std::string& n : l.notes) notes.append(py::make_tuple(l.index, utf8Text(n)));
        return {out, notes};
    }

  private:
    // The document described for a composite (its layers' storage as read
    // when it was opened): what is composited, before any size.
    using Background = std::optional<std::tuple<uint8_t, uint8_t, uint8_t, uint8_t>>;
    static qvl::DescribeOptions describeOptions(const Background& background,
                                                std::optional<std::vector<int>> layers) {
        qvl::DescribeOptions options;
        if (background) {
            const auto [r, g, b, a] = *background;
            options.background = qvl::Rgba{r, g, b, a};
        }
        options.layers = std::move(layers);
        return options;
    }
    qvl::DocumentDescription describe(const Background& background,
                                      std::optional<std::vector<int>> layers) const {
        qvl::DescribeOptions options = describeOptions(background, std::move(layers));
        py::gil_scoped_release released;
        qvl::StreamPtr stream = source_.open();
        qvl::Document doc(module_.get(), *stream, storage_);
        return qvl::DocumentDescription(module_.get(), source_, doc, std::move(options));
    }

    // The MaskRowIndex of a masked layer whose mask header was read, made
    // on first use and kept with the document; none for any other layer.
    std::shared_ptr<const qvl::MaskRowIndex> maskIndex(int index) const {
        const qvl::LayerStorage& s = storage_[static_cast<size_t>(index)];
        if (s.maskOffset == 0 || s.reason != qvl::Reason::None) return nullptr;
        std::lock_guard guard(masks_->lock);
        auto& slot = masks_->byLayer[index];
        if (!slot) {
            qvl::StreamPtr stream = source_.open();
            slot = std::make_shared<const qvl::MaskRowIndex>(*stream, s);
        }
        return slot;
    }

    const qvl::LayerDesc& layer(int index) const {
        if (index < 0 || static_cast<size_t>(index) >= layers_.size())
            qvl::fail(name(),
                      "there is no layer " + std::to_string(index) + " (the document has " +
                          std::to_string(layers_.size()) + ")",
                      qvl::ErrorKind::Usage);
        return layers_[static_cast<size_t>(index)];
    }

    LoadedModule module_;
    qvl::Source source_;
    py::object keepAlive_;  // the Python object whose bytes source_ views, if any
    qvl::Limits limits_;
    qvl::ImageDesc image_;
    std::vector<qvl::LayerDesc> layers_;
    std::vector<qvl::LayerStorage> storage_;  // every layer's, as the document read it when opened
    // Each masked layer's MaskRowIndex, once a range of its rows was read.
    struct MaskIndexes {
        std::mutex lock;
        std::map<int, std::shared_ptr<const qvl::MaskRowIndex>> byLayer;
    };
    std::shared_ptr<MaskIndexes> masks_ = std::make_shared<MaskIndexes>();
};

// A Source over a buffer: bytes are viewed (they cannot change), any other
// buffer is copied.
std::pair<qvl::Source, py::object> bufferSource(const py::buffer& data, const std::string& name) {
    if (py::isinstance<py::bytes>(data)) {
        char* bytes = nullptr;
        Py_ssize_t length = 0;
        if (PyBytes_AsStringAndSize(data.ptr(), &bytes, &length) != 0) throw py::error_already_set();
        auto view =
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes), static_cast<size_t>(length));
        return {qvl::Source::memory(view, name), data};
    }
    py::buffer_info info = data.request();
    const auto* begin = static_cast<const uint8_t*>(info.ptr);
    const size_t length = static_cast<size_t>(info.size * info.itemsize);
    if (info.ndim > 1 && info.strides.back() != info.itemsize)
        throw py::value_error(name + ": the buffer is not contiguous");
    return {qvl::Source::memory(std::vector<uint8_t>(begin, begin + length), name), py::none()};
}

// A file object of a regular file at its start (open(path, "rb") as most
// callers hand it, Pillow's Image.open(f) among them) is read in place
// through its descriptor, as a path is, rather than copied; it is left at
// its end, as reading it through would leave it. Nothing otherwise: no
// descriptor, not a regular file, read from elsewhere than its start, or no
// /proc to open it again by.
std::optional<qvl::Source> inPlaceSource(const py::object& file, const std::string& name) {
#if defined(__linux__)
    int fd = -1;
    try {
        if (!py::hasattr(file, "fileno") || !py::hasattr(file, "tell")) return std::nullopt;
        fd = file.attr("fileno")().cast<int>();
        if (file.attr("tell")().cast<int64_t>() != 0) return std::nullopt;
    } catch (const py::error_already_set&) {
        return std::nullopt;  // io.UnsupportedOperation: not a file of the system
    } catch (const py::cast_error&) {
        return std::nullopt;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::optional<qvl::Source> source;
    try {
        source = qvl::Source::file("/proc/self/fd/" + std::to_string(fd));
    } catch (const qvl::Error&) {
        return std::nullopt;
    }
    source->rename(name);
    file.attr("seek")(0, 2);
    return source;
#else
    (void)file;
    (void)name;
    return std::nullopt;
#endif
}

// A Source over what a file object's read() gives: in place when it is a
// regular file at its start, else gathered in a Spool (memory, then a
// temporary file) so that it costs little whatever its size.
qvl::Source fileObjectSource(const py::object& file, const std::string& name) {
    if (std::optional<qvl::Source> inPlace = inPlaceSource(file, name)) return std::move(*inPlace);
    qvl::Spool spool(name);
    py::object read = file.attr("read");
    constexpr Py_ssize_t kPiece = 1 << 20;
    for (;;) {
        py::object piece = read(kPiece);
        if (piece.is_none()) continue;  // a non-blocking file with nothing yet
        py::buffer buffer = piece.cast<py::buffer>();
        py::buffer_info info = buffer.request();
        const size_t length = static_cast<size_t>(info.size * info.itemsize);
        if (length == 0) break;
        spool.append({static_cast<const uint8_t*>(info.ptr), length});
    }
    return spool.source();
}

Reader openReader(const std::string& modulePath, const qvl::Source& source, py::object keep,
                  std::optional<uint64_t> maxMemory, std::optional<uint64_t> maxPixels) {
    LoadedModule module = loadModule(modulePath);
    qvl::Limits limits = withOverrides(pythonLimits(qvl::Limits::fromEnvironment()), maxMemory, maxPixels);
    return Reader(module, source, std::move(keep), std::move(limits));
}

// ---- writing --------------------------------------------------------------

using Array = py::array_t<uint8_t, py::array::c_style | py::array::forcecast>;

struct LayerInput {
    qvl::LayerHead head;
    Array pixels;               // H x W x 3 or H x W
    std::optional<Array> mask;  // H x W
};

// An array's shape as messages give it: "4 x 5 x 3".
std::string shapeText(const Array& a) {
    std::string out;
    for (py::ssize_t k = 0; k < a.ndim(); ++k) out += (k == 0 ? "" : " x ") + std::to_string(a.shape(k));
    return out.empty() ? "a single value" : out;
}

// Writes a document row by row from the arrays: every layer head is checked
// before the output is made, the output is put in place only when complete.
void createDocument(const std::string& path, uint32_t canvasWidth, uint32_t canvasHeight, int depth,
                    const std::vector<py::tuple>& given, std::optional<uint64_t> maxMemory) {
    std::vector<LayerInput> layers;
    for (size_t i = 0; i < given.size(); ++i) {
        const py::tuple& t = given[i];
        if (t.size() != 8)
            throw py::value_error("a layer is (pixels, mask, left, top, opacity, name, property, bits)");
        // The casts give C-contiguous uint8 arrays, whose rows are read below
        // by the head's size alone: their shapes are checked here too, not
        // only in qvl/_create.py (whose messages come first).
        LayerInput in{.head = {}, .pixels = t[0].cast<Array>(), .mask = std::nullopt};
        if (!t[1].is_none()) in.mask = t[1].cast<Array>();
        const std::string layer = path + ": layer " + std::to_string(i);
        if (in.pixels.ndim() != 2 && in.pixels.ndim() != 3)
            qvl::fail(
                layer,
                "the pixels are " + shapeText(in.pixels) + "; a layer is H x W (gray) or H x W x 3 (RGB)",
                qvl::ErrorKind::Usage);
        in.head.left = t[2].cast<int32_t>();
        in.head.top = t[3].cast<int32_t>();
        in.head.opacityPercent = t[4].cast<int>();
        in.head.name = t[5].cast<std::string>();
        in.head.property = t[6].cast<uint32_t>();
        in.head.bitCount = t[7].cast<int>();
        in.head.height = static_cast<int32_t>(in.pixels.shape(0));
        in.head.width = static_cast<int32_t>(in.pixels.shape(1));
        if (in.pixels.shape(0) > INT32_MAX || in.pixels.shape(1) > INT32_MAX)
            qvl::fail(path, "layer " + std::to_string(i) + " is larger than a document can hold",
                      qvl::ErrorKind::Usage);
        qvl::checkLayerHead(in.head, canvasHeight, layer);
        const py::ssize_t channels = in.pixels.ndim() == 3 ? in.pixels.shape(2) : 1;
        const py::ssize_t needed = qvl::bytesPerPixel(in.head.bitCount);
        if (channels != needed)
            qvl::fail(layer,
                      "the pixels are " + shapeText(in.pixels) + "; " +
                          (needed == 3 ? "a 24-bit layer is H x W x 3" : "an 8-bit layer is H x W"),
                      qvl::ErrorKind::Usage);
        if (in.mask && (in.mask->ndim() != 2 || in.mask->shape(0) != in.pixels.shape(0) ||
                        in.mask->shape(1) != in.pixels.shape(1)))
            qvl::fail(layer,
                      "the mask is " + shapeText(*in.mask) + ", the layer " + std::to_string(in.head.height) +
                          " x " + std::to_string(in.head.width) + " (H x W)",
                      qvl::ErrorKind::Usage);
        layers.push_back(std::move(in));
    }
    qvl::Limits limits = withOverrides(pythonLimits(qvl::Limits::fromEnvironment()), maxMemory, std::nullopt);
    qvl::Budget budget(limits, 0, path);
    py::gil_scoped_release released;
    qvl::OutputFile out(path, qvl::OutputOptions{.seekable = true, .noClobber = false});
    qvl::DocumentWriter writer(out.file(), path, canvasWidth, canvasHeight, depth, &budget);
    for (const LayerInput& in : layers) {
        writer.beginLayer(in.head, in.mask ? qvl::LayerMask::Stored : qvl::LayerMask::None);
        const size_t w = static_cast<size_t>(in.head.width);
        const size_t rowBytes = w * static_cast<size_t>(qvl::bytesPerPixel(in.head.bitCount));
        const uint8_t* pixels = in.pixels.data();
        const uint8_t* mask = in.mask ? in.mask->data() : nullptr;
        for (size_t y = 0; y < static_cast<size_t>(in.head.height); ++y) {
            std::span<const uint8_t> maskRow;
            if (mask != nullptr) maskRow = {mask + y * w, w};
            writer.writeRow({pixels + y * rowBytes, rowBytes}, maskRow);
        }
        writer.endLayer();
    }
    writer.finish();
    out.commit();
}

// ---- conversions ----------------------------------------------------------

// One document converted as the tool converts it, for qvl.dask.convert: to
// a format that holds pictures as `qvl flatten IN OUT` makes it (the same
// bytes), to a layered one as `qvl convert IN OUT` and Document.save write
// it (writeDocument). Returns
// (the tool's exit status, its message, the most the budget held): a
// failure of the document or of the output is an answer, not an exception.
py::tuple convertFile(const std::string& modulePath, const std::string& in, const std::string& out,
                      const std::string& to, const std::optional<std::string>& background,
                      std::optional<std::pair<uint32_t, uint32_t>> size, std::optional<uint64_t> maxMemory,
                      std::optional<uint64_t> maxPixels) {
    int status = qvl::kSuccess;
    std::string message;
    uint64_t peak = 0;
    {
        py::gil_scoped_release released;
        try {
            const qvl::OutputFormat* format = qvl::formatNamed(to);
            if (format == nullptr || (format->picture == nullptr && format->layers == nullptr))
                qvl::fail(to, "is not an output format", qvl::ErrorKind::Usage);
            std::optional<qvl::Rgba> colour;
            if (background) colour = qvl::parseBackground(*background, "background");
            const bool layered = format->layers != nullptr;
            if (layered && (background || size))
                qvl::fail(to, "keeps the layers: background= and size= are for pictures",
                          qvl::ErrorKind::Usage);
            // The output first, as the tool makes it: never the input, by any name.
            const std::filesystem::path inputs[] = {in};
            qvl::OutputFile output(out, {.seekable = format->seekable, .noClobber = false, .inputs = inputs});
            const LoadedModule module = loadModule(modulePath);
            const qvl::Limits limits =
                withOverrides(pythonLimits(qvl::Limits::fromEnvironment()), maxMemory, maxPixels);
            const qvl::Source source = qvl::Source::file(in);
            if (!layered) {
                qvl::Budget budget(limits, source.size(), source.name());
                qvl::StreamPtr stream = source.open();
                qvl::Document doc(module.get(), *stream);
                qvl::DescribeOptions options;
                options.background = colour;
                const qvl::DocumentDescription described(module.get(), source, doc, std::move(options));
                qvl::RenderOptions sized;
                if (size) {
                    sized.width = size->first;
                    sized.height = size->second;
                    sized.fit = true;
                }
                sized.channels = described.renderChannels();  // the same file in less memory
                qvl::Render render(described, budget, sized);
                qvl::writeRendered(std::move(output), *format, render, budget, {}, false);
                peak = budget.peakReserved();
            } else {
                // As qvl convert and Document.save write it.
                std::unique_ptr<qvl::LayeredSource> doc = qvl::openQvlSource(module.get(), source, limits);
                qvl::writeDocument(std::move(output), *format, *doc, {});
                peak = doc->budget().peakReserved();
            }
        } catch (const qvl::Error& e) {
            status = qvl::exitStatusFor(e.kind());
            message = e.what();
        }
    }
    return py::make_tuple(status, utf8Text(message), peak);
}

}  // namespace

PYBIND11_MODULE(_qvl, m) {
    m.doc() = "The host library of QVL documents, for the qvl package (use qvl, not this module).";

    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const qvl::Error& e) {
            raiseHostError(e);
        }
    });

    py::enum_<ArrayKind>(m, "ArrayKind")
        .value("COLOR", ArrayKind::Colour)
        .value("MASK", ArrayKind::Mask)
        .value("RGBA", ArrayKind::Rgba);

    py::class_<Reader>(m, "Reader")
        // A path's bytes as os.fsdecode gives them: not always UTF-8.
        .def_property_readonly("name",
                               [](const Reader& r) {
                                   const std::string& n = r.name();
                                   PyObject* text = PyUnicode_DecodeFSDefaultAndSize(
                                       n.data(), static_cast<Py_ssize_t>(n.size()));
                                   if (text == nullptr) throw py::error_already_set();
                                   return py::reinterpret_steal<py::str>(text);
                               })
        .def_property_readonly("size", &Reader::size)
        .def_property_readonly("module_path", &Reader::modulePath)
        .def_property_readonly("width", &Reader::width)
        .def_property_readonly("height", &Reader::height)
        .def_property_readonly("depth", &Reader::depth)
        .def_property_readonly("channels", &Reader::channels)
        .def_property_readonly("max_memory", &Reader::memoryLimit)
        .def_property_readonly("max_pixels", &Reader::pixelLimit)
        .def("layers", &Reader::layers)
        .def("table", &Reader::table, py::arg("name"))
        .def("select", &Reader::select, py::arg("text"), py::arg("what"))
        .def("read_layer", &Reader::readLayer, py::arg("index"), py::arg("kind"),
             py::arg("max_memory") = py::none(), py::arg("max_pixels") = py::none())
        .def("read_layer_rows", &Reader::readLayerRows, py::arg("index"), py::arg("kind"), py::arg("start"),
             py::arg("stop"), py::arg("max_memory") = py::none(), py::arg("max_pixels") = py::none())
        .def("data", &Reader::data)
        .def("module_planes", &Reader::modulePlanes, py::arg("index"))
        .def("composite", &Reader::composite, py::arg("background") = py::none(),
             py::arg("size") = py::none(), py::arg("layers") = py::none(), py::arg("max_memory") = py::none(),
             py::arg("max_pixels") = py::none())
        .def("composite_rows", &Reader::compositeRows, py::arg("background"), py::arg("layers"),
             py::arg("start"), py::arg("stop"), py::arg("max_memory") = py::none(),
             py::arg("max_pixels") = py::none())
        .def("verify_structure", &Reader::verifyStructure, py::arg("max_memory") = py::none(),
             py::arg("max_pixels") = py::none())
        .def("check", &Reader::check)
        .def("save", &Reader::save, py::arg("path"), py::arg("format"), py::arg("masks"),
             py::arg("compression"), py::arg("layers"), py::arg("max_memory"))
        .def("bytes_read", &Reader::bytesRead);

    m.def(
        "open_path",
        [](const std::string& module, const std::string& path, std::optional<uint64_t> maxMemory,
           std::optional<uint64_t> maxPixels) {
            qvl::Source source = [&] {
                py::gil_scoped_release released;
                return qvl::Source::file(path);
            }();
            return openReader(module, source, py::none(), maxMemory, maxPixels);
        },
        py::arg("module"), py::arg("path"), py::arg("max_memory") = py::none(),
        py::arg("max_pixels") = py::none());
    m.def(
        "open_buffer",
        [](const std::string& module, const py::buffer& data, const std::string& name,
           std::optional<uint64_t> maxMemory, std::optional<uint64_t> maxPixels) {
            auto [source, keep] = bufferSource(data, name);
            return openReader(module, source, keep, maxMemory, maxPixels);
        },
        py::arg("module"), py::arg("data"), py::arg("name"), py::arg("max_memory") = py::none(),
        py::arg("max_pixels") = py::none());
    m.def(
        "open_file_object",
        [](const std::string& module, const py::object& file, const std::string& name,
           std::optional<uint64_t> maxMemory, std::optional<uint64_t> maxPixels) {
            return openReader(module, fileObjectSource(file, name), py::none(), maxMemory, maxPixels);
        },
        py::arg("module"), py::arg("file"), py::arg("name"), py::arg("max_memory") = py::none(),
        py::arg("max_pixels") = py::none());

    // What storing a name (UTF-8 bytes) as Latin-1 changes, in words; "" when nothing.
    m.def(
        "name_loss", [](const py::bytes& name) { return qvl::nameLoss(std::string(name)); }, py::arg("name"));

    m.def(
        "recognises",
        [](const std::string& module, const py::bytes& head) {
            // Only the module's recognition and image information, on the
            // header and signature alone: what an image library asks of
            // every file it is shown, so it must cost little.
            const std::string bytes = head;
            LoadedModule loaded = loadModule(module);
            qvl::MemoryStream stream(
                std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()),
                "probe");
            try {
                qvl::Document doc(loaded.get(), stream);
            } catch (const qvl::Error& e) {
                if (e.kind() == qvl::ErrorKind::NotDocument) return false;
            }
            return true;
        },
        py::arg("module"), py::arg("head"));
    m.def("create", &createDocument, py::arg("path"), py::arg("canvas_width"), py::arg("canvas_height"),
          py::arg("depth"), py::arg("layers"), py::arg("max_memory") = py::none());

    m.def("convert_file", &convertFile, py::arg("module"), py::arg("input"), py::arg("output"), py::arg("to"),
          py::arg("background") = py::none(), py::arg("size") = py::none(),
          py::arg("max_memory") = py::none(), py::arg("max_pixels") = py::none());
    m.def("output_formats", [] {
        // (name, suffix of new files, holds a picture, holds layers), as the tool's table lists them.
        py::list out;
        for (const qvl::OutputFormat& f : qvl::outputFormats())
            out.append(py::make_tuple(f.name, f.suffix(), f.picture != nullptr, f.layers != nullptr));
        return out;
    });
    m.def(
        "parse_limit",
        [](const std::string& text, const std::string& what, bool sizeSuffixes) {
            return qvl::parseLimit(text, what, sizeSuffixes);
        },
        py::arg("text"), py::arg("what"), py::arg("size_suffixes"));
    m.def(
        "parse_background",
        [](const std::string& text, const std::string& what) {
            const qvl::Rgba c = qvl::parseBackground(text, what);
            return py::make_tuple(c.r, c.g, c.b, c.a);
        },
        py::arg("text"), py::arg("what"));
    m.def(
        "parse_size",
        [](const std::string& text, const std::string& what) {
            const qvl::Size size = qvl::parseSize(text, what);
            return py::make_tuple(size.width, size.height);
        },
        py::arg("text"), py::arg("what"));
    // The module file in the order every front end uses: QVL_MODULE, else
    // the one beside this extension (inside the package).
    m.def("resolve_module_path",
          [] { return qvl::resolveModulePath({}, reinterpret_cast<const void*>(&raiseHostError)).string(); });
    m.def("fit_within", &qvl::fitWithin, py::arg("canvas_width"), py::arg("canvas_height"),
          py::arg("max_width"), py::arg("max_height"));
    m.def("module_info", [](const std::string& path) {
        LoadedModule module = loadModule(path);
        return py::make_tuple(module.path(), module.get().formatText(), module.get().filePattern());
    });
    m.attr("HEAD_BYTES") = qvl::kHeaderSize + qvl::kSignatureSize;
    m.attr("SIGNATURE_OFFSET") = qvl::kHeaderSize;
    m.attr("SIGNATURE") = py::bytes(qvl::kSignature, qvl::kSignatureSize);
    m.attr("NO_LIMIT") = qvl::kNoLimit;
    m.attr("MAX_LAYERS") = qvl::kMaxLayers;
    m.attr("MAX_CANVAS") = qvl::kMaxCanvas;
}
