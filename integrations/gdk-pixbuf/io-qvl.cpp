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
// interface gathers the bytes and decodes once they are all there.
// gdk-pixbuf picks this loader by MIME type (image/x-qvl, from the shared
// MIME database's *.qvl pattern): the signature lies at offset 10008, beyond
// what gdk-pixbuf sniffs, so no prefix pattern is registered.
#define GDK_PIXBUF_ENABLE_BACKEND
#include <dlfcn.h>
#include <gdk-pixbuf/gdk-pixbuf-io.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#undef GDK_PIXBUF_ENABLE_BACKEND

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

#include "host/Composite.h"
#include "host/Document.h"
#include "host/Error.h"
#include "host/Module.h"
#include "host/Stream.h"

namespace {

struct LoadContext {
    GdkPixbufModuleSizeFunc sizeFunc = nullptr;
    GdkPixbufModulePreparedFunc preparedFunc = nullptr;
    GdkPixbufModuleUpdatedFunc updatedFunc = nullptr;
    gpointer userData = nullptr;
    std::vector<uint8_t> bytes;
};

// QVL_MODULE when set and not empty, else kivQvlv1.fll in the folder of the
// shared object that holds this function.
std::filesystem::path modulePath() {
    const char* env = std::getenv("QVL_MODULE");
    if (env != nullptr && *env != '\0') return env;
    Dl_info where{};
    if (dladdr(reinterpret_cast<const void*>(&modulePath), &where) != 0 && where.dli_fname != nullptr)
        return std::filesystem::path(where.dli_fname).parent_path() / qvl::kModuleFileName;
    return std::filesystem::path(qvl::kModuleFileName);
}

void setError(GError** error, GdkPixbufError code, const std::string& message) {
    g_set_error_literal(error, GDK_PIXBUF_ERROR, code, message.c_str());
}

// Decodes the gathered document and hands the pixbuf to gdk-pixbuf.
// Throws qvl::Error for a document the module or the host library refuses.
gboolean decode(LoadContext& ctx, GError** error) {
    const qvl::Module module(modulePath());
    qvl::MemoryStream stream(std::span<const uint8_t>(ctx.bytes), "QVL document");
    qvl::Document doc(module, stream);
    const qvl::ImageDesc& info = doc.image();
    if (info.width == 0 || info.height == 0)
        qvl::fail(stream.name(), "the canvas is empty (" + std::to_string(info.width) + " x " +
                                     std::to_string(info.height) + ")");
    int width = int(info.width);
    int height = int(info.height);
    if (ctx.sizeFunc != nullptr) {
        // The caller may only want the size (gdk_pixbuf_get_file_info): it
        // answers 0 then, and nothing is decoded. Any other answer is a wish
        // that gdk-pixbuf fulfils by scaling what is delivered here.
        ctx.sizeFunc(&width, &height, ctx.userData);
        if (width == 0 || height == 0) return TRUE;
    }

    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, int(info.width), int(info.height));
    if (pixbuf == nullptr) {
        setError(error, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY,
                 "QVL document: not enough memory for a " + std::to_string(info.width) + " x " +
                     std::to_string(info.height) + " picture");
        return FALSE;
    }
    // Owned here until handed over; released on every way out.
    std::unique_ptr<GdkPixbuf, decltype(&g_object_unref)> owner(pixbuf, &g_object_unref);

    std::vector<qvl::LayerPixels> layers;
    layers.reserve(size_t(doc.layerCount()));
    for (int i = 0; i < doc.layerCount(); ++i) layers.push_back(doc.readLayer(i));
    const qvl::Flattener flat(info, std::move(layers), std::nullopt);

    guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
    const size_t rowstride = size_t(gdk_pixbuf_get_rowstride(pixbuf));
    for (uint32_t y = 0; y < flat.height(); ++y)
        flat.row(y, std::span<uint8_t>(pixels + y * rowstride, size_t(flat.width()) * 4));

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
    // The module addresses a document with 32-bit offsets.
    if (ctx->bytes.size() + size > qvl::kMaxStreamBytes) {
        setError(error, GDK_PIXBUF_ERROR_CORRUPT_IMAGE, "QVL document: larger than 4 GiB");
        return FALSE;
    }
    try {
        ctx->bytes.insert(ctx->bytes.end(), buf, buf + size);
    } catch (const std::bad_alloc&) {
        setError(error, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY, "QVL document: not enough memory");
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
