// Micro benchmarks of the request layer: signing, the MD5 of a large document on its way
// into the upload-link request, parsing a query reply and building each request. Every
// figure is printed beside a baseline that does the same work directly with Qt or OpenSSL.

#include "benchreporter.h"

#include "request/krequesttavimanager.h"
#include "request/requestsigning.h"
#include "request/slicedmd5.h"

#include <kpluginssettings.h>
#include <nivramanager.h>
#include <nivrareply.h>
#include <nivrarequest.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageAuthenticationCode>
#include <QTemporaryDir>

#include <openssl/evp.h>

#include <memory>

namespace {

// 67,108,864 bytes, the size behind the 64MB in the benchmark names.
const int kDocumentBytes = 64 * 1024 * 1024;
// Used both for the direct HMAC and in the written settings, so the compared figures sign with the
// same key.
const QByteArray kSecret = "bench-secret-key-0123456789abcdef";
// Nothing listens here; every request is aborted before the event loop could send it.
const QString kBaseUrl = QStringLiteral("http://127.0.0.1:9");

// Builds the large document at the first call and keeps it for the process. The benchmarks call it
// ahead of their timed loops, so filling it is not measured, and they hash identical bytes.
const QByteArray& document()
{
    static const QByteArray bytes = [] {
        QByteArray data(kDocumentBytes, Qt::Uninitialized);
        // Unsigned arithmetic wraps at 32 bits and the top byte is kept: i = 0 gives 0x00, i = 1
        // gives 0x9E, i = 2 gives 0x3C. The content is the same in each run, and the loop writes
        // each byte of the uninitialized buffer.
        for (int i = 0; i < data.size(); ++i) {
            data[i] = char((i * 2654435761u) >> 24);
        }
        return data;
    }();
    return bytes;
}

// The reply of a finished job, with progress 100 and a single file. The direct parse and the
// handler benchmark both use it, so they differ in the work done and not in the input.
QByteArray queryReplyBody()
{
    const QJsonObject trans { { "url", "https://127.0.0.1:1/storage/result?sig=abc&exp=1" } };
    const QJsonObject ocr { { "url", "https://127.0.0.1:1/storage/ocr?sig=def&exp=1" } };
    const QJsonObject extInfo { { "trans", trans }, { "ocr", ocr }, { "transtype", "EC" } };
    const QJsonObject file { { "ext_info", extInfo }, { "file_id", "f-0001" } };
    const QJsonObject data { { "progress", 100 }, { "err_code", 0 }, { "sleep_time", 1 },
        { "files", QJsonArray { file } } };
    return QJsonDocument(QJsonObject { { "code", 0 }, { "msg", "ok" }, { "data", data } })
        .toJson(QJsonDocument::Compact);
}

// Exposes the reply handlers, and gets a token the way a token reply would give it.
class BenchRequestManager : public KRequestTaviManager
{
public:
    // Feeds a made-up successful token reply straight to the base class's handler, so a manager is
    // ready for the later requests without any network traffic.
    BenchRequestManager() : KRequestTaviManager(nullptr)
    {
        setCallerId(QStringLiteral("bench"));
        setCallerTag(QStringLiteral("bench"));
        setSessionId(QStringLiteral("bench-session"));
        NivraReply reply { NivraSerial(), NivraRequest() };
        reply.setHTTPStatusCode(200);
        reply.setData(R"({"code":0,"data":{"token":"bench-token"}})");
        onGetTokenFinished(reply);
    }
    using KRequestTaviManager::onQueryFinished;
};

void writeSettings()
{
    KPluginsSettings settings;
    settings.beginGroup(QStringLiteral("taviservice"));
    settings.setValue(QStringLiteral("baseUrl"), kBaseUrl);
    settings.setValue(QStringLiteral("accessKeyId"), QStringLiteral("bench-access"));
    settings.setValue(QStringLiteral("secretKey"), QString::fromLatin1(kSecret));
}

// Baseline for the signing benchmarks. The base64 step encodes the hex text, not the raw digest:
// 20 bytes become 40 hex characters and then 56 base64 characters.
void BM_HmacSha1Direct(benchmark::State& state)
{
    const QByteArray message = "post&/api/v2/storage/nyo/upload/link&tue,05 mar 2024 08:09:10 "
                               "gmt&application/json&ravu-pc";
    for (auto _ : state) {
        const QByteArray digest
            = QMessageAuthenticationCode::hash(message, kSecret, QCryptographicHash::Sha1);
        QString text = QString::fromLatin1(digest.toHex().toBase64());
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_HmacSha1Direct);

// Message and key must stay equal to those in BM_HmacSha1Direct, or the comparison no longer shows
// the helper's own cost.
void BM_HmacSha1Base64(benchmark::State& state)
{
    const QByteArray message = "post&/api/v2/storage/nyo/upload/link&tue,05 mar 2024 08:09:10 "
                               "gmt&application/json&ravu-pc";
    for (auto _ : state) {
        QString text = hmacSha1Base64(kSecret, message);
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_HmacSha1Base64);

void BM_MakeSignature(benchmark::State& state)
{
    BenchRequestManager manager;
    const QString secret = QString::fromLatin1(kSecret);
    // requestDate() is called inside the loop, so making the date counts towards the figure, while
    // converting the secret is done once outside it.
    for (auto _ : state) {
        QString text = manager.makeSignature(QStringLiteral("post"),
            QStringLiteral("/api/v2/storage/nyo/upload/link"), requestDate(), secret);
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_MakeSignature);

void BM_Md5OpenSsl64MB(benchmark::State& state)
{
    const QByteArray& data = document();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    for (auto _ : state) {
        EVP_Digest(data.constData(), size_t(data.size()), digest, &length, EVP_md5(), nullptr);
        benchmark::DoNotOptimize(digest);
    }
    // Total bytes over the whole run, from which the library derives a throughput: 10 iterations
    // count as 671,088,640 bytes.
    state.SetBytesProcessed(state.iterations() * data.size());
}
BENCHMARK(BM_Md5OpenSsl64MB)->Unit(benchmark::kMillisecond);

void BM_Md5Qt64MB(benchmark::State& state)
{
    const QByteArray& data = document();
    for (auto _ : state) {
        // The hex conversion is timed too, but it handles just 16 bytes against 64 MB of hashing.
        QByteArray hex = QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex();
        benchmark::DoNotOptimize(hex);
    }
    state.SetBytesProcessed(state.iterations() * data.size());
}
BENCHMARK(BM_Md5Qt64MB)->Unit(benchmark::kMillisecond);

// What a translation job runs before its upload-link request: the digest a slice per pass of
// the event loop.
void BM_Md5Sliced64MB(benchmark::State& state)
{
    const QByteArray& data = document();
    SlicedMd5 hasher;
    QString md5;
    QObject::connect(
        &hasher, &SlicedMd5::finished, [&md5](const QString& digest) { md5 = digest; });
    for (auto _ : state) {
        // The empty string marks a digest still to come. Without the clear, the previous
        // iteration's digest would end the wait below at once and the hash would go untimed.
        md5.clear();
        hasher.start(data);
        // The slices advance as events are processed, so this loop has to drive them; the time
        // includes the event loop's own passes.
        while (md5.isEmpty()) {
            QCoreApplication::processEvents();
        }
        benchmark::DoNotOptimize(md5);
    }
    state.SetBytesProcessed(state.iterations() * data.size());
}
BENCHMARK(BM_Md5Sliced64MB)->Unit(benchmark::kMillisecond);

// The upload-link request hashes the whole document before it signs and sends; this is
// that whole call for a 64 MB document, request set-up included.
void BM_UploadLinkV2Md5Path64MB(benchmark::State& state)
{
    BenchRequestManager manager;
    // QByteArray shares its data, so the struct refers to the same 64 MB rather than holding a
    // second copy.
    UploadFile file { document(), document().size(), QStringLiteral("bench.docx") };
    for (auto _ : state) {
        const NivraSerial serial = manager.uploadLinkV2(file);
        if (!serial.isValid()) {
            // SkipWithError marks the run as failed but does not leave the loop, hence the break.
            state.SkipWithError("uploadLinkV2 refused");
            break;
        }
        manager.abortRequest(serial);
    }
    state.SetBytesProcessed(state.iterations() * file.data.size());
}
BENCHMARK(BM_UploadLinkV2Md5Path64MB)->Unit(benchmark::kMillisecond);

void BM_ParseJsonDirect(benchmark::State& state)
{
    // Built before the loop, so parsing alone is timed.
    const QByteArray body = queryReplyBody();
    for (auto _ : state) {
        QJsonDocument document = QJsonDocument::fromJson(body);
        benchmark::DoNotOptimize(document);
    }
}
BENCHMARK(BM_ParseJsonDirect);

// Calls the reply handler directly with a prepared reply, so the figure covers what the manager
// does with a query reply and no transfer. The connected slot makes the signal reach a real
// receiver, as it would in a job.
void BM_ParseQueryReply(benchmark::State& state)
{
    BenchRequestManager manager;
    int replies = 0;
    QObject::connect(&manager, &KRequestTaviManager::sigQuery,
        [&replies](const NivraSerial&, const ST_ReplayData&) { ++replies; });
    NivraReply reply { NivraSerial(), NivraRequest() };
    reply.setHTTPStatusCode(200);
    reply.setData(queryReplyBody());
    for (auto _ : state) {
        manager.onQueryFinished(reply);
    }
    benchmark::DoNotOptimize(replies);
}
BENCHMARK(BM_ParseQueryReply);

// The bare cost of handing a request to the HTTP library: the baseline of building one.
void BM_BareNivraRequest(benchmark::State& state)
{
    NivraManager network;
    // Made once outside the loop: the baseline covers handing over and aborting, while the build
    // benchmarks also pay for putting their request together.
    const NivraRequest request(QStringLiteral("bench"), QStringLiteral("bench"),
        QStringLiteral("bare"), QUrl(kBaseUrl + "/api/v1/query"), NivraMethodGet,
        QStringLiteral("application/json"), QString(), {}, {}, PriorityNormal);
    for (auto _ : state) {
        const NivraSerial serial = network.request(request);
        network.abort(serial);
    }
}
BENCHMARK(BM_BareNivraRequest);

// Shared loop of the BM_Build benchmarks. send makes one request on the manager it is given and
// returns its serial; an invalid serial ends the run as failed. The abort is inside the timed
// part, as it is in the baseline.
template <typename Send> void buildRequest(benchmark::State& state, Send send)
{
    // A fresh manager now and then: aborted entries stay on the pending list by design.
    std::unique_ptr<BenchRequestManager> manager(new BenchRequestManager);
    int sent = 0;
    for (auto _ : state) {
        const NivraSerial serial = send(*manager);
        if (!serial.isValid()) {
            state.SkipWithError("request refused");
            break;
        }
        manager->abortRequest(serial);
        // After requests 10000, 20000 and so on the manager is replaced with the clock paused, so
        // neither its destruction nor the new one's token set-up enters the figure.
        if (++sent % 10000 == 0) {
            state.PauseTiming();
            manager.reset(new BenchRequestManager);
            state.ResumeTiming();
        }
    }
}

void BM_BuildGetToken(benchmark::State& state)
{
    buildRequest(state, [](KRequestTaviManager& m) { return m.getToken(); });
}
BENCHMARK(BM_BuildGetToken);

void BM_BuildUploadLinkV2(benchmark::State& state)
{
    // A 1 KiB document keeps hashing small, so this shows the cost of building the request, unlike
    // the 64 MB benchmark of the same call. The size field has to match the data.
    const UploadFile file { QByteArray(1024, 'x'), 1024, QStringLiteral("small.txt") };
    buildRequest(state, [&file](KRequestTaviManager& m) { return m.uploadLinkV2(file); });
}
BENCHMARK(BM_BuildUploadLinkV2);

void BM_BuildUpload(benchmark::State& state)
{
    const QByteArray data(1024, 'x');
    // Headers in the form of a JSON object, as an upload-link reply supplies them.
    const QJsonObject headers { { "Content-Type", "application/octet-stream" },
        { "x-amz-acl", "private" } };
    buildRequest(state, [&](KRequestTaviManager& m) {
        return m.upload(kBaseUrl + "/storage/put/f-1?sig=abc", headers, data);
    });
}
BENCHMARK(BM_BuildUpload);

void BM_BuildCommit(benchmark::State& state)
{
    // The same three options as bench_links commits.
    const QVariantMap options { { "fileId", "f-0001" }, { "transType", 1 }, { "isText", true } };
    buildRequest(state, [&options](KRequestTaviManager& m) { return m.commit(options); });
}
BENCHMARK(BM_BuildCommit);

void BM_BuildQuery(benchmark::State& state)
{
    buildRequest(state, [](KRequestTaviManager& m) { return m.query(QStringLiteral("job 1")); });
}
BENCHMARK(BM_BuildQuery);

void BM_BuildCancel(benchmark::State& state)
{
    buildRequest(state, [](KRequestTaviManager& m) { return m.cancel(QStringLiteral("job 1")); });
}
BENCHMARK(BM_BuildCancel);

void BM_BuildDownload(benchmark::State& state)
{
    buildRequest(state, [](KRequestTaviManager& m) {
        return m.download(kBaseUrl + "/storage/result/f-1?sig=abc");
    });
}
BENCHMARK(BM_BuildDownload);

} // namespace

int main(int argc, char** argv)
{
    QTemporaryDir config;
    // Must come before the settings are written or read, so that they land in the temporary
    // directory and the user's own configuration is left alone. The directory is removed when main
    // returns.
    qputenv("XDG_CONFIG_HOME", config.path().toLocal8Bit());
    QCoreApplication app(argc, argv);
    // Runs before any benchmark creates a manager, so the base address and keys are in place by
    // then.
    writeSettings();

    // Takes the library's own options out of argc and argv.
    benchmark::Initialize(&argc, argv);
    // Each pair names a benchmark and then its baseline, spelled as registered; renaming a
    // function means changing it here too. BM_UploadLinkV2Md5Path64MB appears twice, to be set
    // against both Qt's and OpenSSL's MD5.
    BenchReporter reporter({
        { "BM_HmacSha1Base64", "BM_HmacSha1Direct" },
        { "BM_MakeSignature", "BM_HmacSha1Direct" },
        { "BM_Md5Qt64MB", "BM_Md5OpenSsl64MB" },
        { "BM_Md5Sliced64MB", "BM_Md5OpenSsl64MB" },
        { "BM_UploadLinkV2Md5Path64MB", "BM_Md5Qt64MB" },
        { "BM_UploadLinkV2Md5Path64MB", "BM_Md5OpenSsl64MB" },
        { "BM_ParseQueryReply", "BM_ParseJsonDirect" },
        { "BM_BuildGetToken", "BM_BareNivraRequest" },
        { "BM_BuildUploadLinkV2", "BM_BareNivraRequest" },
        { "BM_BuildUpload", "BM_BareNivraRequest" },
        { "BM_BuildCommit", "BM_BareNivraRequest" },
        { "BM_BuildQuery", "BM_BareNivraRequest" },
        { "BM_BuildCancel", "BM_BareNivraRequest" },
        { "BM_BuildDownload", "BM_BareNivraRequest" },
    });
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
