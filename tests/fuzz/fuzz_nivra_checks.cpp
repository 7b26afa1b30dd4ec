// What nivra lets out, held against libcurl's own parse of it: a request it accepts goes to an
// https URL, or plain http to this machine, with header lines and a query that cannot be cut
// or split. Nothing is sent: an accepted request is aborted before the event loop runs.

#include <nivramanager.h>

#include <QCoreApplication>
#include <QUrl>

#include <curl/curl.h>
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>

namespace {

// Builds a request from fuzzed bytes, hands it to the manager and, if a valid serial comes back,
// puts together the URL and headers that would go out and holds them against its own rules. A
// refused request ends the run quietly; an accepted one that breaks a rule aborts the process,
// which the fuzzer records as a finding. The application and the manager are static and shared by
// all inputs, while everything else is built anew from the bytes.
QByteArray bytes(const std::string& s)
{
    return QByteArray(s.data(), int(s.size()));
}

// The detail is printed as hex because it may hold NUL, line breaks or bytes that are no text.
[[noreturn]] void fail(const char* what, const QByteArray& detail)
{
    std::fprintf(stderr, "nivra accepted %s: %s\n", what, detail.toHex().constData());
    std::abort();
}

bool isLoopback(const QByteArray& host)
{
    if (host.compare("localhost", Qt::CaseInsensitive) == 0 || host == "[::1]")
        return true;
    const QList<QByteArray> parts = host.split('.');
    if (parts.size() != 4 || parts.first() != "127")
        return false;
    for (const QByteArray& part : parts) {
        bool ok = false;
        const int value = part.toInt(&ok);
        // toInt() alone would take "+1" or a leading blank; the digit check turns those away. 256
        // fails on the range.
        if (!ok || value < 0 || value > 255 || part.isEmpty() || !std::isdigit(part[0]))
            return false;
    }
    return true;
}

// The URL as libcurl reads it (up to its first NUL, as a C string) must be the one checked.
void checkUrl(const QByteArray& url)
{
    // Has to come first: libcurl gets a C string and would judge only the part before the NUL.
    if (url.contains('\0'))
        fail("a URL holding NUL", url);
    CURLU* parsed = curl_url();
    char* scheme = nullptr;
    char* host = nullptr;
    // With no flags libcurl neither guesses a missing scheme nor takes one it does not support, so
    // both end as a failure here. The host is fetched only once the steps before it have worked.
    if (curl_url_set(parsed, CURLUPART_URL, url.constData(), 0) != CURLUE_OK
        || curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK
        || curl_url_get(parsed, CURLUPART_HOST, &host, 0) != CURLUE_OK)
        fail("a URL libcurl cannot parse", url);
    // Copied into byte arrays, so the comparisons do not depend on libcurl's strings, which are
    // freed below.
    const QByteArray s(scheme);
    const QByteArray h(host);
    if (h.isEmpty() || !(s == "https" || (s == "http" && isLoopback(h))))
        fail("a URL that is neither https nor http to loopback", url);
    curl_free(scheme);
    curl_free(host);
    curl_url_cleanup(parsed);
}

// An empty name is no token. The cast to unsigned char is needed because isalnum() is undefined
// for negative values, which bytes above 127 would give where char is signed.
bool isToken(const QByteArray& name)
{
    static const QByteArray extra("!#$%&'*+-.^_`|~");
    if (name.isEmpty())
        return false;
    for (const char c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && !extra.contains(c))
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static int argc = 1;
    static char name[] = "fuzz_nivra_checks";
    static char* argv[] = { name, nullptr };
    // QCoreApplication keeps references to argc and argv, so these are static too. It is declared
    // before the manager and so exists when the manager is built.
    static QCoreApplication app(argc, argv);
    static NivraManager manager;

    FuzzedDataProvider in(data, size);
    const QByteArray rawUrl = bytes(in.ConsumeRandomLengthString(300));
    // QUrl is reached both ways, as text and as already encoded bytes, since the two parse percent
    // signs and non-ASCII bytes differently.
    const bool urlAsText = in.ConsumeBool();
    const QUrl url = urlAsText ? QUrl(QString::fromUtf8(rawUrl), QUrl::TolerantMode)
                               : QUrl::fromEncoded(rawUrl, QUrl::TolerantMode);
    const int method = in.ConsumeIntegralInRange(2, 5);
    QVariantMap headers;
    for (int i = in.ConsumeIntegralInRange(0, 3); i > 0; --i) {
        const QString key = QString::fromUtf8(bytes(in.ConsumeRandomLengthString(20)));
        const QByteArray value = bytes(in.ConsumeRandomLengthString(40));
        // Values go in as bytes or as text; the check at the end turns each back into bytes by the
        // same distinction.
        headers.insert(
            key, in.ConsumeBool() ? QVariant(value) : QVariant(QString::fromUtf8(value)));
    }
    QVariantMap params;
    for (int i = in.ConsumeIntegralInRange(0, 2); i > 0; --i) {
        const QString key = QString::fromUtf8(bytes(in.ConsumeRandomLengthString(10)));
        params.insert(key, bytes(in.ConsumeRandomLengthString(30)));
    }
    const QString contentType = QString::fromUtf8(bytes(in.ConsumeRandomLengthString(30)));
    NivraRequest request(QStringLiteral("id"), QStringLiteral("tag"), QStringLiteral("query"), url,
        NivraMethod(method), contentType, QString(), headers, params, PriorityNormal);
    // Takes all the bytes that are left, so anything read from the input after this would come out
    // empty or at its minimum.
    request.setProvider(NivraDataProvider(bytes(in.ConsumeRemainingBytesAsString())));

    const NivraSerial serial = manager.request(request);
    if (!serial.isValid())
        return 0;
    manager.abort(serial);

    // Assembled as the library documents it: the encoded URL, then the parameters as given.
    QByteArray sent = url.toEncoded(QUrl::RemoveFragment);
    if (!params.isEmpty()) {
        // The map iterates in key order and nothing is escaped here: a=1 and b=2 give "a=1&b=2",
        // and a stray character in a key or value reaches the URL check as it is.
        QByteArray query;
        for (auto it = params.cbegin(); it != params.cend(); ++it)
            query += (query.isEmpty() ? "" : "&") + it.key().toUtf8() + '='
                + it.value().toByteArray();
        // Three cases: no query yet gives "?a=1", an existing "?x=1" gets "&a=1", and a URL that
        // ends in a bare "?" gets the parameters with no separator.
        sent += (url.hasQuery() ? (sent.endsWith('?') ? "" : "&") : "?") + query;
    }
    checkUrl(sent);
    for (auto it = headers.cbegin(); it != headers.cend(); ++it) {
        const QByteArray value = it.value().userType() == QMetaType::QByteArray
            ? it.value().toByteArray()
            : it.value().toString().toUtf8();
        if (!isToken(it.key().toUtf8()))
            fail("a header name that is no token", it.key().toUtf8());
        if (value.contains('\r') || value.contains('\n') || value.contains('\0'))
            fail("a header value that would split the head", value);
    }
    const QByteArray type = contentType.toUtf8();
    if (type.contains('\r') || type.contains('\n') || type.contains('\0'))
        fail("a content type that would split the head", type);
    return 0;
}
