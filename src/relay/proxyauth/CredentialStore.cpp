#include "CredentialStore.h"

#include "DumpGuard.h"

CredentialStore::~CredentialStore()
{
    clear();
}

QString CredentialStore::key(const QString &proxyAuthority, std::optional<AuthScheme> scheme)
{
    return proxyAuthority + QLatin1Char(' ')
           + (scheme ? QString(AuthSchemes::info(*scheme).option) : QStringLiteral("*"));
}

void CredentialStore::put(const QString &proxyAuthority, std::optional<AuthScheme> scheme,
                          const ProxyCredentials &credentials)
{
    DumpGuard::forbidDumps();
    // Assignment wipes what was there.
    m_entries[key(proxyAuthority, scheme)] = credentials;
    m_lastUsers[proxyAuthority] = credentials.user();
}

std::optional<ProxyCredentials> CredentialStore::find(const QString &proxyAuthority,
                                                      std::optional<AuthScheme> scheme) const
{
    const auto it = m_entries.constFind(key(proxyAuthority, scheme));
    if (it == m_entries.constEnd())
        return std::nullopt;
    return *it;
}

std::optional<ProxyCredentials> CredentialStore::take(const QString &proxyAuthority, std::optional<AuthScheme> scheme)
{
    std::optional<ProxyCredentials> found = find(proxyAuthority, scheme);
    remove(proxyAuthority, scheme);
    return found;
}

void CredentialStore::remove(const QString &proxyAuthority, std::optional<AuthScheme> scheme)
{
    auto it = m_entries.find(key(proxyAuthority, scheme));
    if (it == m_entries.end())
        return;
    it->wipe();
    m_entries.erase(it);
}

QByteArray CredentialStore::lastUser(const QString &proxyAuthority) const
{
    return m_lastUsers.value(proxyAuthority);
}

void CredentialStore::clear()
{
    for (ProxyCredentials &c : m_entries)
        c.wipe();
    m_entries.clear();
    m_lastUsers.clear();
}
