#include "cloudjob.h"

#include "filedata.h"
#include "tavitokenmanager.h"

#include "common/largebuffers.h"
#include "common/pollinterval.h"

#include <QFile>

#include <limits>
#include <memory>

namespace {
const QString kFileData = QStringLiteral("fileData");
// QByteArray counts in int, less its header.
constexpr qint64 kMaxFileBytes = std::numeric_limits<int>::max() - 64;
// A file this small is read and hashed within start(), well under a millisecond; a larger
// one a slice per pass of the event loop.
constexpr int kHashAtOnceBytes = 256 * 1024;
} // namespace

void CloudJobProfile::downloaded(CloudJob& job, const ST_ReplayData& reply)
{
    // A profile that sends no download gets no reply of one but a foreign one, which the
    // serial test has already turned away.
    Q_UNUSED(reply);
    job.fail();
}

CloudTask::~CloudTask()
{
    // The document and a result may be hundreds of MiB: not freed on the host's thread.
    largebuffers::release(std::move(file.data));
    largebuffers::release(params.options.take(kFileData));
    largebuffers::release(std::move(reply.data));
}

CloudJob::CloudJob(CloudJobProfile* profile, QObject* parent)
    : QObject(parent), m_profile(profile), m_hasher(this), m_pollTimer(this)
{
    m_pollTimer.setSingleShot(true);
    connect(&m_pollTimer, &QTimer::timeout, this, &CloudJob::pollTimerFired);
    connect(&m_hasher, &SlicedMd5::finished, this, &CloudJob::hashed);
    m_job.setAbort([this](const NivraSerial& serial) {
        m_hasher.stop();
        m_pollTimer.stop();
        if (m_requests) {
            m_requests->abortRequest(serial);
        }
    });
}

CloudJob::~CloudJob()
{
    discard();
}

void CloudJob::setRequestManager(KRequestTaviManager* manager)
{
    m_requests = manager;
}

KRequestTaviManager* CloudJob::requestManager() const
{
    return m_requests;
}

void CloudJob::listen()
{
    // The serial is no registered meta-type: these connections work only directly, which
    // they are, since the request manager lives on the job's thread.
    using M = KRequestTaviManager;
    connect(m_requests, &M::sigGetToken, this, &CloudJob::tokenReplied);
    connect(m_requests, &M::sigUploadLinkV2, this, &CloudJob::uploadLinkReplied);
    connect(m_requests, &M::sigUpload, this, &CloudJob::uploadReplied);
    connect(m_requests, &M::sigDownload, this, &CloudJob::downloadReplied);
    connect(m_requests, &M::sigCommit, this, &CloudJob::commitReplied);
    connect(m_requests, &M::sigQuery, this, &CloudJob::queryReplied);
    connect(m_requests, &M::sigCancel, this, &CloudJob::cancelReplied);
}

void CloudJob::setReceiver(QObject* receiver)
{
    m_job.setReceiver(receiver);
}

bool CloudJob::isRunning() const
{
    return m_job.isActive();
}

CloudTask* CloudJob::task() const
{
    return m_job.task();
}

bool CloudJob::needsToken(const TaskParams& params) const
{
    // The cache only says that a token of the last 24 hours exists; the requests send the
    // request manager's own token, so the identity it was fetched for must match.
    return TaviTokenManager::instance()->currentToken().isEmpty()
        || m_requests->callerId() != params.callerId || m_requests->callerTag() != params.callerTag
        || m_requests->sessionId() != params.sessionId;
}

bool CloudJob::begin(const TaskParams& params, UploadFile file)
{
    if (m_job.isActive() || !m_requests) {
        return false;
    }
    const bool tokenNeeded = needsToken(params);
    NivraSerial first;
    if (!tokenNeeded) {
        // The upload-link request goes out once the file is hashed; what it requires is
        // checked now, so that start() still refuses what that request would.
        if (!m_requests->canSendUploadLink(file.size)) {
            return false;
        }
    } else {
        const QString callerId = m_requests->callerId();
        const QString callerTag = m_requests->callerTag();
        const QString sessionId = m_requests->sessionId();
        m_requests->setCallerId(params.callerId);
        m_requests->setCallerTag(params.callerTag);
        m_requests->setSessionId(params.sessionId);
        first = m_requests->getToken();
        if (!first.isValid()) {
            // A refused start changes nothing: the next job still finds the last identity.
            m_requests->setCallerId(callerId);
            m_requests->setCallerTag(callerTag);
            m_requests->setSessionId(sessionId);
            return false;
        }
    }
    auto task = std::make_unique<CloudTask>();
    task->serial = first;
    task->params = params;
    task->file = std::move(file);
    task->tokenNeeded = tokenNeeded;
    m_profile->reset();
    return m_job.begin(std::move(task));
}

bool CloudJob::start(const TaskParams& params, const UploadFile& file)
{
    return m_job.runStart([&]() -> bool {
        if (!begin(params, file)) {
            return false;
        }
        const QByteArray& data = m_job.task()->file.data;
        if (data.size() <= kHashAtOnceBytes) {
            return hashedAtStart(SlicedMd5::oneShot(data), data);
        }
        m_hasher.start(data);
        return true;
    });
}

bool CloudJob::startFromFile(const TaskParams& params, const QString& path)
{
    return m_job.runStart([&]() -> bool {
        if (m_job.isActive()) {
            return false;
        }
        UploadFile file;
        file.name = path;
        std::unique_ptr<QFile> source;
        QByteArray buffer;
        if (!path.isEmpty()) {
            source = std::make_unique<QFile>(path);
            if (source->open(QIODevice::ReadOnly)) {
                // One that does not fit in memory is refused here: the job cannot even begin.
                if (source->size() > kMaxFileBytes) {
                    return false;
                }
                buffer = QByteArray(int(source->size()), Qt::Uninitialized);
                file.size = buffer.size();
            } else {
                source.reset();
            }
        }
        if (!begin(params, file)) {
            return false;
        }
        m_job.task()->readFromFile = true;
        if (source && buffer.size() <= kHashAtOnceBytes) {
            const qint64 read = source->read(buffer.data(), buffer.size());
            if (read < 0) {
                // Unreadable after all: no bytes, which the upload link refuses.
                return hashedAtStart(QString(), QByteArray());
            }
            buffer.truncate(int(read));
            return hashedAtStart(SlicedMd5::oneShot(buffer), buffer);
        }
        if (source) {
            m_hasher.start(std::move(source), std::move(buffer));
        } else {
            // Nothing to read: the file has no bytes, and the upload link after the token
            // request will be refused (without a token request start() has refused it).
            m_job.task()->hashed = true;
        }
        return true;
    });
}

void CloudJob::keepHash(const QString& md5, const QByteArray& bytes)
{
    CloudTask* task = m_job.task();
    task->md5 = md5;
    task->hashed = true;
    if (task->readFromFile) {
        // The bytes read are the file, whatever size it had when it was opened.
        task->file.data = bytes;
        task->file.size = bytes.size();
    }
}

bool CloudJob::hashedAtStart(const QString& md5, const QByteArray& bytes)
{
    keepHash(md5, bytes);
    CloudTask* task = m_job.task();
    if (task->tokenNeeded) {
        return true;
    }
    // Without a token step the upload link is the job's first request: start() answers
    // whether it went out.
    task->serial = m_requests->uploadLinkV2(task->file, task->md5);
    if (!task->serial.isValid()) {
        m_job.discard();
        return false;
    }
    return true;
}

void CloudJob::hashed(const QString& md5)
{
    const QByteArray read = m_hasher.takeData();
    m_job.runStep([&] {
        CloudTask* task = m_job.task();
        if (!task || !m_job.acceptsSteps()) {
            return;
        }
        keepHash(md5, read);
        if (!task->tokenNeeded || task->tokenArrived) {
            sendUploadLink();
        }
    });
}

void CloudJob::sendUploadLink()
{
    CloudTask* task = m_job.task();
    const NivraSerial sent = m_requests->uploadLinkV2(task->file, task->md5);
    if (task->tokenArrived) {
        advance(sent, 5);
        return;
    }
    // Straight from start(): there was no token step, so no progress of its own.
    await(sent, Refused::ForeignReply);
}

void CloudJob::cancel()
{
    m_job.runStep([&] {
        // No job: answered at once. Cancelling already: the one "onCancelFinished" to come
        // answers this call too.
        if (!m_job.beginCancel()) {
            return;
        }
        CloudTask* task = m_job.task();
        m_hasher.stop();
        m_requests->abortRequest(task->serial);
        if (!m_profile->pollsWhileCancelling()) {
            m_pollTimer.stop();
        }
        // Until the cancel reply every other reply of the job is ignored. Before the commit
        // has answered the cloud knows no job to cancel, and the request is refused.
        task->serial = m_requests->cancel(task->jobId);
        if (!task->serial.isValid()) {
            m_job.finish(JobLifecycle::Terminal::CancelFinished);
        }
    });
}

void CloudJob::discard()
{
    m_hasher.stop();
    m_pollTimer.stop();
    m_job.discard();
}

void CloudJob::tokenReplied(const NivraSerial& serial, const ST_ReplayData& reply)
{
    m_job.runStep([&] {
        if (!m_job.takeReply(serial, reply, ReplyField::All, Payload::Required)) {
            return;
        }
        TaviTokenManager::instance()->setToken(reply.data.toString());
        CloudTask* task = m_job.task();
        task->tokenArrived = true;
        if (task->hashed) {
            sendUploadLink();
        }
    });
}

void CloudJob::uploadLinkReplied(const NivraSerial& serial, const ST_ReplayData& reply)
{
    m_job.runStep([&] {
        if (!m_job.takeReply(serial, reply, ReplyField::All, Payload::Required)) {
            return;
        }
        CloudTask* task = m_job.task();
        QJsonObject link;
        if (!m_requests->payloadObject(reply.data, link)) {
            fail(ResultBadPayload);
            return;
        }
        // The commit request reads the file id from the options.
        task->params.options.insert(
            QStringLiteral("fileId"), QVariant(link.value(QLatin1String("file_id")).toString()));
        const QString url = link.value(QLatin1String("url")).toString();
        // Without a url the storage already holds these bytes: the job goes straight to commit.
        const NivraSerial next = url.isEmpty()
            ? m_requests->commit(task->params.options)
            : m_requests->upload(
                url, link.value(QLatin1String("upload_req_header")).toObject(), task->file.data);
        advance(next, 10);
    });
}

void CloudJob::uploadReplied(const NivraSerial& serial, const ST_ReplayData& reply)
{
    m_job.runStep([&] {
        if (!m_job.takeReply(serial, reply, ReplyField::All, Payload::Optional)) {
            return;
        }
        // Stored: the job needs the file no more.
        CloudTask* task = m_job.task();
        largebuffers::release(std::exchange(task->file.data, QByteArray()));
        largebuffers::release(task->params.options.take(kFileData));
        advance(m_requests->commit(task->params.options), 30);
    });
}

void CloudJob::commitReplied(const NivraSerial& serial, const ST_ReplayData& reply)
{
    m_job.runStep([&] {
        if (!m_job.takeReply(serial, reply, ReplyField::All, Payload::Required)) {
            return;
        }
        CloudTask* task = m_job.task();
        task->jobId = reply.data.toString();
        advance(m_requests->query(task->jobId), 40);
    });
}

void CloudJob::queryReplied(const NivraSerial& serial, const ST_ReplayData& reply)
{
    m_job.runStep([&] {
        if (!m_job.takeReply(serial, reply, m_profile->queryFields(), Payload::Required)) {
            return;
        }
        QJsonObject state;
        if (!m_requests->payloadObject(reply.data, state)) {
            fail(ResultBadPayload);
            return;
        }
        // A job the cloud gave up on fails even when it also reports itself complete.
        const int errorCode = state.value(QLatin1String("err_code")).toInt();
        if (errorCode != 0) {
            fail(errorCode);
            return;
        }
        const int cloudProgress = state.value(QLatin1String("progress")).toInt();
        if (cloudProgress == 100) {
            m_profile->queryDone(*this, state);
            return;
        }
        m_pollTimer.setInterval(
            ::pollIntervalMs(sleepTimeSeconds(state.value(QLatin1String("sleep_time")))));
        m_pollTimer.start();
        // A value below zero counts as none yet, so the job's progress never goes back.
        progress(m_profile->queryProgress(qMax(0, cloudProgress)));
    });
}

void CloudJob::downloadReplied(const NivraSerial& serial, const ST_ReplayData& reply)
{
    m_job.runStep([&] {
        // A download that worked leaves the query's networkError and requestInfo in the
        // record; one that failed is described whole, and the record lets go of the result
        // of an earlier download.
        const bool worked = reply.resultCode == ResultSuccess;
        const ReplyFields fields = worked
            ? ReplyField::ResultCode | ReplyField::HttpStatus | ReplyField::Message
            : ReplyFields(ReplyField::All);
        if (!worked && m_job.acceptsSteps() && m_job.task()) {
            largebuffers::release(std::exchange(m_job.task()->reply.data, QVariant()));
        }
        if (!m_job.takeReply(serial, reply, fields, Payload::Optional)) {
            return;
        }
        m_profile->downloaded(*this, reply);
    });
}

void CloudJob::cancelReplied(const NivraSerial& serial, const ST_ReplayData& reply)
{
    m_job.runStep([&] {
        CloudTask* task = m_job.task();
        if (!task) {
            return;
        }
        task->reply = reply;
        if (serial != task->serial) {
            task->reply.resultCode = ResultForeignReply;
        }
        // Whatever the cloud answered, the job is over for the host.
        m_job.finish(JobLifecycle::Terminal::CancelFinished);
    });
}

void CloudJob::pollTimerFired()
{
    m_job.runStep([&] {
        CloudTask* task = m_job.task();
        if (!task || (!m_job.acceptsSteps() && !m_profile->pollsWhileCancelling())) {
            return;
        }
        task->serial = m_requests->query(task->jobId);
        // While cancelling the query may go out, but only the cancel reply ends the job.
        if (!task->serial.isValid() && m_job.acceptsSteps()) {
            // The record stays that of the previous query, resultCode 0.
            fail();
        }
    });
}

bool CloudJob::isPolling() const
{
    return m_pollTimer.isActive();
}

int CloudJob::pollInterval() const
{
    return m_pollTimer.interval();
}

void CloudJob::progress(int percent)
{
    m_job.progress(percent);
}

bool CloudJob::await(const NivraSerial& sent, Refused refused)
{
    m_job.task()->serial = sent;
    if (sent.isValid()) {
        return true;
    }
    if (refused == Refused::ForeignReply) {
        m_job.task()->reply.resultCode = ResultForeignReply;
    }
    m_job.finish(JobLifecycle::Terminal::Error);
    return false;
}

void CloudJob::advance(const NivraSerial& sent, int percent)
{
    if (await(sent, Refused::ForeignReply)) {
        progress(percent);
    }
}

void CloudJob::fail()
{
    m_job.finish(JobLifecycle::Terminal::Error);
}

void CloudJob::fail(int resultCode)
{
    m_job.task()->reply.resultCode = resultCode;
    fail();
}

void CloudJob::finish(const QVariant& result)
{
    m_job.task()->reply.data = result;
    m_job.finish(JobLifecycle::Terminal::Finished);
}
