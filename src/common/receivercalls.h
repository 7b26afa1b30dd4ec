#pragma once

// Calls on a receiver object: queued QMetaObject::invokeMethod by method name, so the
// receiver runs them later from its own event loop. A null receiver gets nothing; callers
// hold their receiver in a QPointer, so one destroyed meanwhile reads as null.

#include "st_replaydata.h"

#include <QObject>

namespace receivercalls {

void postProgress(QObject* receiver, int progress);
void postFinished(QObject* receiver, const ST_ReplayData& data);
void postError(QObject* receiver, const ST_ReplayData& data);
void postCancelFinished(QObject* receiver);

} // namespace receivercalls
