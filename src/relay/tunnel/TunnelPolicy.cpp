#include "TunnelPolicy.h"

#include <utility>

TunnelPolicy TunnelPolicy::window(const TimeLimits &limits)
{
    TunnelPolicy policy;
    policy.limits = limits;
    return policy;
}

TunnelPolicy TunnelPolicy::listen(StageMaker makeStage, const QString &proxyLabel, const TimeLimits &limits)
{
    TunnelPolicy policy = window(limits);
    policy.makeStage = std::move(makeStage);
    policy.proxyLabel = proxyLabel;
    // ssh, curl and any client see the failure at once instead of waiting.
    policy.endClientAfterErrorLine = true;
    policy.clientEndingOnProxyFailure = ByteChannel::Ending::Graceful;
    return policy;
}

TunnelPolicy TunnelPolicy::listenRaw(StageMaker makeStage, const QString &proxyLabel, const TimeLimits &limits)
{
    TunnelPolicy policy = listen(std::move(makeStage), proxyLabel, limits);
    policy.tellClient = false;
    policy.endClientAfterErrorLine = false;
    policy.clientEndingOnProxyFailure = ByteChannel::Ending::Abort;
    return policy;
}

TunnelPolicy TunnelPolicy::stdio(StageMaker makeStage, const QString &proxyLabel, const TimeLimits &limits)
{
    TunnelPolicy policy = listenRaw(std::move(makeStage), proxyLabel, limits);
    policy.clientLabel = QStringLiteral("standard output");
    policy.clientEndingOnProxyFailure = ByteChannel::Ending::Graceful;
    policy.deliverBeforeClosing = true;
    policy.limits.halfCloseSilence = -1;
    return policy;
}
