#include "receivercalls.h"

#include "largebuffers.h"

#include <QMetaObject>
#include <QMutex>

namespace receivercalls {

namespace {

// Calls the receiver's onProgress(int) on this thread. The method is looked up once per class,
// not by its name at every call; a receiver without it is called by name, which
// warns as it always did.
void callProgress(QObject* receiver, int progress)
{
    static QMutex mutex;
    static const QMetaObject* lastClass = nullptr;
    static int lastIndexOfClass = -1;
    const QMetaObject* metaObject = receiver->metaObject();
    int lastIndex;
    {
        QMutexLocker lock(&mutex);
        if (metaObject != lastClass) {
            lastIndexOfClass = metaObject->indexOfMethod("onProgress(int)");
            lastClass = metaObject;
        }
        lastIndex = lastIndexOfClass;
    }
    if (lastIndex < 0) {
        QMetaObject::invokeMethod(
            receiver, "onProgress", Qt::DirectConnection, Q_ARG(int, progress));
        return;
    }
    void* arguments[] = { nullptr, &progress };
    QMetaObject::metacall(receiver, QMetaObject::InvokeMetaMethod, lastIndex, arguments);
}

} // namespace

void postProgress(QObject* receiver, int progress, std::shared_ptr<const std::atomic<bool>> open)
{
    if (!receiver) {
        return;
    }
    if (!open) {
        QMetaObject::invokeMethod(
            receiver, "onProgress", Qt::QueuedConnection, Q_ARG(int, progress));
        return;
    }
    // Queued to the receiver's thread with the receiver as context, so Qt drops it with a
    // receiver destroyed meanwhile; the check happens at delivery, after everything posted
    // before it, in order.
    QMetaObject::invokeMethod(
        receiver,
        [receiver, progress, open = std::move(open)] {
            if (open->load()) {
                callProgress(receiver, progress);
            }
        },
        Qt::QueuedConnection);
}

void postFinished(QObject* receiver, const ST_ReplayData& data)
{
    if (receiver) {
        replayDataMetaTypeId();
        QMetaObject::invokeMethod(
            receiver, "onFinished", Qt::QueuedConnection, Q_ARG(const ST_ReplayData&, data));
        // The results may be the size of the document: their last reference is not dropped
        // on the host's thread.
        largebuffers::releaseAfterDelivery(receiver, data);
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
