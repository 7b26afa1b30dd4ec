#include "cloudservice.h"

#include "cloudreply.h"
#include "cloudrouter.h"
#include "controlapi.h"
#include "jobs.h"
#include "journal.h"
#include "loopbacksockets.h"
#include "objectstore.h"
#include "pictureapi.h"
#include "recogniser.h"
#include "responder.h"
#include "storageapi.h"
#include "storageurls.h"
#include "translationapi.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <httplib.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

CloudService::CloudService(const CloudConfig& config) : m_config(config) { }

CloudService::~CloudService()
{
    // Destroying a std::thread that is still joinable ends the process, so the threads have to be
    // dealt with here. After an earlier stop() this returns at once. The state folder is left
    // alone, as removeState() is a separate call.
    stop(std::chrono::seconds(10));
}

bool CloudService::start(QString* error)
{
    // The state folder comes first because prepareTls() may write ca.pem into it.
    if (!prepareState(error) || !loadRules(error) || !prepareTls(error))
        return false;
    // Dereferences the journal, object store, URLs and recogniser that prepareState() made, so it
    // cannot move up.
    assemble();
    return createServers(error) && bindServers(error) && serve(error);
}

// The state folder with its objects folder, the control token and the journal.
bool CloudService::prepareState(QString* error)
{
    if (m_config.stateDir.isEmpty()) {
        // mkdtemp() overwrites the X characters in place, so it needs a writable buffer;
        // afterwards the buffer holds the path of the new folder.
        QByteArray pattern = QFile::encodeName(QDir::tempPath() + "/tavi-cloud-XXXXXX");
        if (!mkdtemp(pattern.data())) {
            *error = QStringLiteral("cannot create a temporary state folder");
            return false;
        }
        m_stateDir = QFile::decodeName(pattern);
        // Lets removeState() delete the whole folder, which it must not do with a folder the
        // configuration named.
        m_createdStateDir = true;
    } else {
        // Made absolute so that the path in the ready line also holds for a reader with another
        // working directory.
        m_stateDir = QDir(m_config.stateDir).absolutePath();
        if (!QDir().mkpath(m_stateDir)) {
            *error = QStringLiteral("cannot create %1").arg(m_stateDir);
            return false;
        }
    }
    const QString objects = QDir(m_stateDir).filePath(QStringLiteral("objects"));
    if (!QDir().mkpath(objects)) {
        *error = QStringLiteral("cannot create %1").arg(objects);
        return false;
    }
    // Has no port yet: bindServers() sets it once the storage port is known.
    m_urls = std::make_unique<StorageUrls>(m_config.https);
    m_controlToken = m_config.controlToken;
    if (m_controlToken.isEmpty()) {
        m_controlToken = randomHex(16);
        // readyInfo() gives out the token only when this is set, since nobody could know a
        // generated one otherwise.
        m_controlTokenGenerated = true;
    }
    m_journal = std::make_unique<Journal>(m_config.maxJournalEntries);
    if (!m_journal->open(QDir(m_stateDir).filePath(QStringLiteral("journal.jsonl")), error))
        return false;
    m_objects
        = std::make_unique<ObjectStore>(objects, m_config.maxObjects, m_config.maxStoredBytes);
    m_recogniser = std::make_unique<Recogniser>(m_config.maxJobs);
    return true;
}

bool CloudService::loadRules(QString* error)
{
    if (m_config.rulesFile.isEmpty())
        return true;
    QFile file(m_config.rulesFile);
    QString why;
    // When the file does not open, replace() is not run and "why" stays empty; the message then
    // takes the text from the file instead.
    if (!file.open(QIODevice::ReadOnly) || !m_rules.replace(file.readAll(), &why)) {
        *error = QStringLiteral("rules file %1: %2")
                     .arg(m_config.rulesFile, why.isEmpty() ? file.errorString() : why);
        return false;
    }
    return true;
}

// Without HTTPS there is nothing to prepare and m_caPath stays empty. A configured certificate is
// loaded and its own path reported; otherwise an identity is generated and its certificate written
// to the state folder for clients to read.
bool CloudService::prepareTls(QString* error)
{
    if (!m_config.https)
        return true;
    if (!m_config.certFile.isEmpty()) {
        if (!m_tls.load(m_config.certFile, m_config.keyFile, error))
            return false;
        m_caPath = QFileInfo(m_config.certFile).absoluteFilePath();
        return true;
    }
    if (!m_tls.generate(error))
        return false;
    m_caPath = QDir(m_stateDir).filePath(QStringLiteral("ca.pem"));
    return m_tls.writeCertificate(m_caPath, error);
}

// The constructors take references to objects built on earlier lines, so the order matters: the
// job table and responder come before the APIs, and the router, which needs all of them, comes
// last.
void CloudService::assemble()
{
    m_jobs = std::make_unique<JobTable>(m_config.maxJobs, m_config.steps, m_config.abandonSeconds);
    m_responder = std::make_unique<Responder>(m_rules, *m_journal, m_config.maxStallSeconds);
    m_translationApi = std::make_unique<TranslationApi>(m_config, *m_jobs, *m_objects, *m_urls);
    m_pictureApi = std::make_unique<PictureApi>(m_config, *m_jobs, *m_objects, *m_recogniser);
    // Storage fetches translation results through this callback. It captures a raw pointer, so
    // m_translationApi must not be replaced while storage can still call it.
    TranslationApi* translation = m_translationApi.get();
    m_storageApi = std::make_unique<StorageApi>(m_config, *m_objects, *m_jobs, *m_urls,
        *m_responder, [translation](const QString& jobId, const QString& kind) {
            return translation->result(jobId, kind);
        });
    m_controlApi = std::make_unique<ControlApi>(m_controlToken, m_rules, *m_journal);
    m_router = std::make_unique<CloudRouter>(
        m_config, *m_responder, *m_storageApi, *m_translationApi, *m_pictureApi, *m_controlApi);
}

bool CloudService::createServers(QString* error)
{
    const std::int64_t apiPayload = m_config.maxApiBodyBytes;
    m_translate = makeServer(apiPayload, m_config.threads);
    m_picture = makeServer(apiPayload, m_config.threads);
    m_storage = makeServer(m_config.maxBodyBytes, m_config.threads);
    // The control server does not follow the configured limits: it takes bodies up to 64 << 20 =
    // 67108864 bytes (64 MiB) and has 8 threads of its own.
    m_control = makeServer(std::int64_t(64) << 20, 8);
    for (auto* server : { m_translate.get(), m_picture.get(), m_storage.get(), m_control.get() }) {
        // An SSLServer is invalid when its context could not be set up from the certificate and
        // key.
        if (!server || !server->is_valid()) {
            *error = QStringLiteral("cannot set up the HTTPS servers");
            return false;
        }
    }
    m_router->routeService(*m_translate, Service::Translate);
    m_router->routeService(*m_picture, Service::Picture);
    m_router->routeStorage(*m_storage);
    m_router->routeControl(*m_control);
    return true;
}

// Ties each server to its wanted port and to the member that receives the bound one. The entries
// point into this object, so bindServers() writes straight to m_translatePort and the others.
std::vector<CloudService::Binding> CloudService::bindings()
{
    return {
        { m_translate.get(), m_config.translatePort, &m_translatePort, "translation" },
        { m_picture.get(), m_config.picturePort, &m_picturePort, "picture" },
        { m_storage.get(), m_config.storagePort, &m_storagePort, "storage" },
        { m_control.get(), m_config.controlPort, &m_controlPort, "control" },
    };
}

bool CloudService::bindServers(QString* error)
{
    for (const Binding& b : bindings()) {
        // Port 0 lets the system pick a free port. bind_to_any_port() gives -1 on failure, while a
        // failed bind_to_port() leaves *b.bound at its initial 0, so the one test for <= 0 below
        // catches both.
        if (b.wanted == 0) {
            *b.bound = b.server->bind_to_any_port("127.0.0.1");
        } else if (b.server->bind_to_port("127.0.0.1", b.wanted)) {
            *b.bound = b.wanted;
        }
        if (*b.bound <= 0) {
            *error = QStringLiteral("cannot listen on 127.0.0.1 port %1 for the %2 service")
                         .arg(b.wanted)
                         .arg(QLatin1String(b.name));
            return false;
        }
        widenBacklog(*b.bound);
    }
    // Must happen before serve(), so that no request is handled while the storage URLs lack their
    // port.
    m_urls->setPort(m_storagePort);
    return true;
}

bool CloudService::serve(QString* error)
{
    for (const Binding& b : bindings()) {
        // std::thread::join() has no timeout, so each thread also signals its end through a
        // promise that stop() can wait on for a limited time. The thread shares ownership of the
        // promise.
        auto ended = std::make_shared<std::promise<void>>();
        m_endedFutures.push_back(ended->get_future());
        // The server pointer is copied because b belongs to a temporary vector that is gone after
        // the loop.
        m_threads.emplace_back([server = b.server, ended] {
            server->listen_after_bind();
            ended->set_value();
        });
    }
    // Ready only once every port serves: a stop before that would not reach a server that has
    // not started its loop yet.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (const Binding& b : bindings()) {
        while (!b.server->is_running()) {
            if (std::chrono::steady_clock::now() > deadline) {
                *error = QStringLiteral("the %1 service did not start").arg(QLatin1String(b.name));
                // The threads started above are still in m_threads, so stop() has to follow this
                // failure too.
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    return true;
}

QJsonObject CloudService::readyInfo() const
{
    const QString scheme = m_config.https ? QStringLiteral("https") : QStringLiteral("http");
    auto origin
        = [&](int port) { return QStringLiteral("%1://127.0.0.1:%2").arg(scheme).arg(port); };
    QJsonObject info {
        { QStringLiteral("translate"), origin(m_translatePort) },
        { QStringLiteral("picture"), origin(m_picturePort) },
        { QStringLiteral("storage"), origin(m_storagePort) },
        { QStringLiteral("control"), origin(m_controlPort) },
        { QStringLiteral("caCertificate"), m_caPath },
        { QStringLiteral("stateDir"), m_stateDir },
        { QStringLiteral("pid"), qint64(getpid()) },
    };
    // A token from the configuration file is not repeated where others might read it.
    if (m_controlTokenGenerated)
        info.insert(QStringLiteral("controlToken"), m_controlToken);
    return info;
}

bool CloudService::stop(std::chrono::milliseconds timeout)
{
    // Only the first call does the work; a later one, such as the destructor's, neither waits nor
    // stops anything again.
    if (m_stopping.exchange(true))
        return m_threads.empty();
    // Comes before the servers stop, because a server's listen call returns only after its worker
    // threads have finished their requests. The pointers are null if start() failed early.
    if (m_responder)
        m_responder->stop();
    // Queries waiting for a recognition that has not begun return at once.
    if (m_recogniser)
        m_recogniser->stop();
    for (auto* server : { m_translate.get(), m_picture.get(), m_storage.get(), m_control.get() }) {
        if (server)
            server->stop();
    }
    // One deadline covers all the servers together, not the full timeout for each.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool allEnded = true;
    for (auto& ended : m_endedFutures) {
        // Idle keep-alive connections would hold their threads until the keep-alive timeout.
        while (ended.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
            // Repeated every 50 ms until the thread ends, so connections still open after one
            // round are met by the next.
            shutdownConnections({ m_translatePort, m_picturePort, m_storagePort, m_controlPort });
            if (std::chrono::steady_clock::now() > deadline) {
                allEnded = false;
                break;
            }
        }
        if (!allEnded)
            break;
    }
    if (!allEnded) {
        // A join here could block past the timeout, and clearing joinable threads would end the
        // process.
        for (auto& thread : m_threads)
            thread.detach();
        m_threads.clear();
        return false;
    }
    for (auto& thread : m_threads)
        thread.join();
    m_threads.clear();
    // The picture handlers hold a reference to the recogniser, so it goes only after every server
    // thread has been joined.
    m_recogniser.reset();
    return true;
}

void CloudService::removeState()
{
    if (m_config.keepState) {
        if (m_objects)
            m_objects->keepFiles();
        return;
    }
    // An empty path would make QDir mean the current directory, and the removals below would then
    // act there.
    if (m_stateDir.isEmpty())
        return;
    if (m_createdStateDir) {
        QDir(m_stateDir).removeRecursively();
        return;
    }
    // A folder named by the configuration may hold other files, so only the names this run writes
    // are removed.
    QDir state(m_stateDir);
    QDir(state.filePath(QStringLiteral("objects"))).removeRecursively();
    state.remove(QStringLiteral("journal.jsonl"));
    // With a configured certificate this run writes no ca.pem, so one found here belongs to
    // someone else.
    if (m_config.certFile.isEmpty())
        state.remove(QStringLiteral("ca.pem"));
}

std::unique_ptr<httplib::Server> CloudService::makeServer(
    std::int64_t maxPayload, int threadCount) const
{
    std::unique_ptr<httplib::Server> server;
    if (m_config.https)
        server = std::make_unique<httplib::SSLServer>(m_tls.certificate(), m_tls.privateKey());
    else
        server = std::make_unique<httplib::Server>();
    const size_t threads = size_t(threadCount);
    // The server takes ownership of the pool. A connection keeps its worker while it is kept
    // alive, so the thread count limits how many connections are served at once.
    server->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    // The client reuses connections across a whole job and uploads large bodies slowly.
    server->set_keep_alive_max_count(1000000);
    // Small replies would otherwise wait on the client's delayed acknowledgement (~40 ms each).
    server->set_tcp_nodelay(true);
    server->set_keep_alive_timeout(m_config.keepAliveSeconds);
    server->set_read_timeout(300);
    server->set_write_timeout(300);
    server->set_payload_max_length(size_t(maxPayload));
    // The library's default also sets SO_REUSEPORT, which would let a second emulator share a
    // port that is in use instead of failing to start.
    server->set_socket_options([](int sock) {
        // SO_REUSEADDR lets a restart bind a port whose old connections are still in TIME_WAIT.
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // An exception in a handler becomes a reply of the usual code, msg and data shape, without the
    // exception's text.
    server->set_exception_handler(
        [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
            res.status = 500;
            res.set_content(jsonText({ { "code", CloudError::InternalError },
                                { "msg", "internal error" }, { "data", QJsonObject() } }),
                "application/json");
        });
    return server;
}
