#pragma once

// The job proxy: drives one cloud job through its request manager and reports progress and
// the outcome to its receiver. This base holds what every kind of job shares; it runs nothing.

#include "common/joblifecycle.h"
#include "common/st_replaydata.h"
#include "common/taskparams.h"
#include "request/krequesttavimanager.h"

#include <nivraserial.h>

#include <QObject>
#include <QString>
#include <QVariantMap>

class QTimer;

// The record of one running job. Released whole when the job ends; it owns the polling timer.
struct ProxyTask
{
    ProxyTask();
    ~ProxyTask();
    ProxyTask(const ProxyTask&) = delete;
    ProxyTask& operator=(const ProxyTask&) = delete;

    // The request whose reply the job waits for.
    NivraSerial serial;
    // The job description; the upload-link step adds "fileId" to its options.
    TaskParams params;
    // Single-shot polling timer, without parent.
    QTimer* timer;
    // The latest reply; the receiver gets it at the end of the job.
    ST_ReplayData reply;
    // Values learned during the job: "jobid" from the commit.
    QVariantMap jobValues;
    UploadFile file;
};

class TaviServiceImplProxy : public QObject
{
    Q_OBJECT
public:
    explicit TaviServiceImplProxy(QObject* parent = nullptr);
    // Releases a running job without posting anything.
    ~TaviServiceImplProxy() override;

    // Creates and connects the request manager on the first call; it is kept between jobs.
    virtual bool initialize();
    virtual void setReceiver(QObject* receiver);
    // The base runs no job of its own.
    virtual bool start(const TaskParams& params);
    virtual bool isRunning();
    // Aborts the current request and, once the job id is known, asks the cloud to cancel;
    // always answered by exactly one "onCancelFinished".
    virtual void cancel();

protected Q_SLOTS:
    virtual void onGetToken(const NivraSerial& serial, const ST_ReplayData& replayData);
    virtual void onTaviUploadLinkV2(const NivraSerial& serial, const ST_ReplayData& replayData);
    virtual void onTaviUpload(const NivraSerial& serial, const ST_ReplayData& replayData);
    virtual void onTaviDownload(const NivraSerial& serial, const ST_ReplayData& replayData);
    virtual void onTaviCommit(const NivraSerial& serial, const ST_ReplayData& replayData);
    virtual void onTaviQuery(const NivraSerial& serial, const ST_ReplayData& replayData);
    virtual void onTaviCancel(const NivraSerial& serial, const ST_ReplayData& replayData);
    virtual void onTimerQuery();

protected:
    // Each posts to the receiver, then releases the task; the receiver may start the next
    // job from its handler because the post is queued.
    virtual void notifyFinished();
    virtual void notifyCancelFinished();
    virtual void notifyError();
    virtual void notifyProgress(int progress);
    // Places the service's progress of a query reply on the job's own scale.
    virtual void notifyQueryProgress(int progress);
    // A cached token is reused only for the caller and session the request manager last
    // asked a token for.
    virtual bool needNewToken(
        const QString& callerId, const QString& callerTag, const QString& sessionId);
    virtual void createRequestManager();
    virtual void connectRequestManager();

    // The running job (its ProxyTask exists exactly while the job is active) and the
    // receiver it reports to; from cancel on, the step slots ignore every reply.
    TaskJob<ProxyTask> job;
    KRequestTaviManager* requestManager;
};
