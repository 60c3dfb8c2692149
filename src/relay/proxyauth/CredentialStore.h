#pragma once

#include "AuthScheme.h"
#include "ProxyCredentials.h"

#include <QHash>
#include <QString>

#include <optional>

// The one place a program keeps proxy credentials for later: the command's
// --listen for its later clients, the window's for the run. Kept per proxy
// ("host:port") and scheme; for the command, whose one password serves every
// scheme, the scheme is left out. Everything is wiped when it is removed,
// replaced or the store goes. Putting anything in makes the process not
// dumpable (DumpGuard), so no core file holds it.
class CredentialStore {
public:
    CredentialStore() = default;
    CredentialStore(const CredentialStore &) = delete;
    CredentialStore &operator=(const CredentialStore &) = delete;
    ~CredentialStore();

    void put(const QString &proxyAuthority, std::optional<AuthScheme> scheme, const ProxyCredentials &credentials);
    // A copy for one use (the caller wipes it, or lets it go, which wipes).
    std::optional<ProxyCredentials> find(const QString &proxyAuthority, std::optional<AuthScheme> scheme) const;
    // The credentials, no longer kept here.
    std::optional<ProxyCredentials> take(const QString &proxyAuthority, std::optional<AuthScheme> scheme);
    void remove(const QString &proxyAuthority, std::optional<AuthScheme> scheme);
    // The user name given last for the proxy, whatever the scheme (to fill in
    // a dialog's User field); empty if none.
    QByteArray lastUser(const QString &proxyAuthority) const;
    bool isEmpty() const { return m_entries.isEmpty(); }
    void clear();

private:
    static QString key(const QString &proxyAuthority, std::optional<AuthScheme> scheme);

    QHash<QString, ProxyCredentials> m_entries;
    QHash<QString, QByteArray> m_lastUsers;
};
