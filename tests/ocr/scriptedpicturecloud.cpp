/*
 * Plays the cloud side of a recognition job from memory, building each reply from the request and
 * a picture index. The index travels inside the ids: for picture 2 the upload link hands out
 * file-2 and /storage/2, the commit turns file-2 into job-2, and the query finds the text through
 * job-2. A picture must be registered before its upload link is asked for, or the index is -1 from
 * the start. One mutex guards the state that the setters and answer share. The counting and
 * tracing methods classify the server's recorded requests anew on each call.
 */
#include "scriptedpicturecloud.h"

#include <kpluginssettings.h>

#include <QDeadlineTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrlQuery>

const QString ScriptedPictureCloud::Token = QStringLiteral("token");
const QString ScriptedPictureCloud::UploadLink = QStringLiteral("upload-link");
const QString ScriptedPictureCloud::Put = QStringLiteral("put");
const QString ScriptedPictureCloud::Commit = QStringLiteral("commit");
const QString ScriptedPictureCloud::Query = QStringLiteral("query");
const QString ScriptedPictureCloud::Cancel = QStringLiteral("cancel");

namespace {
QByteArray okReply(const QJsonObject& data)
{
    return QJsonDocument(QJsonObject { { "code", 0 }, { "msg", "ok" }, { "data", data } })
        .toJson(QJsonDocument::Compact);
}

QString jobIdOf(const RecordedRequest& request)
{
    // A request without a job_id gives an empty string here, which indexAfter then turns into -1.
    return QUrlQuery(QString::fromUtf8(request.rawQuery)).queryItemValue(QStringLiteral("job_id"));
}

// The index after the prefix ("file-2", "job-2", "/storage/2"), -1 when absent.
int indexAfter(const QString& text, const QString& prefix)
{
    if (!text.startsWith(prefix)) {
        return -1;
    }
    // A bare prefix or a non-numeric rest counts as absent too: "file-" and "file-x" both give -1,
    // not 0, so a malformed id cannot pass for the first picture.
    bool ok = false;
    const int index = text.mid(prefix.size()).toInt(&ok);
    return ok ? index : -1;
}
} // namespace

ScriptedPictureCloud::ScriptedPictureCloud() : server(TestServer::Http) { }

ScriptedPictureCloud::~ScriptedPictureCloud()
{
    server.stop();
}

bool ScriptedPictureCloud::start()
{
    if (!server.start()) {
        return false;
    }
    server.setHandler([this](const RecordedRequest& request) { return answer(request); });
    return true;
}

QString ScriptedPictureCloud::origin() const
{
    return server.origin();
}

void ScriptedPictureCloud::configureClientSettings() const
{
    KPluginsSettings settings;
    settings.beginGroup(QStringLiteral("taviservice"));
    settings.setValue(QStringLiteral("pictureBaseUrl"), server.origin());
    settings.setValue(QStringLiteral("accessKeyId"), QStringLiteral("scripted-key-id"));
    settings.setValue(QStringLiteral("secretKey"), QStringLiteral("scripted-secret"));
    settings.setValue(QStringLiteral("isTransTest"), false);
    settings.endGroup();
    settings.sync();
}

int ScriptedPictureCloud::addPicture(const QString& path, const QString& text)
{
    std::lock_guard<std::mutex> lock(mutex);
    // Both lists grow under one lock, so a path and its text share an index. A path registered
    // twice resolves to its first index, since pictureOf searches with indexOf.
    paths.append(path);
    texts.append(text);
    return paths.size() - 1;
}

void ScriptedPictureCloud::setPolling(const QList<int>& progress, std::optional<int> sleepTime)
{
    std::lock_guard<std::mutex> lock(mutex);
    // Replaces the steps for all jobs, but leaves the per-job query counters alone: a job already
    // asked twice goes on at the third step of the new list.
    polling = progress;
    this->sleepTime = sleepTime;
}

void ScriptedPictureCloud::setFault(const Fault& fault)
{
    std::lock_guard<std::mutex> lock(mutex);
    this->fault = fault;
}

QList<RecordedRequest> ScriptedPictureCloud::requests() const
{
    return server.requests();
}

QList<RecordedRequest> ScriptedPictureCloud::requestsTo(const QString& endpoint) const
{
    QList<RecordedRequest> matching;
    for (const RecordedRequest& request : server.requests()) {
        if (endpointOf(request) == endpoint) {
            matching.append(request);
        }
    }
    return matching;
}

int ScriptedPictureCloud::count(const QString& endpoint) const
{
    return requestsTo(endpoint).size();
}

QStringList ScriptedPictureCloud::trace() const
{
    QStringList steps;
    for (const RecordedRequest& request : server.requests()) {
        const QString endpoint = endpointOf(request);
        const int picture = pictureOf(request);
        steps.append(picture < 0 ? endpoint : QStringLiteral("%1:%2").arg(endpoint).arg(picture));
    }
    return steps;
}

bool ScriptedPictureCloud::waitFor(const QString& endpoint, int n, int timeoutMs) const
{
    QDeadlineTimer deadline(timeoutMs);
    while (count(endpoint) < n) {
        if (deadline.hasExpired()) {
            return false;
        }
        // Sleeps until one more request of whatever kind arrives, or 50 ms pass, then counts
        // again, since the newcomer may belong to another endpoint. A wait can thus overrun its
        // deadline by about one such slice.
        server.waitForRequests(server.requestCount() + 1, 50);
    }
    return true;
}

QString ScriptedPictureCloud::endpointOf(const RecordedRequest& request)
{
    const QByteArray& path = request.path;
    if (path == "/api/v1/token") {
        return Token;
    }
    if (path == "/api/v2/storage/nyo/upload/link") {
        return UploadLink;
    }
    if (path.startsWith("/storage/")) {
        return Put;
    }
    if (path == "/api/v1/business/pictures/pic2txt/commit") {
        return Commit;
    }
    if (path == "/api/v1/query") {
        return Query;
    }
    if (path == "/api/v1/cancel") {
        return Cancel;
    }
    // An unknown path is its own endpoint name, so it shows up readable in trace and ends in the
    // 404 of answer.
    return QString::fromUtf8(path);
}

int ScriptedPictureCloud::pictureOf(const RecordedRequest& request) const
{
    const QString endpoint = endpointOf(request);
    if (endpoint == UploadLink) {
        const QString name
            = QJsonDocument::fromJson(request.body).object().value("name").toString();
        // The mutex is not recursive and is taken here, so callers must not hold it. That is why
        // answer works out the picture before it locks.
        std::lock_guard<std::mutex> lock(mutex);
        return paths.indexOf(name);
    }
    if (endpoint == Put) {
        return indexAfter(QString::fromUtf8(request.path), QStringLiteral("/storage/"));
    }
    if (endpoint == Commit) {
        // A body that is not JSON, or has no files, falls through as empty values: at(0) of an
        // empty array is undefined, its file_id is an empty string, and the index is -1.
        const QJsonArray files
            = QJsonDocument::fromJson(request.body).object().value("files").toArray();
        return indexAfter(
            files.at(0).toObject().value("file_id").toString(), QStringLiteral("file-"));
    }
    if (endpoint == Query || endpoint == Cancel) {
        return indexAfter(jobIdOf(request), QStringLiteral("job-"));
    }
    return -1;
}

ScriptedReply ScriptedPictureCloud::answer(const RecordedRequest& request)
{
    const QString endpoint = endpointOf(request);
    const int picture = pictureOf(request);
    Fault currentFault;
    int occurrence = 0;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Occurrences count from 1 per endpoint, over all pictures together, and include requests
        // that a fault then answers.
        occurrence = ++occurrences[endpoint];
        currentFault = fault;
    }
    // The hook is copied under the lock but called outside it, so it may itself call setters that
    // lock. A reply it replaces leaves the token number and the job's polling step unused.
    if (currentFault) {
        if (const std::optional<ScriptedReply> replaced
            = currentFault(endpoint, picture, occurrence)) {
            return *replaced;
        }
    }

    std::lock_guard<std::mutex> lock(mutex);
    const QString index = QString::number(picture);
    if (endpoint == Token) {
        return ScriptedReply::json(
            okReply({ { "token", QStringLiteral("token-%1").arg(++tokensIssued) } }));
    }
    if (endpoint == UploadLink) {
        const QJsonObject storageHeaders { { "Content-Type", "application/octet-stream" },
            { "x-amz-acl", "private" } };
        return ScriptedReply::json(okReply(
            { { "file_id", "file-" + index }, { "url", server.origin() + "/storage/" + index },
                { "upload_req_header", storageHeaders } }));
    }
    if (endpoint == Put) {
        ScriptedReply stored;
        stored.contentType = "text/plain";
        return stored;
    }
    if (endpoint == Commit) {
        return ScriptedReply::json(okReply({ { "job_id", "job-" + index } }));
    }
    if (endpoint == Query) {
        // Each job walks the polling list by itself. With progress 20 and 70 its first query gets
        // 20, the second 70, and the third and later ones 100 with the text.
        const int asked = queriesPerJob[jobIdOf(request)]++;
        if (asked < polling.size()) {
            QJsonObject state { { "progress", polling.at(asked) } };
            if (sleepTime) {
                state.insert("sleep_time", *sleepTime);
            }
            return ScriptedReply::json(okReply(state));
        }
        // An index outside the registered pictures is answered with an empty text instead of
        // reading past the list.
        const QString text = picture >= 0 && picture < texts.size() ? texts.at(picture) : QString();
        const QJsonArray files { QJsonObject {
            { "file_id", "file-" + index }, { "ext_info", QJsonObject { { "data", text } } } } };
        return ScriptedReply::json(okReply({ { "progress", 100 }, { "files", files } }));
    }
    if (endpoint == Cancel) {
        return ScriptedReply::json(okReply({ { "job_id", jobIdOf(request) } }));
    }
    ScriptedReply notFound;
    notFound.status = 404;
    return notFound;
}
