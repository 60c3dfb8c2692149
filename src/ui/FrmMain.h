#pragma once

#include "ClientRefusal.h"
#include "FieldSettings.h"
#include "NoticeBoard.h"
#include "TimeLimits.h"

#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class CaptionFrame;
class FlatButton;
class QLabel;
class QLineEdit;
class QStatusBar;
class ProxyHandshake;
struct ProxyEndpoint;
class TrafficLog;
class TunnelLogSink;
class ClosingBudget;
class TunnelSession;
class WindowCredentials;

// The program's only window, object name "frmMain": five fields for proxy,
// destination and listen port, and Connect / Disconnect behind which the tunnel
// session starts and stops. The window owns the session and the traffic log for
// its whole life; the session reads the field texts through the window's
// settings view (FieldSettings), which exists before the session does.
//
// The program's window makes its own parts: the log where LogLocation puts it,
// and a session on it. A test may hand it its own instead (Parts), as a
// database view is handed its database, and keep a pointer to them; the window
// takes them over all the same.
//
// Where the log goes, when it is not the "debug.log" beside the program, is
// told once, when Connect is first pressed, with the file's full path.
//
// By keyboard: each field is named for a screen reader and labelled by the text
// before it; a press hands the focus to the button that has just become enabled.
//
// Which button is enabled says what the user last pressed, with one exception:
// when the session reports that nothing could be made to listen, the buttons
// go back to Ready and the user is told why, in a message that does not block;
// the traffic log's write failures and recoveries are told the same way, one
// window per kind of message (NoticeBoard).
//
// A proxy that asks who the user is (407) is answered by the window's proxy
// stage (WindowProxyStage): a Kerberos ticket without asking, else what the
// user gave this run, the keyring, or the dialog (WindowCredentials). The
// dialog closes unanswered on Disconnect, Connect and the tunnel's end.
//
// The listener serves only this user's own programs: a client of another
// user, or one whose owner cannot be found, is reset at once by the session.
// After each Connect the window tells the first client of another user, and
// the first whose owner could not be found (with the reason), and no more:
// another user who connects again and again must not make a window pop up
// and take the focus each time. There is no switch to serve other users.
class FrmMain : public QWidget {
    Q_OBJECT
public:
    // Makes the session from the settings view it is to read and the log.
    using SessionMaker = std::function<std::unique_ptr<TunnelSession>(const TunnelSettings &, TunnelLogSink *)>;
    // What the window is made of; a part left empty is made as for the program.
    struct Parts {
        std::unique_ptr<TrafficLog> log;
        SessionMaker session;
        // The program's time limits (main makes them), handed to the session;
        // without them the session keeps its own.
        std::optional<TimeLimits> limits;
        // The program's closing budget (main makes it), handed to the
        // session; without it the session keeps its own.
        ClosingBudget *closingBudget = nullptr;
    };

    static constexpr int TwipsPerInch = 1440;
    // The client area, in twips.
    static constexpr int ClientWidth = 5850;
    static constexpr int ClientHeight = 3180;

    explicit FrmMain(QWidget *parent = nullptr);
    explicit FrmMain(Parts parts, QWidget *parent = nullptr);
    ~FrmMain() override;

    // What the session reads: the field texts as typed at that moment.
    const TunnelSettings &settings() const { return m_settings; }
    // The proxy credentials of this run, and the dialog that asks for them.
    WindowCredentials &credentials() const { return *m_credentials; }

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

    // Each tunnel's proxy stage, made when its proxy is fixed (what the
    // fields named when its proxy connection was begun).
    ProxyHandshake *makeProxyStage(const ProxyEndpoint &proxy);
    void onConnectPressed();
    // Once, at the first Connect: where the log goes, when not beside the program.
    void tellLogPlace();
    void onDisconnectPressed();
    void onListeningFailed(const QString &portText, const QString &reason);
    void onClientRefused(quint16 port, const ClientRefusal &refusal);
    void onLogWriteFailed(const QString &path, const QString &reason);
    void onLogWriteRecovered(const QString &path);
    void onLogFileRecreated(const QString &path);
    void onLogWritingTo(const QString &path, const QString &heldByAnother);
    enum class FocusMoves { Always, FromTheOther };
    // Enables one button and disables the other; the focus goes to the enabled
    // one always, or only when the disabled one had it.
    void enableOnly(FlatButton *enabled, FlatButton *disabled, FocusMoves focus);

    // Declared first: the session made below reads it until the window is gone.
    FieldSettings m_settings;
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
    WindowCredentials *m_credentials = nullptr;
    // Why the window's own log is not beside the program; empty when it is, or
    // when the log was handed in.
    QString m_logPlaceReason;
    bool m_logPlaceTold = false;
    // Since the last Connect: a client of another user, and one whose owner
    // could not be found, has been told.
    bool m_otherUserTold = false;
    bool m_unknownOwnerTold = false;
    NoticeBoard m_notices;
};
