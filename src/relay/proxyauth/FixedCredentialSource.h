#pragma once

#include "CredentialSource.h"

// The command's credentials: those of --proxy-auth-file or the proxy URL,
// given at once when asked. There are no others, so once the proxy refused
// them the next ask is declined. The password is wiped when the source goes
// (with its handshake) or when wipe() says it is no longer needed.
class FixedCredentialSource final : public CredentialSource {
    Q_OBJECT
public:
    explicit FixedCredentialSource(ProxyCredentials credentials, QObject *parent = nullptr);

    bool canGivePassword() const override;
    void ask(const CredentialRequest &request) override;

private:
    ProxyCredentials m_credentials;
};
