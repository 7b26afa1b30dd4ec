#include "taviserviceimplproxy.h"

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
    : QObject(parent), requestManager(nullptr)
{
    job.setAbort([this](const NivraSerial& serial) { requestManager->abortRequest(serial); });
}

TaviServiceImplProxy::~TaviServiceImplProxy()
{
    job.discard();
}

bool TaviServiceImplProxy::initialize()
{
    createRequestManager();
    return true;
}

void TaviServiceImplProxy::setReceiver(QObject* receiver)
{
    job.setReceiver(receiver);
}

bool TaviServiceImplProxy::start(const TaskParams& params)
{
    Q_UNUSED(params);
    return false;
}

bool TaviServiceImplProxy::isRunning()
{
    return job.isActive();
}

void TaviServiceImplProxy::cancel()
{
    job.runStep([&] {
        // No job: answered at once. Cancelling already: the one "onCancelFinished" to come
        // answers this call too.
        if (!job.beginCancel()) {
            return;
        }
        ProxyTask* task = job.task();
        requestManager->abortRequest(task->serial);
        task->timer->stop();
        const QString jobId = task->jobValues.value(QStringLiteral("jobid")).toString();
        // Before the commit has answered the cloud knows no job to cancel.
        if (!jobId.isEmpty()) {
            task->serial = requestManager->cancel(jobId);
            if (task->serial.isValid()) {
                return;
            }
        }
        notifyCancelFinished();
    });
}

void TaviServiceImplProxy::onGetToken(const NivraSerial& serial, const ST_ReplayData& replayData)
{
    job.runStep([&] {
        if (!job.takeReply(serial, replayData, ReplyField::All, Payload::Required)) {
            return;
        }
        TaviTokenManager::instance()->setToken(replayData.data.toString());
        // Sends nothing: the serial stays the token request's, which has just answered.
        job.advance(job.task()->serial, 5);
    });
}

void TaviServiceImplProxy::onTaviUploadLinkV2(
    const NivraSerial& serial, const ST_ReplayData& replayData)
{
    job.runStep([&] {
        Q_UNUSED(serial);
        Q_UNUSED(replayData);
    });
}

void TaviServiceImplProxy::onTaviUpload(const NivraSerial& serial, const ST_ReplayData& replayData)
{
    job.runStep([&] {
        if (!job.takeReply(serial, replayData, ReplyField::All, Payload::Optional)) {
            return;
        }
        job.advance(requestManager->commit(job.task()->params.options), 30);
    });
}

void TaviServiceImplProxy::onTaviDownload(
    const NivraSerial& serial, const ST_ReplayData& replayData)
{
    job.runStep([&] {
        Q_UNUSED(serial);
        Q_UNUSED(replayData);
    });
}

void TaviServiceImplProxy::onTaviCommit(const NivraSerial& serial, const ST_ReplayData& replayData)
{
    job.runStep([&] {
        Q_UNUSED(serial);
        Q_UNUSED(replayData);
    });
}

void TaviServiceImplProxy::onTaviQuery(const NivraSerial& serial, const ST_ReplayData& replayData)
{
    job.runStep([&] {
        Q_UNUSED(serial);
        Q_UNUSED(replayData);
    });
}

void TaviServiceImplProxy::onTaviCancel(const NivraSerial& serial, const ST_ReplayData& replayData)
{
    job.runStep([&] {
        ProxyTask* task = job.task();
        if (!task) {
            return;
        }
        task->reply = replayData;
        if (serial != task->serial) {
            task->reply.resultCode = ResultForeignReply;
        }
        // Whatever the cloud answers, the job ends as cancelled.
        notifyCancelFinished();
    });
}

void TaviServiceImplProxy::onTimerQuery()
{
    job.runStep([&] {
        // The timer stops at cancel, so only a running job polls.
        if (!job.acceptsSteps()) {
            return;
        }
        ProxyTask* task = job.task();
        const QString jobId = task->jobValues.value(QStringLiteral("jobid")).toString();
        task->serial = requestManager->query(jobId);
        if (!task->serial.isValid()) {
            // The record still holds the last query reply, resultCode 0 included.
            notifyError();
        }
    });
}

void TaviServiceImplProxy::notifyFinished()
{
    job.finish(JobLifecycle::Terminal::Finished);
}

void TaviServiceImplProxy::notifyCancelFinished()
{
    job.finish(JobLifecycle::Terminal::CancelFinished);
}

void TaviServiceImplProxy::notifyError()
{
    job.finish(JobLifecycle::Terminal::Error);
}

void TaviServiceImplProxy::notifyProgress(int progress)
{
    job.progress(progress);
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
