#pragma once

// Freeing a buffer of hundreds of MiB whose pages were touched takes tens of milliseconds,
// which the host's event loop would wait for. The plug-in therefore hands the last reference
// to such a buffer to a thread of Qt's global pool, which frees it there; smaller buffers, and
// buffers someone else still shares, are let go at once as usual.

#include "st_replaydata.h"

#include <QByteArray>
#include <QObject>
#include <QVariant>

namespace largebuffers {

// Buffers from this size on are freed on the pool.
constexpr int kLargeBytes = 8 * 1024 * 1024;

// Lets go of bytes; frees them on the pool when this was the last reference to a large buffer.
void release(QByteArray bytes);
// The same for every byte array in value, map and list values included.
void release(QVariant value);
// Keeps the record's buffers until the calls queued to receiver before this one have run (the
// host's slot and Qt's copy of the record are done with them by then), then releases them.
void releaseAfterDelivery(QObject* receiver, const ST_ReplayData& record);

} // namespace largebuffers
