#include "ProxyAuthFile.h"

#include "UniqueDescriptor.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

std::optional<ProxyCredentials> ProxyAuthFile::read(const QString &path, QString *why)
{
    const auto refuse = [&](const QString &reason) {
        *why = QStringLiteral("--proxy-auth-file %1: %2").arg(path, reason);
        return std::nullopt;
    };
    const QByteArray name = QFile::encodeName(path);
    // O_NONBLOCK: a FIFO put in its place must not hang the command.
    UniqueDescriptor fd(::open(name.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0) {
        const int error = errno;
        if (error == ELOOP)
            return refuse(QStringLiteral("is a symbolic link; give the file itself"));
        return refuse(QString::fromLocal8Bit(std::strerror(error)));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return refuse(QString::fromLocal8Bit(std::strerror(errno)));
    if (!S_ISREG(st.st_mode))
        return refuse(QStringLiteral("is not a regular file"));
    if (st.st_uid != ::geteuid())
        return refuse(QStringLiteral("belongs to another user"));
    if (st.st_mode & (S_IRWXG | S_IRWXO))
        return refuse(QStringLiteral("can be read or changed by group or others (mode %1); chmod 600 it")
                          .arg(st.st_mode & 07777, 4, 8, QLatin1Char('0')));
    if (st.st_size == 0)
        return refuse(QStringLiteral("is empty"));
    if (st.st_size > MaxSize)
        return refuse(QStringLiteral("is longer than %1 bytes; it should hold one line user:password").arg(MaxSize));

    QByteArray text(qsizetype(st.st_size), '\0');
    qsizetype got = 0;
    while (got < text.size()) {
        const ssize_t n = ::read(fd.get(), text.data() + got, size_t(text.size() - got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const int error = errno;
            ProxyCredentials::wipeBytes(text);
            return refuse(QString::fromLocal8Bit(std::strerror(error)));
        }
        if (n == 0)
            break;
        got += n;
    }
    text.truncate(got);
    if (text.endsWith("\r\n"))
        text.chop(2);
    else if (text.endsWith('\n'))
        text.chop(1);
    const auto refuseText = [&](const QString &reason) {
        ProxyCredentials::wipeBytes(text);
        return refuse(reason);
    };
    if (text.isEmpty())
        return refuseText(QStringLiteral("is empty"));
    if (text.contains('\n') || text.contains('\r'))
        return refuseText(QStringLiteral("holds more than one line; it should hold one line user:password"));
    const qsizetype colon = text.indexOf(':');
    if (colon < 0)
        return refuseText(QStringLiteral("has no colon between the user and the password"));
    if (colon == 0)
        return refuseText(QStringLiteral("names no user before the colon"));
    ProxyCredentials credentials(text.left(colon), text.mid(colon + 1));
    ProxyCredentials::wipeBytes(text);
    return credentials;
}
