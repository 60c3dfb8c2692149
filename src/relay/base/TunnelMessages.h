#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

// The three texts the session sends of its own. Typed field texts and error
// descriptions go out as Latin-1, one byte per character ('?' for characters
// Latin-1 lacks); every line ends with CR LF.
namespace TunnelMessages {

// To a newly accepted client, before the proxy connection is begun (79 bytes).
QByteArray greetingText();
// A host as the request names it: a name beyond ASCII in its ASCII (IDNA)
// form ("例え.jp" as "xn--r8jz45g.jp"), anything else as typed.
QByteArray hostText(const QString &host);
// To the proxy: "CONNECT host:port HTTP/1.0" CR LF CR LF, the texts as typed,
// except that a host name beyond ASCII is sent in its ASCII (IDNA) form.
// Empty when either text holds a line break (CR or LF): such a request is
// never made, whoever asks for it.
QByteArray connectRequestText(const QString &destHost, const QString &destPort);
// The request target of that request, "host:port"; empty when the request
// would be.
QByteArray connectAuthority(const QString &destHost, const QString &destPort);
// To the client for each error of the proxy connection: "Qu/1.5 Error n/desc" CR LF.
QByteArray errorReportText(qint16 number, const QString &description);

} // namespace TunnelMessages
