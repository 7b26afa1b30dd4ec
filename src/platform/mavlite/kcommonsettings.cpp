#include "kcommonsettings.h"

KCommonSettings::KCommonSettings(QSettings::Scope scope, QObject* parent)
    : QSettings(
        QSettings::IniFormat, scope, QStringLiteral("mavlite"), QStringLiteral("common"), parent)
{ }

KCommonSettings::~KCommonSettings() = default;
