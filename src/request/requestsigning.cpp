#include "requestsigning.h"

#include <kpluginssettings.h>

#include <QCryptographicHash>
#include <QMessageAuthenticationCode>

#include <cstdio>

bool isTransTest()
{
    KPluginsSettings settings(QSettings::UserScope);
    settings.beginGroup(QStringLiteral("taviservice"));
    return settings.value(QStringLiteral("isTransTest"), false).toBool();
}

QString formatRequestDate(const QDateTime& when)
{
    // The service compares the signed date text byte for byte, so neither the names nor the
    // digits may follow the user's locale (printf's %d has no locale's digits or grouping).
    static const char* const dayNames[] = { "Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun" };
    static const char* const monthNames[]
        = { "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec" };
    const QDateTime utc = when.toUTC();
    const QDate date = utc.date();
    if (!date.isValid()) {
        return QString();
    }
    const QTime time = utc.time();
    char text[64];
    const int length = std::snprintf(text, sizeof text, "%s,%02d %s %d %02d:%02d:%02d GMT",
        dayNames[date.dayOfWeek() - 1], date.day(), monthNames[date.month() - 1], date.year(),
        time.hour(), time.minute(), time.second());
    return QString::fromLatin1(text, qBound(0, length, int(sizeof text) - 1));
}

QString requestDate()
{
    return formatRequestDate(QDateTime::currentDateTimeUtc());
}

QString hmacSha1Base64(QByteArray key, const QByteArray& message)
{
    // The service wants the hex text of the digest in Base64, not the raw digest.
    const QByteArray digest
        = QMessageAuthenticationCode::hash(message, key, QCryptographicHash::Sha1);
    return QString::fromLatin1(digest.toHex().toBase64());
}
