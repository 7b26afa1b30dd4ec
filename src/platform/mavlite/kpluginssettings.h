#pragma once

// Settings of the host's plug-ins: an INI file "plugins" of the organisation "mavlite"
// ($XDG_CONFIG_HOME/mavlite/plugins.ini in user scope). Create one for each read.

#include "mavliteglobal.h"

#include <QSettings>

class MAVLITE_EXPORT KPluginsSettings : public QSettings
{
    Q_OBJECT
public:
    explicit KPluginsSettings(
        QSettings::Scope scope = QSettings::UserScope, QObject* parent = nullptr);
    ~KPluginsSettings() override;
};
