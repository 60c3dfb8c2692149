#pragma once

#include <QString>
#include <QtGlobal>

#include <optional>

// The one reader of the command's host and port options. A host and port is
// one argument: "proxy.example.net:8080", "192.0.2.7:443", or an IPv6 literal
// in brackets, "[::1]:8080". A bare IPv6 literal ("::1:22", as ssh's %h:%p
// gives it) is read with the port after the last colon. Blanks around the
// whole argument are allowed, as around a number; a host name beyond ASCII is
// taken in the ASCII (IDNA) form the window's request gives it.
struct HostPort {
    // Without brackets, as a socket connects to it; ASCII only.
    QString host;
    quint16 port = 0;

    // The host as it stands in a CONNECT request: an IPv6 literal in brackets.
    QString authorityHost() const;
    QString portText() const { return QString::number(port); }
    // host:port, with brackets around an IPv6 literal.
    QString text() const { return authorityHost() + QLatin1Char(':') + portText(); }

    // Empty with *why set when the text is not a host and a port from 1 to
    // 65535; *why shows the text escaped (ArgumentText).
    static std::optional<HostPort> parse(const QString &text, QString *why);
    // A port alone, read the same way.
    static std::optional<quint16> parsePort(const QString &text, QString *why);
};
