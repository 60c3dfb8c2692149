// The main window as a user drives it: fields, buttons and focus, with the
// tunnel session behind it on real loopback sockets. Proxies here are plain
// listeners on 127.0.0.1 that only record who connects and forward nothing,
// except for one run through tinyproxy, which may connect to loopback only.
#include "DestinationServer.h"
#include "FlatButton.h"
#include "ClientOwner.h"
#include "FrmMain.h"
#include "KeepingClient.h"
#include "LoopbackListener.h"
#include "LoopbackSocket.h"
#include "OtherUserClient.h"
#include "Payload.h"
#include "PictureBox.h"
#include "PosixEventSocket.h"
#include "PosixListener.h"
#include "SessionHarness.h"
#include "TinyproxyFixture.h"
#include "TrafficLog.h"
#include "TunnelMessages.h"
#include "TunnelSession.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QScreen>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <cerrno>
#include <memory>

namespace {

constexpr int Wait = 5000;
// How long nothing must happen before a test believes nothing will.
constexpr int Quiet = 300;

const QStringList FieldNames{"txtProxy", "txtProxyPort", "txtDest", "txtDestPort", "txtListen"};

} // namespace

class TestFrmMain : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void freshStart();
    void geometry_data();
    void geometry();
    void tabChain_data();
    void tabChain();
    void connectWithEmptyFieldsListens();
    void connectDisconnectConnect();
    void proxyEditTakesEffectAtNextClient_data();
    void proxyEditTakesEffectAtNextClient();
    void typedSettingsCarryARealClientThroughTinyproxy();
    void badListenPort_data();
    void badListenPort();
    void logWriteFailureAndRecoveryAreToldOnce();
    void repeatedMessageKeepsOneWindow();
    void repeatedMessageTakesTheFocus();
    void logPlaceIsToldOnce_data();
    void logPlaceIsToldOnce();
    void logRemovedRepeatedlyKeepsOneWindow();
    void hoverColourOnEnabledButtonOnly();
    void screenReaderNamesEveryControl_data();
    void screenReaderNamesEveryControl();
    void screenReaderHearsAFrame();
    void pressMovesTheFocusToTheEnabledButton_data();
    void pressMovesTheFocusToTheEnabledButton();
    void returnInAFieldPressesNothing();
    void focusedButtonShowsItsCaptionUnderlined();
    void pasteKeepsTheFirstLine_data();
    void pasteKeepsTheFirstLine();
    void pastedHeaderLineNeverReachesTheProxy_data();
    void pastedHeaderLineNeverReachesTheProxy();
    void cannotBeResized();
    void closingTheWindowEndsTheProgram();
    void clientOfAnotherUserIsRefusedAndToldOnce();
    void clientWithoutOwnerIsRefusedAndToldWhy();

private:
    QLineEdit *field(const QString &name) const { return m_window->findChild<QLineEdit *>(name); }
    FlatButton *connectButton() const { return m_window->findChild<FlatButton *>("cmdConnect"); }
    FlatButton *disconnectButton() const { return m_window->findChild<FlatButton *>("cmdDisconnect"); }
    // Every message on screen, whoever owns it.
    static QList<QMessageBox *> messages();
    // The one message on screen whose text holds the given text, or null.
    static QMessageBox *messageContaining(const QString &text);
    // Messages on screen that tell of a refused client.
    static int refusalsShown();
    void press(FlatButton *button) const { QTest::mouseClick(button, Qt::LeftButton); }
    bool isReady() const { return connectButton()->isEnabled() && !disconnectButton()->isEnabled(); }
    bool isRunning() const { return !connectButton()->isEnabled() && disconnectButton()->isEnabled(); }
    // Connects a client to the local port; true once the session has greeted it.
    bool isGreetedOn(quint16 port, std::unique_ptr<KeepingClient> *keep = nullptr) const;
    bool refuses(quint16 port) const;
    // Replaces the window with one handed a log into the given file (empty:
    // the program's own log) and a session, both of which the test keeps hold
    // of (m_log, m_session); the window owns them.
    void showWindowWithParts(const QString &logPath = QString());
    void showWindow(FrmMain::Parts parts);
    // Fields for the proxy and a listen port that was free a moment ago; Connect.
    quint16 connectThrough(quint16 proxyPort);

    std::unique_ptr<FrmMain> m_window;
    TrafficLog *m_log = nullptr;
    TunnelSession *m_session = nullptr;
};

void TestFrmMain::init()
{
    // The program's own window, with the parts it makes itself.
    showWindow({});
}

void TestFrmMain::cleanup()
{
    m_window.reset();
    m_log = nullptr;
    m_session = nullptr;
}

void TestFrmMain::showWindow(FrmMain::Parts parts)
{
    m_window.reset();
    m_window = std::make_unique<FrmMain>(std::move(parts));
    m_window->show();
    QVERIFY(QTest::qWaitForWindowActive(m_window.get()));
}

void TestFrmMain::showWindowWithParts(const QString &logPath)
{
    FrmMain::Parts parts;
    if (!logPath.isEmpty())
        parts.log = std::make_unique<TrafficLog>(logPath);
    parts.session = [this](const TunnelSettings &settings, TunnelLogSink *log) {
        auto session = std::make_unique<TunnelSession>(settings, log);
        m_session = session.get();
        m_log = dynamic_cast<TrafficLog *>(log);
        return session;
    };
    showWindow(std::move(parts));
    QVERIFY(m_session && m_log);
    if (!logPath.isEmpty())
        QCOMPARE(m_log->filePath(), logPath);
    QCOMPARE(m_log->parent(), m_window.get());
    QCOMPARE(m_session->parent(), m_window.get());
}

bool TestFrmMain::isGreetedOn(quint16 port, std::unique_ptr<KeepingClient> *keep) const
{
    auto client = std::make_unique<KeepingClient>(port);
    const QByteArray greeting = TunnelMessages::greetingText();
    // Until the whole greeting is there, or the connection has gone.
    (void)QTest::qWaitFor(
        [&] {
            return client->received.size() >= greeting.size()
                   || client->socket.state() == QAbstractSocket::UnconnectedState;
        },
        Wait);
    const bool greeted = client->received.startsWith(greeting);
    if (keep)
        *keep = std::move(client);
    return greeted;
}

QList<QMessageBox *> TestFrmMain::messages()
{
    QList<QMessageBox *> shown;
    for (QWidget *widget : QApplication::topLevelWidgets())
        if (auto *box = qobject_cast<QMessageBox *>(widget); box && box->isVisible())
            shown << box;
    return shown;
}

QMessageBox *TestFrmMain::messageContaining(const QString &text)
{
    QMessageBox *found = nullptr;
    for (QMessageBox *box : messages()) {
        if (!box->text().contains(text))
            continue;
        if (found)
            return nullptr;
        found = box;
    }
    return found;
}

int TestFrmMain::refusalsShown()
{
    int shown = 0;
    for (QMessageBox *box : messages())
        shown += box->text().contains("was refused") ? 1 : 0;
    return shown;
}

bool TestFrmMain::refuses(quint16 port) const
{
    QTcpSocket probe;
    QSignalSpy failed(&probe, &QTcpSocket::errorOccurred);
    probe.connectToHost(QHostAddress::LocalHost, port);
    return failed.wait(Wait) && probe.error() == QAbstractSocket::ConnectionRefusedError;
}

void TestFrmMain::freshStart()
{
    QCOMPARE(m_window->windowTitle(), QStringLiteral("Quorvel 1.5 by vo7"));
    QCOMPARE(m_window->objectName(), QStringLiteral("frmMain"));
    const QStringList defaults{"", "8080", "", "", "1080"};
    for (qsizetype i = 0; i < FieldNames.size(); ++i) {
        QVERIFY2(field(FieldNames[i]), qPrintable(FieldNames[i]));
        QCOMPARE(field(FieldNames[i])->text(), defaults[i]);
    }
    QVERIFY(isReady());
    QTRY_COMPARE_WITH_TIMEOUT(QApplication::focusWidget(), field("txtProxy"), Wait);

    // Any text, of any length, goes in as typed: no mask, filter or limit.
    const QString longText = QString(70000, QLatin1Char('x')) + QStringLiteral(" -1e9 \u00e9");
    for (const QString &name : FieldNames) {
        field(name)->setText(longText);
        QCOMPARE(field(name)->text(), longText);
    }

    const QFontInfo font(m_window->font());
    QVERIFY2(QStringList({"Verdana", "DejaVu Sans"}).contains(font.family()), qPrintable(font.family()));
    QCOMPARE(m_window->font().pointSizeF(), 8.25);
    QCOMPARE(m_window->font().weight(), QFont::Normal);
    QCOMPARE(connectButton()->font(), m_window->font());
    QCOMPARE(disconnectButton()->font(), m_window->font());

    const QList<QSize> iconSizes = m_window->windowIcon().availableSizes();
    QVERIFY(iconSizes.contains(QSize(16, 16)));
    QVERIFY(iconSizes.contains(QSize(32, 32)));
    QCOMPARE(m_window->findChild<PictureBox *>("Image1")->picture().size(), QSize(31, 191));

    const QString credit = m_window->findChild<QStatusBar *>("SB")->findChild<QLabel *>()->text();
    QVERIFY2(credit.contains("vo7") && credit.contains("example.com"), qPrintable(credit));

    const QPoint offCentre = m_window->geometry().center() - m_window->screen()->availableGeometry().center();
    QVERIFY2(offCentre.manhattanLength() <= 2, "the window is not centred on the screen");
}

void TestFrmMain::geometry_data()
{
    QTest::addColumn<QString>("parentName");
    QTest::addColumn<QRect>("expected");

    // Pixels at 96 dots per inch, relative to the parent; the caption-less
    // frames start 6 pixels above the client area.
    const struct {
        const char *name;
        const char *parent;
        QRect rect;
    } rows[] = {
        {"Label3", "frmMain", {56, 26, 145, 17}},        {"Label4", "frmMain", {320, 26, 41, 17}},
        {"txtProxy", "frmMain", {56, 40, 257, 19}},      {"txtProxyPort", "frmMain", {320, 40, 41, 19}},
        {"Label5", "frmMain", {56, 66, 145, 17}},        {"Label6", "frmMain", {320, 66, 41, 17}},
        {"txtDest", "frmMain", {56, 80, 257, 19}},       {"txtDestPort", "frmMain", {320, 80, 41, 19}},
        {"Label7", "frmMain", {216, 106, 105, 17}},      {"txtListen", "frmMain", {320, 104, 41, 19}},
        {"frmOPTIONS", "frmMain", {56, 120, 305, 73}},   {"cmdConnect", "frmOPTIONS", {79, 40, 73, 25}},
        {"cmdDisconnect", "frmOPTIONS", {159, 40, 73, 25}}, {"Frame1", "frmMain", {0, -6, 36, 202}},
        {"Image1", "Frame1", {2, 8, 31, 191}},           {"Frame3", "frmMain", {37, -6, 352, 25}},
        {"SB", "frmMain", {0, 195, 390, 17}},
    };
    for (const auto &row : rows)
        QTest::newRow(row.name) << QString::fromLatin1(row.parent) << row.rect;
}

void TestFrmMain::geometry()
{
    QCOMPARE(m_window->logicalDpiX(), 96);
    QCOMPARE(m_window->logicalDpiY(), 96);
    QFETCH(QString, parentName);
    QFETCH(QRect, expected);
    const QWidget *element = m_window->findChild<QWidget *>(QString::fromLatin1(QTest::currentDataTag()));
    QVERIFY(element);
    QCOMPARE(element->parentWidget()->objectName(), parentName);
    QCOMPARE(element->geometry(), expected);
    QVERIFY(element->isVisible());
}

void TestFrmMain::tabChain_data()
{
    QTest::addColumn<bool>("connectEnabled");
    QTest::addColumn<bool>("disconnectEnabled");
    QTest::addColumn<QStringList>("chain");

    const QStringList fields = FieldNames;
    // A disabled button takes no focus, so Tab passes over it.
    QTest::newRow("Ready") << true << false << fields + QStringList{"cmdConnect", "txtProxy"};
    QTest::newRow("Running") << false << true << fields + QStringList{"cmdDisconnect", "txtProxy"};
    QTest::newRow("both buttons enabled")
        << true << true << fields + QStringList{"cmdConnect", "cmdDisconnect", "txtProxy"};
}

void TestFrmMain::tabChain()
{
    QFETCH(bool, connectEnabled);
    QFETCH(bool, disconnectEnabled);
    QFETCH(QStringList, chain);
    connectButton()->setEnabled(connectEnabled);
    disconnectButton()->setEnabled(disconnectEnabled);
    QTRY_COMPARE_WITH_TIMEOUT(QApplication::focusWidget(), field("txtProxy"), Wait);

    QStringList visited{QApplication::focusWidget()->objectName()};
    for (qsizetype i = 1; i < chain.size(); ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        visited << QApplication::focusWidget()->objectName();
    }
    QCOMPARE(visited, chain);

    // And backwards from the first field to the last button that takes the focus.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
    QCOMPARE(QApplication::focusWidget()->objectName(), chain[chain.size() - 2]);
}

void TestFrmMain::connectWithEmptyFieldsListens()
{
    const quint16 port = LoopbackListener::unusedPort();
    QVERIFY(port);
    field("txtListen")->setText(QString::number(port));
    QVERIFY(field("txtProxy")->text().isEmpty());
    QVERIFY(field("txtDest")->text().isEmpty());
    press(connectButton());
    QVERIFY(isRunning());
    QVERIFY(isGreetedOn(port));
    QVERIFY(messages().isEmpty());
}

void TestFrmMain::connectDisconnectConnect()
{
    const quint16 first = LoopbackListener::unusedPort();
    const quint16 second = LoopbackListener::unusedPort();
    QVERIFY(first && second && first != second);

    field("txtListen")->setText(QString::number(first));
    press(connectButton());
    std::unique_ptr<KeepingClient> client;
    QVERIFY(isGreetedOn(first, &client));

    press(disconnectButton());
    QVERIFY(isReady());
    // Both connections are dropped and nothing listens any more.
    QTRY_COMPARE_WITH_TIMEOUT(client->socket.state(), QAbstractSocket::UnconnectedState, Wait);
    QVERIFY(refuses(first));

    field("txtListen")->setText(QString::number(second));
    press(connectButton());
    QVERIFY(isRunning());
    QVERIFY(isGreetedOn(second));
    QVERIFY(refuses(first));
}

void TestFrmMain::proxyEditTakesEffectAtNextClient_data()
{
    QTest::addColumn<QString>("editedField");
    QTest::addColumn<QString>("newText");
    QTest::addColumn<bool>("secondProxyExpected");

    // "%2" stands for the second proxy's port, known only when the test runs.
    QTest::newRow("proxy port to the second proxy") << "txtProxyPort" << "%2" << true;
    QTest::newRow("proxy host emptied") << "txtProxy" << "" << false;
}

void TestFrmMain::proxyEditTakesEffectAtNextClient()
{
    QFETCH(QString, editedField);
    QFETCH(QString, newText);
    QFETCH(bool, secondProxyExpected);

    QTcpServer firstProxy;
    QTcpServer secondProxy;
    QVERIFY(firstProxy.listen(QHostAddress::LocalHost, 0));
    QVERIFY(secondProxy.listen(QHostAddress::LocalHost, 0));
    const quint16 listenPort = LoopbackListener::unusedPort();
    QVERIFY(listenPort);
    field("txtProxy")->setText("127.0.0.1");
    field("txtProxyPort")->setText(QString::number(firstProxy.serverPort()));
    field("txtDest")->setText("127.0.0.1");
    field("txtDestPort")->setText("9");
    field("txtListen")->setText(QString::number(listenPort));
    press(connectButton());

    std::unique_ptr<KeepingClient> first;
    QVERIFY(isGreetedOn(listenPort, &first));
    QTRY_VERIFY_WITH_TIMEOUT(firstProxy.hasPendingConnections(), Wait);
    QTcpSocket *tunnel = firstProxy.nextPendingConnection();
    const QByteArray request = TunnelMessages::connectRequestText("127.0.0.1", "9");
    QTRY_VERIFY_WITH_TIMEOUT(tunnel->bytesAvailable() >= request.size(), Wait);
    QCOMPARE(tunnel->readAll(), request);

    // Edited while the first client is served: that client keeps its tunnel.
    field(editedField)->setText(QString(newText).replace("%2", QString::number(secondProxy.serverPort())));
    const QByteArray answer = "HTTP/1.0 200 Connection established\r\n\r\n";
    tunnel->write(answer);
    QTRY_VERIFY_WITH_TIMEOUT(first->received.endsWith(answer), Wait);

    // The proxy side closes: the session listens again by itself, and the next
    // client is the first to be sent to the edited proxy.
    tunnel->disconnectFromHost();
    QTRY_COMPARE_WITH_TIMEOUT(first->socket.state(), QAbstractSocket::UnconnectedState, Wait);
    QVERIFY(isRunning());
    std::unique_ptr<KeepingClient> second;
    QVERIFY(isGreetedOn(listenPort, &second));
    if (secondProxyExpected) {
        QTRY_VERIFY_WITH_TIMEOUT(secondProxy.hasPendingConnections(), Wait);
    } else {
        // An empty host cannot be reached: the client hears of the error.
        QTRY_VERIFY_WITH_TIMEOUT(second->received.size() > TunnelMessages::greetingText().size()
                                     && second->received.endsWith("\r\n"),
                                 Wait);
        QTest::qWait(Quiet);
        QVERIFY(!secondProxy.hasPendingConnections());
    }
    QTest::qWait(Quiet);
    QVERIFY(!firstProxy.hasPendingConnections());
}

void TestFrmMain::typedSettingsCarryARealClientThroughTinyproxy()
{
    TinyproxyFixture proxy;
    QUORVEL_START_TINYPROXY(proxy);
    DestinationServer destination(DestinationServer::Mode::Echo);
    QVERIFY(destination.isListening());
    const quint16 listenPort = LoopbackListener::unusedPort();
    QVERIFY(listenPort);

    const QStringList typed{"127.0.0.1", QString::number(proxy.port()), "127.0.0.1",
                            QString::number(destination.port()), QString::number(listenPort)};
    for (qsizetype i = 0; i < FieldNames.size(); ++i) {
        QLineEdit *edit = field(FieldNames[i]);
        edit->selectAll();
        QTest::keyClicks(edit, typed[i]);
        QCOMPARE(edit->text(), typed[i]);
    }
    press(connectButton());

    std::unique_ptr<KeepingClient> client;
    QVERIFY(isGreetedOn(listenPort, &client));
    // tinyproxy's own answer comes first, unchanged, then the tunnel is open.
    const QByteArray established = "HTTP/1.0 200 Connection established\r\n";
    QTRY_VERIFY2_WITH_TIMEOUT(client->received.contains("\r\n\r\n"), qPrintable(proxy.log()), Wait);
    QVERIFY2(client->received.mid(TunnelMessages::greetingText().size()).startsWith(established),
             client->received.constData());
    const QByteArray payload = Payload::allByteValues();
    const qsizetype before = client->received.size();
    client->socket.write(payload);
    QTRY_COMPARE_WITH_TIMEOUT(client->received.size(), before + payload.size(), Wait);
    QCOMPARE(client->received.mid(before), payload);
    QCOMPARE(destination.received(), payload);
}

void TestFrmMain::badListenPort_data()
{
    QTest::addColumn<QString>("portText");

    QTest::newRow("letters") << "abc";
    QTest::newRow("empty") << "";
    QTest::newRow("out of range") << "70000";
    QTest::newRow("zero") << "0";
    // "%inuse" stands for a port that the test itself holds.
    QTest::newRow("in use") << "%inuse";
}

void TestFrmMain::badListenPort()
{
    QFETCH(QString, portText);
    QTcpServer holder;
    if (portText == "%inuse") {
        QVERIFY(holder.listen(QHostAddress::LocalHost, 0));
        portText = QString::number(holder.serverPort());
    }
    showWindowWithParts();
    QSignalSpy failed(m_session, &TunnelSession::listeningFailed);

    field("txtListen")->setText(portText);
    press(connectButton());

    // The press has returned: the message is up and does not block the window.
    QCOMPARE(failed.size(), 1);
    const QString reason = failed.at(0).at(1).toString();
    QVERIFY(!reason.isEmpty());
    const QList<QMessageBox *> shown = messages();
    QCOMPARE(shown.size(), 1);
    QVERIFY(shown[0]->isVisible());
    QVERIFY(!shown[0]->isModal());
    QCOMPARE(shown[0]->windowModality(), Qt::NonModal);
    QVERIFY2(shown[0]->text().contains('"' + portText + '"') && shown[0]->text().contains(reason),
             qPrintable(shown[0]->text()));
    QVERIFY(isReady());
    // The window's focus went back to the button that can be pressed again.
    QCOMPARE(m_window->focusWidget(), connectButton());

    // Connect can be pressed again at once, and a good port then works.
    const quint16 port = LoopbackListener::unusedPort();
    field("txtListen")->setText(QString::number(port));
    press(connectButton());
    QVERIFY(isRunning());
    QVERIFY(isGreetedOn(port));
}

// A "debug.log" that cannot be written is told once per streak of failures,
// and so is its end, without stopping anything.
void TestFrmMain::logWriteFailureAndRecoveryAreToldOnce()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath("not yet/debug.log");
    showWindowWithParts(path);

    m_log->tunnelStarted();
    m_log->tunnelStopped();
    QList<QMessageBox *> shown = messages();
    QCOMPARE(shown.size(), 1);
    QCOMPARE(shown[0]->icon(), QMessageBox::Warning);
    QVERIFY(!shown[0]->isModal());
    QVERIFY2(shown[0]->text().contains(path), qPrintable(shown[0]->text()));

    QVERIFY(QDir(dir.path()).mkdir("not yet"));
    m_log->tunnelStarted();
    m_log->tunnelStopped();
    // The recovery; where the file is was not told, as Connect was not pressed
    // (logPlaceIsToldOnce).
    QCOMPARE(messages().size(), 2);
    QMessageBox *recovered = messageContaining("written again");
    QVERIFY(recovered);
    QCOMPARE(recovered->icon(), QMessageBox::Information);
    QVERIFY2(recovered->text().contains(path), qPrintable(recovered->text()));
}

void TestFrmMain::logPlaceIsToldOnce_data()
{
    QTest::addColumn<bool>("heldByAnotherRun");
    QTest::newRow("debug.log held by another run") << true;
    QTest::newRow("not beside the program") << false;
}

// Where the log goes, when it is not the debug.log beside the program, is told
// when Connect is pressed, with the file's full path, before any tunnel and
// not again at later moments or presses. That another run holds the file can
// only be found at the first write, so the numbered name is told then.
void TestFrmMain::logPlaceIsToldOnce()
{
    QFETCH(bool, heldByAnotherRun);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath("debug.log");
    TrafficLog otherRun(path);
    if (heldByAnotherRun)
        otherRun.tunnelStarted();
    showWindowWithParts(path);
    field("txtListen")->setText(QString::number(LoopbackListener::unusedPort()));
    QVERIFY(messages().isEmpty());

    press(connectButton());
    QVERIFY(isRunning());
    QList<QMessageBox *> shown = messages();
    QCOMPARE(shown.size(), 1);
    QCOMPARE(shown[0]->icon(), QMessageBox::Information);
    QVERIFY2(QDir::isAbsolutePath(path) && shown[0]->text().contains("is written into \"" + path + '"'),
             qPrintable(shown[0]->text()));

    m_log->clientAccepted("localhost", "127.0.0.1", 1);
    m_log->tunnelStarted();
    for (int i = 0; i < 100; ++i)
        m_log->clientData("x");
    press(disconnectButton());
    press(connectButton());
    shown = messages();
    QCOMPARE(shown.size(), 1);
    QVERIFY(shown[0]->informativeText().isEmpty());
    const QString text = shown[0]->text();
    if (heldByAnotherRun) {
        QVERIFY2(text.contains('"' + dir.filePath("debug-2.log") + '"') && text.contains('"' + path + '"'),
                 qPrintable(text));
        QCOMPARE(m_log->filePath(), dir.filePath("debug-2.log"));
    } else {
        QVERIFY2(text.contains('"' + path + '"'), qPrintable(text));
    }
}

// The log file removed from outside 400 times while the tunnel runs: one
// window tells it, with the count, and the relay's log goes on.
void TestFrmMain::logRemovedRepeatedlyKeepsOneWindow()
{
    constexpr int Repeats = 400;
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath("debug.log");
    showWindowWithParts(path);
    TrafficLog *log = m_log;
    log->setCheckInterval(std::chrono::milliseconds(0));
    log->tunnelStarted();
    const qsizetype windowsBefore = QApplication::topLevelWidgets().size();
    for (int i = 0; i < Repeats; ++i) {
        QVERIFY(QFile::remove(path));
        log->clientData("chunk " + QByteArray::number(i));
    }
    QCOMPARE(QApplication::topLevelWidgets().size(), windowsBefore + 1);
    QMessageBox *anew = messageContaining("written anew");
    QVERIFY(anew);
    QCOMPARE(anew->informativeText(), QStringLiteral("(400 times)"));
    QCOMPARE(Payload::fileContent(path), QByteArray("CLIENT> chunk 399\r\n"));
}

// Connect pressed 400 times with a port that cannot be listened on: one
// window, updated and counted, however often it is told; once closed, the
// next failure opens a new one that counts afresh.
void TestFrmMain::repeatedMessageKeepsOneWindow()
{
    constexpr int Repeats = 400;
    const qsizetype windowsBefore = QApplication::topLevelWidgets().size();
    field("txtListen")->setText("abc");
    for (int i = 0; i < Repeats; ++i) {
        press(connectButton());
        QVERIFY(isReady());
    }
    QList<QMessageBox *> shown = messages();
    QCOMPARE(shown.size(), 1);
    QCOMPARE(QApplication::topLevelWidgets().size(), windowsBefore + 1);
    QVERIFY(!shown[0]->isModal());
    QVERIFY2(shown[0]->text().contains("\"abc\""), qPrintable(shown[0]->text()));
    QCOMPARE(shown[0]->informativeText(), QStringLiteral("(400 times)"));

    // The text is the latest one's, and a different text is counted afresh:
    // "70000" was tried once, not 401 times.
    field("txtListen")->setText("70000");
    press(connectButton());
    QCOMPARE(messages().size(), 1);
    QVERIFY2(shown[0]->text().contains("\"70000\""), qPrintable(shown[0]->text()));
    QVERIFY(shown[0]->informativeText().isEmpty());
    press(connectButton());
    QCOMPARE(messages().size(), 1);
    QCOMPARE(shown[0]->informativeText(), QStringLiteral("(2 times)"));

    QPointer<QMessageBox> closed = shown[0];
    closed->close();
    QTRY_VERIFY_WITH_TIMEOUT(!closed, Wait);
    QVERIFY(messages().isEmpty());
    press(connectButton());
    shown = messages();
    QCOMPARE(shown.size(), 1);
    QVERIFY(shown[0]->informativeText().isEmpty());
    QCOMPARE(QApplication::topLevelWidgets().size(), windowsBefore + 1);
}

// A message told again takes the focus, its OK button, as it did when new:
// Connect pressed again on a port that cannot be listened on is heard by a
// screen reader, and Return or Space closes the message.
void TestFrmMain::repeatedMessageTakesTheFocus()
{
    field("txtListen")->setText("abc");
    press(connectButton());
    const QList<QMessageBox *> shown = messages();
    QCOMPARE(shown.size(), 1);
    QAbstractButton *ok = shown[0]->button(QMessageBox::Ok);
    QVERIFY(ok);
    QTRY_COMPARE_WITH_TIMEOUT(QApplication::focusWidget(), ok, Wait);

    // Back in the window, the user presses Connect again.
    m_window->activateWindow();
    QTRY_COMPARE_WITH_TIMEOUT(QApplication::activeWindow(), m_window.get(), Wait);
    QCOMPARE(QApplication::focusWidget(), connectButton());
    press(connectButton());
    QCOMPARE(messages().size(), 1);
    QCOMPARE(shown[0]->informativeText(), QStringLiteral("(2 times)"));
    QTRY_COMPARE_WITH_TIMEOUT(QApplication::activeWindow(), shown[0], Wait);
    QCOMPARE(QApplication::focusWidget(), ok);

    QTest::keyClick(ok, Qt::Key_Space);
    QTRY_VERIFY_WITH_TIMEOUT(messages().isEmpty(), Wait);
}

void TestFrmMain::hoverColourOnEnabledButtonOnly()
{
    const auto hasHoverBlue = [](FlatButton *button) {
        const QImage image = button->grab().toImage();
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                if (image.pixel(x, y) == qRgb(0, 0, 255))
                    return true;
        return false;
    };
    QVERIFY(!hasHoverBlue(connectButton()));

    QTest::mouseMove(connectButton());
    QTRY_VERIFY_WITH_TIMEOUT(connectButton()->underMouse(), Wait);
    QVERIFY(hasHoverBlue(connectButton()));

    QTest::mouseMove(disconnectButton());
    QTRY_VERIFY_WITH_TIMEOUT(disconnectButton()->underMouse(), Wait);
    QVERIFY(!hasHoverBlue(disconnectButton()));
    QVERIFY(!hasHoverBlue(connectButton()));
}

void TestFrmMain::screenReaderNamesEveryControl_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QAccessible::Role>("role");
    QTest::addColumn<QString>("label");

    QTest::newRow("txtProxy") << "Proxy host" << QAccessible::EditableText << "Label3";
    QTest::newRow("txtProxyPort") << "Proxy port" << QAccessible::EditableText << "Label4";
    QTest::newRow("txtDest") << "Destination host" << QAccessible::EditableText << "Label5";
    QTest::newRow("txtDestPort") << "Destination port" << QAccessible::EditableText << "Label6";
    QTest::newRow("txtListen") << "Listen port" << QAccessible::EditableText << "Label7";
    QTest::newRow("cmdConnect") << "Connect" << QAccessible::Button << "";
    QTest::newRow("cmdDisconnect") << "Disconnect" << QAccessible::Button << "";
}

// What a screen reader is told about each control: its name and kind, and for
// a field the label that stands before it on screen.
void TestFrmMain::screenReaderNamesEveryControl()
{
    QFETCH(QString, name);
    QFETCH(QAccessible::Role, role);
    QFETCH(QString, label);
    QWidget *control = m_window->findChild<QWidget *>(QString::fromLatin1(QTest::currentDataTag()));
    QVERIFY(control);
    QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(control);
    QVERIFY(accessible && accessible->isValid());
    QCOMPARE(accessible->text(QAccessible::Name), name);
    QCOMPARE(accessible->role(), role);
    QCOMPARE(bool(accessible->state().disabled), !control->isEnabled());
    if (label.isEmpty())
        return;

    auto *labelWidget = m_window->findChild<QLabel *>(label);
    QVERIFY(labelWidget);
    QCOMPARE(labelWidget->buddy(), control);
    const auto relations = accessible->relations(QAccessible::Label);
    QCOMPARE(relations.size(), 1);
    QCOMPARE(relations[0].first->object(), labelWidget);
    QCOMPARE(relations[0].first->text(QAccessible::Name), labelWidget->text());
}

// The window itself is a frame with its title, as a main window is, not a
// filler that a screen reader passes over.
void TestFrmMain::screenReaderHearsAFrame()
{
    QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(m_window.get());
    QVERIFY(accessible && accessible->isValid());
    QCOMPARE(accessible->role(), QAccessible::Window);
    QCOMPARE(accessible->text(QAccessible::Name), m_window->windowTitle());
    QCOMPARE(accessible->object(), m_window.get());
    // Its controls are still its children, each with its own interface.
    QAccessibleInterface *connect = QAccessible::queryAccessibleInterface(connectButton());
    QVERIFY(connect);
    QAccessibleInterface *up = connect;
    while (up && up->object() != m_window.get())
        up = up->parent();
    QCOMPARE(up, accessible);
}

void TestFrmMain::pressMovesTheFocusToTheEnabledButton_data()
{
    QTest::addColumn<int>("key"); // 0: a mouse click
    QTest::newRow("mouse") << 0;
    QTest::newRow("Space") << int(Qt::Key_Space);
    QTest::newRow("Return") << int(Qt::Key_Return);
    QTest::newRow("Enter") << int(Qt::Key_Enter);
}

// Connect and Disconnect, pressed one way or the other, each hand the focus to
// the button that has just become enabled; a stray keystroke after the press
// lands there and changes no field.
void TestFrmMain::pressMovesTheFocusToTheEnabledButton()
{
    QFETCH(int, key);
    const quint16 port = LoopbackListener::unusedPort();
    QVERIFY(port);
    field("txtListen")->setText(QString::number(port));
    field("txtProxy")->setText("proxy.invalid");
    const auto pressFocused = [key](FlatButton *button) {
        if (key == 0) {
            QTest::mouseClick(button, Qt::LeftButton);
            return;
        }
        button->setFocus();
        QTRY_COMPARE_WITH_TIMEOUT(QApplication::focusWidget(), button, Wait);
        QTest::keyClick(button, Qt::Key(key), key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier);
    };

    pressFocused(connectButton());
    QVERIFY(isRunning());
    QCOMPARE(QApplication::focusWidget(), disconnectButton());
    QVERIFY(isGreetedOn(port));
    QTest::keyClicks(QApplication::focusWidget(), "x");
    QCOMPARE(field("txtProxy")->text(), QStringLiteral("proxy.invalid"));

    pressFocused(disconnectButton());
    QVERIFY(isReady());
    QCOMPARE(QApplication::focusWidget(), connectButton());
    QVERIFY(refuses(port));
    QTest::keyClicks(QApplication::focusWidget(), "y");
    QCOMPARE(field("txtProxy")->text(), QStringLiteral("proxy.invalid"));
    QVERIFY(isReady());
}

void TestFrmMain::returnInAFieldPressesNothing()
{
    for (const QString &name : FieldNames) {
        field(name)->setFocus();
        QTRY_COMPARE_WITH_TIMEOUT(QApplication::focusWidget(), field(name), Wait);
        QTest::keyClick(field(name), Qt::Key_Return);
        QTest::keyClick(field(name), Qt::Key_Enter, Qt::KeypadModifier);
        QVERIFY2(isReady(), qPrintable(name));
    }
    QVERIFY(messages().isEmpty());
}

// A focused button shows it by its caption, underlined, not by a rectangle:
// what changes with the focus is one thin horizontal line under the caption.
void TestFrmMain::focusedButtonShowsItsCaptionUnderlined()
{
    FlatButton *button = connectButton();
    field("txtProxy")->setFocus();
    QTRY_VERIFY_WITH_TIMEOUT(!button->hasFocus(), Wait);
    const QImage unfocused = button->grab().toImage();
    button->setFocus();
    QTRY_VERIFY_WITH_TIMEOUT(button->hasFocus(), Wait);
    const QImage focused = button->grab().toImage();
    QCOMPARE(focused.size(), unfocused.size());

    QRect changed;
    for (int y = 0; y < focused.height(); ++y)
        for (int x = 0; x < focused.width(); ++x)
            if (focused.pixel(x, y) != unfocused.pixel(x, y))
                changed |= QRect(x, y, 1, 1);
    QVERIFY2(!changed.isEmpty(), "the focus does not show");
    const int captionWidth = QFontMetrics(button->font()).horizontalAdvance(button->text());
    QVERIFY2(changed.height() <= 2, qPrintable(QStringLiteral("%1 rows changed").arg(changed.height())));
    QVERIFY2(changed.width() >= captionWidth / 2 && changed.width() <= captionWidth + 2,
             qPrintable(QStringLiteral("%1 of %2 pixels wide").arg(changed.width()).arg(captionWidth)));
    QVERIFY(changed.top() > button->height() / 2 && changed.bottom() < button->height() - 2);
}

void TestFrmMain::pasteKeepsTheFirstLine_data()
{
    QTest::addColumn<QString>("before");
    QTest::addColumn<int>("cursor");
    QTest::addColumn<QString>("pasted");
    QTest::addColumn<QString>("after");

    QTest::newRow("CR LF and a header line") << "" << 0 << "127.0.0.1\r\nX-Injected: 1" << "127.0.0.1";
    QTest::newRow("LF") << "" << 0 << "host.invalid\nmore" << "host.invalid";
    QTest::newRow("CR") << "" << 0 << "host.invalid\rmore" << "host.invalid";
    QTest::newRow("tab") << "" << 0 << "8080\t8081" << "8080";
    QTest::newRow("NUL") << "" << 0 << QString::fromLatin1("80\0" "80", 5) << "80";
    QTest::newRow("DEL") << "" << 0 << "80\x7f" "1" << "80";
    QTest::newRow("line separator U+2028") << "" << 0 << QString::fromUtf8("a\u2028b") << "a";
    QTest::newRow("C1 control NEL U+0085") << "" << 0 << QString::fromUtf8("a\u0085b") << "a";
    QTest::newRow("trailing line end") << "" << 0 << "127.0.0.1\r\n" << "127.0.0.1";
    QTest::newRow("into the middle of a text") << "abc" << 2 << "X\r\nY" << "abXc";
    QTest::newRow("at the end of a text") << "abc" << 3 << "\r\nY" << "abc";
    QTest::newRow("one line, kept whole") << "" << 0 << " a b\u00e9 " << " a b\u00e9 ";
}

// Pasted with Ctrl+V as a user does: of a text with line breaks or other
// control characters only the first line goes in; what stood after the cursor stays.
void TestFrmMain::pasteKeepsTheFirstLine()
{
    QFETCH(QString, before);
    QFETCH(int, cursor);
    QFETCH(QString, pasted);
    QFETCH(QString, after);
    QApplication::clipboard()->setText(pasted);
    QCOMPARE(QApplication::clipboard()->text(), pasted);
    for (const QString &name : FieldNames) {
        QLineEdit *edit = field(name);
        edit->setText(before);
        edit->setFocus();
        QTRY_COMPARE_WITH_TIMEOUT(QApplication::focusWidget(), edit, Wait);
        edit->setCursorPosition(cursor);
        QTest::keyClick(edit, Qt::Key_V, Qt::ControlModifier);
        QCOMPARE(edit->text(), after);
    }
}

void TestFrmMain::pastedHeaderLineNeverReachesTheProxy_data()
{
    QTest::addColumn<QString>("pastedField");
    QTest::addColumn<QString>("pasted");
    QTest::newRow("destination host") << "txtDest" << "127.0.0.1\r\nX-Injected: 1";
    QTest::newRow("destination port") << "txtDestPort" << "9\r\nX-Injected: 1";
}

// The pasted field holds its first line only, so the proxy gets the CONNECT
// request and the empty line, and no line of the paste.
void TestFrmMain::pastedHeaderLineNeverReachesTheProxy()
{
    QFETCH(QString, pastedField);
    QFETCH(QString, pasted);
    QTcpServer proxy;
    QVERIFY(proxy.listen(QHostAddress::LocalHost, 0));
    const quint16 listenPort = LoopbackListener::unusedPort();
    QVERIFY(listenPort);
    field("txtProxy")->setText("127.0.0.1");
    field("txtProxyPort")->setText(QString::number(proxy.serverPort()));
    field("txtDest")->setText("127.0.0.1");
    field("txtDestPort")->setText("9");
    field("txtListen")->setText(QString::number(listenPort));

    QLineEdit *edit = field(pastedField);
    edit->clear();
    QApplication::clipboard()->setText(pasted);
    edit->setFocus();
    QTRY_COMPARE_WITH_TIMEOUT(QApplication::focusWidget(), edit, Wait);
    QTest::keyClick(edit, Qt::Key_V, Qt::ControlModifier);
    press(connectButton());

    std::unique_ptr<KeepingClient> client;
    QVERIFY(isGreetedOn(listenPort, &client));
    QTRY_VERIFY_WITH_TIMEOUT(proxy.hasPendingConnections(), Wait);
    QTcpSocket *tunnel = proxy.nextPendingConnection();
    const QByteArray request = "CONNECT 127.0.0.1:9 HTTP/1.0\r\n\r\n";
    QTRY_VERIFY_WITH_TIMEOUT(tunnel->bytesAvailable() >= request.size(), Wait);
    QTest::qWait(Quiet);
    QCOMPARE(tunnel->readAll(), request);
}

void TestFrmMain::cannotBeResized()
{
    const QSize clientArea(390, 212);
    QCOMPARE(m_window->size(), clientArea);
    QCOMPARE(m_window->minimumSize(), clientArea);
    QCOMPARE(m_window->maximumSize(), clientArea);
    m_window->resize(600, 400);
    QCOMPARE(m_window->size(), clientArea);

    const Qt::WindowFlags flags = m_window->windowFlags();
    QVERIFY(flags.testFlag(Qt::WindowMinimizeButtonHint));
    QVERIFY(flags.testFlag(Qt::WindowCloseButtonHint));
    QVERIFY(!flags.testFlag(Qt::WindowMaximizeButtonHint));
}

// With a message still open, closing the window must end the event loop, not
// leave the program running behind an orphaned message.
void TestFrmMain::closingTheWindowEndsTheProgram()
{
    field("txtListen")->setText("not a port");
    press(connectButton());
    QCOMPARE(messages().size(), 1);

    QTimer::singleShot(0, m_window.get(), [this] { m_window->close(); });
    QTimer watchdog;
    watchdog.setSingleShot(true);
    connect(&watchdog, &QTimer::timeout, qApp, [] { QCoreApplication::exit(2); });
    watchdog.start(Wait);
    QCOMPARE(QApplication::exec(), 0);
}

quint16 TestFrmMain::connectThrough(quint16 proxyPort)
{
    const quint16 listenPort = LoopbackListener::unusedPort();
    field("txtProxy")->setText("127.0.0.1");
    field("txtProxyPort")->setText(QString::number(proxyPort));
    field("txtDest")->setText("127.0.0.1");
    field("txtDestPort")->setText("9");
    field("txtListen")->setText(QString::number(listenPort));
    press(connectButton());
    return listenPort;
}

// Another user of the machine connects again and again: each client is reset
// with no byte, the proxy never hears of it, the log has no entry, and the
// user is told once, in one message that does not count the attempts (each
// count would raise the window and take the focus). The user's own client
// right after is served as the first one would be.
void TestFrmMain::clientOfAnotherUserIsRefusedAndToldOnce()
{
    if (const QString why = OtherUserClient::unavailable(); !why.isEmpty())
        QSKIP(qPrintable(why));
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString logPath = dir.filePath("debug.log");
    showWindowWithParts(logPath);
    QTcpServer proxy;
    QVERIFY(proxy.listen(QHostAddress::LocalHost, 0));
    const quint16 listenPort = connectThrough(proxy.serverPort());
    QTRY_VERIFY_WITH_TIMEOUT(SessionHarness::isListenedOn(listenPort), Wait);

    for (int n = 0; n < 3; ++n) {
        OtherUserClient other;
        QString why;
        QVERIFY2(other.start(listenPort, &why), qPrintable(why));
        other.write("sent by another user\n");
        QVERIFY(other.waitForEnd(Wait));
        QVERIFY2(other.outcome() == OtherUserClient::Outcome::Reset, other.errors().constData());
        QCOMPARE(other.received(), QByteArray());
        QTRY_VERIFY_WITH_TIMEOUT(messageContaining("uid 65534"), Wait);
    }
    QTest::qWait(Quiet);
    QCOMPARE(refusalsShown(), 1);
    QMessageBox *told = messageContaining(QStringLiteral("port %1").arg(listenPort));
    QVERIFY(told);
    QVERIFY(!told->isModal());
    QCOMPARE(told->informativeText(), QString());
    QVERIFY(!proxy.hasPendingConnections());
    QVERIFY(isRunning());

    std::unique_ptr<KeepingClient> own;
    QVERIFY(isGreetedOn(listenPort, &own));
    QTRY_VERIFY_WITH_TIMEOUT(proxy.hasPendingConnections(), Wait);
    m_log->writeHeld();
    QCOMPARE(Payload::fileContent(logPath).count("Connection request from "), 1);
    QCOMPARE(refusalsShown(), 1);
}

// Nothing proves whose such a client is: it is refused like another user's,
// and the message says why; told once for each Connect.
void TestFrmMain::clientWithoutOwnerIsRefusedAndToldWhy()
{
    QTemporaryDir noProcNet;
    QVERIFY(noProcNet.isValid());
    FrmMain::Parts parts;
    parts.session = [&noProcNet](const TunnelSettings &settings, TunnelLogSink *log) {
        auto *listener = new PosixListener;
        listener->setClientOwner(ClientOwner(
            [](const ClientOwner::Endpoints &) {
                ClientOwner::Answer a;
                a.reason = QStringLiteral("socket diagnostics made to fail");
                return a;
            },
            noProcNet.path()));
        return std::make_unique<TunnelSession>(settings, log, new WinsockIn(listener, new PosixEventSocket),
                                               new PosixEventSocket);
    };
    showWindow(std::move(parts));
    QTcpServer proxy;
    QVERIFY(proxy.listen(QHostAddress::LocalHost, 0));
    for (int connect = 1; connect <= 2; ++connect) {
        const quint16 listenPort = connectThrough(proxy.serverPort());
        QTRY_VERIFY_WITH_TIMEOUT(SessionHarness::isListenedOn(listenPort), Wait);
        for (int n = 0; n < 3; ++n) {
            LoopbackSocket client;
            client.connectToPort(listenPort);
            QTRY_VERIFY_WITH_TIMEOUT(client.isClosed(), Wait);
            QCOMPARE(client.error(), ECONNRESET);
            QCOMPARE(client.received(), QByteArray());
        }
        QTRY_VERIFY_WITH_TIMEOUT(messageContaining("socket diagnostics made to fail"), Wait);
        QTest::qWait(Quiet);
        QCOMPARE(refusalsShown(), 1);
        // The second Connect's port: told anew, in the same window.
        QMessageBox *told = messageContaining(QStringLiteral("port %1").arg(listenPort));
        QVERIFY(told);
        QVERIFY2(told->text().contains("could not be found"), qPrintable(told->text()));
        QCOMPARE(told->informativeText(), QString());
        QVERIFY(!proxy.hasPendingConnections());
        press(disconnectButton());
    }
}

QTEST_MAIN(TestFrmMain)
#include "tst_frmmain.moc"
