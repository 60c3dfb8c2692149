// Bytes written to disk against the log's size, for runs of 10,000 chunks.
// A measurement to read, not a test: it prints figures and asserts nothing.
//
//   trafficlog_measure [directory]   (default: a temporary directory)

#include "TrafficLog.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cstdio>

namespace {

constexpr int Chunks = 10000;

void measure(const QString &directory, qint64 chunkSize)
{
    const QString path = directory + QStringLiteral("/debug.log");
    TrafficLog log(path);
    const QByteArray chunk(chunkSize, 'x');

    // What rewriting the whole log at every moment would have written.
    qint64 logSize = 0;
    qint64 fullRewrites = 0;
    const auto rewrote = [&](qint64 entry) {
        logSize += entry;
        fullRewrites += logSize;
    };

    QElapsedTimer timer;
    timer.start();
    log.clientAccepted(QStringLiteral("localhost"), QStringLiteral("127.0.0.1"), 1);
    logSize += log.waitingBytes();
    const qint64 before = log.bytesWritten();
    log.tunnelStarted();
    rewrote(log.bytesWritten() - before - logSize);
    for (int i = 0; i < Chunks; ++i) {
        if (i % 2)
            log.serverData(chunk);
        else
            log.clientData(chunk);
        rewrote(chunkSize + 10);
    }
    const qint64 beforeStop = log.bytesWritten();
    log.tunnelStopped();
    rewrote(log.bytesWritten() - beforeStop);
    const qint64 ns = timer.nsecsElapsed();

    const qint64 fileSize = QFileInfo(path).size();
    std::printf("%6lld-byte chunks: log %11lld B, file %11lld B, written %11lld B (%.4f x log); "
                "whole-log rewrites would write %16lld B; %.2f us per moment\n",
                static_cast<long long>(chunkSize), static_cast<long long>(logSize),
                static_cast<long long>(fileSize), static_cast<long long>(log.bytesWritten()),
                double(log.bytesWritten()) / double(logSize), static_cast<long long>(fullRewrites),
                double(ns) / 1000.0 / (Chunks + 2));
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir temporary;
    const QString directory = argc > 1 ? QString::fromLocal8Bit(argv[1]) : temporary.path();
    for (const qint64 size : {qint64(1), qint64(1024), qint64(16 * 1024)})
        measure(directory, size);
    return 0;
}
