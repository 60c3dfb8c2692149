/*
 * Answers the tunnels' requests for proxy credentials, one pending request at a time. ask()
 * records the request, and answer() tries the credentials kept in memory, then the keyring's
 * entry, then the dialog; a keyring read ends that call and onKeyringRead() takes it up again.
 * give() hands credentials to the source but leaves the request pending until accepted() reports
 * that the proxy took them. Only then are they kept in memory and, if typed in the dialog, stored
 * in or removed from the keyring.
 */
#include "WindowCredentials.h"

#include "AuthScheme.h"
#include "DumpGuard.h"
#include "ProxyAuthDialog.h"
#include "WindowCredentialSource.h"

#include <QWidget>

namespace {

// How the dialog names the scheme a password is asked for.
QString schemeShown(AuthScheme scheme)
{
    // A password for Negotiate is NTLM's inside it: there was no Kerberos ticket.
    if (scheme == AuthScheme::Negotiate)
        return QStringLiteral("NTLM inside Negotiate");
    return AuthSchemes::displayName(scheme);
}

} // namespace

WindowCredentials::WindowCredentials(QWidget *window)
    : QObject(window), m_dialog(new ProxyAuthDialog(window)), m_keyring(this)
{
    // Until the probe or a first read has answered, the remember box stays disabled with this
    // reason.
    m_dialog->setKeyringAvailable(false, tr("the keyring has not answered yet"));
    connect(m_dialog, &ProxyAuthDialog::answered, this, &WindowCredentials::onAnswered);
    connect(m_dialog, &ProxyAuthDialog::cancelled, this, &WindowCredentials::onCancelled);
    connect(&m_keyring, &ProxyKeyring::probed, this, &WindowCredentials::onProbed);
    connect(&m_keyring, &ProxyKeyring::readDone, this, &WindowCredentials::onKeyringRead);
    connect(&m_keyring, &ProxyKeyring::stored, this, [this](const QString &proxy, bool ok, const QString &why) {
        if (!ok) {
            // Takes back the mark accepted() set before the result was known, so the box does not
            // start ticked for an entry that was not stored.
            m_inKeyring.remove(proxy);
            Q_EMIT keyringFailed(tr("The credentials for %1 could not be stored in the keyring: %2.").arg(proxy, why));
        }
    });
    connect(&m_keyring, &ProxyKeyring::removed, this, [this](const QString &proxy, bool ok, const QString &why) {
        if (!ok)
            Q_EMIT keyringFailed(
                tr("The credentials for %1 could not be removed from the keyring: %2.").arg(proxy, why));
    });
    m_keyring.probe();
}

WindowCredentials::~WindowCredentials()
{
    m_pending.reset();
    m_keyringEntries.clear();
    m_store.clear();
}

void WindowCredentials::connectPressed()
{
    // Pressing Connect lifts earlier refusals to answer, so a proxy the user cancelled may ask
    // again.
    m_declined.clear();
    withdrawAll();
}

void WindowCredentials::withdrawAll()
{
    m_pending.reset();
    m_readingKeyring = false;
    if (m_dialog)
        m_dialog->withdraw();
}

void WindowCredentials::withdraw(WindowCredentialSource *source)
{
    // Only the asker of the pending request can end it: an older source that is destroyed late
    // leaves a newer tunnel's question open.
    if (m_pending && m_pending->source == source)
        withdrawAll();
}

void WindowCredentials::onProbed(bool available, const QString &whyNot)
{
    // May run twice, as a read that finishes before the probe calls it too; the later answer then
    // stands.
    m_keyringKnown = true;
    m_keyringAvailable = available;
    m_keyringWhyNot = whyNot;
    if (m_dialog)
        m_dialog->setKeyringAvailable(available, whyNot);
}

void WindowCredentials::ask(WindowCredentialSource *source, const CredentialRequest &request)
{
    const QString authority = request.proxyAuthority();
    if (m_declined.contains(authority)) {
        // Escape was pressed for this proxy since the last Connect.
        source->decline();
        return;
    }
    // A question still open belongs to a tunnel that has ended.
    withdrawAll();
    m_pending = Pending{source, request, std::nullopt, false, false};
    if (request.refused) {
        // What was refused is not offered again, from memory or the keyring.
        m_store.remove(authority, request.scheme);
        // A proxy already read stays in m_keyringRead, so the refused entry is not fetched again
        // by a later request.
        m_keyringEntries.remove(authority);
        showDialog();
        return;
    }
    answer();
}

void WindowCredentials::answer()
{
    const CredentialRequest &request = m_pending->request;
    const QString authority = request.proxyAuthority();
    if (const std::optional<ProxyCredentials> kept = m_store.find(authority, request.scheme)) {
        give(*kept, false, false);
        return;
    }
    // Each proxy is read once. While the probe is still unanswered the read is tried anyway,
    // rather than asking the user for something the keyring may hold.
    if (!m_keyringRead.contains(authority) && (!m_keyringKnown || m_keyringAvailable)) {
        m_readingKeyring = true;
        m_keyring.read(authority);
        return;
    }
    const auto entry = m_keyringEntries.constFind(authority);
    // Given for a stronger scheme than the one asked for, it is not sent in this one.
    if (entry != m_keyringEntries.cend() && !AuthSchemes::isWeaker(request.scheme, entry->scheme)) {
        give(entry->credentials, false, true);
        return;
    }
    showDialog();
}

void WindowCredentials::onKeyringRead(const QString &proxy, const std::optional<ProxyKeyring::Entry> &entry,
                                      const QString &why)
{
    // Noted for a failed read as well: otherwise answer() below would start the same read again
    // instead of going on to the dialog.
    m_keyringRead.insert(proxy);
    if (!m_keyringKnown) {
        // A read answers the probe as well: "no such entry" is a keyring's answer.
        onProbed(entry || why.isEmpty(), why);
    }
    if (entry) {
        m_inKeyring.insert(proxy);
        // An entry with an unknown scheme name is not offered, but it stays marked as present, so
        // the box starts ticked and unticking it can still remove the entry.
        const std::optional<AuthScheme> scheme = AuthSchemes::byHeaderName(entry->scheme);
        if (scheme) {
            DumpGuard::forbidDumps();
            m_keyringEntries.insert(proxy, KeyringEntry{ProxyCredentials(entry->user, entry->password), *scheme});
        }
    }
    // What was read is kept above even if its asker has gone. Only a request still waiting for
    // this proxy goes on; withdrawAll() clears the flag, so a late reply cannot answer over a
    // dialog opened since.
    if (!m_pending || !m_readingKeyring || m_pending->request.proxyAuthority() != proxy)
        return;
    m_readingKeyring = false;
    answer();
}

void WindowCredentials::showDialog()
{
    if (!m_dialog)
        return;
    const CredentialRequest &request = m_pending->request;
    const QString authority = request.proxyAuthority();
    ProxyAuthDialog::Question question;
    question.proxy = authority;
    question.realm = QString::fromUtf8(request.realm);
    question.scheme = schemeShown(request.scheme);
    question.readableOnTheWay = request.scheme == AuthScheme::Basic;
    question.refused = request.refused;
    // After a refusal the refused name is filled in, otherwise the last one used; the keyring's
    // name serves when that is empty.
    QByteArray user = request.refused ? request.refusedUser : m_store.lastUser(authority);
    if (user.isEmpty() && m_keyringEntries.contains(authority))
        user = m_keyringEntries.value(authority).credentials.user();
    question.user = QString::fromUtf8(user);
    question.remembered = m_inKeyring.contains(authority);
    // Must come before ask(), which ticks the box only if it is enabled.
    if (m_keyringKnown)
        m_dialog->setKeyringAvailable(m_keyringAvailable, m_keyringWhyNot);
    m_dialog->ask(question);
}

void WindowCredentials::onAnswered(const QByteArray &user, const QByteArray &password, bool remember)
{
    if (!m_pending)
        return;
    // From here on this process holds a password.
    DumpGuard::forbidDumps();
    give(ProxyCredentials(user, password), remember, true);
}

void WindowCredentials::onCancelled()
{
    if (!m_pending)
        return;
    m_declined.insert(m_pending->request.proxyAuthority());
    // The source is copied out and the request dropped before decline(), whose handlers may
    // destroy the source or ask anew; a reset after the call could discard that new request.
    const QPointer<WindowCredentialSource> source = m_pending->source;
    m_pending.reset();
    if (source)
        source->decline();
}

void WindowCredentials::give(const ProxyCredentials &credentials, bool remember, bool fromDialog)
{
    // Recorded before the source is told, because accepted() may arrive inside that call and
    // ignores a request with nothing given.
    m_pending->given = credentials;
    m_pending->remember = remember;
    m_pending->fromDialog = fromDialog;
    const QPointer<WindowCredentialSource> source = m_pending->source;
    // The handshake may go on, fail and let go of the source inside this call.
    if (source)
        source->give(credentials);
}

void WindowCredentials::accepted(WindowCredentialSource *source, const CredentialRequest &request)
{
    // Ignores a source whose request was replaced or withdrawn, and one that was given nothing
    // from here.
    if (!m_pending || m_pending->source != source || !m_pending->given)
        return;
    const Pending done = std::move(*m_pending);
    m_pending.reset();
    const QString authority = request.proxyAuthority();
    // Kept only now that the proxy has taken them, so a mistyped password is not offered again.
    m_store.put(authority, request.scheme, *done.given);
    // Credentials from memory or the keyring carry no new choice about remembering, so the keyring
    // is left as it is.
    if (!done.fromDialog)
        return;
    if (done.remember) {
        ProxyKeyring::Entry entry;
        entry.user = done.given->user();
        entry.password = done.given->password();
        entry.scheme = AuthSchemes::info(request.scheme).headerName.toByteArray();
        m_keyring.store(authority, entry);
        // Marked before the keyring replies; the stored handler in the constructor unmarks it on
        // failure.
        m_inKeyring.insert(authority);
        m_keyringEntries.insert(authority, KeyringEntry{*done.given, request.scheme});
    } else if (m_inKeyring.contains(authority)) {
        // The user left the box unticked for a proxy that has an entry, which asks for its
        // removal.
        m_keyring.remove(authority);
        m_inKeyring.remove(authority);
        m_keyringEntries.remove(authority);
    }
}
