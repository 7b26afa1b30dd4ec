#include "krequesttavimanager.h"

#include "jsonwriter.h"
#include "requestbodies.h"
#include "requestsigning.h"
#include "slicedmd5.h"

#include "common/joblifecycle.h"
#include "common/jsontext.h"

#include <nivramanager.h>
#include <nivrarequest.h>
#include <ulxi18n.h>
#include <ulxinfo.h>

#include <QJsonDocument>
#include <QJsonValue>
#include <QMutex>
#include <QPointer>
#include <QUrl>

#include <algorithm>
#include <cstring>
#include <new>

namespace {

const QString kTokenPath = QStringLiteral("/api/v1/token");
const QString kUploadLinkV2Path = QStringLiteral("/api/v2/storage/nyo/upload/link");
const QString kCommitPath = QStringLiteral("/api/v1/business/translate/ai_fulltext/commit");
const QString kQueryPath = QStringLiteral("/api/v1/query");
const QString kCancelPath = QStringLiteral("/api/v1/cancel");
const QString kJson = QStringLiteral("application/json");
// The object storage expects this content type word for word.
const QString kUploadContentType = QStringLiteral("application/ocet-stream");
const Priority kPriority = PriorityNormal;

// Keeps exactly the unreserved bytes; QByteArray's default set is A-Z a-z 0-9 - . _ ~ and
// it writes upper-case hex digits.
QByteArray encodeJobId(const QString& jobId)
{
    return jobId.toUtf8().toPercentEncoding();
}

// A message is text for a person: of a body of any size it shows the beginning.
constexpr int kMessageBytes = 64 * 1024;
// Real step replies are a few KiB. One far larger is no step reply, and parsing it would take
// several times its size again.
constexpr int kMaxStepReplyBytes = 64 * 1024 * 1024;

// The reply body as text: UTF-8 up to the first zero byte, and of a longer body its first
// 64 KiB (never half a character) with a note that it was cut.
QString bodyText(const QByteArray& body)
{
    const int scanned = qMin(body.size(), kMessageBytes + 1);
    const void* zero = memchr(body.constData(), 0, size_t(scanned));
    if (zero) {
        return QString::fromUtf8(
            body.constData(), int(static_cast<const char*>(zero) - body.constData()));
    }
    if (body.size() <= kMessageBytes) {
        return QString::fromUtf8(body);
    }
    int cut = kMessageBytes;
    while (cut > 0 && (uchar(body.at(cut)) & 0xc0) == 0x80) {
        --cut;
    }
    return QString::fromUtf8(body.constData(), cut)
        + QStringLiteral("\n[cut: the reply body has %1 bytes]").arg(body.size());
}

// The session id goes into a cookie as it stands, so it may hold only what a cookie value
// may (RFC 6265 cookie-octets): no separator, quote, backslash, space, control character or
// anything beyond ASCII that would end the value or start another cookie.
bool isCookieValue(const QString& value)
{
    if (value.isEmpty()) {
        return false;
    }
    for (const QChar c : value) {
        const ushort u = c.unicode();
        if (u < 0x21 || u > 0x7e || u == '"' || u == ',' || u == ';' || u == '\\') {
            return false;
        }
    }
    return true;
}

// text.toLower().toUtf8() appended to out; ASCII, all a request signs in practice, without
// going through a QString.
void appendLowerUtf8(QByteArray& out, const QString& text)
{
    const int start = out.size();
    out.resize(start + text.size());
    char* at = out.data() + start;
    for (const QChar c : text) {
        const ushort u = c.unicode();
        if (u >= 0x80) {
            out.truncate(start);
            out += text.toLower().toUtf8();
            return;
        }
        *at++ = char(u >= 'A' && u <= 'Z' ? u + ('a' - 'A') : u);
    }
}

// The entry of a short list, the most recently used first, that match accepts; when there is
// none, the one make gives, put first, the oldest going beyond kept entries.
template <typename Entry, typename Match, typename Make>
const Entry& keptEntry(std::vector<Entry>& entries, std::size_t kept, Match match, Make make)
{
    const auto found = std::find_if(entries.begin(), entries.end(), match);
    if (found != entries.end()) {
        std::rotate(entries.begin(), found, found + 1);
    } else {
        if (entries.size() == kept) {
            entries.pop_back();
        }
        entries.insert(entries.begin(), make());
    }
    return entries.front();
}

// What the services of the process keep of the URLs they send to, under one lock: services on
// several host threads share the entries, which are only read once made (a QUrl and a QVariant
// shared between threads, their references counted atomically). Not thread_local: a plug-in's
// own thread-local storage grows what the host's loader must find room for at dlopen.
struct KeptServiceUrl
{
    QString base;
    QString path;
    QUrl url;
};

struct KeptRequestInfo
{
    QUrl url;
    NivraMethod method;
    QVariant info;
};

QMutex& keptMutex()
{
    static QMutex mutex;
    return mutex;
}

std::vector<KeptServiceUrl>& keptServiceUrls()
{
    static std::vector<KeptServiceUrl> kept;
    return kept;
}

std::vector<KeptRequestInfo>& keptRequestInfos()
{
    static std::vector<KeptRequestInfo> kept;
    return kept;
}

// "https://host/" and "/api/v1/token" give one slash between them, as the path means.
QString serviceUrl(QString base, const QString& path)
{
    while (base.endsWith(QLatin1Char('/'))) {
        base.chop(1);
    }
    return base + path;
}

} // namespace

KRequestTaviManager::KRequestTaviManager(QObject* parent)
    : QObject(parent), m_network(new NivraManager)
{
    connect(m_network, &NivraManager::finished, this, &KRequestTaviManager::onRequestFinished);
    connect(
        m_network, &NivraManager::downloadProgress, this, &KRequestTaviManager::onDownloadProgress);
    connect(m_network, &NivraManager::uploadProgress, this, &KRequestTaviManager::onUploadProgress);
}

KRequestTaviManager::~KRequestTaviManager()
{
    // Nothing of this manager may run once its destruction began, and a subclass is already
    // gone here: cut the replies off before aborting, and walk a list of our own so that a
    // reply arriving inside abort() could not change what is being walked.
    disconnect(m_network, nullptr, this, nullptr);
    QList<PendingRequest> pending;
    pending.swap(m_pending);
    for (const PendingRequest& entry : qAsConst(pending)) {
        if (entry.serial.isValid()) {
            m_network->abort(entry.serial);
        }
    }
    delete m_network;
}

void KRequestTaviManager::setCallerId(const QString& callerId)
{
    m_callerId = callerId;
}

void KRequestTaviManager::setCallerTag(const QString& callerTag)
{
    m_callerTag = callerTag;
}

void KRequestTaviManager::setSessionId(const QString& sessionId)
{
    m_sessionId = sessionId;
}

QString KRequestTaviManager::callerId() const
{
    return m_callerId;
}

QString KRequestTaviManager::callerTag() const
{
    return m_callerTag;
}

QString KRequestTaviManager::sessionId() const
{
    return m_sessionId;
}

QString KRequestTaviManager::token() const
{
    return m_token;
}

const QList<PendingRequest>& KRequestTaviManager::pendingRequests() const
{
    return m_pending;
}

bool KRequestTaviManager::hasIdentity(Token token) const
{
    if (m_callerId.isEmpty() || m_callerTag.isEmpty() || !isCookieValue(m_sessionId)) {
        return false;
    }
    return token == Token::NotNeeded || !m_token.isEmpty();
}

bool KRequestTaviManager::canSendUploadLink(qint64 size)
{
    SettingsScope settings(this);
    return hasIdentity(Token::Needed) && size > 0 && hasKeyPair();
}

bool KRequestTaviManager::hasKeyPair()
{
    // The service refuses whatever is signed with an empty key, so such a request never goes.
    return !accessKeyId().isEmpty() && !secretKey().isEmpty();
}

void KRequestTaviManager::appendPending(const NivraSerial& serial, RequestKind kind)
{
    if (serial.isValid()) {
        m_pending.append(PendingRequest { serial, kind });
    }
}

KRequestTaviManager::SettingsScope::SettingsScope(KRequestTaviManager* manager)
    : m_manager(manager), m_outer(manager->m_settings == nullptr)
{
    if (m_outer) {
        m_manager->m_settings = &m_own;
    }
}

KRequestTaviManager::SettingsScope::~SettingsScope()
{
    if (m_outer) {
        m_manager->m_settings = nullptr;
    }
}

QString KRequestTaviManager::accessKeyId()
{
    SettingsScope settings(this);
    return settings->plugins().accessKeyId;
}

QString KRequestTaviManager::secretKey()
{
    SettingsScope settings(this);
    return settings->plugins().secretKey;
}

QString KRequestTaviManager::baseUrl()
{
    SettingsScope settings(this);
    return settings->plugins().baseUrl;
}

QString KRequestTaviManager::makeSignature(
    const QString& method, const QString& path, const QString& date, const QString& secretKey)
{
    // method&path&date&content-type&client, the first three in lower case.
    QByteArray text;
    text.reserve(method.size() + path.size() + date.size() + kJson.size() + 12);
    appendLowerUtf8(text, method);
    text += '&';
    appendLowerUtf8(text, path);
    text += '&';
    appendLowerUtf8(text, date);
    text += "&application/json&ravu-pc";
    if (!m_signingKey || secretKey != m_signingSecret) {
        m_signingKey.emplace(secretKey.toUtf8());
        m_signingSecret = secretKey;
    }
    return signatureText(*m_signingKey, text);
}

void KRequestTaviManager::addCommonHeaders(
    QVariantMap& headers, const QString& method, const QString& path)
{
    SettingsScope settings(this);
    const QString date = requestDate();
    const QString signature = makeSignature(method, path, date, secretKey());
    const QString authorization
        = QLatin1String("RAVU:") + accessKeyId() + QLatin1Char(':') + signature;

    QString channel = settings->common().channel;
    if (channel.isEmpty()) {
        channel = QStringLiteral("00000.00000000");
    }
    const QStringList languages = ulx::i18n::userLanguages(true);
    const QString language = languages.isEmpty() ? QStringLiteral("zh-cn") : languages.first();

    headers.insert(QStringLiteral("Client-Type"), QStringLiteral("ravu-pc"));
    headers.insert(QStringLiteral("Client-Ver"), ulx::info::version());
    headers.insert(QStringLiteral("Client-Chan"), channel);
    headers.insert(QStringLiteral("Client-Lang"), language);
    headers.insert(QStringLiteral("Date"), date);
    headers.insert(QStringLiteral("Authorization"), authorization);
    headers.insert(QStringLiteral("Content-Type"), kJson);
}

void KRequestTaviManager::addSessionCookie(QVariantMap& headers)
{
    headers.insert(QStringLiteral("cookie"), QStringLiteral("ravu_sid=%1").arg(m_sessionId));
}

QUrl KRequestTaviManager::serviceUrlOf(const QString& path)
{
    // Read once for each address: the base URL is the setting's, and each request sends to
    // one of a few paths.
    const QString base = baseUrl();
    QMutexLocker lock(&keptMutex());
    return keptEntry(
        keptServiceUrls(), 8,
        [&](const KeptServiceUrl& kept) { return kept.path == path && kept.base == base; },
        [&] {
            return KeptServiceUrl { base, path, QUrl(serviceUrl(base, path), QUrl::TolerantMode) };
        })
        .url;
}

NivraSerial KRequestTaviManager::sendRequest(const QString& name, const QString& path,
    NivraMethod method, const QVariantMap& headers, const QVariantMap& params)
{
    SettingsScope settings(this);
    if (!hasKeyPair()) {
        return NivraSerial();
    }
    const QUrl url = serviceUrlOf(path);
    NivraRequest request(
        m_callerId, m_callerTag, name, url, method, kJson, QString(), headers, params, kPriority);
    request.setSettings(settings->common().client);
    return m_network->request(request);
}

NivraSerial KRequestTaviManager::sendRequestWithBody(const QString& name, const QString& path,
    NivraMethod method, const QVariantMap& headers, const QVariantMap& params,
    const NivraDataProvider& provider)
{
    SettingsScope settings(this);
    if (!hasKeyPair()) {
        return NivraSerial();
    }
    const QUrl url = serviceUrlOf(path);
    NivraRequest request(
        m_callerId, m_callerTag, name, url, method, kJson, QString(), headers, params, kPriority);
    request.setProvider(provider);
    request.setSettings(settings->common().client);
    return m_network->request(request);
}

NivraSerial KRequestTaviManager::getToken()
{
    SettingsScope settings(this);
    if (!hasIdentity(Token::NotNeeded)) {
        return NivraSerial();
    }
    QVariantMap headers;
    addCommonHeaders(headers, QStringLiteral("get"), kTokenPath);
    addSessionCookie(headers);
    const NivraSerial serial
        = sendRequest(QStringLiteral("getToken"), kTokenPath, NivraMethodGet, headers, {});
    appendPending(serial, GetToken);
    return serial;
}

NivraSerial KRequestTaviManager::uploadLinkV2(const UploadFile& file)
{
    if (!hasIdentity(Token::Needed) || file.size <= 0) {
        return NivraSerial();
    }
    return uploadLinkV2(file, SlicedMd5::oneShot(file.data));
}

NivraSerial KRequestTaviManager::uploadLinkV2(const UploadFile& file, const QString& md5)
{
    SettingsScope settings(this);
    // The stated size decides, not the bytes: the caller may state a size for no data.
    if (!hasIdentity(Token::Needed) || file.size <= 0) {
        return NivraSerial();
    }

    QVariantMap headers;
    addCommonHeaders(headers, QStringLiteral("post"), kUploadLinkV2Path);
    headers.insert(QStringLiteral("token"), m_token);
    addSessionCookie(headers);

    const QByteArray bytes = uploadLinkBody(md5, file.name, file.size);
    const NivraSerial serial = sendRequestWithBody(QStringLiteral("uploadLinkV2"),
        kUploadLinkV2Path, NivraMethodPost, headers, {}, NivraDataProvider(bytes));
    appendPending(serial, UploadLinkV2);
    return serial;
}

NivraSerial KRequestTaviManager::upload(
    const QString& url, const QJsonObject& storageHeaders, const QByteArray& data)
{
    if (!hasIdentity(Token::NotNeeded) || url.isEmpty()) {
        return NivraSerial();
    }
    // The storage checks the upload against the headers it handed out with the link, so all
    // four go out, empty when the link reply left one out.
    QVariantMap headers;
    for (const QString& name : { QStringLiteral("Content-Type"), QStringLiteral("x-amz-acl"),
             QStringLiteral("x-amz-content-maxlength"),
             QStringLiteral("x-amz-server-side-encryption") }) {
        headers.insert(name, storageHeaders.value(name).toString());
    }
    NivraRequest request(m_callerId, m_callerTag, QStringLiteral("upload"),
        QUrl(url, QUrl::TolerantMode), NivraMethodPut, kUploadContentType, QString(), headers, {},
        kPriority);
    request.setProvider(NivraDataProvider(data));
    SettingsScope settings(this);
    request.setSettings(settings->common().client);
    const NivraSerial serial = m_network->request(request);
    appendPending(serial, Upload);
    return serial;
}

NivraSerial KRequestTaviManager::download(const QString& url)
{
    if (!hasIdentity(Token::NotNeeded) || url.isEmpty()) {
        return NivraSerial();
    }
    NivraRequest request(m_callerId, m_callerTag, QStringLiteral("download"),
        QUrl(url, QUrl::TolerantMode), NivraMethodGet, kJson, QString(), {}, {}, kPriority);
    SettingsScope settings(this);
    request.setSettings(settings->common().client);
    const NivraSerial serial = m_network->request(request);
    appendPending(serial, Download);
    return serial;
}

NivraSerial KRequestTaviManager::commit(const QVariantMap& options)
{
    SettingsScope settings(this);
    if (!hasIdentity(Token::Needed)) {
        return NivraSerial();
    }
    const QString fileId = options.value(QStringLiteral("fileId"), QVariant()).toString();
    const int transType = options.value(QStringLiteral("transType"), QVariant()).toInt();
    const bool isText = options.value(QStringLiteral("isText"), QVariant()).toBool();

    QVariantMap headers;
    addCommonHeaders(headers, QStringLiteral("post"), kCommitPath);
    headers.insert(QStringLiteral("token"), m_token);

    QString transTypeText;
    if (transType == 1) {
        transTypeText = QStringLiteral("EC");
    } else if (transType == 2) {
        transTypeText = QStringLiteral("CE");
    }
    const QByteArray bytes = translateCommitBody(fileId,
        isText ? QStringLiteral("translate-cloud-text") : QStringLiteral("translate-cloud-image"),
        transTypeText);
    const NivraSerial serial = sendRequestWithBody(QStringLiteral("commit"), kCommitPath,
        NivraMethodPost, headers, {}, NivraDataProvider(bytes));
    appendPending(serial, Commit);
    return serial;
}

NivraSerial KRequestTaviManager::query(const QString& jobId)
{
    SettingsScope settings(this);
    if (!hasIdentity(Token::Needed) || jobId.isEmpty()) {
        return NivraSerial();
    }
    QVariantMap params;
    params.insert(QStringLiteral("job_id"), QVariant(encodeJobId(jobId)));
    QVariantMap headers;
    addCommonHeaders(headers, QStringLiteral("get"), kQueryPath);
    headers.insert(QStringLiteral("token"), m_token);
    const NivraSerial serial
        = sendRequest(QStringLiteral("query"), kQueryPath, NivraMethodGet, headers, params);
    appendPending(serial, Query);
    return serial;
}

NivraSerial KRequestTaviManager::cancel(const QString& jobId)
{
    SettingsScope settings(this);
    if (!hasIdentity(Token::Needed) || jobId.isEmpty()) {
        return NivraSerial();
    }
    const QString path
        = kCancelPath + QStringLiteral("?job_id=") + QString::fromLatin1(encodeJobId(jobId));
    QVariantMap headers;
    // The service verifies the signature over the bare path, without the query string.
    addCommonHeaders(headers, QStringLiteral("delete"), kCancelPath);
    headers.insert(QStringLiteral("token"), m_token);
    const NivraSerial serial
        = sendRequest(QStringLiteral("cancel"), path, NivraMethodDelete, headers, {});
    appendPending(serial, Cancel);
    return serial;
}

void KRequestTaviManager::abortRequest(const NivraSerial& serial)
{
    if (!serial.isValid()) {
        return;
    }
    // An aborted request is never reported, so its entry goes now or it would stay for the
    // manager's whole life.
    for (int i = 0; i < m_pending.size(); ++i) {
        if (m_pending.at(i).serial == serial) {
            m_pending.removeAt(i);
            break;
        }
    }
    m_network->abort(serial);
}

QVariant KRequestTaviManager::requestInfoOf(const NivraRequest& request)
{
    // A job sends to the same few URLs again and again (its queries, and every job the same
    // token, link and commit addresses): their descriptions are kept, the newest first.
    const QUrl& url = request.getUrl();
    const NivraMethod method = request.getMethod();
    QMutexLocker lock(&keptMutex());
    return keptEntry(
        keptRequestInfos(), 16,
        [&](const KeptRequestInfo& kept) {
            // The very URL, by its data: the service URLs are kept, nivra keeps the URL a
            // query went out as, and a reply passes them on. A link from a reply is new each
            // time and is not compared component by component with every kept URL.
            return kept.method == method
                && const_cast<QUrl&>(kept.url).data_ptr() == const_cast<QUrl&>(url).data_ptr();
        },
        [&] {
            return KeptRequestInfo { url, method,
                QVariant(QJsonObject {
                    { QStringLiteral("url"), url.toString() },
                    { QStringLiteral("method"), request.getMethodString() },
                }) };
        })
        .info;
}

bool KRequestTaviManager::checkReplyError(const NivraReply& reply, ST_ReplayData& record)
{
    record.httpStatus = reply.getHTTPStatusCode();
    record.networkError = reply.getError();
    record.requestInfo = requestInfoOf(reply.getRequest());
    if (record.networkError == NivraOutOfMemoryError) {
        // The reply did not fit in memory: no result, as memory running out anywhere else.
        record.resultCode = ResultOutOfMemory;
        record.message = reply.getErrorString();
        return true;
    }
    if (record.networkError != 0 || (record.httpStatus != 200 && record.httpStatus != 201)) {
        record.message = bodyText(reply.getData());
        return true;
    }
    return false;
}

bool KRequestTaviManager::checkResultCode(
    const QByteArray& body, ST_ReplayData& record, QJsonObject& data)
{
    if (body.isEmpty() || body.size() > kMaxStepReplyBytes) {
        record.resultCode = ResultBadPayload;
        return true;
    }
    QJsonParseError error;
    // Not fromJson itself: a repeated key would keep what it replaced for good.
    const QJsonDocument document = jsonFromText(body, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        record.resultCode = ResultBadPayload;
        return true;
    }
    const QJsonObject object = document.object();
    if (!object.contains(QStringLiteral("code"))) {
        record.resultCode = ResultBadPayload;
        return true;
    }
    // A code that is not a number (a string, say) reads as 0, as the service has always been
    // read.
    record.resultCode = object.value(QStringLiteral("code")).toInt();
    if (record.resultCode != 0) {
        record.message = object.value(QStringLiteral("msg")).toString();
        return true;
    }
    // Anything but an object counts as empty.
    data = object.value(QStringLiteral("data")).toObject();
    return false;
}

bool KRequestTaviManager::payloadObject(const QVariant& data, QJsonObject& out) const
{
    // The buffer is shared with m_payloadText, so it cannot have been freed or written since:
    // the same address means the same text, the one written from m_payloadObject.
    if (data.userType() == QMetaType::QByteArray && !m_payloadText.isNull()) {
        const QByteArray& text = *static_cast<const QByteArray*>(data.constData());
        if (text.constData() == m_payloadText.constData() && text.size() == m_payloadText.size()) {
            out = m_payloadObject;
            return true;
        }
    }
    return readPayloadObject(data, out);
}

void KRequestTaviManager::emitPayloadStep(RequestKind kind, const NivraSerial& serial,
    const ST_ReplayData& record, const QJsonObject& data)
{
    m_payloadText = record.data.toByteArray();
    m_payloadObject = data;
    // A slot may delete the manager.
    const QPointer<KRequestTaviManager> alive(this);
    emitStep(kind, serial, record);
    if (alive) {
        m_payloadText = QByteArray();
        m_payloadObject = QJsonObject();
    }
}

bool KRequestTaviManager::parseStepReply(
    const NivraReply& reply, ST_ReplayData& record, QJsonObject& data)
{
    return !checkReplyError(reply, record) && !checkResultCode(reply.getData(), record, data);
}

void KRequestTaviManager::emitPayloadReply(RequestKind kind, const NivraReply& reply)
{
    ST_ReplayData record;
    QJsonObject data;
    if (parseStepReply(reply, record, data)) {
        record.data = QVariant(indentedJson(data));
        emitPayloadStep(kind, reply.getSerial(), record, data);
        return;
    }
    emitStep(kind, reply.getSerial(), record);
}

void KRequestTaviManager::emitJobIdReply(RequestKind kind, const NivraReply& reply)
{
    ST_ReplayData record;
    QJsonObject data;
    if (parseStepReply(reply, record, data)) {
        record.data = QVariant(data.value(QStringLiteral("job_id")).toString());
    }
    emitStep(kind, reply.getSerial(), record);
}

void KRequestTaviManager::onGetTokenFinished(const NivraReply& reply)
{
    ST_ReplayData record;
    QJsonObject data;
    if (parseStepReply(reply, record, data)) {
        m_token = data.value(QStringLiteral("token")).toString();
        record.data = QVariant(m_token);
    }
    Q_EMIT sigGetToken(reply.getSerial(), record);
}

void KRequestTaviManager::onUploadLinkFinished(const NivraReply& reply)
{
    emitPayloadReply(UploadLink, reply);
}

void KRequestTaviManager::onUploadLinkV2Finished(const NivraReply& reply)
{
    emitPayloadReply(UploadLinkV2, reply);
}

void KRequestTaviManager::onUploadFinished(const NivraReply& reply)
{
    // The storage's answer is judged by its status; the body is only text for the user.
    ST_ReplayData record;
    const int status = reply.getHTTPStatusCode();
    if (status == 0 || reply.getError() != NivraNoError) {
        // No HTTP response at all (refused, reset, timed out), or one cut off by a transport
        // error: a storage may answer 200 and reset before it read the body.
        record.resultCode
            = reply.getError() == NivraOutOfMemoryError ? ResultOutOfMemory : ResultNoResult;
        record.httpStatus = status;
        record.networkError = reply.getError();
        record.message = bodyText(reply.getData());
    } else if (status >= 200 && status < 300) {
        // Object stores answer 200, WebDAV and others 201 Created or 204: all mean stored.
        record.resultCode = ResultSuccess;
    } else {
        record.resultCode = status;
        record.message = bodyText(reply.getData());
    }
    Q_EMIT sigUpload(reply.getSerial(), record);
}

void KRequestTaviManager::onDownloadFinished(const NivraReply& reply)
{
    // The body is the file itself, never parsed: a result that happens to be JSON with a
    // "code" is still the result.
    ST_ReplayData record;
    if (!checkReplyError(reply, record)) {
        record.resultCode = ResultSuccess;
        record.data = QVariant(reply.getData());
    }
    Q_EMIT sigDownload(reply.getSerial(), record);
}

void KRequestTaviManager::onCommitFinished(const NivraReply& reply)
{
    emitJobIdReply(Commit, reply);
}

void KRequestTaviManager::onQueryFinished(const NivraReply& reply)
{
    emitPayloadReply(Query, reply);
}

void KRequestTaviManager::onCancelFinished(const NivraReply& reply)
{
    emitJobIdReply(Cancel, reply);
}

void KRequestTaviManager::onRequestFinished(const NivraReply& reply)
{
    const NivraSerial serial = reply.getSerial();
    if (!serial.isValid()) {
        return;
    }
    // The entry goes before its handler runs: a step slot sends the next request from inside
    // the emission and appends to the list, and this reply must never match again.
    for (int i = 0; i < m_pending.size(); ++i) {
        if (m_pending.at(i).serial != serial) {
            continue;
        }
        const RequestKind kind = m_pending.takeAt(i).kind;
        try {
            // The commit's handler through its virtual, which the picture manager may replace.
            (this->*stepOf(kind).handle)(reply);
        } catch (const std::bad_alloc&) {
            // Reading the reply ran out of memory (a body of hundreds of MiB, say); the step
            // slots catch their own. The step still gets its one reply: a record of that.
            ST_ReplayData record;
            record.resultCode = ResultOutOfMemory;
            record.httpStatus = reply.getHTTPStatusCode();
            record.networkError = reply.getError();
            emitStep(kind, serial, record);
        }
        return;
    }
}

const KRequestTaviManager::Step& KRequestTaviManager::stepOf(RequestKind kind)
{
    // In the order of RequestKind.
    static const Step steps[] = {
        { &KRequestTaviManager::onGetTokenFinished, &KRequestTaviManager::sigGetToken },
        { &KRequestTaviManager::onUploadLinkFinished, &KRequestTaviManager::sigUploadLink },
        { &KRequestTaviManager::onUploadLinkV2Finished, &KRequestTaviManager::sigUploadLinkV2 },
        { &KRequestTaviManager::onUploadFinished, &KRequestTaviManager::sigUpload },
        { &KRequestTaviManager::onDownloadFinished, &KRequestTaviManager::sigDownload },
        { &KRequestTaviManager::onCommitFinished, &KRequestTaviManager::sigCommit },
        { &KRequestTaviManager::onQueryFinished, &KRequestTaviManager::sigQuery },
        { &KRequestTaviManager::onCancelFinished, &KRequestTaviManager::sigCancel },
    };
    return steps[kind];
}

void KRequestTaviManager::emitStep(
    RequestKind kind, const NivraSerial& serial, const ST_ReplayData& record)
{
    (this->*stepOf(kind).signal)(serial, record);
}

void KRequestTaviManager::onDownloadProgress(const NivraReply&, double, qlonglong, qlonglong)
{
    // Transfer progress is not passed on: the host sees the services' step percentages only.
}

void KRequestTaviManager::onUploadProgress(const NivraReply&, double, qlonglong, qlonglong) { }
