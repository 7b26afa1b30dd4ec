/*
 * Passes each call of the service interface on to one batch manager, which is created with the
 * service and lives as long as it does.
 */
#include "ocrtaviserviceimpl.h"

#include "zeduserviceimplproxymgr.h"

OcrTaviServiceImpl::OcrTaviServiceImpl() : manager(new ZEduServiceImplProxyMgr) { }

OcrTaviServiceImpl::~OcrTaviServiceImpl()
{
    // The manager was created without a parent, so no object tree would delete it.
    delete manager;
}

void OcrTaviServiceImpl::setReceiver(QObject* receiver)
{
    manager->setReceiver(receiver);
}

bool OcrTaviServiceImpl::start(const TaskParams& params)
{
    return manager->start(params);
}

bool OcrTaviServiceImpl::isRunning()
{
    return manager->isRunning();
}

void OcrTaviServiceImpl::cancel()
{
    manager->cancel();
}

qint32 createZeduService(QObject* parent, ITaviService** out)
{
    Q_UNUSED(parent);
    *out = new OcrTaviServiceImpl;
    return 0;
}
