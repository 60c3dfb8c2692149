// One run of the window's keyring access, as a program run is: the test
// starts it on a private session bus to show what one run leaves for the
// next. Prints one line and exits 0, or 2 for bad arguments, 3 when no
// answer came in time.
//   keyring_probe probe
//   keyring_probe read PROXY
//   keyring_probe store PROXY SCHEME USER PASSWORD
//   keyring_probe remove PROXY
#include "ProxyKeyring.h"

#include <QCoreApplication>
#include <QTimer>

#include <cstdio>

namespace {

constexpr int AnswerLimit = 20000;

void say(const QString &line)
{
    std::printf("%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    ProxyKeyring keyring;
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, &app, [] {
        say(QStringLiteral("no answer"));
        QCoreApplication::exit(3);
    });
    QObject::connect(&keyring, &ProxyKeyring::probed, &app, [](bool available, const QString &why) {
        say(available ? QStringLiteral("available") : QStringLiteral("unavailable: ") + why);
        QCoreApplication::exit(0);
    });
    QObject::connect(&keyring, &ProxyKeyring::readDone, &app,
                     [](const QString &, const std::optional<ProxyKeyring::Entry> &entry, const QString &why) {
                         if (entry)
                             say(QStringLiteral("found %1 %2 %3")
                                     .arg(QString::fromUtf8(entry->scheme), QString::fromUtf8(entry->user),
                                          QString::fromUtf8(entry->password)));
                         else
                             say(why.isEmpty() ? QStringLiteral("none") : QStringLiteral("failed: ") + why);
                         QCoreApplication::exit(0);
                     });
    const auto done = [](const QString &, bool ok, const QString &why) {
        say(ok ? QStringLiteral("done") : QStringLiteral("failed: ") + why);
        QCoreApplication::exit(0);
    };
    QObject::connect(&keyring, &ProxyKeyring::stored, &app, done);
    QObject::connect(&keyring, &ProxyKeyring::removed, &app, done);

    if (args.value(0) == QLatin1String("probe") && args.size() == 1) {
        keyring.probe();
    } else if (args.value(0) == QLatin1String("read") && args.size() == 2) {
        keyring.read(args[1]);
    } else if (args.value(0) == QLatin1String("remove") && args.size() == 2) {
        keyring.remove(args[1]);
    } else if (args.value(0) == QLatin1String("store") && args.size() == 5) {
        ProxyKeyring::Entry entry;
        entry.scheme = args[2].toUtf8();
        entry.user = args[3].toUtf8();
        entry.password = args[4].toUtf8();
        keyring.store(args[1], entry);
    } else {
        std::fputs("usage: keyring_probe probe | read PROXY | store PROXY SCHEME USER PASSWORD | remove PROXY\n",
                   stderr);
        return 2;
    }
    limit.start(AnswerLimit);
    return app.exec();
}
