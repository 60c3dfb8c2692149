#pragma once

#include "ServerProcess.h"

#include <QFlags>
#include <QString>
#include <QTemporaryDir>

class KdcFixture;

// Debian's squid as a real proxy that asks who the client is: its own
// configuration in a private temporary directory, `squid -N` in the
// foreground on a free port of 127.0.0.1, no cache (no cache_dir, no memory
// cache), its own pid, access and cache logs. It asks for one or more of:
//  - Basic, checked by basic_ncsa_auth against a password file made with
//    htpasswd (apache2-utils);
//  - Digest (MD5, qop=auth: squid offers no other algorithm), checked by
//    digest_file_auth against the user's HA1;
//  - Negotiate, checked by negotiate_kerberos_auth with the service keys of
//    a KdcFixture's realm (HTTP/localhost and HTTP/127.0.0.1; the client
//    names the proxy as one of these).
// With several, squid offers them in the order Negotiate, Digest, Basic, one
// Proxy-Authenticate line each:
//     Proxy-Authenticate: Negotiate
//     Proxy-Authenticate: Digest realm="quorvel-test", nonce="...", qop="auth", stale=false
//     Proxy-Authenticate: Basic realm="quorvel-test"
// and keeps the connection open after a 407 (Connection: keep-alive, an
// HTML body of Content-Length bytes), so the next leg can use it.
//
// CONNECT is the only method, and only to 127.0.0.1 and ::1: any other
// target is refused with 403 before credentials are asked for, so nothing
// reaches an address off this machine even when the code under test names
// one. Every CONNECT to a loopback target needs credentials (407 without).
//
// Run as root, squid is started as the user "proxy" (its Debian user), so its
// files live in a directory that user owns; the test can still read them.
//
//     KdcFixture kdc;                                   // for Negotiate only
//     QUORVEL_START_KDC(kdc);
//     SquidFixture squid(SquidFixture::Negotiate | SquidFixture::Basic, &kdc);
//     QUORVEL_START_SQUID(squid);
//     // proxy localhost:squid.port() (HTTP@localhost for Negotiate),
//     // user SquidFixture::userName(), password SquidFixture::password()
//     QVERIFY(squid.accessLog().contains(KdcFixture::userPrincipal()));
//
// Starts in about 0.05 s; its helpers start at the first request. Stopping
// takes squid about 1.5 s (it closes its helpers in its own time).
class SquidFixture {
public:
    static constexpr int StartLimit = 10000;

    enum Scheme {
        Basic = 0x1,
        Digest = 0x2,
        Negotiate = 0x4,
    };
    Q_DECLARE_FLAGS(Schemes, Scheme)

    // kdc: the realm whose keys Negotiate checks; needed (and must be
    // started before start()) when schemes has Negotiate, else unused.
    explicit SquidFixture(Schemes schemes, const KdcFixture *kdc = nullptr);
    SquidFixture(const SquidFixture &) = delete;
    SquidFixture &operator=(const SquidFixture &) = delete;

    // The squid program, or an empty text if it is not installed.
    static QString executable();
    // Empty when squid, its helpers and htpasswd are there; otherwise what is missing.
    static QString missingTools();

    // The user that Basic and Digest accept, and the password (with a colon
    // and a space: a client must split user:password at the first colon).
    static QString userName() { return QStringLiteral("alice"); }
    static QString password() { return QStringLiteral("squid pass:word"); }
    // The realm in Basic's and Digest's challenges.
    static QString realm() { return QStringLiteral("quorvel-test"); }

    // Writes the configuration and files, starts squid and waits until its
    // port accepts connections. On failure returns false with the reason (and
    // squid's output and cache log) in *why.
    bool start(QString *why);
    void stop();

    bool isRunning() const { return m_server.isRunning(); }
    quint16 port() const { return m_server.port(); }
    Schemes schemes() const { return m_schemes; }

    // One line per request squid has finished: its status (TCP_TUNNEL/200,
    // TCP_DENIED/407, ...), the target, and the user it accepted (for
    // Negotiate the Kerberos principal, user@REALM). A tunnel's line is
    // written when the tunnel ends.
    QString accessLog() const;
    // squid's own messages, helpers' included.
    QString cacheLog() const;

private:
    bool writeFiles(quint16 port, QString *why);
    QByteArray config(quint16 port) const;
    QString path(const char *name) const;

    Schemes m_schemes;
    const KdcFixture *m_kdc;
    QTemporaryDir m_dir;
    ServerProcess::RunAs m_runAs{};
    ServerProcess m_server{QStringLiteral("squid"), StartLimit};
};

Q_DECLARE_OPERATORS_FOR_FLAGS(SquidFixture::Schemes)

// In a test function (initTestCase for a whole file): skips when squid or its
// helpers are missing, fails with squid's own words when it will not start.
#define QUORVEL_START_SQUID(fixture)                                                                     \
    do {                                                                                                 \
        if (const QString missing_ = SquidFixture::missingTools(); !missing_.isEmpty())                  \
            QSKIP(qPrintable(missing_ + QStringLiteral(" not installed (make test installs squid and "   \
                                                       "apache2-utils)")));                              \
        QString whyNot_;                                                                                 \
        QVERIFY2((fixture).start(&whyNot_), qPrintable(whyNot_));                                        \
    } while (false)
