/*
 * Turns a JSON array into fault rules and picks the rule, if any, that applies to a request.
 * parse() checks the whole array and reports the first problem with the position of its rule.
 * replace() swaps in the new list only after that succeeded, and match() then counts requests
 * against it. The list, its counters and the JSON it came from are guarded by one mutex, so
 * requests and control calls can run at the same time.
 */
#include "faultrules.h"

#include "jsoninteger.h"

#include "common/jsontext.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

#include <limits>

namespace {

// Reads an optional integer: a missing key succeeds and leaves *out at the caller's default, while
// a value of the wrong kind or out of range fails.
bool readInt(
    const QJsonObject& o, const char* key, int minimum, int maximum, int* out, QString* error)
{
    const QJsonValue v = o.value(QLatin1String(key));
    if (v.isUndefined())
        return true;
    qint64 value = 0;
    if (!jsonInteger(v, minimum, maximum, &value)) {
        *error = QStringLiteral("\"%1\" must be an integer from %2 to %3")
                     .arg(QLatin1String(key))
                     .arg(minimum)
                     .arg(maximum);
        return false;
    }
    *out = int(value);
    return true;
}

} // namespace

QString FaultRule::describe() const
{
    // Indexed by the Action value, so the order must follow the enum.
    static const char* names[] = { "respond", "stall", "close-before", "close-mid" };
    QString text = QStringLiteral("rule %1: %2").arg(index).arg(QLatin1String(names[action]));
    if (status)
        text += QStringLiteral(" status %1").arg(*status);
    if (body)
        text += QStringLiteral(" body %1 bytes").arg(body->size());
    if (delayMs)
        text += QStringLiteral(" delay %1 ms").arg(delayMs);
    if (errCode)
        text += QStringLiteral(" errCode %1").arg(*errCode);
    if (uploadUrl)
        text += QStringLiteral(" uploadUrl");
    if (responseHeader)
        text += QStringLiteral(" responseHeader");
    return text;
}

// Writes *rules only when every rule is valid; on a failure the caller's list is untouched.
bool FaultRules::parse(const QByteArray& json, std::vector<FaultRule>* rules, QString* error)
{
    static const QSet<QString> services { "*", "translate", "picture", "storage" };
    static const QSet<QString> endpoints { "*", "token", "upload-link", "commit", "query", "cancel",
        "put", "download", "unknown" };
    static const QSet<QString> known { "service", "endpoint", "occurrence", "times", "status",
        "body", "bodyBase64", "contentType", "delayMs", "action", "errCode", "uploadUrl",
        "responseHeader" };
    QJsonParseError parseError;
    const QJsonDocument doc = jsonFromText(json, &parseError);
    // Covers both text that is not JSON and valid JSON of another kind, such as a single object;
    // the message tells them apart by the parse error.
    if (!doc.isArray()) {
        *error
            = QStringLiteral("the rules must be a JSON array: %1")
                  .arg(parseError.error == QJsonParseError::NoError ? QStringLiteral("not an array")
                                                                    : parseError.errorString());
        return false;
    }
    std::vector<FaultRule> result;
    const QJsonArray array = doc.array();
    for (int i = 0; i < array.size(); ++i) {
        QString why;
        const QString where = QStringLiteral("rule %1: ").arg(i);
        if (!array.at(i).isObject()) {
            *error = where + QStringLiteral("not an object");
            return false;
        }
        const QJsonObject o = array.at(i).toObject();
        // A misspelt key would silently do nothing, which hides the fault a test wanted.
        for (auto it = o.begin(); it != o.end(); ++it) {
            if (!known.contains(it.key())) {
                *error = where + QStringLiteral("unknown key \"%1\"").arg(it.key());
                return false;
            }
        }
        FaultRule rule;
        rule.index = i;
        // The default stands in for a missing key and also for a value that is not a string, so
        // "service": 5 matches every service.
        rule.service = o.value(QStringLiteral("service")).toString(QStringLiteral("*"));
        rule.endpoint = o.value(QStringLiteral("endpoint")).toString(QStringLiteral("*"));
        if (!services.contains(rule.service) || !endpoints.contains(rule.endpoint)) {
            *error = where + QStringLiteral("unknown service or endpoint");
            return false;
        }
        // Plain ints to read into; they reach the rule only if the key was present, so that an
        // explicit errCode of 0 differs from none.
        int status = -1;
        int errCode = 0;
        // Occurrences count from 1, and 0 times means without end. The delay may reach 3600 * 1000
        // ms, one hour.
        if (!readInt(o, "occurrence", 1, 1 << 30, &rule.occurrence, &why)
            || !readInt(o, "times", 0, 1 << 30, &rule.times, &why)
            || !readInt(o, "delayMs", 0, 3600 * 1000, &rule.delayMs, &why)
            || !readInt(o, "status", 100, 999, &status, &why)
            || !readInt(o, "errCode", -(1 << 30), 1 << 30, &errCode, &why)) {
            *error = where + why;
            return false;
        }
        if (o.contains(QStringLiteral("status")))
            rule.status = status;
        if (o.contains(QStringLiteral("errCode")))
            rule.errCode = errCode;
        // Both keys fill rule.body, so one would silently overwrite the other.
        if (o.contains(QStringLiteral("body")) && o.contains(QStringLiteral("bodyBase64"))) {
            *error = where + QStringLiteral("\"body\" and \"bodyBase64\" exclude each other");
            return false;
        }
        // An empty string still sets the optional, so the rule replaces the reply with an empty
        // body.
        if (o.contains(QStringLiteral("body")))
            rule.body = o.value(QStringLiteral("body")).toString().toUtf8();
        if (o.contains(QStringLiteral("bodyBase64"))) {
            // Without this option the decoder skips invalid characters and a typing error would
            // yield a different body.
            const auto decoded = QByteArray::fromBase64Encoding(
                o.value(QStringLiteral("bodyBase64")).toString().toLatin1(),
                QByteArray::AbortOnBase64DecodingErrors);
            if (!decoded) {
                *error = where + QStringLiteral("\"bodyBase64\" is not Base64");
                return false;
            }
            rule.body = *decoded;
        }
        if (o.contains(QStringLiteral("contentType")))
            rule.contentType = o.value(QStringLiteral("contentType")).toString().toUtf8();
        const QString action
            = o.value(QStringLiteral("action")).toString(QStringLiteral("respond"));
        if (action == QLatin1String("respond"))
            rule.action = FaultRule::Respond;
        else if (action == QLatin1String("stall"))
            rule.action = FaultRule::Stall;
        else if (action == QLatin1String("close-before"))
            rule.action = FaultRule::CloseBefore;
        else if (action == QLatin1String("close-mid"))
            rule.action = FaultRule::CloseMid;
        else {
            *error = where + QStringLiteral("unknown action \"%1\"").arg(action);
            return false;
        }
        if (o.contains(QStringLiteral("uploadUrl")))
            rule.uploadUrl = o.value(QStringLiteral("uploadUrl")).toString();
        if (o.contains(QStringLiteral("responseHeader"))) {
            const QJsonArray pair = o.value(QStringLiteral("responseHeader")).toArray();
            // A value that is not an array becomes an empty one and fails the size check. The
            // header's value may be empty, its name may not.
            if (pair.size() != 2 || !pair.at(0).isString() || !pair.at(1).isString()
                || pair.at(0).toString().isEmpty()) {
                *error = where + QStringLiteral("\"responseHeader\" must be [name, value]");
                return false;
            }
            rule.responseHeader
                = std::make_pair(pair.at(0).toString().toUtf8(), pair.at(1).toString().toUtf8());
        }
        result.push_back(rule);
    }
    *rules = std::move(result);
    return true;
}

bool FaultRules::replace(const QByteArray& json, QString* error)
{
    std::vector<FaultRule> rules;
    // Parsed before the lock is taken, so requests being matched do not wait for it.
    if (!parse(json, &rules, error))
        return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    // The new rules start with their counters at 0, even if the same rules are sent again.
    m_rules = std::move(rules);
    // Kept as it was sent, so toJson() shows no filled-in defaults. parse() has already proved
    // that it is an array.
    m_source = jsonFromText(json).array();
    return true;
}

QJsonArray FaultRules::toJson() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_source;
}

std::optional<FaultRule> FaultRules::match(const QString& service, const QString& endpoint)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::optional<FaultRule> chosen;
    // Runs on after a rule is chosen, because later rules must count this request too. With rule 0
    // at occurrence 1 and rule 1 at occurrence 2, both for one time, the first request gets rule 0
    // and raises rule 1 to 1; the second gets rule 1.
    for (FaultRule& rule : m_rules) {
        if ((rule.service != QLatin1String("*") && rule.service != service)
            || (rule.endpoint != QLatin1String("*") && rule.endpoint != endpoint))
            continue;
        // Stops at the largest int instead of overflowing. For occurrence 2 and times 3 the rule
        // is due at n = 2, 3 and 4, since 5 < 2 + 3 is false.
        const int n = rule.seen < std::numeric_limits<int>::max() ? ++rule.seen : rule.seen;
        // Both may be 2^30: their sum does not fit an int.
        const bool due = n >= rule.occurrence
            && (rule.times == 0 || qint64(n) < qint64(rule.occurrence) + rule.times);
        if (due && !chosen)
            chosen = rule;
    }
    return chosen;
}
