#include "WindowDriverPlugin.h"

#include "CloseScenario.h"
#include "TunnelScenario.h"

#include <cstdio>

QObject *WindowDriverPlugin::create(const QString &key, const QString &scenario)
{
    if (key.compare(QLatin1String("quorvelwindowdriver"), Qt::CaseInsensitive) != 0)
        return nullptr;
    // The application keeps the object it is given for its whole life.
    if (scenario == QLatin1String("tunnel"))
        return new TunnelScenario;
    if (scenario == QLatin1String("close-during-lookup"))
        return new CloseScenario;
    WindowDriver::tell("no scenario \"" + scenario.toLocal8Bit() + "\" (tunnel, close-during-lookup)");
    return nullptr;
}
