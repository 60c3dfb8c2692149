#include "ProxyCredentials.h"

#include "SecretBytes.h"

#include <cstring>

ProxyCredentials::ProxyCredentials(QByteArray user, QByteArray password)
    : m_user(std::move(user)), m_password(std::move(password))
{
}

// Copies are deep, so that each wipe reaches bytes no one else still reads.
ProxyCredentials::ProxyCredentials(const ProxyCredentials &other)
    : m_user(other.m_user.constData(), other.m_user.size()),
      m_password(other.m_password.constData(), other.m_password.size())
{
}

ProxyCredentials &ProxyCredentials::operator=(const ProxyCredentials &other)
{
    if (this != &other) {
        wipe();
        m_user = QByteArray(other.m_user.constData(), other.m_user.size());
        m_password = QByteArray(other.m_password.constData(), other.m_password.size());
    }
    return *this;
}

ProxyCredentials::~ProxyCredentials()
{
    wipe();
}

void ProxyCredentials::wipe()
{
    wipeBytes(m_password);
    m_user.clear();
}

void ProxyCredentials::wipeBytes(QByteArray &bytes)
{
    SecretBytes::wipe(bytes);
}
