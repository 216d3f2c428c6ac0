// Asks KIO for a file's preview as Dolphin does (KIO::PreviewJob, cached in
// the thumbnail cache, with the plugins Dolphin enables when its settings
// name none: PreviewJob::defaultPlugins()):
// kde_preview FILE OUT.png [SIZE [PLUGIN,...]]. A list of plugins stands for
// a Dolphin whose settings enable just those. Prints the MIME type KIO gives
// the file, then the preview's size, and writes the preview as PNG. Exit 1
// when KIO reports no preview, 3 when none arrives within 30 s.
#include <KFileItem>
#include <KIO/PreviewJob>
#include <KJob>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QUrl>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    if (argc < 3) {
        std::fprintf(stderr, "usage: kde_preview FILE OUT.png [SIZE [PLUGIN,...]]\n");
        return 2;
    }
    const int size = argc > 3 ? std::atoi(argv[3]) : 128;
    if (size <= 0) return 2;
    const QString out = QString::fromLocal8Bit(argv[2]);
    const KFileItem item(QUrl::fromLocalFile(QString::fromLocal8Bit(argv[1])));
    std::printf("mime %s\n", qPrintable(item.mimetype()));

    const QStringList plugins =
        argc > 4 ? QString::fromLocal8Bit(argv[4]).split(',') : KIO::PreviewJob::defaultPlugins();
    auto* job = KIO::filePreview(KFileItemList{item}, QSize(size, size), &plugins);
    int status = 1;
    QObject::connect(job, &KIO::PreviewJob::gotPreview, [&](const KFileItem&, const QPixmap& preview) {
        const QImage image = preview.toImage();
        std::printf("preview %dx%d\n", image.width(), image.height());
        status = image.save(out, "PNG") ? 0 : 1;
    });
    QObject::connect(job, &KIO::PreviewJob::failed,
                     [&](const KFileItem&) { std::fprintf(stderr, "kde_preview: no preview\n"); });
    QObject::connect(job, &KJob::result, [&](KJob* done) {
        if (done->error() != 0) std::fprintf(stderr, "kde_preview: %s\n", qPrintable(done->errorString()));
        app.quit();
    });
    QTimer::singleShot(30000, &app, [&] {
        std::fprintf(stderr, "kde_preview: no answer within 30 s\n");
        app.exit(3);
    });
    const int loop = app.exec();
    return loop != 0 ? loop : status;
}
