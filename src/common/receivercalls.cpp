#include "receivercalls.h"

#include <QMetaObject>

namespace receivercalls {

void postProgress(QObject* receiver, int progress)
{
    if (receiver) {
        QMetaObject::invokeMethod(
            receiver, "onProgress", Qt::QueuedConnection, Q_ARG(int, progress));
    }
}

void postFinished(QObject* receiver, const ST_ReplayData& data)
{
    if (receiver) {
        replayDataMetaTypeId();
        QMetaObject::invokeMethod(
            receiver, "onFinished", Qt::QueuedConnection, Q_ARG(const ST_ReplayData&, data));
    }
}

void postError(QObject* receiver, const ST_ReplayData& data)
{
    if (receiver) {
        replayDataMetaTypeId();
        QMetaObject::invokeMethod(
            receiver, "onError", Qt::QueuedConnection, Q_ARG(const ST_ReplayData&, data));
    }
}

void postCancelFinished(QObject* receiver)
{
    if (receiver) {
        QMetaObject::invokeMethod(receiver, "onCancelFinished", Qt::QueuedConnection);
    }
}

} // namespace receivercalls
