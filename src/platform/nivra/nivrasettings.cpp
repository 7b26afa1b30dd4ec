/*
 * Overlays stored values on the struct's defaults, number by number, so one bad entry leaves the
 * other intact.
 */
#include "nivrasettings.h"

#include "kcommonsettings.h"

NivraSettings NivraSettings::read(QSettings& common)
{
    NivraSettings s;
    common.beginGroup(QStringLiteral("nivra"));
    s.caCertificates = common.value(QStringLiteral("caCertificates")).toString();
    bool ok = false;
    const qint64 stall = common.value(QStringLiteral("transferTimeoutMs")).toLongLong(&ok);
    // A missing key or text such as "abc" leaves ok false, and 0 or -5 fails the range test, so
    // 60000 stays.
    if (ok && stall > 0)
        s.transferTimeoutMs = stall;
    const qint64 cap = common.value(QStringLiteral("maxReplyBytes")).toLongLong(&ok);
    // Unlike the timeout, 0 is accepted here.
    if (ok && cap >= 0)
        s.maxReplyBytes = cap;
    common.endGroup();
    return s;
}

NivraSettings NivraSettings::read()
{
    KCommonSettings common;
    return read(common);
}
