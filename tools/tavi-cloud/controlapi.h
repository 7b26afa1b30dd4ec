#pragma once

// The control endpoint, for the tests and the benchmarks: the fault rules in force and the
// journal, behind the control token.

#include <QString>

class FaultRules;
class Journal;

namespace httplib {
struct Request;
struct Response;
} // namespace httplib

class ControlApi
{
public:
    ControlApi(const QString& token, FaultRules& rules, Journal& journal);

    void replaceRules(const httplib::Request& req, httplib::Response& res);
    void rules(const httplib::Request& req, httplib::Response& res) const;
    void journal(const httplib::Request& req, httplib::Response& res) const;
    void clearJournal(const httplib::Request& req, httplib::Response& res);

private:
    bool authorized(const httplib::Request& req, httplib::Response& res) const;

    const QString m_token;
    FaultRules& m_rules;
    Journal& m_journal;
};
