#pragma once

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QTemporaryDir>

// A private desktop session bus for a test, started with dbus-run-session
// and a bus configuration of its own that names no service folders, so that
// nothing is started by activation, with HOME and the XDG folders in a
// private temporary directory (no keyring file of the user is read or
// written). With a keyring, a real gnome-keyring-daemon runs on it (its
// Secret Service component only), its login keyring made and unlocked with
// a throwaway password; without, nothing answers for the Secret Service.
//
//     KeyringFixture keyring(KeyringFixture::Kind::Keyring);
//     QUORVEL_START_KEYRING(keyring);
//     process.setProcessEnvironment(keyring.environment());
class KeyringFixture {
public:
    enum class Kind { Keyring, NoKeyring };
    static constexpr int StartLimit = 10000;

    explicit KeyringFixture(Kind kind);
    ~KeyringFixture();
    KeyringFixture(const KeyringFixture &) = delete;
    KeyringFixture &operator=(const KeyringFixture &) = delete;

    // Empty when dbus-run-session (and for a keyring gnome-keyring-daemon)
    // are there; otherwise what is missing.
    static QString missingTools(Kind kind);

    bool start(QString *why);
    void stop();

    // base with HOME, the XDG folders and DBUS_SESSION_BUS_ADDRESS of this session.
    QProcessEnvironment environment(QProcessEnvironment base = QProcessEnvironment::systemEnvironment()) const;
    QString busAddress() const { return m_address; }
    // dbus-send --print-reply with these arguments on this bus: its reply.
    QString send(const QStringList &arguments) const;

private:
    bool writeFiles(QString *why);
    QString path(const char *name) const { return m_dir.filePath(QLatin1String(name)); }

    Kind m_kind;
    QTemporaryDir m_dir;
    QProcess m_session;
    QString m_address;
    qint64 m_daemonPid = 0;
};

#define QUORVEL_START_KEYRING(fixture, kind)                                                             \
    do {                                                                                                 \
        if (const QString missing_ = KeyringFixture::missingTools(kind); !missing_.isEmpty())            \
            QSKIP(qPrintable(missing_ + QStringLiteral(" not installed (make test installs dbus-daemon " \
                                                       "and gnome-keyring)")));                          \
        QString whyNot_;                                                                                 \
        QVERIFY2((fixture).start(&whyNot_), qPrintable(whyNot_));                                        \
    } while (false)
