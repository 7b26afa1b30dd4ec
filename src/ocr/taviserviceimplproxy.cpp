#include "taviserviceimplproxy.h"

#include "common/receivercalls.h"
#include "translate/tavitokenmanager.h"

#include <QTimer>

ProxyTask::ProxyTask() : timer(new QTimer)
{
    timer->setSingleShot(true);
}

ProxyTask::~ProxyTask()
{
    timer->stop();
    delete timer;
}

TaviServiceImplProxy::TaviServiceImplProxy(QObject* parent)
    : QObject(parent), requestManager(nullptr), task(nullptr)
{ }

TaviServiceImplProxy::~TaviServiceImplProxy()
{
    releaseTask();
}

bool TaviServiceImplProxy::initialize()
{
    createRequestManager();
    return true;
}

void TaviServiceImplProxy::setReceiver(QObject* receiver)
{
    this->receiver = receiver;
}

bool TaviServiceImplProxy::start(const TaskParams& params)
{
    Q_UNUSED(params);
    return false;
}

bool TaviServiceImplProxy::isRunning()
{
    return task != nullptr;
}

void TaviServiceImplProxy::cancel()
{
    if (task) {
        requestManager->abortRequest(task->serial);
        task->timer->stop();
        task->cancelled = true;
        const QString jobId = task->jobValues.value(QStringLiteral("jobid")).toString();
        // Before the commit has answered the cloud knows no job to cancel.
        if (!jobId.isEmpty()) {
            task->serial = requestManager->cancel(jobId);
            if (task->serial.isValid()) {
                return;
            }
        }
    }
    notifyCancelFinished();
}

void TaviServiceImplProxy::onGetToken(const NivraSerial& serial, const ST_ReplayData& replayData)
{
    if (!takeReply(serial, replayData, false, true, true)) {
        return;
    }
    TaviTokenManager::instance()->setToken(replayData.data.toString());
    if (task->serial.isValid()) {
        notifyProgress(5);
    } else {
        task->reply.resultCode = ResultForeignReply;
        notifyError();
    }
}

void TaviServiceImplProxy::onTaviUploadLinkV2(
    const NivraSerial& serial, const ST_ReplayData& replayData)
{
    Q_UNUSED(serial);
    Q_UNUSED(replayData);
}

void TaviServiceImplProxy::onTaviUpload(const NivraSerial& serial, const ST_ReplayData& replayData)
{
    if (!takeReply(serial, replayData, false, true, false)) {
        return;
    }
    advance(requestManager->commit(task->params.options), 30);
}

void TaviServiceImplProxy::onTaviDownload(
    const NivraSerial& serial, const ST_ReplayData& replayData)
{
    Q_UNUSED(serial);
    Q_UNUSED(replayData);
}

void TaviServiceImplProxy::onTaviCommit(const NivraSerial& serial, const ST_ReplayData& replayData)
{
    Q_UNUSED(serial);
    Q_UNUSED(replayData);
}

void TaviServiceImplProxy::onTaviQuery(const NivraSerial& serial, const ST_ReplayData& replayData)
{
    Q_UNUSED(serial);
    Q_UNUSED(replayData);
}

void TaviServiceImplProxy::onTaviCancel(const NivraSerial& serial, const ST_ReplayData& replayData)
{
    if (!task) {
        return;
    }
    task->reply = replayData;
    if (serial != task->serial) {
        task->reply.resultCode = ResultForeignReply;
    }
    // Whatever the cloud answers, the job ends as cancelled.
    notifyCancelFinished();
}

void TaviServiceImplProxy::onTimerQuery()
{
    if (!task) {
        return;
    }
    const QString jobId = task->jobValues.value(QStringLiteral("jobid")).toString();
    task->serial = requestManager->query(jobId);
    if (!task->serial.isValid()) {
        // The record still holds the last query reply, resultCode 0 included.
        notifyError();
    }
}

void TaviServiceImplProxy::notifyFinished()
{
    if (!task) {
        return;
    }
    receivercalls::postFinished(receiver.data(), task->reply);
    releaseTask();
}

void TaviServiceImplProxy::notifyCancelFinished()
{
    receivercalls::postCancelFinished(receiver.data());
    if (task) {
        task->timer->stop();
        releaseTask();
    }
}

void TaviServiceImplProxy::notifyError()
{
    if (!task) {
        return;
    }
    receivercalls::postError(receiver.data(), task->reply);
    releaseTask();
}

void TaviServiceImplProxy::notifyProgress(int progress)
{
    receivercalls::postProgress(receiver.data(), progress);
}

void TaviServiceImplProxy::notifyQueryProgress(int progress)
{
    notifyProgress(int(40 + qint64(progress) * 40 / 100));
}

bool TaviServiceImplProxy::needNewToken(
    const QString& callerId, const QString& callerTag, const QString& sessionId)
{
    if (TaviTokenManager::instance()->currentToken().isEmpty() || !requestManager) {
        return true;
    }
    return requestManager->callerId() != callerId || requestManager->callerTag() != callerTag
        || requestManager->sessionId() != sessionId;
}

void TaviServiceImplProxy::createRequestManager()
{
    if (!requestManager) {
        requestManager = new KRequestTaviManager(this);
        connectRequestManager();
    }
}

void TaviServiceImplProxy::connectRequestManager()
{
    // The serial is no registered meta-type: these connections only work directly, which
    // they are, since the request manager lives on the proxy's thread.
    connect(requestManager, SIGNAL(sigGetToken(NivraSerial, ST_ReplayData)), this,
        SLOT(onGetToken(NivraSerial, ST_ReplayData)));
    connect(requestManager, SIGNAL(sigUploadLinkV2(NivraSerial, ST_ReplayData)), this,
        SLOT(onTaviUploadLinkV2(NivraSerial, ST_ReplayData)));
    connect(requestManager, SIGNAL(sigUpload(NivraSerial, ST_ReplayData)), this,
        SLOT(onTaviUpload(NivraSerial, ST_ReplayData)));
    connect(requestManager, SIGNAL(sigDownload(NivraSerial, ST_ReplayData)), this,
        SLOT(onTaviDownload(NivraSerial, ST_ReplayData)));
    connect(requestManager, SIGNAL(sigCommit(NivraSerial, ST_ReplayData)), this,
        SLOT(onTaviCommit(NivraSerial, ST_ReplayData)));
    connect(requestManager, SIGNAL(sigQuery(NivraSerial, ST_ReplayData)), this,
        SLOT(onTaviQuery(NivraSerial, ST_ReplayData)));
    connect(requestManager, SIGNAL(sigCancel(NivraSerial, ST_ReplayData)), this,
        SLOT(onTaviCancel(NivraSerial, ST_ReplayData)));
}

bool TaviServiceImplProxy::takeReply(const NivraSerial& serial, const ST_ReplayData& replayData,
    bool honourCancel, bool wholeRecord, bool needsData)
{
    if (!task || (honourCancel && task->cancelled)) {
        return false;
    }
    if (wholeRecord) {
        task->reply = replayData;
    } else {
        // A query keeps the commit's data and request description in the record.
        task->reply.resultCode = replayData.resultCode;
        task->reply.httpStatus = replayData.httpStatus;
        task->reply.networkError = replayData.networkError;
        task->reply.message = replayData.message;
    }
    if (serial != task->serial) {
        task->reply.resultCode = ResultForeignReply;
        notifyError();
        return false;
    }
    if (replayData.resultCode != ResultSuccess || (needsData && !replayData.data.isValid())) {
        notifyError();
        return false;
    }
    return true;
}

void TaviServiceImplProxy::advance(const NivraSerial& sent, int progress)
{
    task->serial = sent;
    if (!sent.isValid()) {
        task->reply.resultCode = ResultForeignReply;
        notifyError();
        return;
    }
    notifyProgress(progress);
}

void TaviServiceImplProxy::releaseTask()
{
    ProxyTask* ended = task;
    task = nullptr;
    delete ended;
}
