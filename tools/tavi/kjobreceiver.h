#pragma once

// The receiver object tavi hands to a service: the four methods the plug-in invokes by name,
// turned into signals so the job driving the service can react to them.

#include "common/st_replaydata.h"

#include <QObject>

class KJobReceiver : public QObject
{
    Q_OBJECT
public:
    explicit KJobReceiver(QObject* parent = nullptr);

Q_SIGNALS:
    void progressed(int progress);
    void finished(const ST_ReplayData& record);
    void failed(const ST_ReplayData& record);
    void cancelFinished();

public Q_SLOTS:
    void onProgress(int progress);
    void onFinished(const ST_ReplayData& data);
    void onError(const ST_ReplayData& data);
    void onCancelFinished();
};
