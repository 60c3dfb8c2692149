#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

// The proxy stage of a tunnel whose relay reads the proxy's answer itself
// instead of passing it on: the command's standard input/output tunnel, its
// plain forwarded port, and a proxy that asks who we are.
//
// The relay connects to the proxy, sends firstRequest() and then hands every
// byte from the proxy, and the proxy's end of stream, to the handshake until
// it has decided. The decision is exactly one of established() or failed(),
// raised either from inside takeProxyData()/takeProxyEnd() or later from the
// event loop (a Kerberos token is made on a worker thread, never on the loop).
// Before deciding, the handshake may ask for another leg: sendRequest() on the
// same connection, or reconnectAndSend() on a new connection to the proxy
// (after which the relay again hands over what that connection brings).
// The tunnel's own bytes flow only after established().
class ProxyHandshake : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~ProxyHandshake() override;

    // The request of the first leg, sent as soon as the proxy connection is up.
    virtual QByteArray firstRequest() = 0;
    virtual void takeProxyData(const QByteArray &bytes) = 0;
    virtual void takeProxyEnd() = 0;

Q_SIGNALS:
    void sendRequest(const QByteArray &request);
    void reconnectAndSend(const QByteArray &request);
    // finalAnswer: the accepting answer's status line and header lines up to
    // and including the empty line; tunnelBytes: what came after it, which is
    // already the destination's.
    void established(const QByteArray &finalAnswer, const QByteArray &tunnelBytes);
    // One line for the user, without the program's name in front.
    void failed(const QString &message);
    // true: the handshake waits for a person (credentials in a dialog), so
    // the time limit for the proxy's answer is paused; false: it goes on.
    void waitingForPerson(bool waiting);
};
