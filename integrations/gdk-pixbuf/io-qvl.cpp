// A gdk-pixbuf loader for QVL layered documents: every GTK viewer and the
// gdk-pixbuf thumbnailer get the flattened document as one RGBA pixbuf.
//
// The document is read through the host library and the real import module,
// kivQvlv1.fll, found beside this loader's shared object (or at QVL_MODULE
// when that is set). The picture is the host library's composite, the same
// as `qvl flatten`: layers in index order with layer 0 at the bottom, plain
// "over" with coverage = opacity x mask, clipped to the canvas, on a
// transparent background.
//
// Given a file (gdk_pixbuf_new_from_file and every caller of the `load`
// entry), the document is read in place, through the file's own descriptor
// reopened at /proc/self/fd/N: nothing is copied. The module seeks back and
// forth in the document, so the incremental interface gathers the bytes (in memory up to 16 MiB, beyond that
// in an unlinked temporary file) and decodes once they are all there; what cannot be a document is refused by
// the write that completes its header. When the caller asks for a smaller size (thumbnails), the picture is
// composited straight at that size: memory is the thumbnail and a few rows of each layer, whatever the canvas
// claims. Both sizes go through the host library's budget (QVL_MAX_MEMORY, QVL_MAX_PIXELS). gdk-pixbuf picks
// this loader by MIME type (image/x-qvl, from the shared MIME database's *.qvl pattern): the signature lies
// at offset 10008, beyond what gdk-pixbuf sniffs, so no prefix pattern is registered.
#define GDK_PIXBUF_ENABLE_BACKEND
#include <gdk-pixbuf/gdk-pixbuf-io.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#undef GDK_PIXBUF_ENABLE_BACKEND

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "host/base/Error.h"
#include "host/compose/Composite.h"
#include "host/read/Document.h"
#include "host/read/Module.h"
#include "host/read/Stream.h"

namespace {

struct LoadContext {
    GdkPixbufModuleSizeFunc sizeFunc = nullptr;
    GdkPixbufModulePreparedFunc preparedFunc = nullptr;
    GdkPixbufModuleUpdatedFunc updatedFunc = nullptr;
    gpointer userData = nullptr;
    qvl::Spool bytes{"QVL document"};
};

// QVL_MODULE when set and not empty, else kivQvlv1.fll in the folder of the
// shared object that holds this loader.
std::filesystem::path modulePath() {
    return qvl::resolveModulePath({}, reinterpret_cast<const void*>(&modulePath));
}

void setError(GError** error, GdkPixbufError code, const std::string& message) {
    g_set_error_literal(error, GDK_PIXBUF_ERROR, code, message.c_str());
}

// Decodes the document and hands the pixbuf to gdk-pixbuf. Throws
// qvl::Error for a document the module or the host library refuses.
gboolean decode(LoadContext& ctx, const qvl::Source& source, GError** error) {
    const qvl::Module module(modulePath());
    qvl::Budget budget(qvl::Limits::fromEnvironment(), source.size(), source.name());
    // One reader describes the document; the render opens one more for
    // each layer that contributes.
    qvl::StreamPtr stream = source.open();
    qvl::Document doc(module, *stream);
    const qvl::ImageDesc info = doc.image();
    qvl::requireCanvas(info, source.name());
    int width = int(info.width);
    int height = int(info.height);
    if (ctx.sizeFunc != nullptr) {
        // The caller may only want the size (gdk_pixbuf_get_file_info): it
        // answers 0 then, and nothing is decoded. A smaller answer is made
        // here at that size; a larger one is scaled up by gdk-pixbuf.
        ctx.sizeFunc(&width, &height, ctx.userData);
        if (width <= 0 || height <= 0) return TRUE;
    }
    qvl::RenderOptions options;
    if (uint32_t(width) < info.width || uint32_t(height) < info.height) {
        options.width = std::min(uint32_t(width), info.width);
        options.height = std::min(uint32_t(height), info.height);
    }
    qvl::Render::checkSize(info, budget, options, source.name());  // before the layers are described
    const qvl::DocumentDescription described(module, source, doc);
    qvl::Render flat(described, budget, options);
    for (const std::string& w : described.warnings()) g_warning("%s", w.c_str());

    qvl::Reservation pictureMemory =
        budget.reserve(uint64_t(flat.width()) * 4 * flat.height(), "the picture");
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, int(flat.width()), int(flat.height()));
    if (pixbuf == nullptr) {
        setError(error, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY,
                 "QVL document: not enough memory for a " + std::to_string(flat.width()) + " x " +
                     std::to_string(flat.height()) + " picture");
        return FALSE;
    }
    // Owned here until handed over; released on every way out.
    std::unique_ptr<GdkPixbuf, decltype(&g_object_unref)> owner(pixbuf, &g_object_unref);
    flat.into(gdk_pixbuf_get_pixels(pixbuf), size_t(gdk_pixbuf_get_rowstride(pixbuf)));

    if (ctx.preparedFunc != nullptr) ctx.preparedFunc(pixbuf, nullptr, ctx.userData);
    if (ctx.updatedFunc != nullptr)
        ctx.updatedFunc(pixbuf, 0, 0, int(flat.width()), int(flat.height()), ctx.userData);
    return TRUE;  // the caller took its own reference when prepared
}

gpointer beginLoad(GdkPixbufModuleSizeFunc sizeFunc, GdkPixbufModulePreparedFunc preparedFunc,
                   GdkPixbufModuleUpdatedFunc updatedFunc, gpointer userData, GError** error) {
    auto* ctx = new (std::nothrow) LoadContext;
    if (ctx == nullptr) {
        setError(error, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY, "QVL document: not enough memory to begin");
        return nullptr;
    }
    ctx->sizeFunc = sizeFunc;
    ctx->preparedFunc = preparedFunc;
    ctx->updatedFunc = updatedFunc;
    ctx->userData = userData;
    return ctx;
}

gboolean loadIncrement(gpointer context, const guchar* buf, guint size, GError** error) {
    auto* ctx = static_cast<LoadContext*>(context);
    try {
        ctx->bytes.append(std::span<const uint8_t>(buf, size));
    } catch (const std::bad_alloc&) {
        setError(error, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY, "QVL document: not enough memory");
        return FALSE;
    } catch (const std::exception& e) {
        setError(error, GDK_PIXBUF_ERROR_CORRUPT_IMAGE, e.what());
        return FALSE;
    }
    return TRUE;
}

gboolean stopLoad(gpointer context, GError** error) {
    std::unique_ptr<LoadContext> ctx(static_cast<LoadContext*>(context));
    try {
        return decode(*ctx, ctx->bytes.source(), error);
    } catch (const std::bad_alloc&) {
        setError(error, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY, "QVL document: not enough memory");
    } catch (const std::exception& e) {
        setError(error, GDK_PIXBUF_ERROR_CORRUPT_IMAGE, e.what());
    } catch (...) {
        setError(error, GDK_PIXBUF_ERROR_FAILED, "QVL document: unexpected failure while loading");
    }
    return FALSE;
}

// What a refusal says, named as the incremental way names the document
// rather than by the descriptor's path it was read through.
std::string asDocument(const std::string& message, const std::string& name) {
    if (message.rfind(name, 0) == 0) return "QVL document" + message.substr(name.size());
    return message;
}

// The `load` entry: the whole document in `f`, read in place when it is a
// regular file (else gathered as the incremental way does), at full size.
GdkPixbuf* loadFile(FILE* f, GError** error) {
    LoadContext ctx;
    GdkPixbuf* result = nullptr;
    ctx.preparedFunc = [](GdkPixbuf* pixbuf, GdkPixbufAnimation*, gpointer data) {
        *static_cast<GdkPixbuf**>(data) = GDK_PIXBUF(g_object_ref(pixbuf));
    };
    ctx.userData = &result;
    const std::string inPlace = "/proc/self/fd/" + std::to_string(fileno(f));
    std::string name;
    try {
        struct stat st {};
        std::optional<qvl::Source> source;
        if (fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode)) {
            try {
                source = qvl::Source::file(inPlace);
                name = source->name();
            } catch (const qvl::Error&) {
                source.reset();  // no /proc here: gathered below
            }
        }
        if (!source) {
            std::vector<uint8_t> buffer(1 << 16);
            for (size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), f)) > 0;)
                ctx.bytes.append(std::span<const uint8_t>(buffer.data(), n));
            if (std::ferror(f)) throw qvl::Error("QVL document: cannot read the file", qvl::ErrorKind::Input);
            source = ctx.bytes.source();
        }
        if (!decode(ctx, *source, error)) {
            if (result != nullptr) g_object_unref(result);
            return nullptr;
        }
        if (result == nullptr)
            setError(error, GDK_PIXBUF_ERROR_CORRUPT_IMAGE, "QVL document: no picture was made");
        return result;
    } catch (const std::bad_alloc&) {
        setError(error, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY, "QVL document: not enough memory");
    } catch (const std::exception& e) {
        setError(error, GDK_PIXBUF_ERROR_CORRUPT_IMAGE, name.empty() ? e.what() : asDocument(e.what(), name));
    } catch (...) {
        setError(error, GDK_PIXBUF_ERROR_FAILED, "QVL document: unexpected failure while loading");
    }
    if (result != nullptr) g_object_unref(result);
    return nullptr;
}

}  // namespace

extern "C" {

G_MODULE_EXPORT void fill_vtable(GdkPixbufModule* module) {
    module->begin_load = beginLoad;
    module->stop_load = stopLoad;
    module->load_increment = loadIncrement;
    module->load = loadFile;
}

G_MODULE_EXPORT void fill_info(GdkPixbufFormat* info) {
    static GdkPixbufModulePattern signature[] = {{nullptr, nullptr, 0}};
    static gchar* mimeTypes[] = {const_cast<gchar*>("image/x-qvl"), nullptr};
    static gchar* extensions[] = {const_cast<gchar*>("qvl"), nullptr};
    info->name = const_cast<gchar*>("qvl");
    info->signature = signature;
    info->description = const_cast<gchar*>("QVL layered document");
    info->mime_types = mimeTypes;
    info->extensions = extensions;
    info->flags = GDK_PIXBUF_FORMAT_THREADSAFE;
    info->license = const_cast<gchar*>("other");
}

}  // extern "C"
