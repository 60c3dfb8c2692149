#include "ReasonTable.h"

#include <array>

namespace ReasonTable {

namespace {

using S = SideEnd;
using E = StopEntry;
using D = Detail;
using A = AfterEnd;
using namespace Qt::StringLiterals;

// In the order of the enum: a reason's row is at its number.
constexpr std::array<Meaning, 9> Rows{{
    // reason, words, client, proxy, delivered, cut off, stop entry, -v as, -v detail, after the end
    {Reason::ClientClosed, "client closed"_L1, S::Graceful, S::Graceful, true, false, E::WhenDelivering,
     Reason::ClientClosed, D::None, A::ClientServiceEnds},
    {Reason::ClientFailed, "client connection broke"_L1, S::Graceful, S::AbortWhenDelivering, false, true, E::Never,
     Reason::ClientFailed, D::Message, A::ClientServiceEnds},
    {Reason::ProxyClosed, "proxy closed"_L1, S::Graceful, S::Graceful, true, false, E::Always, Reason::ProxyClosed,
     D::None, A::ListenAgain},
    // The client was reset (a plain forwarded port), or its connection ended
    // after its error line: its service is over either way.
    {Reason::ProxyFailed, "proxy failed"_L1, S::AsPolicyOnProxyFailure, S::Abort, false, true, E::Never,
     Reason::ProxyFailed, D::MessageElseProxyFailure, A::ClientServiceEnds},
    {Reason::ClientClosedAfterProxyFailure, "client closed after a proxy failure"_L1, S::Graceful, S::Graceful, false,
     false, E::Never, Reason::ProxyFailed, D::ProxyFailure, A::ClientServiceEnds},
    {Reason::HalfCloseSilence, "half-close silence"_L1, S::Abort, S::Abort, false, true, E::Never,
     Reason::HalfCloseSilence, D::None, A::ClientServiceEnds},
    {Reason::Stopped, "stopped"_L1, S::Graceful, S::Graceful, false, false, E::Never, Reason::Stopped, D::None,
     A::Nothing},
    {Reason::GivenUp, "given up"_L1, S::Abort, S::Abort, false, true, E::Never, Reason::GivenUp, D::MessageElseBudget,
     A::Nothing},
    {Reason::ProgramEnding, "program ending"_L1, S::Abort, S::Abort, false, false, E::Never, Reason::ProgramEnding,
     D::None, A::Nothing},
}};

constexpr bool rowsInEnumOrder()
{
    for (std::size_t i = 0; i < Rows.size(); ++i) {
        if (std::size_t(Rows[i].reason) != i)
            return false;
    }
    return true;
}
static_assert(rowsInEnumOrder(), "a reason's row must be at its number");

ByteChannel::Ending resolve(SideEnd side, const TunnelPolicy &policy)
{
    using Ending = ByteChannel::Ending;
    if (side == S::AsPolicyOnProxyFailure)
        return policy.clientEndingOnProxyFailure;
    if (side == S::AbortWhenDelivering)
        return policy.deliverBeforeClosing ? Ending::Abort : Ending::Graceful;
    return side == S::Graceful ? Ending::Graceful : Ending::Abort;
}

} // namespace

const Meaning &of(Reason reason)
{
    return Rows.at(std::size_t(reason));
}

Endings endings(Reason reason, const TunnelPolicy &policy)
{
    const Meaning &row = of(reason);
    return {resolve(row.client, policy), resolve(row.proxy, policy)};
}

bool logsStop(Reason reason, const TunnelPolicy &policy)
{
    const StopEntry stop = of(reason).stop;
    return stop == E::Always || (stop == E::WhenDelivering && policy.deliverBeforeClosing);
}

} // namespace ReasonTable
