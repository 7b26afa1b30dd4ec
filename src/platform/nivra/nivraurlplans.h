#pragma once

// What the URLs a thread sends to come to, worked out once for each URL rather than at every
// request: a job sends to the same few addresses again and again (its queries, and every job
// the same link and commit addresses). Kept by the thread's connection pool; used on that
// thread only.

#include <QByteArray>
#include <QUrl>

#include <curl/curl.h>

#include <vector>

class NivraUrlPlans
{
public:
    // A URL as the caller gave it.
    struct Plan
    {
        QUrl url;
        // Absolute, with a host, and http or https.
        bool usable = false;
        // Its encoded form without the fragment, and of that the query's size.
        QByteArray encoded;
        bool hasQuery = false;
        bool hasFragment = false;
        int encodedQuerySize = 0;
        // "scheme://host:port", the server the transfer's connection goes to.
        QByteArray origin;
    };

    // A URL as it goes out: libcurl's reading of it, whether it may be sent and where to.
    struct Reading
    {
        QByteArray bytes;
        QUrl base;
        CURLU* parsed = nullptr;
        bool safe = false;
        bool loopback = false;
        // The URL the reply describes, when it differs from the one given (set by the caller
        // on first use).
        QUrl sent;
        bool hasSent = false;
    };

    NivraUrlPlans() = default;
    ~NivraUrlPlans();
    NivraUrlPlans(const NivraUrlPlans&) = delete;
    NivraUrlPlans& operator=(const NivraUrlPlans&) = delete;

    // The plan of url. The reference holds until the next call.
    const Plan& plan(const QUrl& url);
    // libcurl's reading of the bytes that go out (base: the URL given, before its parameters
    // were appended); null when libcurl could not read them or memory ran out. The reference
    // holds until the next call.
    Reading* reading(const QByteArray& bytes, const QUrl& base);

private:
    static constexpr std::size_t kKept = 8;
    std::vector<Plan> m_plans;
    std::vector<Reading> m_readings;
};
