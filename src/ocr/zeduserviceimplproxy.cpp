#include "zeduserviceimplproxy.h"

#include "common/filelist.h"
#include "common/pollinterval.h"
#include "request/zedurequestmanager.h"
#include "translate/tavitokenmanager.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QTimer>

namespace {
const QString kFilesKey = QStringLiteral("files");
// A query keeps the commit's data and request description in the record.
const ReplyFields kQueryFields = ReplyField::ResultCode | ReplyField::HttpStatus
    | ReplyField::NetworkError | ReplyField::Message;

} // namespace

ZEduServiceImplProxy::ZEduServiceImplProxy(QObject* parent) : TaviServiceImplProxy(parent) { }

bool ZEduServiceImplProxy::start(const TaskParams& params)
{
    return job.runStart([&]() -> bool {
        const QVariant filesValue = params.options.value(kFilesKey);
        const FileList files = fileListFromVariant(filesValue);
        if (isRunning()) {
            return false;
        }
        if (!filesValue.isValid() || files.isEmpty()) {
            return false;
        }
        // The batch manager initializes first; a proxy driven on its own gets its manager here.
        createRequestManager();

        auto created = std::make_unique<ProxyTask>();
        const QString picture = files.first().first;
        if (!picture.isEmpty()) {
            created->file.name = picture;
            // An unreadable picture keeps size 0, which the upload-link request refuses. One
            // that does not fit in memory is refused here: the job cannot even begin.
            QByteArray bytes;
            const FileRead read = readWholeFile(picture, bytes);
            if (read == FileRead::TooLarge) {
                return false;
            }
            if (read == FileRead::Read) {
                created->file.data = bytes;
            }
            created->file.size = created->file.data.size();
        }

        NivraSerial sent;
        if (needNewToken(params.callerId, params.callerTag, params.sessionId)) {
            requestManager->setCallerId(params.callerId);
            requestManager->setCallerTag(params.callerTag);
            requestManager->setSessionId(params.sessionId);
            sent = requestManager->getToken();
        } else {
            sent = requestManager->uploadLinkV2(created->file);
        }
        if (!sent.isValid()) {
            return false;
        }
        created->serial = sent;
        created->params = params;
        return job.begin(std::move(created));
    });
}

void ZEduServiceImplProxy::onGetToken(const NivraSerial& serial, const ST_ReplayData& replayData)
{
    job.runStep([&] {
        if (!job.takeReply(serial, replayData, ReplyField::All, Payload::Required)) {
            return;
        }
        ProxyTask* task = job.task();
        TaviTokenManager::instance()->setToken(replayData.data.toString());
        job.advance(requestManager->uploadLinkV2(task->file), 5);
    });
}

void ZEduServiceImplProxy::onTaviUploadLinkV2(
    const NivraSerial& serial, const ST_ReplayData& replayData)
{
    job.runStep([&] {
        if (!job.takeReply(serial, replayData, ReplyField::All, Payload::Required)) {
            return;
        }
        ProxyTask* task = job.task();
        QJsonObject link;
        if (!requestManager->payloadObject(replayData.data, link)) {
            task->reply.resultCode = ResultBadPayload;
            notifyError();
            return;
        }
        // The commit request reads the file id from the options.
        task->params.options.insert(QStringLiteral("fileId"), link.value("file_id").toString());
        const QString url = link.value("url").toString();
        NivraSerial sent;
        if (!url.isEmpty()) {
            sent = requestManager->upload(
                url, link.value("upload_req_header").toObject(), task->file.data);
        } else {
            // Without a link the storage already holds the picture: commit at once.
            sent = requestManager->commit(task->params.options);
        }
        job.advance(sent, 10);
    });
}

void ZEduServiceImplProxy::onTaviUpload(const NivraSerial& serial, const ST_ReplayData& replayData)
{
    job.runStep([&] {
        if (!job.takeReply(serial, replayData, ReplyField::All, Payload::Optional)) {
            return;
        }
        ProxyTask* task = job.task();
        job.advance(requestManager->commit(task->params.options), 30);
    });
}

void ZEduServiceImplProxy::onTaviCommit(const NivraSerial& serial, const ST_ReplayData& replayData)
{
    job.runStep([&] {
        if (!job.takeReply(serial, replayData, ReplyField::All, Payload::Required)) {
            return;
        }
        ProxyTask* task = job.task();
        const QString jobId = replayData.data.toString();
        task->jobValues.insert(QStringLiteral("jobid"), jobId);
        job.advance(requestManager->query(jobId), 40);
    });
}

void ZEduServiceImplProxy::onTaviQuery(const NivraSerial& serial, const ST_ReplayData& replayData)
{
    job.runStep([&] {
        if (!job.takeReply(serial, replayData, kQueryFields, Payload::Required)) {
            return;
        }
        ProxyTask* task = job.task();
        QJsonObject state;
        if (!requestManager->payloadObject(replayData.data, state)) {
            task->reply.resultCode = ResultBadPayload;
            notifyError();
            return;
        }
        const int progress = state.value("progress").toInt();
        const int errorCode = state.value("err_code").toInt();
        if (errorCode != 0) {
            task->reply.resultCode = errorCode;
            notifyError();
            return;
        }
        notifyQueryProgress(progress);

        if (progress != 100) {
            const int sleepSeconds = sleepTimeSeconds(state.value("sleep_time"));
            armPollTimer(task->timer, this, SLOT(onTimerQuery()), sleepSeconds);
            return;
        }

        const QJsonArray results = state.value(kFilesKey).toArray();
        if (results.isEmpty()) {
            // Finished without a result: the record keeps the reply's resultCode 0.
            notifyError();
            return;
        }
        const QJsonObject extInfo = results.at(0).toObject().value("ext_info").toObject();
        if (extInfo.isEmpty()) {
            task->reply.resultCode = ResultBadPayload;
            notifyError();
            return;
        }
        const QString text = extInfo.value("data").toString();
        const FileList pairs = fileListFromVariant(task->params.options.value(kFilesKey));
        const QString output = pairs.isEmpty() ? QString() : pairs.first().second;
        if (!writeFileData(output, text.toUtf8())) {
            task->reply.resultCode = ResultOutputNotWritable;
            notifyError();
            return;
        }
        task->reply.data = QVariant::fromValue(pairs);
        notifyFinished();
    });
}

void ZEduServiceImplProxy::notifyQueryProgress(int progress)
{
    notifyProgress(progress);
}

void ZEduServiceImplProxy::createRequestManager()
{
    if (!requestManager) {
        requestManager = new ZEduRequestManager(this);
        connectRequestManager();
    }
}
