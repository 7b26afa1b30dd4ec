#pragma once

// The emulated cloud: the translation and picture services, their object storage and the
// control endpoint, each on its own loopback port. This class prepares the run's state, puts
// the parts together (cloudrouter.h names who answers what) and starts and stops the servers.

#include "cloudconfig.h"
#include "faultrules.h"
#include "tlsidentity.h"

#include <QJsonObject>
#include <QString>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <thread>
#include <vector>

class CloudRouter;
class ControlApi;
class JobTable;
class Journal;
class ObjectStore;
class PictureApi;
class Recogniser;
class Responder;
class StorageApi;
class StorageUrls;
class TranslationApi;

namespace httplib {
class Server;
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
    struct Binding
    {
        httplib::Server* server;
        int wanted;
        int* bound;
        const char* name;
    };

    bool prepareState(QString* error);
    bool loadRules(QString* error);
    bool prepareTls(QString* error);
    void assemble();
    bool createServers(QString* error);
    bool bindServers(QString* error);
    bool serve(QString* error);
    std::vector<Binding> bindings();
    std::unique_ptr<httplib::Server> makeServer(std::int64_t maxPayload, int threadCount) const;

    const CloudConfig m_config;
    TlsIdentity m_tls;
    QString m_stateDir;
    bool m_createdStateDir = false;
    QString m_caPath;
    QString m_controlToken;
    bool m_controlTokenGenerated = false;
    FaultRules m_rules;
    std::unique_ptr<Journal> m_journal;
    std::unique_ptr<ObjectStore> m_objects;
    std::unique_ptr<Recogniser> m_recogniser;
    std::unique_ptr<StorageUrls> m_urls;
    std::unique_ptr<JobTable> m_jobs;
    std::unique_ptr<Responder> m_responder;
    std::unique_ptr<StorageApi> m_storageApi;
    std::unique_ptr<TranslationApi> m_translationApi;
    std::unique_ptr<PictureApi> m_pictureApi;
    std::unique_ptr<ControlApi> m_controlApi;
    std::unique_ptr<CloudRouter> m_router;

    std::unique_ptr<httplib::Server> m_translate, m_picture, m_storage, m_control;
    int m_translatePort = 0, m_picturePort = 0, m_storagePort = 0, m_controlPort = 0;
    std::vector<std::thread> m_threads;
    std::vector<std::future<void>> m_endedFutures;
    std::atomic<bool> m_stopping { false };
};
