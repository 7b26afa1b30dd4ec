/*
 * Turns the outcome of a job, a record of numeric codes plus the last HTTP exchange if there is
 * one, into readable lines or a JSON object, and formats single exchanges for a log.
 * explainFailure and recordToJson draw on the same helpers: the code tables put numbers into
 * words, schemeHint recognises http and https mixed up, and redactUrl strips URLs before they are
 * shown. Reply bodies go through KRedactor, which also learns secrets from them for later texts.
 * The exchange pointer may be null; the request is then taken from the record and there is no
 * hint.
 */
#include "kreplayformatter.h"

#include "kredactor.h"

#include "common/jsontext.h"

#include <kpluginssettings.h>
#include <nivraglobal.h>
#include <nivramanager.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QUrl>
#include <QUrlQuery>

// Codes with a name of their own are matched first. What is left is split by sign: a positive
// number is taken as the cloud service's own code and looked up in describeCloudCode, while zero
// or a negative number without a name ends as "unknown result code". The result is never empty.
QString KReplayFormatter::describeResultCode(int resultCode)
{
    switch (resultCode) {
    case ResultSuccess:
        return QStringLiteral("success");
    case ResultNoResult:
        return QStringLiteral("the request failed at the HTTP level (network error or an HTTP "
                              "status other than 200/201)");
    case ResultForeignReply:
        return QStringLiteral("a reply did not belong to the job's current request, or the "
                              "job's next request could not be sent");
    case ResultBadPayload:
        return QStringLiteral("the reply was not the JSON object expected");
    case ResultOutputNotWritable:
        return QStringLiteral("the recognised text could not be written to its file");
    case ResultOutOfMemory:
        return QStringLiteral("memory ran out: a reply or a result did not fit");
    default:
        break;
    }
    if (resultCode > 0) {
        const QString words = describeCloudCode(resultCode);
        // An empty answer from the table means the code is not listed, so the number itself is
        // shown instead. 10018 gives "the cloud service says: a limit was reached...", while 10020
        // gives "the cloud service reported code 10020, which it does not document".
        return words.isEmpty() ? QStringLiteral("the cloud service reported code %1, which it "
                                                "does not document")
                                     .arg(resultCode)
                               : QStringLiteral("the cloud service says: %1").arg(words);
    }
    return QStringLiteral("unknown result code");
}

// Returns an empty string for a code it does not list. describeResultCode relies on that to choose
// its other sentence, so a generic text in the default case would hide the number from the user.
QString KReplayFormatter::describeCloudCode(int code)
{
    switch (code) {
    case 10001:
        return QStringLiteral("the client headers (Client-Type, -Ver, -Chan, -Lang) are wrong");
    case 10002:
        return QStringLiteral("the Content-Type is not application/json");
    case 10003:
        return QStringLiteral("the Date header is missing or malformed");
    case 10004:
        return QStringLiteral("the Date header is too far from the cloud's clock (check this "
                              "machine's time)");
    case 10005:
        return QStringLiteral("the Authorization header is missing or malformed");
    case 10006:
        return QStringLiteral("the access key id is unknown (check the key pair in "
                              "plugins.ini)");
    case 10007:
        return QStringLiteral("the signature does not match (check the secret key in "
                              "plugins.ini)");
    case 10008:
        return QStringLiteral("the session cookie is missing (give --session)");
    case 10009:
        return QStringLiteral("the token header is missing");
    case 10010:
        return QStringLiteral("the token is unknown or expired");
    case 10011:
        return QStringLiteral("the request body is not a JSON object");
    case 10012:
        return QStringLiteral("the upload link request lacks the name, md5 or size");
    case 10013:
        return QStringLiteral("the commit request is not of the service's form");
    case 10014:
        return QStringLiteral("the commit names an unknown file");
    case 10015:
        return QStringLiteral("the file was announced but never uploaded");
    case 10016:
        return QStringLiteral("the query or cancel names no job");
    case 10017:
        return QStringLiteral("the job is unknown to the service");
    case 10018:
        return QStringLiteral("a limit was reached: too many objects, jobs or recognitions at "
                              "once; try again later");
    case 10019:
        return QStringLiteral("the file is larger than the service accepts");
    case 10404:
        return QStringLiteral("no such endpoint (check the base URL)");
    case 10500:
        return QStringLiteral("the service failed internally");
    case 20001:
        return QStringLiteral("the picture could not be recognised (not a picture, or too "
                              "large)");
    case 20002:
        return QStringLiteral("the job was cancelled in the cloud");
    case 20003:
        return QStringLiteral("the recognition took too long");
    default:
        return QString();
    }
}

// Takes a plain int because the number may come from a record as well as from an exchange; a value
// outside the enumeration still gets a general text. NivraNoError has words too, since
// explainFailure prints its network line for every record, also when the transfer itself went
// well.
QString KReplayFormatter::describeNetworkError(int networkError)
{
    switch (networkError) {
    case NivraNoError:
        return QStringLiteral("no network error");
    case NivraConnectError:
        return QStringLiteral("the server refused the connection or could not be reached");
    case NivraResolveError:
        return QStringLiteral("the host name did not resolve");
    case NivraTlsError:
        return QStringLiteral("TLS failed: handshake, certificate or host name did not verify "
                              "(check caCertificates in common.ini)");
    case NivraTimeoutError:
        return QStringLiteral("the transfer stalled longer than transferTimeoutMs");
    case NivraTooLargeError:
        return QStringLiteral("the reply exceeded maxReplyBytes");
    case NivraSendError:
        return QStringLiteral("the connection broke while the request was sent");
    case NivraReceiveError:
        return QStringLiteral("the connection broke while the reply arrived");
    case NivraProtocolError:
        return QStringLiteral("the server did not speak valid HTTP");
    case NivraOutOfMemoryError:
        return QStringLiteral("memory ran out while the reply arrived");
    case NivraUnknownError:
        return QStringLiteral("transfer failure");
    default:
        return QStringLiteral("network error");
    }
}

QString KReplayFormatter::redactUrl(const QString& url)
{
    QUrl parsed(url);
    if (!parsed.isValid()) {
        // A text QUrl cannot parse has no parts to mask one by one, so everything after the first
        // question mark is replaced as a whole. Without a question mark the text is returned as it
        // came, which also keeps an empty URL empty.
        const int question = url.indexOf(QLatin1Char('?'));
        return question < 0 ? url : url.left(question) + QStringLiteral("?***");
    }
    parsed.setUserInfo(QString());
    if (parsed.hasQuery()) {
        QUrlQuery query(parsed);
        QUrlQuery masked;
        // The names are read fully encoded, so an encoded "&" or "=" inside a name is not taken
        // for a separator when the query is put together again. Order and repeated names survive,
        // because addQueryItem appends and does not replace.
        const auto items = query.queryItems(QUrl::FullyEncoded);
        for (const auto& item : items) {
            masked.addQueryItem(item.first, QStringLiteral("***"));
        }
        parsed.setQuery(masked);
    }
    // A null string, unlike an empty one, removes the "#" along with the fragment.
    parsed.setFragment(QString());
    return parsed.toString();
}

// Looks for the words anywhere in the lowercased name, so "Set-Cookie" and "X-Api-Key" both match
// without being listed. This errs towards hiding: a harmless header that merely contains "key" is
// masked too.
bool KReplayFormatter::isSecretHeader(const QString& name)
{
    const QString lower = name.toLower();
    static const char* const words[] = { "authorization", "cookie", "token", "secret", "signature",
        "credential", "key", "session" };
    for (const char* word : words) {
        if (lower.contains(QLatin1String(word))) {
            return true;
        }
    }
    return false;
}

namespace {

// Names the server without user info, path or query, so the result can go into a hint as it is.
// QUrl::port() is -1 when the URL spells out no port, and then the host stands alone.
QString origin(const QUrl& url)
{
    return url.port() < 0 ? url.host() : QStringLiteral("%1:%2").arg(url.host()).arg(url.port());
}

// "taviservice/baseUrl in FILE" when a base URL of the settings points at origin of url.
QString settingFor(const QUrl& url)
{
    // The settings are opened on each call. schemeHint calls this only once it has found a
    // mismatch, so ordinary failures do not pay for it.
    KPluginsSettings plugins;
    plugins.beginGroup(QStringLiteral("taviservice"));
    for (const char* key : { "baseUrl", "pictureBaseUrl" }) {
        const QUrl base(plugins.value(QLatin1String(key)).toString());
        // The path is left out of the comparison, because a request's path goes beyond that of its
        // base URL. An empty value makes an invalid QUrl and is skipped. If both keys point at the
        // same server, baseUrl is the one named.
        if (base.isValid() && base.host() == url.host() && base.port() == url.port()
            && base.scheme() == url.scheme()) {
            return QStringLiteral("taviservice/%1 in %2")
                .arg(QLatin1String(key), plugins.fileName());
        }
    }
    return QString();
}

// The cloud's own words in a reply body: "msg" (or "message") of a JSON object, the Message
// of a storage error; empty when the body holds none.
QString cloudText(const QString& body)
{
    // The order of the keys is their priority: "msg" wins over "message", and "message" over
    // "error". toString() gives an empty string for a missing member and for one that is not a
    // string, so {"msg": 5, "message": "busy"} yields "busy".
    const QJsonObject object = jsonFromText(body.toUtf8()).object();
    for (const char* key : { "msg", "message", "error" }) {
        const QString text = object.value(QLatin1String(key)).toString();
        if (!text.isEmpty()) {
            return text;
        }
    }
    // Reached when no JSON member gave a text. The capture stops at the next "<", and XML entities
    // inside it stay encoded.
    const QRegularExpressionMatch match
        = QRegularExpression(QStringLiteral("<Message>([^<]*)</Message>")).match(body);
    return match.hasMatch() ? match.captured(1) : QString();
}

} // namespace

// Returns an empty string unless the failure matches a known sign of a scheme mix-up. The reply is
// only searched, never quoted, which is why recordToJson can pass the message unmasked while
// explainFailure passes the masked one.
QString KReplayFormatter::schemeHint(const NivraExchange& exchange, const QString& reply)
{
    const QUrl url(exchange.url);
    const QString scheme = url.scheme().toLower();
    const QString text = exchange.errorString;
    // At most one of these becomes true, since each is set in the branch of a different scheme.
    // The choice of wording further down depends on that.
    bool speaksTls = false;
    bool speaksPlain = false;
    if (scheme == QLatin1String("http")) {
        // A TLS server reads the plain request as a broken handshake and closes without a
        // byte, or answers with an alert record that reads as no HTTP at all; some say so in
        // a plain-HTTP error page.
        speaksTls = (exchange.error == NivraReceiveError && exchange.bytesReceived == 0
                        && text.contains(QLatin1String("Empty reply from server")))
            || (exchange.error == NivraProtocolError && text.contains(QLatin1String("HTTP/0.9")))
            || (exchange.status == 400
                && reply.contains(QLatin1String("plain HTTP request was sent to HTTPS port")));
    } else if (scheme == QLatin1String("https") && exchange.error == NivraTlsError) {
        // What the TLS libraries say when the first bytes back are an HTTP status line.
        static const char* const words[] = { "wrong version number", "packet length too long",
            "unknown protocol", "unexpected TLS packet", "record layer failure" };
        // Only these phrases count: another TLS failure, such as a certificate that does not
        // verify, must give no hint, or the user would be told to give up encryption for a problem
        // of trust.
        for (const char* word : words) {
            speaksPlain = speaksPlain || text.contains(QLatin1String(word), Qt::CaseInsensitive);
        }
    }
    if (!speaksTls && !speaksPlain) {
        return QString();
    }
    QString hint = speaksTls
        ? QStringLiteral("the server at %1 speaks TLS: use https://").arg(origin(url))
        : QStringLiteral("the server at %1 speaks plain HTTP: use http://").arg(origin(url));
    const QString setting = settingFor(url);
    if (!setting.isEmpty()) {
        hint += QStringLiteral(" (%1)").arg(setting);
    }
    return hint;
}

// Builds the explanation from the general to the particular: result code, HTTP status, network
// error, the client's and the cloud's words, the request, and the hint last. The first three lines
// and the request line are always there; the others appear only when they have something to say.
QStringList KReplayFormatter::explainFailure(
    const ST_ReplayData& record, const NivraExchange* exchange)
{
    QStringList lines;
    // Masked before cloudText takes it apart: masking by member name needs the names, which a text
    // lifted out of its JSON no longer has.
    const QString message = KRedactor::redactReply(record.message.trimmed());
    // Worked out before any line is written because it is needed twice: it replaces the
    // certificate advice in the network line and closes the list.
    const QString hint = exchange ? schemeHint(*exchange, message) : QString();
    const QJsonObject info = record.requestInfo.toJsonObject();
    // Only the upload to storage leaves no request record; its positive code is the status.
    const bool upload = info.isEmpty() && (!exchange || exchange->method == QLatin1String("PUT"));
    // For an upload a positive code must not reach describeCloudCode, which would call it
    // undocumented. An upload with code 403 reads "result code 403: the storage refused the upload
    // with HTTP status 403". Codes that are not positive mean the same for uploads as for other
    // requests.
    lines << QStringLiteral("result code %1: %2")
                 .arg(record.resultCode)
                 .arg(upload && record.resultCode > 0
                         ? QStringLiteral("the storage refused the upload with HTTP status %1")
                               .arg(record.resultCode)
                         : describeResultCode(record.resultCode));
    if (record.resultCode == ResultSuccess) {
        lines << QStringLiteral("(the step that ended the job had no usable data: an empty "
                                "result list, or no result link to download)");
    }
    lines << (upload && record.resultCode > 0
            ? QStringLiteral("HTTP status %1 (uploads keep 200 here; the status is the code "
                             "above)")
                  .arg(record.httpStatus)
            : QStringLiteral("HTTP status %1").arg(record.httpStatus));
    // A scheme mismatch is no trust problem: the caCertificates advice would mislead.
    lines << QStringLiteral("network error %1: %2")
                 .arg(record.networkError)
                 .arg(!hint.isEmpty() && record.networkError == NivraTlsError
                         ? QStringLiteral("the TLS handshake failed")
                         : describeNetworkError(record.networkError));
    if (exchange && exchange->error != NivraNoError && !exchange->errorString.isEmpty()) {
        lines << QStringLiteral("the HTTP client says: %1").arg(exchange->errorString);
    }
    if (!message.isEmpty()) {
        // The cloud's sentence comes first and the whole reply follows in brackets, so other
        // members, such as a code, are not lost. A body without such a sentence is shown only
        // once, as "message".
        const QString words = cloudText(message);
        lines << (words.isEmpty() || words == message
                ? QStringLiteral("message: %1").arg(message)
                : QStringLiteral("the cloud says: %1 (reply: %2)").arg(words, message));
    }
    // The exchange is preferred because it also knows the HTTP status. Without one, upload is true
    // exactly when the request record is empty, so the middle branch can count on a record to read
    // method and URL from.
    if (exchange) {
        lines << QStringLiteral("request: %1 %2 (the last exchange before the failure, HTTP %3)")
                     .arg(exchange->method, redactUrl(exchange->url))
                     .arg(exchange->status);
    } else if (!upload) {
        lines << QStringLiteral("request: %1 %2")
                     .arg(info.value(QStringLiteral("method")).toString(),
                         redactUrl(info.value(QStringLiteral("url")).toString()));
    } else {
        lines << QStringLiteral("request: the upload to storage (no request record)");
    }
    if (!hint.isEmpty()) {
        lines << QStringLiteral("hint: ") + hint;
    }
    return lines;
}

// The same facts for scripts, with the codes kept as numbers. Members that do not apply are left
// out: "description" on success, "hint" when nothing was recognised, and "request" when there is
// neither an exchange nor a request record.
QJsonObject KReplayFormatter::recordToJson(
    const ST_ReplayData& record, const NivraExchange* exchange)
{
    QJsonObject object;
    object.insert(QStringLiteral("resultCode"), record.resultCode);
    object.insert(QStringLiteral("httpStatus"), record.httpStatus);
    object.insert(QStringLiteral("networkError"), record.networkError);
    object.insert(QStringLiteral("message"), KRedactor::redactReply(record.message));
    if (record.resultCode != ResultSuccess) {
        object.insert(QStringLiteral("description"), describeResultCode(record.resultCode));
    }
    const QJsonObject info = record.requestInfo.toJsonObject();
    if (exchange) {
        // "request" has two shapes: from an exchange it also carries "status" and "error", the
        // latter empty when nothing failed; from the record it has only "method" and "url".
        object.insert(QStringLiteral("request"),
            QJsonObject { { QStringLiteral("method"), exchange->method },
                { QStringLiteral("url"), redactUrl(exchange->url) },
                { QStringLiteral("status"), exchange->status },
                { QStringLiteral("error"), exchange->errorString } });
        const QString hint = schemeHint(*exchange, record.message);
        if (!hint.isEmpty()) {
            object.insert(QStringLiteral("hint"), hint);
        }
    } else if (!info.isEmpty()) {
        QJsonObject request;
        request.insert(QStringLiteral("method"), info.value(QStringLiteral("method")));
        request.insert(
            QStringLiteral("url"), redactUrl(info.value(QStringLiteral("url")).toString()));
        object.insert(QStringLiteral("request"), request);
    }
    return object;
}

QString KReplayFormatter::exchangeLine(const NivraExchange& exchange)
{
    QString line = QStringLiteral("%1 %2 -> %3, sent %4 B, received %5 B, %6 ms")
                       .arg(exchange.method, redactUrl(exchange.url))
                       .arg(exchange.status)
                       .arg(exchange.bytesSent)
                       .arg(exchange.bytesReceived)
                       .arg(exchange.elapsedMs);
    if (!exchange.name.isEmpty()) {
        line.prepend(QStringLiteral("[%1] ").arg(exchange.name));
    }
    if (exchange.error != NivraNoError) {
        // The client's own text is preferred as the more exact one; the general wording from
        // describeNetworkError fills in when it is empty, so the brackets are not left blank.
        line += QStringLiteral(", error %1 (%2)")
                    .arg(int(exchange.error))
                    .arg(exchange.errorString.isEmpty() ? describeNetworkError(exchange.error)
                                                        : exchange.errorString);
    }
    return line;
}

// Lists the request headers in the order they are stored. The name of a masked header stays
// visible, so the log still shows that it was sent.
QStringList KReplayFormatter::exchangeHeaderLines(const NivraExchange& exchange)
{
    QStringList lines;
    for (const auto& header : exchange.requestHeaders) {
        // The library redacts its own secrets already; masking again here keeps a header
        // it does not know about out of a pasted log as well.
        const QString value
            = isSecretHeader(header.first) ? QStringLiteral("<redacted>") : header.second;
        lines << QStringLiteral("    %1: %2").arg(header.first, value);
    }
    return lines;
}
