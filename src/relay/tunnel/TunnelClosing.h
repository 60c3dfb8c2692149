#pragma once

#include "ByteChannel.h"
#include "EventSocket.h"
#include "ReasonTable.h"
#include "TunnelEnd.h"

#include <QObject>
#include <QString>
#include <QTimer>

// How one tunnel's two streams end once its engine has decided why: each
// side gracefully or with a reset as ReasonTable says, client first; or,
// when the program itself must deliver what is queued, after a drain:
// nothing more is read, what is queued goes out, then both close. A drain
// whose bytes make no progress for drainStall is given up (GiveUpRule).
// It counts what a side that was reset still owed, so that the tunnel's end
// tells what each peer took.
class TunnelClosing final : public QObject {
    Q_OBJECT
public:
    using Reason = TunnelEnd::Reason;

    TunnelClosing(int drainStallMs, const QString &clientLabel, const QString &proxyLabel, QObject *parent);

    // The streams it ends (again after the engine moved to other ones).
    void setChannels(ByteChannel *client, EventSocket *proxy);
    // Ends both sides as how says: now, or with drain after what is queued
    // has gone out. While a drain is under way only a harder end counts.
    // closed() follows, at once or once drained.
    void close(Reason reason, const QString &message, const ReasonTable::Endings &how, bool drain);
    bool isDraining() const { return m_draining; }
    // While draining: a side has taken some of what is queued for it.
    void takeProgress();

    // What the sides that were reset still owed their peers.
    qint64 owedToClient() const { return m_owedToClient; }
    qint64 owedToProxy() const { return m_owedToProxy; }

Q_SIGNALS:
    // Both streams are closed, for this reason.
    void closed(TunnelEnd::Reason reason, const QString &message);

private:
    void endClient(ByteChannel::Ending how);
    void endProxy(ByteChannel::Ending how);
    void closeIfDrained();
    void onStalled();

    ByteChannel *m_client = nullptr;
    EventSocket *m_proxy = nullptr;
    const int m_drainStallMs;
    const QString m_clientLabel;
    const QString m_proxyLabel;
    bool m_draining = false;
    bool m_proxyAborted = false;
    // While draining: what closed() will carry.
    Reason m_reason = Reason::Stopped;
    QString m_message;
    qint64 m_owedToClient = 0;
    qint64 m_owedToProxy = 0;
    QTimer m_drainTimer;
};
