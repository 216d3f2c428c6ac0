// A libvips loader for QVL layered documents, `qvlload`: vips, vipsheader,
// vipsthumbnail, nip2 and every program built on libvips read a document as
// its flattened picture, the same as `qvl flatten --alpha`, 8-bit sRGB with
// alpha (four bands).
//
// libvips loads this module (vips-qvl.so) from its modules folder and calls
// g_module_check_init, which registers the loader's type. The loader:
//  - is_a: the document's header and signature keep the format's rules
//    (the first 10038 bytes; the signature lies 10008 bytes in);
//  - header: the canvas size from the module's image information, no pixel
//    read (vipsheader costs the header);
//  - load: the host library's composite into a memory image, within the
//    host's budget (QVL_MAX_MEMORY, QVL_MAX_PIXELS: a canvas above the pixel
//    limit is refused at full size with the host's message);
//  - `shrink` N: the picture reduced N times on each side (each side
//    ceil(side / N)), made by the host's reduced composite straight from the
//    stored rows, so that it costs what the file holds whatever size the
//    canvas claims: `vips qvlload big.qvl small.png --shrink 64`.
//
// The module kivQvlv1.fll is found beside this shared object, or at
// QVL_MODULE when that is set.
#include <vips/vips.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include "format/Format.h"
#include "host/base/Budget.h"
#include "host/base/Error.h"
#include "host/compose/Composite.h"
#include "host/read/Document.h"
#include "host/read/Module.h"
#include "host/read/Storage.h"
#include "host/read/Stream.h"

namespace {

// QVL_MODULE when set and not empty, else kivQvlv1.fll beside this module.
std::filesystem::path modulePath() {
    return qvl::resolveModulePath({}, reinterpret_cast<const void*>(&modulePath));
}

// The size of the picture a shrink factor makes of a canvas side.
uint32_t shrunk(uint32_t side, int shrink) {
    const uint64_t s = uint64_t(std::max(shrink, 1));
    return uint32_t((uint64_t(side) + s - 1) / s);
}

// The canvas of a document, read through the module: throws qvl::Error for a
// file that is not a document, is damaged or has no pixels.
qvl::ImageDesc canvasOf(const qvl::Module& module, const qvl::Source& source) {
    qvl::StreamPtr stream = source.open();
    const qvl::ImageDesc image = qvl::Document(module, *stream).image();
    qvl::requireCanvas(image, source.name());
    return image;
}

void fieldsOf(VipsImage* image, uint32_t width, uint32_t height) {
    vips_image_init_fields(image, int(width), int(height), 4, VIPS_FORMAT_UCHAR, VIPS_CODING_NONE,
                           VIPS_INTERPRETATION_sRGB, 1.0, 1.0);
}

}  // namespace

extern "C" {

typedef struct _VipsForeignLoadQvl {
    VipsForeignLoad parent_object;
    char* filename;
    int shrink;
} VipsForeignLoadQvl;

typedef VipsForeignLoadClass VipsForeignLoadQvlClass;

G_DEFINE_TYPE(VipsForeignLoadQvl, vips_foreign_load_qvl, VIPS_TYPE_FOREIGN_LOAD);

}  // extern "C"

namespace {

VipsForeignLoadQvl* qvlOf(VipsForeignLoad* load) { return reinterpret_cast<VipsForeignLoadQvl*>(load); }

gboolean isQvl(const char* filename) {
    std::FILE* f = std::fopen(filename, "rb");
    if (f == nullptr) return FALSE;
    std::vector<uint8_t> head(qvl::kHeaderSize + qvl::kSignatureSize);
    const size_t got = std::fread(head.data(), 1, head.size(), f);
    std::fclose(f);
    if (got < head.size()) return FALSE;
    return qvl::documentRuleText(head.data(), got).empty() ? TRUE : FALSE;
}

VipsForeignFlags flagsOfFile(const char*) { return VipsForeignFlags(0); }
VipsForeignFlags flagsOf(VipsForeignLoad*) { return VipsForeignFlags(0); }

int header(VipsForeignLoad* load) {
    VipsForeignLoadQvl* qvlLoad = qvlOf(load);
    try {
        const qvl::Module module(modulePath());
        const qvl::Source source = qvl::Source::file(qvlLoad->filename);
        const qvl::ImageDesc image = canvasOf(module, source);
        fieldsOf(load->out, shrunk(image.width, qvlLoad->shrink), shrunk(image.height, qvlLoad->shrink));
        VIPS_SETSTR(load->out->filename, qvlLoad->filename);
        vips_image_set_int(load->out, "qvl-layers", image.layerCount);
        vips_image_set_int(load->out, "qvl-depth", image.depth());
        return 0;
    } catch (const std::bad_alloc&) {
        vips_error("qvlload", "%s: not enough memory", qvlLoad->filename);
    } catch (const std::exception& e) {
        vips_error("qvlload", "%s", e.what());
    }
    return -1;
}

int load(VipsForeignLoad* load) {
    VipsForeignLoadQvl* qvlLoad = qvlOf(load);
    VipsImage* picture = nullptr;
    try {
        const qvl::Module module(modulePath());
        const qvl::Source source = qvl::Source::file(qvlLoad->filename);
        qvl::Budget budget(qvl::Limits::fromEnvironment(), source.size(), source.name());
        const qvl::ImageDesc image = canvasOf(module, source);
        qvl::FlattenOptions options;
        if (qvlLoad->shrink > 1) {
            options.width = shrunk(image.width, qvlLoad->shrink);
            options.height = shrunk(image.height, qvlLoad->shrink);
        }
        qvl::Flattener flat(module, source, budget, options);
        for (const std::string& w : flat.warnings()) g_warning("%s", w.c_str());
        qvl::Reservation memory = budget.reserve(uint64_t(flat.width()) * 4 * flat.height(), "the picture");
        picture = vips_image_new_memory();
        fieldsOf(picture, flat.width(), flat.height());
        if (vips_image_write_prepare(picture) != 0) {
            g_object_unref(picture);
            return -1;
        }
        flat.into(VIPS_IMAGE_ADDR(picture, 0, 0), size_t(VIPS_IMAGE_SIZEOF_LINE(picture)));
        const int status = vips_image_write(picture, load->real);
        g_object_unref(picture);
        return status;
    } catch (const std::bad_alloc&) {
        vips_error("qvlload", "%s: not enough memory", qvlLoad->filename);
    } catch (const qvl::Error& e) {
        // A picture over a limit may well fit when shrunk on load; say how,
        // since vipsthumbnail does not shrink this format on its own.
        if (e.kind() == qvl::ErrorKind::Limit && qvlLoad->shrink <= 1)
            vips_error("qvlload", "%s (shrunk on load it costs less: %s[shrink=N])", e.what(),
                       qvlLoad->filename);
        else
            vips_error("qvlload", "%s", e.what());
    } catch (const std::exception& e) {
        vips_error("qvlload", "%s", e.what());
    }
    if (picture != nullptr) g_object_unref(picture);
    return -1;
}

const char* kSuffixes[] = {".qvl", nullptr};

}  // namespace

extern "C" {

static void vips_foreign_load_qvl_class_init(VipsForeignLoadQvlClass* klass) {
    GObjectClass* gobjectClass = G_OBJECT_CLASS(klass);
    VipsObjectClass* objectClass = VIPS_OBJECT_CLASS(klass);
    VipsForeignClass* foreignClass = VIPS_FOREIGN_CLASS(klass);
    VipsForeignLoadClass* loadClass = VIPS_FOREIGN_LOAD_CLASS(klass);

    gobjectClass->set_property = vips_object_set_property;
    gobjectClass->get_property = vips_object_get_property;
    objectClass->nickname = "qvlload";
    objectClass->description = "load a QVL layered document, flattened";
    foreignClass->suffs = kSuffixes;
    loadClass->is_a = isQvl;
    loadClass->get_flags_filename = flagsOfFile;
    loadClass->get_flags = flagsOf;
    loadClass->header = header;
    loadClass->load = load;

    VIPS_ARG_STRING(klass, "filename", 1, "Filename", "Filename to load from", VIPS_ARGUMENT_REQUIRED_INPUT,
                    G_STRUCT_OFFSET(VipsForeignLoadQvl, filename), nullptr);
    VIPS_ARG_INT(klass, "shrink", 20, "Shrink", "Shrink factor on load", VIPS_ARGUMENT_OPTIONAL_INPUT,
                 G_STRUCT_OFFSET(VipsForeignLoadQvl, shrink), 1, 65535, 1);
}

static void vips_foreign_load_qvl_init(VipsForeignLoadQvl* qvlLoad) { qvlLoad->shrink = 1; }

// Called by libvips when it loads the module: registers the loader. The
// module stays loaded, since the type cannot be unregistered.
G_MODULE_EXPORT const gchar* g_module_check_init(GModule* module) {
    vips_foreign_load_qvl_get_type();
    g_module_make_resident(module);
    return nullptr;
}

}  // extern "C"
