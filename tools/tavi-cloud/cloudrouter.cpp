/*
 * Maps the HTTP paths of the emulated services, the storage and the control endpoint to the
 * objects that answer them. A service request runs from serveApi() through the responder into
 * handle(), which checks headers, signature and session in verify() before dispatch() calls the
 * endpoint. Storage and control requests go straight to their own objects and skip those checks.
 * The router itself keeps the issued tokens, in a map with their expiry times and a queue in order
 * of issue, both guarded by one mutex.
 */
#include "cloudrouter.h"

#include "controlapi.h"
#include "journal.h"
#include "pictureapi.h"
#include "responder.h"
#include "storageapi.h"
#include "translationapi.h"

#include <QDateTime>
#include <QRegularExpression>
#include <QStringList>

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

using namespace CloudError;

namespace {

// The signature a client must send: Base64 of the lower-case hex of HMAC-SHA1 over the
// lower-cased method, path and date and the two fixed pieces.
QByteArray expectedSignature(
    const QString& secret, const QString& method, const QString& path, const QString& date)
{
    // For a GET of /api/v1/token dated as in the example below, the text is
    // "get&/api/v1/token&tue,05 mar 2024 08:09:10 gmt&application/json&ravu-pc".
    const QByteArray message = (method.toLower() + QLatin1Char('&') + path.toLower()
        + QLatin1Char('&') + date.toLower() + QStringLiteral("&application/json&ravu-pc"))
                                   .toUtf8();
    const QByteArray key = secret.toUtf8();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha1(), key.constData(), key.size(),
        reinterpret_cast<const unsigned char*>(message.constData()), size_t(message.size()), digest,
        &length);
    // The Base64 covers the hexadecimal text and not the raw digest: 20 bytes become 40 digits and
    // then 56 characters. Encoding the digest directly would give 28 characters and match no
    // client.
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
    // The order matters in both lists, as positions are turned into numbers: Monday is 1 for
    // QDate::dayOfWeek() and January is month 1.
    static const QStringList days { "Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun" };
    static const QStringList months { "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep",
        "Oct", "Nov", "Dec" };
    const QRegularExpressionMatch m = form.match(QString::fromLatin1(text));
    if (!m.hasMatch())
        return false;
    // A year too large for an int converts to 0, which QDate treats as invalid, so it is refused
    // below.
    const QDate date(
        m.captured(4).toInt(), months.indexOf(m.captured(3)) + 1, m.captured(2).toInt());
    const QTime time(m.captured(5).toInt(), m.captured(6).toInt(), m.captured(7).toInt());
    // The pattern checks only the shape, so impossible values such as 30 Feb or 25:00:00 are
    // caught here. For 05 Mar 2024, "Tue" has index 1, plus 1 gives 2, which is the date's day of
    // the week.
    if (!date.isValid() || !time.isValid() || days.indexOf(m.captured(1)) + 1 != date.dayOfWeek())
        return false;
    *out = QDateTime(date, time, Qt::UTC);
    return true;
}

// Returns the value of the first cookie with this name, or an empty string when there is none.
// Only the first equals sign separates name and value, so "a=1; ravu_sid=x=y" yields "x=y" for
// ravu_sid.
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

} // namespace

CloudRouter::CloudRouter(const CloudConfig& config, Responder& responder, StorageApi& storage,
    TranslationApi& translation, PictureApi& picture, ControlApi& control)
    : m_config(config)
    , m_responder(responder)
    , m_storage(storage)
    , m_translation(translation)
    , m_picture(picture)
    , m_control(control)
{ }

void CloudRouter::routeService(httplib::Server& server, Service service)
{
    const std::string commitPath = service == Service::Translate
        ? "/api/v1/business/translate/ai_fulltext/commit"
        : "/api/v1/business/pictures/pic2txt/commit";
    // Makes the handler for one endpoint. It captures service and endpoint by value because the
    // server keeps the handler long after this function has returned.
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
    // httplib takes the first pattern that matches in order of registration, so these must stay
    // behind the real paths. They send unknown paths through serveApi() too, where they get a
    // reply in the services' own format.
    server.Get(".*", route(Endpoint::Unknown));
    server.Post(".*", route(Endpoint::Unknown));
    server.Put(".*", route(Endpoint::Unknown));
    server.Delete(".*", route(Endpoint::Unknown));
    server.Patch(".*", route(Endpoint::Unknown));
}

void CloudRouter::routeStorage(httplib::Server& server)
{
    // The handler with a content reader receives the upload as a stream, so the body is not first
    // collected in req.body. The pattern must match the whole path: an id with upper-case digits
    // or another length ends up in the unknown handler.
    server.Put("/objects/([0-9a-f]{32})",
        [this](const httplib::Request& req, httplib::Response& res,
            const httplib::ContentReader& reader) { m_storage.servePut(req, res, reader); });
    server.Get("/results/([0-9a-f]{32})/(trans|ocr)",
        [this](const httplib::Request& req, httplib::Response& res) {
            m_storage.serveDownload(req, res);
        });
    auto unknown = [this](const httplib::Request& req, httplib::Response& res) {
        m_storage.serveUnknown(req, res);
    };
    server.Get(".*", unknown);
    server.Post(".*", unknown);
    server.Delete(".*", unknown);
    server.Put(".*", unknown);
}

// No pattern for other paths is registered here, so those get httplib's own 404 reply.
void CloudRouter::routeControl(httplib::Server& server)
{
    server.Put("/control/rules", [this](const httplib::Request& req, httplib::Response& res) {
        m_control.replaceRules(req, res);
    });
    server.Get("/control/rules",
        [this](const httplib::Request& req, httplib::Response& res) { m_control.rules(req, res); });
    server.Get("/control/journal", [this](const httplib::Request& req, httplib::Response& res) {
        m_control.journal(req, res);
    });
    server.Delete("/control/journal", [this](const httplib::Request& req, httplib::Response& res) {
        m_control.clearJournal(req, res);
    });
}

void CloudRouter::serveApi(
    Service service, Endpoint endpoint, const httplib::Request& req, httplib::Response& res)
{
    // The lambda refers to the parameters of this call, so the responder may run it only before
    // respond() returns and must not keep it.
    m_responder.respond(service, endpoint, req, res, Journal::entry(service, endpoint, req),
        [&] { return handle(service, endpoint, req); });
}

Reply CloudRouter::handle(Service service, Endpoint endpoint, const httplib::Request& req)
{
    // Answered before any check, so a wrong path is reported as such even when the headers or the
    // signature are wrong too. The status is set by hand because failure() leaves it at 200.
    if (endpoint == Endpoint::Unknown) {
        Reply reply = failure(PathUnknown,
            QStringLiteral("no such endpoint: %1 %2")
                .arg(QString::fromStdString(req.method), QString::fromStdString(req.path)));
        reply.status = 404;
        return reply;
    }
    // The token comes with the session cookie; every other endpoint wants the token, and the
    // upload link the cookie too.
    const Checks checks { endpoint == Endpoint::Token || endpoint == Endpoint::UploadLink,
        endpoint != Endpoint::Token };
    // Kept apart from the reply because dispatch() replaces the whole reply. It is already filled
    // when the session check refuses a request, so a reply about a bad token still names the pair
    // that signed it.
    QString keyPair;
    Reply reply;
    if (verify(req, checks, &keyPair, &reply))
        reply = dispatch(service, endpoint, req);
    reply.keyPair = keyPair;
    return reply;
}

Reply CloudRouter::dispatch(Service service, Endpoint endpoint, const httplib::Request& req)
{
    // The casts give both branches of the conditional the common base type, which lets the cases
    // below serve either service.
    JobApi& jobs = service == Service::Translate ? static_cast<JobApi&>(m_translation)
                                                 : static_cast<JobApi&>(m_picture);
    switch (endpoint) {
    case Endpoint::Token:
        return success({ { "token", issueToken() } });
    case Endpoint::UploadLink:
        return m_storage.uploadLink(req);
    case Endpoint::Commit:
        return jobs.commit(req);
    case Endpoint::Query:
        return jobs.query(req);
    // Stands for Cancel: handle() has dealt with Unknown, and routeService() registers no Put or
    // Download. A new service endpoint needs its own case, or it would cancel jobs.
    default:
        return jobs.cancel(req);
    }
}

// Runs the checks in a fixed order and stops at the first refusal, so a request with several
// faults gets the code of the earliest one. *refusal is written only when the result is false.
bool CloudRouter::verify(
    const httplib::Request& req, const Checks& checks, QString* keyPair, Reply* refusal) const
{
    std::optional<Reply> refused = checkClientHeaders(req);
    if (!refused)
        refused = checkSignature(req, keyPair);
    if (!refused)
        refused = checkSession(req, checks);
    if (refused)
        *refusal = *refused;
    return !refused;
}

std::optional<Reply> CloudRouter::checkClientHeaders(const httplib::Request& req) const
{
    if (requestHeader(req, "Client-Type") != "ravu-pc")
        return failure(ClientHeaderMissing, QStringLiteral("Client-Type must be ravu-pc"));
    // Only the presence of these headers is required; their values are not examined.
    for (const char* name : { "Client-Ver", "Client-Chan", "Client-Lang" }) {
        if (!req.has_header(name))
            return failure(
                ClientHeaderMissing, QStringLiteral("header %1 missing").arg(QLatin1String(name)));
    }
    // The comparison is exact and also applies to GET and DELETE. A repeated header or an added ";
    // charset=utf-8" is refused.
    if (req.get_header_value_count("Content-Type") != 1
        || requestHeader(req, "Content-Type") != "application/json")
        return failure(ContentTypeWrong, QStringLiteral("Content-Type must be application/json"));
    return std::nullopt;
}

// The date, then the key pair and its signature over the request.
std::optional<Reply> CloudRouter::checkSignature(
    const httplib::Request& req, QString* keyPair) const
{
    const QByteArray dateText = requestHeader(req, "Date");
    QDateTime date;
    if (!parseRequestDate(dateText, &date))
        return failure(
            DateMalformed, QStringLiteral("Date must read like Tue,05 Mar 2024 08:09:10 GMT"));
    // The limit holds in both directions and is inclusive: with the default of 900, a date 900
    // seconds off passes and one 901 seconds off does not.
    if (qAbs(date.toSecsSinceEpoch() - nowSeconds()) > m_config.maxClockSkewSeconds)
        return failure(DateSkewed,
            QStringLiteral("Date is more than %1 seconds off").arg(m_config.maxClockSkewSeconds));
    // Base64 contains no colon, so a well-formed header splits into exactly three parts.
    const QList<QByteArray> parts = requestHeader(req, "Authorization").split(':');
    if (req.get_header_value_count("Authorization") != 1 || parts.size() != 3
        || parts.at(0) != "RAVU" || parts.at(1).isEmpty() || parts.at(2).isEmpty())
        return failure(AuthorizationMalformed,
            QStringLiteral("Authorization must read RAVU:<id>:<signature>"));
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
        return failure(AccessKeyUnknown, QStringLiteral("unknown access key id"));
    }
    // The date is signed as the client sent it, not as a reformatted value, so both sides work on
    // the same characters.
    const QByteArray expected
        = expectedSignature(pair->secretKey, QString::fromStdString(req.method),
            QString::fromStdString(req.path), QString::fromLatin1(dateText));
    if (!constantTimeEqual(parts.at(2), expected))
        return failure(SignatureMismatch, QStringLiteral("signature does not match"));
    *keyPair = pairName;
    return std::nullopt;
}

// The token request needs only the cookie, the upload link needs cookie and token, and the
// remaining endpoints need only the token. An empty ravu_sid counts as missing.
std::optional<Reply> CloudRouter::checkSession(
    const httplib::Request& req, const Checks& checks) const
{
    if (checks.cookie
        && cookieValue(requestHeader(req, "cookie"), QByteArrayLiteral("ravu_sid")).isEmpty())
        return failure(CookieMissing, QStringLiteral("cookie ravu_sid missing"));
    if (checks.token) {
        const QString token = QString::fromStdString(req.get_header_value("token"));
        if (token.isEmpty())
            return failure(TokenMissing, QStringLiteral("header token missing"));
        if (!tokenValid(token))
            return failure(TokenInvalid, QStringLiteral("token unknown or expired"));
    }
    return std::nullopt;
}

QString CloudRouter::issueToken()
{
    const QString token = randomHex(16);
    const std::int64_t now = nowSeconds();
    std::lock_guard<std::mutex> lock(m_tokenMutex);
    // Makes room by dropping the oldest tokens, even if they have not expired: with maxTokens at
    // 10000, the 10001st pushes out the first. Expired tokens are removed only in this way, so map
    // and queue must always change together.
    while (int(m_tokens.size()) >= m_config.maxTokens && !m_tokenOrder.empty()) {
        m_tokens.erase(m_tokenOrder.front());
        m_tokenOrder.pop_front();
    }
    m_tokens[token] = now + m_config.tokenLifetimeSeconds;
    m_tokenOrder.push_back(token);
    return token;
}

bool CloudRouter::tokenValid(const QString& token) const
{
    // Held until the entry has been read, since issueToken() may erase it from another thread.
    std::lock_guard<std::mutex> lock(m_tokenMutex);
    const auto it = m_tokens.find(token);
    // The expiry second itself is already too late: a token issued at second 1000 with a lifetime
    // of 60 is valid up to 1059 and refused at 1060.
    return it != m_tokens.end() && it->second > nowSeconds();
}
