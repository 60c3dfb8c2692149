#pragma once

#include "ServerProcess.h"

#include <QString>
#include <QTemporaryDir>

// tinyproxy as the real HTTP proxy of a test: its own configuration in a
// temporary directory, a free port on 127.0.0.1, CONNECT allowed to every
// port but only to 127.0.0.1 and localhost (a filter with default deny, so
// nothing reaches an address off this machine even when the code under test
// names one). Runs in the foreground and is stopped with the fixture.
class TinyproxyFixture {
public:
    static constexpr int StartLimit = 5000;
    static constexpr int StopLimit = 3000;

    TinyproxyFixture() = default;

    TinyproxyFixture(const TinyproxyFixture &) = delete;
    TinyproxyFixture &operator=(const TinyproxyFixture &) = delete;

    // The tinyproxy program, or an empty text if it is not installed.
    static QString executable();

    // Starts it and waits until its port accepts connections. On failure
    // returns false with the reason (and tinyproxy's output) in *why.
    bool start(QString *why);
    void stop();

    bool isRunning() const { return m_server.isRunning(); }
    quint16 port() const { return m_server.port(); }
    // tinyproxy's log file so far: which requests it refused, which it connected.
    QString log() const;

private:
    bool writeConfig(quint16 port, QString *why);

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
