#pragma once

// The interface through which the host drives a cloud service created by
// mavCreateServiceInstance: one job at a time, outcomes through the receiver's methods.

#include "taskparams.h"

#include <QObject>

class ITaviService
{
public:
    virtual ~ITaviService() = default;

    // The object whose "onProgress", "onFinished", "onError" and "onCancelFinished" are
    // called, queued. Not owned; null sends nothing.
    virtual void setReceiver(QObject* receiver) = 0;
    // True when the job's first request went out; false, with no callback ever, otherwise.
    virtual bool start(const TaskParams& params) = 0;
    virtual bool isRunning() = 0;
    // Always answered by exactly one "onCancelFinished".
    virtual void cancel() = 0;
};

Q_DECLARE_INTERFACE(ITaviService, "ITaviService")
