#include "CloseDriverPlugin.h"

#include "CloseDriver.h"

QObject *CloseDriverPlugin::create(const QString &key, const QString &)
{
    // The application keeps the object it is given for its whole life.
    return key.compare(QLatin1String("quorvelclosedriver"), Qt::CaseInsensitive) == 0 ? new CloseDriver : nullptr;
}
