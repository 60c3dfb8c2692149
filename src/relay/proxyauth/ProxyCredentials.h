#pragma once

#include <QByteArray>

// A user name and password for the proxy, as bytes (UTF-8 as typed or
// stored). The password is wiped from memory when the object goes, and it
// has no way to be printed: messages name only the user.
class ProxyCredentials {
public:
    ProxyCredentials() = default;
    ProxyCredentials(QByteArray user, QByteArray password);
    ProxyCredentials(const ProxyCredentials &other);
    ProxyCredentials &operator=(const ProxyCredentials &other);
    ~ProxyCredentials();

    bool isEmpty() const { return m_user.isEmpty() && m_password.isEmpty(); }
    const QByteArray &user() const { return m_user; }
    const QByteArray &password() const { return m_password; }
    // Overwrites the password (where this object holds the only copy) and
    // forgets both.
    void wipe();

    // SecretBytes::wipe, under the name the authentication code calls it by.
    static void wipeBytes(QByteArray &bytes);

private:
    QByteArray m_user;
    QByteArray m_password;
};
