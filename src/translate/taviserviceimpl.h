#pragma once

// The "TaviService": translates one document at a time through the cloud translation service,
// moving its job from step to step on the request manager's replies and reporting to a receiver.

#include "common/itaviservice.h"
#include "common/joblifecycle.h"
#include "common/st_replaydata.h"
#include "common/taskparams.h"
#include "request/krequesttavimanager.h"
#include "request/slicedmd5.h"

#include <QObject>
#include <QString>

class QTimer;

// The state of one running job. It owns the job's polling timer (single-shot, no parent) and
// stops and deletes it when released.
struct TaskContext
{
    TaskContext();
    ~TaskContext();
    TaskContext(const TaskContext&) = delete;
    TaskContext& operator=(const TaskContext&) = delete;

    NivraSerial serial; // the request whose reply the job waits for
    TaskParams params; // the upload-link step adds the option "fileId"
    UploadFile file;
    QString jobId;
    QString pendingUrl; // the translation result, while the recognised text downloads first
    int transType = 0; // 1 "ec", 2 "ce", 0 otherwise
    bool afterToken = false; // the upload link follows a token request: progress 5 with it
    QTimer* timer;
    ST_ReplayData reply; // the latest reply, handed to the receiver when the job ends
};

class TaviServiceImpl : public QObject, public ITaviService
{
    Q_OBJECT
    Q_INTERFACES(ITaviService)
public:
    explicit TaviServiceImpl(QObject* parent);
    // Releases a running job's record and timer; posts nothing and sends no cancel request.
    ~TaviServiceImpl() override;

    void setReceiver(QObject* receiver) override;
    bool start(const TaskParams& params) override;
    bool isRunning() override;
    void cancel() override;

private Q_SLOTS:
    void onGetToken(const NivraSerial& serial, const ST_ReplayData& replayData);
    void onTaviUploadLinkV2(const NivraSerial& serial, const ST_ReplayData& replayData);
    void onTaviUpload(const NivraSerial& serial, const ST_ReplayData& replayData);
    void onTaviDownload(const NivraSerial& serial, const ST_ReplayData& replayData);
    void onTaviCommit(const NivraSerial& serial, const ST_ReplayData& replayData);
    void onTaviQuery(const NivraSerial& serial, const ST_ReplayData& replayData);
    void onTaviCancel(const NivraSerial& serial, const ST_ReplayData& replayData);
    void onTimerQuery();

private:
    // Not a slot: the host sees exactly the step slots above.
    void onDocumentHashed(const QString& md5);
    void notifyProgress(int value);
    void notifyError();
    void notifyCancelFinished();

    KRequestTaviManager* requestManager;
    // The document's MD5 for the upload-link request, a slice per pass of the event loop.
    SlicedMd5 hasher;
    // The running job (its TaskContext exists exactly while the job is active) and the
    // receiver it reports to.
    TaskJob<TaskContext> job;
};
