/*
 * Turns a finished translation query into the host's result map. queryDone() starts the first
 * download; downloaded() then either stores the recognised text and requests the translation, or
 * builds the map. What has to last between these calls lies in m_pendingUrl, m_transType and the
 * task's reply data.
 */
#include "translationprofile.h"

#include <QJsonArray>
#include <QVariantMap>

namespace {

int transTypeOf(const QString& text)
{
    if (text.compare(QLatin1String("ec"), Qt::CaseInsensitive) == 0) {
        return 1;
    }
    if (text.compare(QLatin1String("ce"), Qt::CaseInsensitive) == 0) {
        return 2;
    }
    return 0;
}

QString urlOf(const QJsonObject& extInfo, QLatin1String file)
{
    return extInfo.value(file).toObject().value(QLatin1String("url")).toString();
}

} // namespace

ReplyFields TranslationProfile::queryFields() const
{
    return ReplyField::All;
}

// Cloud progress 0 gives 40, 33 gives 53 (53.2 cut off) and 100 gives 80.
int TranslationProfile::queryProgress(int cloudProgress) const
{
    // In single precision and truncated, as the host has always seen it; above 100 the
    // formula goes on unclamped.
    return static_cast<int>(40.0f + static_cast<float>(cloudProgress) * 40.0f / 100.0f);
}

bool TranslationProfile::pollsWhileCancelling() const
{
    return true;
}

void TranslationProfile::reset()
{
    m_pendingUrl.clear();
    m_transType = 0;
}

void TranslationProfile::queryDone(CloudJob& job, const QJsonObject& state)
{
    const QJsonArray files = state.value(QLatin1String("files")).toArray();
    // A missing "files", or one that is not an array, also reads as empty; progress then goes to
    // 80 before the job fails.
    if (files.isEmpty()) {
        job.progress(queryProgress(100));
        job.fail();
        return;
    }
    const QJsonObject extInfo
        = files.first().toObject().value(QLatin1String("ext_info")).toObject();
    const QString ocrUrl = urlOf(extInfo, QLatin1String("ocr"));
    const QString transUrl = urlOf(extInfo, QLatin1String("trans"));
    m_transType = transTypeOf(extInfo.value(QLatin1String("transtype")).toString());
    // downloaded() takes valid data here as the recognised text, so anything the query left would
    // end up under "ocr".
    job.task()->reply.data = QVariant();
    // The recognised text comes first so that the translation is always the last file.
    KRequestTaviManager* requests = job.requestManager();
    NivraSerial sent;
    if (!ocrUrl.isEmpty()) {
        // A non-empty URL here tells downloaded() that the arriving file is the recognised text
        // and not the translation.
        m_pendingUrl = transUrl;
        sent = requests->download(ocrUrl);
    } else {
        sent = requests->download(transUrl);
    }
    // Not sent: the record stays that of the query, resultCode 0.
    if (job.await(sent, CloudJob::Refused::KeepRecord)) {
        job.progress(queryProgress(100));
    }
}

void TranslationProfile::downloaded(CloudJob& job, const ST_ReplayData& reply)
{
    CloudTask* task = job.task();
    if (!m_pendingUrl.isEmpty()) {
        // The recognised text has arrived; the translation follows.
        const NivraSerial sent = job.requestManager()->download(m_pendingUrl);
        // Cleared so that the next reply is taken as the translation.
        m_pendingUrl.clear();
        if (job.await(sent, CloudJob::Refused::ForeignReply)) {
            // The recognised text waits in the task's record until the translation arrives.
            task->reply.data = reply.data;
            job.progress(90);
        }
        return;
    }
    QVariantMap result;
    if (task->reply.data.isValid()) {
        result.insert(QStringLiteral("ocr"), task->reply.data);
    }
    result.insert(QStringLiteral("trans"), reply.data);
    result.insert(QStringLiteral("transType"), QVariant(int(m_transType)));
    job.progress(100);
    job.finish(result);
}
