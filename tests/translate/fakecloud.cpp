/*
 * Answers HTTP requests as a translation service would, through a handler that the test server
 * calls with each request. answer() maps the request to an endpoint, parks it if a hold is
 * pending, then serves the oldest scripted reply for that endpoint or has normalAnswer() build one
 * from the request and the current shape. Ids link the steps of a job: the file name gives the
 * file id, that gives the job id, and the job id gives the result URLs and bytes. One mutex guards
 * the shape, scripted replies, holds and counters, which tests change while requests are being
 * answered.
 */
#include "fakecloud.h"

#include <kpluginssettings.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrlQuery>

FakeCloud::FakeCloud()
{
    // The handler keeps a pointer to this object, so the server has to be stopped before the
    // members it uses go away.
    server.setHandler([this](const RecordedRequest& request) { return answer(request); });
}

FakeCloud::~FakeCloud()
{
    {
        // Set under the mutex, so a handler that has just tested its wait condition cannot miss
        // the wake-up. Waking comes before stop(), so no handler stays parked while the server
        // shuts down.
        std::lock_guard<std::mutex> lock(mutex);
        closing = true;
    }
    releasedCondition.notify_all();
    server.stop();
}

bool FakeCloud::start()
{
    if (!server.start()) {
        return false;
    }
    KPluginsSettings settings;
    settings.beginGroup(QStringLiteral("taviservice"));
    settings.setValue(QStringLiteral("baseUrl"), server.origin());
    settings.setValue(QStringLiteral("accessKeyId"), QStringLiteral("fake-access-key"));
    settings.setValue(QStringLiteral("secretKey"), QStringLiteral("fake-secret-key"));
    settings.setValue(QStringLiteral("isTransTest"), false);
    settings.endGroup();
    // sync() writes the values out first, so that status() reports a failed write too.
    settings.sync();
    return settings.status() == QSettings::NoError;
}

QString FakeCloud::origin() const
{
    return server.origin();
}

void FakeCloud::setShape(const Shape& newShape)
{
    std::lock_guard<std::mutex> lock(mutex);
    shape = newShape;
}

void FakeCloud::override(Endpoint endpoint, const ScriptedReply& reply)
{
    // The origin is filled in when the reply is queued, not when it is served.
    ScriptedReply withOrigin = reply;
    withOrigin.body.replace("%ORIGIN%", server.origin().toUtf8());
    std::lock_guard<std::mutex> lock(mutex);
    overrides[endpoint].push_back(withOrigin);
}

void FakeCloud::hold(Endpoint endpoint)
{
    std::lock_guard<std::mutex> lock(mutex);
    // Holds add up: two calls park the next two requests of the endpoint, one each.
    ++holds[endpoint];
}

void FakeCloud::release()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The new generation wakes the requests already parked; clearing the holds also drops
        // those no request has met yet.
        ++releaseGeneration;
        holds.clear();
    }
    releasedCondition.notify_all();
}

void FakeCloud::release(Endpoint endpoint)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++endpointReleases[endpoint];
        holds.erase(endpoint);
    }
    releasedCondition.notify_all();
}

int FakeCloud::heldCount() const
{
    std::lock_guard<std::mutex> lock(mutex);
    // Counts requests parked right now, not holds still waiting for a request.
    return held;
}

QList<FakeCloud::Endpoint> FakeCloud::endpoints() const
{
    QList<Endpoint> result;
    for (const RecordedRequest& request : server.requests()) {
        result.append(endpointOf(request));
    }
    return result;
}

QList<RecordedRequest> FakeCloud::requests(Endpoint endpoint) const
{
    QList<RecordedRequest> result;
    for (const RecordedRequest& request : server.requests()) {
        if (endpointOf(request) == endpoint) {
            result.append(request);
        }
    }
    return result;
}

int FakeCloud::count(Endpoint endpoint) const
{
    return requests(endpoint).size();
}

void FakeCloud::clear()
{
    // Forgets the recorded requests only; scripted replies, holds, the shape and the poll and
    // token counters stay.
    server.clear();
}

FakeCloud::Endpoint FakeCloud::endpointOf(const RecordedRequest& request)
{
    const QByteArray& path = request.path;
    if (path == "/api/v1/token") {
        return Token;
    }
    if (path == "/api/v2/storage/nyo/upload/link") {
        return Link;
    }
    // Another method on the same path falls through to Other and gets a 404.
    if (path.startsWith("/storage/") && request.method == "PUT") {
        return Put;
    }
    if (path == "/api/v1/business/translate/ai_fulltext/commit") {
        return Commit;
    }
    if (path == "/api/v1/query") {
        return Query;
    }
    if (path == "/api/v1/cancel") {
        return Cancel;
    }
    if (path.startsWith("/files/")) {
        return Download;
    }
    return Other;
}

QString FakeCloud::jobIdFor(const QString& fileName)
{
    // Must match what Link and Commit build: "a.txt" gives the file id "f-a.txt", then the job id
    // "job-f-a.txt".
    return QStringLiteral("job-f-") + fileName;
}

QByteArray FakeCloud::ocrBytes(const QString& jobId)
{
    return "ocr text of " + jobId.toUtf8();
}

QByteArray FakeCloud::transBytes(const QString& jobId)
{
    return "translation of " + jobId.toUtf8();
}

QByteArray FakeCloud::envelope(const QByteArray& data)
{
    // The data is spliced in as it stands, so it must be JSON already.
    return "{\"code\":0,\"msg\":\"ok\",\"data\":" + data + "}";
}

ScriptedReply FakeCloud::answer(const RecordedRequest& request)
{
    const Endpoint endpoint = endpointOf(request);
    std::unique_lock<std::mutex> lock(mutex);
    auto hold = holds.find(endpoint);
    if (hold != holds.end() && hold->second > 0) {
        // Used up before the wait, so the next request of this endpoint is not parked by the same
        // hold.
        --hold->second;
        ++held;
        // Only a release after this point changes these numbers; an earlier one does not let this
        // request through. The wait gives up the mutex, so other requests and release() can go on
        // meanwhile.
        const quint64 generation = releaseGeneration;
        const quint64 endpointGeneration = endpointReleases[endpoint];
        releasedCondition.wait(lock, [&] {
            return closing || releaseGeneration != generation
                || endpointReleases[endpoint] != endpointGeneration;
        });
        --held;
    }
    // Looked up after the wait, so a reply scripted while the request was held is still used.
    auto scripted = overrides.find(endpoint);
    if (scripted != overrides.end() && !scripted->second.empty()) {
        const ScriptedReply reply = scripted->second.front();
        scripted->second.pop_front();
        // Skips normalAnswer(), so a scripted query reply does not count as one of the job's
        // polls.
        return reply;
    }
    return normalAnswer(endpoint, request);
}

// Called with the mutex held.
ScriptedReply FakeCloud::normalAnswer(Endpoint endpoint, const RecordedRequest& request)
{
    const QByteArray origin = server.origin().toUtf8();
    const QJsonObject body = QJsonDocument::fromJson(request.body).object();
    const QString jobId = QUrlQuery(QString::fromLatin1(request.rawQuery))
                              .queryItemValue(QStringLiteral("job_id"), QUrl::FullyDecoded);
    auto json = [](const QJsonObject& data) {
        return ScriptedReply::json(envelope(QJsonDocument(data).toJson(QJsonDocument::Compact)));
    };

    switch (endpoint) {
    case Token:
        return json({ { "token", QStringLiteral("tok-%1").arg(++tokensIssued) } });
    case Link: {
        const QString fileId = QStringLiteral("f-") + body.value("name").toString();
        QJsonObject data { { "file_id", fileId } };
        if (shape.uploadUrl) {
            data.insert("url", QString::fromUtf8(origin) + "/storage/" + fileId);
            data.insert("upload_req_header",
                QJsonObject {
                    { "Content-Type", "application/octet-stream" }, { "x-amz-acl", "private" } });
        }
        return json(data);
    }
    case Put: {
        ScriptedReply reply;
        reply.contentType = "text/plain";
        return reply;
    }
    case Commit: {
        const QString fileId
            = body.value("files").toArray().first().toObject().value("file_id").toString();
        return json({ { "job_id", QStringLiteral("job-") + fileId } });
    }
    case Query: {
        // Counted per job, so parallel jobs progress independently. With polls {10, 50} the first
        // query gets 10, the second 50, and the third and later ones the finished reply; with no
        // polls the first query is already finished.
        const int n = ++queriesByJob[jobId];
        if (n <= shape.polls.size()) {
            return json({ { "progress", shape.polls.at(n - 1) }, { "sleep_time", shape.sleepTime },
                { "err_code", 0 } });
        }
        QJsonObject extInfo;
        if (!shape.transtype.isNull()) {
            extInfo.insert("transtype", shape.transtype);
        }
        const QString files = QString::fromUtf8(origin) + "/files/" + jobId;
        if (shape.ocrFile) {
            extInfo.insert("ocr", QJsonObject { { "url", files + "/ocr" } });
        }
        if (shape.transFile) {
            extInfo.insert("trans", QJsonObject { { "url", files + "/trans" } });
        }
        return json({ { "progress", 100 }, { "err_code", 0 },
            { "files", QJsonArray { QJsonObject { { "ext_info", extInfo } } } } });
    }
    case Cancel:
        // Only echoes the id: later queries of the job are answered as before.
        return json({ { "job_id", jobId } });
    case Download: {
        // "/files/job-f-a.txt/ocr" splits into "", "files", "job-f-a.txt", "ocr". value() yields
        // an empty part where one is missing, and a kind other than "ocr" gets the translation.
        const QList<QByteArray> parts = request.path.split('/'); // "", "files", job, kind
        const QString downloadJob = QString::fromUtf8(parts.value(2));
        ScriptedReply reply;
        reply.status = shape.downloadStatus;
        reply.contentType = "application/octet-stream";
        reply.body = parts.value(3) == "ocr" ? ocrBytes(downloadJob) : transBytes(downloadJob);
        return reply;
    }
    case Other:
        break;
    }
    ScriptedReply notFound;
    notFound.status = 404;
    return notFound;
}
