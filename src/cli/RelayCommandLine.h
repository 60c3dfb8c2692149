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

    RelayCommandLine();

    // Where https_proxy and the like are read (the process's own by default).
    void setEnvironment(const QProcessEnvironment &environment) { m_environment = environment; }

    // The whole argument list, the program's name first.
    Outcome parse(const QStringList &arguments);

    const RelayOptions &options() const { return m_options; }
    // The reason for UsageError.
    QString error() const { return m_error; }
    QString helpText() const;
    static QString usageLine();

private:
    bool check();
    void parseError(const QStringList &arguments);
    bool checkProxyAuth();
    bool fail(const QString &message);

    QCommandLineParser m_parser;
    QCommandLineOption m_proxy;
    QCommandLineOption m_to;
    QCommandLineOption m_listen;
    QCommandLineOption m_stdio;
    QCommandLineOption m_keepListening;
    QCommandLineOption m_raw;
    QCommandLineOption m_log;
    QCommandLineOption m_connectTimeout;
    QCommandLineOption m_verbose;
    QCommandLineOption m_proxyAuthFile;
    QCommandLineOption m_proxyAuth;
    QCommandLineOption m_help;
    QCommandLineOption m_version;
    QProcessEnvironment m_environment = QProcessEnvironment::systemEnvironment();
    RelayOptions m_options;
    QString m_error;
};
