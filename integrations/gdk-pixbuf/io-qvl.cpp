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
// The module seeks back and forth in the document, so the incremental
// interface gathers the bytes (in memory up to 16 MiB, beyond that in an
// unlinked temporary file) and decodes once they are all there; what cannot
// be a document is refused by the write that completes its header. When the
// caller asks for a smaller size (thumbnails), the picture is composited
// straight at that size: memory is the thumbnail and a few rows of each
// layer, whatever the canvas claims. Both sizes go through the host
// library's budget (QVL_MAX_MEMORY, QVL_MAX_PIXELS).
// gdk-pixbuf picks this loader by MIME type (image/x-qvl, from the shared
// MIME database's *.qvl pattern): the signature lies at offset 10008, beyond
// what gdk-pixbuf sniffs, so no prefix pattern is registered.
#define GDK_PIXBUF_ENABLE_BACKEND
#include <gdk-pixbuf/gdk-pixbuf-io.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#undef GDK_PIXBUF_ENABLE_BACKEND

#include <algorithm>
#include <cstdint>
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

// Decodes the gathered document and hands the pixbuf to gdk-pixbuf.
// Throws qvl::Error for a document the module or the host library refuses.
gboolean decode(LoadContext& ctx, GError** error) {
    const qvl::Module module(modulePath());
    const qvl::Source source = ctx.bytes.source();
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
        return decode(*ctx, error);
    } catch (const std::bad_alloc&) {
        setError(error, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY, "QVL document: not enough memory");
    } catch (const std::exception& e) {
        setError(error, GDK_PIXBUF_ERROR_CORRUPT_IMAGE, e.what());
    } catch (...) {
        setError(error, GDK_PIXBUF_ERROR_FAILED, "QVL document: unexpected failure while loading");
    }
    return FALSE;
}

}  // namespace

extern "C" {

G_MODULE_EXPORT void fill_vtable(GdkPixbufModule* module) {
    module->begin_load = beginLoad;
    module->stop_load = stopLoad;
    module->load_increment = loadIncrement;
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
