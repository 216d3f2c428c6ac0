// The viewer page's reader: the import module and the host's reading side
// (the document, the budget, the description and the composite at full and
// reduced size) compiled to WebAssembly, behind a few functions the page
// calls through embind. The module's code is linked in (a page has no
// loading of libraries at run time) and reached only through its exports,
// as every host reaches it.
//
// One document is open at a time; its bytes live in the module's memory.
// Every answer is JSON text (written by the host's JsonWriter); pixels are
// handed over as a view of the module's memory, valid until the next call:
//
//   open(bytes, size, name) -> {ok, width, height, depth, layers: [...],
//                          damage} or {ok: false, kind, message}
//   check()             -> {ok, sound, problems: [{layer, text}]}
//   render(request)     -> {ok, width, height, warnings} with the RGBA in
//                          pixels(); request: {width, height, fit, layers,
//                          opacity: [[index, 0..255]], background}
//   layer(index, mask)  -> {ok, width, height} with the layer's RGBA (or
//                          its mask alone, as gray) in pixels()
//
// Messages are the host's own, the words `qvl` prints.
#include <emscripten/bind.h>
#include <emscripten/val.h>

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "host/base/Budget.h"
#include "host/base/Error.h"
#include "host/base/Json.h"
#include "host/compose/Composite.h"
#include "host/frontend/Colour.h"
#include "host/read/Check.h"
#include "host/read/Document.h"
#include "host/read/Module.h"
#include "host/read/Stream.h"
#include "plugin/PlugAbi.h"

extern "C" {
int32_t PLUGAPI GetPlugInfo(PlugInfo* info);
PlugStruct* PLUGAPI GetPlugStruct(PlugStream* stream, int32_t mode, int32_t variant);
}

namespace {

const char* kindName(qvl::ErrorKind kind) {
    switch (kind) {
        case qvl::ErrorKind::NotDocument:
            return "not-document";
        case qvl::ErrorKind::Damaged:
            return "damaged";
        case qvl::ErrorKind::Limit:
            return "limit";
        case qvl::ErrorKind::Usage:
            return "usage";
        case qvl::ErrorKind::Input:
            return "input";
        case qvl::ErrorKind::Output:
            return "output";
        case qvl::ErrorKind::Failure:
            return "other";
    }
    return "other";
}

const qvl::Module& module() {
    static const qvl::Module linked(&GetPlugInfo, &GetPlugStruct, "kivQvlv1.fll");
    return linked;
}

// The open document: its bytes, which the page copied into this module's
// memory (a block of malloc, taken over here), and the source viewing them.
struct Open {
    std::unique_ptr<uint8_t, decltype(&std::free)> bytes{nullptr, &std::free};
    qvl::Source source = qvl::Source::memory(std::span<const uint8_t>(), "");
    std::string name;
};
std::unique_ptr<Open> current;
std::vector<uint8_t> pixels;  // the last picture handed out

std::string failure(const std::string& kind, const std::string& message) {
    qvl::JsonWriter j(true);
    j.beginObject().key("ok").value(false).key("kind").value(kind).key("message").value(message).endObject();
    return j.text();
}

template <class F>
std::string guarded(F&& f) {
    try {
        return f();
    } catch (const qvl::Error& e) {
        return failure(kindName(e.kind()), e.what());
    } catch (const std::bad_alloc&) {
        return failure("limit", "not enough memory in this tab for the document");
    } catch (const std::exception& e) {
        return failure("other", e.what());
    }
}

void layerJson(qvl::JsonWriter& j, const qvl::LayerDesc& d) {
    j.beginObject()
        .key("index")
        .value(d.index)
        .key("name")
        .value(d.name)
        .key("left")
        .value(d.left)
        .key("top")
        .value(d.top)
        .key("width")
        .value(int64_t{d.right} - d.left)
        .key("height")
        .value(int64_t{d.bottom} - d.top)
        .key("opacity")
        .value(d.clampedOpacity())
        .key("opacityPercent")
        .value(d.opacityPercent())
        .key("hasMask")
        .value(d.hasMask)
        .key("gray")
        .value(d.colourPlanes() == 1)
        .key("shown")
        .value(d.content() == qvl::LayerContent::Pixels);
    if (d.content() == qvl::LayerContent::NotShown) j.key("notShown").value(d.storage.notShownReason());
    j.endObject();
}

// `bytes` is a block of `size` bytes from malloc holding the document; it is
// this module's from now on.
std::string openDocument(uintptr_t bytes, uint32_t size, const std::string& name) {
    auto open = std::make_unique<Open>();
    open->bytes.reset(reinterpret_cast<uint8_t*>(bytes));
    return guarded([&] {
        current.reset();
        pixels.clear();
        open->source = qvl::Source::memory(std::span<const uint8_t>(open->bytes.get(), size), name);
        open->name = name;
        qvl::StreamPtr stream = open->source.open();
        qvl::Document doc(module(), *stream);  // throws for what is not a document
        qvl::JsonWriter j(true);
        j.beginObject().key("ok").value(true).key("name").value(name);
        const qvl::ImageDesc& image = doc.image();
        j.key("width").value(image.width).key("height").value(image.height).key("depth").value(image.depth());
        j.key("layerCount").value(image.layerCount);
        // The layers as far as they can be read; the damage that ends them.
        j.key("layers").beginArray();
        std::optional<std::string> damage;
        for (int i = 0; i < doc.layerCount(); ++i) {
            try {
                layerJson(j, doc.beginLayer(i));
            } catch (const qvl::Error& e) {
                damage = e.what();
                break;
            }
        }
        j.endArray();
        j.key("damage");
        if (damage)
            j.value(*damage);
        else
            j.null();
        j.endObject();
        current = std::move(open);
        return j.text();
    });
}

// What `qvl check` would say of the open document: every broken rule with
// its figures. It reads every row, so the page asks after showing the
// picture.
std::string checkOpen() {
    return guarded([&] {
        if (!current) throw qvl::Error("no document is open", qvl::ErrorKind::Usage);
        const qvl::DocumentCheck check = qvl::checkDocument(module(), current->source);
        qvl::JsonWriter j(true);
        j.beginObject().key("ok").value(true).key("sound").value(check.sound()).key("problems").beginArray();
        for (const qvl::BrokenRule& b : check.broken)
            j.beginObject().key("layer").null().key("text").value(b.text).endObject();
        for (const qvl::LayerCheck& l : check.layers)
            for (const qvl::BrokenRule& b : l.broken)
                j.beginObject().key("layer").value(l.index).key("text").value(b.text).endObject();
        j.endArray().endObject();
        return j.text();
    });
}

// The request's numbers, as the page sends them.
int intOf(const emscripten::val& v, const char* key, int otherwise) {
    const emscripten::val x = v[key];
    return x.isUndefined() || x.isNull() ? otherwise : x.as<int>();
}

std::string render(const emscripten::val& request) {
    return guarded([&] {
        if (!current) throw qvl::Error("no document is open", qvl::ErrorKind::Usage);
        qvl::DescribeOptions describe;
        const emscripten::val layers = request["layers"];
        if (!layers.isUndefined() && !layers.isNull())
            describe.layers = emscripten::convertJSArrayToNumberVector<int>(layers);
        const emscripten::val opacity = request["opacity"];
        if (!opacity.isUndefined() && !opacity.isNull()) {
            const unsigned n = opacity["length"].as<unsigned>();
            for (unsigned k = 0; k < n; ++k)
                describe.opacity.emplace_back(opacity[k][0].as<int>(), opacity[k][1].as<int>());
        }
        const emscripten::val background = request["background"];
        if (background.isString()) {
            const std::string text = background.as<std::string>();
            if (!text.empty()) {
                describe.background = qvl::parseColour(text);
                if (!describe.background) throw qvl::Error("no such colour: " + text, qvl::ErrorKind::Usage);
            }
        }
        qvl::Budget budget(qvl::Limits{}, current->source.size(), current->name);
        qvl::StreamPtr stream = current->source.open();
        qvl::Document doc(module(), *stream);
        qvl::DocumentDescription described(module(), current->source, doc, describe);
        qvl::RenderOptions options;
        options.width = uint32_t(intOf(request, "width", 0));
        options.height = uint32_t(intOf(request, "height", 0));
        options.fit = intOf(request, "fit", 0) != 0;
        qvl::Render picture(described, budget, options);
        const uint64_t bytes = uint64_t(picture.width()) * picture.height() * 4;
        qvl::Reservation memory = budget.reserve(bytes, "the picture");
        pixels.clear();
        pixels.shrink_to_fit();
        pixels.resize(qvl::checkedSize(bytes, "the picture"));
        picture.into(pixels.data(), size_t(picture.width()) * 4);
        qvl::JsonWriter j(true);
        j.beginObject()
            .key("ok")
            .value(true)
            .key("width")
            .value(picture.width())
            .key("height")
            .value(picture.height());
        j.key("warnings").beginArray();
        for (const std::string& w : described.warnings()) j.value(w);
        j.endArray().endObject();
        return j.text();
    });
}

std::string layerPicture(int index, bool maskOnly) {
    return guarded([&] {
        if (!current) throw qvl::Error("no document is open", qvl::ErrorKind::Usage);
        qvl::StreamPtr stream = current->source.open();
        qvl::Document doc(module(), *stream);
        qvl::Budget budget(qvl::Limits{}, current->source.size(), current->name);
        const qvl::LayerPixels layer = doc.readLayer(index, budget);
        const uint32_t w = uint32_t(layer.info.width()), h = uint32_t(layer.info.height());
        pixels.assign(qvl::checkedSize(uint64_t(w) * h * 4, "the layer"), 0);
        for (uint32_t y = 0; y < h; ++y) {
            uint8_t* out = pixels.data() + size_t(y) * w * 4;
            if (maskOnly) {
                for (uint32_t x = 0; x < w; ++x) {
                    const uint8_t m = layer.info.hasMask ? layer.maskRow(int32_t(y))[x] : 255;
                    out[4 * x] = out[4 * x + 1] = out[4 * x + 2] = m;
                    out[4 * x + 3] = 255;
                }
            } else {
                layer.rgbaRow(int32_t(y), std::span<uint8_t>(out, size_t(w) * 4));
            }
        }
        qvl::JsonWriter j(true);
        j.beginObject().key("ok").value(true).key("width").value(w).key("height").value(h).endObject();
        return j.text();
    });
}

emscripten::val picturePixels() {
    return emscripten::val(emscripten::typed_memory_view(pixels.size(), pixels.data()));
}

void releasePixels() {
    pixels.clear();
    pixels.shrink_to_fit();
}

}  // namespace

EMSCRIPTEN_BINDINGS(qvl_web) {
    // No threads without cross-origin isolation: the host works on the
    // calling thread alone.
    setenv("QVL_THREADS", "1", 1);
    emscripten::function("open", &openDocument, emscripten::allow_raw_pointers());
    emscripten::function("check", &checkOpen);
    emscripten::function("render", &render);
    emscripten::function("layer", &layerPicture);
    emscripten::function("pixels", &picturePixels);
    emscripten::function("releasePixels", &releasePixels);
}
