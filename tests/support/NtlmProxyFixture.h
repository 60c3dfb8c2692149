#pragma once

#include "ServerProcess.h"

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// A stand-in proxy that asks for NTLM, or for Negotiate with NTLM inside
// (SPNEGO), and checks the answer with GSSAPI's own NTLM acceptor
// (gss-ntlmssp, through python3-gssapi): an independent judge of the
// client's NTLMv2. One user, DOMAIN\user with password(), in the acceptor's
// user file; the acceptor takes NTLMv2 answers only (LM_COMPAT_LEVEL=5).
// The negotiate and authenticate messages must come on one connection.
// Only loopback destinations are served (403 for any other).
//
// events() is one line per step, as the stand-in saw it:
//   c1 challenge | c1 negotiate | c1 accepted ntlen=N user=CORP\alice |
//   c1 refused ntlen=N (...) | c2 refused no-context kind=3 | ...
// (ntlen is the NT response's length: 24 would be NTLMv1, more is NTLMv2.)
//
//     NtlmProxyFixture proxy(NtlmProxyFixture::Mode::Ntlm);
//     QUORVEL_START_NTLM_PROXY(proxy);
class NtlmProxyFixture {
public:
    static constexpr int StartLimit = 10000;

    enum class Mode { Ntlm, Negotiate };

    explicit NtlmProxyFixture(Mode mode) : m_mode(mode) {}
    NtlmProxyFixture(const NtlmProxyFixture &) = delete;
    NtlmProxyFixture &operator=(const NtlmProxyFixture &) = delete;

    // Empty when the stand-in can run here; otherwise what is missing.
    static QString missing();

    bool start(QString *why);
    void stop() { m_server.stop(); }

    static QString domain() { return QStringLiteral("CORP"); }
    static QString user() { return QStringLiteral("alice"); }
    // gss-ntlmssp's user file splits its lines at colons: none in the password.
    static QString password() { return QStringLiteral("ntlm pass 7"); }

    quint16 port() const { return m_server.port(); }
    QStringList events() const;

private:
    Mode m_mode;
    QTemporaryDir m_dir;
    QString m_events;
    ServerProcess m_server{QStringLiteral("NTLM stand-in"), StartLimit};
};

#define QUORVEL_START_NTLM_PROXY(fixture)                                                                 \
    do {                                                                                                  \
        if (const QString missing_ = NtlmProxyFixture::missing(); !missing_.isEmpty())                    \
            QSKIP(qPrintable(missing_));                                                                  \
        QString whyNot_;                                                                                  \
        QVERIFY2((fixture).start(&whyNot_), qPrintable(whyNot_));                                         \
    } while (false)
