#include "RelayCommandLine.h"

#include "ArgumentText.h"
#include "PortText.h"
#include "ProxyAuthFile.h"
#include "ProxyUrl.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <sys/resource.h>

RelayCommandLine::RelayCommandLine()
    : m_proxy(QStringLiteral("proxy"),
              QStringLiteral("The HTTP proxy that accepts CONNECT; without it, the one that https_proxy (then"
                             " HTTPS_PROXY, all_proxy, ALL_PROXY) names as http://[user:password@]host[:port]/"
                             " (port 8080 if none)."),
              QStringLiteral("HOST:PORT")),
      m_to(QStringLiteral("to"), QStringLiteral("The destination the proxy connects to."), QStringLiteral("HOST:PORT")),
      m_listen(QStringLiteral("listen"),
               QStringLiteral("Listen on 127.0.0.1:PORT and serve one client at a time (several with"
                              " --keep-listening)."),
               QStringLiteral("PORT")),
      m_stdio(QStringLiteral("stdio"),
              QStringLiteral("Relay standard input and output through one tunnel (for ssh's ProxyCommand).")),
      m_keepListening(QStringLiteral("keep-listening"),
                      QStringLiteral("With --listen: serve client after client for the whole run, several at the"
                                     " same time, each through a tunnel of its own.")),
      m_maxClients(QStringLiteral("max-clients"),
                   QStringLiteral("With --keep-listening: serve at most N clients at the same time (default %1); one"
                                  " more is reset at once and told on standard error.")
                       .arg(RelayOptions::DefaultMaxClients),
                   QStringLiteral("N")),
      m_raw(QStringLiteral("raw"), QStringLiteral("With --listen: a plain forwarded port, for any protocol: no greeting,"
                                                  " the proxy's answer is read here, a failed proxy resets the client.")),
      m_allowAnyUser(QStringLiteral("allow-any-user"),
                     QStringLiteral("With --listen: serve clients of every local user, not only your own. Risky on a"
                                    " shared machine: anyone who connects to the port uses your proxy access and"
                                    " credentials.")),
      m_log(QStringLiteral("log"), QStringLiteral("Write the traffic log to FILE (mode 0600, begun afresh by the first entry)."),
            QStringLiteral("FILE")),
      m_connectTimeout(QStringLiteral("connect-timeout"),
                       QStringLiteral("Give up on the proxy after S seconds (default 30)."), QStringLiteral("S")),
      m_verbose({QStringLiteral("v"), QStringLiteral("verbose")},
                QStringLiteral("Print one line per client on standard error: accepted, tunnel up, tunnel ended with"
                               " its reason and bytes each way.")),
      m_proxyAuthFile(QStringLiteral("proxy-auth-file"),
                      QStringLiteral("For a proxy that asks who you are: FILE holds one line user:password and may be"
                                     " read by you alone (chmod 600). Never put a password on the command line."),
                      QStringLiteral("FILE")),
      m_proxyAuth(QStringLiteral("proxy-auth"),
                  QStringLiteral("The schemes that may answer the proxy, strongest first: negotiate (your Kerberos"
                                 " ticket, from kinit), digest, ntlm (NTLMv2; the user as DOMAIN\\user), basic;"
                                 " or none (default: all four)."),
                  QStringLiteral("LIST")),
      m_help({QStringLiteral("h"), QStringLiteral("help")}, QStringLiteral("Show this help and exit.")),
      // -v is verbose, as in ssh and ncat; the version is -V.
      m_version({QStringLiteral("V"), QStringLiteral("version")}, QStringLiteral("Show the version and exit."))
{
    m_parser.setApplicationDescription(
        QStringLiteral("Tunnels TCP through an HTTP proxy with the CONNECT request of the Quorvel window, and"
                       " answers a proxy that asks who you are (407) with your password or Kerberos ticket."));
    m_parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    m_parser.addOptions({m_proxy, m_to, m_listen, m_stdio, m_keepListening, m_maxClients, m_raw, m_allowAnyUser, m_log,
                         m_connectTimeout, m_verbose, m_proxyAuthFile, m_proxyAuth, m_help, m_version});
}

QString RelayCommandLine::usageLine()
{
    return QStringLiteral("Usage: quorvel-relay [--proxy HOST:PORT] --to HOST:PORT"
                          " (--listen PORT [--keep-listening [--max-clients N]] [--raw] [--allow-any-user] | --stdio)"
                          " [--log FILE] [--connect-timeout S] [--proxy-auth-file FILE] [--proxy-auth LIST] [-v]");
}

QString RelayCommandLine::helpText() const
{
    // Qt's own first line is replaced by the one that shows which options go together.
    QString text = m_parser.helpText();
    const qsizetype lineEnd = text.indexOf(QLatin1Char('\n'));
    text.replace(0, lineEnd, usageLine());
    text += QStringLiteral("\nWith --listen only your own programs are served: a client of another local user,"
                           " or one whose owner cannot be found, is reset at once and told on standard error.\n");
    text += QStringLiteral("\nExit status: 0 when the tunnel or the service ended normally, 1 when the proxy"
                           " or the tunnel failed, 2 for a bad command line or credentials file.\n");
    return text;
}

// Qt's messages ("Unknown option 'x'.") in the form of the command's own,
// with the argument as it was given and shown escaped.
void RelayCommandLine::parseError(const QStringList &arguments)
{
    const QStringList unknown = m_parser.unknownOptionNames();
    // With no unknown name the mistake is of another kind, such as an option without its value,
    // and Qt's own text is used.
    if (unknown.isEmpty()) {
        QString text = ArgumentText::escaped(m_parser.errorText());
        if (text.endsWith(QLatin1Char('.')))
            text.chop(1);
        // "Missing value after '--to'." becomes "missing value after '--to'". The empty case is
        // kept apart because front() needs at least one character.
        m_error = text.isEmpty() ? text : text.front().toLower() + text.mid(1);
        return;
    }
    // Its dashes as typed: "-x" stays "-x", "--frobnicate=1" is "--frobnicate".
    QString given = QStringLiteral("--") + unknown.constFirst();
    // Skips the program's name and stops at "--", after which nothing is an option. If no argument
    // matches, the two-dash form set above stays.
    for (const QString &argument : arguments.mid(1)) {
        if (argument == QLatin1String("--"))
            break;
        const QString name = argument.section(QLatin1Char('='), 0, 0);
        const qsizetype dashes = name.startsWith(QLatin1String("--")) ? 2 : name.startsWith(QLatin1Char('-')) ? 1 : 0;
        // The dashes were counted from the name itself, so sliced() stays within its length even
        // for a lone "-".
        if (dashes > 0 && QStringView(name).sliced(dashes) == unknown.constFirst()) {
            given = name;
            break;
        }
    }
    m_error = QStringLiteral("unknown option '%1'").arg(ArgumentText::escaped(given));
}

// Returns false in every case, so that a check can record its reason and leave in one statement.
bool RelayCommandLine::fail(const QString &message)
{
    m_error = message;
    return false;
}

RelayCommandLine::Outcome RelayCommandLine::parse(const QStringList &arguments)
{
    // Starts from the defaults, so that nothing of an earlier call survives in the options or the
    // error.
    m_options = {};
    m_error.clear();
    // Unlike process(), parse() neither prints nor exits, which leaves the wording and the exit
    // status to the caller.
    if (!m_parser.parse(arguments)) {
        parseError(arguments);
        return Outcome::UsageError;
    }
    // Comes before check(), so that --help works without --to or a proxy. An unknown option still
    // wins over it, and help wins over version.
    if (m_parser.isSet(m_help))
        return Outcome::Help;
    if (m_parser.isSet(m_version))
        return Outcome::Version;
    return check() ? Outcome::Run : Outcome::UsageError;
}

bool RelayCommandLine::check()
{
    if (!m_parser.positionalArguments().isEmpty())
        return fail(QStringLiteral("unexpected argument ")
                    + ArgumentText::quoted(m_parser.positionalArguments().constFirst()));
    for (const QCommandLineOption *o :
         {&m_proxy, &m_to, &m_listen, &m_maxClients, &m_log, &m_connectTimeout, &m_proxyAuthFile, &m_proxyAuth}) {
        if (m_parser.values(*o).size() > 1)
            return fail(QStringLiteral("--%1 is given more than once").arg(o->names().constLast()));
    }
    if (!checkProxyAuth())
        return false;
    QString why;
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
        if (m_parser.isSet(m_maxClients))
            return fail(QStringLiteral("--max-clients needs --listen --keep-listening, not --stdio"));
        if (m_parser.isSet(m_raw))
            return fail(QStringLiteral("--raw needs --listen, not --stdio"));
        if (m_parser.isSet(m_allowAnyUser))
            return fail(QStringLiteral("--allow-any-user needs --listen, not --stdio"));
    } else {
        const auto port = HostPort::parsePort(m_parser.value(m_listen), &why);
        if (!port)
            return fail(QStringLiteral("--listen: ") + why);
        m_options.listenPort = *port;
        m_options.keepListening = m_parser.isSet(m_keepListening);
        m_options.raw = m_parser.isSet(m_raw);
        m_options.allowAnyUser = m_parser.isSet(m_allowAnyUser);
        if (!checkMaxClients())
            return false;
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
            return fail(QStringLiteral("--connect-timeout: %1 is not a number of seconds above 0 and up to %2")
                            .arg(ArgumentText::quoted(text))
                            .arg(MaxConnectTimeout));
        m_options.connectTimeoutMs = qMax(1, int(std::lround(seconds * 1000)));
    }
    m_options.verbose = m_parser.isSet(m_verbose);
    return true;
}

int RelayCommandLine::maxClientsFor(quint64 descriptorLimit)
{
    const quint64 forTunnels = descriptorLimit > quint64(ReservedDescriptors) ? descriptorLimit - ReservedDescriptors : 0;
    return int(qBound(quint64(1), forTunnels / 2, quint64(std::numeric_limits<int>::max())));
}

quint64 RelayCommandLine::processDescriptorLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 0;
    return limit.rlim_max == RLIM_INFINITY ? std::numeric_limits<quint64>::max() : quint64(limit.rlim_max);
}

// Several clients at once only where the listener stays open for the run:
// without --keep-listening the command serves one client, as the window does.
bool RelayCommandLine::checkMaxClients()
{
    if (!m_parser.isSet(m_maxClients))
        return true;
    if (!m_options.keepListening)
        return fail(QStringLiteral("--max-clients needs --keep-listening"));
    const QString text = m_parser.value(m_maxClients);
    const QString number = text.trimmed();
    const int bound = maxClientsFor(m_descriptorLimit);
    bool ok = false;
    const qlonglong n = number.toLongLong(&ok);
    // Digits only: no sign, no blanks inside, no other base.
    const bool digits = !number.isEmpty() && std::all_of(number.cbegin(), number.cend(), [](QChar c) {
        return c >= QLatin1Char('0') && c <= QLatin1Char('9');
    });
    if (!ok || !digits || n < 1 || n > bound)
        return fail(QStringLiteral("--max-clients: %1 is not a number from 1 to %2 (each client holds two of the"
                                   " %3 descriptors this process may open)")
                        .arg(ArgumentText::quoted(text))
                        .arg(bound)
                        .arg(m_descriptorLimit));
    m_options.maxClients = int(n);
    return true;
}

// The proxy of --proxy or of the environment, and how to answer it when it
// asks who we are. The password of a proxy URL is used only for the proxy of
// that URL.
bool RelayCommandLine::checkProxyAuth()
{
    QString why;
    // Read even when --proxy is given, because the credentials in the URL may still belong to that
    // proxy. A complaint about the environment is then not reported.
    const auto url = ProxyUrl::fromEnvironment(m_environment, &why);
    if (m_parser.isSet(m_proxy)) {
        const auto proxy = HostPort::parse(m_parser.value(m_proxy), &why);
        if (!proxy)
            return fail(QStringLiteral("--proxy: ") + why);
        m_options.proxy = *proxy;
        // Host and port must both match, the host in any letter case: credentials for port 8080
        // are not taken over for a --proxy on port 3128 of the same host.
        if (url && url->host.compare(proxy->host, Qt::CaseInsensitive) == 0 && url->port == proxy->port)
            m_options.proxyAuth.credentials = url->credentials;
    } else if (url) {
        // The host is checked as --proxy's would be.
        const QString host = url->host.contains(QLatin1Char(':')) ? QLatin1Char('[') + url->host + QLatin1Char(']')
                                                                   : url->host;
        // A host with colons is an IPv6 address and gets brackets first: "::1" with port 8080 is
        // parsed as "[::1]:8080".
        const auto proxy = HostPort::parse(host + QLatin1Char(':') + QString::number(url->port), &why);
        if (!proxy)
            return fail(QStringLiteral("no --proxy, and %1: %2").arg(url->variable, why));
        m_options.proxy = *proxy;
        m_options.proxyAuth.credentials = url->credentials;
    } else if (!why.isEmpty()) {
        // A reason without a URL means that a variable was found but could not be used, which is
        // told apart from no proxy being named at all.
        return fail(QStringLiteral("no --proxy, and ") + why);
    } else {
        return fail(QStringLiteral("--proxy HOST:PORT is missing, and none of https_proxy, HTTPS_PROXY, all_proxy,"
                                   " ALL_PROXY names a proxy"));
    }
    if (m_parser.isSet(m_proxyAuthFile)) {
        const auto credentials = ProxyAuthFile::read(m_parser.value(m_proxyAuthFile), &why);
        if (!credentials)
            return fail(why);
        // Comes after the URL's credentials and replaces them, so the file wins when both are
        // there.
        m_options.proxyAuth.credentials = *credentials;
    }
    // Without the option the schemes keep the default of ProxyAuthSettings.
    if (m_parser.isSet(m_proxyAuth)) {
        const auto schemes = ProxyAuthSettings::parseSchemes(m_parser.value(m_proxyAuth), &why);
        if (!schemes)
            return fail(QStringLiteral("--proxy-auth: ") + why);
        m_options.proxyAuth.schemes = *schemes;
    }
    return true;
}

namespace {

// The process's own copy of a proxy URL variable, overwritten in place: the
// password between the user's colon and the '@' becomes '*', the rest (and
// the length) stays.
void maskPasswordInEnvironment(const char *name)
{
    char *value = std::getenv(name);
    if (!value)
        return;
    char *start = std::strstr(value, "://");
    start = start ? start + 3 : value;
    char *end = start + std::strcspn(start, "/?#");
    char *at = nullptr;
    for (char *p = start; p < end; ++p) {
        if (*p == '@')
            at = p;
    }
    if (!at)
        return;
    char *colon = static_cast<char *>(std::memchr(start, ':', size_t(at - start)));
    if (colon)
        std::memset(colon + 1, '*', size_t(at - colon - 1));
}

} // namespace

void RelayCommandLine::forgetCredentials()
{
    m_options.proxyAuth.credentials.wipe();
    // The proxy URL with its password came from there.
    m_environment = QProcessEnvironment();
    for (const char *name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        maskPasswordInEnvironment(name);
}
