#include "FixedCredentialSource.h"

FixedCredentialSource::FixedCredentialSource(ProxyCredentials credentials, QObject *parent)
    : CredentialSource(parent), m_credentials(std::move(credentials))
{
}

bool FixedCredentialSource::canGivePassword() const
{
    return !m_credentials.user().isEmpty();
}

void FixedCredentialSource::ask(const CredentialRequest &request)
{
    if (request.refused || !canGivePassword()) {
        emit declined();
        return;
    }
    // The handshake has its own copy now; this one is not needed again.
    const ProxyCredentials given = std::exchange(m_credentials, {});
    emit provided(given);
}
