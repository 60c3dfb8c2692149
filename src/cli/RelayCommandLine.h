#pragma once

#include "RelayOptions.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

// The command line of quorvel-relay, read with QCommandLineParser. Every
// mistake is named in the message, with the argument as given (escaped).
class RelayCommandLine {
public:
    enum class Outcome { Run, Help, Version, UsageError };

    // Longest --connect-timeout accepted, in seconds.
    static constexpr double MaxConnectTimeout = 24 * 3600;
    // Descriptors kept apart from the tunnels' own two each: the standard
    // three, the listener, the log and its directory watch, the event loop's
    // and the stop signals' own, the socket layer's spares for accepting
    // when descriptors run short, and connections still closing.
    static constexpr int ReservedDescriptors = 32;

    // Most tunnels at once that a process allowed this many descriptors can
    // carry (each holds its client's and its proxy's), at least 1.
    static int maxClientsFor(quint64 descriptorLimit);
    // The process's own hard limit of descriptors (the soft limit is raised
    // to what --max-clients needs when it is run).
    static quint64 processDescriptorLimit();

    RelayCommandLine();

    // Where https_proxy and the like are read (the process's own by default).
    void setEnvironment(const QProcessEnvironment &environment) { m_environment = environment; }
    // The descriptor limit that bounds --max-clients (the process's own by default).
    void setDescriptorLimit(quint64 limit) { m_descriptorLimit = limit; }

    // The whole argument list, the program's name first.
    Outcome parse(const QStringList &arguments);

    // Wipes the password read from the file or the proxy URL, once the relay
    // that needs it has its own copy.
    void forgetCredentials();
    const RelayOptions &options() const { return m_options; }
    // The reason for UsageError.
    QString error() const { return m_error; }
    QString helpText() const;
    static QString usageLine();

private:
    bool check();
    void parseError(const QStringList &arguments);
    bool checkProxyAuth();
    bool checkMaxClients();
    bool fail(const QString &message);

    QCommandLineParser m_parser;
    QCommandLineOption m_proxy;
    QCommandLineOption m_to;
    QCommandLineOption m_listen;
    QCommandLineOption m_stdio;
    QCommandLineOption m_keepListening;
    QCommandLineOption m_maxClients;
    QCommandLineOption m_raw;
    QCommandLineOption m_allowAnyUser;
    QCommandLineOption m_log;
    QCommandLineOption m_connectTimeout;
    QCommandLineOption m_verbose;
    QCommandLineOption m_proxyAuthFile;
    QCommandLineOption m_proxyAuth;
    QCommandLineOption m_help;
    QCommandLineOption m_version;
    QProcessEnvironment m_environment = QProcessEnvironment::systemEnvironment();
    quint64 m_descriptorLimit = processDescriptorLimit();
    RelayOptions m_options;
    QString m_error;
};
