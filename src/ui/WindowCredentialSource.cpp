/*
 * Passes one handshake's credential requests to WindowCredentials, naming itself as the asker so
 * that the answer comes back through give() or decline(). The pointer is guarded because the
 * window's object may be destroyed first; ask() then declines at once.
 */
#include "WindowCredentialSource.h"

#include "WindowCredentials.h"

WindowCredentialSource::WindowCredentialSource(WindowCredentials *credentials, QObject *parent)
    : CredentialSource(parent), m_credentials(credentials)
{
}

WindowCredentialSource::~WindowCredentialSource()
{
    if (m_credentials)
        m_credentials->withdraw(this);
}

void WindowCredentialSource::ask(const CredentialRequest &request)
{
    if (!m_credentials) {
        // The window is going: nobody is left to ask.
        decline();
        return;
    }
    m_credentials->ask(this, request);
}

void WindowCredentialSource::withdraw()
{
    if (m_credentials)
        m_credentials->withdraw(this);
}

void WindowCredentialSource::accepted(const CredentialRequest &request)
{
    if (m_credentials)
        m_credentials->accepted(this, request);
}
