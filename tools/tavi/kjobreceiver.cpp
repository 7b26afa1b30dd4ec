#include "kjobreceiver.h"

KJobReceiver::KJobReceiver(QObject* parent) : QObject(parent)
{
    // Queued calls carry the record by value, so its type must be known before the first.
    replayDataMetaTypeId();
}

void KJobReceiver::onProgress(int progress)
{
    Q_EMIT progressed(progress);
}

void KJobReceiver::onFinished(const ST_ReplayData& data)
{
    Q_EMIT finished(data);
}

void KJobReceiver::onError(const ST_ReplayData& data)
{
    Q_EMIT failed(data);
}

void KJobReceiver::onCancelFinished()
{
    Q_EMIT cancelFinished();
}
