#include "kpluginssettings.h"

KPluginsSettings::KPluginsSettings(QSettings::Scope scope, QObject* parent)
    : QSettings(
        QSettings::IniFormat, scope, QStringLiteral("mavlite"), QStringLiteral("plugins"), parent)
{ }

KPluginsSettings::~KPluginsSettings() = default;
