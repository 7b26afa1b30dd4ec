/*
 * Checks the control token on each request, then reads or changes the shared fault rules and
 * journal and answers with a JSON object of code, msg and data.
 */
#include "controlapi.h"

#include "cloudreply.h"
#include "faultrules.h"
#include "journal.h"

#include <httplib.h>

using namespace CloudError;

namespace {

void answer(httplib::Response& res, const QJsonObject& data = QJsonObject())
{
    res.set_content(
        jsonText({ { "code", 0 }, { "msg", "ok" }, { "data", data } }), "application/json");
}

} // namespace

ControlApi::ControlApi(const QString& token, FaultRules& rules, Journal& journal)
    : m_token(token), m_rules(rules), m_journal(journal)
{ }

// On false the 403 reply is already in res, so a caller must return without writing to it.
bool ControlApi::authorized(const httplib::Request& req, httplib::Response& res) const
{
    // Compared in constant time so that the duration does not tell how much of a guessed token was
    // right.
    if (constantTimeEqual(requestHeader(req, "X-Control-Token"), m_token.toUtf8()))
        return true;
    res.status = 403;
    res.set_content(jsonText({ { "code", ControlTokenWrong },
                        { "msg", "wrong or missing X-Control-Token" }, { "data", QJsonObject() } }),
        "application/json");
    return false;
}

void ControlApi::replaceRules(const httplib::Request& req, httplib::Response& res)
{
    if (!authorized(req, res))
        return;
    QString error;
    // A rejected body changes nothing: the old rules stay in force and the parser's message goes
    // back with the 400.
    if (!m_rules.replace(QByteArray::fromStdString(req.body), &error)) {
        res.status = 400;
        res.set_content(
            jsonText({ { "code", RulesInvalid }, { "msg", error }, { "data", QJsonObject() } }),
            "application/json");
        return;
    }
    answer(res);
}

void ControlApi::rules(const httplib::Request& req, httplib::Response& res) const
{
    if (authorized(req, res))
        answer(res, QJsonObject { { "rules", m_rules.toJson() } });
}

void ControlApi::journal(const httplib::Request& req, httplib::Response& res) const
{
    // Nothing is needed for the other case, as authorized() has filled in the refusal.
    if (authorized(req, res))
        answer(res, QJsonObject { { "entries", m_journal.entries() } });
}

void ControlApi::clearJournal(const httplib::Request& req, httplib::Response& res)
{
    if (!authorized(req, res))
        return;
    m_journal.clear();
    answer(res);
}
