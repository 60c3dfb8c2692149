#include "RelayCommandLine.h"

#include "PortText.h"

#include <cmath>

RelayCommandLine::RelayCommandLine()
    : m_proxy(QStringLiteral("proxy"), QStringLiteral("The HTTP proxy that accepts CONNECT."), QStringLiteral("HOST:PORT")),
      m_to(QStringLiteral("to"), QStringLiteral("The destination the proxy connects to."), QStringLiteral("HOST:PORT")),
      m_listen(QStringLiteral("listen"), QStringLiteral("Listen on 127.0.0.1:PORT and serve one client at a time."),
               QStringLiteral("PORT")),
      m_stdio(QStringLiteral("stdio"),
              QStringLiteral("Relay standard input and output through one tunnel (for ssh's ProxyCommand).")),
      m_keepListening(QStringLiteral("keep-listening"),
                      QStringLiteral("With --listen: listen again also after a client that closed first.")),
      m_raw(QStringLiteral("raw"), QStringLiteral("With --listen: a plain forwarded port, for any protocol: no greeting,"
                                                  " the proxy's answer is read here, a failed proxy resets the client.")),
      m_log(QStringLiteral("log"), QStringLiteral("Write the traffic log to FILE (mode 0600, begun afresh by the first entry)."),
            QStringLiteral("FILE")),
      m_connectTimeout(QStringLiteral("connect-timeout"),
                       QStringLiteral("Give up on the proxy after S seconds (default 30)."), QStringLiteral("S")),
      m_help({QStringLiteral("h"), QStringLiteral("help")}, QStringLiteral("Show this help and exit.")),
      m_version({QStringLiteral("v"), QStringLiteral("version")}, QStringLiteral("Show the version and exit."))
{
    m_parser.setApplicationDescription(
        QStringLiteral("Tunnels TCP through an HTTP proxy with one CONNECT request, as the Quorvel window does."));
    m_parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    m_parser.addOptions({m_proxy, m_to, m_listen, m_stdio, m_keepListening, m_raw, m_log, m_connectTimeout, m_help, m_version});
}

QString RelayCommandLine::usageLine()
{
    return QStringLiteral("Usage: quorvel-relay --proxy HOST:PORT --to HOST:PORT (--listen PORT [--keep-listening] [--raw] | --stdio)"
                          " [--log FILE] [--connect-timeout S]");
}

QString RelayCommandLine::helpText() const
{
    // Qt's own first line is replaced by the one that shows which options go together.
    QString text = m_parser.helpText();
    const qsizetype lineEnd = text.indexOf(QLatin1Char('\n'));
    text.replace(0, lineEnd, usageLine());
    text += QStringLiteral("\nExit status: 0 when the tunnel or the service ended normally, 1 when the proxy"
                           " or the tunnel failed, 2 for a bad command line.\n");
    return text;
}

bool RelayCommandLine::fail(const QString &message)
{
    m_error = message;
    return false;
}

RelayCommandLine::Outcome RelayCommandLine::parse(const QStringList &arguments)
{
    m_options = {};
    m_error.clear();
    if (!m_parser.parse(arguments)) {
        m_error = m_parser.errorText();
        return Outcome::UsageError;
    }
    if (m_parser.isSet(m_help))
        return Outcome::Help;
    if (m_parser.isSet(m_version))
        return Outcome::Version;
    return check() ? Outcome::Run : Outcome::UsageError;
}

bool RelayCommandLine::check()
{
    if (!m_parser.positionalArguments().isEmpty())
        return fail(QStringLiteral("unexpected argument \"%1\"").arg(m_parser.positionalArguments().constFirst()));
    for (const QCommandLineOption *o : {&m_proxy, &m_to, &m_listen, &m_log, &m_connectTimeout}) {
        if (m_parser.values(*o).size() > 1)
            return fail(QStringLiteral("--%1 is given more than once").arg(o->names().constLast()));
    }
    QString why;
    if (!m_parser.isSet(m_proxy))
        return fail(QStringLiteral("--proxy HOST:PORT is missing"));
    const auto proxy = HostPort::parse(m_parser.value(m_proxy), &why);
    if (!proxy)
        return fail(QStringLiteral("--proxy: ") + why);
    m_options.proxy = *proxy;
    if (!m_parser.isSet(m_to))
        return fail(QStringLiteral("--to HOST:PORT is missing"));
    const auto destination = HostPort::parse(m_parser.value(m_to), &why);
    if (!destination)
        return fail(QStringLiteral("--to: ") + why);
    m_options.destination = *destination;

    const bool stdio = m_parser.isSet(m_stdio);
    const bool listen = m_parser.isSet(m_listen);
    if (stdio == listen)
        return fail(stdio ? QStringLiteral("--stdio and --listen exclude each other")
                          : QStringLiteral("either --listen PORT or --stdio is needed"));
    if (stdio) {
        m_options.mode = RelayOptions::Mode::Stdio;
        if (m_parser.isSet(m_keepListening))
            return fail(QStringLiteral("--keep-listening needs --listen, not --stdio"));
        if (m_parser.isSet(m_raw))
            return fail(QStringLiteral("--raw needs --listen, not --stdio"));
    } else {
        const QString text = m_parser.value(m_listen);
        const auto port = text.trimmed() == text ? parsePortText(text) : std::nullopt;
        if (!port)
            return fail(QStringLiteral("--listen: \"%1\" is not a port from 1 to 65535").arg(text));
        m_options.listenPort = *port;
        m_options.keepListening = m_parser.isSet(m_keepListening);
        m_options.raw = m_parser.isSet(m_raw);
    }
    if (m_parser.isSet(m_log)) {
        m_options.logFile = m_parser.value(m_log);
        if (m_options.logFile.isEmpty())
            return fail(QStringLiteral("--log: the file name is empty"));
    }
    if (m_parser.isSet(m_connectTimeout)) {
        const QString text = m_parser.value(m_connectTimeout);
        bool ok = false;
        const double seconds = text.toDouble(&ok);
        if (!ok || !std::isfinite(seconds) || seconds <= 0 || seconds > MaxConnectTimeout)
            return fail(QStringLiteral("--connect-timeout: \"%1\" is not a number of seconds above 0 and up to %2")
                            .arg(text)
                            .arg(MaxConnectTimeout));
        m_options.connectTimeoutMs = qMax(1, int(std::lround(seconds * 1000)));
    }
    return true;
}
