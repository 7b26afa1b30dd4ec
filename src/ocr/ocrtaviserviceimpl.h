#pragma once

// The "ZeduService" object the host holds: forwards every operation of the service interface
// to its batch manager. Owned by the host through the interface, so it is no QObject.

#include "common/itaviservice.h"

#include <QtGlobal>

class ZEduServiceImplProxyMgr;

class OcrTaviServiceImpl : public ITaviService
{
public:
    OcrTaviServiceImpl();
    ~OcrTaviServiceImpl() override;
    OcrTaviServiceImpl(const OcrTaviServiceImpl&) = delete;
    OcrTaviServiceImpl& operator=(const OcrTaviServiceImpl&) = delete;

    void setReceiver(QObject* receiver) override;
    bool start(const TaskParams& params) override;
    bool isRunning() override;
    void cancel() override;

private:
    ZEduServiceImplProxyMgr* manager;
};

// Factory of "ZeduService": the parent is ignored, since the host owns the service through
// the interface and deletes it there.
qint32 createZeduService(QObject* parent, ITaviService** out);
