#pragma once

// Where every request of the services and the storage is answered, and the only place the fault
// rules are applied: the rule whose turn it is either replaces the reply (an answer of its own,
// a stall, a closed connection) or shapes the reply the handler made (its "err_code" or upload
// URL, a delay, an extra header, a body cut in the middle). The journal records the outcome.

#include "cloudreply.h"
#include "faultrules.h"

#include <QJsonObject>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>

class Journal;

namespace httplib {
struct Request;
struct Response;
} // namespace httplib

class Responder
{
public:
    Responder(FaultRules& rules, Journal& journal, int maxStallSeconds);

    // Answers the request: with the rule's own answer when its rule replaces the reply, else
    // with what handle makes, shaped by the rule. entry is the journal's record of the request.
    void respond(Service service, Endpoint endpoint, const httplib::Request& req,
        httplib::Response& res, QJsonObject entry, const std::function<Reply()>& handle);

    // Ends every delay and stall at once, and every later one before it starts.
    void stop();

private:
    void sendFault(const FaultRule& rule, const httplib::Request& req, httplib::Response& res,
        QJsonObject entry);
    void send(Reply reply, const std::optional<FaultRule>& rule, httplib::Response& res,
        QJsonObject entry);
    static void shapeContent(const FaultRule& rule, Endpoint endpoint, Reply* reply);
    static void sendHalf(Reply reply, httplib::Response& res);
    void holdUntilReleased(const httplib::Request& req, std::chrono::milliseconds limit);
    void pause(std::chrono::milliseconds duration);

    FaultRules& m_rules;
    Journal& m_journal;
    const int m_maxStallSeconds;

    std::mutex m_stopMutex;
    std::condition_variable m_stopWake;
    std::atomic<bool> m_stopping { false };
};
