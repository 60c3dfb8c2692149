#pragma once

#include <QGenericPlugin>

// Loads the window driver into the real program (tests only): Qt makes it
// with the application when QT_PLUGIN_PATH leads here and
// QT_QPA_GENERIC_PLUGINS names "quorvelwindowdriver:<scenario>", the scenario
// being "tunnel" (TunnelScenario) or "close-during-lookup" (CloseScenario).
class WindowDriverPlugin : public QGenericPlugin {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QGenericPluginFactoryInterface_iid FILE "windowdriver.json")
public:
    QObject *create(const QString &key, const QString &scenario) override;
};
