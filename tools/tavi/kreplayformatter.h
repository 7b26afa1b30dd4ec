#pragma once

// Turns the records and exchanges the plug-in reports into words for people and into JSON
// for scripts. Storage links carry their signature in the query, so every URL shown is masked.

#include "common/st_replaydata.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>

struct NivraExchange;

class KReplayFormatter
{
public:
    // What a resultCode means, in words.
    static QString describeResultCode(int resultCode);
    // What a NivraError value means, in words.
    static QString describeNetworkError(int networkError);
    // The URL with every query value replaced by "***" (names kept, so the reader still
    // sees which parameters went out) and any user info dropped.
    static QString redactUrl(const QString& url);
    // Whether a header's value must not be shown.
    static bool isSecretHeader(const QString& name);

    // The words the cloud's documentation gives a code of its replies or an "err_code" of a
    // query; empty for a code it does not document.
    static QString describeCloudCode(int code);
    // The lines explaining a failed job's record: code, HTTP status, network error,
    // message and the failing request. exchange, when given, is the last exchange the HTTP
    // library saw before the failure: the request that actually failed.
    static QStringList explainFailure(
        const ST_ReplayData& record, const NivraExchange* exchange = nullptr);
    // When the exchange failed because its scheme does not match what the server speaks
    // (http:// to a TLS port, https:// to a plain one), the words that say so and which
    // setting holds the URL; empty otherwise. reply: the body of the failed reply, if any.
    static QString schemeHint(const NivraExchange& exchange, const QString& reply = QString());
    // The record as a JSON object (without data), URLs masked.
    static QJsonObject recordToJson(
        const ST_ReplayData& record, const NivraExchange* exchange = nullptr);
    // One line for --verbose: method, masked URL, status, bytes, time, error.
    static QString exchangeLine(const NivraExchange& exchange);
    static QStringList exchangeHeaderLines(const NivraExchange& exchange);
};
