#pragma once

// Calls on a receiver object, queued as QMetaObject::invokeMethod by method name queues them,
// so the receiver runs them later from its own event loop; the method is found by its name
// once per receiver class. A null receiver gets nothing; callers hold their receiver in a
// QPointer, so one destroyed meanwhile reads as null.

#include "st_replaydata.h"

#include <QObject>

#include <atomic>
#include <memory>

namespace receivercalls {

// Delivered only while open still holds when the call reaches the receiver's thread; there
// it calls "onProgress" by name, directly, as the queued call by name would have.
void postProgress(
    QObject* receiver, int progress, std::shared_ptr<const std::atomic<bool>> open = nullptr);
void postFinished(QObject* receiver, const ST_ReplayData& data);
void postError(QObject* receiver, const ST_ReplayData& data);
void postCancelFinished(QObject* receiver);

} // namespace receivercalls
