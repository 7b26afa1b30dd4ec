#pragma once

// What the host tells about itself.

#include "mavliteglobal.h"

#include <QString>

namespace ulx {
namespace info {

// The host's version, "major.minor.patch".
MAVLITE_EXPORT QString version();

} // namespace info
} // namespace ulx
