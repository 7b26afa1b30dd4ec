#include "taviserviceimpl.h"

#include "tavitokenmanager.h"

#include "common/largebuffers.h"
#include "common/pollinterval.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>
#include <QVariantMap>

namespace {

// The query's progress p mapped onto 40..80, in single precision and truncated, as the host
// has always seen it; values outside 0..100 are passed through the same formula unclamped.
int queryProgress(int p)
{
    return static_cast<int>(40.0f + static_cast<float>(p) * 40.0f / 100.0f);
}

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

} // namespace

TaskContext::TaskContext() : timer(new QTimer)
{
    timer->setSingleShot(true);
    timer->setInterval(0);
}

TaskContext::~TaskContext()
{
    largebuffers::release(std::move(file.data));
    largebuffers::release(params.options.take(QStringLiteral("fileData")));
    largebuffers::release(std::move(reply.data));
    if (timer->isActive()) {
        timer->stop();
    }
    delete timer;
}

TaviServiceImpl::TaviServiceImpl(QObject* parent)
    : QObject(parent), requestManager(new KRequestTaviManager(this))
{
    replayDataMetaTypeId();
    job.setAbort([this](const NivraSerial& serial) {
        hasher.stop();
        requestManager->abortRequest(serial);
    });
    connect(&hasher, &SlicedMd5::finished, this, &TaviServiceImpl::onDocumentHashed);
    connect(requestManager, SIGNAL(sigGetToken(const NivraSerial&, const ST_ReplayData&)), this,
        SLOT(onGetToken(const NivraSerial&, const ST_ReplayData&)));
    connect(requestManager, SIGNAL(sigUploadLinkV2(const NivraSerial&, const ST_ReplayData&)), this,
        SLOT(onTaviUploadLinkV2(const NivraSerial&, const ST_ReplayData&)));
    connect(requestManager, SIGNAL(sigUpload(const NivraSerial&, const ST_ReplayData&)), this,
        SLOT(onTaviUpload(const NivraSerial&, const ST_ReplayData&)));
    connect(requestManager, SIGNAL(sigDownload(const NivraSerial&, const ST_ReplayData&)), this,
        SLOT(onTaviDownload(const NivraSerial&, const ST_ReplayData&)));
    connect(requestManager, SIGNAL(sigCommit(const NivraSerial&, const ST_ReplayData&)), this,
        SLOT(onTaviCommit(const NivraSerial&, const ST_ReplayData&)));
    connect(requestManager, SIGNAL(sigQuery(const NivraSerial&, const ST_ReplayData&)), this,
        SLOT(onTaviQuery(const NivraSerial&, const ST_ReplayData&)));
    connect(requestManager, SIGNAL(sigCancel(const NivraSerial&, const ST_ReplayData&)), this,
        SLOT(onTaviCancel(const NivraSerial&, const ST_ReplayData&)));
}

TaviServiceImpl::~TaviServiceImpl()
{
    // The request manager, a child, goes after this and aborts what is still in flight.
    job.discard();
}

void TaviServiceImpl::setReceiver(QObject* newReceiver)
{
    job.setReceiver(newReceiver);
}

bool TaviServiceImpl::isRunning()
{
    return job.isActive();
}

bool TaviServiceImpl::start(const TaskParams& params)
{
    return job.runStart([&]() -> bool {
        UploadFile file;
        file.name = params.options.value(QStringLiteral("fileName"), QVariant()).toString();
        // Read unsigned, then as signed: 2^63 and above become negative and are refused with 0.
        file.size = static_cast<qint64>(
            params.options.value(QStringLiteral("fileSize"), QVariant()).toULongLong());
        file.data = params.options.value(QStringLiteral("fileData"), QVariant()).toByteArray();

        if (isRunning() || file.name.isEmpty() || file.size <= 0 || file.data.isEmpty()) {
            return false;
        }

        // The cache only says that a token of the last 24 hours exists; the upload-link request
        // sends the request manager's own token, so the identity it was fetched for must match.
        const QString cachedToken = TaviTokenManager::instance()->currentToken();
        const bool reuseToken = !cachedToken.isEmpty()
            && requestManager->callerId() == params.callerId
            && requestManager->callerTag() == params.callerTag
            && requestManager->sessionId() == params.sessionId;

        NivraSerial serial;
        if (reuseToken) {
            // The upload-link request goes out once the document is hashed; what it requires of
            // the request manager is checked now, so that start() still refuses what it would.
            if (requestManager->callerId().isEmpty() || requestManager->callerTag().isEmpty()
                || requestManager->sessionId().isEmpty() || requestManager->token().isEmpty()) {
                return false;
            }
        } else {
            requestManager->setCallerId(params.callerId);
            requestManager->setCallerTag(params.callerTag);
            requestManager->setSessionId(params.sessionId);
            serial = requestManager->getToken();
            if (!serial.isValid()) {
                return false;
            }
        }

        auto task = std::make_unique<TaskContext>();
        task->serial = serial;
        task->params = params;
        task->file = file;
        if (!job.begin(std::move(task))) {
            return false;
        }
        if (reuseToken) {
            hasher.start(file.data);
        }
        return true;
    });
}

void TaviServiceImpl::cancel()
{
    job.runStep([&] {
        // No job: answered at once. Cancelling already: the one "onCancelFinished" to come
        // answers this call too.
        if (!job.beginCancel()) {
            return;
        }
        TaskContext* task = job.task();
        requestManager->abortRequest(task->serial);
        // The polling timer keeps running: should it fire first, its query replaces the cancel
        // request as the current one and the cancel reply then carries -2. Until that reply every
        // other reply of the job is ignored.
        task->serial = requestManager->cancel(task->jobId);
        if (!task->serial.isValid()) {
            // Without a job id (no commit reply yet) the cloud has nothing to cancel.
            notifyCancelFinished();
        }
    });
}

void TaviServiceImpl::onGetToken(const NivraSerial& serial, const ST_ReplayData& replayData)
{
    job.runStep([&] {
        if (!job.takeReply(serial, replayData, ReplyField::All, Payload::Required)) {
            return;
        }
        TaviTokenManager::instance()->setToken(replayData.data.toString());
        job.task()->afterToken = true;
        hasher.start(job.task()->file.data);
    });
}

void TaviServiceImpl::onDocumentHashed(const QString& md5)
{
    job.runStep([&] {
        TaskContext* task = job.task();
        if (!task || !job.acceptsSteps()) {
            return;
        }
        const NivraSerial serial = requestManager->uploadLinkV2(task->file, md5);
        if (task->afterToken) {
            job.advance(serial, 5);
            return;
        }
        // Straight from start(): there was no token step, so no progress of its own.
        task->serial = serial;
        if (!serial.isValid()) {
            task->reply.resultCode = ResultForeignReply;
            notifyError();
        }
    });
}

void TaviServiceImpl::onTaviUploadLinkV2(const NivraSerial& serial, const ST_ReplayData& replayData)
{
    job.runStep([&] {
        if (!job.takeReply(serial, replayData, ReplyField::All, Payload::Required)) {
            return;
        }
        TaskContext* task = job.task();
        QJsonObject link;
        if (!requestManager->payloadObject(replayData.data, link)) {
            task->reply.resultCode = ResultBadPayload;
            notifyError();
            return;
        }
        task->params.options.insert(
            QStringLiteral("fileId"), QVariant(link.value(QLatin1String("file_id")).toString()));
        const QString url = link.value(QLatin1String("url")).toString();
        // Without a url the storage already holds these bytes: the job goes straight to commit.
        const NivraSerial next = url.isEmpty()
            ? requestManager->commit(task->params.options)
            : requestManager->upload(
                url, link.value(QLatin1String("upload_req_header")).toObject(), task->file.data);
        job.advance(next, 10);
    });
}

void TaviServiceImpl::onTaviUpload(const NivraSerial& serial, const ST_ReplayData& replayData)
{
    job.runStep([&] {
        if (!job.takeReply(serial, replayData, ReplyField::All, Payload::Optional)) {
            return;
        }
        // Stored: the job needs the document no more.
        TaskContext* task = job.task();
        largebuffers::release(std::move(task->file.data));
        task->file.data = QByteArray();
        largebuffers::release(task->params.options.take(QStringLiteral("fileData")));
        job.advance(requestManager->commit(task->params.options), 30);
    });
}

void TaviServiceImpl::onTaviDownload(const NivraSerial& serial, const ST_ReplayData& replayData)
{
    job.runStep([&] {
        // A download leaves the query's networkError and requestInfo in the record.
        const ReplyFields downloadFields
            = ReplyField::ResultCode | ReplyField::HttpStatus | ReplyField::Message;
        if (!job.takeReply(serial, replayData, downloadFields, Payload::Optional)) {
            return;
        }
        TaskContext* task = job.task();
        if (!task->pendingUrl.isEmpty()) {
            // The recognised text has arrived; the translation follows.
            task->serial = requestManager->download(task->pendingUrl);
            task->pendingUrl.clear();
            if (!task->serial.isValid()) {
                task->reply.resultCode = ResultForeignReply;
                notifyError();
                return;
            }
            task->reply.data = replayData.data;
            notifyProgress(90);
            return;
        }

        QVariantMap result;
        if (task->reply.data.isValid()) {
            result.insert(QStringLiteral("ocr"), task->reply.data);
        }
        result.insert(QStringLiteral("trans"), replayData.data);
        result.insert(QStringLiteral("transType"), QVariant(int(task->transType)));
        task->reply.data = result;
        notifyProgress(100);
        job.finish(JobLifecycle::Terminal::Finished);
    });
}

void TaviServiceImpl::onTaviCommit(const NivraSerial& serial, const ST_ReplayData& replayData)
{
    job.runStep([&] {
        if (!job.takeReply(serial, replayData, ReplyField::All, Payload::Required)) {
            return;
        }
        TaskContext* task = job.task();
        task->jobId = replayData.data.toString();
        job.advance(requestManager->query(task->jobId), 40);
    });
}

void TaviServiceImpl::onTaviQuery(const NivraSerial& serial, const ST_ReplayData& replayData)
{
    job.runStep([&] {
        if (!job.takeReply(serial, replayData, ReplyField::All, Payload::Required)) {
            return;
        }
        TaskContext* task = job.task();
        QJsonObject state;
        if (!requestManager->payloadObject(replayData.data, state)) {
            task->reply.resultCode = ResultBadPayload;
            notifyError();
            return;
        }
        const int progress = state.value(QLatin1String("progress")).toInt();
        const int errorCode = state.value(QLatin1String("err_code")).toInt();
        // A job the cloud gave up on fails even when it also reports itself complete.
        if (errorCode != 0) {
            task->reply.resultCode = errorCode;
            notifyError();
            return;
        }

        if (progress == 100) {
            const QJsonArray files = state.value(QLatin1String("files")).toArray();
            if (files.isEmpty()) {
                notifyProgress(queryProgress(progress));
                notifyError();
                return;
            }
            const QJsonObject extInfo
                = files.first().toObject().value(QLatin1String("ext_info")).toObject();
            const QString ocrUrl = extInfo.value(QLatin1String("ocr"))
                                       .toObject()
                                       .value(QLatin1String("url"))
                                       .toString();
            const QString transUrl = extInfo.value(QLatin1String("trans"))
                                         .toObject()
                                         .value(QLatin1String("url"))
                                         .toString();
            task->transType = transTypeOf(extInfo.value(QLatin1String("transtype")).toString());
            task->reply.data = QVariant();
            // The recognised text comes first so that the translation is always the last file.
            if (!ocrUrl.isEmpty()) {
                task->pendingUrl = transUrl;
                task->serial = requestManager->download(ocrUrl);
            } else {
                task->serial = requestManager->download(transUrl);
            }
            if (!task->serial.isValid()) {
                // The record stays that of the query, resultCode 0.
                notifyError();
                return;
            }
            notifyProgress(queryProgress(progress));
            return;
        }

        armPollTimer(task->timer, this, SLOT(onTimerQuery()),
            sleepTimeSeconds(state.value(QLatin1String("sleep_time"))));
        notifyProgress(queryProgress(progress));
    });
}

void TaviServiceImpl::onTaviCancel(const NivraSerial& serial, const ST_ReplayData& replayData)
{
    job.runStep([&] {
        TaskContext* task = job.task();
        if (!task) {
            return;
        }
        task->reply = replayData;
        if (serial != task->serial) {
            task->reply.resultCode = ResultForeignReply;
        }
        // Whatever the cloud answered, the job is over for the host.
        notifyCancelFinished();
    });
}

void TaviServiceImpl::onTimerQuery()
{
    job.runStep([&] {
        TaskContext* task = job.task();
        if (!task) {
            return;
        }
        task->serial = requestManager->query(task->jobId);
        // While cancelling the query may go out, but only the cancel reply ends the job.
        if (!task->serial.isValid() && job.acceptsSteps()) {
            // The record stays that of the previous query, resultCode 0.
            notifyError();
        }
    });
}

void TaviServiceImpl::notifyProgress(int value)
{
    job.progress(value);
}

void TaviServiceImpl::notifyError()
{
    job.finish(JobLifecycle::Terminal::Error);
}

void TaviServiceImpl::notifyCancelFinished()
{
    job.finish(JobLifecycle::Terminal::CancelFinished);
}
