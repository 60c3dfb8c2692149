#pragma once

#include "CredentialRequest.h"
#include "ProxyCredentials.h"

#include <QObject>

// Where a handshake gets a password when the proxy asks for one: a file or a
// URL answers at once, a person in a dialog later. One source serves one
// handshake (the handshake owns it), so its answers never reach another
// tunnel.
//
// Every ask() is answered exactly once, by provided() or declined(), either
// from inside ask() or later from the event loop; withdraw() takes the
// question back, after which an answer is ignored.
class CredentialSource : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~CredentialSource() override;

    // Whether asking can give a password at all (a file that holds one, a
    // person who can type one): what a scheme is chosen by.
    virtual bool canGivePassword() const = 0;
    virtual void ask(const CredentialRequest &request) = 0;
    // The handshake no longer waits for the answer (it ended, or its tunnel
    // did): a dialog closes.
    virtual void withdraw();
    // The proxy accepted the credentials given last for the request (the
    // source knows which): a keeper may keep them.
    virtual void accepted(const CredentialRequest &request);

Q_SIGNALS:
    void provided(const ProxyCredentials &credentials);
    // No credentials: a cancel, or nothing more to offer after a refusal.
    void declined();
};
