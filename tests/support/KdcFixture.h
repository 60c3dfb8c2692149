#pragma once

#include "ServerProcess.h"

#include <QProcessEnvironment>
#include <QString>
#include <QTemporaryDir>

// A throwaway Kerberos realm for a test: MIT krb5kdc in the foreground on a
// free port of 127.0.0.1 (TCP and UDP), its database made with kdb5_util and
// kadmin.local in a private temporary directory, with a private
// KRB5_CONFIG and KRB5_KDC_PROFILE: no file of the system is read or
// written (/etc/krb5.conf, /etc/krb5kdc, /var/tmp's replay caches).
//
// The realm holds one user principal with a password and the service keys
// of HTTP/localhost and HTTP/127.0.0.1 in a keytab, for a proxy that a
// client names either way (GSSAPI's host-based service HTTP@<proxy host>).
// A client gets the user's ticket with kinit() into a private credential
// cache; clientEnvironment() is what a client process (curl, quorvel-relay)
// needs to use it:
//
//     KdcFixture kdc;
//     QUORVEL_START_KDC(kdc);            // creates the realm, starts krb5kdc
//     QVERIFY2(kdc.kinit(&why), ...);    // the ticket cache now holds alice's TGT
//     QProcess relay;
//     relay.setProcessEnvironment(kdc.clientEnvironment());
//
// Starts in well under a second (the database is a few small files).
class KdcFixture {
public:
    static constexpr int StartLimit = 5000;
    // Each kdb5_util, kadmin.local, kinit or kdestroy run.
    static constexpr int ToolLimit = 10000;

    KdcFixture() = default;
    KdcFixture(const KdcFixture &) = delete;
    KdcFixture &operator=(const KdcFixture &) = delete;

    // The krb5kdc program, or an empty text if it is not installed.
    static QString executable();
    // Empty when krb5kdc, kdb5_util, kadmin.local and kinit are all there;
    // otherwise the names of those missing.
    static QString missingTools();

    // Creates the realm and its principals (once), starts the KDC and waits
    // until its port accepts connections. On failure returns false with the
    // reason (and the tools' output) in *why.
    bool start(QString *why);
    void stop();

    bool isRunning() const { return m_server.isRunning(); }
    quint16 port() const { return m_server.port(); }

    static QString realm() { return QStringLiteral("QUORVEL.TEST"); }
    static QString userName() { return QStringLiteral("alice"); }
    // userName()@realm(): what a proxy's log names after Negotiate.
    static QString userPrincipal() { return userName() + QLatin1Char('@') + realm(); }
    static QString password() { return QStringLiteral("kerberos secret:1"); }
    // HTTP/host@realm(): the keytab holds it for host localhost and 127.0.0.1.
    static QString servicePrincipal(const QString &host)
    {
        return QStringLiteral("HTTP/") + host + QLatin1Char('@') + realm();
    }

    // The client configuration (realm, KDC address, no DNS lookups).
    QString krb5Config() const { return m_dir.filePath(QStringLiteral("krb5.conf")); }
    // The service keys of HTTP/localhost and HTTP/127.0.0.1.
    QString keytab() const { return m_dir.filePath(QStringLiteral("http.keytab")); }
    // The user's credential cache, as KRB5CCNAME names it ("FILE:...").
    QString credentialCache() const { return QStringLiteral("FILE:") + m_dir.filePath(QStringLiteral("ccache")); }

    // base with KRB5_CONFIG, KRB5CCNAME and KRB5RCACHETYPE=none set to this
    // realm's: the environment of a client that uses the user's ticket.
    QProcessEnvironment clientEnvironment(QProcessEnvironment base = QProcessEnvironment::systemEnvironment()) const;

    // Gets the user's ticket-granting ticket into credentialCache() (kinit
    // with password()). On failure returns false with kinit's words in *why.
    bool kinit(QString *why);
    // Empties the credential cache: a client without a ticket.
    bool destroyTickets(QString *why);

    // The KDC's log so far (which tickets it issued, for whom).
    QString log() const;

private:
    bool prepare(quint16 port, QString *why);
    bool writeConfig(quint16 port, QString *why);
    bool createRealm(QString *why);
    // Runs a Kerberos tool with this realm's environment; *why gets its output on failure.
    bool run(const QString &program, const QStringList &arguments, const QByteArray &input, QString *why) const;
    QProcessEnvironment toolEnvironment() const;

    QTemporaryDir m_dir;
    bool m_realmCreated = false;
    ServerProcess m_server{QStringLiteral("krb5kdc"), StartLimit};
};

// In a test function (initTestCase for a whole file): skips when the
// Kerberos server or tools are missing, fails with their own words when the
// realm will not start.
#define QUORVEL_START_KDC(fixture)                                                                       \
    do {                                                                                                 \
        if (const QString missing_ = KdcFixture::missingTools(); !missing_.isEmpty())                    \
            QSKIP(qPrintable(missing_ + QStringLiteral(" not installed (make test installs krb5-kdc, "    \
                                                       "krb5-admin-server and krb5-user)")));            \
        QString whyNot_;                                                                                 \
        QVERIFY2((fixture).start(&whyNot_), qPrintable(whyNot_));                                        \
    } while (false)
