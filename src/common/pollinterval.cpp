/*
 * Turns a reply's sleep time into seconds, and seconds into timer milliseconds.
 */
#include "pollinterval.h"

#include <QJsonValue>
#include <QtGlobal>

#include <climits>

int pollIntervalMs(int sleepSeconds)
{
    // Widened before multiplying: 3000000 s makes 3000000000 ms, which is cut to INT_MAX.
    const qint64 ms = qint64(sleepSeconds) * 1000;
    if (ms < 0) {
        return 0;
    }
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

int sleepTimeSeconds(const QJsonValue& value)
{
    const double seconds = value.toDouble(0);
    if (seconds >= double(INT_MAX)) {
        return INT_MAX;
    }
    if (seconds <= double(INT_MIN)) {
        return INT_MIN;
    }
    return value.toInt(0);
}
