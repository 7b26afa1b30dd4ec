/*
 * Joins one translation job to the request manager that carries its requests. start() takes the
 * file out of the options and hands it to the CloudJob; the manager's answers arrive in slots
 * here, which pass serial and data on unchanged to the job. No progress is tracked here:
 * isRunning(), cancel() and the timer slot also go straight to the job.
 */
#include "taviserviceimpl.h"

#include "request/cloudjob.h"
#include "request/krequesttavimanager.h"

TaviServiceImpl::TaviServiceImpl(QObject* parent)
    : QObject(parent)
    , requestManager(new KRequestTaviManager(this))
    , job(new CloudJob(&profile, this))
{
    replayDataMetaTypeId();
    // Done before the constructor returns, so the job has its manager by the time start() can be
    // called.
    job->setRequestManager(requestManager);
    // Typed connections: the same slots that the string signatures name, without parsing and
    // matching seven signatures for every service the host creates.
    using M = KRequestTaviManager;
    connect(requestManager, &M::sigGetToken, this, &TaviServiceImpl::onGetToken);
    connect(requestManager, &M::sigUploadLinkV2, this, &TaviServiceImpl::onTaviUploadLinkV2);
    connect(requestManager, &M::sigUpload, this, &TaviServiceImpl::onTaviUpload);
    connect(requestManager, &M::sigDownload, this, &TaviServiceImpl::onTaviDownload);
    connect(requestManager, &M::sigCommit, this, &TaviServiceImpl::onTaviCommit);
    connect(requestManager, &M::sigQuery, this, &TaviServiceImpl::onTaviQuery);
    connect(requestManager, &M::sigCancel, this, &TaviServiceImpl::onTaviCancel);
}

TaviServiceImpl::~TaviServiceImpl()
{
    // Before the children go: the request manager then aborts what is still in flight.
    job->discard();
}

void TaviServiceImpl::setReceiver(QObject* receiver)
{
    job->setReceiver(receiver);
}

bool TaviServiceImpl::isRunning()
{
    return job->isRunning();
}

bool TaviServiceImpl::start(const TaskParams& params)
{
    UploadFile file;
    file.name = params.options.value(QStringLiteral("fileName"), QVariant()).toString();
    // Read unsigned, then as signed: 2^63 and above become negative and are refused with 0.
    file.size = static_cast<qint64>(
        params.options.value(QStringLiteral("fileSize"), QVariant()).toULongLong());
    file.data = params.options.value(QStringLiteral("fileData"), QVariant()).toByteArray();
    // A missing option reads as an empty string, 0 or an empty array, so it is refused like an
    // empty one; a fileSize text such as "abc" also reads as 0. The stated size is not compared
    // with the length of the data.
    if (file.name.isEmpty() || file.size <= 0 || file.data.isEmpty()) {
        return false;
    }
    return job->start(params, file);
}

void TaviServiceImpl::cancel()
{
    job->cancel();
}

// Runs when the manager emits sigGetToken. Each kind of answer needs its signal, a slot like this
// one and a connect() in the constructor; without the connection the answer would not reach the
// job by this path.
void TaviServiceImpl::onGetToken(const NivraSerial& serial, const ST_ReplayData& replayData)
{
    job->tokenReplied(serial, replayData);
}

void TaviServiceImpl::onTaviUploadLinkV2(const NivraSerial& serial, const ST_ReplayData& replayData)
{
    job->uploadLinkReplied(serial, replayData);
}

void TaviServiceImpl::onTaviUpload(const NivraSerial& serial, const ST_ReplayData& replayData)
{
    job->uploadReplied(serial, replayData);
}

void TaviServiceImpl::onTaviDownload(const NivraSerial& serial, const ST_ReplayData& replayData)
{
    job->downloadReplied(serial, replayData);
}

void TaviServiceImpl::onTaviCommit(const NivraSerial& serial, const ST_ReplayData& replayData)
{
    job->commitReplied(serial, replayData);
}

void TaviServiceImpl::onTaviQuery(const NivraSerial& serial, const ST_ReplayData& replayData)
{
    job->queryReplied(serial, replayData);
}

void TaviServiceImpl::onTaviCancel(const NivraSerial& serial, const ST_ReplayData& replayData)
{
    job->cancelReplied(serial, replayData);
}

void TaviServiceImpl::onTimerQuery()
{
    job->pollTimerFired();
}
