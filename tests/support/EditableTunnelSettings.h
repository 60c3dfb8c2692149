#pragma once

#include "Journal.h"
#include "TunnelSettings.h"

// The window's five fields as plain members a test may edit at any moment;
// the session reads them when it uses them. Given a journal, every read is
// journalled ("Read txtProxy"), so when and in which order the session looks
// at a field is part of the recorded steps.
//
// The host names end in .invalid until a test sets others: nothing can ever
// resolve them, even if a real socket got hold of them by mistake.
class EditableTunnelSettings final : public TunnelSettings {
public:
    EditableTunnelSettings() = default;
    explicit EditableTunnelSettings(Journal &journal) : m_journal(&journal) {}

    QString proxy = QStringLiteral("proxy.invalid");
    QString proxyPort = QStringLiteral("3128");
    QString dest = QStringLiteral("dest.invalid");
    QString destPort = QStringLiteral("443");
    QString listen = QStringLiteral("1080");

    QString txtProxy() const override { return read("txtProxy", proxy); }
    QString txtProxyPort() const override { return read("txtProxyPort", proxyPort); }
    QString txtDest() const override { return read("txtDest", dest); }
    QString txtDestPort() const override { return read("txtDestPort", destPort); }
    QString txtListen() const override { return read("txtListen", listen); }

private:
    QString read(const char *field, const QString &value) const
    {
        if (m_journal)
            m_journal->add(QStringLiteral("Read ") + QLatin1String(field));
        return value;
    }

    Journal *m_journal = nullptr;
};
