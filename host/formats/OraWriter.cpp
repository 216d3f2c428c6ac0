#include "host/formats/OraWriter.h"

#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>

#include "host/base/Error.h"
#include "host/compose/Composite.h"
#include "host/formats/OraZip.h"
#include "host/png/Png.h"

namespace qvl {
namespace {

namespace fs = std::filesystem;

// The archive's bytes go to the output's file through a libzip source of
// our own, so that the output rules (a temporary file renamed into place,
// standard output spooled, nothing left on failure) hold for it as for
// every other output. libzip writes each entry's local header, its data,
// then seeks back to fill in the header's sizes and CRC: the file must be
// seekable.
struct ArchiveSink {
    std::FILE* file = nullptr;
    zip_error_t error;
};

zip_int64_t sinkFailed(ArchiveSink& sink, int code) {
    zip_error_set(&sink.error, code, errno);
    return -1;
}

zip_int64_t archiveCallback(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command) {
    ArchiveSink& sink = *static_cast<ArchiveSink*>(state);
    switch (command) {
        case ZIP_SOURCE_SUPPORTS:
            return ZIP_SOURCE_SUPPORTS_WRITABLE;
        case ZIP_SOURCE_STAT: {
            // A new, empty archive: nothing to read back.
            zip_stat_t* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, length, &sink.error);
            if (st == nullptr) return -1;
            zip_stat_init(st);
            st->valid |= ZIP_STAT_SIZE;
            st->size = 0;
            return sizeof(*st);
        }
        case ZIP_SOURCE_ERROR:
            return zip_error_to_data(&sink.error, data, length);
        case ZIP_SOURCE_OPEN:
        case ZIP_SOURCE_CLOSE:
        case ZIP_SOURCE_READ:
        case ZIP_SOURCE_SEEK:
        case ZIP_SOURCE_TELL:
        case ZIP_SOURCE_FREE:
        case ZIP_SOURCE_ROLLBACK_WRITE:
        case ZIP_SOURCE_REMOVE:
            return 0;
        case ZIP_SOURCE_BEGIN_WRITE:
            return ::fseeko(sink.file, 0, SEEK_SET) == 0 ? 0 : sinkFailed(sink, ZIP_ER_SEEK);
        case ZIP_SOURCE_WRITE:
            if (length > 0 && std::fwrite(data, 1, length, sink.file) != length)
                return sinkFailed(sink, ZIP_ER_WRITE);
            return static_cast<zip_int64_t>(length);
        case ZIP_SOURCE_SEEK_WRITE: {
            auto* args = ZIP_SOURCE_GET_ARGS(zip_source_args_seek_t, data, length, &sink.error);
            if (args == nullptr) return -1;
            return ::fseeko(sink.file, static_cast<off_t>(args->offset), args->whence) == 0
                       ? 0
                       : sinkFailed(sink, ZIP_ER_SEEK);
        }
        case ZIP_SOURCE_TELL_WRITE: {
            const off_t at = ::ftello(sink.file);
            return at < 0 ? sinkFailed(sink, ZIP_ER_TELL) : static_cast<zip_int64_t>(at);
        }
        case ZIP_SOURCE_COMMIT_WRITE:
            return std::fflush(sink.file) == 0 ? 0 : sinkFailed(sink, ZIP_ER_WRITE);
        case ZIP_SOURCE_RESERVED_1:
        case ZIP_SOURCE_BEGIN_WRITE_CLONING:
        case ZIP_SOURCE_ACCEPT_EMPTY:
        case ZIP_SOURCE_GET_FILE_ATTRIBUTES:
            break;  // not in what SUPPORTS says
    }
    zip_error_set(&sink.error, ZIP_ER_OPNOTSUPP, 0);
    return -1;
}

// An archive being written; discarded (nothing written) unless close() is
// reached.
class ArchiveWriter {
  public:
    ArchiveWriter(std::FILE* file, std::string what) : what_(std::move(what)) {
        sink_.file = file;
        zip_error_init(&sink_.error);
        zip_error_t error;
        zip_error_init(&error);
        zip_source_t* src = zip_source_function_create(archiveCallback, &sink_, &error);
        if (src != nullptr) {
            archive_ = zip_open_from_source(src, ZIP_CREATE | ZIP_TRUNCATE, &error);
            if (archive_ == nullptr) zip_source_free(src);
        }
        if (archive_ == nullptr) {
            const std::string text = zipErrorText(&error);
            zip_error_fini(&error);
            fail(what_, "cannot start the archive: " + text, ErrorKind::Output);
        }
        zip_error_fini(&error);
    }
    ~ArchiveWriter() {
        if (archive_ != nullptr) zip_discard(archive_);
        zip_error_fini(&sink_.error);
    }
    ArchiveWriter(const ArchiveWriter&) = delete;
    ArchiveWriter& operator=(const ArchiveWriter&) = delete;

    // Bytes that must stay where they are until close().
    void addBytes(const std::string& name, std::span<const uint8_t> bytes, bool compress) {
        add(name, zip_source_buffer(archive_, bytes.data(), bytes.size(), 0), compress);
    }
    void addFile(const std::string& name, const fs::path& path) {
        add(name, zip_source_file(archive_, path.string().c_str(), 0, -1), false);
    }
    // Writes every entry in the order added.
    void close() {
        if (zip_close(archive_) != 0) {
            const std::string text = zipErrorText(zip_get_error(archive_));
            fail(what_, "cannot write the archive: " + text, ErrorKind::Output);
        }
        archive_ = nullptr;
    }

  private:
    void add(const std::string& name, zip_source_t* src, bool compress) {
        if (src == nullptr)
            fail(what_, name + ": " + zipErrorText(zip_get_error(archive_)), ErrorKind::Output);
        const zip_int64_t index = zip_file_add(archive_, name.c_str(), src, 0);
        if (index < 0) {
            zip_source_free(src);
            fail(what_, name + ": " + zipErrorText(zip_get_error(archive_)), ErrorKind::Output);
        }
        // PNGs are compressed already; deflating them again costs time for
        // a fraction of a percent.
        const auto i = static_cast<zip_uint64_t>(index);
        if (zip_set_file_compression(archive_, i, compress ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0) != 0)
            fail(what_, name + ": " + zipErrorText(zip_get_error(archive_)), ErrorKind::Output);
        // Every entry a plain file readable by all (0644), as libzip marks
        // an entry made from memory: an entry made from a file would carry
        // that temporary file's mode, which differs between systems.
        constexpr zip_uint32_t kEntryMode = 0100644;
        if (zip_file_set_external_attributes(archive_, i, 0, ZIP_OPSYS_UNIX, kEntryMode << 16) != 0)
            fail(what_, name + ": " + zipErrorText(zip_get_error(archive_)), ErrorKind::Output);
    }

    std::string what_;
    ArchiveSink sink_;
    zip_t* archive_ = nullptr;
};

std::string layerEntry(int index) { return "data/layer" + std::to_string(index) + ".png"; }

// stack.xml: the top layer first.
std::string stackXml(const ImageDesc& image, const std::vector<LayerDesc>& layers) {
    std::string xml = "<?xml version='1.0' encoding='UTF-8'?>\n";
    xml += "<image version=\"0.0.5\" w=\"" + std::to_string(image.width) + "\" h=\"" +
           std::to_string(image.height) + "\">\n <stack>\n";
    for (auto l = layers.rbegin(); l != layers.rend(); ++l) {
        xml += "  <layer name=\"" + xmlAttributeText(l->name) + "\" src=\"" + layerEntry(l->index) +
               "\" x=\"" + std::to_string(l->left) + "\" y=\"" + std::to_string(l->top) + "\" opacity=\"" +
               oraOpacityText(l->opacityPercent()) +
               "\" visibility=\"visible\" composite-op=\"svg:src-over\"/>\n";
    }
    xml += " </stack>\n</image>\n";
    return xml;
}

// Rows of one pass mapped onto the whole job's progress.
struct PassProgress {
    const WorkProgress& progress;
    uint64_t total = 0;
    uint64_t base = 0;

    void at(uint64_t done) const {
        if (progress) progress(std::min(base + done, total), total);
    }
    // A pass of `rows` rows, told as done of a total of its own.
    WorkProgress pass(uint64_t rows) const {
        return [this, rows](uint64_t done, uint64_t of) { at(of == 0 ? 0 : done * rows / of); };
    }
};

}  // namespace

std::string xmlAttributeText(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    const auto* s = reinterpret_cast<const unsigned char*>(utf8.data());
    const size_t n = utf8.size();
    for (size_t i = 0; i < n;) {
        const unsigned char c = s[i];
        if (c < 0x80) {
            switch (c) {
                case '&':
                    out += "&amp;";
                    break;
                case '<':
                    out += "&lt;";
                    break;
                case '>':
                    out += "&gt;";
                    break;
                case '"':
                    out += "&quot;";
                    break;
                case '\'':
                    out += "&apos;";
                    break;
                case '\t':
                    out += "&#9;";
                    break;
                case '\n':
                    out += "&#10;";
                    break;
                case '\r':
                    out += "&#13;";
                    break;
                default:
                    if (c < 0x20)
                        out += "\xEF\xBF\xBD";
                    else
                        out += static_cast<char>(c);
            }
            ++i;
            continue;
        }
        // A well-formed UTF-8 sequence is copied; anything else is U+FFFD.
        const int len = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
        bool ok = len > 0 && i + static_cast<size_t>(len) <= n;
        uint32_t cp = len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
        for (int k = 1; ok && k < len; ++k) {
            ok = (s[i + k] & 0xC0) == 0x80;
            cp = cp << 6 | (s[i + k] & 0x3F);
        }
        ok = ok && !(len == 3 && cp < 0x800) && !(len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) &&
             !(cp >= 0xD800 && cp <= 0xDFFF) && cp != 0xFFFE && cp != 0xFFFF;
        if (ok) {
            out.append(utf8.substr(i, static_cast<size_t>(len)));
            i += static_cast<size_t>(len);
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

std::string oraOpacityText(int64_t percent) {
    percent = std::clamp<int64_t>(percent, 0, 100);
    if (percent == 100) return "1";
    if (percent == 0) return "0";
    std::string text = percent < 10 ? "0.0" + std::to_string(percent) : "0." + std::to_string(percent);
    if (text.back() == '0') text.pop_back();
    return text;
}

std::string writeOra(OutputFile out, LayeredSource& doc, const WriteOptions& options) {
    const std::string& name = doc.name();
    const std::string what = out.path().string() == "-" ? "standard output" : out.path().string();
    const ImageDesc& image = doc.image();
    const std::vector<LayerDesc>& layers = doc.layers();
    const auto [thumbWidth, thumbHeight] =
        fitWithin(image.width, image.height, kOraThumbnailSide, kOraThumbnailSide);

    PassProgress told{options.progress};
    for (const LayerDesc& l : layers) told.total += static_cast<uint64_t>(l.height());
    told.total += uint64_t{image.height} + thumbHeight;

    ScratchFolder scratch(name);
    PngWriteOptions png;
    png.compression = options.compression;
    png.budget = &doc.budget();

    // The layers, one at a time: each is held once, as planes, while the
    // encoding threads interleave and deflate its rows.
    std::vector<fs::path> layerFiles;
    for (size_t k = 0; k < layers.size(); ++k) {
        const LayerDesc& l = layers[k];
        const fs::path file = scratch.file("layer" + std::to_string(l.index) + ".png");
        {
            const LayerPixels px = doc.readLayer(k);
            PngWriter writer(file, static_cast<uint32_t>(l.width()), static_cast<uint32_t>(l.height()),
                             px.channels(), png);
            writer.writeRows(static_cast<uint32_t>(l.height()), [&px](uint32_t y, std::span<uint8_t> row) {
                px.interleavedRow(static_cast<int32_t>(y), row);
            });
            writer.finish();
        }
        told.base += static_cast<uint64_t>(l.height());
        told.at(0);
        layerFiles.push_back(file);
    }

    // The merged image, the picture qvl flatten makes, and the thumbnail,
    // the same reduced, each written as its rows come (a gray picture's in
    // gray + alpha or gray, the same file).
    PngWriteOptions composited = png;
    composited.rowChannels = doc.compositeChannels();
    const auto writeComposite = [&](const fs::path& file, uint32_t width, uint32_t height) {
        PngWriter writer(file, width, height, 4, composited);
        doc.composite(
            width, height, [&](uint32_t, std::span<const uint8_t> pixels) { writer.writeRow(pixels); },
            told.pass(height), composited.rowChannels);
        writer.finish();
        told.base += height;
        told.at(0);
    };
    const fs::path merged = scratch.file("mergedimage.png");
    writeComposite(merged, image.width, image.height);
    const fs::path thumbnail = scratch.file("thumbnail.png");
    writeComposite(thumbnail, thumbWidth, thumbHeight);

    const std::string xml = stackXml(image, layers);
    ArchiveWriter archive(out.file(), what);
    archive.addBytes("mimetype", {reinterpret_cast<const uint8_t*>(kOraMimeType.data()), kOraMimeType.size()},
                     false);
    archive.addBytes("stack.xml", {reinterpret_cast<const uint8_t*>(xml.data()), xml.size()}, true);
    for (size_t k = 0; k < layers.size(); ++k) archive.addFile(layerEntry(layers[k].index), layerFiles[k]);
    archive.addFile("mergedimage.png", merged);
    archive.addFile("Thumbnails/thumbnail.png", thumbnail);
    archive.close();
    out.commit();
    return std::to_string(image.width) + "x" + std::to_string(image.height) + " OpenRaster, " +
           std::to_string(layers.size()) + " layer" + (layers.size() == 1 ? "" : "s");
}

}  // namespace qvl
