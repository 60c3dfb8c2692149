// Writes the program's icon into a hicolor icon theme tree, one PNG per size,
// drawn by the same Artwork code as the window icon; run by the build:
//   quorvel_icons <theme-dir> <icon-name> <size>...
// gives <theme-dir>/<size>x<size>/apps/<icon-name>.png for every size.
#include "Artwork.h"

#include <QDir>
#include <QGuiApplication>
#include <QImage>

#include <cstdio>

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    if (argc < 4) {
        std::fprintf(stderr, "usage: quorvel_icons <theme-dir> <icon-name> <size>...\n");
        return 2;
    }
    const QDir theme(QString::fromLocal8Bit(argv[1]));
    const QString name = QString::fromLocal8Bit(argv[2]);
    for (int i = 3; i < argc; ++i) {
        bool ok = false;
        const int size = QByteArray(argv[i]).toInt(&ok);
        if (!ok || size < 1 || size > 1024) {
            std::fprintf(stderr, "quorvel_icons: not an icon size: %s\n", argv[i]);
            return 2;
        }
        const QString apps = QStringLiteral("%1x%1/apps").arg(size);
        const QString file = theme.filePath(apps + QLatin1Char('/') + name + QStringLiteral(".png"));
        if (!theme.mkpath(apps) || !Artwork::iconImage(size).save(file, "PNG")) {
            std::fprintf(stderr, "quorvel_icons: cannot write %s\n", qPrintable(file));
            return 1;
        }
    }
    return 0;
}
