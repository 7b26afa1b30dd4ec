#pragma once

// The "ZeduService" object the host holds: forwards every operation of the service interface
// to its batch manager. Owned by the host through the interface, so it is no QObject.

#include "common/itaviservice.h"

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
