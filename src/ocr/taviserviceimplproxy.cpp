/*
 * Hands the proxy's operations to one CloudJob, which can send requests only after initialize has
 * given it a manager.
 */
#include "taviserviceimplproxy.h"

#include "request/cloudjob.h"

// A subclass passes the address of its own member, not yet constructed here, so the profile must
// not be used in this constructor.
TaviServiceImplProxy::TaviServiceImplProxy(CloudJobProfile* profile, QObject* parent)
    : QObject(parent), job(new CloudJob(profile, this))
{ }

TaviServiceImplProxy::~TaviServiceImplProxy()
{
    job->discard();
}

bool TaviServiceImplProxy::initialize()
{
    if (!job->requestManager()) {
        // Pure virtual, so it has to wait until the subclass is constructed.
        job->setRequestManager(createRequestManager());
        job->listen();
    }
    return true;
}

void TaviServiceImplProxy::setReceiver(QObject* receiver)
{
    job->setReceiver(receiver);
}

bool TaviServiceImplProxy::start(const TaskParams& params)
{
    Q_UNUSED(params);
    return false;
}

bool TaviServiceImplProxy::isRunning()
{
    return job->isRunning();
}

void TaviServiceImplProxy::cancel()
{
    job->cancel();
}
