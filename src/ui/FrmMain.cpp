#include "FrmMain.h"

#include "AccessibleFrame.h"
#include "Artwork.h"
#include "CaptionFrame.h"
#include "FlatButton.h"
#include "LogLocation.h"
#include "PictureBox.h"
#include "SingleLineValidator.h"
#include "PortText.h"
#include "TrafficLog.h"
#include "TunnelSession.h"
#include "WindowCredentialSource.h"
#include "WindowCredentials.h"
#include "WindowProxyStage.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QScreen>
#include <QStatusBar>

#include <limits>
#include <utility>

namespace {

QFont windowFont()
{
    QFont font;
    // DejaVu Sans shares Verdana's wide, open shapes, so the captions fit the
    // same boxes where Verdana is not installed.
    font.setFamilies({QStringLiteral("Verdana"), QStringLiteral("DejaVu Sans")});
    font.setStyleHint(QFont::SansSerif);
    font.setPointSizeF(8.25);
    font.setWeight(QFont::Normal);
    return font;
}

} // namespace

FrmMain::FrmMain(QWidget *parent) : FrmMain(Parts{}, parent) {}

FrmMain::FrmMain(Parts parts, QWidget *parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                          | Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint),
      m_notices(this)
{
    AccessibleFrame::install();
    setObjectName(QStringLiteral("frmMain"));
    setWindowTitle(QStringLiteral("Quorvel 1.5 by vo7"));
    setWindowIcon(Artwork::windowIcon());
    setFont(windowFont());
    setFixedSize(fromTwips({0, 0, ClientWidth, ClientHeight}).size());

    createElements();
    setTabChain();

    if (!parts.log) {
        const LogLocation location = LogLocation::resolve();
        if (location.place() == LogLocation::Place::StateDirectory)
            m_logPlaceReason = LogLocation::isInstalledPlace(QCoreApplication::applicationDirPath())
                                   ? tr("an installed program never writes beside itself")
                                   : tr("the program's directory cannot be written");
        parts.log = std::make_unique<TrafficLog>(location);
        // The event loop relays; the log's copy into the page cache is a
        // thread's of its own (a log handed in is written as its maker set it).
        parts.log->setWriterThread(true);
    }
    if (!parts.session) {
        parts.session = [](const TunnelSettings &settings, TunnelLogSink *log) {
            return std::make_unique<TunnelSession>(settings, log);
        };
    }
    m_log = parts.log.release();
    m_log->setParent(this);
    connect(m_log, &TrafficLog::writeFailed, this, &FrmMain::onLogWriteFailed);
    connect(m_log, &TrafficLog::writeRecovered, this, &FrmMain::onLogWriteRecovered);
    connect(m_log, &TrafficLog::fileRecreated, this, &FrmMain::onLogFileRecreated);
    connect(m_log, &TrafficLog::writingTo, this, &FrmMain::onLogWritingTo);
    m_session = parts.session(m_settings, m_log).release();
    m_session->setParent(this);
    if (parts.closingBudget)
        m_session->setClosingBudget(parts.closingBudget);
    if (parts.limits) {
        m_session->setTimeLimits(*parts.limits);
        m_log->setTimeLimits(*parts.limits);
    }
    connect(m_session, &TunnelSession::listeningFailed, this, &FrmMain::onListeningFailed);
    connect(m_session, &TunnelSession::clientRefused, this, &FrmMain::onClientRefused);

    m_credentials = new WindowCredentials(this);
    connect(m_credentials, &WindowCredentials::keyringFailed, this, [this](const QString &text) {
        m_notices.show(NoticeBoard::Kind::Keyring, QMessageBox::Warning, text);
    });
    // The window's way, with a stage that answers a proxy asking who the user is.
    TunnelPolicy policy = m_session->policy();
    policy.makeStage = [this](const ProxyEndpoint &proxy) { return makeProxyStage(proxy); };
    m_session->setPolicy(policy);
    // The client went away, or the proxy side ended: a question for that
    // tunnel no longer matters.
    connect(m_session, &TunnelSession::tunnelEnded, m_credentials, &WindowCredentials::withdrawAll);

    m_txtProxy->setFocus();
    centreOnScreen();
}

FrmMain::~FrmMain()
{
    // The session ends first: while its sockets close it may still report to
    // the log, which then writes what it holds so that the file ends with every
    // entry of the run.
    delete m_session;
    m_log->writeHeld();
}

QString FrmMain::creditLine()
{
    return QStringLiteral("Quorvel by vo7 - http://www.example.com/quorvel");
}

void FrmMain::createElements()
{
    // Each label is its field's buddy, so a screen reader names the field by
    // the label as well as by the field's own accessible name.
    QLabel *label3 = addLabel("Label3", QStringLiteral("CacheFlow Proxy:"), {840, 390, 2175, 255});
    QLabel *label4 = addLabel("Label4", QStringLiteral("Port:"), {4800, 390, 615, 255});
    m_txtProxy = addField("txtProxy", QString(), tr("Proxy host"), {840, 600, 3855, 285});
    m_txtProxyPort = addField("txtProxyPort", QStringLiteral("8080"), tr("Proxy port"), {4800, 600, 615, 285});
    label3->setBuddy(m_txtProxy);
    label4->setBuddy(m_txtProxyPort);
    QLabel *label5 = addLabel("Label5", QStringLiteral("Destination:"), {840, 990, 2175, 255});
    QLabel *label6 = addLabel("Label6", QStringLiteral("Port:"), {4800, 990, 615, 255});
    m_txtDest = addField("txtDest", QString(), tr("Destination host"), {840, 1200, 3855, 285});
    m_txtDestPort = addField("txtDestPort", QString(), tr("Destination port"), {4800, 1200, 615, 285});
    label5->setBuddy(m_txtDest);
    label6->setBuddy(m_txtDestPort);
    QLabel *label7 = addLabel("Label7", QStringLiteral("Listen on Port:"), {3240, 1590, 1575, 255});
    label7->setAlignment(Qt::AlignRight | Qt::AlignTop);
    m_txtListen = addField("txtListen", QStringLiteral("1080"), tr("Listen port"), {4800, 1560, 615, 285});
    label7->setBuddy(m_txtListen);
    m_settings.attach(FieldSettings::Field::Proxy, m_txtProxy);
    m_settings.attach(FieldSettings::Field::ProxyPort, m_txtProxyPort);
    m_settings.attach(FieldSettings::Field::Dest, m_txtDest);
    m_settings.attach(FieldSettings::Field::DestPort, m_txtDestPort);
    m_settings.attach(FieldSettings::Field::Listen, m_txtListen);

    m_frmOptions = new CaptionFrame(QStringLiteral("Options"), this);
    m_frmOptions->setObjectName(QStringLiteral("frmOPTIONS"));
    place(m_frmOptions, {840, 1800, 4575, 1095});

    // The buttons carry the font as their own setting, not through the frame.
    m_cmdConnect = new FlatButton(QStringLiteral("Connect"), m_frmOptions);
    m_cmdConnect->setObjectName(QStringLiteral("cmdConnect"));
    m_cmdConnect->setFont(windowFont());
    place(m_cmdConnect, {1185, 600, 1095, 375});
    m_cmdDisconnect = new FlatButton(QStringLiteral("Disconnect"), m_frmOptions);
    m_cmdDisconnect->setObjectName(QStringLiteral("cmdDisconnect"));
    m_cmdDisconnect->setFont(windowFont());
    m_cmdDisconnect->setEnabled(false);
    place(m_cmdDisconnect, {2385, 600, 1095, 375});
    connect(m_cmdConnect, &FlatButton::clicked, this, &FrmMain::onConnectPressed);
    connect(m_cmdDisconnect, &FlatButton::clicked, this, &FrmMain::onDisconnectPressed);

    // The two caption-less frames start above the client area, so that their
    // top edge is hidden and they read as strips along the left and top edges.
    auto *leftFrame = new CaptionFrame(QString(), this);
    leftFrame->setObjectName(QStringLiteral("Frame1"));
    leftFrame->setEnabled(false);
    place(leftFrame, {0, -90, 540, 3030});
    auto *picture = new PictureBox(Artwork::stripImage(), leftFrame);
    picture->setObjectName(QStringLiteral("Image1"));
    place(picture, {30, 120, 465, 2865});

    auto *topFrame = new CaptionFrame(QString(), this);
    topFrame->setObjectName(QStringLiteral("Frame3"));
    place(topFrame, {555, -90, 5280, 375});

    m_sb = new QStatusBar(this);
    m_sb->setObjectName(QStringLiteral("SB"));
    m_sb->setSizeGripEnabled(false);
    auto *credit = new QLabel(creditLine(), m_sb);
    credit->setObjectName(QStringLiteral("SBCredit"));
    m_sb->addWidget(credit, 1);
    place(m_sb, {0, 2925, ClientWidth, 255});
}

void FrmMain::setTabChain()
{
    const QList<QWidget *> chain{m_txtProxy, m_txtProxyPort, m_txtDest, m_txtDestPort,
                                 m_txtListen, m_cmdConnect,   m_cmdDisconnect};
    for (qsizetype i = 1; i < chain.size(); ++i)
        setTabOrder(chain[i - 1], chain[i]);
}

void FrmMain::centreOnScreen()
{
    const QScreen *screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return;
    // The client area is centred: the window manager's frame is not known yet.
    QRect area(QPoint(), size());
    area.moveCenter(screen->availableGeometry().center());
    setGeometry(area);
}

QRect FrmMain::fromTwips(const QRect &twips) const
{
    const auto x = [this](int t) { return qRound(double(t) * logicalDpiX() / TwipsPerInch); };
    const auto y = [this](int t) { return qRound(double(t) * logicalDpiY() / TwipsPerInch); };
    const QPoint topLeft(x(twips.left()), y(twips.top()));
    return {topLeft, QSize(x(twips.left() + twips.width()) - topLeft.x(),
                           y(twips.top() + twips.height()) - topLeft.y())};
}

void FrmMain::place(QWidget *element, const QRect &twips) const
{
    element->setGeometry(fromTwips(twips));
}

QLabel *FrmMain::addLabel(const char *name, const QString &caption, const QRect &twips)
{
    auto *label = new QLabel(caption, this);
    label->setObjectName(QLatin1String(name));
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    place(label, twips);
    return label;
}

QLineEdit *FrmMain::addField(const char *name, const QString &text, const QString &accessibleName,
                              const QRect &twips)
{
    auto *field = new QLineEdit(text, this);
    field->setObjectName(QLatin1String(name));
    field->setAccessibleName(accessibleName);
    place(field, twips);
    // Any text of any length: ports are passed on as typed, letters included.
    // Only one line of it, though: a pasted line break would end up in the
    // CONNECT request.
    field->setMaxLength(std::numeric_limits<int>::max());
    field->setValidator(new SingleLineValidator(field));
    return field;
}

ProxyHandshake *FrmMain::makeProxyStage(const ProxyEndpoint &proxy)
{
    const QString proxyHost = proxy.host;
    const QString proxyPort = proxy.port;
    const quint16 port = parsePortText(proxyPort).value_or(0);
    // The destination is read when the proxy connection is up, as the
    // CONNECT request always read it.
    auto target = [settings = &m_settings, proxyHost, port] {
        WindowProxyStage::Target t;
        t.destHost = settings->txtDest();
        t.destPort = settings->txtDestPort();
        t.proxyHost = proxyHost;
        t.proxyPort = port;
        return t;
    };
    return new WindowProxyStage(std::move(target), tr("proxy %1:%2").arg(proxyHost, proxyPort),
                                std::make_unique<WindowCredentialSource>(m_credentials));
}

void FrmMain::onConnectPressed()
{
    enableOnly(m_cmdDisconnect, m_cmdConnect, FocusMoves::Always);
    m_credentials->connectPressed();
    tellLogPlace();
    m_otherUserTold = false;
    m_unknownOwnerTold = false;
    m_session->startListening(m_txtListen->text());
}

// Before the first tunnel rather than at its first entry: the user learns where
// to look while setting out, and no message pops up in the middle of a session.
void FrmMain::tellLogPlace()
{
    if (m_logPlaceTold)
        return;
    m_logPlaceTold = true;
    const QString path = QFileInfo(m_log->filePath()).absoluteFilePath();
    const QString programDirectory = QCoreApplication::applicationDirPath();
    if (path == QDir(programDirectory).filePath(QLatin1String(LogLocation::FileName)))
        return;
    const QString text = m_logPlaceReason.isEmpty()
            ? tr("The traffic log is written into \"%1\".").arg(path)
            : tr("The traffic log is written into \"%1\", not beside the program in \"%2\": %3.")
                  .arg(path, programDirectory, m_logPlaceReason);
    m_notices.show(NoticeBoard::Kind::LogPlace, QMessageBox::Information, text);
}

void FrmMain::onDisconnectPressed()
{
    enableOnly(m_cmdConnect, m_cmdDisconnect, FocusMoves::Always);
    m_credentials->withdrawAll();
    m_session->stopAll();
}

// The button that becomes enabled takes the focus before the other one is
// disabled. A disabled focus widget hands the focus on along the tab chain, to
// txtProxy with its text selected, where the next stray keystroke would replace
// the proxy host.
void FrmMain::enableOnly(FlatButton *enabled, FlatButton *disabled, FocusMoves focus)
{
    enabled->setEnabled(true);
    if (focus == FocusMoves::Always || disabled->hasFocus())
        enabled->setFocus(Qt::OtherFocusReason);
    disabled->setEnabled(false);
}

// Nothing listens now, so Connect must be pressable again; the session has
// already closed both sides. The focus follows only from the Disconnect button:
// when listening fails again later on its own, the user may be typing.
void FrmMain::onListeningFailed(const QString &portText, const QString &reason)
{
    enableOnly(m_cmdConnect, m_cmdDisconnect, FocusMoves::FromTheOther);
    m_notices.show(NoticeBoard::Kind::ListenFailed, QMessageBox::Warning,
                   tr("Cannot listen on port \"%1\": %2.").arg(portText, reason));
}

// Told once for each cause after a Connect: each telling raises the message
// and takes the focus, which another user must not be able to do at will.
void FrmMain::onClientRefused(quint16 port, const ClientRefusal &refusal)
{
    if (std::exchange(refusal.uid ? m_otherUserTold : m_unknownOwnerTold, true))
        return;
    const QString who = refusal.uid ? tr("another user of this computer (uid %1)").arg(*refusal.uid)
                                    : tr("a program whose user could not be found (%1)").arg(refusal.reason);
    m_notices.show(NoticeBoard::Kind::ClientRefused, QMessageBox::Warning,
                   tr("A connection to port %1 from %2 was refused. Quorvel serves only your own programs, so that "
                      "no one else uses your proxy through it.")
                       .arg(port)
                       .arg(who));
}

// The relay goes on: what the file misses waits in memory for the next write.
void FrmMain::onLogWriteFailed(const QString &path, const QString &reason)
{
    m_notices.show(NoticeBoard::Kind::LogWriteFailed, QMessageBox::Warning,
                   tr("Cannot write the traffic log \"%1\": %2.").arg(path, reason));
}

void FrmMain::onLogWriteRecovered(const QString &path)
{
    m_notices.show(NoticeBoard::Kind::LogWriteRecovered, QMessageBox::Information,
                   tr("The traffic log \"%1\" is written again.").arg(path));
}

// Someone removed or replaced the file while it was in use: it starts again
// from the next entry, so the user learns that the earlier part is not in it.
void FrmMain::onLogFileRecreated(const QString &path)
{
    m_notices.show(NoticeBoard::Kind::LogBegunAnew, QMessageBox::Information,
                   tr("The traffic log \"%1\" was removed or changed by another program; "
                      "it is written anew from here on.").arg(path));
}

// Told when the file is opened under a numbered name because another run
// holds the one asked for, which only its first write can find out; where the
// log goes otherwise was told at Connect.
void FrmMain::onLogWritingTo(const QString &path, const QString &heldByAnother)
{
    if (heldByAnother.isEmpty())
        return;
    m_notices.show(NoticeBoard::Kind::LogPlace, QMessageBox::Information,
                   tr("Another run of Quorvel is writing its traffic log into \"%1\"; "
                      "this one writes its traffic log into \"%2\".").arg(heldByAnother, path));
}
