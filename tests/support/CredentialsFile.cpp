#include "CredentialsFile.h"

#include <QFile>

bool CredentialsFile::write(const QString &user, const QString &password, QFileDevice::Permissions permissions,
                            const QByteArray &lineEnd)
{
    return writeRaw(user.toUtf8() + ':' + password.toUtf8() + lineEnd, permissions);
}

bool CredentialsFile::writeRaw(const QByteArray &content, QFileDevice::Permissions permissions)
{
    if (!m_dir.isValid())
        return false;
    QFile file(path());
    // Owner-only from the start: the password is never readable by others,
    // not even between creation and setPermissions.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate, OwnerOnly))
        return false;
    return file.write(content) == content.size() && file.setPermissions(permissions);
}
