#pragma once

#include "EntryHead.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QDateTime>
#include <QLocale>
#include <QString>
#include <QtGlobal>

#include <functional>
#include <optional>

// How the traffic log's entries read, byte for byte.
//
// One tunnel at a time (the window, --stdio, --listen) writes the entries
// without a number, as they have always read:
//
//   Connection request from HOST [IP] <> ID: N\r\n
//   **** DEBUG STARTED date/time ****\r\n
//   CLIENT> bytes\r\n
//   SERVER> bytes\r\n
//   **** DEBUG STOPPED date/time ****\r\n
//
// A chunk's bytes may hold anything, a line end and "CLIENT> " included, so
// that form can be read back only as far as the relayed data allows. Several
// tunnels at once write into one file, their entries interleaved; each entry
// then begins with its tunnel's number in brackets, and a chunk's head line
// gives its length, so that the file parses without doubt whatever the bytes:
//
//   [7] Connection request from HOST [IP] <> ID: 7\r\n
//   [7] **** DEBUG STARTED date/time ****\r\n
//   [7] CLIENT> 1234\r\n<exactly 1234 bytes>\r\n
//   [7] SERVER> 1234\r\n<exactly 1234 bytes>\r\n
//   [7] **** DEBUG STOPPED date/time ****\r\n
//
// The gap marker (text that could be neither written nor kept) stands between
// whole entries in either form, without a number.
class LogEntryFormat {
public:
    using Clock = std::function<QDateTime()>;
    // A tunnel's number among several at once; none for the one tunnel at a time.
    using TunnelNumber = std::optional<qint32>;
    enum class Side { Client, Server };
    enum class Stamp { Started, Stopped };

    LogEntryFormat();

    // The date and time of the stamp entries; local time by default.
    void setClock(Clock clock);
    // The date (short form) and time of day (with seconds) of the stamp
    // entries follow this locale; the system locale by default.
    void setLocale(const QLocale &locale);

    // The whole connection entry; a numbered tunnel's ID is its number.
    static QByteArray accepted(TunnelNumber tunnel, const QString &remoteHost, const QString &remoteHostIP,
                               qint32 requestId);
    // The stamp entry after its head, read from the clock now.
    QByteArray stamp(Stamp which) const;
    // The head of a stamp entry: the tunnel's number, if any.
    static EntryHead stampHead(TunnelNumber tunnel);
    // A chunk's entry is its head, its bytes and dataEnd().
    static EntryHead dataHead(TunnelNumber tunnel, Side side, qsizetype length);
    static QByteArrayView dataEnd() { return "\r\n"; }
    static QByteArray gapMarker(qint64 missingBytes);

private:
    Clock m_clock;
    QLocale m_locale;
    QString m_timeFormat;
};
