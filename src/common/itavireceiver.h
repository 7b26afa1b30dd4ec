#pragma once

// The library's own receiver of job outcomes. Implementations declare the four methods as
// public slots so they can be invoked by name, like any host receiver.

#include "st_replaydata.h"

#include <QObject>

class ITaviReceiver : public QObject
{
public:
    explicit ITaviReceiver(QObject* parent = nullptr) : QObject(parent) { }

    virtual void onCancelFinished() = 0;
    virtual void onProgress(int progress) = 0;
    virtual void onFinished(const ST_ReplayData& data) = 0;
    virtual void onError(const ST_ReplayData& data) = 0;
};
