// Reads a picture through QImageReader as a Qt program does, with the
// plugins QT_PLUGIN_PATH names: qt_read FILE OUT.png [WxH]. Prints the
// format and the size the reader reports before reading, then writes the
// image (at WxH when given, through ScaledSize) as PNG. Exit 1 when the
// reader refuses, with its error on stderr.
#include <QCoreApplication>
#include <QImage>
#include <QImageReader>
#include <QSize>
#include <QString>
#include <cstdio>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc < 3) {
        std::fprintf(stderr, "usage: qt_read FILE OUT.png [WxH]\n");
        return 2;
    }
    QImageReader reader(QString::fromLocal8Bit(argv[1]));
    const QSize size = reader.size();
    std::printf("format %s size %dx%d\n", reader.format().constData(), size.width(), size.height());
    if (argc > 3) {
        int w = 0, h = 0;
        if (std::sscanf(argv[3], "%dx%d", &w, &h) != 2) return 2;
        reader.setScaledSize(QSize(w, h));
    }
    const QImage image = reader.read();
    if (image.isNull()) {
        std::fprintf(stderr, "qt_read: %s\n", reader.errorString().toLocal8Bit().constData());
        return 1;
    }
    if (!image.save(QString::fromLocal8Bit(argv[2]), "PNG")) return 1;
    std::printf("read %dx%d\n", image.width(), image.height());
    return 0;
}
