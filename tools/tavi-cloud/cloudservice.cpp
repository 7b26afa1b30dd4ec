#include "cloudservice.h"

#include "jsoninteger.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTemporaryFile>

#include <httplib.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace {

// The error codes of the services ("code" of a failed reply, "err_code" of a query).
enum Code {
    ClientHeaderMissing = 10001,
    ContentTypeWrong = 10002,
    DateMalformed = 10003,
    DateSkewed = 10004,
    AuthorizationMalformed = 10005,
    AccessKeyUnknown = 10006,
    SignatureMismatch = 10007,
    CookieMissing = 10008,
    TokenMissing = 10009,
    TokenInvalid = 10010,
    BodyNotObject = 10011,
    UploadLinkFieldInvalid = 10012,
    CommitBodyInvalid = 10013,
    FileUnknown = 10014,
    FileNotUploaded = 10015,
    JobIdMissing = 10016,
    JobUnknown = 10017,
    LimitReached = 10018,
    SizeTooLarge = 10019,
    ControlTokenWrong = 10020,
    RulesInvalid = 10021,
    PathUnknown = 10404,
    InternalError = 10500,
    RecognitionFailed = 20001,
    JobCancelled = 20002,
    RecognitionTimedOut = 20003,
};

const char* serviceName(int service)
{
    static const char* names[] = { "translate", "picture", "storage" };
    return names[service];
}

const char* endpointName(int endpoint)
{
    static const char* names[]
        = { "token", "upload-link", "commit", "query", "cancel", "put", "download", "unknown" };
    return names[endpoint];
}

std::int64_t nowSeconds()
{
    return QDateTime::currentSecsSinceEpoch();
}

QString randomHex(int bytes)
{
    QByteArray buffer(bytes, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(buffer.data()), bytes);
    return QString::fromLatin1(buffer.toHex());
}

bool constantTimeEqual(const QByteArray& a, const QByteArray& b)
{
    return a.size() == b.size()
        && CRYPTO_memcmp(a.constData(), b.constData(), size_t(a.size())) == 0;
}

QByteArray header(const httplib::Request& req, const char* name)
{
    return QByteArray::fromStdString(req.get_header_value(name));
}

std::string json(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString();
}

std::string xmlError(const char* code, const QString& message)
{
    return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>") + code
        + "</Code><Message>" + message.toHtmlEscaped().toStdString() + "</Message></Error>";
}

// The signature a client must send: Base64 of the lower-case hex of HMAC-SHA1 over the
// lower-cased method, path and date and the two fixed pieces.
QByteArray expectedSignature(
    const QString& secret, const QString& method, const QString& path, const QString& date)
{
    const QByteArray message = (method.toLower() + QLatin1Char('&') + path.toLower()
        + QLatin1Char('&') + date.toLower() + QStringLiteral("&application/json&ravu-pc"))
                                   .toUtf8();
    const QByteArray key = secret.toUtf8();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha1(), key.constData(), key.size(),
        reinterpret_cast<const unsigned char*>(message.constData()), size_t(message.size()), digest,
        &length);
    return QByteArray(reinterpret_cast<const char*>(digest), int(length)).toHex().toBase64();
}

// "Tue,05 Mar 2024 08:09:10 GMT": no blank after the comma, and the day name must fit the date.
bool parseRequestDate(const QByteArray& text, QDateTime* out)
{
    // One per thread: a shared instance is not meant for concurrent use.
    thread_local const QRegularExpression form(
        QStringLiteral("^(Mon|Tue|Wed|Thu|Fri|Sat|Sun),([0-9]{2}) "
                       "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) ([1-9][0-9]*) "
                       "([0-9]{2}):([0-9]{2}):([0-9]{2}) GMT$"));
    static const QStringList days { "Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun" };
    static const QStringList months { "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep",
        "Oct", "Nov", "Dec" };
    const QRegularExpressionMatch m = form.match(QString::fromLatin1(text));
    if (!m.hasMatch())
        return false;
    const QDate date(
        m.captured(4).toInt(), months.indexOf(m.captured(3)) + 1, m.captured(2).toInt());
    const QTime time(m.captured(5).toInt(), m.captured(6).toInt(), m.captured(7).toInt());
    if (!date.isValid() || !time.isValid() || days.indexOf(m.captured(1)) + 1 != date.dayOfWeek())
        return false;
    *out = QDateTime(date, time, Qt::UTC);
    return true;
}

QString cookieValue(const QByteArray& cookieHeader, const QByteArray& name)
{
    for (const QByteArray& part : cookieHeader.split(';')) {
        const QByteArray item = part.trimmed();
        const int eq = item.indexOf('=');
        if (eq > 0 && item.left(eq) == name)
            return QString::fromUtf8(item.mid(eq + 1));
    }
    return QString();
}

// The socket of the connection a request came on. httplib hands it to no handler, so for plain
// HTTP it is found by its two port numbers among this process's descriptors.
int connectionSocket(const httplib::Request& req)
{
    if (req.ssl)
        return SSL_get_fd(req.ssl);
    DIR* dir = opendir("/proc/self/fd");
    if (!dir)
        return -1;
    int found = -1;
    while (dirent* entry = readdir(dir)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (!end || *end || end == entry->d_name)
            continue;
        sockaddr_storage local {}, peer {};
        socklen_t localLength = sizeof local, peerLength = sizeof peer;
        if (getsockname(int(fd), reinterpret_cast<sockaddr*>(&local), &localLength) != 0
            || getpeername(int(fd), reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0
            || local.ss_family != AF_INET || peer.ss_family != AF_INET)
            continue;
        const auto* l = reinterpret_cast<const sockaddr_in*>(&local);
        const auto* p = reinterpret_cast<const sockaddr_in*>(&peer);
        if (ntohs(l->sin_port) == req.local_port && ntohs(p->sin_port) == req.remote_port) {
            found = int(fd);
            break;
        }
    }
    closedir(dir);
    return found;
}

// The HTTP library listens with a backlog of 5, fixed when it was built: a burst of clients
// (the benchmark's 50 jobs at once) then loses connection attempts and waits a second for the
// kernel's retry. Listening again on the bound socket only raises the backlog.
void widenBacklog(int port)
{
    DIR* dir = opendir("/proc/self/fd");
    if (!dir)
        return;
    while (dirent* entry = readdir(dir)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (!end || *end || end == entry->d_name)
            continue;
        int listening = 0;
        socklen_t length = sizeof listening;
        sockaddr_storage local {};
        socklen_t localLength = sizeof local;
        if (getsockopt(int(fd), SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 || !listening
            || getsockname(int(fd), reinterpret_cast<sockaddr*>(&local), &localLength) != 0
            || local.ss_family != AF_INET)
            continue;
        if (ntohs(reinterpret_cast<const sockaddr_in*>(&local)->sin_port) == port)
            ::listen(int(fd), SOMAXCONN);
    }
    closedir(dir);
}

// Ends every connection on the given local ports, so that threads waiting on idle keep-alive
// connections return at once when the service stops.
void shutdownConnections(const std::vector<int>& ports)
{
    DIR* dir = opendir("/proc/self/fd");
    if (!dir)
        return;
    while (dirent* entry = readdir(dir)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (!end || *end || end == entry->d_name)
            continue;
        sockaddr_storage local {}, peer {};
        socklen_t localLength = sizeof local, peerLength = sizeof peer;
        if (getsockname(int(fd), reinterpret_cast<sockaddr*>(&local), &localLength) != 0
            || getpeername(int(fd), reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0
            || local.ss_family != AF_INET)
            continue;
        const int port = ntohs(reinterpret_cast<const sockaddr_in*>(&local)->sin_port);
        for (int p : ports) {
            if (p == port)
                ::shutdown(int(fd), SHUT_RDWR);
        }
    }
    closedir(dir);
}

class StreamDigest
{
public:
    explicit StreamDigest(const EVP_MD* md) : m_ctx(EVP_MD_CTX_new())
    {
        EVP_DigestInit_ex(m_ctx, md, nullptr);
    }
    ~StreamDigest() { EVP_MD_CTX_free(m_ctx); }
    StreamDigest(const StreamDigest&) = delete;
    StreamDigest& operator=(const StreamDigest&) = delete;
    void add(const char* data, size_t length) { EVP_DigestUpdate(m_ctx, data, length); }
    QByteArray hex()
    {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(m_ctx, digest, &length);
        return QByteArray(reinterpret_cast<const char*>(digest), int(length)).toHex();
    }

private:
    EVP_MD_CTX* m_ctx;
};

QByteArray swapCase(QByteArray bytes)
{
    for (char& c : bytes) {
        if (c >= 'a' && c <= 'z')
            c = char(c - 'a' + 'A');
        else if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    }
    return bytes;
}

} // namespace

CloudService::CloudService(const CloudConfig& config) : m_config(config) { }

CloudService::~CloudService()
{
    stop(std::chrono::seconds(10));
}

bool CloudService::start(QString* error)
{
    if (m_config.stateDir.isEmpty()) {
        QByteArray pattern = QFile::encodeName(QDir::tempPath() + "/tavi-cloud-XXXXXX");
        if (!mkdtemp(pattern.data())) {
            *error = QStringLiteral("cannot create a temporary state folder");
            return false;
        }
        m_stateDir = QFile::decodeName(pattern);
        m_createdStateDir = true;
    } else {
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
    m_storageSecret = randomHex(32).toLatin1();
    m_controlToken = m_config.controlToken;
    if (m_controlToken.isEmpty()) {
        m_controlToken = randomHex(16);
        m_controlTokenGenerated = true;
    }
    m_journal = std::make_unique<Journal>(m_config.maxJournalEntries);
    if (!m_journal->open(QDir(m_stateDir).filePath(QStringLiteral("journal.jsonl")), error))
        return false;
    m_objects
        = std::make_unique<ObjectStore>(objects, m_config.maxObjects, m_config.maxStoredBytes);
    m_recogniser = std::make_unique<Recogniser>(m_config.maxJobs);

    if (!m_config.rulesFile.isEmpty()) {
        QFile file(m_config.rulesFile);
        QString why;
        if (!file.open(QIODevice::ReadOnly) || !m_rules.replace(file.readAll(), &why)) {
            *error = QStringLiteral("rules file %1: %2")
                         .arg(m_config.rulesFile, why.isEmpty() ? file.errorString() : why);
            return false;
        }
    }

    if (m_config.https) {
        if (!m_config.certFile.isEmpty()) {
            if (!m_tls.load(m_config.certFile, m_config.keyFile, error))
                return false;
            m_caPath = QFileInfo(m_config.certFile).absoluteFilePath();
        } else {
            if (!m_tls.generate(error))
                return false;
            m_caPath = QDir(m_stateDir).filePath(QStringLiteral("ca.pem"));
            if (!m_tls.writeCertificate(m_caPath, error))
                return false;
        }
    }

    const std::int64_t apiPayload = m_config.maxApiBodyBytes;
    m_translate = makeServer(apiPayload, m_config.threads);
    m_picture = makeServer(apiPayload, m_config.threads);
    m_storage = makeServer(m_config.maxBodyBytes, m_config.threads);
    m_control = makeServer(std::int64_t(64) << 20, 8);
    for (auto* server : { m_translate.get(), m_picture.get(), m_storage.get(), m_control.get() }) {
        if (!server || !server->is_valid()) {
            *error = QStringLiteral("cannot set up the HTTPS servers");
            return false;
        }
    }
    routeService(*m_translate, Service::Translate);
    routeService(*m_picture, Service::Picture);
    routeStorage(*m_storage);
    routeControl(*m_control);

    struct Binding
    {
        httplib::Server* server;
        int wanted;
        int* bound;
        const char* name;
    };
    const Binding bindings[] = {
        { m_translate.get(), m_config.translatePort, &m_translatePort, "translation" },
        { m_picture.get(), m_config.picturePort, &m_picturePort, "picture" },
        { m_storage.get(), m_config.storagePort, &m_storagePort, "storage" },
        { m_control.get(), m_config.controlPort, &m_controlPort, "control" },
    };
    for (const Binding& b : bindings) {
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
    for (const Binding& b : bindings) {
        auto ended = std::make_shared<std::promise<void>>();
        m_endedFutures.push_back(ended->get_future());
        m_threads.emplace_back([server = b.server, ended] {
            server->listen_after_bind();
            ended->set_value();
        });
    }
    // Ready only once every port serves: a stop before that would not reach a server that has
    // not started its loop yet.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (const Binding& b : bindings) {
        while (!b.server->is_running()) {
            if (std::chrono::steady_clock::now() > deadline) {
                *error = QStringLiteral("the %1 service did not start").arg(QLatin1String(b.name));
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
    if (m_stopping.exchange(true))
        return m_threads.empty();
    {
        std::lock_guard<std::mutex> lock(m_stopMutex);
    }
    m_stopWake.notify_all();
    // Queries waiting for a recognition that has not begun return at once.
    if (m_recogniser)
        m_recogniser->stop();
    for (auto* server : { m_translate.get(), m_picture.get(), m_storage.get(), m_control.get() }) {
        if (server)
            server->stop();
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool allEnded = true;
    for (auto& ended : m_endedFutures) {
        // Idle keep-alive connections would hold their threads until the keep-alive timeout.
        while (ended.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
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
        for (auto& thread : m_threads)
            thread.detach();
        m_threads.clear();
        return false;
    }
    for (auto& thread : m_threads)
        thread.join();
    m_threads.clear();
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
    if (m_stateDir.isEmpty())
        return;
    if (m_createdStateDir) {
        QDir(m_stateDir).removeRecursively();
        return;
    }
    QDir state(m_stateDir);
    QDir(state.filePath(QStringLiteral("objects"))).removeRecursively();
    state.remove(QStringLiteral("journal.jsonl"));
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
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    server->set_exception_handler(
        [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
            res.status = 500;
            res.set_content(json({ { "code", InternalError }, { "msg", "internal error" },
                                { "data", QJsonObject() } }),
                "application/json");
        });
    return server;
}

void CloudService::routeService(httplib::Server& server, Service service)
{
    const std::string commitPath = service == Service::Translate
        ? "/api/v1/business/translate/ai_fulltext/commit"
        : "/api/v1/business/pictures/pic2txt/commit";
    auto route = [this, service](Endpoint endpoint) {
        return [this, service, endpoint](const httplib::Request& req, httplib::Response& res) {
            serveApi(service, endpoint, req, res);
        };
    };
    server.Get("/api/v1/token", route(Endpoint::Token));
    server.Post("/api/v2/storage/nyo/upload/link", route(Endpoint::UploadLink));
    server.Post(commitPath, route(Endpoint::Commit));
    server.Get("/api/v1/query", route(Endpoint::Query));
    server.Delete("/api/v1/cancel", route(Endpoint::Cancel));
    server.Get(".*", route(Endpoint::Unknown));
    server.Post(".*", route(Endpoint::Unknown));
    server.Put(".*", route(Endpoint::Unknown));
    server.Delete(".*", route(Endpoint::Unknown));
    server.Patch(".*", route(Endpoint::Unknown));
}

void CloudService::routeStorage(httplib::Server& server)
{
    server.Put("/objects/([0-9a-f]{32})",
        [this](const httplib::Request& req, httplib::Response& res,
            const httplib::ContentReader& reader) { servePut(req, res, reader); });
    server.Get("/results/([0-9a-f]{32})/(trans|ocr)",
        [this](const httplib::Request& req, httplib::Response& res) { serveDownload(req, res); });
    auto unknown = [this](const httplib::Request& req, httplib::Response& res) {
        serveStorageUnknown(req, res);
    };
    server.Get(".*", unknown);
    server.Post(".*", unknown);
    server.Delete(".*", unknown);
    server.Put(".*", unknown);
}

void CloudService::routeControl(httplib::Server& server)
{
    server.Put("/control/rules", [this](const httplib::Request& req, httplib::Response& res) {
        if (!authorizedControl(req, res))
            return;
        QString error;
        if (!m_rules.replace(QByteArray::fromStdString(req.body), &error)) {
            res.status = 400;
            res.set_content(
                json({ { "code", RulesInvalid }, { "msg", error }, { "data", QJsonObject() } }),
                "application/json");
            return;
        }
        res.set_content(json({ { "code", 0 }, { "msg", "ok" }, { "data", QJsonObject() } }),
            "application/json");
    });
    server.Get("/control/rules", [this](const httplib::Request& req, httplib::Response& res) {
        if (!authorizedControl(req, res))
            return;
        res.set_content(json({ { "code", 0 }, { "msg", "ok" },
                            { "data", QJsonObject { { "rules", m_rules.toJson() } } } }),
            "application/json");
    });
    server.Get("/control/journal", [this](const httplib::Request& req, httplib::Response& res) {
        if (!authorizedControl(req, res))
            return;
        res.set_content(json({ { "code", 0 }, { "msg", "ok" },
                            { "data", QJsonObject { { "entries", m_journal->entries() } } } }),
            "application/json");
    });
    server.Delete("/control/journal", [this](const httplib::Request& req, httplib::Response& res) {
        if (!authorizedControl(req, res))
            return;
        m_journal->clear();
        res.set_content(json({ { "code", 0 }, { "msg", "ok" }, { "data", QJsonObject() } }),
            "application/json");
    });
}

bool CloudService::authorizedControl(const httplib::Request& req, httplib::Response& res) const
{
    if (constantTimeEqual(header(req, "X-Control-Token"), m_controlToken.toUtf8()))
        return true;
    res.status = 403;
    res.set_content(json({ { "code", ControlTokenWrong },
                        { "msg", "wrong or missing X-Control-Token" }, { "data", QJsonObject() } }),
        "application/json");
    return false;
}

QJsonObject CloudService::journalEntry(Service service, Endpoint endpoint,
    const httplib::Request& req, std::int64_t bodySize, const QByteArray& bodySha256) const
{
    QJsonObject headers;
    for (const auto& h : req.headers) {
        const QString name = QString::fromStdString(h.first);
        QString value = QString::fromStdString(h.second);
        const QString lower = name.toLower();
        if (lower == QLatin1String("authorization")) {
            const QStringList parts = value.split(QLatin1Char(':'));
            value = parts.size() == 3
                ? parts.at(0) + QLatin1Char(':') + parts.at(1) + QStringLiteral(":<redacted>")
                : QStringLiteral("<redacted>");
        } else if (lower == QLatin1String("token") || lower == QLatin1String("cookie")) {
            value = QStringLiteral("<redacted>");
        }
        if (headers.contains(name))
            value = headers.value(name).toString() + QStringLiteral(", ") + value;
        headers.insert(name, value);
    }
    const size_t q = req.target.find('?');
    return QJsonObject {
        { "time", QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs) },
        { "service", serviceName(int(service)) },
        { "endpoint", endpointName(int(endpoint)) },
        { "method", QString::fromStdString(req.method) },
        { "path", QString::fromStdString(req.path) },
        { "query",
            q == std::string::npos ? QString() : QString::fromStdString(req.target.substr(q + 1)) },
        { "headers", headers },
        { "bodySize", qint64(bodySize) },
        { "bodySha256", QString::fromLatin1(bodySha256) },
        { "remotePort", req.remote_port },
    };
}

void CloudService::pause(std::chrono::milliseconds duration)
{
    std::unique_lock<std::mutex> lock(m_stopMutex);
    m_stopWake.wait_for(lock, duration, [this] { return m_stopping.load(); });
}

void CloudService::holdUntilReleased(const httplib::Request& req, std::chrono::milliseconds limit)
{
    const int fd = connectionSocket(req);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!m_stopping && std::chrono::steady_clock::now() < deadline) {
        if (fd >= 0) {
            pollfd p { fd, POLLRDHUP, 0 };
            if (poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)))
                break; // the client gave up
        }
        pause(std::chrono::milliseconds(50));
    }
}

void CloudService::sendFault(
    const FaultRule& rule, const httplib::Request& req, httplib::Response& res, QJsonObject entry)
{
    entry.insert("fault", rule.describe());
    entry.insert("verdict", "fault");
    entry.insert("code", 0);
    entry.insert("keyPair", "");
    if (rule.delayMs)
        pause(std::chrono::milliseconds(rule.delayMs));
    if (rule.action == FaultRule::Stall || rule.action == FaultRule::CloseBefore) {
        if (rule.action == FaultRule::Stall)
            holdUntilReleased(req, std::chrono::seconds(m_config.maxStallSeconds));
        entry.insert("status", 0);
        m_journal->append(entry);
        const int fd = connectionSocket(req);
        if (fd >= 0)
            ::shutdown(fd, SHUT_RDWR);
        // httplib still tries to write this; the write fails on the closed socket.
        res.status = 500;
        return;
    }
    Reply reply;
    reply.status = rule.status.value_or(200);
    reply.body = rule.body.value_or(QByteArray()).toStdString();
    reply.contentType = rule.contentType.toStdString();
    reply.verdict = QStringLiteral("fault");
    FaultRule shaping = rule;
    shaping.delayMs = 0; // already waited
    send(reply, shaping, res, entry);
}

void CloudService::send(
    Reply reply, const std::optional<FaultRule>& rule, httplib::Response& res, QJsonObject entry)
{
    if (rule && rule->delayMs)
        pause(std::chrono::milliseconds(rule->delayMs));
    if (rule) {
        entry.insert("fault", rule->describe());
        if (rule->responseHeader) {
            // Inserted directly: set_header drops values holding CR or LF, and the point of
            // this rule is to send them as they are.
            res.headers.emplace(rule->responseHeader->first.toStdString(),
                rule->responseHeader->second.toStdString());
        }
    }
    if (!entry.contains("verdict"))
        entry.insert("verdict", reply.verdict);
    if (!entry.contains("code"))
        entry.insert("code", reply.code);
    if (!entry.contains("keyPair"))
        entry.insert("keyPair", reply.keyPair);
    if (!reply.msg.isEmpty())
        entry.insert("msg", reply.msg);
    res.status = reply.status;
    const bool closeMid = rule && rule->action == FaultRule::CloseMid;
    entry.insert("status", closeMid ? 0 : reply.status);
    m_journal->append(entry);

    if (closeMid) {
        if (reply.stream) {
            const size_t half = reply.streamLength / 2;
            auto stream = reply.stream;
            res.set_content_provider(reply.streamLength, reply.contentType,
                [stream, half](size_t offset, size_t length, httplib::DataSink& sink) {
                    if (offset >= half)
                        return false;
                    return stream(offset, std::min(length, half - offset), sink);
                });
        } else {
            auto body = std::make_shared<std::string>(std::move(reply.body));
            const size_t half = body->size() / 2;
            // An empty body is announced as one byte, so that the reply is still cut short.
            res.set_content_provider(std::max<size_t>(body->size(), 1), reply.contentType,
                [body, half](size_t offset, size_t, httplib::DataSink& sink) {
                    if (offset < half)
                        sink.write(body->data() + offset, half - offset);
                    // Ending here makes httplib drop the connection.
                    return false;
                });
        }
        return;
    }
    if (reply.stream)
        res.set_content_provider(reply.streamLength, reply.contentType, reply.stream);
    else
        res.set_content(reply.body, reply.contentType);
}

void CloudService::serveApi(
    Service service, Endpoint endpoint, const httplib::Request& req, httplib::Response& res)
{
    const QByteArray sha
        = QCryptographicHash::hash(QByteArray::fromStdString(req.body), QCryptographicHash::Sha256)
              .toHex();
    QJsonObject entry = journalEntry(service, endpoint, req, std::int64_t(req.body.size()), sha);
    const auto rule = m_rules.match(
        QLatin1String(serviceName(int(service))), QLatin1String(endpointName(int(endpoint))));
    if (rule && rule->replacesReply()) {
        sendFault(*rule, req, res, entry);
        return;
    }
    send(handleApi(service, endpoint, req, rule), rule, res, entry);
}

CloudService::Reply CloudService::handleApi(Service service, Endpoint endpoint,
    const httplib::Request& req, const std::optional<FaultRule>& rule)
{
    switch (endpoint) {
    case Endpoint::Token:
        return handleToken(req);
    case Endpoint::UploadLink:
        return handleUploadLink(req, rule);
    case Endpoint::Commit:
        return handleCommit(service, req);
    case Endpoint::Query:
        return handleQuery(service, req, rule);
    case Endpoint::Cancel:
        return handleCancel(service, req);
    default:
        break;
    }
    Reply reply;
    reply.status = 404;
    reply.code = PathUnknown;
    reply.msg = QStringLiteral("no such endpoint: %1 %2")
                    .arg(QString::fromStdString(req.method), QString::fromStdString(req.path));
    reply.verdict = QStringLiteral("refused");
    reply.body = json({ { "code", reply.code }, { "msg", reply.msg }, { "data", QJsonObject() } });
    return reply;
}

CloudService::Reply CloudService::failure(int code, const QString& msg, const QString& keyPair)
{
    Reply reply;
    reply.keyPair = keyPair;
    reply.code = code;
    reply.msg = msg;
    reply.verdict = QStringLiteral("refused");
    reply.body = json({ { "code", code }, { "msg", msg }, { "data", QJsonObject() } });
    return reply;
}

bool CloudService::jsonObjectBody(const httplib::Request& req, QJsonObject* body)
{
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(req.body));
    *body = doc.object();
    return doc.isObject();
}

CloudService::Reply CloudService::success(const QJsonObject& data, const QString& keyPair)
{
    Reply reply;
    reply.keyPair = keyPair;
    reply.body = json({ { "code", 0 }, { "msg", "success" }, { "data", data } });
    return reply;
}

bool CloudService::verify(const httplib::Request& req, const Checks& checks, Reply* reply) const
{
    if (header(req, "Client-Type") != "ravu-pc") {
        *reply = failure(ClientHeaderMissing, QStringLiteral("Client-Type must be ravu-pc"));
        return false;
    }
    for (const char* name : { "Client-Ver", "Client-Chan", "Client-Lang" }) {
        if (!req.has_header(name)) {
            *reply = failure(
                ClientHeaderMissing, QStringLiteral("header %1 missing").arg(QLatin1String(name)));
            return false;
        }
    }
    if (req.get_header_value_count("Content-Type") != 1
        || header(req, "Content-Type") != "application/json") {
        *reply = failure(ContentTypeWrong, QStringLiteral("Content-Type must be application/json"));
        return false;
    }
    const QByteArray dateText = header(req, "Date");
    QDateTime date;
    if (!parseRequestDate(dateText, &date)) {
        *reply = failure(
            DateMalformed, QStringLiteral("Date must read like Tue,05 Mar 2024 08:09:10 GMT"));
        return false;
    }
    if (qAbs(date.toSecsSinceEpoch() - nowSeconds()) > m_config.maxClockSkewSeconds) {
        *reply = failure(DateSkewed,
            QStringLiteral("Date is more than %1 seconds off").arg(m_config.maxClockSkewSeconds));
        return false;
    }
    const QList<QByteArray> parts = header(req, "Authorization").split(':');
    if (req.get_header_value_count("Authorization") != 1 || parts.size() != 3
        || parts.at(0) != "RAVU" || parts.at(1).isEmpty() || parts.at(2).isEmpty()) {
        *reply = failure(AuthorizationMalformed,
            QStringLiteral("Authorization must read RAVU:<id>:<signature>"));
        return false;
    }
    const KeyPair* pair = nullptr;
    QString pairName;
    const QString id = QString::fromLatin1(parts.at(1));
    if (m_config.production.isSet() && id == m_config.production.accessKeyId) {
        pair = &m_config.production;
        pairName = QStringLiteral("production");
    } else if (m_config.test.isSet() && id == m_config.test.accessKeyId) {
        pair = &m_config.test;
        pairName = QStringLiteral("test");
    } else {
        *reply = failure(AccessKeyUnknown, QStringLiteral("unknown access key id"));
        return false;
    }
    const QByteArray expected
        = expectedSignature(pair->secretKey, QString::fromStdString(req.method),
            QString::fromStdString(req.path), QString::fromLatin1(dateText));
    if (!constantTimeEqual(parts.at(2), expected)) {
        *reply = failure(SignatureMismatch, QStringLiteral("signature does not match"));
        return false;
    }
    reply->keyPair = pairName;
    if (checks.cookie
        && cookieValue(header(req, "cookie"), QByteArrayLiteral("ravu_sid")).isEmpty()) {
        *reply = failure(CookieMissing, QStringLiteral("cookie ravu_sid missing"));
        reply->keyPair = pairName;
        return false;
    }
    if (checks.token) {
        const QString token = QString::fromStdString(req.get_header_value("token"));
        if (token.isEmpty()) {
            *reply = failure(TokenMissing, QStringLiteral("header token missing"));
            reply->keyPair = pairName;
            return false;
        }
        if (!tokenValid(token)) {
            *reply = failure(TokenInvalid, QStringLiteral("token unknown or expired"));
            reply->keyPair = pairName;
            return false;
        }
    }
    return true;
}

QString CloudService::issueToken()
{
    const QString token = randomHex(16);
    const std::int64_t now = nowSeconds();
    std::lock_guard<std::mutex> lock(m_mutex);
    while (int(m_tokens.size()) >= m_config.maxTokens && !m_tokenOrder.empty()) {
        m_tokens.erase(m_tokenOrder.front());
        m_tokenOrder.pop_front();
    }
    m_tokens[token] = now + m_config.tokenLifetimeSeconds;
    m_tokenOrder.push_back(token);
    return token;
}

bool CloudService::tokenValid(const QString& token) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_tokens.find(token);
    return it != m_tokens.end() && it->second > nowSeconds();
}

CloudService::Reply CloudService::handleToken(const httplib::Request& req)
{
    Reply reply;
    if (!verify(req, Checks { true, false }, &reply))
        return reply;
    const QString keyPair = reply.keyPair;
    return success({ { "token", issueToken() } }, keyPair);
}

QByteArray CloudService::storageSignature(
    const QString& method, const QString& path, const QString& extra) const
{
    const QByteArray message
        = (method + QLatin1Char('\n') + path + QLatin1Char('\n') + extra).toUtf8();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), m_storageSecret.constData(), m_storageSecret.size(),
        reinterpret_cast<const unsigned char*>(message.constData()), size_t(message.size()), digest,
        &length);
    return QByteArray(reinterpret_cast<const char*>(digest), int(length)).toHex();
}

QJsonObject CloudService::uploadHeaders(const StoredObject& object) const
{
    return QJsonObject {
        { "Content-Type", "application/octet-stream" },
        { "x-amz-acl", "private" },
        { "x-amz-content-maxlength", QString::number(object.maxLength) },
        { "x-amz-server-side-encryption", "AES256" },
    };
}

CloudService::Reply CloudService::handleUploadLink(
    const httplib::Request& req, const std::optional<FaultRule>& rule)
{
    Reply reply;
    if (!verify(req, Checks { true, true }, &reply))
        return reply;
    const QString keyPair = reply.keyPair;
    auto refuse = [&](int code, const QString& msg) { return failure(code, msg, keyPair); };
    QJsonObject body;
    if (!jsonObjectBody(req, &body))
        return refuse(BodyNotObject, QStringLiteral("the body must be a JSON object"));
    // One per thread: a shared instance is not meant for concurrent use.
    thread_local const QRegularExpression md5Form(QStringLiteral("^[0-9a-f]{32}$"));
    const QJsonValue name = body.value("name"), md5 = body.value("md5"), size = body.value("size");
    if (!name.isString() || name.toString().isEmpty())
        return refuse(
            UploadLinkFieldInvalid, QStringLiteral("\"name\" must be a non-empty string"));
    if (!md5.isString() || !md5Form.match(md5.toString()).hasMatch())
        return refuse(UploadLinkFieldInvalid,
            QStringLiteral("\"md5\" must be 32 lower-case hexadecimal digits"));
    qint64 sizeValue = 0;
    const bool sizeInRange = jsonInteger(size, 1, kJsonIntegerLimit, &sizeValue);
    const double sizeNumber = size.toDouble(-1);
    const bool sizeHuge = sizeNumber > double(kJsonIntegerLimit) && std::isfinite(sizeNumber);
    if (!sizeInRange && !sizeHuge)
        return refuse(
            UploadLinkFieldInvalid, QStringLiteral("\"size\" must be a positive integer"));
    if (sizeHuge || sizeValue > m_config.maxBodyBytes)
        return refuse(SizeTooLarge,
            QStringLiteral("\"size\" is over the limit of %1 bytes").arg(m_config.maxBodyBytes));

    QString url;
    std::shared_ptr<StoredObject> object = m_objects->findStoredByMd5(md5.toString());
    if (!object) {
        const std::int64_t expires = nowSeconds() + m_config.urlLifetimeSeconds;
        object = m_objects->createLink(md5.toString(), std::int64_t(sizeValue), expires);
        // Objects of finished jobs are in use until their job goes: make room job by job.
        while (!object && dropOldestDoneJob())
            object = m_objects->createLink(md5.toString(), std::int64_t(sizeValue), expires);
        if (!object)
            return refuse(LimitReached, QStringLiteral("too many objects stored"));
        const QString path = QStringLiteral("/objects/") + object->fileId;
        const QString extra
            = QString::number(expires) + QLatin1Char('\n') + QString::number(object->maxLength);
        url = QStringLiteral("%1://127.0.0.1:%2%3?expires=%4&maxlen=%5&sig=%6")
                  .arg(m_config.https ? "https" : "http")
                  .arg(m_storagePort)
                  .arg(path)
                  .arg(expires)
                  .arg(object->maxLength)
                  .arg(QString::fromLatin1(storageSignature("PUT", path, extra)));
    }
    if (rule && rule->uploadUrl)
        url = *rule->uploadUrl;
    return success({ { "file_id", object->fileId }, { "url", url },
                       { "upload_req_header", uploadHeaders(*object) } },
        keyPair);
}

CloudService::Reply CloudService::handleCommit(Service service, const httplib::Request& req)
{
    Reply reply;
    if (!verify(req, Checks { false, true }, &reply))
        return reply;
    const QString keyPair = reply.keyPair;
    auto refuse = [&](int code, const QString& msg) { return failure(code, msg, keyPair); };
    QJsonObject body;
    if (!jsonObjectBody(req, &body))
        return refuse(BodyNotObject, QStringLiteral("the body must be a JSON object"));
    const QJsonValue extValue = body.value("ext_info");
    const QJsonValue filesValue = body.value("files");
    if (!extValue.isObject() || !filesValue.isArray())
        return refuse(CommitBodyInvalid, QStringLiteral("\"ext_info\" and \"files\" are required"));
    const QJsonObject ext = extValue.toObject();
    const QJsonArray files = filesValue.toArray();
    if (files.size() != 1 || !files.at(0).isObject()
        || !files.at(0).toObject().value("file_id").isString())
        return refuse(CommitBodyInvalid,
            QStringLiteral("\"files\" must hold one object with a \"file_id\" string"));

    auto job = std::make_shared<Job>();
    job->service = service;
    if (service == Service::Translate) {
        const QJsonValue etype = ext.value("etype"), transtype = ext.value("transtype");
        if (etype.toString() != QLatin1String("translate-cloud-image")
            && etype.toString() != QLatin1String("translate-cloud-text"))
            return refuse(CommitBodyInvalid,
                QStringLiteral("\"etype\" must be translate-cloud-image or "
                               "translate-cloud-text"));
        if (!transtype.isString() || !QStringList { "EC", "CE", "" }.contains(transtype.toString()))
            return refuse(
                CommitBodyInvalid, QStringLiteral("\"transtype\" must be EC, CE or \"\""));
        job->etype = etype.toString();
        job->transtype = transtype.toString();
    } else {
        if (!ext.value("eg_type").isString() || !ext.value("is_merge_content").isBool())
            return refuse(CommitBodyInvalid,
                QStringLiteral("\"eg_type\" (string) and \"is_merge_content\" "
                               "(boolean) are required"));
        job->mergeLines = ext.value("is_merge_content").toBool();
    }
    const QString fileId = files.at(0).toObject().value("file_id").toString();
    job->object = m_objects->find(fileId);
    if (!job->object)
        return refuse(FileUnknown, QStringLiteral("unknown file_id"));
    if (!job->object->stored)
        return refuse(FileNotUploaded, QStringLiteral("the file has not been uploaded"));
    job->id = randomHex(16);

    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (int(m_jobs.size()) >= m_config.maxJobs && !dropOldestDoneJobLocked())
            return refuse(LimitReached, QStringLiteral("too many jobs"));
        if (service == Service::Picture) {
            job->recognition = m_recogniser->submit(job->object->path, job->mergeLines);
            if (!job->recognition)
                return refuse(LimitReached, QStringLiteral("too many recognitions waiting"));
        }
        job->lastSeen = nowSeconds();
        m_jobs.emplace(job->id, job);
        m_jobOrder.push_back(job->id);
    }
    return success({ { "job_id", job->id } }, keyPair);
}

bool CloudService::dropOldestDoneJob()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return dropOldestDoneJobLocked();
}

bool CloudService::dropOldestDoneJobLocked()
{
    // Running jobs stay, unless nobody has asked about them for abandonSeconds.
    const std::int64_t now = nowSeconds();
    for (auto it = m_jobOrder.begin(); it != m_jobOrder.end(); ++it) {
        const auto& old = m_jobs.at(*it);
        if (old->cancelled || old->queries >= m_config.steps
            || now - old->lastSeen >= m_config.abandonSeconds) {
            m_jobs.erase(*it);
            m_jobOrder.erase(it);
            return true;
        }
    }
    return false;
}

QString CloudService::signedStorageUrl(
    const QString& pathPart, const QString& extra, std::int64_t expires) const
{
    return QStringLiteral("%1://127.0.0.1:%2%3?expires=%4&sig=%5")
        .arg(m_config.https ? "https" : "http")
        .arg(m_storagePort)
        .arg(pathPart)
        .arg(expires)
        .arg(QString::fromLatin1(storageSignature("GET", pathPart, extra)));
}

CloudService::Reply CloudService::handleQuery(
    Service service, const httplib::Request& req, const std::optional<FaultRule>& rule)
{
    Reply reply;
    if (!verify(req, Checks { false, true }, &reply))
        return reply;
    const QString keyPair = reply.keyPair;
    auto refuse = [&](int code, const QString& msg) { return failure(code, msg, keyPair); };
    const QString jobId = QString::fromStdString(req.get_param_value("job_id"));
    if (jobId.isEmpty())
        return refuse(JobIdMissing, QStringLiteral("query parameter job_id missing"));
    std::shared_ptr<Job> job;
    int queries = 0;
    bool cancelled = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto it = m_jobs.find(jobId);
        if (it == m_jobs.end() || it->second->service != service)
            return refuse(JobUnknown, QStringLiteral("unknown job_id"));
        job = it->second;
        job->lastSeen = nowSeconds();
        cancelled = job->cancelled;
        if (!cancelled && job->queries < m_config.steps)
            ++job->queries;
        queries = job->queries;
    }
    const int progress = 100 * queries / m_config.steps;
    int errCode = 0;
    QString message;
    QJsonArray files;
    if (cancelled) {
        errCode = JobCancelled;
        message = QStringLiteral("the job was cancelled");
    } else if (progress == 100 && service == Service::Translate) {
        const std::int64_t expires = nowSeconds() + m_config.urlLifetimeSeconds;
        const QString base = QStringLiteral("/results/") + job->id;
        QJsonObject ext {
            { "trans",
                QJsonObject { { "url",
                    signedStorageUrl(base + "/trans", QString::number(expires), expires) } } },
            { "transtype", job->transtype.toLower() },
        };
        if (job->etype == QLatin1String("translate-cloud-image"))
            ext.insert("ocr",
                QJsonObject { { "url",
                    signedStorageUrl(base + "/ocr", QString::number(expires), expires) } });
        files.append(QJsonObject { { "file_id", job->object->fileId }, { "ext_info", ext } });
    } else if (progress == 100) {
        // The reply that completes the job waits for its recognition, so that every job takes
        // exactly the configured number of queries.
        Recogniser::Task& task = *job->recognition;
        if (!Recogniser::wait(task, std::chrono::seconds(m_config.ocrTimeoutSeconds))) {
            errCode = RecognitionTimedOut;
            message = QStringLiteral("recognition timed out");
        } else if (!task.ok) {
            errCode = RecognitionFailed;
            message = task.error;
        } else {
            files.append(QJsonObject { { "file_id", job->object->fileId },
                { "ext_info", QJsonObject { { "data", task.text } } } });
        }
    }
    if (rule && rule->errCode)
        errCode = *rule->errCode;
    QJsonObject data {
        { "job_id", job->id },
        { "progress", progress },
        { "err_code", errCode },
        { "sleep_time", m_config.sleepTime },
        { "files", files },
    };
    if (!message.isEmpty())
        data.insert("err_msg", message);
    return success(data, keyPair);
}

CloudService::Reply CloudService::handleCancel(Service service, const httplib::Request& req)
{
    Reply reply;
    if (!verify(req, Checks { false, true }, &reply))
        return reply;
    const QString keyPair = reply.keyPair;
    const QString jobId = QString::fromStdString(req.get_param_value("job_id"));
    if (jobId.isEmpty()) {
        reply = failure(JobIdMissing, QStringLiteral("query parameter job_id missing"), keyPair);
    } else {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto it = m_jobs.find(jobId);
        if (it == m_jobs.end() || it->second->service != service) {
            reply = failure(JobUnknown, QStringLiteral("unknown job_id"), keyPair);
        } else {
            it->second->cancelled = true;
            reply = success({ { "job_id", jobId } }, keyPair);
        }
    }
    return reply;
}

void CloudService::serveStorageUnknown(const httplib::Request& req, httplib::Response& res)
{
    const QByteArray sha
        = QCryptographicHash::hash(QByteArray::fromStdString(req.body), QCryptographicHash::Sha256)
              .toHex();
    QJsonObject entry = journalEntry(
        Service::Storage, Endpoint::Unknown, req, std::int64_t(req.body.size()), sha);
    const auto rule = m_rules.match(QStringLiteral("storage"), QStringLiteral("unknown"));
    if (rule && rule->replacesReply()) {
        sendFault(*rule, req, res, entry);
        return;
    }
    Reply reply;
    reply.status = 404;
    reply.contentType = "application/xml";
    reply.body = xmlError("NoSuchKey", QStringLiteral("The specified key does not exist."));
    reply.verdict = QStringLiteral("refused");
    send(reply, rule, res, entry);
}

void CloudService::servePut(
    const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader)
{
    // The body's time on the wire, from the head's arrival to the last byte: the benchmarks
    // compare clients by it, whatever their start-up costs.
    const auto headArrived = std::chrono::steady_clock::now();
    const QString fileId = QString::fromStdString(req.matches[1]);
    const QString path = QString::fromStdString(req.path);
    const QString expiresText = QString::fromStdString(req.get_param_value("expires"));
    const QString maxlenText = QString::fromStdString(req.get_param_value("maxlen"));
    const QByteArray sig = QByteArray::fromStdString(req.get_param_value("sig"));

    // Decide before reading whether the bytes are wanted; the body is read in any case, so
    // that the connection stays usable for the next request.
    Reply refusal;
    refusal.contentType = "application/xml";
    refusal.verdict = QStringLiteral("refused");
    auto refuse = [&](int status, const char* code, const QString& message) {
        if (refusal.status == 200) {
            refusal.status = status;
            refusal.body = xmlError(code, message);
            refusal.msg = QStringLiteral("%1: %2").arg(QLatin1String(code), message);
        }
    };
    std::shared_ptr<StoredObject> object;
    const QByteArray expected
        = storageSignature("PUT", path, expiresText + QLatin1Char('\n') + maxlenText);
    if (sig.isEmpty() || !constantTimeEqual(sig, expected)) {
        refuse(403, "SignatureDoesNotMatch",
            QStringLiteral("The request signature we calculated does not match the "
                           "signature you provided."));
    } else if (expiresText.toLongLong() < nowSeconds()) {
        refuse(403, "AccessDenied", QStringLiteral("Request has expired"));
    } else if (!(object = m_objects->find(fileId))) {
        refuse(404, "NoSuchUpload", QStringLiteral("The upload link is no longer known."));
    } else {
        const QJsonObject wanted = uploadHeaders(*object);
        for (auto it = wanted.begin(); it != wanted.end(); ++it) {
            const std::string name = it.key().toStdString();
            if (req.get_header_value_count(name) != 1
                || QString::fromStdString(req.get_header_value(name)) != it.value().toString()) {
                refuse(403, "SignatureDoesNotMatch",
                    QStringLiteral("header %1 missing or not as signed").arg(it.key()));
                break;
            }
        }
        if (req.has_header("Content-Length")
            && std::strtoull(req.get_header_value("Content-Length").c_str(), nullptr, 10)
                > std::uint64_t(object->maxLength))
            refuse(403, "EntityTooLarge",
                QStringLiteral("Your proposed upload exceeds the maximum allowed size"));
    }

    // OpenSSL's digests: several times faster than Qt's on the 512 MB uploads of the benchmarks.
    StreamDigest md5(EVP_md5());
    StreamDigest sha(EVP_sha256());
    std::int64_t received = 0;
    std::unique_ptr<QTemporaryFile> part;
    const bool wanted = refusal.status == 200;
    if (wanted) {
        part = std::make_unique<QTemporaryFile>(
            QDir(m_objects->folder()).filePath(fileId + QStringLiteral(".XXXXXX.part")));
        part->setAutoRemove(true);
        if (!part->open())
            refuse(500, "InternalError", QStringLiteral("cannot store the object"));
    }
    bool writeFailed = false;
    const bool complete = reader([&](const char* data, size_t length) {
        md5.add(data, length);
        sha.add(data, length);
        received += std::int64_t(length);
        if (part && !writeFailed) {
            if (object && received > object->maxLength)
                writeFailed = true; // chunked bodies have no Content-Length to check first
            else if (part->write(data, qint64(length)) != qint64(length))
                writeFailed = true;
        }
        return true;
    });
    const auto bodyMicros = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - headArrived);

    QJsonObject entry = journalEntry(Service::Storage, Endpoint::Put, req, received, sha.hex());
    entry.insert("bodyMicros", qint64(bodyMicros.count()));
    const auto rule = m_rules.match(QStringLiteral("storage"), QStringLiteral("put"));
    if (rule && rule->replacesReply()) {
        sendFault(*rule, req, res, entry);
        return;
    }
    if (!complete) {
        entry.insert("verdict", "incomplete");
        entry.insert("code", 0);
        entry.insert("status", 0);
        entry.insert("keyPair", "");
        m_journal->append(entry);
        return;
    }
    if (wanted && object && received > object->maxLength)
        refuse(403, "EntityTooLarge",
            QStringLiteral("Your proposed upload exceeds the maximum allowed size"));
    else if (wanted && writeFailed)
        refuse(500, "InternalError", QStringLiteral("cannot store the object"));
    else if (wanted && QString::fromLatin1(md5.hex()) != object->md5)
        refuse(400, "BadDigest",
            QStringLiteral("The Content-MD5 you specified did not match what we received."));
    if (refusal.status != 200) {
        send(refusal, rule, res, entry);
        return;
    }
    part->close();
    part->setAutoRemove(false);
    if (!m_objects->store(object, part->fileName(), received)) {
        refuse(500, "InternalError", QStringLiteral("cannot store the object"));
        send(refusal, rule, res, entry);
        return;
    }
    Reply ok;
    ok.contentType = "application/xml";
    res.set_header("ETag", "\"" + object->md5.toStdString() + "\"");
    send(ok, rule, res, entry);
}

void CloudService::serveDownload(const httplib::Request& req, httplib::Response& res)
{
    QJsonObject entry = journalEntry(Service::Storage, Endpoint::Download, req, 0,
        QCryptographicHash::hash(QByteArray(), QCryptographicHash::Sha256).toHex());
    const auto rule = m_rules.match(QStringLiteral("storage"), QStringLiteral("download"));
    if (rule && rule->replacesReply()) {
        sendFault(*rule, req, res, entry);
        return;
    }
    const QString jobId = QString::fromStdString(req.matches[1]);
    const QString kind = QString::fromStdString(req.matches[2]);
    const QString expiresText = QString::fromStdString(req.get_param_value("expires"));
    const QByteArray sig = QByteArray::fromStdString(req.get_param_value("sig"));
    Reply reply;
    reply.contentType = "application/xml";
    reply.verdict = QStringLiteral("refused");
    std::shared_ptr<Job> job;
    if (sig.isEmpty()
        || !constantTimeEqual(
            sig, storageSignature("GET", QString::fromStdString(req.path), expiresText))) {
        reply.status = 403;
        reply.body = xmlError("SignatureDoesNotMatch",
            QStringLiteral("The request signature we calculated does not match "
                           "the signature you provided."));
    } else if (expiresText.toLongLong() < nowSeconds()) {
        reply.status = 403;
        reply.body = xmlError("AccessDenied", QStringLiteral("Request has expired"));
    } else {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto it = m_jobs.find(jobId);
        if (it != m_jobs.end())
            job = it->second;
    }
    // Signed URLs exist for finished translation jobs only; anything else is not there.
    if (job
        && (job->service != Service::Translate || !job->object->stored
            || (kind == QLatin1String("ocr")
                && job->etype != QLatin1String("translate-cloud-image"))))
        job.reset();
    if (reply.status == 200 && !job) {
        reply.status = 404;
        reply.body = xmlError("NoSuchKey", QStringLiteral("The specified key does not exist."));
    }
    if (reply.status != 200) {
        send(reply, rule, res, entry);
        return;
    }

    const QByteArray banner = kind == QLatin1String("ocr")
        ? QByteArray("[tavi-cloud ocr]\n")
        : (job->transtype.isEmpty() ? QByteArray("[tavi-cloud]\n")
                                    : "[tavi-cloud " + job->transtype.toLatin1() + "]\n");
    const bool translate = kind == QLatin1String("trans");
    auto file = std::make_shared<QFile>(job->object->path);
    if (!file->open(QIODevice::ReadOnly)) {
        reply.status = 500;
        reply.body = xmlError("InternalError", QStringLiteral("the result cannot be read"));
        send(reply, rule, res, entry);
        return;
    }
    auto object = job->object; // keeps the bytes while the download runs
    reply.verdict = QStringLiteral("ok");
    reply.contentType = "application/octet-stream";
    reply.streamLength = size_t(banner.size()) + size_t(file->size());
    reply.stream
        = [file, object, banner, translate](size_t offset, size_t length, httplib::DataSink& sink) {
              if (offset < size_t(banner.size())) {
                  const size_t n = std::min(length, size_t(banner.size()) - offset);
                  return sink.write(banner.constData() + offset, n);
              }
              const qint64 at = qint64(offset) - banner.size();
              if (file->pos() != at && !file->seek(at))
                  return false;
              QByteArray chunk = file->read(qint64(std::min<size_t>(length, 1 << 20)));
              if (chunk.isEmpty())
                  return false;
              if (translate)
                  chunk = swapCase(std::move(chunk));
              return sink.write(chunk.constData(), size_t(chunk.size()));
          };
    send(reply, rule, res, entry);
}
