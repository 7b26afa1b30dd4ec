#include "nivramanager.h"

#include "nivraconnectionpool.h"
#include "nivrafileidentity.h"
#include "nivrapagemapper.h"
#include "nivrareplyhead.h"
#include "nivrasettings.h"
#include "nivraurlplans.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>
#include <QPointer>
#include <QTimer>

#include <curl/curl.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#ifdef Q_OS_LINUX
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <limits>
#include <map>
#include <new>
#include <vector>

namespace {

constexpr qint64 kDefaultStallMs = 60000;
constexpr qint64 kDefaultMaxReplyBytes = qint64(1) << 30;
// A QByteArray holds at most INT_MAX bytes including its header and terminator.
constexpr qint64 kByteArrayLimit = qint64(std::numeric_limits<int>::max()) - 4096;
// libcurl's receive buffer for a GET, which may fetch a large result: twice its default, fewer
// reads and writes a pass. libcurl allocates its buffers for each transfer and frees them at its
// end, so their size decides what that costs: at 256 KiB, beyond glibc's mapping threshold, each
// was mapped afresh and its pages faulted one by one (a job with a 256 KiB document had 100
// faults more than a client that keeps its buffers); from 48 KiB on they made glibc move the top
// of its heap back and forth at every job (ten brk calls a job at 64 KiB). At 32 KiB neither
// happens, and large results arrive as fast as with 256 KiB. A PUT keeps libcurl's 64 KiB send
// buffer.
constexpr long kBulkBufferSize = 32 * 1024;

struct ObserverSlot
{
    QMutex mutex;
    std::function<void(const NivraExchange&)> observer;
    std::function<void(const NivraTransferProgress&)> progressObserver;
};

ObserverSlot& observerSlot()
{
    static ObserverSlot slot;
    return slot;
}

using ExchangeObserver = std::function<void(const NivraExchange&)>;

ExchangeObserver exchangeObserver()
{
    ObserverSlot& slot = observerSlot();
    QMutexLocker lock(&slot.mutex);
    return slot.observer;
}

// Appends text as UTF-8, byte for byte as QString::toUtf8 writes it; most text is ASCII and
// needs no conversion of its own.
void appendUtf8(QByteArray& out, const QString& text)
{
    // The ASCII head in one pass, eight characters at a time where it can; the rest, if any,
    // through Qt's encoder.
    // constData, not utf16(): that one copies a string made from raw data to end it with a NUL.
    const ushort* chars = reinterpret_cast<const ushort*>(text.constData());
    const int size = text.size();
    const int start = out.size();
    out.resize(start + size);
    char* to = out.data() + start;
    int ascii = 0;
#if defined(__SSE2__)
    const __m128i high = _mm_set1_epi16(short(0xff80));
    for (; size - ascii >= 8; ascii += 8) {
        const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(chars + ascii));
        if (_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(units, high), _mm_setzero_si128()))
            != 0xffff)
            break;
        _mm_storel_epi64(
            reinterpret_cast<__m128i*>(to + ascii), _mm_packus_epi16(units, units));
    }
#endif
    for (; ascii < size && chars[ascii] < 0x80; ++ascii)
        to[ascii] = char(chars[ascii]);
    if (ascii < size) {
        out.truncate(start + ascii);
        out += QStringView(text).mid(ascii).toUtf8();
    }
}

// A header or parameter value: a QByteArray exactly, anything else as UTF-8 text.
void appendValue(QByteArray& out, const QVariant& value)
{
    if (value.userType() == QMetaType::QByteArray)
        out += *static_cast<const QByteArray*>(value.constData());
    else if (value.userType() == QMetaType::QString)
        appendUtf8(out, *static_cast<const QString*>(value.constData()));
    else
        appendUtf8(out, value.toString());
}

bool holdsLineBreakOrNul(const char* bytes, int size)
{
    for (int i = 0; i < size; ++i) {
        if (bytes[i] == '\r' || bytes[i] == '\n' || bytes[i] == '\0')
            return true;
    }
    return false;
}

// RFC 9110 token characters; anything else cannot be a header name.
bool isTokenChar(ushort c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    return c < 0x80 && c && strchr("!#$%&'*+-.^_`|~", char(c));
}

// Appends a header as the line libcurl takes: "Name: value", or "Name;" for an empty value
// (libcurl's way to send one; "Name:" would remove the header). False when the name is no
// token or the value holds CR, LF or NUL.
bool appendHeaderLine(QByteArray& line, const QString& name, const QVariant& value)
{
    if (name.isEmpty())
        return false;
    const int nameStart = line.size();
    line.resize(nameStart + name.size());
    char* to = line.data() + nameStart;
    for (int i = 0; i < name.size(); ++i) {
        const ushort c = name.at(i).unicode();
        if (!isTokenChar(c))
            return false;
        to[i] = char(c);
    }
    line += ": ";
    const int valueStart = line.size();
    appendValue(line, value);
    if (holdsLineBreakOrNul(line.constData() + valueStart, line.size() - valueStart))
        return false;
    if (line.size() == valueStart) {
        line.chop(2);
        line += ';';
    }
    return true;
}

// Extra trust on top of the system's, where libcurl's TLS is not the OpenSSL that NivraTrust
// keeps a store for; libcurl then parses it for every new connection. Where libcurl has a
// system CA folder, the configured file becomes its CA file beside that folder. Without such a
// folder the CA file is the only system trust, so the configured certificates are appended to
// a copy of it instead. Either way the extra trust is part of the TLS settings, so connections
// made under other trust are never reused for it.
void addTrustedCertificates(CURL* easy, const QString& path)
{
    char* systemFolder = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_CAPATH, &systemFolder) == CURLE_OK && systemFolder
        && QFileInfo(QFile::decodeName(systemFolder)).isDir()) {
        curl_easy_setopt(easy, CURLOPT_CAINFO, QFile::encodeName(path).constData());
        return;
    }
    QByteArray bundle;
    char* systemBundle = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_CAINFO, &systemBundle) == CURLE_OK && systemBundle) {
        QFile system(QFile::decodeName(systemBundle));
        if (system.open(QIODevice::ReadOnly))
            bundle = system.readAll() + '\n';
    }
    QFile extra(path);
    if (extra.open(QIODevice::ReadOnly))
        bundle += extra.readAll();
    curl_blob blob;
    blob.data = bundle.data();
    blob.len = size_t(bundle.size());
    blob.flags = CURL_BLOB_COPY;
    curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
}

// Why the configured trust file cannot serve, naming it; empty when it holds a certificate.
// libcurl would find out only during the handshake and report a generic TLS failure.
QString readTrustFileProblem(const QString& path)
{
    QFile file(path);
    if (QFileInfo(path).isDir())
        return QStringLiteral("caCertificates file %1: Is a directory").arg(path);
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("caCertificates file %1: %2").arg(path, file.errorString());
    const QByteArray text = file.readAll();
    if (!text.contains("-----BEGIN CERTIFICATE-----")
        && !text.contains("-----BEGIN TRUSTED CERTIFICATE-----"))
        return QStringLiteral("caCertificates file %1 holds no PEM certificate").arg(path);
    return QString();
}

// The check above, made at every request: the file is read again only when its path, identity,
// size or modification time differ from the last check on this thread.
QString trustFileProblem(const QString& path)
{
#ifdef Q_OS_UNIX
    const NivraFileIdentity identity = nivraFileIdentity(QFile::encodeName(path));
    if (!identity.regular)
        return readTrustFileProblem(path);
    thread_local NivraFileIdentity checked;
    thread_local QString problem;
    if (identity != checked) {
        problem = readTrustFileProblem(path);
        checked = identity;
    }
    return problem;
#else
    return readTrustFileProblem(path);
#endif
}

// Runs an allocation that makes the reply body hold bytes. Memory running out must not unwind
// through libcurl's C frames: the transfer ends instead, and says so.
template <typename Transfer, typename Allocate>
bool grow(Transfer* t, qint64 bytes, Allocate allocate)
{
    try {
        allocate();
        return true;
    } catch (const std::bad_alloc&) {
        t->outOfMemoryAt = bytes;
        return false;
    }
}

// Maps the memory that the next 2 MiB of a large body will be written to in one call. Left
// to page faults, one for every 4 KiB written, mapping it is most of what receiving from a
// fast peer costs: in one call it took a fifth less CPU per byte. *mapped is how far from the
// buffer's start the memory is mapped; the buffer may move as it grows, which keeps it so.
void prefault(const QByteArray& buffer, qint64 until, qint64* mapped)
{
#if defined(Q_OS_LINUX) && defined(MADV_POPULATE_WRITE)
    // As much as one pass of the loop moves (kBytesPerPass): memory the kernel must first get
    // back from the machine it runs on was seen mapping at a third of a GB/s, and 8 MiB at a
    // time held single passes for 40 ms.
    constexpr qint64 ahead = NivraConnectionPool::kBytesPerPass;
    if (until <= *mapped || buffer.capacity() < ahead)
        return;
    static const quintptr page = quintptr(sysconf(_SC_PAGESIZE));
    const quintptr start = quintptr(buffer.constData());
    const qint64 end = std::min<qint64>(buffer.capacity(), until + ahead);
    const quintptr from = (start + quintptr(*mapped) + page - 1) & ~(page - 1);
    const quintptr to = (start + quintptr(end)) & ~(page - 1);
    // Older kernels do not know the advice; the faults then come one by one, as before.
    if (to > from)
        madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
    *mapped = end;
#else
    Q_UNUSED(buffer)
    Q_UNUSED(until)
    Q_UNUSED(mapped)
#endif
}

NivraError errorFor(CURLcode code)
{
    switch (code) {
    case CURLE_OK:
        return NivraNoError;
    case CURLE_COULDNT_CONNECT:
        return NivraConnectError;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return NivraResolveError;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_USE_SSL_FAILED:
        return NivraTlsError;
    case CURLE_OPERATION_TIMEDOUT:
        return NivraTimeoutError;
    case CURLE_FILESIZE_EXCEEDED:
        return NivraTooLargeError;
    case CURLE_OUT_OF_MEMORY:
        return NivraOutOfMemoryError;
    case CURLE_SEND_ERROR:
        return NivraSendError;
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
        return NivraReceiveError;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_UNSUPPORTED_PROTOCOL:
        return NivraProtocolError;
    default:
        return NivraUnknownError;
    }
}

bool isRedactedHeader(const QString& name)
{
    return name.compare(QLatin1String("Authorization"), Qt::CaseInsensitive) == 0
        || name.compare(QLatin1String("token"), Qt::CaseInsensitive) == 0
        || name.compare(QLatin1String("cookie"), Qt::CaseInsensitive) == 0;
}

// A request's header lines as libcurl reads them: the text in one block, the nodes in another,
// instead of two allocations for every line. libcurl only walks the list, so it need not come
// from curl_slist_append.
class HeaderLines
{
public:
    // A line holds no NUL: the lines are kept one after another, each ended by one.
    void add(const char* line, int size)
    {
        m_text.append(line, size);
        m_text.append('\0');
        ++m_count;
    }
    void add(const QByteArray& line) { add(line.constData(), line.size()); }
    void add(const char* line) { add(line, int(strlen(line))); }
    // Room for the lines of a usual request at once.
    void reserve(int bytes) { m_text.reserve(bytes); }

    // Links the lines into libcurl's list; it holds while no line is added.
    void link()
    {
        m_nodes.resize(size_t(m_count));
        char* line = m_text.data();
        for (int i = 0; i < m_count; ++i) {
            m_nodes[size_t(i)].data = line;
            m_nodes[size_t(i)].next = i + 1 < m_count ? &m_nodes[size_t(i) + 1] : nullptr;
            line += strlen(line) + 1;
        }
    }
    // The list as last linked; null without lines.
    curl_slist* first() { return m_nodes.empty() ? nullptr : m_nodes.data(); }
    const curl_slist* first() const { return m_nodes.empty() ? nullptr : m_nodes.data(); }

private:
    QByteArray m_text;
    int m_count = 0;
    std::vector<curl_slist> m_nodes;
};

} // namespace

// One request under way: its easy handle and everything libcurl points into.
struct NivraTransfer
{
    NivraSerial serial;
    NivraRequest request;
    CURL* easy = nullptr;
    HeaderLines headerLines;
    // The first sentHeaders lines are the request's headers as they go out;
    // turned into text only for an exchange observer.
    int sentHeaders = 0;
    QByteArray url;
    // The URL as libcurl read it, which the transfer goes to.
    CURLU* parsedUrl = nullptr;
    // A reference of our own: the caller may destroy the request and provider at once.
    QByteArray body;
    qint64 bodyOffset = 0;
    QByteArray received;
    bool reserved = false;
    qint64 mapped = 0; // bytes of received's memory mapped already, from its start
    qint64 maxReplyBytes = kDefaultMaxReplyBytes;
    bool tooLarge = false;
    // The body size that memory ran out for; 0 while it has not.
    qint64 outOfMemoryAt = 0;
    NivraReplyHead head;
    // Why the head was refused, when it was.
    NivraReplyHead::Verdict headFault = NivraReplyHead::Accepted;
    qint64 stallMs = kDefaultStallMs;
    QElapsedTimer sinceStart;
    QElapsedTimer sinceActivity;
    curl_off_t uploadNow = 0, uploadTotal = 0, downloadNow = 0, downloadTotal = 0;
    bool uploadMoved = false;
    bool downloadMoved = false;
    char errorBuffer[CURL_ERROR_SIZE] = {};
    // The thread's pool; the manager holds it longer than its transfers.
    NivraConnectionPool* pool = nullptr;
    // Read by libcurl whenever the transfer makes a new TLS connection.
    NivraTrust::Ticket trust;
    // Maps a large body's memory ahead of it; declared last, so it stops before the body goes.
    NivraPageMapper mapper;

    ~NivraTransfer()
    {
        curl_easy_cleanup(easy);
        curl_url_cleanup(parsedUrl);
    }
};

// Hidden, though nested in an exported class.
class Q_DECL_HIDDEN NivraManager::Private final : public NivraConnectionPool::Client
{
public:
    explicit Private(NivraManager* q);
    ~Private();

    NivraSerial start(const NivraRequest& request);
    bool abort(const NivraSerial& serial);

    // What the pool hands back after a call into libcurl. Each emission may destroy the
    // manager.
    void emitProgress(quint64 id) override;
    void started(quint64 id) override;
    void finish(quint64 id, CURLcode result) override;
    void checkStalls();
    void armWatchdog(qint64 ms);

    // Detaches the transfer from libcurl and from the table and builds its reply.
    NivraReply take(quint64 id, NivraError error, const QString& text);
    // The exchange is described only for an observer.
    bool report(
        const NivraReply& reply, const ExchangeObserver& observer, const NivraExchange& exchange);
    NivraExchange describe(const NivraTransfer& t) const;

    static size_t onWrite(char* data, size_t size, size_t count, void* userp);
    static size_t onHeader(char* data, size_t size, size_t count, void* userp);
    static size_t onRead(char* buffer, size_t size, size_t count, void* userp);
    static int onSeek(void* userp, curl_off_t offset, int origin);
    static int onProgress(
        void* userp, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow);

    NivraManager* const q;
    const std::shared_ptr<NivraConnectionPool> pool;
    QTimer watchdog;
    std::map<quint64, std::unique_ptr<NivraTransfer>> transfers;
};

NivraManager::Private::Private(NivraManager* q)
    : q(q), pool(NivraConnectionPool::forCurrentThread())
{
    pool->attach();
    // A child, found by name, so that a test can read the deadline it holds.
    watchdog.setParent(q);
    watchdog.setObjectName(QStringLiteral("nivra-stall-watchdog"));
    watchdog.setSingleShot(true);
    QObject::connect(&watchdog, &QTimer::timeout, q, [this] { checkStalls(); });
}

NivraManager::Private::~Private()
{
    watchdog.stop();
    // Nothing is reported from here: the transfers just end; the connections stay pooled.
    for (auto& entry : transfers)
        pool->remove(entry.second->easy, entry.first);
    transfers.clear();
    pool->detach();
}

NivraSerial NivraManager::Private::start(const NivraRequest& request)
{
    const QUrl& qurl = request.getUrl();
    NivraUrlPlans& urls = pool->urls();
    const NivraUrlPlans::Plan& plan = urls.plan(qurl);
    if (!plan.usable)
        return NivraSerial();
    const bool hasFragment = plan.hasFragment;
    const QByteArray origin = plan.origin;

    // The query values arrive percent-encoded already; QUrl would encode them again, so the
    // URL is its encoded form with the parameter bytes appended as they are.
    QByteArray url = plan.encoded;
    const QVariantMap& params = request.getParams();
    int queryStart = -1;
    if (!params.isEmpty()) {
        if (!plan.hasQuery)
            url += '?';
        queryStart = url.size() - plan.encodedQuerySize;
        if (!url.endsWith('?'))
            url += '&';
        for (auto it = params.cbegin(); it != params.cend(); ++it) {
            if (it != params.cbegin())
                url += '&';
            const int from = url.size();
            appendUtf8(url, it.key());
            url += '=';
            appendValue(url, it.value());
            // A NUL would end the URL libcurl reads, and a '#' would start its fragment, while
            // the reply reports the whole query as sent.
            const char* pair = url.constData() + from;
            const size_t size = size_t(url.size() - from);
            if (memchr(pair, '\0', size) || memchr(pair, '#', size))
                return NivraSerial();
        }
    }
    NivraUrlPlans::Reading* reading = urls.reading(url, qurl);
    if (!reading || !reading->safe)
        return NivraSerial();
    const bool loopback = reading->loopback;
    auto t = std::make_unique<NivraTransfer>();
    t->pool = pool.get();
    t->parsedUrl = curl_url_dup(reading->parsed);
    if (!t->parsedUrl)
        return NivraSerial();
    // Replies describe the request as it went out, its parameters in the query (without
    // parameters or a fragment that is the URL given).
    if ((queryStart >= 0 || hasFragment) && !reading->hasSent) {
        QUrl sent = qurl;
        sent.setFragment(QString());
        if (queryStart >= 0)
            sent.setQuery(QString::fromUtf8(url.constData() + queryStart, url.size() - queryStart),
                QUrl::TolerantMode);
        reading->sent = sent;
        reading->hasSent = true;
    }
    const bool hasSent = reading->hasSent;
    const QUrl sentUrl = reading->sent;

    bool callerContentType = false;
    bool callerExpect = false;
    t->headerLines.reserve(1024);
    const auto add = [&t](const auto& line) { t->headerLines.add(line); };
    // The bytes that go out; values given as QByteArray are not passed through text.
    QByteArray line;
    line.reserve(512);
    const QVariantMap& headers = request.getHeaders();
    for (auto it = headers.cbegin(); it != headers.cend(); ++it) {
        line.truncate(0);
        if (!appendHeaderLine(line, it.key(), it.value()))
            return NivraSerial();
        add(line);
        // The line starts with the name, which is ASCII.
        const int nameSize = it.key().size();
        callerContentType |= nameSize == 12 && qstrnicmp(line.constData(), "Content-Type", 12) == 0;
        callerExpect |= nameSize == 6 && qstrnicmp(line.constData(), "Expect", 6) == 0;
        ++t->sentHeaders;
    }
    const QString& contentType = request.getContentType();
    const NivraMethod method = request.getMethod();
    // The content type describes a body: a GET or DELETE without one goes out without it, as a
    // storage link signed for no content type expects.
    const bool carriesBody = method == NivraMethodPut || method == NivraMethodPost
        || (method == NivraMethodDelete && !request.getBody().isEmpty());
    line.truncate(0);
    line += "Content-Type: ";
    appendUtf8(line, contentType);
    if (holdsLineBreakOrNul(line.constData(), line.size()))
        return NivraSerial();
    if (!callerContentType && !contentType.isEmpty() && carriesBody) {
        add(line);
        ++t->sentHeaders;
    }
    // libcurl's own additions that would change the request: a form content type on POST,
    // and the 100-continue handshake on larger bodies.
    if (!callerContentType && contentType.isEmpty() && method == NivraMethodPost)
        add("Content-Type:");
    if (!callerExpect)
        add("Expect:");
    t->headerLines.link();

    const NivraSettings settings
        = request.getSettings() ? *request.getSettings() : NivraSettings::read();
    t->request = request;
    if (hasSent)
        t->request.setUrl(sentUrl);
    t->url = url;
    t->body = request.getBody();
    // The reply's copy of the request describes it and does not hold the body: the transfer's
    // own reference goes when it ends, and the caller decides when the last one goes.
    t->request.setProvider(NivraDataProvider());
    t->maxReplyBytes = std::min(settings.maxReplyBytes, kByteArrayLimit);
    t->stallMs = settings.transferTimeoutMs;

    // A handle of its own for every transfer: libcurl (7.88) keeps a pointer to the last field
    // of a handle's previous reply, and a reply that opens with a folded line is joined to that
    // freed field, so a reused handle lets a peer corrupt memory.
    CURL* easy = curl_easy_init();
    if (!easy)
        return NivraSerial();
    t->easy = easy;
    NivraTransfer* raw = t.get();
    curl_easy_setopt(easy, CURLOPT_PRIVATE, raw);
    curl_easy_setopt(easy, CURLOPT_CURLU, t->parsedUrl);
    // Links are signed over their path as written: no dot segment is squashed.
    curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    // The environment's proxies serve the outside world; this machine's own servers are never
    // reached through one, so plain http to loopback cannot leave the machine in the clear.
    if (loopback)
        curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // HTTP/2 would send the header names in lower case; callers expect them as given.
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t->errorBuffer);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t->headerLines.first());
    // A GET fetches a stored result (or the state of a job).
    if (method == NivraMethodGet)
        curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kBulkBufferSize);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, long(std::min<qint64>(t->stallMs, 3600000)));
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Private::onWrite);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, raw);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Private::onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, raw);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Private::onProgress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, raw);

    // The trust file serves TLS only; plain http to loopback never reads it.
    const bool secure = qstrnicmp(url.constData(), "https:", 6) == 0;
    const QString trustProblem = settings.caCertificates.isEmpty() || !secure
        ? QString()
        : trustFileProblem(settings.caCertificates);
    if (secure && trustProblem.isEmpty()) {
        t->trust.trust = &pool->trust();
        t->trust.extraFile = QFile::encodeName(settings.caCertificates);
        if (!t->trust.trust->apply(easy, &t->trust) && !settings.caCertificates.isEmpty())
            addTrustedCertificates(easy, settings.caCertificates);
    }

    const curl_off_t bodySize = curl_off_t(t->body.size());
    switch (method) {
    case NivraMethodGet:
        // A body on GET has no meaning to servers and is not sent.
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
        break;
    case NivraMethodPut:
        curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, bodySize);
        break;
    case NivraMethodPost:
        // Sent from the transfer's own reference: libcurl puts a small body in the same write
        // as the head (one TLS record, one segment) and rewinds it itself for a retry.
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, bodySize);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, t->body.constData());
        break;
    case NivraMethodDelete:
        if (!t->body.isEmpty()) {
            curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
            curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, bodySize);
        }
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "DELETE");
        break;
    default:
        return NivraSerial();
    }
    if (method == NivraMethodPut || method == NivraMethodDelete) {
        curl_easy_setopt(easy, CURLOPT_READFUNCTION, &Private::onRead);
        curl_easy_setopt(easy, CURLOPT_READDATA, raw);
        // A reused connection that turns out dead makes libcurl send the body again.
        curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, &Private::onSeek);
        curl_easy_setopt(easy, CURLOPT_SEEKDATA, raw);
    }

    t->serial = NivraSerial::next();
    t->sinceStart.start();
    t->sinceActivity.start();
    const NivraSerial serial = t->serial;
    if (!trustProblem.isEmpty()) {
        // Never handed to libcurl: it fails from the event loop, as a handshake would.
        const quint64 id = serial.id();
        transfers.emplace(id, std::move(t));
        QTimer::singleShot(0, q, [this, id, trustProblem] {
            const auto it = transfers.find(id);
            if (it == transfers.end())
                return; // aborted
            const ExchangeObserver observer = exchangeObserver();
            const NivraExchange exchange = observer ? describe(*it->second) : NivraExchange();
            report(take(id, NivraTlsError, trustProblem), observer, exchange);
        });
        return serial;
    }
    if (!pool->add(easy, this, t->serial.id(), origin))
        return NivraSerial();
    const qint64 stallMs = t->stallMs;
    transfers.emplace(serial.id(), std::move(t));
    armWatchdog(stallMs);
    return serial;
}

bool NivraManager::Private::abort(const NivraSerial& serial)
{
    const auto it = transfers.find(serial.id());
    if (it == transfers.end())
        return false;
    pool->remove(it->second->easy, it->first);
    transfers.erase(it);
    return true;
}

void NivraManager::Private::armWatchdog(qint64 ms)
{
    ms = std::max<qint64>(ms, 1);
    if (!watchdog.isActive() || watchdog.remainingTime() > ms)
        watchdog.start(int(std::min<qint64>(ms, std::numeric_limits<int>::max())));
}

void NivraManager::Private::started(quint64 id)
{
    const auto it = transfers.find(id);
    if (it != transfers.end())
        it->second->sinceActivity.start();
}

void NivraManager::Private::emitProgress(quint64 id)
{
    const auto it = transfers.find(id);
    if (it == transfers.end())
        return;
    NivraTransfer& t = *it->second;
    const bool upload = t.uploadMoved;
    const bool download = t.downloadMoved;
    t.uploadMoved = t.downloadMoved = false;
    if (!upload && !download)
        return;
    // Copied first: the first slot may abort the transfer or destroy the manager.
    const NivraReply reply(t.serial, t.request);
    const QString name = t.request.getName();
    const QString method = t.request.getMethodString();
    curl_off_t upSpeed = 0;
    curl_off_t downSpeed = 0;
    curl_easy_getinfo(t.easy, CURLINFO_SPEED_UPLOAD_T, &upSpeed);
    curl_easy_getinfo(t.easy, CURLINFO_SPEED_DOWNLOAD_T, &downSpeed);
    const qint64 upNow = t.uploadNow, upTotal = t.uploadTotal;
    const qint64 downNow = t.downloadNow, downTotal = t.downloadTotal;
    std::function<void(const NivraTransferProgress&)> observer;
    {
        ObserverSlot& slot = observerSlot();
        QMutexLocker lock(&slot.mutex);
        observer = slot.progressObserver;
    }
    QPointer<NivraManager> guard(q);
    if (upload) {
        if (observer)
            observer({ name, method, true, upNow, upTotal, double(upSpeed) });
        Q_EMIT q->uploadProgress(reply, double(upSpeed), upNow, upTotal);
    }
    if (download && guard && transfers.count(id)) {
        if (observer)
            observer({ name, method, false, downNow, downTotal, double(downSpeed) });
        Q_EMIT q->downloadProgress(reply, double(downSpeed), downNow, downTotal);
    }
}

void NivraManager::Private::finish(quint64 id, CURLcode result)
{
    const auto it = transfers.find(id);
    if (it == transfers.end())
        return; // aborted by an earlier slot
    NivraTransfer& t = *it->second;
    t.mapper.stop(); // before the body is handed over or dropped
    NivraError error = errorFor(result);
    QString text;
    if (t.headFault == NivraReplyHead::TooLarge) {
        error = NivraProtocolError;
        text = QStringLiteral("reply head over %1 lines or %2 bytes")
                   .arg(NivraReplyHead::kMaxLines)
                   .arg(NivraReplyHead::kMaxBytes);
    } else if (t.headFault == NivraReplyHead::LengthOverflow) {
        error = NivraProtocolError;
        text = QStringLiteral("reply Content-Length beyond 63 bits");
    } else if (t.outOfMemoryAt > 0) {
        error = NivraOutOfMemoryError;
        text = QStringLiteral("out of memory while receiving %1 bytes").arg(t.outOfMemoryAt);
        t.received = QByteArray();
    } else if (t.tooLarge) {
        error = NivraTooLargeError;
        text = QStringLiteral("reply body larger than %1 bytes").arg(t.maxReplyBytes);
        // What arrived is no body, only a prefix up to the limit that a reader would take for
        // one; and it may be most of the memory there is.
        t.received = QByteArray();
    } else if (!t.head.complete() && result == CURLE_OK) {
        // libcurl takes a close inside the head for the end of a bodiless reply.
        error = NivraReceiveError;
        text = QStringLiteral("connection closed inside the reply head");
    } else if (!t.head.complete() && result == CURLE_OUT_OF_MEMORY) {
        // libcurl's own limit on one line of a head, not memory running out.
        error = NivraProtocolError;
        text = QStringLiteral("reply head too large");
    } else if (!t.head.complete() && result == CURLE_BAD_FUNCTION_ARGUMENT) {
        // libcurl's store of the head refused a line (a folded line with no field before it).
        error = NivraProtocolError;
        text = QStringLiteral("reply head holds a line that is no field");
    } else if (error != NivraNoError) {
        text = QString::fromUtf8(t.errorBuffer[0] ? t.errorBuffer : curl_easy_strerror(result));
    }
    const ExchangeObserver observer = exchangeObserver();
    const NivraExchange exchange = observer ? describe(t) : NivraExchange();
    const NivraReply reply = take(id, error, text);
    report(reply, observer, exchange);
}

void NivraManager::Private::checkStalls()
{
    std::vector<quint64> stalled;
    qint64 next = std::numeric_limits<qint64>::max();
    for (const auto& entry : transfers) {
        // A transfer waiting for its turn at a busy server has not begun to stall.
        if (entry.second->easy && pool->isWaiting(entry.second->easy))
            entry.second->sinceActivity.start();
        const qint64 idle = entry.second->sinceActivity.elapsed();
        if (idle >= entry.second->stallMs)
            stalled.push_back(entry.first);
        else
            next = std::min(next, entry.second->stallMs - idle);
    }
    if (next != std::numeric_limits<qint64>::max())
        armWatchdog(next);
    QPointer<NivraManager> guard(q);
    for (const quint64 id : stalled) {
        const auto it = transfers.find(id);
        if (it == transfers.end())
            continue;
        const ExchangeObserver observer = exchangeObserver();
        const NivraExchange exchange = observer ? describe(*it->second) : NivraExchange();
        const NivraReply reply = take(id, NivraTimeoutError,
            QStringLiteral("no data moved for %1 ms").arg(it->second->stallMs));
        if (!report(reply, observer, exchange))
            return;
    }
}

NivraReply NivraManager::Private::take(quint64 id, NivraError error, const QString& text)
{
    const auto it = transfers.find(id);
    std::unique_ptr<NivraTransfer> t = std::move(it->second);
    t->mapper.stop();
    // The watchdog is left to fire (to no effect when nothing is under way): stopping it after
    // every reply and starting it for the next request cost two timer changes a request.
    transfers.erase(it);

    NivraReply reply(t->serial, t->request);
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    reply.setHTTPStatusCode(int(status));
    reply.setError(error, text);
    reply.setResponseHeaders(t->head.fields());
    // Shared, not copied: the transfer's buffer becomes the reply's body.
    reply.setData(t->received);
    reply.setElapsedMs(t->sinceStart.elapsed());
    pool->remove(t->easy, id);
    return reply;
}

NivraExchange NivraManager::Private::describe(const NivraTransfer& t) const
{
    NivraExchange e;
    e.name = t.request.getName();
    e.method = t.request.getMethodString();
    e.url = QString::fromUtf8(t.url);
    const curl_slist* header = t.headerLines.first();
    for (int i = 0; i < t.sentHeaders && header; ++i, header = header->next) {
        // "Name: value" or "Name;": a token never holds ':' or ';'.
        const char* line = header->data;
        const size_t nameSize = strcspn(line, ":;");
        const QString name = QString::fromUtf8(line, int(nameSize));
        const char* value = line[nameSize] == ':' ? line + nameSize + 2 : line + nameSize + 1;
        e.requestHeaders.append({ name,
            isRedactedHeader(name) ? QStringLiteral("<redacted>") : QString::fromUtf8(value) });
    }
    curl_off_t sent = 0;
    curl_off_t received = 0;
    curl_easy_getinfo(t.easy, CURLINFO_SIZE_UPLOAD_T, &sent);
    curl_easy_getinfo(t.easy, CURLINFO_SIZE_DOWNLOAD_T, &received);
    e.bytesSent = sent;
    e.bytesReceived = received;
    return e;
}

bool NivraManager::Private::report(
    const NivraReply& reply, const ExchangeObserver& observer, const NivraExchange& partial)
{
    if (observer) {
        NivraExchange exchange = partial;
        exchange.status = reply.getHTTPStatusCode();
        exchange.error = reply.getError();
        exchange.errorString = reply.getErrorString();
        exchange.elapsedMs = reply.getElapsedMs();
        observer(exchange);
    }
    QPointer<NivraManager> guard(q);
    Q_EMIT q->finished(reply);
    return !guard.isNull();
}

size_t NivraManager::Private::onWrite(char* data, size_t size, size_t count, void* userp)
{
    auto* t = static_cast<NivraTransfer*>(userp);
    const size_t bytes = size * count;
    // libcurl hands the same bytes over again when the transfer goes on.
    if (!t->pool->mayMove(t->easy))
        return CURL_WRITEFUNC_PAUSE;
    t->sinceActivity.restart();
    if (!t->reserved) {
        t->reserved = true;
        curl_off_t length = -1;
        curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        if (length > t->maxReplyBytes) {
            t->tooLarge = true;
            return 0;
        }
        if (length > 0 && !grow(t, length, [&] { t->received.reserve(int(length)); }))
            return 0;
        if (length >= NivraPageMapper::kMinBytes)
            t->mapper.start(const_cast<char*>(t->received.constData()), t->received.capacity());
    }
    if (qint64(t->received.size()) + qint64(bytes) > t->maxReplyBytes) {
        t->tooLarge = true;
        return 0; // ends the transfer with a write error, reported as too large
    }
    const qint64 total = qint64(t->received.size()) + qint64(bytes);
    // Growing may move the body: the mapper must not go on in memory that is no longer its.
    if (total > t->received.capacity())
        t->mapper.stop();
    // What the mapper has not reached yet, mapped here.
    t->mapped = std::max(t->mapped, t->mapper.mapped());
    prefault(t->received, total, &t->mapped);
    if (!grow(t, total, [&] { t->received.append(data, int(bytes)); }))
        return 0;
    t->mapper.arrived(total);
    t->pool->moved(qint64(bytes));
    return bytes;
}

size_t NivraManager::Private::onHeader(char* data, size_t size, size_t count, void* userp)
{
    auto* t = static_cast<NivraTransfer*>(userp);
    const size_t bytes = size * count;
    t->sinceActivity.restart();
    const NivraReplyHead::Verdict verdict = t->head.add(data, bytes);
    if (verdict == NivraReplyHead::Accepted)
        return bytes;
    t->headFault = verdict;
    return 0; // ends the transfer with a write error, reported as the fault
}

size_t NivraManager::Private::onRead(char* buffer, size_t size, size_t count, void* userp)
{
    auto* t = static_cast<NivraTransfer*>(userp);
    const qint64 left = qint64(t->body.size()) - t->bodyOffset;
    const size_t bytes = size_t(std::min<qint64>(left, qint64(size * count)));
    if (bytes > 0 && !t->pool->mayMove(t->easy))
        return CURL_READFUNC_PAUSE;
    if (bytes > 0) {
        memcpy(buffer, t->body.constData() + t->bodyOffset, bytes);
        t->bodyOffset += qint64(bytes);
        t->sinceActivity.restart();
        t->pool->moved(qint64(bytes));
    }
    return bytes;
}

int NivraManager::Private::onSeek(void* userp, curl_off_t offset, int origin)
{
    auto* t = static_cast<NivraTransfer*>(userp);
    if (origin != SEEK_SET || offset < 0 || offset > curl_off_t(t->body.size()))
        return CURL_SEEKFUNC_CANTSEEK;
    t->bodyOffset = qint64(offset);
    return CURL_SEEKFUNC_OK;
}

int NivraManager::Private::onProgress(
    void* userp, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow)
{
    // Only noted here: signals go out after libcurl returns, where slots may call back in.
    auto* t = static_cast<NivraTransfer*>(userp);
    if (ulnow != t->uploadNow) {
        t->uploadMoved = true;
        t->sinceActivity.restart();
    }
    if (dlnow != t->downloadNow) {
        t->downloadMoved = true;
        t->sinceActivity.restart();
    }
    t->uploadNow = ulnow;
    t->uploadTotal = ultotal;
    t->downloadNow = dlnow;
    t->downloadTotal = dltotal;
    return 0;
}

NivraManager::NivraManager(QObject* parent) : QObject(parent), d(new Private(this)) { }

NivraManager::~NivraManager()
{
    d.reset();
}

NivraSerial NivraManager::request(const NivraRequest& request)
{
    return d->start(request);
}

bool NivraManager::abort(const NivraSerial& serial)
{
    return d->abort(serial);
}

int NivraManager::activeCount() const
{
    return int(d->transfers.size());
}

void NivraManager::setExchangeObserver(std::function<void(const NivraExchange&)> observer)
{
    ObserverSlot& slot = observerSlot();
    QMutexLocker lock(&slot.mutex);
    slot.observer = std::move(observer);
}

void NivraManager::setProgressObserver(std::function<void(const NivraTransferProgress&)> observer)
{
    ObserverSlot& slot = observerSlot();
    QMutexLocker lock(&slot.mutex);
    slot.progressObserver = std::move(observer);
}
