#include "ulxinfo.h"

#include "taviversion.h"

namespace ulx {
namespace info {

QString version()
{
    return QStringLiteral(TAVI_VERSION);
}

} // namespace info
} // namespace ulx
