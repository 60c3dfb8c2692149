#include "TunnelMessages.h"

namespace TunnelMessages {

QByteArray greetingText()
{
    return QByteArrayLiteral("|Qu/1.5| Welcome to Quorvel 1.5 beta!\r\n"
                             "|Qu/1.5| You will now be redirected...\r\n");
}

QByteArray connectRequestText(const QString &destHost, const QString &destPort)
{
    return "CONNECT " + destHost.toLatin1() + ':' + destPort.toLatin1() + " HTTP/1.0\r\n\r\n";
}

QByteArray errorReportText(qint16 number, const QString &description)
{
    return "Qu/1.5 Error " + QByteArray::number(number) + '/' + description.toLatin1() + "\r\n";
}

} // namespace TunnelMessages
