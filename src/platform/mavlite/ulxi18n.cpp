#include "ulxi18n.h"

#include <QLocale>

#include <array>

namespace ulx {
namespace i18n {

namespace {

QStringList computeUserLanguages(bool withRegion)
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

// What Qt derives the system locale's UI languages from on this platform.
std::array<QByteArray, 4> localeEnvironment()
{
    return { qgetenv("LANGUAGE"), qgetenv("LC_ALL"), qgetenv("LC_MESSAGES"), qgetenv("LANG") };
}

} // namespace

QStringList userLanguages(bool withRegion)
{
    // Asked at every request; building the list costs more than signing the request. The
    // answer is kept per thread for as long as the locale environment stays the same.
    struct Cached
    {
        bool valid = false;
        std::array<QByteArray, 4> environment;
        QStringList languages;
    };
    thread_local Cached cached[2];
    Cached& entry = cached[withRegion ? 1 : 0];
    std::array<QByteArray, 4> environment = localeEnvironment();
    if (!entry.valid || entry.environment != environment) {
        entry.languages = computeUserLanguages(withRegion);
        entry.environment = std::move(environment);
        entry.valid = true;
    }
    return entry.languages;
}

} // namespace i18n
} // namespace ulx
