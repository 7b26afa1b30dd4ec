#pragma once

// Where the settings classes keep their files.

#include <QSettings>
#include <QString>

namespace mavlite {

// The INI file `name` of the organisation "mavlite" in the scope: $XDG_CONFIG_HOME (else
// ~/.config) for the user, Qt's settings folder (/etc/xdg) for the system. Only that file is
// read: a settings object is made for every read, and with the organisation-wide and system
// fallbacks each construction would check four files.
QString settingsFile(QSettings::Scope scope, const QString& name);

} // namespace mavlite
