#pragma once

// The fault rules in force: parsed from the rules file or the control endpoint, matched against
// each request by service, endpoint and occurrence. Thread-safe.

#include <QByteArray>
#include <QJsonArray>
#include <QString>

#include <mutex>
#include <optional>
#include <vector>

struct FaultRule
{
    enum Action { Respond, Stall, CloseBefore, CloseMid };

    QString service = QStringLiteral("*");
    QString endpoint = QStringLiteral("*");
    int occurrence = 1;
    int times = 1; // 0: every matching request from the occurrence on
    std::optional<int> status;
    std::optional<QByteArray> body;
    QByteArray contentType = "text/plain";
    int delayMs = 0;
    Action action = Respond;
    std::optional<int> errCode;
    std::optional<QString> uploadUrl;
    std::optional<std::pair<QByteArray, QByteArray>> responseHeader;

    int index = 0; // position in the array, for the journal
    int seen = 0; // matching requests counted so far

    // Answers without handling the request at all.
    bool replacesReply() const
    {
        return status || body || action == Stall || action == CloseBefore;
    }
    QString describe() const;
};

class FaultRules
{
public:
    // Replaces all rules; on an error the rules in force stay as they were.
    bool replace(const QByteArray& json, QString* error);
    QJsonArray toJson() const;
    // Counts the request for every matching rule; returns the first rule whose turn it is.
    std::optional<FaultRule> match(const QString& service, const QString& endpoint);

    static bool parse(const QByteArray& json, std::vector<FaultRule>* rules, QString* error);

private:
    mutable std::mutex m_mutex;
    std::vector<FaultRule> m_rules;
    QJsonArray m_source;
};
