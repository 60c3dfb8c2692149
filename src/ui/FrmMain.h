#pragma once

#include "LogLocation.h"
#include "NoticeBoard.h"
#include "TunnelSettings.h"

#include <QWidget>

class CaptionFrame;
class FlatButton;
class QLabel;
class QLineEdit;
class QStatusBar;
class TrafficLog;
class TunnelSession;

// The program's only window, object name "frmMain": five fields for proxy,
// destination and listen port, and Connect / Disconnect behind which the tunnel
// session starts and stops. The window owns the session and the traffic log for
// its whole life, and answers the session's reads of the field texts
// (TunnelSettings) with what is typed at that moment, so an edit takes effect
// at the session's next read.
//
// By keyboard: each field is named for a screen reader and labelled by the text
// before it; a press hands the focus to the button that has just become enabled.
//
// Which button is enabled says what the user last pressed, with one exception:
// when the session reports that nothing could be made to listen, the buttons
// go back to Ready and the user is told why, in a message that does not block;
// the traffic log's write failures and recoveries are told the same way, one
// window per kind of message (NoticeBoard).
class FrmMain : public QWidget, public TunnelSettings {
    Q_OBJECT
public:
    static constexpr int TwipsPerInch = 1440;
    // The client area, in twips.
    static constexpr int ClientWidth = 5850;
    static constexpr int ClientHeight = 3180;

    explicit FrmMain(QWidget *parent = nullptr);
    ~FrmMain() override;

    QString txtProxy() const override;
    QString txtProxyPort() const override;
    QString txtDest() const override;
    QString txtDestPort() const override;
    QString txtListen() const override;

    static QString creditLine();

private:
    void createElements();
    void setTabChain();
    void centreOnScreen();
    // Twips to this window's pixels, by the screen's logical dots per inch.
    // Edges are converted, not sizes, so neighbours that touch keep touching.
    QRect fromTwips(const QRect &twips) const;
    void place(QWidget *element, const QRect &twips) const;
    // Labels and fields lie on the window itself; positions and sizes in twips.
    QLabel *addLabel(const char *name, const QString &caption, const QRect &twips);
    QLineEdit *addField(const char *name, const QString &text, const QString &accessibleName,
                        const QRect &twips);

    void onConnectPressed();
    void onDisconnectPressed();
    void onListeningFailed(const QString &portText, const QString &reason);
    void onLogWriteFailed(const QString &path, const QString &reason);
    void onLogWriteRecovered(const QString &path);
    void onLogFileRecreated(const QString &path);
    void onLogWritingTo(const QString &path, const QString &heldByAnother);
    enum class FocusMoves { Always, FromTheOther };
    // Enables one button and disables the other; the focus goes to the enabled
    // one always, or only when the disabled one had it.
    void enableOnly(FlatButton *enabled, FlatButton *disabled, FocusMoves focus);

    QLineEdit *m_txtProxy = nullptr;
    QLineEdit *m_txtProxyPort = nullptr;
    QLineEdit *m_txtDest = nullptr;
    QLineEdit *m_txtDestPort = nullptr;
    QLineEdit *m_txtListen = nullptr;
    CaptionFrame *m_frmOptions = nullptr;
    FlatButton *m_cmdConnect = nullptr;
    FlatButton *m_cmdDisconnect = nullptr;
    QStatusBar *m_sb = nullptr;
    TrafficLog *m_log = nullptr;
    TunnelSession *m_session = nullptr;
    // Where the traffic log goes, decided once at the start.
    LogLocation m_logLocation;
    NoticeBoard m_notices;
};
