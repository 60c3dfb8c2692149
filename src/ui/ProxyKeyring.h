#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <optional>

namespace QKeychain {
class Job;
}

// The desktop's Secret Service keyring (GNOME Keyring, KWallet) through
// QtKeychain, for credentials the user asked to have remembered: one entry
// per proxy host:port, whose secret holds the user, the password and the
// scheme they were given for. The entry's attributes (what any program on
// the bus may list) hold only the service name and the proxy's host:port.
//
// QtKeychain's insecure fallback (a plain settings file when no keyring
// answers) is never used: without a keyring nothing is remembered.
//
// Every call answers later by a signal: the keyring is another process.
// QtKeychain 0.13 has no call that says whether a keyring is there, so
// probe() reads an entry that never exists: "no such entry" means a
// keyring answered.
class ProxyKeyring : public QObject {
    Q_OBJECT
public:
    // The service the entries are filed under.
    static constexpr const char *Service = "Quorvel proxy credentials";

    struct Entry {
        QByteArray user;
        QByteArray password;
        // "Basic", "Digest", "NTLM", "Negotiate": the scheme it was given for.
        QByteArray scheme;
        ~Entry();
        // The secret's bytes, and back (nothing for bytes of another form).
        QByteArray toSecret() const;
        static std::optional<Entry> fromSecret(const QByteArray &secret);
    };

    explicit ProxyKeyring(QObject *parent = nullptr);

    void probe();
    void read(const QString &proxy);
    void store(const QString &proxy, const Entry &entry);
    void remove(const QString &proxy);

Q_SIGNALS:
    void probed(bool available, const QString &whyNot);
    // found: an entry; otherwise none, or the keyring could not be read (why).
    void readDone(const QString &proxy, const std::optional<ProxyKeyring::Entry> &entry, const QString &why);
    void stored(const QString &proxy, bool ok, const QString &why);
    void removed(const QString &proxy, bool ok, const QString &why);

private:
    void prepare(QKeychain::Job *job, const QString &key);
};
