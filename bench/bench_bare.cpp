// The floor for the plug-in's CPU per job: a translation job written directly on libcurl, with
// nothing between the job and the wire. It sends what the plug-in sends (the same requests,
// headers and bodies, signed with HMAC-SHA1 the same way) over one easy handle, so each origin's
// HTTPS connection and TLS session are opened once and reused; it parses the replies only as far
// as the job needs them and keeps the result in memory, as the plug-in does. Like a service of
// the plug-in it asks for a token once and keeps it, so after the first job a job is seven
// requests: upload link, upload, commit, a query per step, download; with --token-per-job it
// asks at every job, as a new service per job does (eight requests). With --handle-per-transfer
// every request gets an easy handle of its own, run on one multi handle that keeps the
// connections between them (as nivra does), as a client on this libcurl must do to be safe from
// a reply that opens with a folded header line (the floor for such a client; see
// docs/testing.md). curl_easy_perform would make a multi handle, its connection cache and its
// wake-up socket pair afresh for every new easy handle, which no careful client pays.
//   bench_bare --jobs N [--bytes B] [--token-per-job] [--handle-per-transfer]
// Reads the cloud's address, the key pair and the CA file from the plug-in's own settings
// ($XDG_CONFIG_HOME/mavlite/plugins.ini and common.ini). A warm-up job first, then N jobs,
// each with a document of its own; prints the process's CPU time per job (user + system) and
// the wall time per job, like bench_host cpu.
//   bench_bare --download URL
// The floor for a download kept in memory, as the plug-in keeps a result: one GET into a
// buffer of the announced length (plain http, through a 256 KiB receive buffer: one transfer
// allocates it once); prints the bytes received.

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

double clockMs(clockid_t clock)
{
    timespec t {};
    clock_gettime(clock, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

// key=value lines of one [group] of an INI file.
std::map<std::string, std::string> iniGroup(const std::string& path, const std::string& group)
{
    std::map<std::string, std::string> values;
    std::ifstream in(path);
    std::string line;
    bool inGroup = false;
    while (std::getline(in, line)) {
        if (!line.empty() && line[0] == '[') {
            inGroup = line == "[" + group + "]";
        } else if (inGroup) {
            const size_t eq = line.find('=');
            if (eq != std::string::npos) {
                values[line.substr(0, eq)] = line.substr(eq + 1);
            }
        }
    }
    return values;
}

// The string value of "name" in a JSON text, for the flat objects the cloud answers with;
// searched from `from` on. Empty when absent.
std::string jsonString(const std::string& text, const char* name, size_t from = 0)
{
    const std::string key = std::string("\"") + name + "\"";
    size_t at = text.find(key, from);
    if (at == std::string::npos) {
        return {};
    }
    at = text.find(':', at + key.size());
    at = text.find('"', at);
    const size_t end = text.find('"', at + 1);
    if (at == std::string::npos || end == std::string::npos) {
        return {};
    }
    return text.substr(at + 1, end - at - 1);
}

long jsonInteger(const std::string& text, const char* name)
{
    const std::string key = std::string("\"") + name + "\"";
    const size_t at = text.find(key);
    if (at == std::string::npos) {
        return -1;
    }
    return std::strtol(text.c_str() + text.find(':', at) + 1, nullptr, 10);
}

std::string hex(const unsigned char* bytes, size_t size)
{
    static const char digits[] = "0123456789abcdef";
    std::string out(size * 2, '0');
    for (size_t i = 0; i < size; ++i) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 15];
    }
    return out;
}

class Client
{
public:
    Client(std::string origin, std::string accessKeyId, std::string secret, std::string ca)
        : m_origin(std::move(origin))
        , m_accessKeyId(std::move(accessKeyId))
        , m_secret(std::move(secret))
        , m_ca(std::move(ca))
    {
        m_share = curl_share_init();
        curl_share_setopt(m_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
        curl_share_setopt(m_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        newHandle();
    }
    ~Client()
    {
        if (m_multi && m_easy) {
            curl_multi_remove_handle(m_multi, m_easy);
        }
        curl_easy_cleanup(m_easy);
        if (m_multi) {
            curl_multi_cleanup(m_multi);
        }
        curl_share_cleanup(m_share);
    }

    // One job to its result; false, with the reason on standard error, when a step failed.
    bool runJob(const std::string& document, const std::string& name)
    {
        const std::string session = "cookie: ravu_sid=bench-bare";
        // The token is kept for the next jobs, as a service of the plug-in keeps it.
        if (m_token.empty() || m_tokenPerJob) {
            if (!api("GET", "/api/v1/token", {}, { session }, {}) || code() != 0) {
                return fail("token");
            }
            m_token = "token: " + jsonString(m_reply, "token");
        }
        const std::string& token = m_token;

        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int digestSize = 0;
        EVP_Digest(document.data(), document.size(), digest, &digestSize, EVP_md5(), nullptr);
        const std::string link = "{\n    \"md5\": \"" + hex(digest, digestSize)
            + "\",\n    \"name\": \"" + name
            + "\",\n    \"size\": " + std::to_string(document.size()) + "\n}\n";
        if (!api("POST", "/api/v2/storage/nyo/upload/link", {}, { token, session }, link)
            || code() != 0) {
            return fail("upload link");
        }
        const std::string fileId = jsonString(m_reply, "file_id");
        const std::string url = jsonString(m_reply, "url");
        if (!url.empty()) {
            const size_t headers = m_reply.find("\"upload_req_header\"");
            std::vector<std::string> storage;
            for (const char* header : { "Content-Type", "x-amz-acl", "x-amz-content-maxlength",
                     "x-amz-server-side-encryption" }) {
                storage.push_back(
                    std::string(header) + ": " + jsonString(m_reply, header, headers));
            }
            storage.push_back("Expect:");
            if (!transfer("PUT", unescape(url), storage, document) || m_status != 200) {
                return fail("upload");
            }
        }

        const std::string commit
            = "{\"ext_info\":{\"etype\":\"translate-cloud-text\",\"transtype\":\"EC\"},"
              "\"files\":[{\"file_id\":\""
            + fileId + "\"}]}";
        if (!api("POST", "/api/v1/business/translate/ai_fulltext/commit", {}, { token }, commit)
            || code() != 0) {
            return fail("commit");
        }
        const std::string jobId = jsonString(m_reply, "job_id");
        for (;;) {
            if (!api("GET", "/api/v1/query", "?job_id=" + jobId, { token }, {}) || code() != 0
                || jsonInteger(m_reply, "err_code") != 0) {
                return fail("query");
            }
            if (jsonInteger(m_reply, "progress") == 100) {
                break;
            }
            const long pause = jsonInteger(m_reply, "sleep_time");
            if (pause > 0) {
                timespec wait { pause, 0 };
                nanosleep(&wait, nullptr);
            }
        }
        const std::string result = unescape(jsonString(m_reply, "url", m_reply.find("\"trans\"")));
        if (!transfer("GET", result, {}, {}) || m_status != 200) {
            return fail("download");
        }
        m_result.swap(m_reply);
        return true;
    }

    size_t resultBytes() const { return m_result.size(); }
    // A token asked for at every job, as a new service of the plug-in asks for one.
    void setTokenPerJob(bool perJob) { m_tokenPerJob = perJob; }
    void setHandlePerTransfer(bool perTransfer) { m_handlePerTransfer = perTransfer; }

private:
    bool fail(const char* step)
    {
        std::fprintf(
            stderr, "bench_bare: %s failed: HTTP %ld, %.200s\n", step, m_status, m_reply.c_str());
        return false;
    }

    long code() const { return jsonInteger(m_reply, "code"); }

    // JSON's escaped slashes in the links.
    static std::string unescape(std::string text)
    {
        size_t at;
        while ((at = text.find("\\/")) != std::string::npos) {
            text.erase(at, 1);
        }
        return text;
    }

    // A request of the services: the plug-in's common headers, signed over the path.
    bool api(const char* method, const std::string& path, const std::string& query,
        const std::vector<std::string>& extra, const std::string& body)
    {
        char date[64];
        const time_t now = time(nullptr);
        tm utc {};
        gmtime_r(&now, &utc);
        static const char* const days[] = { "Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat" };
        static const char* const months[] = { "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul",
            "Aug", "Sep", "Oct", "Nov", "Dec" };
        std::snprintf(date, sizeof date, "%s,%02d %s %04d %02d:%02d:%02d GMT", days[utc.tm_wday],
            utc.tm_mday, months[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min,
            utc.tm_sec);
        std::string signed_
            = std::string(method) + '&' + path + '&' + date + "&application/json&ravu-pc";
        for (char& c : signed_) {
            c = char(std::tolower(static_cast<unsigned char>(c)));
        }
        unsigned char mac[EVP_MAX_MD_SIZE];
        unsigned int macSize = 0;
        HMAC(EVP_sha1(), m_secret.data(), int(m_secret.size()),
            reinterpret_cast<const unsigned char*>(signed_.data()), signed_.size(), mac, &macSize);
        const std::string macHex = hex(mac, macSize);
        unsigned char base64[128];
        EVP_EncodeBlock(
            base64, reinterpret_cast<const unsigned char*>(macHex.data()), int(macHex.size()));

        std::vector<std::string> headers { "Client-Type: ravu-pc", "Client-Ver: 1.0.0",
            "Client-Chan: 00000.00000000", "Client-Lang: zh-cn", std::string("Date: ") + date,
            "Authorization: RAVU:" + m_accessKeyId + ':' + reinterpret_cast<char*>(base64),
            "Content-Type: application/json", "Expect:" };
        headers.insert(headers.end(), extra.begin(), extra.end());
        return transfer(method, m_origin + path + query, headers, body);
    }

    bool transfer(const char* method, const std::string& url,
        const std::vector<std::string>& headers, const std::string& body)
    {
        if (m_handlePerTransfer) {
            if (m_multi) {
                curl_multi_remove_handle(m_multi, m_easy);
            } else {
                m_multi = curl_multi_init();
            }
            curl_easy_cleanup(m_easy);
            newHandle(false);
        }
        curl_slist* list = nullptr;
        for (const std::string& header : headers) {
            list = curl_slist_append(list, header.c_str());
        }
        m_reply.clear();
        m_status = 0;
        curl_easy_setopt(m_easy, CURLOPT_URL, url.c_str());
        curl_easy_setopt(m_easy, CURLOPT_HTTPHEADER, list);
        curl_easy_setopt(m_easy, CURLOPT_CUSTOMREQUEST, nullptr);
        if (std::strcmp(method, "GET") == 0) {
            curl_easy_setopt(m_easy, CURLOPT_HTTPGET, 1L);
        } else if (std::strcmp(method, "POST") == 0) {
            curl_easy_setopt(m_easy, CURLOPT_POST, 1L);
            curl_easy_setopt(m_easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
            curl_easy_setopt(m_easy, CURLOPT_POSTFIELDS, body.data());
        } else {
            m_body = &body;
            m_sent = 0;
            curl_easy_setopt(m_easy, CURLOPT_UPLOAD, 1L);
            curl_easy_setopt(m_easy, CURLOPT_INFILESIZE_LARGE, curl_off_t(body.size()));
        }
        const CURLcode result = m_handlePerTransfer ? performOnMulti() : curl_easy_perform(m_easy);
        curl_easy_getinfo(m_easy, CURLINFO_RESPONSE_CODE, &m_status);
        curl_easy_setopt(m_easy, CURLOPT_HTTPHEADER, nullptr);
        curl_slist_free_all(list);
        if (result != CURLE_OK) {
            std::fprintf(
                stderr, "bench_bare: %s %s: %s\n", method, url.c_str(), curl_easy_strerror(result));
            return false;
        }
        return true;
    }

    // The transfer of m_easy on the multi handle, to its end; the handle stays added until the
    // next transfer replaces it.
    CURLcode performOnMulti()
    {
        if (curl_multi_add_handle(m_multi, m_easy) != CURLM_OK) {
            return CURLE_FAILED_INIT;
        }
        int running = 1;
        while (running) {
            if (curl_multi_perform(m_multi, &running) != CURLM_OK) {
                return CURLE_FAILED_INIT;
            }
            if (running && curl_multi_poll(m_multi, nullptr, 0, 1000, nullptr) != CURLM_OK) {
                return CURLE_FAILED_INIT;
            }
        }
        CURLcode result = CURLE_FAILED_INIT;
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(m_multi, &left)) {
            if (message->msg == CURLMSG_DONE && message->easy_handle == m_easy) {
                result = message->data.result;
            }
        }
        return result;
    }

    // shared: the connections and DNS answers kept in m_share (one handle for all transfers);
    // else the multi handle keeps them.
    void newHandle(bool shared = true)
    {
        m_easy = curl_easy_init();
        if (shared) {
            curl_easy_setopt(m_easy, CURLOPT_SHARE, m_share);
        }
        curl_easy_setopt(m_easy, CURLOPT_CAINFO, m_ca.c_str());
        curl_easy_setopt(m_easy, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
        curl_easy_setopt(m_easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(m_easy, CURLOPT_PROXY, "");
        curl_easy_setopt(m_easy, CURLOPT_WRITEFUNCTION, &Client::onWrite);
        curl_easy_setopt(m_easy, CURLOPT_WRITEDATA, &m_reply);
        curl_easy_setopt(m_easy, CURLOPT_READFUNCTION, &Client::onRead);
        curl_easy_setopt(m_easy, CURLOPT_READDATA, this);
    }

    static size_t onWrite(char* data, size_t, size_t size, void* reply)
    {
        static_cast<std::string*>(reply)->append(data, size);
        return size;
    }

    static size_t onRead(char* buffer, size_t, size_t size, void* self)
    {
        Client* client = static_cast<Client*>(self);
        const size_t n = std::min(size, client->m_body->size() - client->m_sent);
        std::memcpy(buffer, client->m_body->data() + client->m_sent, n);
        client->m_sent += n;
        return n;
    }

    CURL* m_easy = nullptr;
    CURLM* m_multi = nullptr; // with a handle per transfer
    CURLSH* m_share = nullptr;
    std::string m_origin;
    std::string m_accessKeyId;
    std::string m_secret;
    std::string m_ca;
    std::string m_token;
    bool m_tokenPerJob = false;
    bool m_handlePerTransfer = false;
    std::string m_reply;
    std::string m_result;
    long m_status = 0;
    const std::string* m_body = nullptr;
    size_t m_sent = 0;
};

// A document no earlier job sent: the cloud skips the upload of bytes it already stores.
std::string uniqueDocument(size_t bytes)
{
    std::string document(bytes, 'a');
    unsigned char stamp[8];
    RAND_bytes(stamp, sizeof stamp);
    const std::string prefix = hex(stamp, sizeof stamp) + '\n';
    document.replace(0, std::min(prefix.size(), bytes), prefix.substr(0, bytes));
    return document;
}

} // namespace

// The bytes of a download, in memory.
struct Received
{
    CURL* easy = nullptr;
    char* data = nullptr;
    size_t size = 0;
    size_t capacity = 0;
};

size_t keep(char* data, size_t size, size_t count, void* userp)
{
    auto* r = static_cast<Received*>(userp);
    const size_t bytes = size * count;
    if (!r->data) {
        curl_off_t length = -1;
        curl_easy_getinfo(r->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        r->capacity = length > 0 ? size_t(length) : bytes;
        r->data = static_cast<char*>(std::malloc(r->capacity));
    }
    if (r->size + bytes > r->capacity) {
        r->capacity = std::max(r->capacity * 2, r->size + bytes);
        r->data = static_cast<char*>(std::realloc(r->data, r->capacity));
    }
    if (!r->data) {
        return 0;
    }
    std::memcpy(r->data + r->size, data, bytes);
    r->size += bytes;
    return bytes;
}

int download(const char* url)
{
    curl_global_init(CURL_GLOBAL_DEFAULT);
    Received received;
    received.easy = curl_easy_init();
    curl_easy_setopt(received.easy, CURLOPT_URL, url);
    curl_easy_setopt(received.easy, CURLOPT_PROXY, "");
    curl_easy_setopt(received.easy, CURLOPT_BUFFERSIZE, 256L * 1024);
    curl_easy_setopt(received.easy, CURLOPT_WRITEFUNCTION, &keep);
    curl_easy_setopt(received.easy, CURLOPT_WRITEDATA, &received);
    const CURLcode result = curl_easy_perform(received.easy);
    long status = 0;
    curl_easy_getinfo(received.easy, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(received.easy);
    std::free(received.data);
    if (result != CURLE_OK || status != 200) {
        std::fprintf(stderr, "bench_bare: download failed: %s, HTTP %ld\n",
            curl_easy_strerror(result), status);
        return 1;
    }
    std::printf("bytes=%zu\n", received.size);
    return 0;
}

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--download") == 0) {
        return download(argv[2]);
    }
    int jobs = 200;
    size_t bytes = 1024;
    bool tokenPerJob = false;
    bool handlePerTransfer = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--token-per-job") == 0) {
            tokenPerJob = true;
        } else if (std::strcmp(argv[i], "--handle-per-transfer") == 0) {
            handlePerTransfer = true;
        } else if (i + 1 < argc && std::strcmp(argv[i], "--jobs") == 0) {
            jobs = std::max(1, std::atoi(argv[++i]));
        } else if (i + 1 < argc && std::strcmp(argv[i], "--bytes") == 0) {
            bytes = std::max<size_t>(1, std::strtoull(argv[++i], nullptr, 10));
        }
    }
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (!config) {
        std::fprintf(stderr, "bench_bare: XDG_CONFIG_HOME is not set\n");
        return 2;
    }
    auto plugins = iniGroup(std::string(config) + "/mavlite/plugins.ini", "taviservice");
    auto common = iniGroup(std::string(config) + "/mavlite/common.ini", "nivra");
    std::string origin = plugins["baseUrl"];
    while (!origin.empty() && origin.back() == '/') {
        origin.pop_back();
    }
    if (origin.empty() || plugins["accessKeyId"].empty() || common["caCertificates"].empty()) {
        std::fprintf(stderr, "bench_bare: the settings name no cloud, key pair or CA file\n");
        return 2;
    }
    curl_global_init(CURL_GLOBAL_DEFAULT);
    std::vector<std::string> documents;
    for (int i = 0; i <= jobs; ++i) {
        documents.push_back(uniqueDocument(bytes));
    }
    Client client(origin, plugins["accessKeyId"], plugins["secretKey"], common["caCertificates"]);
    client.setTokenPerJob(tokenPerJob);
    client.setHandlePerTransfer(handlePerTransfer);
    if (!client.runJob(documents[0], "bench-0.txt")) {
        return 1;
    }
    const double wall0 = clockMs(CLOCK_MONOTONIC);
    const double cpu0 = clockMs(CLOCK_PROCESS_CPUTIME_ID);
    for (int i = 1; i <= jobs; ++i) {
        if (!client.runJob(documents[size_t(i)], "bench-" + std::to_string(i) + ".txt")) {
            return 1;
        }
    }
    const double cpu = clockMs(CLOCK_PROCESS_CPUTIME_ID) - cpu0;
    const double wall = clockMs(CLOCK_MONOTONIC) - wall0;
    std::printf("cpu_ms_per_job=%.3f wall_ms_per_job=%.3f jobs=%d result_bytes=%zu\n", cpu / jobs,
        wall / jobs, jobs, client.resultBytes());
    curl_global_cleanup();
    return 0;
}
