// KDE's thumbnailer for QVL documents: a KIO thumbnail creator (the plugin
// kind Dolphin's previews load from kf5/thumbcreator/) that reads a document
// through QImageReader, and so through our Qt image plugin, at the size of
// the thumbnail. kio-extras' image thumbnailer takes every image/* type as
// well, but reads the full picture and scales it itself, so a canvas past
// the host's pixel limit gets no thumbnail there; asking the plugin for the
// reduced size (ScaledSize, the host's reduced composite) makes any canvas's
// thumbnail at what the file holds, the picture `qvl flatten --size` makes.
// KIO prefers a creator that names the exact type over one for image/*.
#include <KIO/ThumbnailCreator>
#include <KPluginFactory>
#include <QImage>
#include <QImageReader>
#include <QSize>
#include <QString>
#include <QUrl>
#include <QVariantList>
#include <cstdint>

#include "host/compose/Composite.h"

class QvlThumbnailCreator : public KIO::ThumbnailCreator {
    Q_OBJECT
  public:
    QvlThumbnailCreator(QObject* parent, const QVariantList& args) : KIO::ThumbnailCreator(parent, args) {}

    KIO::ThumbnailResult create(const KIO::ThumbnailRequest& request) override {
        const QUrl url = request.url();
        if (!url.isLocalFile()) return KIO::ThumbnailResult::fail();
        QImageReader reader(url.toLocalFile(), "qvl");
        const QSize canvas = reader.size();
        const QSize target = request.targetSize();
        if (canvas.isEmpty() || target.isEmpty()) return KIO::ThumbnailResult::fail();
        const auto [width, height] = qvl::fitWithin(uint32_t(canvas.width()), uint32_t(canvas.height()),
                                                    uint32_t(target.width()), uint32_t(target.height()));
        reader.setScaledSize(QSize(int(width), int(height)));
        const QImage image = reader.read();
        if (image.isNull()) {
            qWarning("%s", qPrintable(reader.errorString()));
            return KIO::ThumbnailResult::fail();
        }
        return KIO::ThumbnailResult::pass(image);
    }
};

K_PLUGIN_CLASS_WITH_JSON(QvlThumbnailCreator, "qvlthumbnail.json")

#include "QvlThumbnailCreator.moc"
