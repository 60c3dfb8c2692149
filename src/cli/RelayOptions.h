#pragma once

#include "HostPort.h"
#include "ProxyAuthSettings.h"
#include "TimeLimits.h"

#include <QString>
#include <QtGlobal>

// What quorvel-relay was asked to do, checked and ready to use.
struct RelayOptions {
    enum class Mode { Listen, Stdio };

    Mode mode = Mode::Listen;
    HostPort proxy;
    HostPort destination;
    // Listen mode: the port on 127.0.0.1, and whether to listen again after a
    // client that closed first.
    quint16 listenPort = 0;
    bool keepListening = false;
    // With keep-listening: how many clients are served at the same time; one
    // more is refused at once with a reset.
    static constexpr int DefaultMaxClients = 32;
    int maxClients = DefaultMaxClients;
    // Listen mode: a plain forwarded port (no greeting; the proxy's answer is
    // read by the relay, never passed on).
    bool raw = false;
    // Listen mode: serve clients of every local user, not only this user's own
    // (sudo, containers). Whoever connects then uses this user's proxy access.
    bool allowAnyUser = false;
    // The traffic log's file; empty for no log.
    QString logFile;
    // Until the proxy connection is up (stdio mode: until the proxy has answered).
    int connectTimeoutMs = TimeLimits{}.connectTimeout;
    // One line per client on stderr (-v).
    bool verbose = false;

    // How to answer a proxy that asks for authentication: the schemes of
    // --proxy-auth, the password of --proxy-auth-file or of the proxy URL.
    ProxyAuthSettings proxyAuth;

    // How messages on stderr name the proxy: "proxy HOST:PORT".
    QString proxyLabel() const { return QStringLiteral("proxy ") + proxy.text(); }
    // The same options without the password, for the copies that need none.
    RelayOptions withoutCredentials() const
    {
        RelayOptions plain = *this;
        plain.proxyAuth.credentials.wipe();
        return plain;
    }
};
