#pragma once

#include <QByteArray>
#include <QDialog>
#include <QString>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

// The window's question when a proxy asks who the user is and only a
// password will do: "Proxy authentication", naming the proxy, its realm and
// the scheme, with fields User and Password and a "Remember in the keyring"
// box (off unless the user ticks it).
//
// It is an event, never a wait: ask() shows it without taking the keyboard
// from whatever the user is typing elsewhere (no activation; the desktop is
// asked to draw attention to it), and the answer comes later as answered()
// or cancelled(). Nothing here runs a nested event loop, so the relay goes on
// while it is open. withdraw() closes it without an answer, for a question
// that no longer matters (the client went away, Disconnect).
//
// The realm is the proxy's own text: it is shown as plain text only, with
// control characters escaped and at most RealmShown characters of it, so a
// hostile proxy can neither format the dialog nor push its lines away.
//
// By keyboard: Tab moves from User to Password and on; Return logs in once
// something has been typed into Password (before that it would send a
// password the user never gave); Escape cancels. Every control has an
// accessible name, and the question is announced to a screen reader.
class ProxyAuthDialog : public QDialog {
    Q_OBJECT
public:
    static constexpr int RealmShown = 200;

    struct Question {
        // host:port as the tunnel connects to it.
        QString proxy;
        // The proxy's realm; may be empty (NTLM, Negotiate have none).
        QString realm;
        // "Basic", "Digest", "NTLM", "Negotiate".
        QString scheme;
        // The password would travel readable (Basic).
        bool readableOnTheWay = false;
        // The proxy refused the credentials given last for this client.
        bool refused = false;
        // The user name to fill in: the one last used for this proxy.
        QString user;
        // The keyring holds this proxy's entry: the box starts ticked, and
        // unticking it removes the entry.
        bool remembered = false;
    };

    explicit ProxyAuthDialog(QWidget *parent = nullptr);
    ~ProxyAuthDialog() override;

    // Fills the dialog for this question and shows it; a question still open
    // is replaced (its asker is told nothing more).
    void ask(const Question &question);
    // Closes the dialog without an answer.
    void withdraw();
    bool isAsking() const { return m_asking; }

    // Whether the desktop keyring can take the credentials. Unavailable, the
    // box is disabled and says why to a screen reader as well.
    void setKeyringAvailable(bool available, const QString &whyNot = {});

    // The realm as it is shown: control characters as \xHH (\uHHHH above
    // Latin-1), then cut to RealmShown characters with an ellipsis.
    static QString shownRealm(const QString &realm);

Q_SIGNALS:
    // user as typed (UTF-8), the password's UTF-8; remember: the box was ticked.
    void answered(const QByteArray &user, const QByteArray &password, bool remember);
    void cancelled();

protected:
    void done(int result) override;

private:
    void onPasswordEdited();
    void clearPassword();

    QLabel *m_text = nullptr;
    QLabel *m_warning = nullptr;
    QLabel *m_refused = nullptr;
    QLineEdit *m_user = nullptr;
    QLineEdit *m_password = nullptr;
    QCheckBox *m_remember = nullptr;
    QPushButton *m_login = nullptr;
    QPushButton *m_cancel = nullptr;
    bool m_asking = false;
};
