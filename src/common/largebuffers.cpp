/*
 * Gathers the byte arrays nested in a variant as shared references, then drops them so that the
 * last reference to a large one dies on a pool thread. The variant overload and the delayed
 * release both end in the QByteArray overload, which decides for each buffer by size and reference
 * count.
 */
#include "largebuffers.h"

#include <QMetaObject>
#include <QThreadPool>
#include <QVariantList>
#include <QVariantMap>

#include <utility>
#include <vector>

namespace largebuffers {

namespace {

void collect(const QVariant& value, std::vector<QByteArray>& out)
{
    switch (value.userType()) {
    case QMetaType::QByteArray:
        out.push_back(value.toByteArray());
        break;
    case QMetaType::QVariantMap: {
        const QVariantMap map = value.toMap();
        for (auto it = map.cbegin(); it != map.cend(); ++it) {
            collect(it.value(), out);
        }
        break;
    }
    case QMetaType::QVariantList:
        for (const QVariant& item : value.toList()) {
            collect(item, out);
        }
        break;
    default:
        break;
    }
}

} // namespace

void release(QByteArray bytes)
{
    // The caller has to move its reference in: a copy left behind keeps the buffer shared, and it
    // is then merely let go here.
    if (bytes.size() < kLargeBytes || !bytes.isDetached()) {
        return;
    }
    QThreadPool::globalInstance()->start(
        [held = std::move(bytes)]() mutable { held = QByteArray(); });
}

void release(QVariant value)
{
    std::vector<QByteArray> buffers;
    collect(value, buffers);
    // While the variant still shared the buffers, isDetached() would be false for each of them
    // below.
    value = QVariant(); // only the collected references are left
    for (QByteArray& bytes : buffers) {
        release(std::move(bytes));
    }
}

void releaseAfterDelivery(QObject* receiver, const ST_ReplayData& record)
{
    std::vector<QByteArray> buffers;
    collect(record.data, buffers);
    bool large = false;
    for (const QByteArray& bytes : buffers) {
        large |= bytes.size() >= kLargeBytes;
    }
    // One large buffer is enough to queue them all.
    if (!receiver || !large) {
        return;
    }
    // Queued to the receiver's thread after the terminal call, so it runs after that call's
    // event (and its copy of the record) is gone.
    QMetaObject::invokeMethod(
        receiver,
        [held = std::move(buffers)]() mutable {
            for (QByteArray& bytes : held) {
                release(std::move(bytes));
            }
            held.clear();
        },
        Qt::QueuedConnection);
}

} // namespace largebuffers
