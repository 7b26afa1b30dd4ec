#include "ulxi18n.h"

#include <QLocale>

#include <array>
#include <cstdlib>
#include <cstring>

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
constexpr std::array<const char*, 4> kLocaleVariables = { "LANGUAGE", "LC_ALL", "LC_MESSAGES",
    "LANG" };

std::array<QByteArray, 4> localeEnvironment()
{
    std::array<QByteArray, 4> values;
    for (size_t i = 0; i < values.size(); ++i)
        values[i] = qgetenv(kLocaleVariables[i]);
    return values;
}

// Whether the variables still read as they did (null: unset), compared where they are, without
// the copies qgetenv makes. glibc never frees a value that setenv replaced.
bool environmentHolds(const std::array<QByteArray, 4>& known)
{
    for (size_t i = 0; i < known.size(); ++i) {
        const char* value = std::getenv(kLocaleVariables[i]);
        if (value ? known[i].isNull() || std::strcmp(value, known[i].constData()) != 0
                  : !known[i].isNull())
            return false;
    }
    return true;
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
    if (!entry.valid || !environmentHolds(entry.environment)) {
        // Read before the languages, so that a change meanwhile is seen at the next call.
        entry.environment = localeEnvironment();
        entry.languages = computeUserLanguages(withRegion);
        entry.valid = true;
    }
    return entry.languages;
}

} // namespace i18n
} // namespace ulx
