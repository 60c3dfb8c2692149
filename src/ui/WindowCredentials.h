#pragma once

#include "CredentialRequest.h"
#include "CredentialStore.h"
#include "ProxyAuthDialog.h"
#include "ProxyKeyring.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>

#include <optional>

class WindowCredentialSource;
class QWidget;

// Where the window's tunnels get a password when a proxy asks for one: what
// the user gave earlier in this run, the desktop keyring if they asked to be
// remembered, or else the dialog. One per window; each tunnel's handshake
// has a thin source of its own (WindowCredentialSource) that asks here.
//
// - Kept for the run, in memory only, per proxy host:port and scheme, once
//   the proxy has accepted them; wiped when the window goes. A password is
//   never offered for a weaker scheme than it was given for: that asks
//   again (with the Basic warning where it applies).
// - The keyring is read at the first question for a proxy; its entry is
//   used without asking when its scheme is not stronger than the one asked
//   for. Ticking "Remember in the keyring" stores what the proxy accepted;
//   answering with it unticked removes the proxy's entry.
// - A refusal asks again once per client (the handshake decides that),
//   saying so, with the user filled in; what was kept for it is dropped.
// - Escape refuses this proxy's later questions the same way, without
//   asking, until Connect is pressed again (connectPressed()).
// - One dialog at a time: a new question replaces one still open, whose
//   tunnel has ended anyway (the window serves one client at a time).
class WindowCredentials : public QObject {
    Q_OBJECT
public:
    // window: the dialog's parent, so it never outlives the window.
    explicit WindowCredentials(QWidget *window);
    ~WindowCredentials() override;

    // Connect: questions are asked again, whatever Escape said before.
    void connectPressed();
    // Disconnect, or the tunnel ended: the open question closes unanswered.
    void withdrawAll();

    ProxyAuthDialog *dialog() const { return m_dialog; }
    ProxyKeyring &keyring() { return m_keyring; }
    // The keyring has answered the probe (whether it is there or not).
    bool keyringKnown() const { return m_keyringKnown; }

    // The sources' side.
    void ask(WindowCredentialSource *source, const CredentialRequest &request);
    void withdraw(WindowCredentialSource *source);
    void accepted(WindowCredentialSource *source, const CredentialRequest &request);

Q_SIGNALS:
    // A keyring operation failed; the window tells the user (nothing is lost:
    // the tunnel goes on with what was typed).
    void keyringFailed(const QString &what);

private:
    struct Pending {
        QPointer<WindowCredentialSource> source;
        CredentialRequest request;
        // What was given for it, until the proxy accepts or refuses.
        std::optional<ProxyCredentials> given;
        // Typed into the dialog, with the box ticked or not.
        bool remember = false;
        bool fromDialog = false;
    };
    struct KeyringEntry {
        ProxyCredentials credentials;
        // The scheme it was given for.
        AuthScheme scheme = AuthScheme::Basic;
    };

    void onProbed(bool available, const QString &whyNot);
    void onKeyringRead(const QString &proxy, const std::optional<ProxyKeyring::Entry> &entry, const QString &why);
    void onAnswered(const QByteArray &user, const QByteArray &password, bool remember);
    void onCancelled();
    // Answers from memory or the keyring if it may; otherwise shows the dialog.
    void answer();
    void showDialog();
    void give(const ProxyCredentials &credentials, bool remember, bool fromDialog);

    QPointer<ProxyAuthDialog> m_dialog;
    ProxyKeyring m_keyring;
    bool m_keyringKnown = false;
    bool m_keyringAvailable = false;
    QString m_keyringWhyNot;
    // What the keyring holds, read this run.
    QHash<QString, KeyringEntry> m_keyringEntries;
    // Proxies whose keyring entry has been read this run, and those holding one.
    QSet<QString> m_keyringRead;
    QSet<QString> m_inKeyring;
    QSet<QString> m_declined;
    CredentialStore m_store;
    std::optional<Pending> m_pending;
    // Waiting for the keyring's answer for the pending question.
    bool m_readingKeyring = false;
};
