#pragma once

// Where the settings classes keep their files. Inline, so that the plug-in's settings cache,
// which looks at the files without building a settings object, finds the very file a settings
// object would read, whatever the environment says at that moment.

#include <QLibraryInfo>
#include <QSettings>
#include <QStandardPaths>
#include <QString>

namespace mavlite {

// The INI file `name` of the organisation "mavlite" in the scope: $XDG_CONFIG_HOME (else
// ~/.config) for the user, Qt's settings folder (/etc/xdg) for the system. Only that file is
// read: with the organisation-wide and system fallbacks each read would check four files.
inline QString settingsFile(QSettings::Scope scope, const QString& name)
{
    const QString folder = scope == QSettings::SystemScope
        ? QLibraryInfo::location(QLibraryInfo::SettingsPath)
        : QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    return folder + QStringLiteral("/mavlite/") + name + QStringLiteral(".ini");
}

} // namespace mavlite
