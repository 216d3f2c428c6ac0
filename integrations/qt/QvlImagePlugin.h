// A Qt image plugin for QVL layered documents (key "qvl", MIME type
// image/x-qvl), for Qt 5 and Qt 6 from one source: QImageReader, and so every
// Qt image viewer and KDE's image thumbnailer, reads a document as its
// flattened picture, the same pixels as `qvl flatten --alpha`.
//
//  - canRead: the header and signature (the first 10038 bytes) keep the
//    format's rules; the device is only peeked at.
//  - Size: the canvas, from the document's header, without reading pixels.
//  - ScaledSize: a smaller picture is made by the host's reduced composite
//    straight from the stored rows (each pixel the area average of the full
//    picture), so a thumbnail costs what the file holds whatever size the
//    canvas claims; a larger one is the full picture scaled up.
//  - read: the composite as QImage::Format_RGBA8888 (straight alpha, as the
//    composite makes it).
// A file device is read in place; any other device is read into memory.
// Every read goes through the host's budget (QVL_MAX_MEMORY, QVL_MAX_PIXELS);
// a refusal is the host's one-line message, as QImageReader::errorString()
// reports it. The module kivQvlv1.fll is found beside the plugin, or at
// QVL_MODULE when that is set.
#pragma once

#include <QImage>
#include <QImageIOHandler>
#include <QImageIOPlugin>
#include <QSize>
#include <QString>

class QvlImageHandler : public QImageIOHandler {
  public:
    bool canRead() const override;
    bool read(QImage* image) override;
    QVariant option(ImageOption option) const override;
    void setOption(ImageOption option, const QVariant& value) override;
    bool supportsOption(ImageOption option) const override;

    // Whether the device's next bytes begin a QVL document (peeked, not read).
    static bool canRead(QIODevice* device);

  private:
    QSize scaledSize_;
};

class QvlImagePlugin : public QImageIOPlugin {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QImageIOHandlerFactoryInterface_iid FILE "qvl.json")
  public:
    Capabilities capabilities(QIODevice* device, const QByteArray& format) const override;
    QImageIOHandler* create(QIODevice* device, const QByteArray& format = QByteArray()) const override;
};
