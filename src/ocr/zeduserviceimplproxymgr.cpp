#include "zeduserviceimplproxymgr.h"

#include "common/receivercalls.h"
#include "zeduserviceimplproxy.h"

#include <cmath>

namespace {
const QString kFilesKey = QStringLiteral("files");
} // namespace

ZEduServiceImplProxyMgr::ZEduServiceImplProxyMgr(QObject* parent)
    : ITaviReceiver(parent), proxy(new ZEduServiceImplProxy), completed(0)
{
    registerFileListMetaTypes();
    proxy->setReceiver(this);
}

ZEduServiceImplProxyMgr::~ZEduServiceImplProxyMgr()
{
    delete proxy;
}

void ZEduServiceImplProxyMgr::setReceiver(QObject* receiver)
{
    this->receiver = receiver;
}

bool ZEduServiceImplProxyMgr::start(const TaskParams& params)
{
    proxy->initialize();
    queue.clear();
    completed = 0;
    this->params = params;

    const QVariant filesValue = this->params.options.value(kFilesKey);
    const FileList files = fileListFromVariant(filesValue);
    if (proxy->isRunning() || !filesValue.isValid() || files.isEmpty()) {
        return false;
    }
    if (files.size() == 1) {
        return proxy->start(this->params);
    }
    queue = files;
    return startNext();
}

bool ZEduServiceImplProxyMgr::startNext()
{
    if (queue.isEmpty()) {
        return false;
    }
    TaskParams picture = params;
    picture.options.remove(kFilesKey);
    const FileList single { queue.takeFirst() };
    picture.options.insert(kFilesKey, QVariant::fromValue(single));
    return proxy->start(picture);
}

bool ZEduServiceImplProxyMgr::isRunning()
{
    return proxy->isRunning() || !queue.isEmpty();
}

void ZEduServiceImplProxyMgr::cancel()
{
    proxy->cancel();
}

void ZEduServiceImplProxyMgr::onCancelFinished()
{
    receivercalls::postCancelFinished(receiver.data());
}

void ZEduServiceImplProxyMgr::onProgress(int progress)
{
    const int total = batchFiles().size();
    const int done = total - queue.size();
    double value = progress;
    if (total > 1) {
        if (progress == 100) {
            completed = double(done) / total;
            value = completed;
        } else {
            value = (progress / 100.0) / total + completed;
        }
        // The nearest integer, a half upward.
        value = std::floor(value * 100 + 0.5);
    }
    receivercalls::postProgress(receiver.data(), int(value));
}

void ZEduServiceImplProxyMgr::onFinished(const ST_ReplayData& data)
{
    endPicture(data, false);
}

void ZEduServiceImplProxyMgr::onError(const ST_ReplayData& data)
{
    endPicture(data, true);
}

void ZEduServiceImplProxyMgr::endPicture(const ST_ReplayData& data, bool failed)
{
    // The outcome of a picture that is followed by another stays with the manager.
    if (!queue.isEmpty() && startNext()) {
        return;
    }
    ST_ReplayData outcome = data;
    outcome.data = QVariant::fromValue(batchFiles());
    if (failed) {
        receivercalls::postError(receiver.data(), outcome);
    } else {
        receivercalls::postFinished(receiver.data(), outcome);
    }
}

FileList ZEduServiceImplProxyMgr::batchFiles() const
{
    return fileListFromVariant(params.options.value(kFilesKey));
}
