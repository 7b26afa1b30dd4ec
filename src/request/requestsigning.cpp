// The free helpers behind the signed header set: the test switch, the request date and the
// keyed digest.

#include "krequesttavimanager.h"

#include <kpluginssettings.h>

#include <QCryptographicHash>
#include <QLocale>
#include <QMessageAuthenticationCode>

bool isTransTest()
{
    KPluginsSettings settings(QSettings::UserScope);
    settings.beginGroup(QStringLiteral("taviservice"));
    return settings.value(QStringLiteral("isTransTest"), false).toBool();
}

QString formatRequestDate(const QDateTime& when)
{
    // The service compares the signed date text byte for byte, so neither the names nor the
    // digits may follow the user's locale.
    static const char* const dayNames[] = { "Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun" };
    static const char* const monthNames[]
        = { "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec" };
    const QDateTime utc = when.toUTC();
    const QDate date = utc.date();
    const QLocale c = QLocale::c();
    if (!date.isValid()) {
        return QString();
    }
    return QStringLiteral("%1,%2 %3 %4 %5 GMT")
        .arg(QLatin1String(dayNames[date.dayOfWeek() - 1]),
            c.toString(date.day()).rightJustified(2, QLatin1Char('0')),
            QLatin1String(monthNames[date.month() - 1]), c.toString(date.year()),
            c.toString(utc.time(), QStringLiteral("hh:mm:ss")));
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
