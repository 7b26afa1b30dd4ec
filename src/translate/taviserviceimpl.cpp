#include "taviserviceimpl.h"

#include "request/cloudjob.h"
#include "request/krequesttavimanager.h"

TaviServiceImpl::TaviServiceImpl(QObject* parent)
    : QObject(parent)
    , requestManager(new KRequestTaviManager(this))
    , job(new CloudJob(&profile, this))
{
    replayDataMetaTypeId();
    job->setRequestManager(requestManager);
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
    if (file.name.isEmpty() || file.size <= 0 || file.data.isEmpty()) {
        return false;
    }
    return job->start(params, file);
}

void TaviServiceImpl::cancel()
{
    job->cancel();
}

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
