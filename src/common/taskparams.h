#pragma once

// The description of one job as the host gives it to ITaviService::start: who calls, the
// user's session, and the job's named options. Services copy what they keep.

#include <QString>
#include <QVariantMap>

struct TaskParams
{
    QString callerId;
    QString callerTag;
    QString sessionId;
    QVariantMap options;
};
