#include "pollinterval.h"

#include <QtGlobal>

#include <climits>

int pollIntervalMs(int sleepSeconds)
{
    const qint64 ms = qint64(sleepSeconds) * 1000;
    if (ms < 0) {
        return 0;
    }
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}
