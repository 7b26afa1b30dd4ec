#pragma once

// A picture service on the scripted loopback server: answers token, upload-link, storage PUT,
// commit, query and cancel like the cloud does, one job per picture, with hooks for faults.

#include "fixtures/testserver.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>

#include <functional>
#include <mutex>
#include <optional>

class ScriptedPictureCloud
{
public:
    // Endpoint names as the fault hook and the filters below use them.
    static const QString Token, UploadLink, Put, Commit, Query, Cancel;

    // A reply to send instead of the normal one, or nullopt to answer normally. picture is
    // the index of the picture the request concerns (-1 for the token request).
    using Fault = std::function<std::optional<ScriptedReply>(
        const QString& endpoint, int picture, int occurrence)>;

    ScriptedPictureCloud();
    // Stops the server first: a request still being answered reads the members below.
    ~ScriptedPictureCloud();

    bool start();
    QString origin() const;
    // Points the plugins settings at this server, with a key pair.
    void configureClientSettings() const;

    // Registers a picture; its index is its place in the order of registration, and the
    // query answers text as its recognised text.
    int addPicture(const QString& path, const QString& text);
    // Progress values of the query replies before the final 100, and their "sleep_time"
    // (left out of the replies when nullopt).
    void setPolling(const QList<int>& progress, std::optional<int> sleepTime = 0);
    void setFault(const Fault& fault);

    QList<RecordedRequest> requests() const;
    QList<RecordedRequest> requestsTo(const QString& endpoint) const;
    int count(const QString& endpoint) const;
    // Endpoint names of every request so far, in arrival order, each with its picture:
    // "token", "upload-link:0", "put:0", ...
    QStringList trace() const;
    bool waitFor(const QString& endpoint, int n, int timeoutMs = 20000) const;

    static QString endpointOf(const RecordedRequest& request);

private:
    ScriptedReply answer(const RecordedRequest& request);
    int pictureOf(const RecordedRequest& request) const;

    TestServer server;
    mutable std::mutex mutex;
    QStringList paths;
    QStringList texts;
    QList<int> polling;
    std::optional<int> sleepTime = 0;
    int tokensIssued = 0;
    QMap<QString, int> occurrences;
    QMap<QString, int> queriesPerJob;
    Fault fault;
};
