#include "ClosingBudget.h"

#include <QElapsedTimer>
#include <algorithm>

#include <cstddef>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

QList<ClosingBudget::Entry> &ClosingBudget::members()
{
    static QList<Entry> all;
    return all;
}

std::function<qint64()> &ClosingBudget::clock()
{
    static std::function<qint64()> given;
    return given;
}

qint64 ClosingBudget::nowMs()
{
    if (clock())
        return clock()();
    static const QElapsedTimer process = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return process.elapsed();
}

void ClosingBudget::setClock(std::function<qint64()> given)
{
    clock() = std::move(given);
}

void ClosingBudget::join(Member *member)
{
    members().append({member, GiveUpRule::Progress(member->heldBytes(), member->acknowledgedBytes(), nowMs())});
}

void ClosingBudget::leave(Member *member)
{
    QList<Entry> &all = members();
    for (qsizetype i = 0; i < all.size(); ++i) {
        if (all[i].member == member) {
            all.removeAt(i);
            return;
        }
    }
}

void ClosingBudget::look(Member *member)
{
    for (Entry &e : members()) {
        if (e.member == member) {
            e.progress.look(member->heldBytes(), member->acknowledgedBytes(), nowMs());
            return;
        }
    }
}

void ClosingBudget::keepWithinBudget(const TimeLimits &limits)
{
    const qint64 now = nowMs();
    QList<GiveUpRule::Progress> progress;
    QList<Member *> all;
    progress.reserve(members().size());
    all.reserve(members().size());
    for (Entry &e : members()) {
        e.progress.look(e.member->heldBytes(), e.member->acknowledgedBytes(), now);
        progress.append(e.progress);
        all.append(e.member);
    }
    for (const qsizetype i : GiveUpRule::toGiveUp(progress, now, limits)) {
        // A member given up earlier in this loop may have ended another with it.
        Member *victim = all[i];
        const bool stillClosing = std::any_of(members().cbegin(), members().cend(),
                                              [victim](const Entry &e) { return e.member == victim; });
        if (stillClosing)
            victim->giveUp();
    }
}

qint64 ClosingBudget::totalHeldBytes()
{
    qint64 total = 0;
    for (const Entry &e : members())
        total += e.member->heldBytes();
    return total;
}

qsizetype ClosingBudget::memberCount()
{
    return members().size();
}

qint64 ClosingBudget::unacknowledgedBytes(int fd)
{
    int n = 0;
    return fd >= 0 && ::ioctl(fd, SIOCOUTQ, &n) == 0 ? n : 0;
}

qint64 ClosingBudget::acknowledgedBytes(int fd)
{
    tcp_info info{};
    socklen_t len = sizeof info;
    if (fd < 0 || ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0
        || len < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked)
        return 0;
    return qint64(info.tcpi_bytes_acked);
}
