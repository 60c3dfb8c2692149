// The window's question for a proxy's password, as a user meets it: by
// keyboard, with a screen reader, beside a window they are typing in, and
// with what a hostile proxy may put in its realm.
#include "ProxyAuthDialog.h"

#include "DumpGuard.h"

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>

#include <memory>

namespace {

// Both are milliseconds. Wait is an upper limit: the waits that use it return as soon as their
// condition holds. Quiet is always spent whole, to give a signal that must not come the time to
// arrive.
constexpr int Wait = 5000;
constexpr int Quiet = 200;

// The screen reader's ear: every Alert event raised while it is installed.
QList<QObject *> alerted;
// QAccessible takes a plain function pointer as its handler, so this cannot capture anything and
// writes to the list above instead. The pointers kept there are only compared, never followed.
void recordAlerts(QAccessibleEvent *event)
{
    if (event->type() == QAccessible::Alert)
        alerted.append(event->object());
}

// The defaults give a first question by Digest with no user filled in. The basic flag sets both
// the scheme's name and readableOnTheWay, so the two always agree in these tests.
ProxyAuthDialog::Question question(const QString &user = {}, bool basic = false, bool refused = false)
{
    ProxyAuthDialog::Question q;
    q.proxy = QStringLiteral("127.0.0.1:3128");
    q.realm = QStringLiteral("quorvel-test");
    q.scheme = basic ? QStringLiteral("Basic") : QStringLiteral("Digest");
    q.readableOnTheWay = basic;
    q.refused = refused;
    q.user = user;
    return q;
}

} // namespace

// Qt Test runs the private slots in the order they are declared, and calls a slot named with _data
// first to fill the table for the test of that name. init() and cleanup() run around each row of a
// table, so no row sees what another typed.
class TestProxyAuthDialog : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    // First: once any test has shown the dialog, the process stays not dumpable.
    void noCoreOnceAPasswordMayBeTyped();
    void shownRealm_data();
    void shownRealm();
    void realmIsNeverRichText();
    void longRealmKeepsTheDialogOnTheScreen_data();
    void longRealmKeepsTheDialogOnTheScreen();
    void namesProxySchemeAndWarnings_data();
    void namesProxySchemeAndWarnings();
    void typedByKeyboard_data();
    void typedByKeyboard();
    void returnBeforeAPasswordLogsNotIn();
    void escapeCancels();
    void withdrawAnswersNothing();
    void neverTakesTheKeyboard();
    void screenReaderNamesEveryControlAndHearsTheQuestion();
    void keyringUnavailableDisablesRemember();

private:
    // The name is the object name set inside the dialog, so renaming a control there means
    // renaming it here. findChild() gives null for an unknown name, and most callers use the
    // result directly.
    QLineEdit *field(const char *name) const { return m_dialog->findChild<QLineEdit *>(name); }
    // This is the widget that holds the focus within the dialog, or would get it once the window
    // is active. QApplication::focusWidget() would depend on which window is active.
    QWidget *focusOfDialog() const { return m_dialog->focusWidget(); }
    // The user moves to the dialog, as the desktop's attention hint asks.
    void moveToDialog();

    std::unique_ptr<ProxyAuthDialog> m_dialog;
};

void TestProxyAuthDialog::init()
{
    m_dialog = std::make_unique<ProxyAuthDialog>();
}

void TestProxyAuthDialog::cleanup()
{
    // Runs after a failed or skipped test too, so a dialog left open goes away before the next one
    // is built.
    m_dialog.reset();
}

void TestProxyAuthDialog::moveToDialog()
{
    // On a timeout QVERIFY records the failure and returns from this helper only; the calling test
    // carries on.
    m_dialog->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(m_dialog.get(), Wait));
}

// A core file written while the user types would hold what they typed: the
// process is not dumpable from the moment it asks.
void TestProxyAuthDialog::noCoreOnceAPasswordMayBeTyped()
{
    // Were the process not dumpable already, the check below would pass whatever ask() did, so the
    // test is skipped.
    if (DumpGuard::dumpsForbidden())
        QSKIP("this process was made not dumpable before the test ran");
    m_dialog->ask(question(QStringLiteral("alice")));
    QVERIFY2(DumpGuard::dumpsForbidden(), "the dialog asks for a password while the process may still dump a core");
}

void TestProxyAuthDialog::shownRealm_data()
{
    QTest::addColumn<QString>("realm");
    QTest::addColumn<QString>("shown");
    QTest::newRow("plain") << "Staff only" << "Staff only";
    QTest::newRow("empty") << "" << "";
    QTest::newRow("bare CR and LF") << "a\rb\nc" << "a\\x0db\\x0ac";
    // The length 5 is needed because the text holds a NUL: without it the conversion would stop
    // after the "a".
    QTest::newRow("NUL, bell, DEL") << QString::fromLatin1("a\0b\x07\x7f", 5) << "a\\x00b\\x07\\x7f";
    // 0x9b is the single-character form of the escape that starts a terminal sequence, so with
    // "31m" behind it a terminal could take it as a colour change.
    QTest::newRow("C1 control") << QString(QChar(0x9b)) + "31m" << "\\u009b31m";
    // U+202E makes the text after it read from right to left, which could disguise what the realm
    // says.
    QTest::newRow("bidi override") << QString(QChar(0x202e)) + "txt.exe" << "\\u202etxt.exe";
    QTest::newRow("line separator") << "a" + QString(QChar(0x2028)) + "b" << "a\\u2028b";
    QTest::newRow("tags stay text") << "<b>bold</b>" << "<b>bold</b>";
    // This row and the next pin the limit from both sides: 200 characters pass unchanged, while
    // 201 become the first 200 and an ellipsis, which is added on top of the limit.
    QTest::newRow("200 kept whole") << QString(200, 'r') << QString(200, 'r');
    QTest::newRow("201 cut") << QString(201, 'r') << QString(200, 'r') + QChar(0x2026);
    QTest::newRow("1 MiB cut") << QString(1 << 20, 'r') << QString(200, 'r') + QChar(0x2026);
    // The limit applies to the escaped text. Each \x01 takes four characters, so 50 of them fill
    // the 200 and the other 50 are cut; counting the raw 100 characters would have cut nothing.
    QTest::newRow("escapes count") << QString(100, QChar('\x01')) << QString("\\x01").repeated(50) + QChar(0x2026);
}

void TestProxyAuthDialog::shownRealm()
{
    QFETCH(QString, realm);
    QFETCH(QString, shown);
    QCOMPARE(ProxyAuthDialog::shownRealm(realm), shown);
}

void TestProxyAuthDialog::realmIsNeverRichText()
{
    ProxyAuthDialog::Question q = question();
    // Well under 200 characters and without control characters, so shownRealm() has nothing to
    // change and the label can be searched for the exact realm.
    q.realm = QStringLiteral("<a href=\"x\">click</a><img src=x>");
    m_dialog->ask(q);
    auto *text = m_dialog->findChild<QLabel *>("lblQuestion");
    QVERIFY(text);
    // A QLabel's default format guesses from the text whether it is rich, and these tags would be
    // taken as markup.
    QCOMPARE(text->textFormat(), Qt::PlainText);
    QVERIFY(text->text().contains(q.realm));
    // Covers every label in the dialog, including ones added later. Only a label that is the
    // caption of a field, and so has a buddy, may keep another format.
    for (const QLabel *label : m_dialog->findChildren<QLabel *>())
        QVERIFY2(label->textFormat() == Qt::PlainText || label->buddy(), qPrintable(label->objectName()));
}

void TestProxyAuthDialog::longRealmKeepsTheDialogOnTheScreen_data()
{
    QTest::addColumn<QString>("realm");
    // A word without spaces gives word wrap no place to break, so it strains the width; the row of
    // 2000 short words wraps freely and strains the height instead.
    QTest::newRow("one unbroken word") << QString(10000, QLatin1Char('W'));
    QTest::newRow("a long url") << QStringLiteral("https://") + QString(300, QLatin1Char('m')) + QStringLiteral("/x");
    QTest::newRow("words") << QStringLiteral("word ").repeated(2000);
}

// A proxy's realm must not push the dialog's buttons off the screen.
void TestProxyAuthDialog::longRealmKeepsTheDialogOnTheScreen()
{
    QFETCH(QString, realm);
    ProxyAuthDialog::Question q = question();
    q.realm = realm;
    m_dialog->ask(q);
    // The frame's size is only meaningful once the window has been shown and laid out.
    QVERIFY(QTest::qWaitForWindowExposed(m_dialog.get(), Wait));
    // The available area leaves out panels and docks, and frameGeometry() counts the title bar and
    // borders, so the comparison is with the room the user really has.
    const QRect screen = m_dialog->screen()->availableGeometry();
    QVERIFY2(m_dialog->frameGeometry().width() <= screen.width(),
             qPrintable(QStringLiteral("dialog %1 px wide on a screen of %2 px").arg(m_dialog->frameGeometry().width()).arg(screen.width())));
    QVERIFY2(m_dialog->frameGeometry().height() <= screen.height(),
             qPrintable(QStringLiteral("dialog %1 px high on a screen of %2 px").arg(m_dialog->frameGeometry().height()).arg(screen.height())));
}

void TestProxyAuthDialog::namesProxySchemeAndWarnings_data()
{
    QTest::addColumn<bool>("basic");
    QTest::addColumn<bool>("refused");
    QTest::newRow("Digest") << false << false;
    QTest::newRow("Basic warns") << true << false;
    QTest::newRow("refused says so") << false << true;
    // The two warnings are independent, and this row needs both at once.
    QTest::newRow("refused Basic") << true << true;
}

void TestProxyAuthDialog::namesProxySchemeAndWarnings()
{
    QFETCH(bool, basic);
    QFETCH(bool, refused);
    m_dialog->ask(question(QStringLiteral("alice"), basic, refused));
    // isVisible() is true only when the parents are shown as well, so the warnings are checked
    // after the dialog is on screen.
    QVERIFY(QTest::qWaitForWindowExposed(m_dialog.get(), Wait));
    QCOMPARE(m_dialog->windowTitle(), QStringLiteral("Proxy authentication"));
    const QString text = m_dialog->findChild<QLabel *>("lblQuestion")->text();
    QVERIFY2(text.contains("127.0.0.1:3128") && text.contains("quorvel-test")
                 && text.contains(basic ? "Basic" : "Digest"),
             qPrintable(text));
    QCOMPARE(m_dialog->findChild<QLabel *>("lblBasicWarning")->isVisible(), basic);
    auto *refusedLabel = m_dialog->findChild<QLabel *>("lblRefused");
    QCOMPARE(refusedLabel->isVisible(), refused);
    // Compared in every row, even where the label is hidden.
    QCOMPARE(refusedLabel->text(), QStringLiteral("The proxy refused these credentials."));
    QCOMPARE(field("txtUser")->text(), QStringLiteral("alice"));
    QVERIFY(field("txtPassword")->text().isEmpty());
    QCOMPARE(field("txtPassword")->echoMode(), QLineEdit::Password);
    QVERIFY(!m_dialog->findChild<QCheckBox *>("chkRemember")->isChecked());
}

void TestProxyAuthDialog::typedByKeyboard_data()
{
    QTest::addColumn<QString>("filledUser");
    QTest::addColumn<QString>("typedUser");
    QTest::addColumn<bool>("remember");
    // Each row gives the user either filled in or typed, never both, so joining the two columns
    // yields the expected name. The doubled backslash is a single one in the name.
    QTest::newRow("new user") << "" << "DOMAIN\\alice" << false;
    QTest::newRow("user filled in") << "alice" << "" << false;
    QTest::newRow("remembered") << "" << "bob" << true;
}

void TestProxyAuthDialog::typedByKeyboard()
{
    QFETCH(QString, filledUser);
    QFETCH(QString, typedUser);
    QFETCH(bool, remember);
    // The spies are connected before ask(), so nothing emitted from then on is missed.
    QSignalSpy answered(m_dialog.get(), &ProxyAuthDialog::answered);
    QSignalSpy cancelled(m_dialog.get(), &ProxyAuthDialog::cancelled);
    m_dialog->ask(question(filledUser));
    moveToDialog();
    if (filledUser.isEmpty()) {
        // Focus starts in the first field that still needs input: the user when it is empty,
        // otherwise the password.
        QCOMPARE(focusOfDialog(), field("txtUser"));
        QTest::keyClicks(focusOfDialog(), typedUser);
        QTest::keyClick(focusOfDialog(), Qt::Key_Tab);
    }
    QCOMPARE(focusOfDialog(), field("txtPassword"));
    // The colon and the space must arrive unchanged; a colon is also what separates user and
    // password in Basic credentials.
    QTest::keyClicks(focusOfDialog(), QStringLiteral("pa:ss w0rd"));
    if (remember) {
        // Tab leads from the password to the box, Space ticks it, and Backtab goes back, so that
        // Return is pressed in the password field in every row.
        QTest::keyClick(focusOfDialog(), Qt::Key_Tab);
        QCOMPARE(focusOfDialog()->objectName(), QStringLiteral("chkRemember"));
        QTest::keyClick(focusOfDialog(), Qt::Key_Space);
        QTest::keyClick(focusOfDialog(), Qt::Key_Backtab);
    }
    QTest::keyClick(focusOfDialog(), Qt::Key_Return);
    QTRY_COMPARE_WITH_TIMEOUT(answered.size(), 1, Wait);
    // The signal carries the user and the password as UTF-8 bytes, then whether to remember them.
    QCOMPARE(answered[0][0].toByteArray(), (filledUser + typedUser).toUtf8());
    QCOMPARE(answered[0][1].toByteArray(), QStringLiteral("pa:ss w0rd").toUtf8());
    QCOMPARE(answered[0][2].toBool(), remember);
    QVERIFY(m_dialog->isHidden());
    QVERIFY2(field("txtPassword")->text().isEmpty(), "the password stays in the closed dialog");
    // Leaves time for a second answer, or for a cancel raised by the dialog closing. One question
    // must end in exactly one signal.
    QTest::qWait(Quiet);
    QCOMPARE(answered.size(), 1);
    QCOMPARE(cancelled.size(), 0);
}

void TestProxyAuthDialog::returnBeforeAPasswordLogsNotIn()
{
    QSignalSpy answered(m_dialog.get(), &ProxyAuthDialog::answered);
    m_dialog->ask(question());
    moveToDialog();
    // With no user filled in, the focus is in the user field, so the first Return comes with a
    // name but no password. The second, after Tab, still has none. Neither may answer or close the
    // dialog.
    QTest::keyClicks(focusOfDialog(), QStringLiteral("alice"));
    QTest::keyClick(focusOfDialog(), Qt::Key_Return);
    QTest::keyClick(focusOfDialog(), Qt::Key_Tab);
    QTest::keyClick(focusOfDialog(), Qt::Key_Return);
    QTest::qWait(Quiet);
    QCOMPARE(answered.size(), 0);
    QVERIFY(m_dialog->isVisible());
}

void TestProxyAuthDialog::escapeCancels()
{
    QSignalSpy answered(m_dialog.get(), &ProxyAuthDialog::answered);
    QSignalSpy cancelled(m_dialog.get(), &ProxyAuthDialog::cancelled);
    m_dialog->ask(question(QStringLiteral("alice")));
    moveToDialog();
    // Something is typed first, so the check at the end shows that cancelling clears the password
    // too.
    QTest::keyClicks(focusOfDialog(), QStringLiteral("secret"));
    QTest::keyClick(focusOfDialog(), Qt::Key_Escape);
    QTRY_COMPARE_WITH_TIMEOUT(cancelled.size(), 1, Wait);
    QVERIFY(m_dialog->isHidden());
    QCOMPARE(answered.size(), 0);
    QVERIFY(field("txtPassword")->text().isEmpty());
}

void TestProxyAuthDialog::withdrawAnswersNothing()
{
    QSignalSpy answered(m_dialog.get(), &ProxyAuthDialog::answered);
    QSignalSpy cancelled(m_dialog.get(), &ProxyAuthDialog::cancelled);
    m_dialog->ask(question(QStringLiteral("alice")));
    // The keys go straight to the field, so the dialog need not be the active window here.
    QTest::keyClicks(field("txtPassword"), QStringLiteral("half typed"));
    m_dialog->withdraw();
    QVERIFY(m_dialog->isHidden());
    QVERIFY(!m_dialog->isAsking());
    QVERIFY(field("txtPassword")->text().isEmpty());
    // A close the user makes later (or a stale key press) answers nothing either.
    m_dialog->reject();
    // The zero counts below mean something only after a pause in which a late signal could have
    // come.
    QTest::qWait(Quiet);
    QCOMPARE(answered.size(), 0);
    QCOMPARE(cancelled.size(), 0);
}

void TestProxyAuthDialog::neverTakesTheKeyboard()
{
    QWidget window;
    auto *typing = new QLineEdit(&window);
    window.show();
    window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&window, Wait));
    typing->setFocus();
    QTest::keyClicks(typing, QStringLiteral("abc"));

    // Asked without a user, so the user field starts empty and would show any letter that strayed
    // into it.
    m_dialog->ask(question());
    QVERIFY(QTest::qWaitForWindowExposed(m_dialog.get(), Wait));
    // What the desktop's platform reads to show a window without activating
    // it (the offscreen platform of this test activates every window shown,
    // so activation itself cannot be watched here).
    QVERIFY(m_dialog->testAttribute(Qt::WA_ShowWithoutActivating));
    // The native window exists only once the dialog has been shown, and Qt sets the property read
    // below on that window, not on the widget.
    QVERIFY(m_dialog->windowHandle());
    QVERIFY(m_dialog->windowHandle()->property("_q_showWithoutActivating").toBool());
    // Not modal: the window beside it still takes what the user types.
    QVERIFY(!m_dialog->isModal());
    QCOMPARE(m_dialog->windowModality(), Qt::NonModal);
    // Gives the activation back to the first window, since this platform handed it to the dialog.
    window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&window, Wait));
    // keyClicks() delivers to the given widget directly, so a window blocked by a modal dialog is
    // ruled out separately.
    QVERIFY(typing->isEnabled() && !QApplication::activeModalWidget());
    QTest::keyClicks(typing, QStringLiteral("def"));
    QCOMPARE(typing->text(), QStringLiteral("abcdef"));
    QVERIFY(field("txtUser")->text().isEmpty());
}

void TestProxyAuthDialog::screenReaderNamesEveryControlAndHearsTheQuestion()
{
    // Asked with Basic so that the description must hold the warning as well as the proxy's
    // address.
    m_dialog->ask(question(QString(), true));
    QAccessibleInterface *dialog = QAccessible::queryAccessibleInterface(m_dialog.get());
    QVERIFY(dialog);
    QCOMPARE(dialog->text(QAccessible::Name), QStringLiteral("Proxy authentication"));
    const QString description = dialog->text(QAccessible::Description);
    QVERIFY2(description.contains("127.0.0.1:3128") && description.contains("readable"), qPrintable(description));

    // Same order as the names below, which are matched by index. A control that is not found is
    // null here and fails in the loop under its expected name.
    const QList<QWidget *> controls{field("txtUser"), field("txtPassword"),
                                    m_dialog->findChild<QCheckBox *>("chkRemember"),
                                    m_dialog->findChild<QPushButton *>("cmdLogIn"),
                                    m_dialog->findChild<QPushButton *>("cmdCancel")};
    const QStringList names{"User", "Password", "Remember in the keyring", "Log in", "Cancel"};
    for (qsizetype i = 0; i < controls.size(); ++i) {
        QVERIFY2(controls[i], qPrintable(names[i]));
        QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(controls[i]);
        QCOMPARE(accessible->text(QAccessible::Name), names[i]);
    }

    // Announced as an alert when a screen reader listens: a dialog shown
    // without activation is not announced by the focus moving to it.
    m_dialog->withdraw();
    // Accessibility may have to be switched on for events to be sent at all. The list starts
    // empty, and the skip comes before the handler is installed, so it leaves nothing to undo.
    alerted.clear();
    QAccessible::setActive(true);
    if (!QAccessible::isActive())
        QSKIP("this platform has no accessibility bridge to hear the announcement with");
    // Installed around ask() alone, so only its own events are recorded. The alert must therefore
    // be raised before ask() returns.
    QAccessible::installUpdateHandler(recordAlerts);
    m_dialog->ask(question());
    QAccessible::installUpdateHandler(nullptr);
    QVERIFY(alerted.contains(m_dialog.get()));
}

void TestProxyAuthDialog::keyringUnavailableDisablesRemember()
{
    auto *remember = m_dialog->findChild<QCheckBox *>("chkRemember");
    QVERIFY(remember->isEnabled());
    // Set before the question, and must still hold once ask() has set up the dialog.
    m_dialog->setKeyringAvailable(false, QStringLiteral("no Secret Service answers on the session bus"));
    m_dialog->ask(question(QStringLiteral("alice")));
    QVERIFY(!remember->isEnabled());
    QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(remember);
    // The reason is in the accessible description, so a screen reader user learns why the box is
    // disabled.
    QVERIFY2(accessible->text(QAccessible::Description).contains("no Secret Service answers"),
             qPrintable(accessible->text(QAccessible::Description)));

    // Even when clicked at, a disabled box remembers nothing.
    QSignalSpy answered(m_dialog.get(), &ProxyAuthDialog::answered);
    QTest::mouseClick(remember, Qt::LeftButton);
    QTest::keyClicks(field("txtPassword"), QStringLiteral("x"));
    m_dialog->accept();
    // Checked without waiting: accept() must emit the answer before it returns.
    QCOMPARE(answered.size(), 1);
    QCOMPARE(answered[0][2].toBool(), false);
}

// Creates the QApplication that widgets need. The moc file is included because the class with
// Q_OBJECT is defined in this source file and not in a header.
QTEST_MAIN(TestProxyAuthDialog)
#include "tst_proxyauthdialog.moc"
