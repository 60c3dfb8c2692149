#pragma once

#include "AuthenticatingHandshake.h"
#include "ProxyHandshake.h"

#include <QByteArray>
#include <QPointer>

#include <functional>
#include <memory>

class CredentialSource;

// The window's proxy stage. The first request is the window's own CONNECT,
// byte for byte; then only the answer's status line is read before anything
// is passed on:
//
//   not 407   the bytes read so far and all that follow go to the client as
//             they always did (the proxy's answer, then the tunnel);
//   407       the proxy asks who the user is: an AuthenticatingHandshake,
//             with the window's credential source (a Kerberos ticket, what
//             the user gave this run, the keyring, or the dialog), takes over
//             with every byte read so far. The client never sees a 407 leg:
//             it gets the accepting answer and the tunnel, or its error line.
//
// An interim 1xx answer before a 407 is read past; before anything else it
// is passed on with the rest, as it always was.
class WindowProxyStage final : public ProxyHandshake {
    Q_OBJECT
public:
    // A status line longer than this is no HTTP answer: passed on as it is.
    static constexpr qsizetype StatusLineLimit = 8 * 1024;

    using Target = AuthenticatingHandshake::Target;

    // target: read when the proxy connection is up (the destination fields,
    // and the proxy this tunnel connects to). proxyLabel: how messages name
    // the proxy. source: where passwords come from; the stage owns it.
    WindowProxyStage(std::function<Target()> target, const QString &proxyLabel,
                     std::unique_ptr<CredentialSource> source, QObject *parent = nullptr);
    ~WindowProxyStage() override;

    QByteArray firstRequest() override;
    void takeProxyData(const QByteArray &bytes) override;
    void takeProxyEnd() override;

    // Tests: what makes the Kerberos token instead of GSSAPI.
    AuthenticatingHandshake &handshake() { return *m_handshake; }

private:
    enum class Mode { StatusLine, Authenticating, PassedOn };

    void judge();
    void passOn();
    void authenticate();

    AuthenticatingHandshake *m_handshake;
    Mode m_mode = Mode::StatusLine;
    QByteArray m_read;
    // Where the answer after the interim ones read so far begins.
    qsizetype m_answerAt = 0;
};
