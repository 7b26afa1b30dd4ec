#include "zeduserviceimplproxy.h"

#include "common/filelist.h"
#include "request/cloudjob.h"
#include "request/zedurequestmanager.h"

ZEduServiceImplProxy::ZEduServiceImplProxy(QObject* parent) : TaviServiceImplProxy(&profile, parent)
{ }

bool ZEduServiceImplProxy::start(const TaskParams& params)
{
    const QVariant filesValue = params.options.value(QStringLiteral("files"));
    const FileList files = fileListFromVariant(filesValue);
    if (isRunning() || !filesValue.isValid() || files.isEmpty()) {
        return false;
    }
    // The batch manager initializes first; a proxy driven on its own gets its manager here.
    initialize();
    return job->startFromFile(params, files.first().first);
}

KRequestTaviManager* ZEduServiceImplProxy::createRequestManager()
{
    return new ZEduRequestManager(this);
}
