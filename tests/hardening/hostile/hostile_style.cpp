// A Qt style plugin a user would plant and name with QT_PLUGIN_PATH and
// QT_STYLE_OVERRIDE (or -style). It runs on load, before Qt asks it for
// anything.
#include <QObject>
#include <QtPlugin>

#include "report_on_load.h"

class HostileStyle : public QObject {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "org.qt-project.Qt.QStyleFactoryInterface" FILE "hostile_style.json")
};

#include "hostile_style.moc"
