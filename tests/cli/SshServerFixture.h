#pragma once

#include "ServerProcess.h"

#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// A private OpenSSH server for a test: its own host key, configuration and
// client key in a temporary directory, listening on 127.0.0.1 only at a free
// port, key login only (no PAM, no passwords) for the user running the test.
// clientArguments() gives an ssh client that trusts nothing outside that
// directory. Runs in the foreground and is stopped with the fixture.
class SshServerFixture {
public:
    // What one ssh client run gave.
    struct Run {
        int exitCode = -1;
        QByteArray out;
        QByteArray err;
    };

    static constexpr int StartLimit = 10000;
    static constexpr int StopLimit = 3000;

    SshServerFixture() = default;
    SshServerFixture(const SshServerFixture &) = delete;
    SshServerFixture &operator=(const SshServerFixture &) = delete;

    // sshd, or an empty text if it is not installed.
    static QString serverExecutable();
    // ssh and ssh-keygen, or an empty text if either is missing.
    static QString clientExecutable();

    bool start(QString *why);
    void stop();

    quint16 port() const { return m_server.port(); }
    QString userName() const { return m_user; }
    QString directory() const { return m_dir.path(); }
    // The options of an ssh client for this server (before the host).
    QStringList clientArguments() const;
    // ssh with the given extra options to this server, running the command
    // with input on its stdin, in env (the caller's own when empty). Spins the
    // event loop while it waits (a test's fixtures may live on it), at most limitMs.
    Run runClient(const QStringList &options, const QString &command, const QByteArray &input, int limitMs,
                  const QProcessEnvironment &env = {}) const;
    // What sshd said so far.
    QString log();

private:
    bool makeKeys(QString *why);
    bool writeConfig(quint16 port, QString *why);

    QTemporaryDir m_dir;
    QString m_user;
    ServerProcess m_server{QStringLiteral("sshd"), StartLimit};
};

// In a test function: skips when OpenSSH is missing, fails with sshd's own
// words when it will not start.
#define QUORVEL_START_SSHD(fixture)                                                                          \
    do {                                                                                                     \
        if (SshServerFixture::serverExecutable().isEmpty() || SshServerFixture::clientExecutable().isEmpty()) \
            QSKIP("OpenSSH is not installed (make test installs it: apt-get install openssh-server)");        \
        QString whyNot_;                                                                                     \
        QVERIFY2((fixture).start(&whyNot_), qPrintable(whyNot_));                                            \
    } while (false)
