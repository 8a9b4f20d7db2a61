// A Qt platform plugin a user would plant and name with
// QT_QPA_PLATFORM_PLUGIN_PATH and QT_QPA_PLATFORM (or -platformpluginpath and
// -platform). It runs on load, before Qt asks it for anything.
#include <QObject>
#include <QtPlugin>

#include "report_on_load.h"

class HostilePlatform : public QObject {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "org.qt-project.Qt.QPA.QPlatformIntegrationFactoryInterface.5.3" FILE "hostile_platform.json")
};

#include "hostile_platform.moc"
