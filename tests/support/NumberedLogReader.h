#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QtGlobal>

// Reads back a traffic log of several tunnels at once (each entry numbered,
// each chunk's length in its head line), as a program that parses the file
// would: strictly, by the lengths, never by looking for texts inside the
// data. Anything that is not a whole entry of that form stops the reading
// with the offset where it went wrong.
class NumberedLogReader {
public:
    struct Tunnel {
        // The tunnel's entries in order: "accepted", "started", "client",
        // "server", "stopped".
        QList<QByteArray> entries;
        // The ID of its connection entry.
        qint64 id = -1;
        // Everything its client sent and its server sent, rebuilt.
        QByteArray fromClient;
        QByteArray fromServer;
        // The entries with the chunk bytes left out ("client"/"server" once per
        // run of chunks): what happened to the tunnel, in order.
        QList<QByteArray> story() const;
    };

    explicit NumberedLogReader(const QByteArray &file);

    bool ok() const { return m_error.isEmpty(); }
    // Where and why the reading stopped; empty when the whole file was read.
    QString error() const { return m_error; }
    const QMap<qint32, Tunnel> &tunnels() const { return m_tunnels; }

private:
    void read(const QByteArray &file);

    QMap<qint32, Tunnel> m_tunnels;
    QString m_error;
};
