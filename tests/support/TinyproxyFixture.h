#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <sys/types.h>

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
    ~TinyproxyFixture();

    TinyproxyFixture(const TinyproxyFixture &) = delete;
    TinyproxyFixture &operator=(const TinyproxyFixture &) = delete;

    // The tinyproxy program, or an empty text if it is not installed.
    static QString executable();

    // Starts it and waits until its port accepts connections. On failure
    // returns false with the reason (and tinyproxy's output) in *why.
    bool start(QString *why);
    void stop();

    bool isRunning() const { return m_process.state() == QProcess::Running; }
    quint16 port() const { return m_port; }
    // tinyproxy's log file so far: which requests it refused, which it connected.
    QString log() const;

private:
    bool writeConfig(QString *why);
    bool waitUntilAccepting(QString *why);

    struct RunAs {
        bool drop = false;
        uid_t uid = 0;
        gid_t gid = 0;
    };

    QTemporaryDir m_dir;
    RunAs m_runAs;
    QProcess m_process;
    quint16 m_port = 0;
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
