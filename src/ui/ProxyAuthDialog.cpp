#include "ProxyAuthDialog.h"

#include "DumpGuard.h"

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

QLabel *plainLabel(QWidget *parent, const char *name)
{
    auto *label = new QLabel(parent);
    label->setObjectName(QLatin1String(name));
    // Never rich text: what the proxy sends must not format the dialog.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    return label;
}

// A label wraps only where a line may break; a realm of one long word (or a
// URL) would widen the dialog past the screen. A zero-width space after every
// UnbrokenRun characters without a break gives the label places to wrap at
// and shows nothing.
constexpr int UnbrokenRun = 32;

QString wrappable(const QString &text)
{
    QString out;
    out.reserve(text.size() + text.size() / UnbrokenRun);
    int run = 0;
    for (const QChar c : text) {
        out += c;
        run = c.isSpace() ? 0 : run + 1;
        if (run == UnbrokenRun) {
            out += QChar(0x200b);
            run = 0;
        }
    }
    return out;
}

} // namespace

ProxyAuthDialog::ProxyAuthDialog(QWidget *parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("dlgProxyAuth"));
    setWindowTitle(tr("Proxy authentication"));
    setAccessibleName(windowTitle());
    // The user moves to it; it does not move the keyboard away from them.
    setAttribute(Qt::WA_ShowWithoutActivating);
    setModal(false);

    m_text = plainLabel(this, "lblQuestion");
    m_refused = plainLabel(this, "lblRefused");
    m_refused->setText(tr("The proxy refused these credentials."));
    m_warning = plainLabel(this, "lblBasicWarning");
    m_warning->setText(tr("This proxy asks for Basic authentication: the password goes to it readable by "
                          "anyone on the way."));

    m_user = new QLineEdit(this);
    m_user->setObjectName(QStringLiteral("txtUser"));
    m_user->setAccessibleName(tr("User"));
    m_password = new QLineEdit(this);
    m_password->setObjectName(QStringLiteral("txtPassword"));
    m_password->setAccessibleName(tr("Password"));
    m_password->setEchoMode(QLineEdit::Password);
    connect(m_password, &QLineEdit::textEdited, this, &ProxyAuthDialog::onPasswordEdited);

    m_remember = new QCheckBox(tr("Remember in the keyring"), this);
    m_remember->setObjectName(QStringLiteral("chkRemember"));
    m_remember->setAccessibleName(m_remember->text());

    // Plain buttons, not a button box: a box makes its first button the
    // default when shown, and Return presses nothing until a password has
    // been typed.
    m_login = new QPushButton(tr("&Log in"), this);
    m_login->setObjectName(QStringLiteral("cmdLogIn"));
    m_login->setAccessibleName(tr("Log in"));
    m_cancel = new QPushButton(tr("Cancel"), this);
    m_cancel->setObjectName(QStringLiteral("cmdCancel"));
    m_cancel->setAccessibleName(tr("Cancel"));
    m_login->setAutoDefault(false);
    m_cancel->setAutoDefault(false);
    connect(m_login, &QPushButton::clicked, this, &QDialog::accept);
    connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(m_login);
    buttons->addWidget(m_cancel);

    auto *form = new QFormLayout;
    form->addRow(tr("&User:"), m_user);
    form->addRow(tr("&Password:"), m_password);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(m_text);
    layout->addWidget(m_refused);
    layout->addWidget(m_warning);
    layout->addLayout(form);
    layout->addWidget(m_remember);
    layout->addLayout(buttons);

    setTabOrder(m_user, m_password);
    setTabOrder(m_password, m_remember);
    setTabOrder(m_remember, m_login);
    setTabOrder(m_login, m_cancel);
}

ProxyAuthDialog::~ProxyAuthDialog()
{
    clearPassword();
}

QString ProxyAuthDialog::shownRealm(const QString &realm)
{
    QString shown;
    for (const QChar c : realm) {
        const char16_t u = c.unicode();
        if (u < 0x20 || u == 0x7f)
            shown += QStringLiteral("\\x%1").arg(u, 2, 16, QLatin1Char('0'));
        else if (c.category() == QChar::Other_Control || c.category() == QChar::Other_Format
                 || c.category() == QChar::Separator_Line || c.category() == QChar::Separator_Paragraph)
            shown += QStringLiteral("\\u%1").arg(u, 4, 16, QLatin1Char('0'));
        else
            shown += c;
        if (shown.size() > RealmShown)
            break;
    }
    if (shown.size() > RealmShown) {
        shown.truncate(RealmShown);
        shown += QChar(0x2026);
    }
    return shown;
}

void ProxyAuthDialog::setKeyringAvailable(bool available, const QString &whyNot)
{
    m_remember->setEnabled(available);
    if (!available)
        m_remember->setChecked(false);
    const QString description =
        available ? QString() : tr("Not available: %1").arg(whyNot.isEmpty() ? tr("no keyring answers") : whyNot);
    m_remember->setAccessibleDescription(description);
    m_remember->setToolTip(description);
}

void ProxyAuthDialog::ask(const Question &question)
{
    // What is typed here lives in this process from the first key on: no
    // core file may hold it.
    DumpGuard::forbidDumps();
    const QString realm = shownRealm(question.realm);
    QString text = realm.isEmpty()
                       ? tr("The proxy %1 asks who you are (%2).").arg(question.proxy, question.scheme)
                       : tr("The proxy %1 asks who you are for \"%2\" (%3).").arg(question.proxy, realm, question.scheme);
    m_text->setText(wrappable(text));
    m_refused->setVisible(question.refused);
    m_warning->setVisible(question.readableOnTheWay);
    m_user->setText(question.user);
    clearPassword();
    m_login->setDefault(false);
    m_remember->setChecked(question.remembered && m_remember->isEnabled());
    m_asking = true;
    // The password is the field to type into when the user name is known.
    (question.user.isEmpty() ? m_user : m_password)->setFocus(Qt::OtherFocusReason);

    QString description = text;
    if (question.refused)
        description += QLatin1Char(' ') + m_refused->text();
    if (question.readableOnTheWay)
        description += QLatin1Char(' ') + m_warning->text();
    setAccessibleDescription(description);
    show();
    raise();
    QApplication::alert(this);
    QAccessibleEvent announce(this, QAccessible::Alert);
    QAccessible::updateAccessibility(&announce);
}

void ProxyAuthDialog::withdraw()
{
    m_asking = false;
    clearPassword();
    hide();
}

void ProxyAuthDialog::onPasswordEdited()
{
    m_login->setDefault(true);
}

void ProxyAuthDialog::done(int result)
{
    const bool asking = std::exchange(m_asking, false);
    const QByteArray user = m_user->text().toUtf8();
    QByteArray password = m_password->text().toUtf8();
    const bool remember = m_remember->isEnabled() && m_remember->isChecked();
    clearPassword();
    QDialog::done(result);
    if (!asking)
        return;
    if (result == QDialog::Accepted)
        Q_EMIT answered(user, password, remember);
    else
        Q_EMIT cancelled();
    password.fill('\0');
}

// The field's own copy is overwritten before it is let go, as far as the
// widget allows.
void ProxyAuthDialog::clearPassword()
{
    if (m_password->text().isEmpty())
        return;
    m_password->setText(QString(m_password->text().size(), QLatin1Char(' ')));
    m_password->clear();
}
