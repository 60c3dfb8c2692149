#pragma once

#include "Journal.h"
#include "TunnelSettings.h"

// The window's five fields as plain members the test may edit at any time.
// Every read is journalled ("Read txtProxy"), so when and in which order the
// session looks at a field is part of the recorded steps.
//
// The host names end in .invalid: nothing can ever resolve them, even if a
// real socket got hold of them by mistake.
class ScriptedSettings final : public TunnelSettings {
public:
    explicit ScriptedSettings(Journal &journal) : m_journal(journal) {}

    QString proxy = QStringLiteral("proxy.invalid");
    QString proxyPort = QStringLiteral("3128");
    QString dest = QStringLiteral("dest.invalid");
    QString destPort = QStringLiteral("443");
    QString listen = QStringLiteral("1080");

    QString txtProxy() const override;
    QString txtProxyPort() const override;
    QString txtDest() const override;
    QString txtDestPort() const override;
    QString txtListen() const override;

private:
    QString read(const QString &field, const QString &value) const;

    Journal &m_journal;
};
