#pragma once

#include "ProxyCredentials.h"

#include <QProcessEnvironment>
#include <QString>

#include <optional>

// The proxy as the environment names it for command-line tools, the way curl
// reads it: https_proxy, then HTTPS_PROXY, all_proxy, ALL_PROXY; the first
// that is set and not empty counts. Its form:
//   http://[user:password@]host[:port][/]
// percent-encoded as URLs are; an IPv6 address in brackets; the port 8080
// (the window's default) when none is given. Messages about a bad value name
// the variable, never its text: it may hold a password.
class ProxyUrl {
public:
    static constexpr quint16 DefaultPort = 8080;

    // Without brackets.
    QString host;
    quint16 port = DefaultPort;
    ProxyCredentials credentials;
    // The variable it came from.
    QString variable;

    // Empty with *why empty when no variable is set; empty with *why set when
    // the first one set is no such URL.
    static std::optional<ProxyUrl> fromEnvironment(const QProcessEnvironment &environment, QString *why);
    // One value; *why says what is wrong, without quoting the value.
    static std::optional<ProxyUrl> parse(const QString &text, QString *why);
};
