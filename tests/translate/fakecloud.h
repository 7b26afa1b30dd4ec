#pragma once

// The translation cloud played by the scripted test server. Every endpoint answers from the
// request itself, so several jobs can run at once; a test replaces or holds single replies.

#include <fixtures/testserver.h>

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

class FakeCloud
{
public:
    enum Endpoint { Token, Link, Put, Commit, Query, Cancel, Download, Other };

    // How the cloud answers a job that nobody scripted otherwise.
    struct Shape
    {
        bool uploadUrl = true; // the upload-link reply carries a "url"
        QList<int> polls; // "progress" of the query replies before the one with 100
        qint64 sleepTime = 0; // beyond int too, as a reply may carry
        bool ocrFile = false;
        bool transFile = true;
        QString transtype = QStringLiteral("EC"); // a null string leaves the member out
        int downloadStatus = 200;
    };

    FakeCloud();
    ~FakeCloud(); // releases held requests, then stops the server

    // Starts the server and points the plug-in's settings ("taviservice") at it.
    bool start();
    QString origin() const;
    void setShape(const Shape& shape);

    // The next request of the endpoint gets this reply; "%ORIGIN%" in its body becomes the
    // server's origin.
    void override(Endpoint endpoint, const ScriptedReply& reply);
    // The next request of the endpoint waits unanswered until release().
    void hold(Endpoint endpoint);
    void release();
    // Releases the held requests of one endpoint only, so a test orders two held replies.
    void release(Endpoint endpoint);
    int heldCount() const;

    QList<Endpoint> endpoints() const;
    QList<RecordedRequest> requests(Endpoint endpoint) const;
    int count(Endpoint endpoint) const;
    void clear();

    static Endpoint endpointOf(const RecordedRequest& request);
    static QString jobIdFor(const QString& fileName);
    static QByteArray ocrBytes(const QString& jobId);
    static QByteArray transBytes(const QString& jobId);
    // {"code":0,"msg":"ok","data":<data>}
    static QByteArray envelope(const QByteArray& data);

private:
    ScriptedReply answer(const RecordedRequest& request);
    ScriptedReply normalAnswer(Endpoint endpoint, const RecordedRequest& request);

    TestServer server;
    mutable std::mutex mutex;
    std::condition_variable releasedCondition;
    Shape shape;
    std::map<int, std::deque<ScriptedReply>> overrides;
    std::map<int, int> holds;
    int held = 0;
    quint64 releaseGeneration = 0;
    std::map<int, quint64> endpointReleases;
    bool closing = false;
    QMap<QString, int> queriesByJob;
    int tokensIssued = 0;
};
