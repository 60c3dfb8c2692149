#pragma once

#include <QByteArray>
#include <QFutureWatcher>
#include <QObject>
#include <QString>

#include <functional>

// The Negotiate scheme (RFC 4559): a SPNEGO token for the service
// "HTTP@<proxy host>" from the user's own Kerberos credentials (the ticket
// cache that kinit fills, or the one KRB5CCNAME names), through GSSAPI.
//
// GSSAPI may ask the KDC for a service ticket, which can take as long as the
// network wants: the token is made on a worker thread and its result comes
// back through the event loop as tokenReady() or failed(). Deleting the
// object drops a result still to come; the worker holds nothing of it.
class NegotiateAuth : public QObject {
    Q_OBJECT
public:
    struct Result {
        QByteArray token;
        // GSSAPI's own status text when no token could be made.
        QString error;
    };

    explicit NegotiateAuth(QObject *parent = nullptr);
    ~NegotiateAuth() override;

    // Begins making the token for the host (as the proxy was named).
    void start(const QString &proxyHost);

    // The GSSAPI steps themselves; blocking, for the worker thread.
    static Result makeToken(const QByteArray &service);
    // What start() runs on the worker (makeToken unless a test says else).
    using TokenMaker = std::function<Result(const QByteArray &service)>;
    void setTokenMaker(TokenMaker maker) { m_maker = std::move(maker); }

Q_SIGNALS:
    // The token, raw (the header carries it in Base64).
    void tokenReady(const QByteArray &token);
    void failed(const QString &gssapiMessage);

private:
    QFutureWatcher<Result> m_watcher;
    TokenMaker m_maker = &NegotiateAuth::makeToken;
};
