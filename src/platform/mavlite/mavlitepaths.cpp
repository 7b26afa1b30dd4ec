/*
 * Builds the path of a settings file from the scope's base folder, the organisation's subfolder
 * and the name.
 */
#include "mavlitepaths.h"

#include <QLibraryInfo>
#include <QStandardPaths>

namespace mavlite {

QString settingsFile(QSettings::Scope scope, const QString& name)
{
    // In user scope "common" under ~/.config gives ~/.config/mavlite/common.ini.
    const QString folder = scope == QSettings::SystemScope
        ? QLibraryInfo::location(QLibraryInfo::SettingsPath)
        : QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    return folder + QStringLiteral("/mavlite/") + name + QStringLiteral(".ini");
}

} // namespace mavlite
