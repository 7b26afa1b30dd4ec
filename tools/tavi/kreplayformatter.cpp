#include "kreplayformatter.h"

#include <nivraglobal.h>
#include <nivramanager.h>

#include <QJsonObject>
#include <QUrl>
#include <QUrlQuery>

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
        return QStringLiteral("the output file could not be opened for writing");
    default:
        break;
    }
    if (resultCode > 0) {
        return QStringLiteral("the cloud service reported code %1").arg(resultCode);
    }
    return QStringLiteral("unknown result code");
}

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
        const int question = url.indexOf(QLatin1Char('?'));
        return question < 0 ? url : url.left(question) + QStringLiteral("?***");
    }
    parsed.setUserInfo(QString());
    if (parsed.hasQuery()) {
        QUrlQuery query(parsed);
        QUrlQuery masked;
        const auto items = query.queryItems(QUrl::FullyEncoded);
        for (const auto& item : items) {
            masked.addQueryItem(item.first, QStringLiteral("***"));
        }
        parsed.setQuery(masked);
    }
    parsed.setFragment(QString());
    return parsed.toString();
}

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

QStringList KReplayFormatter::explainFailure(const ST_ReplayData& record)
{
    QStringList lines;
    const QJsonObject info = record.requestInfo.toJsonObject();
    // Only the upload to storage leaves no request record; its positive code is the status.
    const bool upload = info.isEmpty();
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
    lines << QStringLiteral("network error %1: %2")
                 .arg(record.networkError)
                 .arg(describeNetworkError(record.networkError));
    if (!record.message.isEmpty()) {
        lines << QStringLiteral("message: %1").arg(record.message.trimmed());
    }
    if (!upload) {
        lines << QStringLiteral("request: %1 %2")
                     .arg(info.value(QStringLiteral("method")).toString(),
                         redactUrl(info.value(QStringLiteral("url")).toString()));
    } else {
        lines << QStringLiteral("request: the upload to storage (no request record)");
    }
    return lines;
}

QJsonObject KReplayFormatter::recordToJson(const ST_ReplayData& record)
{
    QJsonObject object;
    object.insert(QStringLiteral("resultCode"), record.resultCode);
    object.insert(QStringLiteral("httpStatus"), record.httpStatus);
    object.insert(QStringLiteral("networkError"), record.networkError);
    object.insert(QStringLiteral("message"), record.message);
    const QJsonObject info = record.requestInfo.toJsonObject();
    if (!info.isEmpty()) {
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
        line += QStringLiteral(", error %1 (%2)")
                    .arg(int(exchange.error))
                    .arg(exchange.errorString.isEmpty() ? describeNetworkError(exchange.error)
                                                        : exchange.errorString);
    }
    return line;
}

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
