#pragma once

#include "TunnelEnd.h"

#include <QObject>
#include <QString>
#include <QtGlobal>

#include <functional>

// What quorvel-relay -v tells about its work: one line per event of each
// client's tunnel, in the words of a user rather than of the engine.
//
//   client 127.0.0.1:53122 accepted
//   tunnel to host:22 up through proxy 127.0.0.1:3128
//   tunnel ended (proxy closed): 1234 bytes to the proxy, 5678 to the client
//
// The owner connects its engine's signals to the handlers below, and a
// listener's accepted client. Addresses and the destination are shown
// escaped (ArgumentText); the engine's messages are printed as the command's
// failure lines print them: a proxy's own bytes in them are already shown
// printable by the core. No credential ever reaches a line: none is handed in.
class VerboseReport final : public QObject {
    Q_OBJECT
public:
    // Takes each line, without the program's name or a line end.
    using Tell = std::function<void(const QString &line)>;

    // destination: "host:22"; proxyLabel: "proxy 127.0.0.1:3128" (as the
    // options name them); clientName: whom the bytes from the proxy went to,
    // "the client" or "standard output".
    VerboseReport(const QString &destination, const QString &proxyLabel, const QString &clientName, Tell tell,
                  QObject *parent = nullptr);

    // Why a tunnel ended, as its line shows it: "client closed",
    // "proxy failed: proxy 127.0.0.1:3128: Connection refused", ...
    // message: the one the end came with; proxyFailure: the proxy's failure
    // told earlier in the same tunnel, if any.
    static QString reasonText(TunnelEnd::Reason reason, const QString &message, const QString &proxyFailure);

    // A listener accepted a client from this address.
    void clientAccepted(const QString &address, quint16 port);
    // The engine's signals, in the order it raises them (an owner of
    // several passes on each tunnel's).
    void tunnelUp();
    void proxyFailed(const QString &message);
    void ended(const TunnelEnd &end);

private:
    QString m_destination;
    QString m_proxyLabel;
    QString m_clientName;
    Tell m_tell;
    // The current tunnel's proxy failure, told before its end. Cleared with
    // each end, so that nothing of one client reaches the next one's line.
    QString m_proxyFailure;
};
