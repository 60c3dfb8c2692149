#pragma once

#include "CredentialSource.h"

#include <QPointer>

class WindowCredentials;

// One tunnel's way to the window's credentials (WindowCredentials): the
// handshake owns it, so an answer meant for an earlier client can never
// reach a later one.
class WindowCredentialSource final : public CredentialSource {
    Q_OBJECT
public:
    explicit WindowCredentialSource(WindowCredentials *credentials, QObject *parent = nullptr);
    ~WindowCredentialSource() override;

    bool canGivePassword() const override { return true; }
    void ask(const CredentialRequest &request) override;
    void withdraw() override;
    void accepted(const CredentialRequest &request) override;

    // WindowCredentials answers through these.
    void give(const ProxyCredentials &credentials) { Q_EMIT provided(credentials); }
    void decline() { Q_EMIT declined(); }

private:
    QPointer<WindowCredentials> m_credentials;
};
