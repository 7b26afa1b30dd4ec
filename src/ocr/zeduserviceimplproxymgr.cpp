#include "zeduserviceimplproxymgr.h"

#include "zeduserviceimplproxy.h"

#include <QtGlobal>

namespace {
const QString kFilesKey = QStringLiteral("files");

// numerator / denominator (denominator > 0) to the nearest integer, a half toward +infinity.
qint64 roundHalfUp(qint64 numerator, qint64 denominator)
{
    const qint64 twice = 2 * numerator + denominator;
    const qint64 divisor = 2 * denominator;
    qint64 quotient = twice / divisor;
    if (twice % divisor != 0 && twice < 0) {
        --quotient;
    }
    return quotient;
}
} // namespace

ZEduServiceImplProxyMgr::ZEduServiceImplProxyMgr(QObject* parent)
    : ITaviReceiver(parent), proxy(new ZEduServiceImplProxy(this)), completed(0)
{
    registerFileListMetaTypes();
    proxy->setReceiver(this);
}

ZEduServiceImplProxyMgr::~ZEduServiceImplProxyMgr()
{
    // Before the batch it reports to goes; QObject would delete the child only afterwards.
    delete proxy;
}

void ZEduServiceImplProxyMgr::setReceiver(QObject* receiver)
{
    batch.setReceiver(receiver);
}

bool ZEduServiceImplProxyMgr::start(const TaskParams& params)
{
    return batch.runStart([&]() -> bool {
        const QVariant filesValue = params.options.value(kFilesKey);
        const FileList files = fileListFromVariant(filesValue);
        if (batch.isActive() || !filesValue.isValid() || files.isEmpty()) {
            return false;
        }
        proxy->initialize();
        // A start that no picture takes leaves the manager as it was.
        const TaskParams previousParams = this->params;
        this->params = params;
        completed = 0;
        lastNotStarted = false;
        bool started;
        queue.clear();
        if (files.size() == 1) {
            started = proxy->start(this->params);
        } else {
            queue = files;
            started = startQueued();
        }
        if (!started || !batch.begin()) {
            queue.clear();
            this->params = previousParams;
            return false;
        }
        return true;
    });
}

bool ZEduServiceImplProxyMgr::startNext()
{
    if (queue.isEmpty()) {
        return false;
    }
    TaskParams picture = params;
    picture.options.remove(kFilesKey);
    const FilePair pair = queue.takeFirst();
    picture.options.insert(kFilesKey, QVariant::fromValue(FileList { pair }));
    if (proxy->start(picture)) {
        lastNotStarted = false;
        return true;
    }
    // Reported like a picture whose cloud job failed before its first request: nothing was
    // sent for it, and the record says which picture it was.
    notStarted = ST_ReplayData();
    notStarted.resultCode = ResultForeignReply;
    notStarted.message
        = QStringLiteral("the picture job for %1 could not be started").arg(pair.first);
    lastNotStarted = true;
    return false;
}

bool ZEduServiceImplProxyMgr::startQueued()
{
    while (!queue.isEmpty()) {
        if (startNext()) {
            return true;
        }
    }
    return false;
}

bool ZEduServiceImplProxyMgr::isRunning()
{
    return batch.isActive();
}

void ZEduServiceImplProxyMgr::cancel()
{
    batch.runStep([&] {
        // Also between two pictures, when the proxy is idle: it then answers at once. The
        // pictures not started yet never will be.
        if (batch.beginCancel()) {
            queue.clear();
            proxy->cancel();
        }
    });
}

void ZEduServiceImplProxyMgr::onCancelFinished()
{
    batch.runStep([&] { batch.finish(JobLifecycle::Terminal::CancelFinished); });
}

void ZEduServiceImplProxyMgr::onProgress(int progress)
{
    batch.runStep([&] {
        if (!batch.acceptsSteps()) {
            return;
        }
        const int total = batchFiles().size();
        const int done = total - queue.size();
        int batchProgress = progress;
        if (total > 1) {
            // completed is always a whole number of pictures over total, so the percentage is
            // the fraction numerator / total. Rounding it in integers keeps a true half a half:
            // in doubles 0.3 / 4 + 0.5 lands just below 0.575 and would round down.
            qint64 numerator;
            if (progress == 100) {
                completed = double(done) / total;
                numerator = qint64(100) * done;
            } else {
                numerator = qint64(progress) + qint64(100) * qRound(completed * total);
            }
            batchProgress = int(roundHalfUp(numerator, total));
        }
        batch.progress(batchProgress);
    });
}

void ZEduServiceImplProxyMgr::onFinished(const ST_ReplayData& data)
{
    batch.runStep([&] { endPicture(data, JobLifecycle::Terminal::Finished); });
}

void ZEduServiceImplProxyMgr::onError(const ST_ReplayData& data)
{
    batch.runStep([&] { endPicture(data, JobLifecycle::Terminal::Error); });
}

void ZEduServiceImplProxyMgr::endPicture(const ST_ReplayData& data, JobLifecycle::Terminal terminal)
{
    // After a cancel the batch ends with the proxy's "onCancelFinished" only.
    if (!batch.acceptsSteps()) {
        return;
    }
    // The outcome of a picture that is followed by another stays with the manager; so does a
    // next picture that cannot be started, unless it is the last.
    if (startQueued()) {
        return;
    }
    ST_ReplayData outcome = lastNotStarted ? notStarted : data;
    if (lastNotStarted) {
        terminal = JobLifecycle::Terminal::Error;
    }
    outcome.data = QVariant::fromValue(batchFiles());
    batch.finish(terminal, outcome);
}

FileList ZEduServiceImplProxyMgr::batchFiles() const
{
    return fileListFromVariant(params.options.value(kFilesKey));
}
