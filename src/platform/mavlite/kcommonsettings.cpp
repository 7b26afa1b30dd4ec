/*
 * Opens the shared settings by explicit file path, so QSettings adds no fallback files.
 */
#include "kcommonsettings.h"

#include "mavlitepaths.h"

KCommonSettings::KCommonSettings(QSettings::Scope scope, QObject* parent)
    : QSettings(
        mavlite::settingsFile(scope, QStringLiteral("common")), QSettings::IniFormat, parent)
{ }

KCommonSettings::~KCommonSettings() = default;
