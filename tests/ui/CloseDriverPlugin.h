#pragma once

#include <QGenericPlugin>

// Makes QGuiApplication create a CloseDriver when QT_QPA_GENERIC_PLUGINS names
// "quorvelclosedriver" and QT_PLUGIN_PATH leads here (tests only).
class CloseDriverPlugin : public QGenericPlugin {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QGenericPluginFactoryInterface_iid FILE "closedriver.json")
public:
    QObject *create(const QString &key, const QString &parameters) override;
};
