#pragma once

#include <QObject>
#include <QSocketNotifier>

#include <memory>

// SIGINT, SIGTERM and SIGHUP (ssh sends the last to its ProxyCommand when the
// session ends) reach the program through the event loop: the handler only
// writes the signal's number into a pipe, and stopRequested() is raised when
// the loop reads it, between two events, so that no log moment is cut short.
// SIGPIPE is ignored: a reader that has gone is a write error, not the end.
// One instance per process.
class StopSignals final : public QObject {
    Q_OBJECT
public:
    explicit StopSignals(QObject *parent = nullptr);
    ~StopSignals() override;

    bool isValid() const { return m_notifier != nullptr; }

Q_SIGNALS:
    void stopRequested(int signalNumber);

private:
    void onReadable();

    std::unique_ptr<QSocketNotifier> m_notifier;
};
