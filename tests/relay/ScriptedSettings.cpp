/*
 * Answers each field read with the current value of the matching public member. All five go
 * through read(), which journals the field's name, so an edit between two reads shows up in the
 * second.
 */
#include "ScriptedSettings.h"

QString ScriptedSettings::txtProxy() const
{
    return read(QStringLiteral("txtProxy"), proxy);
}

QString ScriptedSettings::txtProxyPort() const
{
    return read(QStringLiteral("txtProxyPort"), proxyPort);
}

QString ScriptedSettings::txtDest() const
{
    return read(QStringLiteral("txtDest"), dest);
}

QString ScriptedSettings::txtDestPort() const
{
    return read(QStringLiteral("txtDestPort"), destPort);
}

QString ScriptedSettings::txtListen() const
{
    return read(QStringLiteral("txtListen"), listen);
}

QString ScriptedSettings::read(const QString &field, const QString &value) const
{
    m_journal.add(QStringLiteral("Read ") + field);
    return value;
}
