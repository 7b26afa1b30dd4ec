/*
 * Binds QSettings to the plug-ins' INI file, its path worked out once at construction.
 */
#include "kpluginssettings.h"

#include "mavlitepaths.h"

KPluginsSettings::KPluginsSettings(QSettings::Scope scope, QObject* parent)
    : QSettings(
        mavlite::settingsFile(scope, QStringLiteral("plugins")), QSettings::IniFormat, parent)
{ }

KPluginsSettings::~KPluginsSettings() = default;
