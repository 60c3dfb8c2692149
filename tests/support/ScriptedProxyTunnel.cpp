#include "ScriptedProxyTunnel.h"

#include <QTest>

ScriptedProxyTunnel::ScriptedProxyTunnel()
{
    StandInScript script;
    script.mode = StandInScript::Mode::Canned;
    script.closeAfterAnswer = false;
    h.proxy.setScript(script);
    head = SessionHarness::greeting() + script.answer;
}

QString ScriptedProxyTunnel::bringUp(int clientReceiveBuffer)
{
    if (QString why = h.startListening(); !why.isEmpty())
        return why;
    client = h.connectClient(clientReceiveBuffer);
    // The match is exact, so a byte beyond the head also ends in the time-out.
    if (!QTest::qWaitFor([&] { return client->received() == head && h.session.tunnelFlag() == 1; }, Wait)) {
        const QByteArray got = client->received();
        return QStringLiteral("no tunnel; the client got: ")
               + QString::fromLatin1((got.size() > 200 ? got.right(200) : got).toPercentEncoding());
    }
    proxySide = h.proxy.connection(0)->client();
    return {};
}
