#pragma once

// The job proxy: drives one cloud job at a time on the cloud-job pipeline and reports progress
// and the outcome to its receiver. This base runs no job of its own; a subclass gives the
// profile, the request manager and the start.

#include "common/taskparams.h"

#include <QObject>

class CloudJob;
class CloudJobProfile;
class KRequestTaviManager;

class TaviServiceImplProxy : public QObject
{
    Q_OBJECT
public:
    // profile outlives the proxy (a subclass's member).
    explicit TaviServiceImplProxy(CloudJobProfile* profile, QObject* parent = nullptr);
    // Drops a running job without posting anything.
    ~TaviServiceImplProxy() override;

    // Creates the request manager on the first call; it is kept between jobs.
    virtual bool initialize();
    virtual void setReceiver(QObject* receiver);
    // The base runs no job of its own.
    virtual bool start(const TaskParams& params);
    virtual bool isRunning();
    // Aborts the current request and, once the job id is known, asks the cloud to cancel;
    // always answered by exactly one "onCancelFinished".
    virtual void cancel();

protected:
    virtual KRequestTaviManager* createRequestManager() = 0;

    CloudJob* job;
};
