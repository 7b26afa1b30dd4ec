#pragma once

// The emulated cloud: the translation and picture services, their object storage and the
// control endpoint, each on its own loopback port, with the checks a strict service makes, the
// jobs, the fault rules and the journal.

#include "cloudconfig.h"
#include "faultrules.h"
#include "journal.h"
#include "objectstore.h"
#include "recogniser.h"
#include "tlsidentity.h"

#include <QJsonObject>
#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
class ContentReader;
class DataSink;
} // namespace httplib

class CloudService
{
public:
    explicit CloudService(const CloudConfig& config);
    ~CloudService();

    // Prepares the state folder and the certificate, binds the four ports and starts serving.
    bool start(QString* error);
    // The members of the ready line.
    QJsonObject readyInfo() const;
    // Stops accepting, releases stalled requests and ends open connections; waits up to the
    // timeout for the server threads. False when some did not end in time.
    bool stop(std::chrono::milliseconds timeout);
    // Removes what this run wrote, unless told to keep it.
    void removeState();

private:
    enum class Service { Translate, Picture, Storage };
    enum class Endpoint { Token, UploadLink, Commit, Query, Cancel, Put, Download, Unknown };

    struct Reply
    {
        int status = 200;
        std::string contentType = "application/json";
        std::string body;
        // Streamed bodies (result downloads): length and provider.
        size_t streamLength = 0;
        std::function<bool(size_t offset, size_t length, httplib::DataSink& sink)> stream;
        int code = 0;
        QString msg;
        QString verdict = QStringLiteral("ok");
        QString keyPair;
    };

    struct Job
    {
        QString id;
        Service service = Service::Translate;
        std::shared_ptr<StoredObject> object;
        QString etype; // translation
        QString transtype; // translation: "EC", "CE" or ""
        bool mergeLines = false; // picture
        std::shared_ptr<Recogniser::Task> recognition; // picture
        int queries = 0;
        bool cancelled = false;
        std::int64_t lastSeen = 0; // commit or last query, seconds since the epoch
    };

    struct Checks
    {
        bool cookie = false;
        bool token = false;
    };

    // A refusal; keyPair names the pair the request was signed with, for the journal.
    static Reply failure(int code, const QString& msg, const QString& keyPair = QString());
    // The request body as a JSON object; false when it is not one.
    static bool jsonObjectBody(const httplib::Request& req, QJsonObject* body);
    static Reply success(const QJsonObject& data, const QString& keyPair = QString());

    std::unique_ptr<httplib::Server> makeServer(std::int64_t maxPayload, int threadCount) const;
    void routeService(httplib::Server& server, Service service);
    void routeStorage(httplib::Server& server);
    void routeControl(httplib::Server& server);

    void serveApi(
        Service service, Endpoint endpoint, const httplib::Request& req, httplib::Response& res);
    void servePut(
        const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader);
    void serveDownload(const httplib::Request& req, httplib::Response& res);
    void serveStorageUnknown(const httplib::Request& req, httplib::Response& res);

    Reply handleApi(Service service, Endpoint endpoint, const httplib::Request& req,
        const std::optional<FaultRule>& rule);
    Reply handleToken(const httplib::Request& req);
    Reply handleUploadLink(const httplib::Request& req, const std::optional<FaultRule>& rule);
    Reply handleCommit(Service service, const httplib::Request& req);
    Reply handleQuery(
        Service service, const httplib::Request& req, const std::optional<FaultRule>& rule);
    Reply handleCancel(Service service, const httplib::Request& req);

    // Drops the oldest job that is finished, cancelled or abandoned, and with it the hold on
    // its object; false when every job is still running.
    bool dropOldestDoneJob();
    bool dropOldestDoneJobLocked();

    bool verify(const httplib::Request& req, const Checks& checks, Reply* reply) const;
    bool authorizedControl(const httplib::Request& req, httplib::Response& res) const;

    // Sends the reply as the rule (if any) shapes it and writes the journal entry.
    void send(Reply reply, const std::optional<FaultRule>& rule, httplib::Response& res,
        QJsonObject entry);
    // Answers as a rule that replaces the reply says.
    void sendFault(const FaultRule& rule, const httplib::Request& req, httplib::Response& res,
        QJsonObject entry);
    void holdUntilReleased(const httplib::Request& req, std::chrono::milliseconds limit);
    void pause(std::chrono::milliseconds duration);

    QJsonObject journalEntry(Service service, Endpoint endpoint, const httplib::Request& req,
        std::int64_t bodySize, const QByteArray& bodySha256) const;
    QString signedStorageUrl(
        const QString& pathPart, const QString& extra, std::int64_t expires) const;
    QByteArray storageSignature(
        const QString& method, const QString& path, const QString& extra) const;
    QJsonObject uploadHeaders(const StoredObject& object) const;
    QString issueToken();
    bool tokenValid(const QString& token) const;

    const CloudConfig m_config;
    TlsIdentity m_tls;
    QString m_stateDir;
    bool m_createdStateDir = false;
    QString m_caPath;
    QString m_controlToken;
    bool m_controlTokenGenerated = false;
    QByteArray m_storageSecret; // signs the storage URLs; lives in memory only
    std::unique_ptr<Journal> m_journal;
    std::unique_ptr<ObjectStore> m_objects;
    std::unique_ptr<Recogniser> m_recogniser;
    FaultRules m_rules;

    std::unique_ptr<httplib::Server> m_translate, m_picture, m_storage, m_control;
    int m_translatePort = 0, m_picturePort = 0, m_storagePort = 0, m_controlPort = 0;
    std::vector<std::thread> m_threads;
    std::vector<std::shared_ptr<std::promise<void>>> m_ended;
    std::vector<std::future<void>> m_endedFutures;

    mutable std::mutex m_mutex; // tokens and jobs
    std::map<QString, std::int64_t> m_tokens; // token -> expiry (seconds since the epoch)
    std::deque<QString> m_tokenOrder;
    std::map<QString, std::shared_ptr<Job>> m_jobs;
    std::deque<QString> m_jobOrder;

    std::mutex m_stopMutex;
    std::condition_variable m_stopWake;
    std::atomic<bool> m_stopping { false };
};
