#include "requestsigning.h"

#include "requestsettings.h"

#include <cstdio>
#include <limits>

bool isTransTest()
{
    return RequestSettings().plugins().transTest;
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
    // The text changes once a second; each thread keeps the last one it wrote.
    struct Written
    {
        qint64 second = std::numeric_limits<qint64>::min();
        QString text;
    };
    thread_local Written last;
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    if (now != last.second) {
        last.text = formatRequestDate(QDateTime::fromSecsSinceEpoch(now, Qt::UTC));
        last.second = now;
    }
    return last.text;
}

QString signatureText(const HmacSha1& key, const QByteArray& message)
{
    // The service wants the hex text of the digest in Base64, not the raw digest.
    return QString::fromLatin1(key.mac(message).toHex().toBase64());
}

QString hmacSha1Base64(QByteArray key, const QByteArray& message)
{
    return signatureText(HmacSha1(key), message);
}
