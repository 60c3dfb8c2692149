#pragma once

#include "ResidentMemory.h"

#include <QProcess>
#include <QString>
#include <QStringList>

// The headless relay (quorvel-relay --listen) as a child process, for faults
// that need a process of its own: a kill, a descriptor limit, other user ids.
// It listens on 127.0.0.1 and tunnels through the proxy given in the options.
class RelayProcess {
public:
    static constexpr int StartLimit = 5000;
    // Whether residentKiB() tells how much the relay holds (not under AddressSanitizer).
    static constexpr bool ResidentMeaningful = ResidentMemory::Meaningful;

    struct Options {
        quint16 listenPort = 0;
        quint16 proxyPort = 0;
        quint16 destPort = 0;
        // The traffic log's file; empty for none.
        QString logFile;
        // Listens again also after a client that closed first (--keep-listening);
        // without it such a client ends the relay's service and process.
        bool keepListening = false;
        // Limit on open descriptors of the child (RLIMIT_NOFILE), 0 for none.
        int descriptorLimit = 0;
        // Runs as user and group "nobody" (65534) with no supplementary groups.
        bool asNobody = false;
        // Tells each tunnel's events (-v), on the process's merged output.
        bool verbose = false;
    };

    RelayProcess() = default;
    ~RelayProcess();
    RelayProcess(const RelayProcess &) = delete;
    RelayProcess &operator=(const RelayProcess &) = delete;

    static QString executable();
    // The relay's command line for the options.
    static QStringList arguments(const Options &options);

    // Starts the relay; with waitForListening, returns once its port is listened on.
    bool start(const Options &options, bool waitForListening, QString *why);
    void kill();
    // Waits for the child to end by itself; false if it is still running after limitMs.
    bool waitForExit(int limitMs);

    QProcess &process() { return m_process; }
    qint64 pid() const { return m_process.processId(); }
    // From /proc: open descriptors, resident memory and CPU time used so far.
    int descriptorCount() const;
    qint64 residentKiB() const;
    double cpuSeconds() const;

private:
    QProcess m_process;
};
