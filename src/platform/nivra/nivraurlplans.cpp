#include "nivraurlplans.h"

#include <algorithm>

namespace {

// Whether curl's reading of a host names this machine: localhost, [::1] or 127.x.y.z (libcurl
// writes an IPv4 address in its plain dotted form).
bool isLoopbackHost(const char* host)
{
    if (qstricmp(host, "localhost") == 0 || qstrcmp(host, "[::1]") == 0)
        return true;
    int parts = 0;
    int first = -1;
    for (const char* p = host;; ++p) {
        int value = 0;
        int digits = 0;
        for (; *p >= '0' && *p <= '9'; ++p) {
            value = value * 10 + (*p - '0');
            if (++digits > 3)
                return false;
        }
        if (digits == 0 || value > 255)
            return false;
        if (parts++ == 0)
            first = value;
        if (*p == '\0')
            break;
        if (*p != '.' || parts == 4)
            return false;
    }
    return parts == 4 && first == 127;
}

// Whether the URL may be sent: https anywhere, http to a loopback host only. loopback tells
// whether the host is this machine. The URL is read with libcurl's own parser into parsed,
// which the transfer then goes to, so the check and the connection cannot disagree on scheme
// or host; the flags are those libcurl reads a URL of its own with.
bool isSafeUrl(CURLU* parsed, const QByteArray& url, bool* loopback)
{
    bool safe = false;
    char* scheme = nullptr;
    char* host = nullptr;
    if (curl_url_set(
            parsed, CURLUPART_URL, url.constData(), CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS)
            == CURLUE_OK
        && curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK
        && curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
        *loopback = isLoopbackHost(host);
        safe = host[0] != '\0'
            && (qstrcmp(scheme, "https") == 0 || (qstrcmp(scheme, "http") == 0 && *loopback));
    }
    curl_free(scheme);
    curl_free(host);
    return safe;
}

// Whether two URLs hold the same data: a caller that keeps its URLs passes the same one again.
bool sharesData(const QUrl& a, const QUrl& b)
{
    return const_cast<QUrl&>(a).data_ptr() == const_cast<QUrl&>(b).data_ptr();
}

// The entry for url that match also accepts: one holding url's very data first, else the first
// equal one. Comparing every component of each kept URL cost more than the rest of the look.
template <typename Entry, typename Match>
typename std::vector<Entry>::iterator findUrl(
    std::vector<Entry>& entries, const QUrl& url, QUrl Entry::*member, Match match)
{
    const auto shared = std::find_if(entries.begin(), entries.end(),
        [&](const Entry& entry) { return sharesData(entry.*member, url) && match(entry); });
    if (shared != entries.end())
        return shared;
    return std::find_if(entries.begin(), entries.end(),
        [&](const Entry& entry) { return match(entry) && entry.*member == url; });
}

// Moves entry `at` to the front, where the next look starts; beyond kept entries the oldest
// goes.
template <typename Entry>
Entry& keepFirst(std::vector<Entry>& entries, typename std::vector<Entry>::iterator at)
{
    std::rotate(entries.begin(), at, at + 1);
    return entries.front();
}

} // namespace

NivraUrlPlans::~NivraUrlPlans()
{
    for (Reading& reading : m_readings)
        curl_url_cleanup(reading.parsed);
}

const NivraUrlPlans::Plan& NivraUrlPlans::plan(const QUrl& url)
{
    // QUrl compares every component as it holds it, and the encoded form is made from them.
    const auto found = findUrl(m_plans, url, &Plan::url, [](const Plan&) { return true; });
    if (found != m_plans.end())
        return keepFirst(m_plans, found);

    Plan plan;
    plan.url = url;
    const QString scheme = url.scheme();
    plan.usable = url.isValid() && !url.isRelative() && !url.host().isEmpty()
        && (scheme == QLatin1String("https") || scheme == QLatin1String("http"));
    if (plan.usable) {
        plan.encoded = url.toEncoded(QUrl::RemoveFragment);
        plan.hasQuery = url.hasQuery();
        plan.hasFragment = url.hasFragment();
        plan.encodedQuerySize = url.query(QUrl::FullyEncoded).size();
        plan.origin = scheme.toLatin1() + "://" + url.host(QUrl::FullyEncoded).toUtf8() + ':'
            + QByteArray::number(url.port(scheme == QLatin1String("https") ? 443 : 80));
    }
    if (m_plans.size() == kKept)
        m_plans.pop_back();
    m_plans.insert(m_plans.begin(), std::move(plan));
    return m_plans.front();
}

NivraUrlPlans::Reading* NivraUrlPlans::reading(const QByteArray& bytes, const QUrl& base)
{
    const auto found = findUrl(m_readings, base, &Reading::base,
        [&bytes](const Reading& reading) { return reading.bytes == bytes; });
    if (found != m_readings.end())
        return &keepFirst(m_readings, found);

    Reading reading;
    reading.parsed = curl_url();
    if (!reading.parsed)
        return nullptr;
    reading.bytes = bytes;
    reading.base = base;
    reading.safe = isSafeUrl(reading.parsed, bytes, &reading.loopback);
    if (m_readings.size() == kKept) {
        curl_url_cleanup(m_readings.back().parsed);
        m_readings.pop_back();
    }
    m_readings.insert(m_readings.begin(), std::move(reading));
    return &m_readings.front();
}
