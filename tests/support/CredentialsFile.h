#pragma once

#include <QByteArray>
#include <QFileDevice>
#include <QString>
#include <QTemporaryDir>

// A file of proxy credentials for a command under test, as a user keeps one:
// the one line "user:password" in a private temporary directory, readable by
// its owner only unless a test asks for other permissions (a file that group
// or others can read is one the command must refuse).
//
//     CredentialsFile file;
//     QVERIFY(file.write(SquidFixture::userName(), SquidFixture::password()));
//     args << "--proxy-auth-file" << file.path();
class CredentialsFile {
public:
    static constexpr QFileDevice::Permissions OwnerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

    CredentialsFile() = default;
    CredentialsFile(const CredentialsFile &) = delete;
    CredentialsFile &operator=(const CredentialsFile &) = delete;

    // Writes user:password and lineEnd ("\n", "\r\n" or nothing) with these
    // permissions, whatever the umask; false if it cannot.
    [[nodiscard]] bool write(const QString &user, const QString &password,
                             QFileDevice::Permissions permissions = OwnerOnly, const QByteArray &lineEnd = "\n");
    // Writes content as it is (an empty file, a line without a colon).
    [[nodiscard]] bool writeRaw(const QByteArray &content, QFileDevice::Permissions permissions = OwnerOnly);

    QString path() const { return m_dir.filePath(QStringLiteral("proxy-auth")); }
    // The directory, for a test that puts something else at path().
    QString directory() const { return m_dir.path(); }

private:
    QTemporaryDir m_dir;
};
