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
// reopened at /proc/self/fd/N: nothing is copied.
//
// The incremental interface (begin_load, load_increment, stop_load), which
// gdk-pixbuf uses for every load at a size (the thumbnailer's among them), is
// handed the bytes in pieces. Most callers read them in order from a file of
// their own: once a document's head is in, the loader looks among the
// process's open files for one whose descriptor stands where the bytes handed
// over end and whose first bytes are those, and reads the document in place
// from it, on a thread of its own, while the caller goes on handing over the
// rest (which is counted, not kept). stop_load checks that the caller handed
// over the whole file and that the file did not change meanwhile (its length
// and times, and its bytes where the pieces handed over end, every MiB and
// at the end); then the picture is the file's. A caller that stops early gets
// what the bytes it handed over make (that many of the file's, read again in
// place), and the decode begun is called off at its next read. Where no such
// file is found (a pipe, memory, the network), the bytes are gathered (in
// memory up to 16 MiB, beyond that in an unlinked temporary file) and
// decoded at stop_load. Either way, what cannot be a document is refused by
// the write that completes its header.
//
// When the caller asks for a smaller size (thumbnails), the picture is
// composited straight at that size: memory is the thumbnail and, for each of
// the host's workers, a few rows of each layer, whatever the canvas claims. Both sizes go through the host
// library's budget (QVL_MAX_MEMORY, QVL_MAX_PIXELS). gdk-pixbuf picks this
// loader by MIME type (image/x-qvl, from the shared MIME database's *.qvl
// pattern): the signature lies at offset 10008, beyond what gdk-pixbuf
// sniffs, so no prefix pattern is registered.
#define GDK_PIXBUF_ENABLE_BACKEND
#include <gdk-pixbuf/gdk-pixbuf-io.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#undef GDK_PIXBUF_ENABLE_BACKEND

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "host/base/Error.h"
#include "host/compose/Composite.h"
#include "host/read/Document.h"
#include "host/read/Module.h"
#include "host/read/Stream.h"

namespace {

using PixbufPtr = std::unique_ptr<GdkPixbuf, decltype(&g_object_unref)>;

// No memory for the picture itself: said with its size.
struct PictureTooLarge : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The size the caller asked for: full size, reduced, or none at all (it
// wanted only the size).
struct Asked {
    qvl::RenderOptions options;
    bool wanted = true;
};

// What a decode made, on whichever thread.
struct Made {
    PixbufPtr pixbuf{nullptr, &g_object_unref};
    std::vector<std::string> warnings;
};

// A document read in place from the file the caller reads it from, decoded
// on a thread of its own while the caller goes on handing it over.
struct InPlace {
    // The bytes handed over are compared with the file's where they end, at
    // least every kCheckEvery bytes and at the end, kTail at a time, so that
    // bytes that are not the file's (another document that begins as the
    // file does) are refused rather than shown as the file's picture. Bytes
    // between are not compared: that would read the file a third time.
    static constexpr uint64_t kCheckEvery = 1 << 20;
    static constexpr size_t kTail = 64;

    qvl::Source source;
    std::optional<qvl::FileStamp> stamp;  // the file when it was found
    uint8_t tail[kTail] = {};             // the last bytes handed over
    size_t tailLength = 0;
    bool differs = false;  // some bytes handed over were not the file's
    std::unique_ptr<qvl::Module> module;
    Asked asked;
    std::thread worker;
    Made made;                   // written by the worker, read after join
    std::exception_ptr failure;  // the same

    explicit InPlace(qvl::Source s) : source(std::move(s)), stamp(source.stamp()) {}
    ~InPlace() { callOff(); }
    InPlace(const InPlace&) = delete;
    InPlace& operator=(const InPlace&) = delete;
    // Takes the next bytes handed over, which end `end` bytes into the
    // document.
    void handedOver(std::span<const uint8_t> bytes, uint64_t end) {
        if (bytes.empty()) return;
        if (bytes.size() >= kTail) {
            std::memcpy(tail, bytes.data() + bytes.size() - kTail, kTail);
            tailLength = kTail;
        } else {
            const size_t kept = std::min(tailLength, kTail - bytes.size());
            std::memmove(tail, tail + tailLength - kept, kept);
            std::memcpy(tail + kept, bytes.data(), bytes.size());
            tailLength = kept + bytes.size();
        }
        if (end / kCheckEvery != (end - bytes.size()) / kCheckEvery) check(end);
    }
    // Whether the last bytes handed over, ending `end` bytes in, are the
    // file's there.
    void check(uint64_t end) {
        uint8_t theirs[kTail];
        const std::span<uint8_t> want(theirs, tailLength);
        if (end < tailLength || source.readAt(end - tailLength, want) != tailLength ||
            std::memcmp(theirs, tail, tailLength) != 0)
            differs = true;
    }
    // Ends the decode at its next read and waits for it.
    void callOff() {
        source.cancel();
        finish();
    }
    void finish() {
        if (worker.joinable()) worker.join();
    }
};

struct LoadContext {
    GdkPixbufModuleSizeFunc sizeFunc = nullptr;
    GdkPixbufModulePreparedFunc preparedFunc = nullptr;
    GdkPixbufModuleUpdatedFunc updatedFunc = nullptr;
    gpointer userData = nullptr;
    std::optional<qvl::Spool> bytes{std::in_place, "QVL document"};  // none once read in place
    uint64_t handedOver = 0;                                         // bytes load_increment was given
    bool looked = false;                                             // for the caller's file
    std::optional<Asked> asked;                                      // once the size was asked
    std::unique_ptr<InPlace> inPlace;
};

// QVL_MODULE when set and not empty, else kivQvlv1.fll in the folder of the
// shared object that holds this loader.
std::filesystem::path modulePath() {
    return qvl::resolveModulePath({}, reinterpret_cast<const void*>(&modulePath));
}

void setError(GError** error, GdkPixbufError code, const std::string& message) {
    g_set_error_literal(error, GDK_PIXBUF_ERROR, code, message.c_str());
}

// What a refusal says, named as the incremental way names the document
// rather than by the descriptor's path it was read through.
std::string asDocument(const std::string& message, const std::string& name) {
    if (!name.empty() && message.rfind(name, 0) == 0) return "QVL document" + message.substr(name.size());
    return message;
}

// The exception being handled, as a GError; `name` is the path the document
// was read through, when it was not the incremental way's own.
void report(GError** error, const std::string& name) {
    try {
        throw;
    } catch (const PictureTooLarge& e) {
        setError(error, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY, e.what());
    } catch (const std::bad_alloc&) {
        setError(error, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY, "QVL document: not enough memory");
    } catch (const std::exception& e) {
        setError(error, GDK_PIXBUF_ERROR_CORRUPT_IMAGE, asDocument(e.what(), name));
    } catch (...) {
        setError(error, GDK_PIXBUF_ERROR_FAILED, "QVL document: unexpected failure while loading");
    }
}

// Asks the caller for the size, once. It may only want the size
// (gdk_pixbuf_get_file_info): it answers 0 then, and nothing is decoded. A
// smaller answer is made at that size; a larger one is scaled up by
// gdk-pixbuf.
const Asked& askSize(LoadContext& ctx, const qvl::ImageDesc& info) {
    if (ctx.asked) return *ctx.asked;
    Asked& asked = ctx.asked.emplace();
    int width = int(info.width);
    int height = int(info.height);
    if (ctx.sizeFunc != nullptr) {
        ctx.sizeFunc(&width, &height, ctx.userData);
        if (width <= 0 || height <= 0) {
            asked.wanted = false;
            return asked;
        }
    }
    if (uint32_t(width) < info.width || uint32_t(height) < info.height) {
        asked.options.width = std::min(uint32_t(width), info.width);
        asked.options.height = std::min(uint32_t(height), info.height);
    }
    return asked;
}

// Composites the document `doc` reads (a reader on a stream of `source`)
// into a new pixbuf, calling nothing of the caller's, so on any thread.
// Throws qvl::Error for a document the module or the host library refuses.
Made render(const qvl::Module& module, const qvl::Source& source, qvl::Document& doc, qvl::Budget& budget,
            const qvl::RenderOptions& options) {
    qvl::Render::checkSize(doc.image(), budget, options, source.name());  // before the layers are described
    const qvl::DocumentDescription described(module, source, doc);
    qvl::Render flat(described, budget, options);
    Made made;
    made.warnings = described.warnings();
    qvl::Reservation pictureMemory =
        budget.reserve(uint64_t(flat.width()) * 4 * flat.height(), "the picture");
    made.pixbuf.reset(gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, int(flat.width()), int(flat.height())));
    if (!made.pixbuf)
        throw PictureTooLarge("QVL document: not enough memory for a " + std::to_string(flat.width()) +
                              " x " + std::to_string(flat.height()) + " picture");
    flat.into(gdk_pixbuf_get_pixels(made.pixbuf.get()), size_t(gdk_pixbuf_get_rowstride(made.pixbuf.get())));
    return made;
}

// Hands a picture to the caller, on its thread; `name` as for report().
gboolean deliver(LoadContext& ctx, Made& made, const std::string& name) {
    for (const std::string& w : made.warnings) g_warning("%s", asDocument(w, name).c_str());
    GdkPixbuf* pixbuf = made.pixbuf.get();
    if (ctx.preparedFunc != nullptr) ctx.preparedFunc(pixbuf, nullptr, ctx.userData);
    if (ctx.updatedFunc != nullptr)
        ctx.updatedFunc(pixbuf, 0, 0, gdk_pixbuf_get_width(pixbuf), gdk_pixbuf_get_height(pixbuf),
                        ctx.userData);
    return TRUE;  // the caller took its own reference when prepared
}

// Decodes the document and hands the pixbuf to gdk-pixbuf, asking for the
// size unless that was done; `name` as for report(). Throws qvl::Error for a document the module or
// the host library refuses.
gboolean decode(LoadContext& ctx, const qvl::Source& source, const std::string& name) {
    const qvl::Module module(modulePath());
    qvl::Budget budget(qvl::Limits::fromEnvironment(), source.size(), source.name());
    // One reader describes the document; the render opens one more for
    // each layer that contributes.
    qvl::StreamPtr stream = source.open();
    qvl::Document doc(module, *stream);
    qvl::requireCanvas(doc.image(), source.name());
    const Asked& asked = askSize(ctx, doc.image());
    if (!asked.wanted) return TRUE;
    Made made = render(module, source, doc, budget, asked.options);
    return deliver(ctx, made, name);
}

// The open file of this process whose descriptor stands where the bytes
// handed over end (or a little beyond: a buffered reader reads ahead) and
// whose first bytes are those: the file the caller reads the document from.
std::optional<qvl::Source> callerFile(const qvl::Source& handed, uint64_t handedOver) {
    constexpr uint64_t kReadAhead = 1 << 20;
    constexpr size_t kCompared = 64 << 10;
    std::vector<uint8_t> head(size_t(std::min<uint64_t>(handedOver, kCompared)));
    if (handed.open()->readAt(0, head) != head.size()) return std::nullopt;
    struct CloseDir {
        void operator()(DIR* d) const { closedir(d); }
    };
    std::unique_ptr<DIR, CloseDir> dir(opendir("/proc/self/fd"));
    if (!dir) return std::nullopt;
    std::vector<uint8_t> theirs(head.size());
    for (const dirent* e; (e = readdir(dir.get())) != nullptr;) {
        char* end = nullptr;
        const long fd = std::strtol(e->d_name, &end, 10);
        if (end == e->d_name || *end != '\0' || fd == dirfd(dir.get())) continue;
        struct stat st {};
        if (fstat(int(fd), &st) != 0 || !S_ISREG(st.st_mode) || uint64_t(st.st_size) < handedOver) continue;
        const off_t at = lseek(int(fd), 0, SEEK_CUR);
        if (at < 0 || uint64_t(at) < handedOver || uint64_t(at) - handedOver > kReadAhead) continue;
        try {
            qvl::Source file = qvl::Source::file("/proc/self/fd/" + std::to_string(fd));
            if (file.open()->readAt(0, theirs) == theirs.size() && theirs == head) return file;
        } catch (const qvl::Error&) {
            // not one this process may open again
        }
    }
    return std::nullopt;
}

// Once the head is in: when the caller reads the document from a file of its
// own, asks for the size and begins the decode from that file on a thread.
// Whatever goes wrong on the way leaves the bytes to be gathered as before:
// the decode at stop_load then says what is wrong.
void lookForTheFile(LoadContext& ctx) {
    ctx.looked = true;
    std::optional<qvl::Source> file = callerFile(ctx.bytes->source(), ctx.handedOver);
    if (!file) return;
    auto inPlace = std::make_unique<InPlace>(std::move(*file));
    if (!inPlace->stamp) return;
    // The bytes handed over so far end as the file's do there (their first
    // 64 KiB were compared).
    inPlace->tailLength = size_t(std::min<uint64_t>(InPlace::kTail, ctx.handedOver));
    ctx.bytes->source().readAt(ctx.handedOver - inPlace->tailLength,
                               std::span<uint8_t>(inPlace->tail, inPlace->tailLength));
    inPlace->check(ctx.handedOver);
    if (inPlace->differs) return;
    std::unique_ptr<qvl::Budget> budget;
    std::unique_ptr<qvl::Document> doc;
    qvl::StreamPtr stream(nullptr, [](qvl::Stream*) {});
    try {
        inPlace->module = std::make_unique<qvl::Module>(modulePath());
        budget = std::make_unique<qvl::Budget>(qvl::Limits::fromEnvironment(), inPlace->source.size(),
                                               inPlace->source.name());
        stream = inPlace->source.open();
        doc = std::make_unique<qvl::Document>(*inPlace->module, *stream);
        qvl::requireCanvas(doc->image(), inPlace->source.name());
    } catch (const std::exception&) {
        return;
    }
    inPlace->asked = askSize(ctx, doc->image());
    if (inPlace->asked.wanted) {
        InPlace* p = inPlace.get();
        try {
            p->worker = std::thread(
                [p, budget = std::move(budget), stream = std::move(stream), doc = std::move(doc)]() mutable {
                    try {
                        p->made = render(*p->module, p->source, *doc, *budget, p->asked.options);
                    } catch (...) {
                        p->failure = std::current_exception();
                    }
                    doc.reset();  // before its stream
                });
        } catch (const std::system_error&) {
            // No thread: gathered and decoded at stop_load, at the size asked.
            return;
        }
    }
    ctx.inPlace = std::move(inPlace);
    ctx.bytes.reset();
}

// The end of a document read in place: the picture, when the caller handed
// over the whole file and it did not change meanwhile; when the caller
// stopped early, what the bytes it handed over make.
gboolean finishInPlace(LoadContext& ctx) {
    InPlace& p = *ctx.inPlace;
    if (!p.asked.wanted) return TRUE;
    if (ctx.handedOver <= p.source.size()) p.check(ctx.handedOver);
    const bool unchanged = p.source.stamp() == p.stamp && !p.differs;
    if (unchanged && ctx.handedOver == p.source.size()) {
        p.finish();
        if (p.failure) std::rethrow_exception(p.failure);
        return deliver(ctx, p.made, p.source.name());
    }
    p.callOff();
    if (!unchanged || ctx.handedOver > p.source.size())
        throw qvl::Error("QVL document: the file changed while it was read", qvl::ErrorKind::Input);
    return decode(ctx, p.source.prefix(ctx.handedOver), p.source.name());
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
        ctx->handedOver += size;
        if (ctx->inPlace) {  // read from the file itself
            ctx->inPlace->handedOver(std::span<const uint8_t>(buf, size), ctx->handedOver);
            return TRUE;
        }
        ctx->bytes->append(std::span<const uint8_t>(buf, size));
        if (!ctx->looked && ctx->bytes->headDecided()) lookForTheFile(*ctx);
    } catch (...) {
        report(error, {});
        return FALSE;
    }
    return TRUE;
}

gboolean stopLoad(gpointer context, GError** error) {
    std::unique_ptr<LoadContext> ctx(static_cast<LoadContext*>(context));
    const std::string name = ctx->inPlace ? ctx->inPlace->source.name() : std::string();
    try {
        if (ctx->inPlace) return finishInPlace(*ctx);
        return decode(*ctx, ctx->bytes->source(), {});
    } catch (...) {
        report(error, name);
    }
    return FALSE;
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
                ctx.bytes->append(std::span<const uint8_t>(buffer.data(), n));
            if (std::ferror(f)) throw qvl::Error("QVL document: cannot read the file", qvl::ErrorKind::Input);
            source = ctx.bytes->source();
        }
        decode(ctx, *source, name);
        if (result == nullptr)
            setError(error, GDK_PIXBUF_ERROR_CORRUPT_IMAGE, "QVL document: no picture was made");
        return result;
    } catch (...) {
        report(error, name);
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
