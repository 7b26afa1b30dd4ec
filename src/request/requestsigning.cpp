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
    // The service wants the hex text of the digest in Base64, not the raw digest: 40 hex digits
    // are 56 characters of Base64, the last two of them padding.
    static const char hexDigits[] = "0123456789abcdef";
    static const char base64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    unsigned char digest[Sha1::kDigestBytes];
    key.mac(message, digest);
    unsigned char hex[2 * Sha1::kDigestBytes + 2] = {};
    for (int i = 0; i < Sha1::kDigestBytes; ++i) {
        hex[2 * i] = static_cast<unsigned char>(hexDigits[digest[i] >> 4]);
        hex[2 * i + 1] = static_cast<unsigned char>(hexDigits[digest[i] & 0xf]);
    }
    char text[56];
    for (int group = 0; group < 14; ++group) {
        const unsigned char* in = hex + 3 * group;
        const unsigned bits = unsigned(in[0]) << 16 | unsigned(in[1]) << 8 | in[2];
        char* out = text + 4 * group;
        out[0] = base64[bits >> 18 & 0x3f];
        out[1] = base64[bits >> 12 & 0x3f];
        out[2] = base64[bits >> 6 & 0x3f];
        out[3] = base64[bits & 0x3f];
    }
    // 40 bytes end one short of a whole group: its last two characters are padding.
    text[54] = '=';
    text[55] = '=';
    return QString::fromLatin1(text, int(sizeof text));
}

QString hmacSha1Base64(QByteArray key, const QByteArray& message)
{
    return signatureText(HmacSha1(key), message);
}
