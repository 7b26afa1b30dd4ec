#include "ulxi18n.h"

#include <QLocale>

namespace ulx {
namespace i18n {

QStringList userLanguages(bool withRegion)
{
    QStringList result;
    const QStringList languages = QLocale::system().uiLanguages();
    for (const QString& language : languages) {
        // "C" and "POSIX" name no language a user would read.
        if (language.isEmpty() || language == QLatin1String("C")
            || language == QLatin1String("POSIX")) {
            continue;
        }
        QString tag = language.toLower().replace(QLatin1Char('_'), QLatin1Char('-'));
        if (!withRegion) {
            tag = tag.section(QLatin1Char('-'), 0, 0);
        }
        if (!result.contains(tag)) {
            result.append(tag);
        }
    }
    return result;
}

} // namespace i18n
} // namespace ulx
