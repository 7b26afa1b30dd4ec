#include "receivercalls.h"

#include "largebuffers.h"

#include <QMetaObject>
#include <QMutex>

namespace receivercalls {

namespace {

// The index of a receiver class's method, looked up once per class and method rather than by
// its name at every call (the last class asked is kept, for each method).
struct MethodIndex
{
    QMutex mutex;
    const QMetaObject* lastClass = nullptr;
    int lastIndex = -1;

    int of(const QMetaObject* metaObject, const char* signature)
    {
        QMutexLocker lock(&mutex);
        if (metaObject != lastClass) {
            lastIndex = metaObject->indexOfMethod(signature);
            lastClass = metaObject;
        }
        return lastIndex;
    }
};

// Calls the receiver's onProgress(int) on this thread. A receiver without it is called by
// name, which warns as it always did.
void callProgress(QObject* receiver, int progress)
{
    static MethodIndex onProgress;
    const int index = onProgress.of(receiver->metaObject(), "onProgress(int)");
    if (index < 0) {
        QMetaObject::invokeMethod(
            receiver, "onProgress", Qt::DirectConnection, Q_ARG(int, progress));
        return;
    }
    void* arguments[] = { nullptr, &progress };
    QMetaObject::metacall(receiver, QMetaObject::InvokeMetaMethod, index, arguments);
}

// Queues the call of the receiver's method `name`(ST_ReplayData) with a copy of data, as the
// queued call by name does (in order with every other call posted to it, dropped with a
// receiver destroyed meanwhile), its method found by index. A receiver without it is called
// by name, which warns and delivers nothing, as it always did.
void postRecord(QObject* receiver, const ST_ReplayData& data, MethodIndex& method,
    const char* signature, const char* name)
{
    replayDataMetaTypeId();
    const int index = method.of(receiver->metaObject(), signature);
    if (index < 0) {
        QMetaObject::invokeMethod(
            receiver, name, Qt::QueuedConnection, Q_ARG(const ST_ReplayData&, data));
        return;
    }
    QMetaObject::invokeMethod(
        receiver,
        [receiver, index, data] {
            void* arguments[] = { nullptr, const_cast<ST_ReplayData*>(&data) };
            QMetaObject::metacall(receiver, QMetaObject::InvokeMetaMethod, index, arguments);
        },
        Qt::QueuedConnection);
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
        static MethodIndex onFinished;
        postRecord(receiver, data, onFinished, "onFinished(ST_ReplayData)", "onFinished");
        // The results may be the size of the document: their last reference is not dropped
        // on the host's thread.
        largebuffers::releaseAfterDelivery(receiver, data);
    }
}

void postError(QObject* receiver, const ST_ReplayData& data)
{
    if (receiver) {
        static MethodIndex onError;
        postRecord(receiver, data, onError, "onError(ST_ReplayData)", "onError");
    }
}

void postCancelFinished(QObject* receiver)
{
    if (receiver) {
        QMetaObject::invokeMethod(receiver, "onCancelFinished", Qt::QueuedConnection);
    }
}

} // namespace receivercalls
