#pragma once

// The user's interface languages as the host knows them.

#include "mavliteglobal.h"

#include <QStringList>

namespace ulx {
namespace i18n {

// The system locale's UI languages, most preferred first, in lower case with a dash
// ("en-us"). With withRegion false, only the language part ("en"). May be empty.
MAVLITE_EXPORT QStringList userLanguages(bool withRegion);

} // namespace i18n
} // namespace ulx
