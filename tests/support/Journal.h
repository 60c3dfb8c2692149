#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>

// One ordered record of every step a tunnel session takes, on both sockets,
// on its settings and on its log, so a test can compare whole sequences of
// steps across all of them at once.
class Journal {
public:
    // Data longer than this is recorded by its length only.
    static constexpr qsizetype LongData = 256;

    void add(const QString &entry);

    // Records "flag N" whenever the probed value differs from the one seen at
    // the previous entry, so a change of the relay gate shows up between the
    // two steps it happened between.
    void watchFlag(std::function<int()> probe);

    // Everything recorded since the last take(), and forget it.
    QStringList take();
    // Everything recorded since the last take(), kept.
    QStringList peek();

    // Bytes as readable text: printable ASCII as it is, \r \n \t \\ and \xHH
    // for the rest; long data as "[N bytes]" so a failure message stays short.
    static QString bytesText(const QByteArray &bytes);

private:
    void noteFlagChange();

    QStringList m_entries;
    std::function<int()> m_flagProbe;
    int m_lastFlag = 0;
};
