/*
 * Turns each request into one journal entry and one outcome: a reply, a reply cut short or a
 * dropped connection. respond asks the fault rules first; a replacing rule goes to sendFault,
 * otherwise the handler runs and its Reply passes through shapeContent to send, which fills in the
 * httplib response. sendFault ends in send too, unless it drops the connection. The waits share
 * m_stopMutex, m_stopWake and m_stopping, so one stop() ends them together.
 */
#include "responder.h"

#include "journal.h"
#include "loopbacksockets.h"

#include <httplib.h>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>

Responder::Responder(FaultRules& rules, Journal& journal, int maxStallSeconds)
    : m_rules(rules), m_journal(journal), m_maxStallSeconds(maxStallSeconds)
{ }

void Responder::stop()
{
    {
        // The flag changes under the mutex although it is atomic: a pause that has just found it
        // false but is not asleep yet would otherwise miss the notification and wait out its full
        // time.
        std::lock_guard<std::mutex> lock(m_stopMutex);
        m_stopping = true;
    }
    m_stopWake.notify_all();
}

void Responder::respond(Service service, Endpoint endpoint, const httplib::Request& req,
    httplib::Response& res, QJsonObject entry, const std::function<Reply()>& handle)
{
    // Matched before the handler runs, so a replacing rule leaves the handler's work undone: a
    // faulted PUT stores nothing.
    const auto rule
        = m_rules.match(QLatin1String(serviceName(service)), QLatin1String(endpointName(endpoint)));
    if (rule && rule->replacesReply()) {
        sendFault(*rule, req, res, std::move(entry));
        return;
    }
    Reply reply = handle();
    // The request's body broke off, so no answer is prepared; status 0 in the journal stands for
    // no reply, and a matched rule has no effect here.
    if (reply.incomplete) {
        entry.insert("verdict", "incomplete");
        entry.insert("code", 0);
        entry.insert("status", 0);
        entry.insert("keyPair", "");
        m_journal.append(entry);
        return;
    }
    if (rule)
        shapeContent(*rule, endpoint, &reply);
    send(std::move(reply), rule, res, std::move(entry));
}

// Rules that leave the request to its handler and change one member of a success.
void Responder::shapeContent(const FaultRule& rule, Endpoint endpoint, Reply* reply)
{
    if (!reply->data)
        return;
    if (endpoint == Endpoint::Query && rule.errCode)
        reply->data->insert("err_code", *rule.errCode);
    if (endpoint == Endpoint::UploadLink && rule.uploadUrl)
        reply->data->insert("url", *rule.uploadUrl);
}

void Responder::pause(std::chrono::milliseconds duration)
{
    // Returns at once when stop() has already run, since the predicate is tested before sleeping.
    std::unique_lock<std::mutex> lock(m_stopMutex);
    m_stopWake.wait_for(lock, duration, [this] { return m_stopping.load(); });
}

void Responder::holdUntilReleased(const httplib::Request& req, std::chrono::milliseconds limit)
{
    const int fd = connectionSocket(req);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!m_stopping && std::chrono::steady_clock::now() < deadline) {
        if (fd >= 0) {
            // POLLRDHUP reports that the peer has closed its sending side, without reading bytes
            // from the connection; the zero timeout leaves the waiting to pause, which stop() can
            // interrupt.
            pollfd p { fd, POLLRDHUP, 0 };
            if (poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)))
                break; // the client gave up
        }
        pause(std::chrono::milliseconds(50));
    }
}

void Responder::sendFault(
    const FaultRule& rule, const httplib::Request& req, httplib::Response& res, QJsonObject entry)
{
    // Set here because send fills in verdict, code and keyPair just where the entry lacks them.
    entry.insert("fault", rule.describe());
    entry.insert("verdict", "fault");
    entry.insert("code", 0);
    entry.insert("keyPair", "");
    if (rule.delayMs)
        pause(std::chrono::milliseconds(rule.delayMs));
    if (rule.action == FaultRule::Stall || rule.action == FaultRule::CloseBefore) {
        if (rule.action == FaultRule::Stall)
            holdUntilReleased(req, std::chrono::seconds(m_maxStallSeconds));
        entry.insert("status", 0);
        m_journal.append(entry);
        // shutdown ends the traffic but leaves the descriptor open, as httplib still owns and
        // closes it.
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
    // The copy keeps the rule's header and action for send; with a delayMs of 2000 still in it the
    // client would wait 4 s instead of 2.
    FaultRule shaping = rule;
    shaping.delayMs = 0; // already waited
    send(reply, shaping, res, entry);
}

void Responder::send(
    Reply reply, const std::optional<FaultRule>& rule, httplib::Response& res, QJsonObject entry)
{
    if (reply.data)
        reply.body = jsonText({ { "code", 0 }, { "msg", "success" }, { "data", *reply.data } });
    for (const auto& header : reply.headers)
        res.set_header(header.first.c_str(), header.second);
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
    m_journal.append(entry);

    if (closeMid)
        sendHalf(std::move(reply), res);
    else if (reply.stream)
        res.set_content_provider(reply.streamLength, reply.contentType, reply.stream);
    else
        res.set_content(reply.body, reply.contentType);
}

// Half of the body the reply would have had, then the connection drops.
void Responder::sendHalf(Reply reply, httplib::Response& res)
{
    if (reply.stream) {
        // The full length is announced but half is delivered: of 1000 bytes, a call at offset 300
        // may pass on at most 200, and one at offset 500 fails, which cuts the connection.
        const size_t half = reply.streamLength / 2;
        auto stream = reply.stream;
        res.set_content_provider(reply.streamLength, reply.contentType,
            [stream, half](size_t offset, size_t length, httplib::DataSink& sink) {
                if (offset >= half)
                    return false;
                return stream(offset, std::min(length, half - offset), sink);
            });
        return;
    }
    // Shared, because httplib calls the provider after this function has returned. A body of 5
    // bytes gives half 2; one of 1 byte gives half 0, so nothing is written.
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
