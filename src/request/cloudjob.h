#pragma once

// The cloud-job pipeline both services run on: token (or the cached one), upload link, upload,
// commit, polling, result, and cancel at any point. It owns the job's record and lifecycle (one
// terminal call per accepted start), reads and hashes the job's file a slice per pass of the
// event loop, matches every reply to the job's current request and runs the poll timer. A
// service gives it a profile for what differs: how a query's progress maps onto the job's
// scale, which fields of a query reply the record keeps, and what the result is.

#include "krequesttavimanager.h"
#include "requesttypes.h"
#include "slicedmd5.h"

#include "common/joblifecycle.h"
#include "common/st_replaydata.h"
#include "common/taskparams.h"

#include <nivraserial.h>

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QTimer>

class CloudJob;

// What a service adds to the pipeline.
class CloudJobProfile
{
public:
    virtual ~CloudJobProfile() = default;

    // The fields of a query reply that the job's record takes.
    virtual ReplyFields queryFields() const = 0;
    // The cloud's progress of a query reply (never below 0) on the job's own scale.
    virtual int queryProgress(int cloudProgress) const = 0;
    // Whether the poll timer keeps running while a cancel is under way.
    virtual bool pollsWhileCancelling() const = 0;
    // A new job begins: drop whatever the last one left.
    virtual void reset() { }
    // The query reported 100: report, then fetch or write the result through job.
    virtual void queryDone(CloudJob& job, const QJsonObject& state) = 0;
    // The reply of a download the profile sent, once it matched and succeeded.
    virtual void downloaded(CloudJob& job, const ST_ReplayData& reply);
};

// The record of one running job; released right after its terminal call has been posted.
struct CloudTask
{
    CloudTask() = default;
    ~CloudTask();
    CloudTask(const CloudTask&) = delete;
    CloudTask& operator=(const CloudTask&) = delete;

    NivraSerial serial; // the request whose reply the job waits for
    TaskParams params; // the upload-link step adds the option "fileId"
    UploadFile file;
    QString md5; // of file.data, once hashed
    bool hashed = false;
    bool readFromFile = false; // the bytes hashed are the file's, read while hashing
    bool tokenNeeded = false; // the job began with a token request
    bool tokenArrived = false;
    QString jobId;
    ST_ReplayData reply; // the latest reply, handed to the receiver when the job ends
};

class CloudJob : public QObject
{
    Q_OBJECT
public:
    // What ends the job when the request it should wait for did not go out.
    enum class Refused { ForeignReply, KeepRecord };

    // profile outlives the job.
    CloudJob(CloudJobProfile* profile, QObject* parent);
    ~CloudJob() override;

    // The service's request manager, kept from job to job (its identity strings and token).
    void setRequestManager(KRequestTaviManager* manager);
    KRequestTaviManager* requestManager() const;
    // Connects the request manager's step signals straight to the reply operations below.
    void listen();

    void setReceiver(QObject* receiver);
    // From an accepted start until the job's terminal call has been posted.
    bool isRunning() const;

    // Starts a job on file, whose bytes are in memory. False, with nothing changed and no
    // call to follow, while a job runs or when the first request cannot go out.
    bool start(const TaskParams& params, const UploadFile& file);
    // The same for the file at path, read a slice at a time. A file that cannot be opened
    // counts as a file of no bytes, which the upload-link request refuses.
    bool startFromFile(const TaskParams& params, const QString& path);
    // Always answered by exactly one "onCancelFinished".
    void cancel();
    // Ends a running job without posting anything, as a service's destruction does.
    void discard();

    // The request manager's replies, each matched to the job's current request.
    void tokenReplied(const NivraSerial& serial, const ST_ReplayData& reply);
    void uploadLinkReplied(const NivraSerial& serial, const ST_ReplayData& reply);
    void uploadReplied(const NivraSerial& serial, const ST_ReplayData& reply);
    void commitReplied(const NivraSerial& serial, const ST_ReplayData& reply);
    void queryReplied(const NivraSerial& serial, const ST_ReplayData& reply);
    void downloadReplied(const NivraSerial& serial, const ST_ReplayData& reply);
    void cancelReplied(const NivraSerial& serial, const ST_ReplayData& reply);
    // The poll timer's shot: the next query.
    void pollTimerFired();
    // Armed for the next query, and its interval.
    bool isPolling() const;
    int pollInterval() const;

    // For the profile, while its step runs.
    CloudTask* task() const;
    void progress(int percent);
    // Makes sent the job's current request; true when it went out, else the job ends with
    // "onError" (-2 in the record for ForeignReply).
    bool await(const NivraSerial& sent, Refused refused);
    // Ends the job with "onError": the record as it stands, or with resultCode.
    void fail();
    void fail(int resultCode);
    // Ends the job with "onFinished", result as the record's data.
    void finish(const QVariant& result);

private:
    // The checks and the first request of every start; true when the job runs.
    bool begin(const TaskParams& params, UploadFile file);
    bool needsToken(const TaskParams& params) const;
    void hashed(const QString& md5);
    // The file's digest, and the bytes read for it, kept in the task.
    void keepHash(const QString& md5, const QByteArray& bytes);
    // The file hashed within start(); false, the job dropped, when the upload link that must
    // follow at once did not go out.
    bool hashedAtStart(const QString& md5, const QByteArray& bytes);
    void sendUploadLink();
    void advance(const NivraSerial& sent, int percent);

    CloudJobProfile* const m_profile;
    KRequestTaviManager* m_requests = nullptr;
    SlicedMd5 m_hasher;
    QTimer m_pollTimer;
    TaskJob<CloudTask> m_job;
};
