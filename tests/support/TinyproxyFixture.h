#pragma once

#include "ServerProcess.h"

#include <QString>
#include <QTemporaryDir>

// tinyproxy as the real HTTP proxy of a test: its own configuration in a
// temporary directory, a free port on 127.0.0.1, CONNECT allowed to every
// port but only to 127.0.0.1 and localhost (a filter with default deny, so
// nothing reaches an address off this machine even when the code under test
// names one). Runs in the foreground and is stopped with the fixture.
//
// With Auth::Basic it asks for a user and password (tinyproxy's BasicAuth):
// 407 to a request without them or with wrong ones, checked before the
// filter; user userName(), password password().
//
//     TinyproxyFixture proxy(TinyproxyFixture::Auth::Basic);
//     QUORVEL_START_TINYPROXY(proxy);
class TinyproxyFixture {
public:
    static constexpr int StartLimit = 5000;
    static constexpr int StopLimit = 3000;

    enum class Auth { None, Basic };

    explicit TinyproxyFixture(Auth auth = Auth::None) : m_auth(auth) {}

    TinyproxyFixture(const TinyproxyFixture &) = delete;
    TinyproxyFixture &operator=(const TinyproxyFixture &) = delete;

    // The tinyproxy program, or an empty text if it is not installed.
    static QString executable();

    // Starts it and waits until its port accepts connections. On failure
    // returns false with the reason (and tinyproxy's output) in *why.
    bool start(QString *why);
    void stop();

    // What Auth::Basic accepts. tinyproxy's configuration takes only letters,
    // digits, '-', '.' and '_' in a BasicAuth password (no colon, no space).
    static QString userName() { return QStringLiteral("alice"); }
    static QString password() { return QStringLiteral("tiny-pass.1"); }

    bool isRunning() const { return m_server.isRunning(); }
    quint16 port() const { return m_server.port(); }
    // tinyproxy's log file so far: which requests it refused, which it connected.
    QString log() const;

private:
    bool writeConfig(quint16 port, QString *why);

    Auth m_auth;
    QTemporaryDir m_dir;
    ServerProcess::RunAs m_runAs{};
    ServerProcess m_server{QStringLiteral("tinyproxy"), StartLimit};
};

// In a test function (initTestCase for a whole file): skips when tinyproxy is
// missing, fails with tinyproxy's own words when it will not start.
#define QUORVEL_START_TINYPROXY(fixture)                                                                 \
    do {                                                                                                 \
        if (TinyproxyFixture::executable().isEmpty())                                                    \
            QSKIP("tinyproxy is not installed (make test installs it: apt-get install tinyproxy)");      \
        QString whyNot_;                                                                                 \
        QVERIFY2((fixture).start(&whyNot_), qPrintable(whyNot_));                                        \
    } while (false)
