/*
 * Decodes QVL documents for Qt by giving the device's bytes to the qvl host library and returning
 * one flattened RGBA picture. The plugin probes a device by its leading bytes and creates a
 * handler bound to it, which then answers the size query and the read. The scaled size is the only
 * state the handler adds, so it must be set before read to have an effect. Size queries and reads
 * each load the module anew, and both turn host exceptions into an empty value or false.
 */
#include "QvlImagePlugin.h"

#include <QFile>
#include <QFileDevice>
#include <QIODevice>
#include <QVariant>
#include <algorithm>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <new>
#include <optional>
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

// The header and the signature behind it: what tells a document.
constexpr qint64 kHeadBytes = qint64{qvl::kHeaderSize} + qvl::kSignatureSize;

// QVL_MODULE when set and not empty, else kivQvlv1.fll beside this plugin.
std::filesystem::path modulePath() {
    // Passes its own address, which lies in this plugin's binary and not in the application that
    // loaded it.
    return qvl::resolveModulePath({}, reinterpret_cast<const void*>(&modulePath));
}

// The device's bytes as a Source: a file is read in place by its name, any
// other device is read whole into memory (within the 4 GiB a document can
// have; the host refuses more).
qvl::Source sourceOf(QIODevice* device) {
    // Opening by name starts at the file's first byte, so a device already moved forward has to be
    // read through itself instead.
    if (auto* file = qobject_cast<QFileDevice*>(device); file != nullptr && !file->fileName().isEmpty() &&
                                                         QFile::exists(file->fileName()) &&
                                                         file->pos() == 0) {
        return qvl::Source::file(std::filesystem::path(file->fileName().toStdString()));
    }
    const QByteArray bytes = device->readAll();
    std::vector<uint8_t> data(bytes.begin(), bytes.end());
    return qvl::Source::memory(std::move(data), "QVL document");
}

// Opens a stream of its own, which must outlive the Document reading from it; a canvas without
// pixels throws here, before any compositing.
qvl::ImageDesc canvasOf(const qvl::Module& module, const qvl::Source& source) {
    qvl::StreamPtr stream = source.open();
    const qvl::ImageDesc image = qvl::Document(module, *stream).image();
    qvl::requireCanvas(image, source.name());
    return image;
}

}  // namespace

bool QvlImageHandler::canRead(QIODevice* device) {
    if (device == nullptr) return false;
    const QByteArray head = device->peek(kHeadBytes);
    // A peek can return fewer bytes than asked for, and the rules need the whole header and
    // signature.
    if (head.size() < kHeadBytes) return false;
    return qvl::documentRuleText(reinterpret_cast<const uint8_t*>(head.constData()), size_t(head.size()))
        .empty();
}

bool QvlImageHandler::canRead() const {
    if (!canRead(device())) return false;
    setFormat("qvl");
    return true;
}

bool QvlImageHandler::read(QImage* image) {
    try {
        const qvl::Module module(modulePath());
        const qvl::Source source = sourceOf(device());
        qvl::Budget budget(qvl::Limits::fromEnvironment(), source.size(), source.name());
        const qvl::ImageDesc canvas = canvasOf(module, source);
        qvl::FlattenOptions options;
        bool scaleUp = false;
        if (scaledSize_.isValid() && !scaledSize_.isEmpty()) {
            const uint32_t w = uint32_t(scaledSize_.width()), h = uint32_t(scaledSize_.height());
            // Both sides must fit for the reduced composite: on a 4000 x 3000 canvas, 400 x 300 is
            // made directly, while 400 x 3500 takes the full-size path.
            if (w <= canvas.width && h <= canvas.height) {
                options.width = w;
                options.height = h;
            } else {
                scaleUp = true;  // made at full size, then scaled as Qt would
            }
        }
        qvl::Flattener flat(module, source, budget, options);
        for (const std::string& w : flat.warnings()) qWarning("%s", w.c_str());
        // Reserved before the image is allocated, so a refusal comes first. The 64-bit cast keeps
        // the product from wrapping: 40000 x 40000 x 4 is 6.4 billion bytes.
        qvl::Reservation memory = budget.reserve(uint64_t(flat.width()) * 4 * flat.height(), "the picture");
        QImage picture(int(flat.width()), int(flat.height()), QImage::Format_RGBA8888);
        // QImage reports a failed allocation as a null image, not as an exception.
        if (picture.isNull()) throw qvl::Error(source.name() + ": not enough memory for the picture");
        flat.into(picture.bits(), size_t(picture.bytesPerLine()));
        if (scaleUp) picture = picture.scaled(scaledSize_, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        *image = picture;
        return true;
    } catch (const std::bad_alloc&) {
        qWarning("QVL document: not enough memory");
    } catch (const std::exception& e) {
        qWarning("%s", e.what());
    }
    return false;
}

QVariant QvlImageHandler::option(ImageOption option) const {
    if (option != Size) return {};
    QIODevice* dev = device();
    if (dev == nullptr || dev->isSequential()) return {};
    try {
        // The header alone: the device is put back where it was.
        const qint64 at = dev->pos();
        const QByteArray head = dev->peek(kHeadBytes);
        // These bytes are the whole source here, so the size is found without loading the rest of
        // the document.
        std::vector<uint8_t> data(head.begin(), head.end());
        const qvl::Module module(modulePath());
        const qvl::Source source = qvl::Source::memory(std::move(data), "QVL document");
        qvl::StreamPtr stream = source.open();
        const qvl::ImageDesc image = qvl::Document(module, *stream).image();
        dev->seek(at);
        if (image.width == 0 || image.height == 0) return {};
        return QSize(int(image.width), int(image.height));
    } catch (const std::exception&) {
        return {};
    }
}

void QvlImageHandler::setOption(ImageOption option, const QVariant& value) {
    // Other options are ignored; a value that is not a size becomes an invalid QSize, which read
    // treats as full size.
    if (option == ScaledSize) scaledSize_ = value.toSize();
}

bool QvlImageHandler::supportsOption(ImageOption option) const {
    return option == Size || option == ScaledSize;
}

QImageIOPlugin::Capabilities QvlImagePlugin::capabilities(QIODevice* device, const QByteArray& format) const {
    // A format named "qvl" is accepted without looking at the device, any other name is refused,
    // and only an unnamed one is decided by content.
    if (format == "qvl") return CanRead;
    if (!format.isEmpty()) return {};
    if (device != nullptr && device->isReadable() && QvlImageHandler::canRead(device)) return CanRead;
    return {};
}

QImageIOHandler* QvlImagePlugin::create(QIODevice* device, const QByteArray& format) const {
    auto* handler = new QvlImageHandler;
    handler->setDevice(device);
    handler->setFormat(format.isEmpty() ? QByteArray("qvl") : format);
    return handler;
}
