#pragma once

#include "TunnelSettings.h"

#include <QPointer>

class QLineEdit;

// The window's five fields as the tunnel session reads them: each read gives
// the text typed at that moment, so an edit takes effect at the session's next
// read. It exists before the fields and the session, so that a session can be
// made with it whoever makes the session; a field not attached yet (or gone)
// reads as empty.
class FieldSettings : public TunnelSettings {
public:
    enum class Field { Proxy, ProxyPort, Dest, DestPort, Listen };

    void attach(Field field, const QLineEdit *edit);

    QString txtProxy() const override { return text(Field::Proxy); }
    QString txtProxyPort() const override { return text(Field::ProxyPort); }
    QString txtDest() const override { return text(Field::Dest); }
    QString txtDestPort() const override { return text(Field::DestPort); }
    QString txtListen() const override { return text(Field::Listen); }

private:
    QString text(Field field) const;

    QPointer<const QLineEdit> m_fields[int(Field::Listen) + 1];
};
