/*
 * Turns each keyring request into one QtKeychain job and the job's result into one signal. Each
 * call creates its job, lets prepare() set it up, connects the finished handler and only then
 * starts it, so no result is missed. For a proxy's entry the handler captures the proxy and passes
 * it on with the signal, so replies to several requests can be told apart. An entry travels as one
 * versioned byte string that Entry builds and parses, and the serialized copies held here are
 * wiped after use.
 */
#include "ProxyKeyring.h"

#include "ProxyCredentials.h"

#include <QDataStream>
#include <QIODevice>

#include <qt6keychain/keychain.h>

namespace {

// A key no entry is ever stored under (proxies are host:port).
const QString ProbeKey = QStringLiteral("(probe)");
constexpr quint8 SecretVersion = 1;

QString jobError(const QKeychain::Job *job)
{
    // A job may fail without a text; its numeric code then stands in, so the reason is not empty.
    return job->errorString().isEmpty() ? QStringLiteral("error %1").arg(int(job->error())) : job->errorString();
}

} // namespace

ProxyKeyring::Entry::~Entry()
{
    ProxyCredentials::wipeBytes(password);
}

QByteArray ProxyKeyring::Entry::toSecret() const
{
    QByteArray secret;
    QDataStream out(&secret, QIODevice::WriteOnly);
    // The stream format is pinned here and in fromSecret() alike, so an entry written under one Qt
    // version reads back under a later one.
    out.setVersion(QDataStream::Qt_6_0);
    // fromSecret() reads these in the same order. Each byte array goes out with a 4-byte length
    // before it, so the user "bob" takes 7 bytes and a name may hold any byte, a colon included.
    out << SecretVersion << scheme << user << password;
    return secret;
}

std::optional<ProxyKeyring::Entry> ProxyKeyring::Entry::fromSecret(const QByteArray &secret)
{
    QDataStream in(secret);
    in.setVersion(QDataStream::Qt_6_0);
    quint8 version = 0;
    Entry entry;
    in >> version >> entry.scheme >> entry.user >> entry.password;
    // Bytes cut short, another version, bytes left over or an empty user all give nothing; an
    // empty password passes.
    if (in.status() != QDataStream::Ok || version != SecretVersion || !in.atEnd() || entry.user.isEmpty())
        return std::nullopt;
    return entry;
}

ProxyKeyring::ProxyKeyring(QObject *parent) : QObject(parent) {}

// A job has no parent: the keyring's answer reaches it from another event
// source after this object may be gone, so it lives until it has finished
// (then deletes itself); its answer reaches this object only while it lives.
void ProxyKeyring::prepare(QKeychain::Job *job, const QString &key)
{
    job->setAutoDelete(true);
    job->setInsecureFallback(false);
    job->setKey(key);
}

void ProxyKeyring::probe()
{
    auto *job = new QKeychain::ReadPasswordJob(QLatin1String(Service));
    prepare(job, ProbeKey);
    connect(job, &QKeychain::Job::finished, this, [this](QKeychain::Job *done) {
        const bool available = done->error() == QKeychain::NoError || done->error() == QKeychain::EntryNotFound;
        Q_EMIT probed(available, available ? QString() : jobError(done));
    });
    job->start();
}

void ProxyKeyring::read(const QString &proxy)
{
    auto *job = new QKeychain::ReadPasswordJob(QLatin1String(Service));
    prepare(job, proxy);
    connect(job, &QKeychain::Job::finished, this, [this, proxy](QKeychain::Job *done) {
        auto *reading = static_cast<QKeychain::ReadPasswordJob *>(done);
        if (reading->error() == QKeychain::EntryNotFound) {
            // No entry and no reason: the keyring answered. The failures below carry a reason.
            Q_EMIT readDone(proxy, std::nullopt, {});
            return;
        }
        if (reading->error() != QKeychain::NoError) {
            Q_EMIT readDone(proxy, std::nullopt, jobError(reading));
            return;
        }
        QByteArray secret = reading->binaryData();
        std::optional<Entry> entry = Entry::fromSecret(secret);
        ProxyCredentials::wipeBytes(secret);
        Q_EMIT readDone(proxy, entry, entry ? QString() : QStringLiteral("the entry is not one this program wrote"));
    });
    job->start();
}

void ProxyKeyring::store(const QString &proxy, const Entry &entry)
{
    auto *job = new QKeychain::WritePasswordJob(QLatin1String(Service));
    prepare(job, proxy);
    QByteArray secret = entry.toSecret();
    job->setBinaryData(secret);
    ProxyCredentials::wipeBytes(secret);
    connect(job, &QKeychain::Job::finished, this, [this, proxy](QKeychain::Job *done) {
        const bool ok = done->error() == QKeychain::NoError;
        Q_EMIT stored(proxy, ok, ok ? QString() : jobError(done));
    });
    job->start();
}

void ProxyKeyring::remove(const QString &proxy)
{
    auto *job = new QKeychain::DeletePasswordJob(QLatin1String(Service));
    prepare(job, proxy);
    connect(job, &QKeychain::Job::finished, this, [this, proxy](QKeychain::Job *done) {
        // An entry that was already gone counts as removed, since the wanted state holds.
        const bool ok = done->error() == QKeychain::NoError || done->error() == QKeychain::EntryNotFound;
        Q_EMIT removed(proxy, ok, ok ? QString() : jobError(done));
    });
    job->start();
}
