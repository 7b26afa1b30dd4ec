// The HTTP client library over real loopback HTTP(S): what reaches the server byte for byte,
// what is refused before any I/O, and how every way a transfer can end is reported.

#include <fixtures/rawserver.h>
#include <fixtures/testserver.h>
#include <kcommonsettings.h>
#include <nivramanager.h>

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QPointer>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

namespace {

// Fills in the parts of a request that tests seldom care about, so a call names just what it
// varies. The name "query" given here is what later checks expect to find in replies and observed
// exchanges.
NivraRequest makeRequest(const QString& url, NivraMethod method = NivraMethodGet,
    const QByteArray& body = QByteArray(), const QVariantMap& headers = QVariantMap(),
    const QVariantMap& params = QVariantMap(),
    const QString& contentType = QStringLiteral("application/json"))
{
    NivraRequest request(QStringLiteral("caller"), QStringLiteral("tag"), QStringLiteral("query"),
        QUrl(url, QUrl::TolerantMode), method, contentType, QString(), headers, params,
        PriorityNormal);
    // Null and empty differ here: QByteArray() leaves the request without a data provider, while
    // QByteArray("") attaches one that yields no bytes. The rows "put empty" and "post empty" use
    // one form each.
    if (!body.isNull())
        request.setProvider(NivraDataProvider(body));
    return request;
}

// Bytes that are not all alike and hold zero bytes, so a lost, shifted or truncated slice
// changes the checksum.
QByteArray patternBytes(int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    char* out = bytes.data();
    // A fixed seed makes the sequence repeatable: two calls with one size give equal bytes, and a
    // shorter result is the beginning of a longer one. failures_data() relies on this when it
    // expects patternBytes(2000) as the first half of patternBytes(4000).
    quint32 state = 0x12345678;
    for (int i = 0; i < size; ++i) {
        // The unsigned arithmetic wraps at 32 bits, which is well defined. The top byte of the
        // state is used because the low bits of such a generator repeat after very few steps.
        state = state * 1103515245u + 12345u;
        out[i] = char(state >> 24);
    }
    return bytes;
}

QByteArray sha1(const QByteArray& bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha1).toHex();
}

// Counts instead of merely looking, without regard to case, so a header sent twice, say once from
// the caller and once from a library default, gives 2 and fails a test that expects 1.
int headerCount(const RecordedRequest& request, const QByteArray& name)
{
    int count = 0;
    for (const auto& header : request.headers)
        count += header.first.compare(name, Qt::CaseInsensitive) == 0 ? 1 : 0;
    return count;
}

// Everything a manager reports, plus whether a report came from inside request().
class Recorder
{
public:
    // The connections use the member context as receiver, so they end with the recorder. A manager
    // may therefore outlive its recorder, as in connectionsSharedOnAThread(), without a lambda
    // running on a dead object.
    explicit Recorder(NivraManager* manager) : manager(manager)
    {
        QObject::connect(manager, &NivraManager::finished, &context, [this](const NivraReply& r) {
            finished.append(r);
            // The flag is sticky: one report from inside request() leaves it set for the
            // recorder's lifetime, however many come properly from the event loop later.
            finishedInsideRequest |= insideRequest;
        });
        QObject::connect(manager, &NivraManager::uploadProgress, &context,
            [this](const NivraReply&, double, qint64 sent, qint64 total) {
                // The pair of byte counts is kept and the double passed beside it is dropped.
                // Tests use the counts to check order, final total and the amount moved in one
                // pass.
                uploads.append({ sent, total });
            });
        QObject::connect(manager, &NivraManager::downloadProgress, &context,
            [this](const NivraReply&, double, qint64 received, qint64 total) {
                downloads.append({ received, total });
            });
    }

    // Raises insideRequest just for the duration of the call, so a finished signal emitted
    // synchronously is caught. The serial is returned unchecked, because the tests of refused
    // requests expect an invalid one.
    NivraSerial send(const NivraRequest& request)
    {
        insideRequest = true;
        const NivraSerial serial = manager->request(request);
        insideRequest = false;
        return serial;
    }

    // Not owned: the test creates and destroys the manager. Once it is gone, send() must not be
    // called again, though the recorded lists can still be read, as otherManagersUntouched() does
    // after deleting one.
    NivraManager* manager;
    QObject context;
    // Replies in the order they were reported, kept as objects so that a test can look at them
    // after the signal has returned.
    QList<NivraReply> finished;
    QList<QPair<qint64, qint64>> uploads;
    QList<QPair<qint64, qint64>> downloads;
    bool insideRequest = false;
    bool finishedInsideRequest = false;
};

// The settings object dies at the closing brace, which writes the value out, so it is in place
// before the caller sends its next request. The "nivra/" prefix puts it in the group that init()
// and cleanup() remove.
void setNivraSetting(const QString& key, const QVariant& value)
{
    KCommonSettings settings;
    settings.setValue(QStringLiteral("nivra/") + key, value);
}

// Counts the calling thread's own processor time, not time spent waiting. Seconds are widened
// before the multiplication: 2 s and 5 ns give 2000000005, which would not fit in 32 bits.
qint64 threadCpuNs()
{
    timespec now {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Runs the thread's event loop with a 0 ms timer ticking until done() holds: what happens
// between two ticks is one pass of the loop. A pass is measured in the thread's CPU time, so a
// busy machine that takes the thread off its core does not count as work done in the pass.
class PassProbe
{
public:
    // Calls sample() at every tick, before done(); false when timeoutMs passed first.
    bool run(
        const std::function<bool()>& done, int timeoutMs, const std::function<void()>& sample = {})
    {
        QEventLoop loop;
        QTimer tick;
        // With an interval of zero the timer fires once in each pass of the loop and keeps the
        // loop from sleeping, so the ticks mark where one pass ends and the next begins.
        tick.setInterval(0);
        QElapsedTimer clock;
        bool ok = false;
        qint64 last = threadCpuNs();
        // The loop is the receiver, so the connection ends with this call and the captured locals
        // are not used after it.
        QObject::connect(&tick, &QTimer::timeout, &loop, [&] {
            // The time is taken before sample() and done() run, so their own cost counts toward
            // the next interval. The first interval starts just before the timer is connected and
            // so includes that set-up.
            const qint64 now = threadCpuNs();
            longestNs = std::max(longestNs, now - last);
            last = now;
            ++passes;
            // Sampling comes before the check for the end, so what moved in the last pass is
            // measured too.
            if (sample)
                sample();
            // The end is looked at before the timeout, so a result that arrives in a late pass
            // still counts as success. Since both checks happen on a tick, a pass that blocks
            // delays the timeout as well.
            if (done()) {
                ok = true;
                loop.quit();
            } else if (clock.elapsed() > timeoutMs) {
                loop.quit();
            }
        });
        clock.start();
        tick.start();
        loop.exec();
        return ok;
    }

    double longestMs() const { return double(longestNs) / 1e6; }

    // Neither this maximum nor the pass count is reset by run(), so a probe used twice would
    // report over both runs. The tests make a new one for each measurement.
    qint64 longestNs = 0;
    int passes = 0;
};

} // namespace

// Puts a client manager and a scripted loopback server in one process and compares both ends. A
// typical test scripts the server, sends through a Recorder, lets the event loop run until
// finished has been recorded, then checks the reply against what the server saw. Limits, timeouts
// and extra CA certificates travel through the shared settings file, so they are written before
// the request they should affect and removed around each test. Where something must not happen, a
// later good request serves as a barrier: once it is answered, an unwanted request or report would
// have shown.
class TestNivra : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls this once, then init() and cleanup() around each test function, and around
    // each row where a function has a matching _data slot. A failure here stops the run before the
    // first test.
    void initTestCase();
    void init();
    void cleanup();

    void serials();
    void methodsAndBodies_data();
    void methodsAndBodies();
    void queryBytes_data();
    void queryBytes();
    void pathAsGiven_data();
    void pathAsGiven();
    void paramsRefused_data();
    void paramsRefused();
    void headersAsGiven();
    void contentTypeRule_data();
    void contentTypeRule();
    void refused_data();
    void refused();
    void endedAsItStartsBesideAHeldOne();
    void loopbackHttpAccepted_data();
    void loopbackHttpAccepted();
    void loopbackNeverThroughProxy();
    void putToFileUrlTouchesNothing();
    void tls_data();
    void tls();
    void trustFollowsItsFileOnNewConnections();
    void abortNeverReported_data();
    void abortNeverReported();
    void abortAnotherInsideFinished();
    void abortUnknownOrFinished();
    void stallEndsWithTimeout();
    void replyCap_data();
    void replyCap();
    void chunkedReplyOverCapHasNoBody();
    void settingsReadAtEveryRequest();
    void connectionsReused();
    void manyAtOnceShareConnections();
    void idleConnectionClosedByPeer_data();
    void idleConnectionClosedByPeer();
    void connectionsSharedOnAThread_data();
    void connectionsSharedOnAThread();
    void otherManagersUntouched_data();
    void otherManagersUntouched();
    void failures_data();
    void failures();
    void brokenServer_data();
    void brokenServer();
    void redirectNotFollowed();
    void responseHeaders();
    void responseHeadersAsSent_data();
    void responseHeadersAsSent();
    void outOfMemorySaysSo();
    void foldedLineOpeningALaterReply();
    void largeBodies_data();
    void largeBodies();
    void boundedWorkPerPass_data();
    void boundedWorkPerPass();
    void deleteManagerInsideSlot_data();
    void deleteManagerInsideSlot();
    void requestInsideFinished();
    void destroyWithTransfersUnderWay();
    void exchangeObserver();

private:
    QString configHome() const { return qEnvironmentVariable("XDG_CONFIG_HOME"); }
};

void TestNivra::initTestCase()
{
    // init() and cleanup() delete the settings group, so without a private directory they would
    // act on the configuration of whoever runs the test.
    QVERIFY2(!configHome().isEmpty(), "the test runs with its own XDG_CONFIG_HOME");
    // A proxy from the environment would take the loopback traffic elsewhere.
    for (const char* name :
        { "http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY" })
        qunsetenv(name);
}

void TestNivra::init()
{
    // Needed besides the removal in cleanup(), since a run that was killed may have left a short
    // timeout or a small reply cap in the file.
    KCommonSettings().remove(QStringLiteral("nivra"));
}

void TestNivra::cleanup()
{
    // The observer is static, shared by all managers, and exchangeObserver() installs one that
    // refers to a local list. It has to be gone before the next test's first exchange, also when
    // that test returned early on a failure.
    NivraManager::setExchangeObserver({});
    KCommonSettings().remove(QStringLiteral("nivra"));
}

// Serials must be distinct across managers, not just within one. If each manager counted for
// itself, the first requests of both could get equal serials.
void TestNivra::serials()
{
    QVERIFY(!NivraSerial().isValid());
    // Default-made serials compare equal, which lets code hold one as "nothing yet" and test it
    // with isValid().
    QVERIFY(NivraSerial() == NivraSerial());

    TestServer server;
    QVERIFY(server.start());
    server.setHandler([](const RecordedRequest&) { return ScriptedReply::json("{}"); });
    NivraManager first;
    NivraManager second;
    Recorder a(&first);
    Recorder b(&second);
    const NivraSerial s1 = a.send(makeRequest(server.origin() + "/1"));
    const NivraSerial s2 = b.send(makeRequest(server.origin() + "/2"));
    const NivraSerial s3 = a.send(makeRequest(server.origin() + "/3"));
    QVERIFY(s1.isValid() && s2.isValid() && s3.isValid());
    QVERIFY(s1 != s2 && s2 != s3 && s1 != s3);
    QTRY_COMPARE(a.finished.size() + b.finished.size(), 3);
    // The two transfers of the first manager run side by side and may end in either order, so the
    // check is for membership and not for position.
    QList<NivraSerial> seen { a.finished[0].getSerial(), a.finished[1].getSerial() };
    QVERIFY(seen.contains(s1) && seen.contains(s3));
    QCOMPARE(b.finished[0].getSerial(), s2);
    // The reply carries its own request, so a slot can tell what was asked without keeping a table
    // of serials.
    QCOMPARE(b.finished[0].getRequest().getUrl().path(), QStringLiteral("/2"));
}

void TestNivra::methodsAndBodies_data()
{
    QTest::addColumn<int>("method");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("expectedMethod");
    QTest::addColumn<QByteArray>("expectedBody");
    QTest::addColumn<QByteArray>("contentLength");

    // The length is given because a plain C string would stop after "a", at the first zero byte.
    // All six bytes have to arrive.
    const QByteArray zeros("a\0b\0\0c", 6);
    QTest::newRow("get") << int(NivraMethodGet) << QByteArray() << QByteArray("GET") << QByteArray()
                         << QByteArray();
    QTest::newRow("put") << int(NivraMethodPut) << zeros << QByteArray("PUT") << zeros
                         << QByteArray("6");
    QTest::newRow("put empty") << int(NivraMethodPut) << QByteArray("") << QByteArray("PUT")
                               << QByteArray() << QByteArray("0");
    QTest::newRow("post") << int(NivraMethodPost) << zeros << QByteArray("POST") << zeros
                          << QByteArray("6");
    // The null body attaches no provider, yet a POST still announces a length of 0. The GET and
    // the DELETE without a body announce none, which the empty expected value stands for.
    QTest::newRow("post empty") << int(NivraMethodPost) << QByteArray() << QByteArray("POST")
                                << QByteArray() << QByteArray("0");
    QTest::newRow("delete with body")
        << int(NivraMethodDelete) << zeros << QByteArray("DELETE") << zeros << QByteArray("6");
    QTest::newRow("delete") << int(NivraMethodDelete) << QByteArray() << QByteArray("DELETE")
                            << QByteArray() << QByteArray();
}

void TestNivra::methodsAndBodies()
{
    QFETCH(int, method);
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, expectedMethod);
    QFETCH(QByteArray, expectedBody);
    QFETCH(QByteArray, contentLength);

    TestServer server;
    QVERIFY(server.start());
    // Twelve bytes with a zero in the seventh place, so a reply handled as a C string would come
    // back as six bytes.
    const QByteArray replyBody("{\"ok\":\0true}", 12);
    server.enqueue(ScriptedReply::json(replyBody, 201));
    NivraManager manager;
    Recorder recorder(&manager);
    NivraSerial serial;
    {
        // The request and its provider are gone before the transfer starts.
        const NivraRequest request
            = makeRequest(server.origin() + "/obj/a%2Fb", NivraMethod(method), body);
        serial = recorder.send(request);
    }
    QVERIFY(serial.isValid());
    QTRY_COMPARE(recorder.finished.size(), 1);

    // The reply is copied out of the list, so the checks don't depend on what is recorded later.
    const NivraReply reply = recorder.finished.first();
    // The error describes the transfer and the status describes the server's answer. 201 is
    // reported as it came, with no error.
    QCOMPARE(reply.getError(), NivraNoError);
    QCOMPARE(reply.getHTTPStatusCode(), 201);
    QCOMPARE(reply.getData(), replyBody);
    QCOMPARE(reply.getSerial(), serial);
    QCOMPARE(reply.getRequest().getName(), QStringLiteral("query"));
    QCOMPARE(int(reply.getRequest().getMethod()), method);

    QCOMPARE(server.requestCount(), 1);
    const RecordedRequest arrived = server.requests().first();
    QCOMPARE(arrived.method, expectedMethod);
    // The slash written as %2F must stay encoded, since a decoded one would name a different path:
    // three segments instead of two.
    QCOMPARE(arrived.path, QByteArray("/obj/a%2Fb"));
    QCOMPARE(arrived.body, expectedBody);
    QCOMPARE(arrived.header("Content-Length"), contentLength);
    // The body's size is known at the start, so it goes out with a length and not in chunks.
    QVERIFY(!arrived.hasHeader("Transfer-Encoding"));
    // The transfer has left the manager's count by the time its report has been delivered.
    QCOMPARE(manager.activeCount(), 0);
}

void TestNivra::queryBytes_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QVariantMap>("params");
    QTest::addColumn<QByteArray>("rawQuery");

    const QString path = QStringLiteral("/v1/query");
    // Parameter values are expected to be percent-encoded by the caller. A second encoding would
    // turn a%20b into a%2520b, and decoding one would put a bare space in the request line.
    QTest::newRow("encoded space")
        << path << QVariantMap { { "job_id", QByteArray("a%20b") } } << QByteArray("job_id=a%20b");
    QTest::newRow("encoded percent")
        << path << QVariantMap { { "job_id", QByteArray("%25") } } << QByteArray("job_id=%25");
    // Decoding x%26y%3Dz would give x&y=z, which a server reads as two parameters.
    QTest::newRow("encoded ampersand")
        << path << QVariantMap { { "job_id", QByteArray("x%26y%3Dz") } }
        << QByteArray("job_id=x%26y%3Dz");
    QTest::newRow("string value") << path << QVariantMap { { "job_id", QStringLiteral("a%2Bb") } }
                                  << QByteArray("job_id=a%2Bb");
    QTest::newRow("after existing query")
        << path + "?v=1" << QVariantMap { { "job_id", QByteArray("%7E1") } }
        << QByteArray("v=1&job_id=%7E1");
    // The map iterates in key order, not in the order written here, so a comes before b on the
    // wire.
    QTest::newRow("two keys") << path
                              << QVariantMap { { "b", QByteArray("2") }, { "a", QByteArray("1") } }
                              << QByteArray("a=1&b=2");
    QTest::newRow("existing only") << path + "?x=a%20b" << QVariantMap() << QByteArray("x=a%20b");
    // A fragment is for the client alone. It must go, and the parameters must not be appended
    // behind it, where they would be lost with it.
    QTest::newRow("fragment dropped")
        << path + "#frag" << QVariantMap { { "job_id", QByteArray("7") } }
        << QByteArray("job_id=7");
}

void TestNivra::queryBytes()
{
    QFETCH(QString, url);
    QFETCH(QVariantMap, params);
    QFETCH(QByteArray, rawQuery);

    // Sent again after a request to the same address with other parameters: what a thread
    // worked out for an address is kept, and each request still goes out, and is described,
    // with its own parameters.
    const QVariantMap other { { "job_id", QByteArray("other") } };
    const QList<QVariantMap> sent { params, other, params };
    TestServer server;
    QVERIFY(server.start());
    NivraManager manager;
    Recorder recorder(&manager);
    for (int i = 0; i < sent.size(); ++i) {
        const QVariantMap& each = sent.at(i);
        server.enqueue(ScriptedReply::json("{}"));
        QVERIFY(recorder
                    .send(makeRequest(
                        server.origin() + url, NivraMethodGet, QByteArray(), QVariantMap(), each))
                    .isValid());
        // The next request waits for this one's end, so reply i and recorded request i belong
        // together and the index checks below hold.
        QTRY_COMPARE(recorder.finished.size(), i + 1);
        QCOMPARE(recorder.finished.last().getError(), NivraNoError);
        QCOMPARE(server.requests().size(), i + 1);
        QCOMPARE(server.requests().last().path, QByteArray("/v1/query"));
    }
    // The first and third requests are the same. Had the second changed something kept for the
    // address, the third would differ.
    QCOMPARE(server.requests().at(0).rawQuery, rawQuery);
    QCOMPARE(server.requests().at(2).rawQuery, rawQuery);
    // Just the ending is checked, since the row may have a query of its own in front:
    // "v=1&job_id=other" passes.
    QVERIFY(server.requests().at(1).rawQuery.endsWith("job_id=other"));
    const auto described = [&recorder](int i) {
        return recorder.finished.at(i).getRequest().getUrl();
    };
    // The address in the reply is compared as well as the one on the wire, because the two could
    // drift apart if one came from something kept and the other from the request.
    QCOMPARE(described(0), described(2));
    QVERIFY(!described(0).hasFragment());
    QCOMPARE(described(0).path(), QStringLiteral("/v1/query"));
    QVERIFY(described(1).query().endsWith(QStringLiteral("job_id=other")));
    QVERIFY(params.isEmpty() || !described(0).query().endsWith(QStringLiteral("job_id=other")));
}

// libcurl removes dot segments from a path unless told not to, so "/d/../e.docx" would arrive as
// "/e.docx".
void TestNivra::pathAsGiven_data()
{
    QTest::addColumn<QByteArray>("path");
    // A storage link is signed over its path as written; squashing a segment breaks it.
    QTest::newRow("dot dot") << QByteArray("/d/../e.docx");
    QTest::newRow("dot") << QByteArray("/d/./e.docx");
    QTest::newRow("trailing dot dot") << QByteArray("/a/b/..");
    QTest::newRow("leading dot dot") << QByteArray("/../x");
    QTest::newRow("double slash") << QByteArray("//d//e.docx");
    // QUrl itself decodes an encoded unreserved byte such as %2E, so only these survive.
    QTest::newRow("encoded slash and dots") << QByteArray("/d%2F..%2Fe/../f");
    QTest::newRow("encoded space plus") << QByteArray("/a%20b+c/%E4%BD%A0.docx");
}

void TestNivra::pathAsGiven()
{
    QFETCH(QByteArray, path);

    TestServer server;
    QVERIFY(server.start());
    server.enqueue(ScriptedReply::json("{}"));
    NivraManager manager;
    Recorder recorder(&manager);
    QVERIFY(recorder.send(makeRequest(server.origin() + QString::fromLatin1(path) + "?X-Sig=1"))
                .isValid());
    QTRY_COMPARE(recorder.finished.size(), 1);
    QCOMPARE(recorder.finished.first().getError(), NivraNoError);
    // The path is compared in its raw form, before any decoding. The query beside it shows that
    // keeping the path as written doesn't upset what follows.
    QCOMPARE(server.requests().first().path, path);
    QCOMPARE(server.requests().first().rawQuery, QByteArray("X-Sig=1"));
}

void TestNivra::paramsRefused_data()
{
    QTest::addColumn<QVariantMap>("params");
    // A NUL would end the URL libcurl reads while the reply reports all of it.
    QTest::newRow("NUL in value") << QVariantMap { { "job_id", QByteArray("a\0b", 3) } };
    QTest::newRow("NUL at end of value") << QVariantMap { { "job_id", QByteArray("7\0", 2) } };
    QTest::newRow("NUL in string value")
        << QVariantMap { { "job_id", QString::fromLatin1("a\0b", 3) } };
    QTest::newRow("NUL in name") << QVariantMap { { QString::fromLatin1("job\0id", 6), "1" } };
    // The line break would end the request line, and the rest of the value would be read by the
    // server as a header.
    QTest::newRow("CR LF in value")
        << QVariantMap { { "job_id", QByteArray("1 HTTP/1.1\r\nX-Injected: 1") } };
    // The request line is split at spaces, so a bare one would cut the target short.
    QTest::newRow("space in value") << QVariantMap { { "job_id", QByteArray("a b") } };
    // libcurl would take it for the start of a fragment and send the query cut short.
    QTest::newRow("hash in value") << QVariantMap { { "job_id", QByteArray("a#b") } };
    QTest::newRow("hash in name") << QVariantMap { { "job#id", QByteArray("1") } };
}

void TestNivra::paramsRefused()
{
    QFETCH(QVariantMap, params);

    TestServer server;
    QVERIFY(server.start());
    server.setHandler([](const RecordedRequest&) { return ScriptedReply::json("{}"); });
    NivraManager manager;
    Recorder recorder(&manager);
    // Refusal shows itself as an invalid serial, straight from the call. No finished signal
    // follows, as the count of one report further down confirms.
    QVERIFY(!recorder
                 .send(makeRequest(server.origin() + "/v1/query", NivraMethodGet, QByteArray(),
                     QVariantMap(), params))
                 .isValid());
    QCOMPARE(manager.activeCount(), 0);
    // One server sees both requests, so once /after is answered and the count is 1, the refused
    // request cannot have been sent before it.
    QVERIFY(recorder.send(makeRequest(server.origin() + "/after")).isValid());
    QTRY_COMPARE(recorder.finished.size(), 1);
    QCOMPARE(server.requestCount(), 1);
    QCOMPARE(server.requests().first().path, QByteArray("/after"));
}

void TestNivra::headersAsGiven()
{
    TestServer server;
    QVERIFY(server.start());
    server.setHandler([](const RecordedRequest&) { return ScriptedReply::json("{}"); });
    NivraManager manager;
    Recorder recorder(&manager);

    // The map holds text and raw bytes side by side. Byte values must pass through unchanged,
    // including ones that form no valid UTF-8, while text is encoded.
    const QVariantMap headers {
        { "X-Signature", "HMAC-SHA1 key=\"k\", sig=\"a/b+c==\"" }, { "Accept", "application/json" },
        { "X-Empty", "" }, { "x-Lower-Mixed", "Value" },
        { "X-Bytes", QByteArray("raw\xff\xfe;bytes") }, // not UTF-8
        // Text goes out as UTF-8, whether the first character beyond ASCII comes early or
        // after whole runs of eight.
        { "X-Text-Early", QString::fromUtf8("ab\u00e9cdefghijklmnopq") },
        { "X-Text-Late", QString::fromUtf8("abcdefghijklmnop\u00e9\u4e2d\U0001F600xyz") },
        { "X-Text-Ascii", QString::fromUtf8("abcdefghijklmnopqrstuvw") },
    };
    // Over 1 MiB, where libcurl would otherwise ask for 100-continue first.
    const QByteArray body = patternBytes(2 * 1024 * 1024);
    QVERIFY(recorder.send(makeRequest(server.origin() + "/h", NivraMethodPut, body, headers))
                .isValid());
    QTRY_COMPARE(recorder.finished.size(), 1);
    QCOMPARE(recorder.finished.first().getError(), NivraNoError);

    const RecordedRequest arrived = server.requests().first();
    // Quotes, commas, slashes and equals signs in a signature must arrive untouched, as changing
    // one character would make the signature wrong.
    QCOMPARE(arrived.header("X-Signature"), QByteArray("HMAC-SHA1 key=\"k\", sig=\"a/b+c==\""));
    // An empty value goes out as "X-Empty:"; the server's parser drops such headers, so only
    // its neighbours can be checked here.
    QCOMPARE(arrived.header("X-Bytes"), QByteArray("raw\xff\xfe;bytes"));
    // The literal is split because a hex escape takes in all hex digits that follow: written in
    // one piece, the c, d, e and f after \xa9 would become part of the escape.
    QCOMPARE(arrived.header("X-Text-Early"), QByteArray("ab\xc3\xa9" "cdefghijklmnopq"));
    // The three characters take two, three and four bytes in UTF-8. The last is a surrogate pair
    // in the QString, so encoding its halves separately would give six wrong bytes.
    QCOMPARE(arrived.header("X-Text-Late"),
        QByteArray("abcdefghijklmnop\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80xyz"));
    QCOMPARE(arrived.header("X-Text-Ascii"), QByteArray("abcdefghijklmnopqrstuvw"));
    // Compared with ==, which respects case, over the list as received. A lookup that ignores case
    // could not show a changed spelling.
    bool nameAsGiven = false;
    for (const auto& header : arrived.headers)
        nameAsGiven |= header.first == "x-Lower-Mixed" && header.second == "Value";
    QVERIFY2(nameAsGiven, "the header name keeps the caller's spelling");
    // libcurl adds an Accept header of its own unless one is set, so the count shows that the
    // caller's replaces it and doesn't join it.
    QCOMPARE(headerCount(arrived, "Accept"), 1);
    QCOMPARE(arrived.header("Accept"), QByteArray("application/json"));
    QVERIFY(!arrived.hasHeader("Expect"));
    QCOMPARE(arrived.body.size(), body.size());
}

// Three sources compete: a header from the caller, the request's content type, and libcurl's form
// type for a POST. The rows fix their order, and that the last of them is not sent in place of an
// empty type.
void TestNivra::contentTypeRule_data()
{
    QTest::addColumn<int>("method");
    QTest::addColumn<QVariantMap>("headers");
    QTest::addColumn<QString>("contentType");
    QTest::addColumn<QByteArray>("expected"); // null: no Content-Type at all

    QTest::newRow("argument") << int(NivraMethodPost) << QVariantMap() << "application/json"
                              << QByteArray("application/json");
    QTest::newRow("header wins") << int(NivraMethodPost)
                                 << QVariantMap { { "Content-Type", "text/plain" } }
                                 << "application/json" << QByteArray("text/plain");
    QTest::newRow("header any case")
        << int(NivraMethodPut) << QVariantMap { { "content-type", "image/png" } }
        << "application/ocet-stream" << QByteArray("image/png");
    QTest::newRow("upload type") << int(NivraMethodPut) << QVariantMap()
                                 << "application/ocet-stream"
                                 << QByteArray("application/ocet-stream");
    QTest::newRow("none on post") << int(NivraMethodPost) << QVariantMap() << "" << QByteArray();
    QTest::newRow("none on put") << int(NivraMethodPut) << QVariantMap() << "" << QByteArray();
    // A GET carries no body for the type to describe (a download link may be signed for none).
    QTest::newRow("argument on get")
        << int(NivraMethodGet) << QVariantMap() << "application/json" << QByteArray();
    QTest::newRow("header on get")
        << int(NivraMethodGet) << QVariantMap { { "Content-Type", "application/json" } }
        << "application/json" << QByteArray("application/json");
}

// Each row passes the body "{}", GET rows included, so the difference in the header comes from the
// method and not from a missing body.
void TestNivra::contentTypeRule()
{
    QFETCH(int, method);
    QFETCH(QVariantMap, headers);
    QFETCH(QString, contentType);
    QFETCH(QByteArray, expected);

    TestServer server;
    QVERIFY(server.start());
    server.enqueue(ScriptedReply::json("{}"));
    NivraManager manager;
    Recorder recorder(&manager);
    QVERIFY(recorder
                .send(makeRequest(server.origin() + "/ct", NivraMethod(method), "{}", headers,
                    QVariantMap(), contentType))
                .isValid());
    QTRY_COMPARE(recorder.finished.size(), 1);
    const RecordedRequest arrived = server.requests().first();
    // Null, not empty, marks "no header". Counting first is needed since reading an absent header
    // and reading an empty one give equal values.
    QCOMPARE(headerCount(arrived, "Content-Type"), expected.isNull() ? 0 : 1);
    QCOMPARE(arrived.header("Content-Type"), expected);
}

void TestNivra::refused_data()
{
    QTest::addColumn<QString>("url"); // with %1 standing for the test server's origin
    QTest::addColumn<QVariantMap>("headers");
    QTest::addColumn<QString>("contentType");

    // The rows about headers keep this good address, and the rows about addresses keep harmless
    // headers, so a refusal can have just the one cause that the row names.
    const QString ok = QStringLiteral("%1/x");
    const QString json = QStringLiteral("application/json");
    const auto header = [](const QString& name, const QString& value) {
        return QVariantMap { { name, value } };
    };
    QTest::newRow("CR in value") << ok << header("X-A", "a\rb") << json;
    // Sent as it stands, this value would put a second header on the wire. The test looks for
    // X-Injected at the end.
    QTest::newRow("LF in value") << ok << header("X-A", "a\nX-Injected: 1") << json;
    QTest::newRow("NUL in value") << ok << header("X-A", QString::fromLatin1("a\0b", 3)) << json;
    QTest::newRow("CR in name") << ok << header("X-A\r", "v") << json;
    QTest::newRow("LF in name") << ok << header("X-A\nB", "v") << json;
    QTest::newRow("NUL in name") << ok << header(QString::fromLatin1("X\0A", 3), "v") << json;
    QTest::newRow("colon in name") << ok << header("X-A: b", "v") << json;
    QTest::newRow("space in name") << ok << header("X A", "v") << json;
    // A header with no name would go out as a line starting with a colon.
    QTest::newRow("empty name") << ok << header("", "v") << json;
    // The content type is a parameter of its own but ends up in a header line too, so the same
    // rule has to cover it.
    QTest::newRow("LF in content type") << ok << QVariantMap() << "a/b\nX-Injected: 1";
    QTest::newRow("ftp") << "ftp://127.0.0.1/x" << QVariantMap() << json;
    QTest::newRow("data") << "data:text/plain,hello" << QVariantMap() << json;
    QTest::newRow("file") << "file:///etc/hostname" << QVariantMap() << json;
    QTest::newRow("relative") << "/relative/path" << QVariantMap() << json;
    QTest::newRow("empty") << "" << QVariantMap() << json;
    QTest::newRow("http elsewhere") << "http://example.invalid/" << QVariantMap() << json;
    QTest::newRow("http private net") << "http://10.0.0.1/" << QVariantMap() << json;
    QTest::newRow("http loopback lookalike")
        << "http://127.0.0.1.example.invalid/" << QVariantMap() << json;
    QTest::newRow("http localhost subdomain")
        << "http://localhost.example.invalid/" << QVariantMap() << json;
    QTest::newRow("other scheme") << "gopher://127.0.0.1/" << QVariantMap() << json;
}

// Sends what must be turned down, checks that the manager holds nothing for it, then uses a good
// request as the barrier.
void TestNivra::refused()
{
    QFETCH(QString, url);
    QFETCH(QVariantMap, headers);
    QFETCH(QString, contentType);

    TestServer server;
    QVERIFY(server.start());
    server.setHandler([](const RecordedRequest&) { return ScriptedReply::json("{}"); });
    NivraManager manager;
    Recorder recorder(&manager);
    // QString::arg() prints a warning when there is no placeholder, so it is called just for the
    // rows that have one.
    const QString target = url.contains(QLatin1String("%1")) ? url.arg(server.origin()) : url;
    const NivraSerial serial = recorder.send(
        makeRequest(target, NivraMethodPost, "{}", headers, QVariantMap(), contentType));
    QVERIFY(!serial.isValid());
    QCOMPARE(manager.activeCount(), 0);

    // A good request afterwards: once it is answered, a refused one would have shown up.
    QVERIFY(recorder.send(makeRequest(server.origin() + "/after")).isValid());
    QTRY_COMPARE(recorder.finished.size(), 1);
    QCOMPARE(server.requestCount(), 1);
    QCOMPARE(server.requests().first().path, QByteArray("/after"));
    QVERIFY(!server.requests().first().hasHeader("X-Injected"));
}

void TestNivra::loopbackHttpAccepted_data()
{
    QTest::addColumn<QString>("host");
    QTest::newRow("address") << "127.0.0.1";
    QTest::newRow("name") << "localhost";
    QTest::newRow("name in capitals") << "LOCALHOST";
}

// The scheme is written in capitals as well, so neither it nor the host may be compared by exact
// case.
void TestNivra::loopbackHttpAccepted()
{
    QFETCH(QString, host);

    TestServer server;
    QVERIFY(server.start());
    server.enqueue(ScriptedReply::json("{}"));
    NivraManager manager;
    Recorder recorder(&manager);
    const QString url = QStringLiteral("HTTP://%1:%2/plain").arg(host).arg(server.port());
    QVERIFY(recorder.send(makeRequest(url)).isValid());
    QTRY_COMPARE(recorder.finished.size(), 1);
    QCOMPARE(recorder.finished.first().getError(), NivraNoError);
    QCOMPARE(server.requests().first().path, QByteArray("/plain"));
}

void TestNivra::loopbackNeverThroughProxy()
{
    // Plain http to this machine must not leave it, in the clear, through a configured proxy.
    TestServer target;
    TestServer proxy;
    QVERIFY(target.start());
    QVERIFY(proxy.start());
    target.enqueue(ScriptedReply::json("{}"));
    proxy.enqueue(ScriptedReply::json("{}"));
    // Static, because a member function of a local class cannot use an automatic variable of the
    // function around it.
    static const char* const names[] = { "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY" };
    for (const char* name : names)
        qputenv(name, proxy.origin().toUtf8());
    // Clears the variables when the test is left, also through a failing check, so that later
    // tests don't send their traffic to a proxy that has gone.
    struct Unset
    {
        ~Unset()
        {
            for (const char* name : names)
                qunsetenv(name);
        }
    } unset;

    NivraManager manager;
    Recorder recorder(&manager);
    QVERIFY(recorder.send(makeRequest(target.origin() + "/direct")).isValid());
    QTRY_COMPARE(recorder.finished.size(), 1);
    QCOMPARE(recorder.finished.first().getHTTPStatusCode(), 200);
    QCOMPARE(target.requestCount(), 1);
    // The status alone proves nothing, as the proxy would answer 200 too. What decides is which of
    // the two servers received the request.
    QCOMPARE(proxy.requestCount(), 0);
}

// libcurl can write to a file address when asked to upload, so an accepted request would replace
// the file's content. Refusal has to come before anything is opened.
void TestNivra::putToFileUrlTouchesNothing()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("victim.txt"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("original");
    file.close();

    NivraManager manager;
    Recorder recorder(&manager);
    const NivraSerial serial = recorder.send(
        makeRequest(QUrl::fromLocalFile(path).toString(), NivraMethodPut, "overwritten"));
    QVERIFY(!serial.isValid());
    QCOMPARE(manager.activeCount(), 0);
    // Opened again from disk after the call, so a file that was cut to nothing or rewritten would
    // show.
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray("original"));
}

void TestNivra::tls_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<bool>("trusted");

    QTest::newRow("untrusted ip") << "127.0.0.1" << false;
    QTest::newRow("untrusted name") << "localhost" << false;
    QTest::newRow("trusted ip") << "127.0.0.1" << true;
    QTest::newRow("trusted name") << "localhost" << true;
}

// Without the setting the server's CA is unknown to the client and the handshake has to fail. With
// it, both the address and the name must match the certificate.
void TestNivra::tls()
{
    QFETCH(QString, host);
    QFETCH(bool, trusted);

    TestServer server(TestServer::Https);
    QVERIFY(server.start());
    QVERIFY(!server.caCertificatePath().isEmpty());
    server.setHandler([](const RecordedRequest&) { return ScriptedReply::json("{\"tls\":1}"); });
    if (trusted)
        setNivraSetting(QStringLiteral("caCertificates"), server.caCertificatePath());

    NivraManager manager;
    Recorder recorder(&manager);
    const QString url = QStringLiteral("https://%1:%2/secure").arg(host).arg(server.port());
    QVERIFY(recorder.send(makeRequest(url)).isValid());
    QTRY_COMPARE_WITH_TIMEOUT(recorder.finished.size(), 1, 15000);
    const NivraReply reply = recorder.finished.first();
    if (trusted) {
        QCOMPARE(reply.getError(), NivraNoError);
        QCOMPARE(reply.getHTTPStatusCode(), 200);
        QCOMPARE(reply.getData(), QByteArray("{\"tls\":1}"));
        QCOMPARE(server.requestCount(), 1);
    } else {
        QCOMPARE(reply.getError(), NivraTlsError);
        // The connection ended in the handshake, before an HTTP reply could exist, so there is no
        // status to report.
        QCOMPARE(reply.getHTTPStatusCode(), 0);
        // Refused by verifying the server's certificate against the system's trust, not for
        // want of a trust store to verify with.
        QVERIFY2(reply.getErrorString().contains(QLatin1String("certificate")),
            qPrintable(reply.getErrorString()));
        // The client must check the certificate before it sends anything. A request seen here
        // would mean that its headers had already gone to an unverified server.
        QCOMPARE(server.requestCount(), 0);
    }
}

void TestNivra::trustFollowsItsFileOnNewConnections()
{
    // The parsed trust is kept for new connections, but the file it came from is looked at for
    // each of them: rewritten in place it serves a server that only the new content trusts.
    TestServer first(TestServer::Https), second(TestServer::Https), stranger(TestServer::Https);
    for (TestServer* server : { &first, &second, &stranger }) {
        QVERIFY(server->start());
        server->setHandler([](const RecordedRequest&) { return ScriptedReply::json("{}"); });
    }
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString path = folder.filePath(QStringLiteral("trust.pem"));
    // Overwrites the same path, so the setting keeps its value and just the content changes. Empty
    // content counts as failure, or a missing certificate would look like a refused server.
    const auto trustOnly = [&path](const TestServer& server) {
        QFile in(server.caCertificatePath());
        QFile out(path);
        return in.open(QIODevice::ReadOnly) && out.open(QIODevice::WriteOnly | QIODevice::Truncate)
            && out.write(in.readAll()) > 0;
    };
    NivraManager manager;
    Recorder recorder(&manager);
    // Runs one request to its end and hands back its error. A request that was refused or never
    // ended gives NivraUnknownError, which no check below expects, so it can't pass for a TLS
    // failure.
    const auto get = [&](const TestServer& server) {
        const int before = recorder.finished.size();
        if (!recorder.send(makeRequest(server.origin() + "/trust")).isValid())
            return NivraUnknownError;
        if (!QTest::qWaitFor([&] { return recorder.finished.size() > before; }, 15000))
            return NivraUnknownError;
        return recorder.finished.last().getError();
    };

    QVERIFY(trustOnly(first));
    setNivraSetting(QStringLiteral("caCertificates"), path);
    QCOMPARE(get(first), NivraNoError);
    // The second server is tried before the rewrite as well, so its later success must come from
    // the new content.
    QCOMPARE(get(second), NivraTlsError);
    QVERIFY(trustOnly(second));
    QCOMPARE(get(second), NivraNoError);
    // A third server still fails after the rewrite, which rules out that verification was simply
    // off by then.
    QCOMPARE(get(stranger), NivraTlsError);
    // Without the extra file the connection made under it is not reused: a new one, under
    // the system's trust alone, fails.
    KCommonSettings().remove(QStringLiteral("nivra"));
    // This connection would have been usable, had it been reused. The failure shows that
    // connections made under one trust setting are kept apart from those under another.
    QCOMPARE(get(second), NivraTlsError);
    // Of three attempts on the second server, the first and the last ended in the handshake, so it
    // saw one request.
    QCOMPARE(second.requestCount(), 1);
}

void TestNivra::abortNeverReported_data()
{
    QTest::addColumn<bool>("midBody");
    QTest::newRow("before any reply") << false;
    QTest::newRow("in the middle of the body") << true;
}

// Covers an abort from the test itself and one from a slot of the manager that is being told to
// abort. In both cases no finished signal may follow.
void TestNivra::abortNeverReported()
{
    QFETCH(bool, midBody);

    TestServer server;
    QVERIFY(server.start());
    ScriptedReply first;
    // 64 MiB is far more than one progress report covers, so the transfer is still running when
    // the slot aborts it.
    if (midBody)
        first.body = patternBytes(64 * 1024 * 1024);
    else
        first.action = ScriptedReply::Stall;
    // The queued reply is meant for the first request, and the handler answers the one after it.
    server.enqueue(first);
    server.setHandler([](const RecordedRequest&) { return ScriptedReply::json("{}"); });

    NivraManager manager;
    Recorder recorder(&manager);
    NivraSerial aborted;
    bool abortResult = false;
    QObject context;
    if (midBody) {
        // Aborted from inside the progress slot, as soon as the body starts to flow.
        connect(&manager, &NivraManager::downloadProgress, &context,
            [&](const NivraReply& reply, double, qint64 received, qint64) {
                // The serial is compared because the slot hears about the manager's later
                // transfers too, and the flag keeps it from aborting twice.
                if (received > 0 && reply.getSerial() == aborted && !abortResult)
                    abortResult = manager.abort(aborted);
            });
    }
    aborted = recorder.send(makeRequest(server.origin() + "/slow"));
    QVERIFY(aborted.isValid());
    if (midBody) {
        QTRY_VERIFY_WITH_TIMEOUT(abortResult, 15000);
    } else {
        // Waits until the server has the request, so the abort hits a transfer that is waiting for
        // its reply and not one still connecting.
        QVERIFY(server.waitForRequests(1));
        QVERIFY(manager.abort(aborted));
    }
    QCOMPARE(manager.activeCount(), 0);
    // A second abort finds nothing and says so.
    QVERIFY(!manager.abort(aborted));

    const NivraSerial next = recorder.send(makeRequest(server.origin() + "/next"));
    QTRY_COMPARE(recorder.finished.size(), 1);
    // The one report belongs to the later request. A report for the aborted transfer would have
    // come first and would show here.
    QCOMPARE(recorder.finished.first().getSerial(), next);
    QCOMPARE(recorder.finished.first().getError(), NivraNoError);
}

void TestNivra::abortAnotherInsideFinished()
{
    TestServer server;
    QVERIFY(server.start());
    server.setHandler([](const RecordedRequest&) {
        return ScriptedReply::stall();
    });
    // Both time out in the same round, so the other one's end is already due when it is
    // aborted.
    setNivraSetting(QStringLiteral("transferTimeoutMs"), 300);
    NivraManager manager;
    Recorder recorder(&manager);
    QList<NivraSerial> serials;
    int aborted = 0;
    QObject context;
    // Whichever transfer is reported first aborts the other, so the test doesn't depend on their
    // order.
    connect(&manager, &NivraManager::finished, &context, [&](const NivraReply& reply) {
        for (const NivraSerial& other : serials) {
            if (other != reply.getSerial())
                aborted += manager.abort(other) ? 1 : 0;
        }
    });
    // Both serials are in the list before the slot can run, since finished comes from the event
    // loop and not from inside request().
    serials << recorder.send(makeRequest(server.origin() + "/a"))
            << recorder.send(makeRequest(server.origin() + "/b"));
    QTRY_COMPARE_WITH_TIMEOUT(recorder.finished.size(), 1, 20000);
    // The abort has to return true although the other transfer had run out of time as well. Until
    // its end is reported, a transfer counts as active.
    QCOMPARE(aborted, 1);
    QCOMPARE(manager.activeCount(), 0);
    QCOMPARE(recorder.finished.first().getError(), NivraTimeoutError);

    // A later request is the only other report.
    server.setHandler([](const RecordedRequest&) { return ScriptedReply::json("{}"); });
    QVERIFY(recorder.send(makeRequest(server.origin() + "/c")).isValid());
    // Two reports in all: had the aborted transfer's timeout been kept for later, it would have
    // come before this one.
    QTRY_COMPARE(recorder.finished.size(), 2);
    QCOMPARE(recorder.finished.last().getError(), NivraNoError);
}

// abort() answers false for an invalid serial, for a transfer already reported, and for a serial
// of another manager.
void TestNivra::abortUnknownOrFinished()
{
    TestServer server;
    QVERIFY(server.start());
    server.enqueue(ScriptedReply::json("{}"));
    NivraManager manager;
    Recorder recorder(&manager);
    QVERIFY(!manager.abort(NivraSerial()));
    const NivraSerial serial = recorder.send(makeRequest(server.origin() + "/done"));
    QTRY_COMPARE(recorder.finished.size(), 1);
    QVERIFY(!manager.abort(serial));
    NivraManager other;
    QVERIFY(!other.abort(serial));
}

// The timeout is driven by one timer of the manager, found by its object name. It runs while a
// transfer is under way and stops with the last one, so an idle manager doesn't wake the loop.
void TestNivra::stallEndsWithTimeout()
{
    TestServer server;
    QVERIFY(server.start());
    server.enqueue(ScriptedReply::stall());
    setNivraSetting(QStringLiteral("transferTimeoutMs"), 300);

    NivraManager manager;
    Recorder recorder(&manager);
    const auto* watchdog = manager.findChild<QTimer*>(QStringLiteral("nivra-stall-watchdog"));
    QVERIFY(watchdog);
    QVERIFY(!watchdog->isActive());
    QVERIFY(recorder.send(makeRequest(server.origin() + "/stall")).isValid());
    // The deadline is the stall timeout from the start, not a clock's reading afterwards.
    QVERIFY(watchdog->isActive());
    // Checked right after sending, with nothing moved yet, so the full 300 ms are still ahead.
    QCOMPARE(watchdog->interval(), 300);
    QVERIFY(server.waitForRequests(1));
    QTRY_COMPARE_WITH_TIMEOUT(recorder.finished.size(), 1, 20000);
    const NivraReply reply = recorder.finished.first();
    QCOMPARE(reply.getError(), NivraTimeoutError);
    // The text names the configured limit and not the time measured, which lets it be compared
    // exactly.
    QCOMPARE(reply.getErrorString(), QStringLiteral("no data moved for 300 ms"));
    QCOMPARE(reply.getHTTPStatusCode(), 0);
    QCOMPARE(manager.activeCount(), 0);
    QVERIFY(!watchdog->isActive());
}

void TestNivra::replyCap_data()
{
    QTest::addColumn<int>("cap");
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("error");

    QTest::newRow("over") << 1000 << 5000 << int(NivraTooLargeError);
    // The cap is inclusive: with a cap of 1000, a body of 1000 bytes is delivered and one of 1001
    // is refused.
    QTest::newRow("one over") << 1000 << 1001 << int(NivraTooLargeError);
    QTest::newRow("at the cap") << 1000 << 1000 << int(NivraNoError);
    QTest::newRow("large over") << 1024 * 1024 << 8 * 1024 * 1024 << int(NivraTooLargeError);
}

void TestNivra::replyCap()
{
    QFETCH(int, cap);
    QFETCH(int, size);
    QFETCH(int, error);

    TestServer server;
    QVERIFY(server.start());
    const QByteArray body = patternBytes(size);
    server.enqueue(ScriptedReply::json(body));
    setNivraSetting(QStringLiteral("maxReplyBytes"), cap);

    NivraManager manager;
    Recorder recorder(&manager);
    QVERIFY(recorder.send(makeRequest(server.origin() + "/big")).isValid());
    QTRY_COMPARE_WITH_TIMEOUT(recorder.finished.size(), 1, 15000);
    const NivraReply reply = recorder.finished.first();
    QCOMPARE(int(reply.getError()), error);
    if (error == NivraNoError)
        QCOMPARE(reply.getData(), body);
    else
        QVERIFY(reply.getData().isEmpty());
}

void TestNivra::chunkedReplyOverCapHasNoBody()
{
    // Without a Content-Length the cap is only met while the body arrives; what came until
    // then is no body and must not be handed on as one.
    QByteArray bytes = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                       "Transfer-Encoding: chunked\r\n\r\n";
    // The size in front of a chunk is hexadecimal: 400 is 1024 bytes. Two chunks make 2048 and
    // three make 3072, so the cap of 3000 is passed in the third of eight.
    for (int i = 0; i < 8; ++i)
        bytes += "400\r\n" + patternBytes(1024) + "\r\n";
    bytes += "0\r\n\r\n";
    RawServer server;
    QVERIFY(server.start());
    server.setReply(bytes, RawServer::Close);
    setNivraSetting(QStringLiteral("maxReplyBytes"), 3000);

    NivraManager manager;
    Recorder recorder(&manager);
    QVERIFY(recorder.send(makeRequest(server.origin() + "/chunked")).isValid());
    QTRY_COMPARE_WITH_TIMEOUT(recorder.finished.size(), 1, 15000);
    const NivraReply reply = recorder.finished.first();
    QCOMPARE(reply.getError(), NivraTooLargeError);
    // The head had been read before the cap was met, so the status is reported along with the
    // error.
    QCOMPARE(reply.getHTTPStatusCode(), 200);
    QCOMPARE(reply.getData(), QByteArray());
}

// One manager lives through both requests, so the changed cap can take effect only if it is read
// for the request and not when the manager is made.
void TestNivra::settingsReadAtEveryRequest()
{
    TestServer server;
    QVERIFY(server.start());
    server.setHandler(
        [](const RecordedRequest&) { return ScriptedReply::json(patternBytes(4000)); });
    NivraManager manager;
    Recorder recorder(&manager);

    setNivraSetting(QStringLiteral("maxReplyBytes"), 1000);
    QVERIFY(recorder.send(makeRequest(server.origin() + "/1")).isValid());
    QTRY_COMPARE(recorder.finished.size(), 1);
    QCOMPARE(recorder.finished.last().getError(), NivraTooLargeError);

    // With the key gone the built-in cap applies again, and that has to be above the 4000 bytes
    // sent here.
    KCommonSettings().remove(QStringLiteral("nivra/maxReplyBytes"));
    QVERIFY(recorder.send(makeRequest(server.origin() + "/2")).isValid());
    QTRY_COMPARE(recorder.finished.size(), 2);
    QCOMPARE(recorder.finished.last().getError(), NivraNoError);
    QCOMPARE(recorder.finished.last().getData(), patternBytes(4000));
}

void TestNivra::connectionsReused()
{
    TestServer server;
    QVERIFY(server.start());
    server.setHandler([](const RecordedRequest&) { return ScriptedReply::json("{}"); });

    NivraManager manager;
    Recorder recorder(&manager);
    const int rounds = 6; // beyond the server library's default keep-alive count of 5
    for (int i = 0; i < rounds; ++i) {
        // Alternates between GET and PUT, as a connection has to be reusable across methods, after
        // an upload as after a download.
        const NivraMethod method = i % 2 ? NivraMethodPut : NivraMethodGet;
        QVERIFY(recorder.send(makeRequest(server.origin() + "/r", method, "{}")).isValid());
        QTRY_COMPARE(recorder.finished.size(), i + 1);
        QCOMPARE(recorder.finished.last().getError(), NivraNoError);
    }
    QCOMPARE(server.requestCount(), rounds);
    // Six exchanges one after the other over a single connection: none of them may close it or
    // open another.
    QCOMPARE(server.connectionCount(), 1);
}

// Thirteen requests at once to one server go over at most six connections, the rest waiting
// for their turn; the wait is no stall: the last ones wait about 300 ms and then take 150 ms,
// beyond the 250 ms stall timeout, and still succeed.
void TestNivra::manyAtOnceShareConnections()
{
    TestServer server;
    QVERIFY(server.start());
    // Thirteen requests over six connections go in rounds of six, six and one. The last starts
    // after two delays of 150 ms and ends at about 450 ms.
    server.setHandler([](const RecordedRequest&) {
        ScriptedReply reply = ScriptedReply::json("{}");
        reply.delayMs = 150;
        return reply;
    });
    // Longer than one delay but shorter than the wait of the last round. If the stall clock ran
    // from request() and not from a transfer's own start, the last ones would time out.
    setNivraSetting(QStringLiteral("transferTimeoutMs"), 250);
    NivraManager manager;
    Recorder recorder(&manager);
    constexpr int kRequests = 13;
    for (int i = 0; i < kRequests; ++i) {
        QVERIFY(recorder.send(makeRequest(server.origin() + "/r" + QString::number(i))).isValid());
    }
    QTRY_COMPARE_WITH_TIMEOUT(recorder.finished.size(), kRequests, 20000);
    setNivraSetting(QStringLiteral("transferTimeoutMs"), 60000);
    for (const NivraReply& reply : recorder.finished) {
        QCOMPARE(reply.getError(), NivraNoError);
    }
    QCOMPARE(server.requestCount(), kRequests);
    // An upper bound, not an exact count: fewer connections would also do, but a seventh would
    // mean that requests are not made to wait.
    QVERIFY2(server.connectionCount() <= 6, qPrintable(QString::number(server.connectionCount())));
}

void TestNivra::idleConnectionClosedByPeer_data()
{
    QTest::addColumn<bool>("https");
    QTest::newRow("http") << false;
    QTest::newRow("https") << true;
}

// Makes an idle pooled connection, has the peer close it, and counts passes of the event loop
// during one later exchange with another server.
void TestNivra::idleConnectionClosedByPeer()
{
    QFETCH(bool, https);
    // A kept-alive connection keeps its read notifier while it is idle. When the peer closes
    // it, the notifier must go off: left on, the closed socket would be ready for ever and the
    // thread's loop would spin instead of waiting.
    RawServer server(https ? RawServer::Tls : RawServer::Plain);
    QVERIFY(server.start());
    // The length tells the client where the reply ends, so the exchange is over although the
    // server keeps the connection open.
    server.setReply("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}", RawServer::KeepOpen);
    TestServer barrier;
    QVERIFY(barrier.start());
    // The barrier's reply is held a while, so that a spinning loop would pass thousands of
    // times before it; a waiting one passes a few times.
    barrier.setHandler([](const RecordedRequest& request) {
        ScriptedReply reply = ScriptedReply::json("{}");
        reply.delayMs = request.path == "/barrier" ? 20 : 0;
        return reply;
    });
    if (https)
        setNivraSetting(QStringLiteral("caCertificates"), server.caCertificatePath());
    NivraManager manager;
    Recorder recorder(&manager);
    int passes = 0;
    // awake() is emitted each time the dispatcher comes back from where it may have waited, so it
    // counts the passes of this thread's loop. The receiver is the recorder's context, which ends
    // the connection before the counter goes.
    QObject::connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::awake,
        &recorder.context, [&passes] { ++passes; });

    // The barrier's connection is made first: a new connection would make libcurl look at its
    // idle ones and close the dead one itself.
    QVERIFY(recorder.send(makeRequest(barrier.origin() + "/connect")).isValid());
    QTRY_COMPARE_WITH_TIMEOUT(recorder.finished.size(), 1, 15000);
    QVERIFY(recorder.send(makeRequest(server.origin() + "/first")).isValid());
    QTRY_COMPARE_WITH_TIMEOUT(recorder.finished.size(), 2, 15000);
    QCOMPARE(recorder.finished.last().getError(), NivraNoError);
    // The reply is whole and the connection stays in the pool, idle, until the peer closes it.
    server.stop();
    // Confirms that a connection was really there to be closed. Had the client dropped it earlier,
    // the rest would prove nothing.
    QCOMPARE(server.closedConnections(), 1);
    // A later exchange on the barrier's connection is the barrier, in a loop that runs as the
    // host's does, never sleeping between its passes.
    QEventLoop loop;
    // The recorder was connected first and slots run in the order of connection, so the reply is
    // in its list before the loop quits.
    QObject::connect(&manager, &NivraManager::finished, &loop, &QEventLoop::quit);
    // A way out if the reply never comes. The count of three finished requests then fails.
    QTimer::singleShot(15000, &loop, &QEventLoop::quit);
    // Set to zero here so that the waiting in the set-up above is left out.
    passes = 0;
    QVERIFY(recorder.send(makeRequest(barrier.origin() + "/barrier")).isValid());
    loop.exec();
    QCOMPARE(recorder.finished.size(), 3);
    QCOMPARE(recorder.finished.last().getError(), NivraNoError);
    // The barrier used its old connection. With a new one libcurl might have removed the dead
    // connection on its own and hidden the fault looked for.
    QCOMPARE(barrier.connectionCount(), 1);
    QVERIFY2(passes < 50, qPrintable(QString::number(passes)));
}

void TestNivra::endedAsItStartsBesideAHeldOne()
{
    TestServer held;
    QVERIFY(held.start());
    held.enqueue(ScriptedReply::stall());
    TestServer gone;
    QVERIFY(gone.start());
    // Read while the server still runs, since stopping it may give up the port that the address is
    // made from.
    const QString goneOrigin = gone.origin();
    gone.stop(); // the port is free now: the connection is refused

    NivraManager manager;
    Recorder recorder(&manager);
    const NivraSerial waiting = recorder.send(makeRequest(held.origin() + "/held"));
    QVERIFY(waiting.isValid());
    // The held transfer is under way and waiting before the second starts, so the manager already
    // has a far deadline set.
    QVERIFY(held.waitForRequests(1));
    // libcurl's next deadline is the held transfer's, a minute away; a transfer that ends as
    // it is started is still reported at once, from the event loop.
    const NivraSerial refused = recorder.send(makeRequest(goneOrigin + "/refused"));
    QVERIFY(refused.isValid());
    QTRY_COMPARE_WITH_TIMEOUT(recorder.finished.size(), 1, 10000);
    // An end that is known at once must still not be reported from inside request(): the caller
    // doesn't have the serial yet and couldn't match the report.
    QVERIFY(!recorder.finishedInsideRequest);
    QCOMPARE(recorder.finished.first().getSerial(), refused);
    QVERIFY(recorder.finished.first().getError() != NivraNoError);
    // The held transfer is still active and can be aborted, so the other's failure did not end it.
    QVERIFY(manager.abort(waiting));
}

void TestNivra::connectionsSharedOnAThread_data()
{
    QTest::addColumn<bool>("https");
    QTest::newRow("http") << false;
    QTest::newRow("https") << true;
}

void TestNivra::connectionsSharedOnAThread()
{
    QFETCH(bool, https);
    TestServer server(https ? TestServer::Https : TestServer::Http);
    QVERIFY(server.start());
    server.setHandler([](const RecordedRequest&) { return ScriptedReply::json("{}"); });
    if (https)
        setNivraSetting(QStringLiteral("caCertificates"), server.caCertificatePath());

    // Makes a recorder for the one exchange and lets it go again while the manager lives on. False
    // stands for a refused request, a missing report or an error alike.
    const auto roundTrip = [&](NivraManager* manager, const char* path) {
        Recorder recorder(manager);
        if (!recorder.send(makeRequest(server.origin() + path)).isValid())
            return false;
        if (!QTest::qWaitFor([&] { return !recorder.finished.isEmpty(); }, 10000))
            return false;
        return recorder.finished.first().getError() == NivraNoError;
    };

    // A second manager of the thread, and one made after the first is gone, reuse the
    // connection (and so the TLS session) of the first.
    auto first = std::make_unique<NivraManager>();
    QVERIFY(roundTrip(first.get(), "/first"));
    NivraManager second;
    QVERIFY(roundTrip(&second, "/second"));
    // The first manager is destroyed while the second remains, so the connection has to belong to
    // something that both share and not to the manager that opened it.
    first.reset();
    NivraManager third;
    QVERIFY(roundTrip(&third, "/third"));
    QCOMPARE(server.requestCount(), 3);
    QCOMPARE(server.connectionCount(), 1);

    // Another thread has a pool of its own: libcurl handles are not shared across threads.
    QThread thread;
    // An object that lives in the new thread, so that calls invoked on it run there. The manager
    // must be created in the thread whose event loop will serve it.
    QObject anchor;
    anchor.moveToThread(&thread);
    thread.start();
    NivraManager* remote = nullptr;
    QMetaObject::invokeMethod(
        &anchor, [&] { remote = new NivraManager; }, Qt::BlockingQueuedConnection);
    // Starts at -1, which is no error value here, so a missing report can't be mistaken for
    // success. Atomic because the other thread writes it.
    std::atomic<int> remoteError { -1 };
    // The manager itself is the receiver, so the slot runs in its thread. It is deleted there,
    // before the thread is told to end, because afterwards no loop would be left to serve it.
    connect(remote, &NivraManager::finished, remote, [&](const NivraReply& reply) {
        remoteError = reply.getError();
        delete remote;
        thread.quit();
    });
    bool sent = false;
    // request() is called in the manager's own thread as well. The blocking call makes sent valid
    // when it returns.
    QMetaObject::invokeMethod(
        remote, [&] { sent = remote->request(makeRequest(server.origin() + "/remote")).isValid(); },
        Qt::BlockingQueuedConnection);
    QVERIFY(sent);
    // Waiting for the thread also keeps alive the locals that its lambdas refer to.
    QVERIFY(thread.wait(10000));
    QCOMPARE(int(remoteError), int(NivraNoError));
    // One connection from this thread and one from the other: the idle connection here was not
    // used across threads.
    QCOMPARE(server.connectionCount(), 2);
}

void TestNivra::otherManagersUntouched_data()
{
    QTest::addColumn<bool>("destroy"); // false: the other manager aborts its transfer
    QTest::newRow("abort") << false;
    QTest::newRow("delete") << true;
}

// Two managers have a transfer each to one server. Ending one of them, by abort or by deletion,
// must leave the other's transfer and its pooled connection alone.
void TestNivra::otherManagersUntouched()
{
    QFETCH(bool, destroy);
    // Held replies: the test decides when the kept transfer may finish, so it is surely under
    // way on the shared pool while the other manager ends its own.
    struct Gate
    {
        std::mutex mutex;
        std::condition_variable changed;
        bool open = false;
    };
    // Shared ownership, because the server's handler holds the gate too and may still be inside it
    // when this function is left.
    auto gate = std::make_shared<Gate>();
    TestServer server;
    QVERIFY(server.start());
    server.setHandler([gate](const RecordedRequest& request) {
        if (request.path == "/stall") {
            return ScriptedReply::stall();
        }
        if (request.path == "/held") {
            std::unique_lock<std::mutex> lock(gate->mutex);
            // The predicate covers a gate opened before the wait begins, and wakes that have no
            // cause. The limit of 20 s lets the handler return even if nobody opens the gate.
            gate->changed.wait_for(lock, std::chrono::seconds(20), [&] { return gate->open; });
        }
        return ScriptedReply::json("{\"kept\":1}");
    });
    const auto release = [gate] {
        std::lock_guard<std::mutex> lock(gate->mutex);
        gate->open = true;
        gate->changed.notify_all();
    };

    NivraManager kept;
    Recorder keptRecorder(&kept);
    auto other = std::make_unique<NivraManager>();
    Recorder otherRecorder(other.get());
    QVERIFY(keptRecorder.send(makeRequest(server.origin() + "/held")).isValid());
    const NivraSerial stalled = otherRecorder.send(makeRequest(server.origin() + "/stall"));
    QVERIFY(stalled.isValid());
    // Kept in a variable so that the gate can be opened before a failing check leaves the test.
    // Otherwise the held handler would have to sit out its limit.
    const bool arrived = server.waitForRequests(2);
    if (!arrived)
        release();
    QVERIFY(arrived);
    // One connection for each transfer. The counts at the end are measured against this.
    QCOMPARE(server.connectionCount(), 2);

    if (destroy)
        other.reset();
    else
        QVERIFY(other->abort(stalled));
    // Opened after the other transfer has ended, so the held reply is sent, received and reported
    // entirely after that event.
    release();
    QTRY_COMPARE(keptRecorder.finished.size(), 1);
    QCOMPARE(keptRecorder.finished.first().getError(), NivraNoError);
    QCOMPARE(keptRecorder.finished.first().getData(), QByteArray("{\"kept\":1}"));
    QVERIFY(otherRecorder.finished.isEmpty());

    // The kept manager's connection is still pooled; the ended transfer's one is gone.
    QVERIFY(keptRecorder.send(makeRequest(server.origin() + "/again")).isValid());
    QTRY_COMPARE(keptRecorder.finished.size(), 2);
    QCOMPARE(keptRecorder.finished.last().getError(), NivraNoError);
    // Still two: the extra request went over the kept connection, so that one had stayed in the
    // pool.
    QCOMPARE(server.connectionCount(), 2);
}

void TestNivra::failures_data()
{
    QTest::addColumn<bool>("https");
    // The fixture's action as an int, so that -1, which is none of its values, can stand for a
    // server that has been stopped.
    QTest::addColumn<int>("action"); // -1: nothing listens on the port
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("expectedStatus");
    QTest::addColumn<int>("expectedError");
    QTest::addColumn<QByteArray>("expectedBody");

    const QByteArray error("{\"code\":40401,\"msg\":\"no such job\"}");
    const QByteArray zeros("oops\0!", 6);
    // The same failures over both transports: TLS has its own ways to end a connection, and these
    // have to come out as the same errors.
    for (const bool https : { false, true }) {
        const auto name
            = [https](const char* what) { return QByteArray(https ? "https " : "http ") + what; };
        // A 404 or 500 is a complete answer. It is reported without an error and with its body, so
        // the caller must look at the status too.
        QTest::newRow(name("404 with body")) << https << int(ScriptedReply::Respond) << 404 << error
                                             << 404 << int(NivraNoError) << error;
        QTest::newRow(name("500 with body")) << https << int(ScriptedReply::Respond) << 500 << zeros
                                             << 500 << int(NivraNoError) << zeros;
        QTest::newRow(name("connection refused"))
            << https << -1 << 0 << QByteArray() << 0 << int(NivraConnectError) << QByteArray();
        QTest::newRow(name("close before reply"))
            << https << int(ScriptedReply::CloseBeforeReply) << 200 << QByteArray("{}") << 0
            << int(NivraReceiveError) << QByteArray();
        // The fixture sends half of the body: 2000 of 4000 bytes. The status and the bytes that
        // arrived are reported together with the error, so data in a reply doesn't mean that it is
        // whole.
        QTest::newRow(name("close mid body"))
            << https << int(ScriptedReply::CloseMidBody) << 200 << patternBytes(4000) << 200
            << int(NivraReceiveError) << patternBytes(2000);
    }
}

void TestNivra::failures()
{
    QFETCH(bool, https);
    QFETCH(int, action);
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(int, expectedStatus);
    QFETCH(int, expectedError);
    QFETCH(QByteArray, expectedBody);

    TestServer server(https ? TestServer::Https : TestServer::Http);
    QVERIFY(server.start());
    if (https)
        setNivraSetting(QStringLiteral("caCertificates"), server.caCertificatePath());
    QString origin = server.origin();
    if (action < 0) {
        server.stop(); // the port is free now: the connection is refused
    } else {
        ScriptedReply reply = ScriptedReply::json(body, status);
        // The body and status of the row are set even where the action ends the connection before
        // they are used.
        reply.action = ScriptedReply::Action(action);
        server.enqueue(reply);
    }

    NivraManager manager;
    Recorder recorder(&manager);
    QVERIFY(recorder.send(makeRequest(origin + "/fail", NivraMethodPost, "{}")).isValid());
    QTRY_COMPARE_WITH_TIMEOUT(recorder.finished.size(), 1, 15000);
    QVERIFY2(!recorder.finishedInsideRequest, "finished was emitted inside request()");
    const NivraReply reply = recorder.finished.first();
    QCOMPARE(reply.getHTTPStatusCode(), expectedStatus);
    QCOMPARE(int(reply.getError()), expectedError);
    QCOMPARE(reply.getData(), expectedBody);
    // A text goes with an error and is absent without one, in both directions.
    QCOMPARE(reply.getErrorString().isEmpty(), expectedError == NivraNoError);
    QCOMPARE(manager.activeCount(), 0);
}

void TestNivra::brokenServer_data()
{
    QTest::addColumn<bool>("https");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("after");
    QTest::addColumn<int>("expectedError");
    QTest::addColumn<int>("withinMs"); // 0: ends whenever; else within this, in short passes

    const QByteArray head("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n");
    // 112640 bytes in a single line, above the 100 KB that libcurl takes for one header.
    const QByteArray bigHeader = "X-Big: " + QByteArray(110 * 1024, 'a') + "\r\n";
    // Many short lines: copying them from libcurl's list once took quadratic time.
    QByteArray flood = head;
    // Each line is short and the names differ. This tests the number of lines, where the row with
    // the big header tests the length of one.
    for (int i = 0; i < 25000; ++i)
        flood += "X-Flood-" + QByteArray::number(i) + ": v\r\n";
    flood += "Content-Length: 0\r\n\r\n";
    // Over libcurl's own limit on a whole head, which it reports as a receive failure.
    QByteArray bigHead = head;
    // The current size is worked into the name, which makes the names unique. The loop stops once
    // the head has passed 307200 bytes.
    while (bigHead.size() < 300 * 1024)
        bigHead
            += "X-Pad-" + QByteArray::number(bigHead.size()) + ": " + QByteArray(80, 'p') + "\r\n";
    bigHead += "Content-Length: 0\r\n\r\n";
    // libcurl reads a length it cannot hold as none, and would take the close for the end.
    const QByteArray hugeLength = head + "Content-Length: 99999999999999999999\r\n\r\n{\"a\":1}";
    // Large enough that its memory is mapped by a thread of its own, which the end must stop
    // while it maps or while it waits for more of the body.
    const QByteArray largeCutShort
        = head + "Content-Length: 268435456\r\n\r\n" + QByteArray(24 * 1024 * 1024, 'x');
    struct Row
    {
        const char* name;
        QByteArray bytes;
        RawServer::After after;
        NivraError error;
        int withinMs;
    };
    // Many replies come twice, followed by a close and with the connection left open. Bytes that
    // are wrong in themselves give one error both ways. Bytes that are just incomplete give
    // NivraReceiveError on a close and NivraTimeoutError when left open, since more could still
    // come.
    const QList<Row> rows {
        { "garbage, close", "this is not HTTP at all\r\n\r\n", RawServer::Close, NivraProtocolError,
            0 },
        { "garbage, open", "this is not HTTP at all\r\n\r\n", RawServer::KeepOpen,
            NivraProtocolError, 0 },
        { "binary garbage, close", QByteArray("\x16\x03\x01\0\xff\xfe\0\0", 8), RawServer::Close,
            NivraProtocolError, 0 },
        { "nothing, close", QByteArray(), RawServer::Close, NivraReceiveError, 0 },
        { "half status line, close", "HTTP/1.1 20", RawServer::Close, NivraReceiveError, 0 },
        { "half status line, open", "HTTP/1.1 20", RawServer::KeepOpen, NivraTimeoutError, 0 },
        { "status line only, close", "HTTP/1.1 200 OK\r\n", RawServer::Close, NivraReceiveError,
            0 },
        { "invalid version, close", "HTTP/9.9 200 OK\r\nContent-Length: 2\r\n\r\n{}",
            RawServer::Close, NivraProtocolError, 0 },
        { "invalid version, open", "HTTP/9.9 200 OK\r\nContent-Length: 2\r\n\r\n{}",
            RawServer::KeepOpen, NivraProtocolError, 0 },
        { "status not a number, close", "HTTP/1.1 abc OK\r\nContent-Length: 0\r\n\r\n",
            RawServer::Close, NivraProtocolError, 0 },
        { "short body, close", head + "Content-Length: 100\r\n\r\n{\"a\":1}", RawServer::Close,
            NivraReceiveError, 0 },
        { "short body, open", head + "Content-Length: 100\r\n\r\n{\"a\":1}", RawServer::KeepOpen,
            NivraTimeoutError, 0 },
        { "large body cut short, close", largeCutShort, RawServer::Close, NivraReceiveError, 0 },
        { "large body cut short, open", largeCutShort, RawServer::KeepOpen, NivraTimeoutError,
            0 },
        { "Content-Length over 63 bits, close", hugeLength, RawServer::Close, NivraProtocolError,
            0 },
        { "Content-Length over 63 bits, open", hugeLength, RawServer::KeepOpen, NivraProtocolError,
            0 },
        // libcurl reports broken chunking as a receive failure, and its text names the fault.
        { "bad chunk size, close", head + "Transfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n",
            RawServer::Close, NivraReceiveError, 0 },
        { "bad chunk size, open", head + "Transfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n",
            RawServer::KeepOpen, NivraReceiveError, 0 },
        { "chunk cut short, close", head + "Transfer-Encoding: chunked\r\n\r\n10\r\nabc",
            RawServer::Close, NivraReceiveError, 0 },
        { "no last chunk, open", head + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n",
            RawServer::KeepOpen, NivraTimeoutError, 0 },
        { "header over 100 KB, close", head + bigHeader + "Content-Length: 0\r\n\r\n",
            RawServer::Close, NivraProtocolError, 0 },
        { "header over 100 KB, open", head + bigHeader + "Content-Length: 0\r\n\r\n",
            RawServer::KeepOpen, NivraProtocolError, 0 },
        { "head over 300 KB, close", bigHead, RawServer::Close, NivraProtocolError, 0 },
        { "head over 300 KB, open", bigHead, RawServer::KeepOpen, NivraProtocolError, 0 },
        { "25,000-line head, close", flood, RawServer::Close, NivraProtocolError, 1000 },
        { "25,000-line head, open", flood, RawServer::KeepOpen, NivraProtocolError, 1000 },
        // libcurl's store of the head refuses it, with an error of its own kind.
        { "folded line first, close",
            "HTTP/1.1 200 OK\r\n X-Folded: 1\r\nContent-Length: 0\r\n\r\n", RawServer::Close,
            NivraProtocolError, 0 },
    };
    for (const bool https : { false, true }) {
        for (const Row& row : rows) {
            // The transport goes in front of the row's name, so a failing row can be told apart
            // and run on its own.
            QTest::newRow(QByteArray(https ? "https " : "http ").append(row.name).constData())
                << https << row.bytes << int(row.after) << int(row.error) << row.withinMs;
        }
    }
}

// Sends whatever bytes the row holds and expects exactly one report, with an error and a text,
// from the event loop. The same manager then has to complete a normal exchange.
void TestNivra::brokenServer()
{
    QFETCH(bool, https);
    QFETCH(QByteArray, bytes);
    QFETCH(int, after);
    QFETCH(int, expectedError);
    QFETCH(int, withinMs);

    RawServer server(https ? RawServer::Tls : RawServer::Plain);
    QVERIFY(server.start());
    server.setReply(bytes, RawServer::After(after));
    TestServer barrier;
    QVERIFY(barrier.start());
    barrier.setHandler([](const RecordedRequest&) { return ScriptedReply::json("{}"); });
    if (https)
        setNivraSetting(QStringLiteral("caCertificates"), server.caCertificatePath());
    // Rows that hold the connection open end at the stall timeout.
    setNivraSetting(QStringLiteral("transferTimeoutMs"), 1000);

    NivraManager manager;
    Recorder recorder(&manager);
    QElapsedTimer clock;
    clock.start();
    const NivraSerial broken = recorder.send(makeRequest(server.origin() + "/broken"));
    QVERIFY(broken.isValid());
    PassProbe probe;
    // The probe runs the loop in place of the usual wait, so the longest pass is known when the
    // report is in.
    QVERIFY(probe.run([&] { return !recorder.finished.isEmpty(); }, 15000));
    // Taken before the barrier exchange, whose time must not count toward the row's limit.
    const qint64 elapsed = clock.elapsed();
    QVERIFY(!recorder.finishedInsideRequest);
    // A second report would come before a later exchange on the same manager is over.
    QVERIFY(recorder.send(makeRequest(barrier.origin() + "/barrier")).isValid());
    QTRY_COMPARE_WITH_TIMEOUT(recorder.finished.size(), 2, 15000);
    // The broken request is first and the barrier last among exactly two, so the failure was not
    // reported again.
    QCOMPARE(recorder.finished.first().getSerial(), broken);
    QCOMPARE(recorder.finished.last().getRequest().getUrl().path(), QStringLiteral("/barrier"));

    const NivraReply reply = recorder.finished.first();
    // On a mismatch the error and its text are printed, as the number alone says little about what
    // libcurl made of the bytes.
    QVERIFY2(int(reply.getError()) == expectedError,
        qPrintable(QStringLiteral("%1: %2").arg(reply.getError()).arg(reply.getErrorString())));
    QVERIFY(!reply.getErrorString().isEmpty());
    QCOMPARE(manager.activeCount(), 0);
    QVERIFY(!server.requestHeads().isEmpty());
    // The request did reach the server, so the error comes from reading the reply and not from
    // connecting or sending.
    QVERIFY(server.requestHeads().first().startsWith("GET /broken HTTP/1.1\r\n"));
    if (withinMs > 0) {
        // Two limits: the total shows that the work doesn't grow with the square of the lines, and
        // the longest pass shows that it doesn't hold up the loop in one piece.
        QVERIFY2(elapsed < withinMs, qPrintable(QString::number(elapsed)));
        QVERIFY2(probe.longestMs() < 20, qPrintable(QString::number(probe.longestMs())));
    }
}

void TestNivra::redirectNotFollowed()
{
    TestServer server;
    QVERIFY(server.start());
    ScriptedReply redirect = ScriptedReply::json("{\"moved\":1}", 302);
    // The target is on the same server, which would answer it, so a redirect that was followed
    // would succeed and raise the request count to 2.
    redirect.headers.append(
        qMakePair(QByteArray("Location"), (server.origin() + "/elsewhere").toUtf8()));
    server.enqueue(redirect);
    server.setHandler([](const RecordedRequest&) { return ScriptedReply::json("{}"); });
    NivraManager manager;
    Recorder recorder(&manager);
    QVERIFY(recorder.send(makeRequest(server.origin() + "/here")).isValid());
    QTRY_COMPARE(recorder.finished.size(), 1);
    // The redirect is handed on as a normal reply with its status and body. Whether to go on is
    // left to the caller.
    QCOMPARE(recorder.finished.first().getHTTPStatusCode(), 302);
    QCOMPARE(recorder.finished.first().getError(), NivraNoError);
    QCOMPARE(recorder.finished.first().getData(), QByteArray("{\"moved\":1}"));
    QCOMPARE(server.requestCount(), 1);
}

void TestNivra::responseHeaders()
{
    TestServer server;
    QVERIFY(server.start());
    ScriptedReply reply = ScriptedReply::json("{}");
    reply.headers.append(qMakePair(QByteArray("X-Request-Id"), QByteArray("abc-123")));
    server.enqueue(reply);
    NivraManager manager;
    Recorder recorder(&manager);
    QVERIFY(recorder.send(makeRequest(server.origin() + "/h")).isValid());
    QTRY_COMPARE(recorder.finished.size(), 1);
    bool found = false;
    // The list is searched for the one field, since the server adds others that the test doesn't
    // control.
    for (const auto& header : recorder.finished.first().getResponseHeaders())
        found |= header.first == "X-Request-Id" && header.second == "abc-123";
    QVERIFY(found);
}

void TestNivra::responseHeadersAsSent_data()
{
    using Fields = QList<QPair<QByteArray, QByteArray>>;
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<Fields>("fields");

    const QByteArray status("HTTP/1.1 200 OK\r\n");
    const auto field = [](const char* name, const char* value) {
        return qMakePair(QByteArray(name), QByteArray(value));
    };
    // B and b are separate fields in their own places. A map, or a lookup without regard to case,
    // would lose one of them or the order.
    QTest::newRow("in arrival order, names as sent")
        << status + "B: 1\r\nA:2\r\nb: 3\r\nContent-Length: 2\r\n\r\n{}"
        << Fields { field("B", "1"), field("A", "2"), field("b", "3"),
               field("Content-Length", "2") };
    // Blanks are cut at both ends of the value and kept inside it, and the field is split at the
    // first colon, so the value "a:b:c" stays whole.
    QTest::newRow("blanks around the value dropped")
        << status + "X:  v w \t \r\nY: a:b:c\r\nContent-Length: 0\r\n\r\n"
        << Fields { field("X", "v w"), field("Y", "a:b:c"), field("Content-Length", "0") };
    // libcurl's own list gives such a value as a lone CR.
    QTest::newRow("empty value") << status + "X-Empty:\r\nX-Blank:   \r\nContent-Length: 0\r\n\r\n"
                                 << Fields { field("X-Empty", ""), field("X-Blank", ""),
                                        field("Content-Length", "0") };
    // The expected value keeps one blank of what leads each further line: "   b  " adds " b" and
    // the line with the tab adds a tab and c.
    QTest::newRow("folded lines joined")
        << status + "X: a\r\n   b  \r\n\tc\r\nContent-Length: 0\r\n\r\n"
        << Fields { field("X", "a b\tc"), field("Content-Length", "0") };
    QTest::newRow("bare line feeds") << status + "X: 1\nContent-Length: 0\n\n"
                                     << Fields { field("X", "1"), field("Content-Length", "0") };
    // An interim reply has a head of its own. Its fields have to be thrown away when the final
    // head begins, or X-Interim would appear in the list.
    QTest::newRow("interim head left out")
        << "HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\n" + status
            + "X: final\r\nContent-Length: 0\r\n\r\n"
        << Fields { field("X", "final"), field("Content-Length", "0") };
    // A trailer has the form of a header but comes after the body, when the list of the head is
    // already complete.
    QTest::newRow("trailers left out")
        << status + "Transfer-Encoding: chunked\r\nX: 1\r\n\r\n2\r\n{}\r\n0\r\nX-Trailer: t\r\n\r\n"
        << Fields { field("Transfer-Encoding", "chunked"), field("X", "1") };
    // Below the caps on a head's lines and bytes.
    QByteArray many = status;
    Fields manyFields;
    // The longest of these lines, such as the one for X-899, has 5 + 2 + 80 + 2 = 89 bytes, so the
    // head comes to about 80 KB.
    for (int i = 0; i < 900; ++i) {
        const QByteArray name = "X-" + QByteArray::number(i);
        many += name + ": " + QByteArray(80, 'v') + "\r\n";
        manyFields.append({ name, QByteArray(80, 'v') });
    }
    many += "Content-Length: 0\r\n\r\n";
    manyFields.append(field("Content-Length", "0"));
    QTest::newRow("900 fields of 86 bytes") << many << manyFields;
}

void TestNivra::responseHeadersAsSent()
{
    using Fields = QList<QPair<QByteArray, QByteArray>>;
    QFETCH(QByteArray, bytes);
    // The alias is needed here: the comma in the pair's type would be read by the macro as the
    // start of its next argument.
    QFETCH(Fields, fields);

    RawServer server;
    QVERIFY(server.start());
    server.setReply(bytes, RawServer::Close);
    NivraManager manager;
    Recorder recorder(&manager);
    QVERIFY(recorder.send(makeRequest(server.origin() + "/h")).isValid());
    QTRY_COMPARE(recorder.finished.size(), 1);
    const NivraReply reply = recorder.finished.first();
    QCOMPARE(reply.getError(), NivraNoError);
    QCOMPARE(reply.getHTTPStatusCode(), 200);
    // Lists are equal only with the same fields in the same order and spelling, so an extra field
    // fails as well as a missing one.
    QCOMPARE(reply.getResponseHeaders(), fields);
}

void TestNivra::outOfMemorySaysSo()
{
#if defined(__SANITIZE_ADDRESS__)
    QSKIP("AddressSanitizer needs far more address space than a limit here leaves");
#endif
    // The body's size is announced first, and room for all of it is taken at once.
    const qint64 announced = 1000 * 1024 * 1024;
    RawServer server;
    QVERIFY(server.start());
    // The connection stays open after a few bytes of body, so the transfer can't end through a
    // close, and what ends it is the failed allocation.
    server.setReply(
        "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(announced) + "\r\n\r\n{\"a\":1}",
        RawServer::KeepOpen);
    NivraManager manager;
    Recorder recorder(&manager);

    // The process's address space, with room for the transfer but not for the body.
    QFile statm(QStringLiteral("/proc/self/statm"));
    QVERIFY(statm.open(QIODevice::ReadOnly));
    // The first number in statm is the size of the process's address space in pages, so it is
    // multiplied by the page size to get bytes.
    const qint64 mapped = statm.readAll().split(' ').first().toLongLong() * sysconf(_SC_PAGESIZE);
    QVERIFY(mapped > 0);
    rlimit before {};
    QCOMPARE(getrlimit(RLIMIT_AS, &before), 0);
    rlimit limited = before;
    // Counted from what is mapped now: 256 MiB more leaves room for buffers and thread stacks, but
    // not for the 1000 MiB announced.
    limited.rlim_cur = rlim_t(mapped + 256 * 1024 * 1024);
    // Raising the limit isn't wanted, so the test is skipped when one is in force that is already
    // lower.
    if (before.rlim_cur != RLIM_INFINITY && before.rlim_cur < limited.rlim_cur)
        QSKIP("the address space is limited already");
    // Just the soft limit is lowered. The hard limit stays, so the old value can be set again
    // without privileges.
    QCOMPARE(setrlimit(RLIMIT_AS, &limited), 0);
    // Results go into variables until the limit is lifted. A check that failed in between would
    // return and leave the rest of the run short of memory.
    const bool sent = recorder.send(makeRequest(server.origin() + "/big")).isValid();
    // Does not wait for a request that was refused.
    const bool ended = sent && QTest::qWaitFor([&] { return !recorder.finished.isEmpty(); }, 15000);
    QCOMPARE(setrlimit(RLIMIT_AS, &before), 0);
    QVERIFY(ended);

    const NivraReply reply = recorder.finished.first();
    QCOMPARE(reply.getError(), NivraOutOfMemoryError);
    QCOMPARE(reply.getErrorString(),
        QStringLiteral("out of memory while receiving %1 bytes").arg(announced));
    QCOMPARE(reply.getHTTPStatusCode(), 200);
    // None of the seven bytes that did arrive are handed on, as there was no place for the whole
    // body.
    QVERIFY(reply.getData().isEmpty());
    QCOMPARE(manager.activeCount(), 0);
}

void TestNivra::foldedLineOpeningALaterReply()
{
    // libcurl 7.88 joins a folded line that opens a head to the last field of the previous
    // reply on the same handle, which it has freed: a double free, found by running the
    // broken-server rows in a row. Every transfer has a handle of its own.
    RawServer plain;
    RawServer folded;
    QVERIFY(plain.start());
    QVERIFY(folded.start());
    plain.setReply(
        "HTTP/1.1 200 OK\r\nX-A: 1\r\nX-B: 2\r\nContent-Length: 0\r\n\r\n", RawServer::Close);
    folded.setReply(
        "HTTP/1.1 200 OK\r\n X-Folded: 1\r\nContent-Length: 0\r\n\r\n", RawServer::Close);
    NivraManager manager;
    Recorder recorder(&manager);
    // The good reply comes before the folded one in each round, so there is a previous head to
    // disturb. Round 0 expects 1 and then 2 reports, round 2 expects 5 and then 6.
    for (int round = 0; round < 3; ++round) {
        QVERIFY(recorder.send(makeRequest(plain.origin() + "/plain")).isValid());
        QTRY_COMPARE(recorder.finished.size(), 2 * round + 1);
        QCOMPARE(recorder.finished.last().getError(), NivraNoError);
        QVERIFY(recorder.send(makeRequest(folded.origin() + "/folded")).isValid());
        QTRY_COMPARE(recorder.finished.size(), 2 * round + 2);
        QCOMPARE(recorder.finished.last().getError(), NivraProtocolError);
    }
}

void TestNivra::largeBodies_data()
{
    QTest::addColumn<bool>("upload");
    QTest::newRow("upload") << true;
    QTest::newRow("download") << false;
}

// One test for both directions. The checksum is worked out before sending, so it can't be affected
// by what the transfer does to the buffer.
void TestNivra::largeBodies()
{
    QFETCH(bool, upload);

    const int size = 100 * 1024 * 1024;
    const QByteArray bytes = patternBytes(size);
    const QByteArray checksum = sha1(bytes);

    TestServer server;
    QVERIFY(server.start());
    server.enqueue(ScriptedReply::json(upload ? QByteArray("{}") : bytes));
    NivraManager manager;
    Recorder recorder(&manager);
    const NivraRequest request = upload
        ? makeRequest(server.origin() + "/up", NivraMethodPut, bytes, QVariantMap(), QVariantMap(),
            QStringLiteral("application/ocet-stream"))
        : makeRequest(server.origin() + "/down");
    QVERIFY(recorder.send(request).isValid());
    QTRY_COMPARE_WITH_TIMEOUT(recorder.finished.size(), 1, 120000);
    const NivraReply reply = recorder.finished.first();
    QCOMPARE(reply.getError(), NivraNoError);
    QCOMPARE(reply.getHTTPStatusCode(), 200);

    const QList<QPair<qint64, qint64>>& progress = upload ? recorder.uploads : recorder.downloads;
    // More than one report means that progress is told during the transfer and not just at its
    // end.
    QVERIFY(progress.size() > 1);
    // The last report has to reach the total, so a display driven by it doesn't stop short of the
    // end.
    QCOMPARE(progress.last().first, qint64(size));
    QCOMPARE(progress.last().second, qint64(size));
    for (int i = 1; i < progress.size(); ++i)
        QVERIFY(progress[i].first >= progress[i - 1].first);

    if (upload) {
        const QByteArray arrived = server.requests().first().body;
        // The size is checked before the checksum, since a wrong length says more about a fault
        // than two different digests.
        QCOMPARE(arrived.size(), size);
        QCOMPARE(sha1(arrived), checksum);
    } else {
        QCOMPARE(reply.getData().size(), size);
        QCOMPARE(sha1(reply.getData()), checksum);
    }
}

void TestNivra::boundedWorkPerPass_data()
{
    QTest::addColumn<bool>("upload");
    QTest::addColumn<bool>("https");
    QTest::addColumn<qint64>("size");

    const qint64 mib = 1024 * 1024;
    QTest::newRow("download 512 MiB") << false << false << 512 * mib;
    QTest::newRow("download 512 MiB, https") << false << true << 512 * mib;
    // A body of this size needs one unbroken piece of address space, which a 32-bit process may
    // not have.
    if (sizeof(void*) == 8)
        QTest::newRow("download 1.5 GiB") << false << false << 1536 * mib;
    QTest::newRow("upload 512 MiB") << true << false << 512 * mib;
    QTest::newRow("upload 512 MiB, https") << true << true << 512 * mib;
}

void TestNivra::boundedWorkPerPass()
{
    QFETCH(bool, upload);
    QFETCH(bool, https);
    QFETCH(qint64, size);

    // A peer faster than the client: it writes the whole body at once from memory, or reads
    // the upload as fast as it comes. The client still moves a bounded amount in each pass of
    // the loop, so the host's other work goes on during the transfer.
    const qint64 maxBytesPerPass = 4 * 1024 * 1024;
    // Seven bytes over 1 MiB, so repeats of the pattern don't line up with buffers whose size is a
    // power of two. A block written to the wrong place would then not match by chance.
    const QByteArray pattern = patternBytes(1024 * 1024 + 7);
    RawServer server(https ? RawServer::Tls : RawServer::Plain);
    QVERIFY(server.start());
    if (https)
        setNivraSetting(QStringLiteral("caCertificates"), server.caCertificatePath());
    // Set to exactly the size of the body, which the inclusive cap lets through.
    setNivraSetting(QStringLiteral("maxReplyBytes"), size);
    QByteArray body;
    if (upload) {
        // Takes the memory once. Otherwise the buffer would be moved and copied again and again
        // while it grows to 512 MiB.
        body.reserve(int(size));
        // Adds whole patterns and cuts the last: 512 MiB is 511 patterns of 1048583 bytes and a
        // piece of 1044999.
        while (body.size() < size)
            body += pattern.left(int(std::min<qint64>(pattern.size(), size - body.size())));
        // The server hashes the upload as it reads it and keeps no copy, so it can read faster
        // than the client sends.
        server.setDrainRequestBodies(true);
        server.setReply("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}", RawServer::Close);
    } else {
        server.setStreamedReply(
            "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(size) + "\r\n\r\n", pattern,
            size, RawServer::Close);
    }

    NivraManager manager;
    Recorder recorder(&manager);
    const NivraRequest request = upload
        ? makeRequest(server.origin() + "/up", NivraMethodPut, body, QVariantMap(), QVariantMap(),
            QStringLiteral("application/ocet-stream"))
        : makeRequest(server.origin() + "/down");
    QVERIFY(recorder.send(request).isValid());
    const QList<QPair<qint64, qint64>>& progress = upload ? recorder.uploads : recorder.downloads;
    qint64 seen = 0;
    qint64 mostInAPass = 0;
    PassProbe probe;
    const bool ended = probe.run([&] { return !recorder.finished.isEmpty(); }, 300000,
        [&] {
            // The latest progress report is the running total, and its growth since the last tick
            // is what one pass moved. This needs a progress report in the pass where the bytes
            // move.
            const qint64 now = progress.isEmpty() ? 0 : progress.last().first;
            mostInAPass = std::max(mostInAPass, now - seen);
            seen = now;
        });
    QVERIFY(ended);
    const NivraReply reply = recorder.finished.first();
    QCOMPARE(reply.getError(), NivraNoError);
    QCOMPARE(reply.getHTTPStatusCode(), 200);
    // Printed before the checks below, so the figures are there when one of them fails.
    qInfo("%d passes, at most %lld bytes and %.2f ms of CPU in one", probe.passes, mostInAPass,
        probe.longestMs());
    if (upload) {
        QCOMPARE(server.drainedBodies().size(), 1);
        QCOMPARE(server.drainedBodies().first().size, size);
        QCOMPARE(server.drainedBodies().first().sha1, sha1(body));
    } else {
        const QByteArray& data = reply.getData();
        QCOMPARE(qint64(data.size()), size);
        // Compared piece by piece with the pattern, at the same offsets at which the server
        // repeats it. That avoids a second copy of a body that may be 1.5 GiB.
        for (qint64 offset = 0; offset < size; offset += pattern.size()) {
            const int length = int(std::min<qint64>(pattern.size(), size - offset));
            if (memcmp(data.constData() + offset, pattern.constData(), size_t(length)) != 0)
                QFAIL(qPrintable(QStringLiteral("the body differs at %1").arg(offset)));
        }
    }
    // The bound on the work of a pass is asserted in bytes: its time, printed above, stays
    // under 10 ms on a quiet machine, but with other suites running at once a single pass now
    // and then took 31 ms of the thread's CPU time.
    QVERIFY2(mostInAPass <= maxBytesPerPass, qPrintable(QString::number(mostInAPass)));
}

void TestNivra::deleteManagerInsideSlot_data()
{
    QTest::addColumn<QString>("signal");
    QTest::newRow("finished") << "finished";
    // Both stall and time out together, so the second report is due in the same round.
    QTest::newRow("finished on timeout") << "timeout";
    QTest::newRow("download progress") << "download";
    QTest::newRow("upload progress") << "upload";
}

// A slot may delete the manager that is calling it. With two transfers close together there is
// more for the manager to report when the slot returns, and it must not try.
void TestNivra::deleteManagerInsideSlot()
{
    QFETCH(QString, signal);

    TestServer server;
    QVERIFY(server.start());
    const QByteArray big = patternBytes(8 * 1024 * 1024);
    server.setHandler([&signal, big](const RecordedRequest&) {
        ScriptedReply reply = ScriptedReply::json(signal == "download" ? big : QByteArray("{}"));
        reply.delayMs = 100; // both replies land close together
        if (signal == "timeout")
            reply.action = ScriptedReply::Stall;
        return reply;
    });
    if (signal == "timeout")
        setNivraSetting(QStringLiteral("transferTimeoutMs"), 300);
    auto* manager = new NivraManager;
    // Becomes null when the object is destroyed, so the wait below can watch for that without
    // touching the manager.
    QPointer<NivraManager> alive(manager);
    int calls = 0;
    const auto destroy = [&] {
        // The count is the proof that no second signal was delivered. A second call would also
        // delete the same pointer again.
        ++calls;
        delete manager;
    };
    if (signal == "finished" || signal == "timeout")
        connect(manager, &NivraManager::finished, this, destroy);
    else if (signal == "download")
        connect(manager, &NivraManager::downloadProgress, this, destroy);
    else
        connect(manager, &NivraManager::uploadProgress, this, destroy);
    // An upload needs a method that sends a body, so that there is progress to report.
    const NivraMethod method = signal == "upload" ? NivraMethodPut : NivraMethodGet;
    QVERIFY(manager->request(makeRequest(server.origin() + "/a", method, big)).isValid());
    QVERIFY(manager->request(makeRequest(server.origin() + "/b", method, big)).isValid());
    QTRY_VERIFY_WITH_TIMEOUT(alive.isNull(), 15000);
    // Other signals of the same round are not delivered, and nothing touched the freed manager
    // after the slot returned (the sanitizer build catches that).
    QCOMPARE(calls, 1);
}

// A slot may send from inside finished, and the new request is reported in its turn, from the
// event loop.
void TestNivra::requestInsideFinished()
{
    TestServer server;
    QVERIFY(server.start());
    server.setHandler([](const RecordedRequest&) { return ScriptedReply::json("{}"); });
    NivraManager manager;
    Recorder recorder(&manager);
    NivraSerial second;
    QObject context;
    connect(&manager, &NivraManager::finished, &context, [&](const NivraReply& reply) {
        // The serial serves as the guard: once it is valid the slot sends nothing more, or each
        // answer would lead to another request.
        if (!second.isValid() && reply.getError() == NivraNoError)
            second = recorder.send(makeRequest(server.origin() + "/second"));
    });
    const NivraSerial first = recorder.send(makeRequest(server.origin() + "/first"));
    QTRY_COMPARE(recorder.finished.size(), 2);
    QVERIFY(!recorder.finishedInsideRequest);
    QCOMPARE(recorder.finished[0].getSerial(), first);
    QVERIFY(second.isValid());
    QCOMPARE(recorder.finished[1].getSerial(), second);
    QCOMPARE(recorder.finished[1].getError(), NivraNoError);
    // The first transfer's connection is free again by the time its report is delivered, so the
    // follow-up request uses it.
    QCOMPARE(server.connectionCount(), 1);
}

// Destroying a manager ends its transfers silently. Three are under way in different states: one
// waiting for a reply, one that may be receiving, and one that has a body to send.
void TestNivra::destroyWithTransfersUnderWay()
{
    TestServer server;
    QVERIFY(server.start());
    server.enqueue(ScriptedReply::stall());
    server.enqueue(ScriptedReply::json(patternBytes(32 * 1024 * 1024)));
    int reports = 0;
    {
        NivraManager manager;
        connect(&manager, &NivraManager::finished, this, [&](const NivraReply&) { ++reports; });
        QVERIFY(manager.request(makeRequest(server.origin() + "/stall")).isValid());
        QVERIFY(manager.request(makeRequest(server.origin() + "/big")).isValid());
        QVERIFY(manager
                    .request(makeRequest(
                        server.origin() + "/put", NivraMethodPut, patternBytes(8 * 1024 * 1024)))
                    .isValid());
        QVERIFY(server.waitForRequests(2));
        // All three count as active, including any that has not yet been seen by the server.
        QCOMPARE(manager.activeCount(), 3);
    }
    // Gives anything left in the event queue a chance to be delivered before the reports are
    // counted.
    QCoreApplication::processEvents();
    QCOMPARE(reports, 0);
}

// The observer gets a description of each finished exchange with secret header values replaced.
// The test checks what it is told against what went over the wire.
void TestNivra::exchangeObserver()
{
    TestServer server;
    QVERIFY(server.start());
    server.enqueue(ScriptedReply::json("{\"code\":1}", 403));
    QList<NivraExchange> seen;
    NivraManager::setExchangeObserver([&seen](const NivraExchange& e) { seen.append(e); });

    NivraManager manager;
    Recorder recorder(&manager);
    // The names are spelled in different cases, so the choice of which values to hide can't depend
    // on one spelling.
    const QVariantMap headers {
        { "Authorization", "Bearer secret-1" },
        { "TOKEN", "secret-2" },
        { "cookie", "secret-3" },
        { "X-Plain", "visible" },
    };
    QVERIFY(recorder
                .send(makeRequest(server.origin() + "/obs", NivraMethodPost, "12345", headers,
                    QVariantMap { { "job_id", QByteArray("a%20b") } }))
                .isValid());
    QTRY_COMPARE(recorder.finished.size(), 1);
    QCOMPARE(seen.size(), 1);
    const NivraExchange e = seen.first();
    QCOMPARE(e.name, QStringLiteral("query"));
    QCOMPARE(e.method, QStringLiteral("POST"));
    QCOMPARE(e.url, server.origin() + "/obs?job_id=a%20b");
    QCOMPARE(e.status, 403);
    QCOMPARE(e.error, NivraNoError);
    // Both figures count body bytes without the heads: five for "12345" and ten for the reply
    // {"code":1}.
    QCOMPARE(e.bytesSent, qint64(5));
    QCOMPARE(e.bytesReceived, qint64(10));
    QVERIFY(e.elapsedMs >= 0);
    QMap<QString, QString> byName;
    // Put in a map for lookup by name. The names keep the caller's spelling, so the lookups below
    // use it too.
    for (const auto& header : e.requestHeaders)
        byName.insert(header.first, header.second);
    QCOMPARE(byName.value("Authorization"), QStringLiteral("<redacted>"));
    QCOMPARE(byName.value("TOKEN"), QStringLiteral("<redacted>"));
    QCOMPARE(byName.value("cookie"), QStringLiteral("<redacted>"));
    QCOMPARE(byName.value("X-Plain"), QStringLiteral("visible"));
    // The content type did not come from the caller's headers, so the list shows what is sent and
    // not just what was passed in.
    QCOMPARE(byName.value("Content-Type"), QStringLiteral("application/json"));
    // The real values still went out.
    QCOMPARE(server.requests().first().header("Authorization"), QByteArray("Bearer secret-1"));

    // A failure is observed too.
    const quint16 closedPort = server.port();
    server.stop();
    QVERIFY(recorder.send(makeRequest(QStringLiteral("http://127.0.0.1:%1/gone").arg(closedPort)))
                .isValid());
    QTRY_COMPARE(recorder.finished.size(), 2);
    QCOMPARE(seen.size(), 2);
    // A connection that was never made is observed as well, with the error and its text, and there
    // is no second entry for it.
    QCOMPARE(seen.last().error, NivraConnectError);
    QVERIFY(!seen.last().errorString.isEmpty());
}

// Supplies a main() with a QCoreApplication, whose event dispatcher the managers and timers need.
// No display is required.
QTEST_GUILESS_MAIN(TestNivra)
#include "tst_nivra.moc"
