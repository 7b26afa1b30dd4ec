#pragma once

// Settings shared by the whole host: an INI file "common" of the organisation "mavlite"
// ($XDG_CONFIG_HOME/mavlite/common.ini in user scope). Create one for each read.

#include "mavliteglobal.h"

#include <QSettings>

class MAVLITE_EXPORT KCommonSettings : public QSettings
{
    Q_OBJECT
public:
    explicit KCommonSettings(
        QSettings::Scope scope = QSettings::UserScope, QObject* parent = nullptr);
    ~KCommonSettings() override;
};
