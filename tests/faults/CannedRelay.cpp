#include "CannedRelay.h"

#include "LoopbackListener.h"

namespace {

StandInScript cannedScript(const QByteArray &answer)
{
    StandInScript script;
    script.mode = StandInScript::Mode::Canned;
    script.answer = answer;
    return script;
}

} // namespace

CannedRelay::CannedRelay(const QByteArray &answer) : proxy(cannedScript(answer))
{
    options.listenPort = LoopbackListener::unusedPort();
    options.proxyPort = proxy.port();
    // Never reached: the stand-in does not connect.
    options.destPort = 1;
}

bool CannedRelay::start(QString *why)
{
    return relay.start(options, true, why);
}
