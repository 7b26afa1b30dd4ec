#pragma once

// The batch manager behind "ZeduService": runs the pictures of a job one after the other
// through its one job proxy and reports one progress stream and one outcome for the batch.

#include "common/filelist.h"
#include "common/itavireceiver.h"
#include "common/joblifecycle.h"
#include "common/taskparams.h"

class ZEduServiceImplProxy;

class ZEduServiceImplProxyMgr : public ITaviReceiver
{
    Q_OBJECT
public:
    explicit ZEduServiceImplProxyMgr(QObject* parent = nullptr);
    ~ZEduServiceImplProxyMgr() override;

    // The host's receiver; the proxy keeps reporting to the manager.
    void setReceiver(QObject* receiver);
    // Starts the first picture of "files" that can be started; a picture that cannot is
    // passed over like one whose cloud job failed. Refused, with nothing changed (a running
    // batch goes on whole), while a batch runs or when no picture can be started.
    bool start(const TaskParams& params);
    // Starts the proxy on the first queued pair, alone in the job's "files"; a pair that
    // cannot be started is dropped from the queue and remembered as the batch's last failure.
    bool startNext();
    // Starts the first queued pair that can be started, dropping those that cannot.
    bool startQueued();
    // From an accepted start until the batch's terminal call has been posted: also between
    // two pictures, never after a cancel has been answered.
    bool isRunning();
    // Ends the batch: its queued pairs are never started. A picture's end that arrives
    // afterwards starts nothing and is not passed on: the batch ends with the proxy's
    // "onCancelFinished" alone.
    void cancel();

    // The proxy's notifications, invoked by name and queued.
public Q_SLOTS:
    void onCancelFinished() override;
    void onProgress(int progress) override;
    void onFinished(const ST_ReplayData& data) override;
    void onError(const ST_ReplayData& data) override;

private:
    // Passes the end of a picture on as the end of the batch unless a next picture starts.
    void endPicture(const ST_ReplayData& data, JobLifecycle::Terminal terminal);
    FileList batchFiles() const;

    // The batch, from the accepted start to its terminal call, and the host's receiver.
    JobLifecycle batch;
    // A child, so it follows the manager to another thread and sits in its object tree as
    // the translation service's request manager does.
    ZEduServiceImplProxy* proxy;
    FileList queue;
    TaskParams params;
    // The share of the batch done as of the last picture that reached 100.
    double completed;
    // The record of the last picture that could not be started, and whether it is the last
    // picture the batch dealt with.
    ST_ReplayData notStarted;
    bool lastNotStarted = false;
};
