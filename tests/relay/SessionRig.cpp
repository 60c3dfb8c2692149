#include "SessionRig.h"

SessionRig::SessionRig()
    : in(new ScriptedEventSocket("In", journal)),
      out(new ScriptedEventSocket("Out", journal)),
      session(settings, &log, in->asWinsockIn(), out)
{
    journal.watchFlag([this] { return int(session.tunnelFlag()); });
    QObject::connect(&session, &TunnelSession::listeningFailed, &session,
                     [this](const QString &portText, const QString &reason) {
                         journal.add(QStringLiteral("listeningFailed ") + portText);
                         lastFailureReason = reason;
                     });
}

void SessionRig::keepListening()
{
    listener = new ScriptedListener("Listener", journal);
    session.setKeepListening(true, listener);
    const auto handedOn = [](ScriptedEventSocket &, ScriptedEventSocket &) {};
    in->setHandOnObserver("PairIn", handedOn);
    out->setHandOnObserver("PairOut", handedOn);
}

bool SessionRig::enter(const QString &state)
{
    const auto listening = [this] { session.startListening(QStringLiteral("1080")); };
    const auto opening = [&] {
        listening();
        (listener ? listener->socket() : *in).raiseConnectionRequest(ClientId);
    };
    const auto relaying = [&] {
        opening();
        out->raiseConnected();
    };

    if (state == QLatin1String("Idle")) {
    } else if (state == QLatin1String("Listening")) {
        listening();
    } else if (state == QLatin1String("Opening")) {
        opening();
    } else if (state == QLatin1String("Relaying")) {
        relaying();
    } else if (state == QLatin1String("Proxy failed (flag 0)")) {
        opening();
        out->raiseError(SocketError::ConnectionRefused, QStringLiteral("Connection refused"));
    } else if (state == QLatin1String("Proxy failed (flag 1)")) {
        relaying();
        out->raiseError(SocketError::ConnectionReset, QStringLiteral("Connection reset by peer"));
    } else if (state == QLatin1String("Half-closed")) {
        relaying();
        in->raiseClosed();
    } else if (state == QLatin1String("Opening, client ended")) {
        opening();
        in->raiseClosed();
    } else if (state == QLatin1String("Idle after stopAll in Relaying")) {
        relaying();
        session.stopAll();
    } else {
        return false;
    }
    journal.take();
    return true;
}

bool SessionRig::perform(const QString &action)
{
    const qsizetype space = action.indexOf(QLatin1Char(' '));
    const QString verb = space < 0 ? action : action.left(space);
    const QString rest = space < 0 ? QString() : action.mid(space + 1);
    // "<number> <description>"
    const auto error = [&rest](ScriptedEventSocket *socket) {
        const qsizetype sep = rest.indexOf(QLatin1Char(' '));
        bool ok = false;
        const int number = rest.left(sep).toInt(&ok);
        if (!ok)
            return false;
        socket->raiseError(qint16(number), sep < 0 ? QString() : rest.mid(sep + 1));
        return true;
    };

    if (verb == QLatin1String("startListening"))
        session.startListening(rest);
    else if (verb == QLatin1String("stopAll"))
        session.stopAll();
    else if (verb == QLatin1String("In.connectionRequest"))
        in->raiseConnectionRequest(rest.toInt());
    else if (verb == QLatin1String("Listener.connectionRequest") && listener)
        listener->socket().raiseConnectionRequest(rest.toInt());
    else if (verb == QLatin1String("In.data"))
        in->raiseDataArrival(rest.toLatin1());
    else if (verb == QLatin1String("In.closed"))
        in->raiseClosed();
    else if (verb == QLatin1String("In.error"))
        return error(in);
    else if (verb == QLatin1String("In.sendProgress"))
        in->raiseSendProgress(rest.toLongLong());
    else if (verb == QLatin1String("Out.connected"))
        out->raiseConnected();
    else if (verb == QLatin1String("Out.data"))
        out->raiseDataArrival(rest.toLatin1());
    else if (verb == QLatin1String("Out.closed"))
        out->raiseClosed();
    else if (verb == QLatin1String("Out.error"))
        return error(out);
    else if (verb == QLatin1String("Out.sendProgress"))
        out->raiseSendProgress(rest.toLongLong());
    else
        return false;
    return true;
}
