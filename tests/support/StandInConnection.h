#pragma once

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QTimer>

class LoopbackSocket;

// How a ProxyStandIn answers; the same for every connection it serves.
struct StandInScript {
    enum class Mode {
        // Connects to the requested target, sends `answer`, then relays both
        // ways, each end of stream passed on on its own (half-close).
        Relay,
        // Sends `answer` and never connects anywhere; then closes in an
        // orderly way if closeAfterAnswer, else stays open and silent.
        Canned,
    };
    Mode mode = Mode::Relay;
    QByteArray answer = QByteArrayLiteral("HTTP/1.0 200 Connection established\r\n\r\n");
    bool closeAfterAnswer = true;
    // Canned: after the answer, end only the sending side and go on reading
    // until the session ends too (a server done with its reply first).
    bool halfCloseAfterAnswer = false;
    // Between the complete request and the answer (or the connect to the target).
    int answerDelay = 0;
    // The answer goes out one byte per write, each in a segment of its own.
    bool oneByteWrites = false;
};

// One connection of a ProxyStandIn: reads the CONNECT request up to the empty
// line, refuses every target but 127.0.0.1 and localhost, and then answers by
// the script.
class StandInConnection : public QObject {
    Q_OBJECT
public:
    static constexpr qsizetype MaxRequestHead = 64 * 1024;
    static constexpr int OneByteInterval = 2;

    StandInConnection(LoopbackSocket *client, const StandInScript &script, QObject *parent);

    // The request up to and including its CR LF CR LF; empty until complete.
    QByteArray request() const { return m_request; }
    // Everything the client sent, the request included.
    QByteArray received() const;
    bool isRefused() const { return m_refused; }
    // A connection to the target was begun.
    bool triedTarget() const { return m_triedTarget; }
    bool clientEnded() const;
    bool isFinished() const;
    LoopbackSocket *client() const { return m_client; }

    // Port of the target if the request names one we may connect to, else 0.
    static quint16 loopbackTarget(const QByteArray &request);

Q_SIGNALS:
    void requestComplete();

private:
    void onClientData();
    void proceed();
    void connectTarget(quint16 port);
    void startAnswer();
    void writeNextAnswerByte();
    void answerSent();
    void relayFromClient();
    void relayFromTarget();
    void onEnded();
    void refuse(const QByteArray &status);

    StandInScript m_script;
    QPointer<LoopbackSocket> m_client;
    QPointer<LoopbackSocket> m_target;
    QByteArray m_request;
    bool m_refused = false;
    bool m_triedTarget = false;
    bool m_answerDone = false;
    // How much of each side's received() has been passed on.
    qsizetype m_clientRelayed = 0;
    qsizetype m_targetRelayed = 0;
    qsizetype m_answerOffset = 0;
    QTimer m_byteTimer;
};
