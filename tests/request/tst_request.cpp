// The cloud request layer on the wire: signing, the header set, every endpoint's request as the
// scripted loopback server receives it, the reply records built from scripted replies, and the
// file helpers.

#include "common/joblifecycle.h"
#include "fixtures/rawserver.h"
#include "fixtures/testserver.h"
#include "fixtures/waitfor.h"
#include "request/filedata.h"
#include "request/krequesttavimanager.h"
#include "request/md5.h"
#include "request/requestbodies.h"
#include "request/requestsigning.h"
#include "request/slicedmd5.h"
#include "request/zedurequestmanager.h"

#include <kcommonsettings.h>
#include <kpluginssettings.h>
#include <ulxi18n.h>
#include <ulxinfo.h>

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QPointer>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <fixtures/devicenode.h>

#include <QtTest>
#include <nivramanager.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <limits>
#include <memory>

// Sends real HTTP requests from KRequestTaviManager and ZEduRequestManager to local servers and
// checks both ends: what a server recorded, and what the managers' signals carried. Before each
// row init() rewrites the settings and empties the two main servers, so a test states just what
// differs from that base. A typical test sets the identity, calls acquireToken where the endpoint
// needs a token, attaches a Recorder, sends, and waits for the emission. Tests that expect nothing
// more to happen end with roundTripProbe, whose own reply shows that the event loop has moved on.
// The helpers use QVERIFY, which returns from the helper alone, so their callers look at
// QTest::currentTestFailed() before going on.
Q_DECLARE_METATYPE(ScriptedReply)

namespace {

const QString kCallerId = QStringLiteral("caller-1");
const QString kCallerTag = QStringLiteral("tag-1");
const QString kSessionId = QStringLiteral("sess-42");
// The two key pairs share neither id nor secret, so a request signed with the wrong pair, or with
// the id of one and the secret of the other, fails the comparison of its Authorization header.
const QString kProdKeyId = QStringLiteral("A1B2C3D4E5F60718");
const QString kProdSecret = QStringLiteral("00112233445566778899AABBCCDDEEFF");
const QString kTestKeyId = QStringLiteral("F0E1D2C3B4A59687");
const QString kTestSecret = QStringLiteral("FFEEDDCCBBAA99887766554433221100");
const int kWaitMs = 30000;

// HMAC-SHA1 by OpenSSL, hex, then Base64: the value the service checks, computed apart from
// the code under test.
QString referenceSignature(const QByteArray& key, const QByteArray& message)
{
    // EVP_MAX_MD_SIZE is OpenSSL's bound for any digest. SHA-1 fills 20 bytes of it and length
    // reports that, so just those bytes go into the result.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha1(), key.constData(), key.size(),
        reinterpret_cast<const unsigned char*>(message.constData()), size_t(message.size()), digest,
        &length);
    const QByteArray raw(reinterpret_cast<const char*>(digest), int(length));
    // The hex text is what gets encoded, not the raw digest. 20 bytes give 40 hex characters, and
    // 40 = 13 * 3 + 1 gives 14 groups of four, 56 characters ending in "==".
    return QString::fromLatin1(raw.toHex().toBase64());
}

// Builds the Authorization value from scratch, for example over "get&/api/v1/token&tue,05 mar 2024
// 08:09:10 gmt&application/json&ravu-pc". Here the date alone is lowered, so callers must pass the
// method and the path in lower case already. The date is the Date header as it was received, in
// its original case.
QString referenceAuthorization(const QString& keyId, const QString& secret, const QString& method,
    const QString& path, const QString& date)
{
    const QString toSign = method + QLatin1Char('&') + path + QLatin1Char('&') + date.toLower()
        + QStringLiteral("&application/json&ravu-pc");
    return QStringLiteral("RAVU:") + keyId + QLatin1Char(':')
        + referenceSignature(secret.toUtf8(), toSign.toUtf8());
}

// Counts instead of asking whether the header is there, so that one sent twice fails as well as
// one left out. Header names are compared without regard to case, as HTTP defines them.
int headerCount(const RecordedRequest& request, const QByteArray& name)
{
    int count = 0;
    for (const auto& header : request.headers) {
        if (header.first.compare(name, Qt::CaseInsensitive) == 0) {
            ++count;
        }
    }
    return count;
}

// The names of the headers the request layer itself writes on cloud API requests.
const QList<QByteArray> kOwnHeaders { "Client-Type", "Client-Ver", "Client-Chan", "Client-Lang",
    "Date", "Authorization", "token", "cookie" };

// One signal as it came, copied by value: its name, the serial it reported and its record. The
// copies stay readable after the emission and after later requests.
struct Emission
{
    QString signal;
    NivraSerial serial;
    ST_ReplayData record;
};

// Records every step signal of one manager. The serial is no meta-type, so QSignalSpy
// cannot; lambdas can.
class Recorder
{
public:
    // Collects from its construction on, in the order of emission. Tests usually create it after
    // acquireToken so that the token's own signal is not in the list; one created earlier has to
    // have its list cleared.
    explicit Recorder(KRequestTaviManager* manager)
    {
        using M = KRequestTaviManager;
        hook(manager, &M::sigGetToken, QStringLiteral("sigGetToken"));
        hook(manager, &M::sigUploadLink, QStringLiteral("sigUploadLink"));
        hook(manager, &M::sigUploadLinkV2, QStringLiteral("sigUploadLinkV2"));
        hook(manager, &M::sigUpload, QStringLiteral("sigUpload"));
        hook(manager, &M::sigDownload, QStringLiteral("sigDownload"));
        hook(manager, &M::sigCommit, QStringLiteral("sigCommit"));
        hook(manager, &M::sigQuery, QStringLiteral("sigQuery"));
        hook(manager, &M::sigCancel, QStringLiteral("sigCancel"));
    }

    QList<Emission> emissions;

private:
    // A template because the signals are passed as member pointers, from which no name can be
    // read; the text goes along beside each pointer and ends up in Emission::signal.
    template <typename Signal>
    void hook(KRequestTaviManager* manager, Signal signal, const QString& name)
    {
        // The connection's context is the manager, while the lambda writes through this. The
        // connection therefore ends with the manager and not with the Recorder, so a Recorder has
        // to stay alive as long as its manager may still emit.
        QObject::connect(manager, signal, manager,
            [this, name](const NivraSerial& serial, const ST_ReplayData& record) {
                emissions.append(Emission { name, serial, record });
            });
    }
};

// Reaches the dispatcher and counts the commit replies that reach the virtual handler.
class OpenManager : public KRequestTaviManager
{
public:
    explicit OpenManager(QObject* parent = nullptr) : KRequestTaviManager(parent) { }
    using KRequestTaviManager::onRequestFinished;

    // The replies as the virtual handler got them. unmatchedReplyIsDropped takes one from here to
    // hand it in a second time, and the size shows whether a dropped reply got as far as the
    // handler.
    QList<NivraReply> commitReplies;

protected:
    void onCommitFinished(const NivraReply& reply) override
    {
        commitReplies.append(reply);
        // Passing the reply on keeps the normal handling; the tests that use this class also wait
        // for sigCommit, which would not come if the override kept the reply to itself.
        KRequestTaviManager::onCommitFinished(reply);
    }
};

// The values travel through the test tables as int, since a plain enum has no meta-type, and are
// cast back with Endpoint(...) in the test bodies.
enum Endpoint {
    EpToken,
    EpUploadLinkV2,
    EpUpload,
    EpDownload,
    EpCommit,
    EpQuery,
    EpCancel,
};

// The signal that must report a reply of this endpoint. The Recorder listens to sigUploadLink too,
// so an upload-link reply reported by the older signal shows up as a wrong name and not as a
// timeout.
QString signalOf(Endpoint endpoint)
{
    switch (endpoint) {
    case EpToken:
        return QStringLiteral("sigGetToken");
    case EpUploadLinkV2:
        return QStringLiteral("sigUploadLinkV2");
    case EpUpload:
        return QStringLiteral("sigUpload");
    case EpDownload:
        return QStringLiteral("sigDownload");
    case EpCommit:
        return QStringLiteral("sigCommit");
    case EpQuery:
        return QStringLiteral("sigQuery");
    case EpCancel:
        return QStringLiteral("sigCancel");
    }
    return QString();
}

// Written out by hand, with the keys in sorted order, four spaces of indent and a final newline.
// The arguments go in without escaping, so pass plain ASCII without quotes or backslashes;
// requestBodiesAsQJsonDocumentWritesThem covers the rest.
QByteArray indentedUploadLinkBody(const QByteArray& md5, const QByteArray& name, qint64 size)
{
    return "{\n    \"md5\": \"" + md5 + "\",\n    \"name\": \"" + name
        + "\",\n    \"size\": " + QByteArray::number(size) + "\n}\n";
}

// Takes the reply by value and returns the changed copy, so that a table row can script an action
// within one expression.
ScriptedReply withAction(ScriptedReply reply, ScriptedReply::Action action)
{
    reply.action = action;
    return reply;
}

// Starts from the JSON reply for its body and status and then replaces the content type, which
// lets an error row carry plain text or XML.
ScriptedReply withStatus(const QByteArray& body, int status, const QByteArray& type)
{
    ScriptedReply reply = ScriptedReply::json(body, status);
    reply.contentType = type;
    return reply;
}

} // namespace

// Qt Test calls the private slots in the order of their declaration, with init() before each row.
// The servers are members, started once, so their origins stay the same over the whole run while
// their queues and records are emptied between rows.
class TestRequest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanupTestCase();

    // Signing and dates.
    void hmacMatchesReference_data();
    void hmacMatchesReference();
    void signatureOfTheTokenExample_data();
    void signatureOfTheTokenExample();
    void requestDateForm_data();
    void requestDateForm();
    void requestDateIgnoresLocale_data();
    void requestDateIgnoresLocale();
    void requestDateIsNow();

    // Requests on the wire.
    void endpointOnTheWire_data();
    void endpointOnTheWire();
    void channelHeader_data();
    void channelHeader();
    void languageHeader_data();
    void languageHeader();
    // A slot of its own because the child process started by languageHeader names it on its
    // command line. In an ordinary run it finds no expectation in its environment and skips.
    void languageHeaderInChild();
    void keyPairFollowsTestSwitch_data();
    void keyPairFollowsTestSwitch();
    void settingChangeTakesEffectAtNextRequest_data();
    void settingChangeTakesEffectAtNextRequest();
    void sameSecondSameSignature();
    void uploadSendsExactlyStorageHeaders_data();
    void uploadSendsExactlyStorageHeaders();
    void downloadSendsNoHeadersOfOurs();
    void refusedRequestSendsNothing_data();
    void refusedRequestSendsNothing();
    void baseUrlTrailingSlash_data();
    void baseUrlTrailingSlash();
    void trustFileThatCannotServe_data();
    void trustFileThatCannotServe();
    void trustFileChangeTakesEffectAtNextRequest();

    // Replies.
    void replyRecord_data();
    void replyRecord();
    void badReplyGivesOneRecord_data();
    void badReplyGivesOneRecord();
    void concurrentRepliesMatchBySerial();
    void nextRequestFromInsideTheSignal();
    void unmatchedReplyIsDropped();
    void abortedRequestIsNeverReported();
    void destructionAbortsPending();
    void pictureCommitReply();
    void payloadObjectReadsAsItsText_data();
    void payloadObjectReadsAsItsText();
    void repeatedDataKeysKeepNothing();
    void replyOutOfMemory_data();
    void replyOutOfMemory();
    void requestBodiesAsQJsonDocumentWritesThem();

    // Files.
    void md5Digest_data();
    void md5Digest();
    void slicedMd5MatchesOneShot_data();
    void slicedMd5MatchesOneShot();
    void slicedMd5StopsAndRestarts();
    void writeFileDataReplacesContent();
    void writeFileDataReportsFullDisk_data();
    void writeFileDataReportsFullDisk();
    void writeFileDataRefusesUnopenable();
    void readFileData();
    void readFileDataMissingLeavesOutput();

private:
    void writePluginSetting(const QString& key, const QVariant& value);
    void setIdentity(KRequestTaviManager& manager);
    // Sends a token request answered with token; the manager then holds it.
    void acquireToken(KRequestTaviManager& manager, TestServer& server, const QString& token);
    // Sends one request of the endpoint with fixed arguments and returns its serial.
    NivraSerial send(KRequestTaviManager& manager, Endpoint endpoint, const QString& origin);
    void verifyCommonHeaders(const RecordedRequest& request, const QString& method,
        const QString& signedPath, const QString& keyId, const QString& secret);
    // A token request of a manager of its own to server, answered after delayMs: once it
    // ended, the event loop has delivered whatever was due before it.
    void roundTripProbe(TestServer& server, int delayMs = 0);
    QString baseUrlSetting();

    TestServer m_server;
    TestServer m_pictureServer;
    // Kept apart from the two servers under test, so a probe neither takes a reply a test has
    // queued there nor adds to the requests it counts.
    TestServer m_probeServer;
    // Origin of a port nobody listens on, found in initTestCase and used by the rows of
    // replyRecord that expect a refused connection.
    QString m_closedOrigin;
};

void TestRequest::initTestCase()
{
    replayDataMetaTypeId();
    QVERIFY(m_server.start());
    QVERIFY(m_pictureServer.start());
    QVERIFY(m_probeServer.start());
    // A port that was free a moment ago and has no listener.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    QVERIFY(fd >= 0);
    // The address starts zeroed, so sin_port is 0 and the kernel picks a free port at bind();
    // getsockname() then tells which one. listen() is not called, so a connection attempt to that
    // port is refused.
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    QVERIFY(::bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0);
    QVERIFY(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0);
    ::close(fd);
    m_closedOrigin = QStringLiteral("http://127.0.0.1:%1").arg(ntohs(address.sin_port));
}

void TestRequest::cleanupTestCase()
{
    QLocale::setDefault(QLocale::c());
}

void TestRequest::init()
{
    {
        // The keys written by the previous row, such as isTransTest or a changed baseUrl, would
        // otherwise decide what the next row sends. Both base URLs point at local servers, so a
        // request that goes to the wrong service is recorded by the other one.
        KPluginsSettings plugins(QSettings::UserScope);
        plugins.clear();
        plugins.beginGroup(QStringLiteral("taviservice"));
        plugins.setValue(QStringLiteral("baseUrl"), m_server.origin());
        plugins.setValue(QStringLiteral("pictureBaseUrl"), m_pictureServer.origin());
        plugins.setValue(QStringLiteral("accessKeyId"), kProdKeyId);
        plugins.setValue(QStringLiteral("secretKey"), kProdSecret);
        plugins.setValue(QStringLiteral("testAccessKeyId"), kTestKeyId);
        plugins.setValue(QStringLiteral("testSecretKey"), kTestSecret);
        plugins.endGroup();
        plugins.sync();
    }
    {
        // This file holds DistSrc and the nivra/ keys that some rows set, a reply cap of one byte
        // among them. Left in place it would make later replies fail.
        KCommonSettings common(QSettings::UserScope);
        common.clear();
        common.sync();
    }
    // A handler set by an earlier test would go on answering in place of the queued replies, and
    // it may hold captured state of that test. clear() then empties what was queued and recorded,
    // so that request counts start at zero.
    m_server.setHandler(nullptr);
    m_pictureServer.setHandler(nullptr);
    m_server.clear();
    m_pictureServer.clear();
}

// Writes one key of the taviservice group. The sync() puts it in the file at once, because the
// manager reads it through a settings object of its own at its next request.
void TestRequest::writePluginSetting(const QString& key, const QVariant& value)
{
    KPluginsSettings plugins(QSettings::UserScope);
    plugins.beginGroup(QStringLiteral("taviservice"));
    plugins.setValue(key, value);
    plugins.endGroup();
    plugins.sync();
}

// The three strings a manager must have before it sends; refusedRequestSendsNothing blanks them
// one at a time. The session id also appears in the cookie as "ravu_sid=sess-42".
void TestRequest::setIdentity(KRequestTaviManager& manager)
{
    manager.setCallerId(kCallerId);
    manager.setCallerTag(kCallerTag);
    manager.setSessionId(kSessionId);
}

// The token goes into the JSON text as it is, so use one that needs no escaping. A failed check
// returns from here alone and leaves the manager without the token, which is why the callers test
// currentTestFailed() right after the call.
void TestRequest::acquireToken(
    KRequestTaviManager& manager, TestServer& server, const QString& token)
{
    server.enqueue(ScriptedReply::json(
        QStringLiteral("{\"code\":0,\"data\":{\"token\":\"%1\"}}").arg(token).toUtf8()));
    bool done = false;
    const QMetaObject::Connection connection = connect(&manager, &KRequestTaviManager::sigGetToken,
        this, [&done](const NivraSerial&, const ST_ReplayData&) { done = true; });
    QVERIFY(manager.getToken().isValid());
    WAIT_VERIFY(done, kWaitMs);
    // The lambda holds a reference to the local done, so it must be gone before this function
    // returns; a later token reply would write to a dead variable.
    disconnect(connection);
    QCOMPARE(manager.token(), token);
    // Drops the record of the token request, so that a following waitForRequests(1) or
    // requests().first() speaks of the test's own request.
    server.clear();
}

// origin counts for upload and download alone, which take a full URL; the other endpoints build
// theirs from the settings. replyRecord compares requestInfo with these paths and job ids, so a
// change here has to be made there as well.
NivraSerial TestRequest::send(
    KRequestTaviManager& manager, Endpoint endpoint, const QString& origin)
{
    switch (endpoint) {
    case EpToken:
        return manager.getToken();
    case EpUploadLinkV2:
        return manager.uploadLinkV2(
            UploadFile { QByteArray("hello"), 5, QStringLiteral("a.docx") });
    case EpUpload:
        return manager.upload(origin + QStringLiteral("/bucket/object"),
            QJsonObject { { QStringLiteral("Content-Type"), QStringLiteral("application/pdf") } },
            QByteArray("file bytes"));
    case EpDownload:
        return manager.download(origin + QStringLiteral("/results/out.docx"));
    case EpCommit:
        return manager.commit(QVariantMap { { QStringLiteral("fileId"), QStringLiteral("F-1") } });
    case EpQuery:
        return manager.query(QStringLiteral("J-1"));
    case EpCancel:
        return manager.cancel(QStringLiteral("J-1"));
    }
    return NivraSerial();
}

void TestRequest::verifyCommonHeaders(const RecordedRequest& request, const QString& method,
    const QString& signedPath, const QString& keyId, const QString& secret)
{
    // Each of these must be there exactly once. The comparisons further down read a single value
    // by name and would not notice a second, different header.
    for (const QByteArray& name : { QByteArray("Client-Type"), QByteArray("Client-Ver"),
             QByteArray("Client-Chan"), QByteArray("Client-Lang"), QByteArray("Date"),
             QByteArray("Authorization"), QByteArray("Content-Type") }) {
        QVERIFY2(headerCount(request, name) == 1, name.constData());
    }
    QCOMPARE(request.header("Client-Type"), QByteArray("ravu-pc"));
    QCOMPARE(request.header("Client-Ver"), ulx::info::version().toUtf8());
    // The expectation comes from the machine's own languages, so the test holds under whatever
    // locale it is run. Fixed values are checked by languageHeader in child processes.
    const QStringList languages = ulx::i18n::userLanguages(true);
    QCOMPARE(request.header("Client-Lang"),
        languages.isEmpty() ? QByteArray("zh-cn") : languages.first().toUtf8());
    QCOMPARE(request.header("Content-Type"), QByteArray("application/json"));

    const QString date = QString::fromLatin1(request.header("Date"));
    // Checks the shape before parsing: no space after the comma, two-digit day and times, and a
    // year of any length. A parser could accept a looser form, whereas the signature covers these
    // very characters.
    const QRegularExpression form(QStringLiteral(
        "^(Mon|Tue|Wed|Thu|Fri|Sat|Sun),\\d\\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
        "\\d+ \\d\\d:\\d\\d:\\d\\d GMT$"));
    QVERIFY2(form.match(date).hasMatch(), qPrintable(date));
    QDateTime sent
        = QLocale::c().toDateTime(date, QStringLiteral("ddd,dd MMM yyyy hh:mm:ss 'GMT'"));
    // The format matches GMT as quoted literal text, so the parsed value is taken as local time.
    // Without this line the difference to the current time would be off by the machine's zone
    // offset.
    sent.setTimeSpec(Qt::UTC);
    QVERIFY2(sent.isValid(), qPrintable(date));
    // Two minutes leave room for a slow run and still reveal a date written in local time, which
    // is off by a quarter of an hour or more in zones other than UTC.
    QVERIFY(qAbs(sent.secsTo(QDateTime::currentDateTimeUtc())) < 120);

    // Recomputes the signature from the Date header that arrived, so what was sent and what was
    // signed must be the same text. A second that ticks over between the two would show up here.
    QCOMPARE(QString::fromLatin1(request.header("Authorization")),
        referenceAuthorization(keyId, secret, method, signedPath, date));
}

// The probe is a manager of its own, so its signal does not reach a Recorder under test. With
// delayMs the reply can be held back until something else, such as a late answer to a deleted
// manager, would have come in.
void TestRequest::roundTripProbe(TestServer& server, int delayMs)
{
    KRequestTaviManager probe(nullptr);
    setIdentity(probe);
    ScriptedReply reply = ScriptedReply::json("{\"code\":0,\"data\":{\"token\":\"p\"}}");
    reply.delayMs = delayMs;
    server.enqueue(reply);
    bool done = false;
    connect(&probe, &KRequestTaviManager::sigGetToken, this,
        [&done](const NivraSerial&, const ST_ReplayData&) { done = true; });
    const QString base = baseUrlSetting();
    // The base URL is read when a request is made, so it points at the probe's server just for the
    // getToken() call. It is put back before the QVERIFY, which would otherwise return with the
    // setting changed.
    writePluginSetting(QStringLiteral("baseUrl"), server.origin());
    const bool sent = probe.getToken().isValid();
    writePluginSetting(QStringLiteral("baseUrl"), base);
    QVERIFY(sent);
    WAIT_VERIFY(done, kWaitMs);
}

// Reads the same key that writePluginSetting stores; "taviservice/baseUrl" names it without
// opening the group.
QString TestRequest::baseUrlSetting()
{
    KPluginsSettings plugins(QSettings::UserScope);
    return plugins.value(QStringLiteral("taviservice/baseUrl")).toString();
}

// --- Signing and dates ---------------------------------------------------------------------

void TestRequest::hmacMatchesReference_data()
{
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<QByteArray>("publishedHex");

    QTest::newRow("case 1") << QByteArray(20, '\x0b') << QByteArray("Hi There")
                            << QByteArray("b617318655057264e28bc0b6fb378c8ef146be00");
    QTest::newRow("case 2") << QByteArray("Jefe") << QByteArray("what do ya want for nothing?")
                            << QByteArray("effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
    QTest::newRow("case 6: 80-byte key is hashed")
        << QByteArray(80, '\xaa')
        << QByteArray("Test Using Larger Than Block-Size Key - Hash Key First")
        << QByteArray("aa4ae5e15272d00e95705637ce8a3b55ed402112");
    QTest::newRow("case 7: 80-byte key, long message")
        << QByteArray(80, '\xaa')
        << QByteArray("Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data")
        << QByteArray("e8e99d0f45237d786d6bbaa7965c7808bbff1a91");
    // 64 different bytes, as 7 is odd and i * 7 + 1 does not repeat modulo 256 over this range. A
    // byte dropped or moved within the key would change the result.
    QByteArray key64;
    for (int i = 0; i < 64; ++i) {
        key64.append(char(i * 7 + 1));
    }
    // The key length where HMAC changes its rule for SHA-1: 64 bytes fill the block and are used
    // as they are, 65 are hashed down to 20 first. These rows have no published value and leave it
    // empty, so OpenSSL alone is their reference.
    QTest::newRow("64-byte key is used as it is")
        << key64 << QByteArray("block-size key") << QByteArray();
    QTest::newRow("65-byte key") << QByteArray(65, 'k') << QByteArray("one past the block")
                                 << QByteArray();
    QTest::newRow("empty key and message") << QByteArray() << QByteArray() << QByteArray();
}

void TestRequest::hmacMatchesReference()
{
    QFETCH(QByteArray, key);
    QFETCH(QByteArray, message);
    QFETCH(QByteArray, publishedHex);

    const QString signature = hmacSha1Base64(key, message);
    QCOMPARE(signature, referenceSignature(key, message));
    // Where a published value exists it is compared too, which would reveal an error that the code
    // and the OpenSSL call above had in common, for instance in the order of key and message.
    if (!publishedHex.isEmpty()) {
        QCOMPARE(signature, QString::fromLatin1(publishedHex.toBase64()));
    }
    // Base64 of 40 characters has a fixed length and fixed padding. This would catch a change to
    // encoding the raw digest, which would give 28 characters with a single "=".
    QCOMPARE(signature.size(), 56);
    QVERIFY(signature.endsWith(QLatin1String("==")));
}

void TestRequest::signatureOfTheTokenExample_data()
{
    QTest::addColumn<QString>("method");
    QTest::addColumn<QString>("path");

    QTest::newRow("as the endpoint passes it") << "get"
                                               << "/api/v1/token";
    // Must give the same signature as the row above: the expected text in the test is one fixed
    // lower-case string for both, the date included.
    QTest::newRow("upper case is signed in lower case") << "GET"
                                                        << "/API/V1/Token";
}

void TestRequest::signatureOfTheTokenExample()
{
    QFETCH(QString, method);
    QFETCH(QString, path);

    KRequestTaviManager manager(nullptr);
    // Calls the signing step directly with a fixed date, which a real request cannot offer, so the
    // expected text can be written out in full.
    const QString signature = manager.makeSignature(
        method, path, QStringLiteral("Tue,05 Mar 2024 08:09:10 GMT"), kProdSecret);
    QCOMPARE(signature,
        referenceSignature(kProdSecret.toUtf8(),
            "get&/api/v1/token&tue,05 mar 2024 08:09:10 gmt&application/json&ravu-pc"));
    QCOMPARE(signature.size(), 56);
}

void TestRequest::requestDateForm_data()
{
    QTest::addColumn<QDateTime>("when");
    QTest::addColumn<QString>("expected");

    QTest::newRow("a Tuesday in March")
        << QDateTime(QDate(2024, 3, 5), QTime(8, 9, 10), Qt::UTC) << "Tue,05 Mar 2024 08:09:10 GMT";
    QTest::newRow("a Sunday") << QDateTime(QDate(2024, 3, 10), QTime(23, 59, 59), Qt::UTC)
                              << "Sun,10 Mar 2024 23:59:59 GMT";
    // The year is written as the number it is, without padding to four digits. verifyCommonHeaders
    // allows for this with \d+ in its pattern.
    QTest::newRow("year 987 without leading zero")
        << QDateTime(QDate(987, 7, 1), QTime(0, 0, 0), Qt::UTC) << "Sun,01 Jul 987 00:00:00 GMT";
    QTest::newRow("leap day, Monday table end") << QDateTime(QDate(2000, 2, 29), QTime(12, 0, 1),
        Qt::UTC) << "Tue,29 Feb 2000 12:00:01 GMT";
    // 10:09:10 at two hours east of UTC is 08:09:10 UTC; the text says GMT, so the shift has to
    // happen before the fields are taken.
    QTest::newRow("an offset is taken to UTC") << QDateTime(QDate(2024, 3, 5), QTime(10, 9, 10),
        Qt::OffsetFromUTC, 2 * 3600) << "Tue,05 Mar 2024 08:09:10 GMT";
    QTest::newRow("year before the common era")
        << QDateTime(QDate(-44, 3, 15), QTime(1, 2, 3), Qt::UTC) << "Fri,15 Mar -44 01:02:03 GMT";
    // 999 milliseconds are cut off, not rounded: the seconds stay at 09. The year keeps its five
    // digits.
    QTest::newRow("five-digit year, milliseconds dropped") << QDateTime(
        QDate(12345, 1, 9), QTime(23, 0, 9, 999), Qt::UTC) << "Tue,09 Jan 12345 23:00:09 GMT";
    // An invalid time gives an empty string and not a date with made-up fields.
    QTest::newRow("invalid") << QDateTime() << QString();
    // 23:30 at one hour west of UTC is 00:30 on the next day. Weekday, day, month and year all
    // change, so taking even one of them from the unconverted date fails.
    QTest::newRow("UTC lies in the next year") << QDateTime(QDate(2024, 12, 31), QTime(23, 30, 0),
        Qt::OffsetFromUTC, -3600) << "Wed,01 Jan 2025 00:30:00 GMT";
}

void TestRequest::requestDateForm()
{
    QFETCH(QDateTime, when);
    QFETCH(QString, expected);
    QCOMPARE(formatRequestDate(when), expected);
}

// Besides other month and weekday names, the Arabic and Persian locales may bring digits of their
// own. A date formatted through the default locale would then be neither what the pattern asks for
// nor plain ASCII.
void TestRequest::requestDateIgnoresLocale_data()
{
    QTest::addColumn<QLocale>("locale");
    QTest::newRow("German") << QLocale(QLocale::German, QLocale::Germany);
    QTest::newRow("Arabic") << QLocale(QLocale::Arabic, QLocale::Egypt);
    QTest::newRow("Persian") << QLocale(QLocale::Persian, QLocale::Iran);
    QTest::newRow("Chinese") << QLocale(QLocale::Chinese, QLocale::China);
}

void TestRequest::requestDateIgnoresLocale()
{
    QFETCH(QLocale, locale);
    QLocale::setDefault(locale);
    const QString formatted
        = formatRequestDate(QDateTime(QDate(2024, 3, 5), QTime(8, 9, 10), Qt::UTC));
    const QString now = requestDate();
    // Put back before the comparisons, because a failing QCOMPARE returns at once and would leave
    // the foreign locale to the tests that follow.
    QLocale::setDefault(QLocale::c());
    QCOMPARE(formatted, QStringLiteral("Tue,05 Mar 2024 08:09:10 GMT"));
    QVERIFY2(QRegularExpression(QStringLiteral("^[A-Z][a-z]{2},[0-9]{2} [A-Z][a-z]{2} [0-9]+ "
                                               "[0-9]{2}:[0-9]{2}:[0-9]{2} GMT$"))
                 .match(now)
                 .hasMatch(),
        qPrintable(now));
}

void TestRequest::requestDateIsNow()
{
    const QDateTime before = QDateTime::currentDateTimeUtc();
    const QString now = requestDate();
    const QDateTime after = QDateTime::currentDateTimeUtc();
    // The clock may tick between two of the three readings, so the text has to equal the one for
    // the moment just before or just after the call.
    QVERIFY(now == formatRequestDate(before) || now == formatRequestDate(after));
}

// --- Requests on the wire ------------------------------------------------------------------

void TestRequest::endpointOnTheWire_data()
{
    QTest::addColumn<bool>("picture");
    QTest::addColumn<int>("endpoint");
    QTest::addColumn<QVariantMap>("options");
    QTest::addColumn<QString>("jobId");
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QByteArray>("rawQuery");
    QTest::addColumn<QString>("signedMethod");
    QTest::addColumn<QString>("signedPath");
    QTest::addColumn<bool>("tokenHeader");
    QTest::addColumn<bool>("cookie");
    QTest::addColumn<QByteArray>("body");

    // The MD5 of "hello", the five bytes that send() passes as the file's data with size 5.
    const QByteArray md5Hello = "5d41402abc4b2a76b9719d911017c592";
    const QVariantMap none;
    for (const bool picture : { false, true }) {
        const char* side = picture ? "picture: " : "translation: ";
        // Puts the service before the row name, so that the same endpoint gives two distinct rows.
        // Both services must produce the same token, link, query and cancel requests, each at its
        // own server.
        auto row = [side](const char* name) -> QTestData& {
            return QTest::newRow(qPrintable(QLatin1String(side) + QLatin1String(name)));
        };
        // The token request is the one without a token header, as it is what fetches the token; it
        // identifies itself by the session cookie. The method is signed as "get" although the wire
        // carries GET.
        row("token") << picture << int(EpToken) << none << QString() << QByteArray("GET")
                     << QByteArray("/api/v1/token") << QByteArray() << "get"
                     << "/api/v1/token" << false << true << QByteArray();
        row("upload link") << picture << int(EpUploadLinkV2) << none << QString()
                           << QByteArray("POST") << QByteArray("/api/v2/storage/nyo/upload/link")
                           << QByteArray() << "post"
                           << "/api/v2/storage/nyo/upload/link" << true << true
                           << indentedUploadLinkBody(md5Hello, "a.docx", 5);
        // The job id goes into the query string and the signed path stops before it. Query and
        // cancel carry the token but no cookie, unlike token, upload link and commit.
        row("query") << picture << int(EpQuery) << none << QStringLiteral("a b")
                     << QByteArray("GET") << QByteArray("/api/v1/query")
                     << QByteArray("job_id=a%20b") << "get"
                     << "/api/v1/query" << true << false << QByteArray();
        row("cancel") << picture << int(EpCancel) << none << QStringLiteral("a b")
                      << QByteArray("DELETE") << QByteArray("/api/v1/cancel")
                      << QByteArray("job_id=a%20b") << "delete"
                      << "/api/v1/cancel" << true << false << QByteArray();
    }
    // Covers characters with a meaning of their own in a URL. Those outside letters, digits and ~
    // . - _ must be percent-encoded as UTF-8 bytes with upper-case hex, so the two-byte character
    // becomes %C3%A9. A bare + could be read as a space by the receiver and has to become %2B.
    const QByteArray special = "x/y?z&w=v+u%t#~\xc3\xa9.-_";
    const QByteArray specialEncoded = "job_id=x%2Fy%3Fz%26w%3Dv%2Bu%25t%23~%C3%A9.-_";
    QTest::newRow("query: reserved and non-ASCII bytes")
        << false << int(EpQuery) << none << QString::fromUtf8(special) << QByteArray("GET")
        << QByteArray("/api/v1/query") << specialEncoded << "get"
        << "/api/v1/query" << true << false << QByteArray();
    QTest::newRow("cancel: reserved and non-ASCII bytes")
        << false << int(EpCancel) << none << QString::fromUtf8(special) << QByteArray("DELETE")
        << QByteArray("/api/v1/cancel") << specialEncoded << "delete"
        << "/api/v1/cancel" << true << false << QByteArray();

    const QByteArray commitPath = "/api/v1/business/translate/ai_fulltext/commit";
    // Fills in the columns that the commit rows have in common. A row then shows just the options
    // given and the exact body expected, with compact text and ext_info before files.
    auto commitRow = [&](const char* name, const QVariantMap& options, const QByteArray& body) {
        QTest::newRow(name) << false << int(EpCommit) << options << QString() << QByteArray("POST")
                            << commitPath << QByteArray() << "post"
                            << QString::fromLatin1(commitPath) << true << false << body;
    };
    // An absent option falls back to a default: the image type, an empty transtype and an empty
    // file id. The translation commit is still sent without a file id, whereas the picture commit
    // is refused, as refusedRequestSendsNothing checks.
    commitRow("commit: no options", none,
        "{\"ext_info\":{\"etype\":\"translate-cloud-image\",\"transtype\":\"\"},"
        "\"files\":[{\"file_id\":\"\"}]}");
    commitRow("commit: EC, picture document",
        { { "fileId", "F-1" }, { "transType", 1 }, { "isText", false } },
        "{\"ext_info\":{\"etype\":\"translate-cloud-image\",\"transtype\":\"EC\"},"
        "\"files\":[{\"file_id\":\"F-1\"}]}");
    commitRow("commit: CE, text document",
        { { "fileId", "F-2" }, { "transType", 2 }, { "isText", true } },
        "{\"ext_info\":{\"etype\":\"translate-cloud-text\",\"transtype\":\"CE\"},"
        "\"files\":[{\"file_id\":\"F-2\"}]}");
    // transType 1 is written as EC and 2 as CE; other values such as 3 give an empty transtype and
    // the request still goes out.
    commitRow("commit: other translation type",
        { { "fileId", "F-3" }, { "transType", 3 }, { "isText", true } },
        "{\"ext_info\":{\"etype\":\"translate-cloud-text\",\"transtype\":\"\"},"
        "\"files\":[{\"file_id\":\"F-3\"}]}");
    // transType is the text "2" here and must count like the number 2.
    commitRow("commit: options as text", { { "fileId", "F-4" }, { "transType", "2" } },
        "{\"ext_info\":{\"etype\":\"translate-cloud-image\",\"transtype\":\"CE\"},"
        "\"files\":[{\"file_id\":\"F-4\"}]}");
    commitRow("commit: file id that needs escapes",
        { { "fileId", QString::fromUtf8("F\"\\\xc3\xa9\x01/") } },
        "{\"ext_info\":{\"etype\":\"translate-cloud-image\",\"transtype\":\"\"},"
        "\"files\":[{\"file_id\":\"F\\\"\\\\\xc3\xa9\\u0001/\"}]}");

    const QByteArray picturePath = "/api/v1/business/pictures/pic2txt/commit";
    // The picture commit has another path and other ext_info members. Its file id is mandatory, so
    // even the defaults row passes one.
    auto pictureRow = [&](const char* name, const QVariantMap& options, const QByteArray& body) {
        QTest::newRow(name) << true << int(EpCommit) << options << QString() << QByteArray("POST")
                            << picturePath << QByteArray() << "post"
                            << QString::fromLatin1(picturePath) << true << false << body;
    };
    pictureRow("picture commit: defaults", { { "fileId", "P-1" } },
        "{\"ext_info\":{\"eg_type\":\"\",\"is_merge_content\":false},"
        "\"files\":[{\"file_id\":\"P-1\"}]}");
    pictureRow("picture commit: options",
        { { "fileId", "P-2" }, { "egType", "handwriting" }, { "isMergeContent", true } },
        "{\"ext_info\":{\"eg_type\":\"handwriting\",\"is_merge_content\":true},"
        "\"files\":[{\"file_id\":\"P-2\"}]}");
}

void TestRequest::endpointOnTheWire()
{
    QFETCH(bool, picture);
    QFETCH(int, endpoint);
    QFETCH(QVariantMap, options);
    QFETCH(QString, jobId);
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, path);
    QFETCH(QByteArray, rawQuery);
    QFETCH(QString, signedMethod);
    QFETCH(QString, signedPath);
    QFETCH(bool, tokenHeader);
    QFETCH(bool, cookie);
    QFETCH(QByteArray, body);

    std::unique_ptr<KRequestTaviManager> manager;
    if (picture) {
        manager = std::make_unique<ZEduRequestManager>(nullptr);
    } else {
        manager = std::make_unique<KRequestTaviManager>(nullptr);
    }
    // The server of the other service is watched as well: a request made from the wrong base URL
    // would land there and break the count of zero below.
    TestServer& target = picture ? m_pictureServer : m_server;
    TestServer& other = picture ? m_server : m_pictureServer;
    setIdentity(*manager);
    // The other endpoints in this table are refused without a token. acquireToken clears the
    // server's record, so requests.first() below is the request of the row.
    if (endpoint != EpToken) {
        acquireToken(*manager, target, QStringLiteral("tok-wire"));
        if (QTest::currentTestFailed()) {
            return;
        }
    }

    NivraSerial serial;
    switch (endpoint) {
    case EpCommit:
        serial = manager->commit(options);
        break;
    case EpQuery:
        serial = manager->query(jobId);
        break;
    case EpCancel:
        serial = manager->cancel(jobId);
        break;
    default:
        serial = send(*manager, Endpoint(endpoint), target.origin());
        break;
    }
    QVERIFY(serial.isValid());
    // Checked right after sending, before any wait: once the reply has been handled the entry is
    // gone.
    QCOMPARE(manager->pendingRequests().size(), 1);
    QVERIFY(manager->pendingRequests().first().serial == serial);
    QVERIFY(target.waitForRequests(1, kWaitMs));

    const QList<RecordedRequest> requests = target.requests();
    QCOMPARE(requests.size(), 1);
    QCOMPARE(other.requestCount(), 0);
    const RecordedRequest& request = requests.first();
    QCOMPARE(request.method, method);
    QCOMPARE(request.path, path);
    QCOMPARE(request.rawQuery, rawQuery);
    QCOMPARE(request.body, body);
    // A failure inside the helper does not end this function, hence the test below it. The token
    // and cookie checks that follow would just add noise to the first message.
    verifyCommonHeaders(request, signedMethod, signedPath, kProdKeyId, kProdSecret);
    if (QTest::currentTestFailed()) {
        return;
    }
    QCOMPARE(headerCount(request, "token"), tokenHeader ? 1 : 0);
    if (tokenHeader) {
        QCOMPARE(request.header("token"), QByteArray("tok-wire"));
    }
    QCOMPARE(headerCount(request, "cookie"), cookie ? 1 : 0);
    if (cookie) {
        QCOMPARE(request.header("cookie"), QByteArray("ravu_sid=sess-42"));
    }
}

void TestRequest::channelHeader_data()
{
    QTest::addColumn<QVariant>("distSrc");
    QTest::addColumn<QByteArray>("expected");
    // The first row writes no key and the second writes an empty one; both must give the same
    // default channel. An invalid QVariant is how the test tells the two apart.
    QTest::newRow("missing") << QVariant() << QByteArray("00000.00000000");
    QTest::newRow("empty") << QVariant(QString()) << QByteArray("00000.00000000");
    QTest::newRow("set") << QVariant(QStringLiteral("10123.20240305"))
                         << QByteArray("10123.20240305");
}

void TestRequest::channelHeader()
{
    QFETCH(QVariant, distSrc);
    QFETCH(QByteArray, expected);
    if (distSrc.isValid()) {
        KCommonSettings common(QSettings::UserScope);
        common.setValue(QStringLiteral("DistSrc"), distSrc);
        common.sync();
    }
    KRequestTaviManager manager(nullptr);
    setIdentity(manager);
    QVERIFY(manager.getToken().isValid());
    // The header is judged from the recorded request alone. No reply is scripted, since what the
    // manager makes of one does not matter here.
    QVERIFY(m_server.waitForRequests(1, kWaitMs));
    QCOMPARE(m_server.requests().first().header("Client-Chan"), expected);
}

void TestRequest::languageHeader_data()
{
    QTest::addColumn<QString>("lang");
    QTest::addColumn<QString>("expected");
    // The C locale names no language, so the fallback zh-cn has to appear. The other rows show the
    // form on the wire: lower case with a hyphen, de_DE.UTF-8 becoming de-de.
    QTest::newRow("no language: the default") << "C.UTF-8"
                                              << "zh-cn";
    QTest::newRow("German") << "de_DE.UTF-8"
                            << "de-de";
    QTest::newRow("Chinese, Taiwan") << "zh_TW.UTF-8"
                                     << "zh-tw";
}

// The user's languages come from the process locale, fixed at start: each row runs
// languageHeaderInChild in a process of its own.
void TestRequest::languageHeader()
{
    QFETCH(QString, lang);
    QFETCH(QString, expected);
    QTemporaryDir config;
    QVERIFY(config.isValid());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // These variables take precedence over LANG for the message language, so one inherited from
    // the caller's session would hide the value under test.
    for (const char* name : { "LC_ALL", "LC_MESSAGES", "LANGUAGE" }) {
        environment.remove(QLatin1String(name));
    }
    environment.insert(QStringLiteral("LANG"), lang);
    // The child runs init() too, which clears and rewrites the user settings. A configuration
    // folder of its own keeps it from replacing those of this process, whose servers have other
    // ports.
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), config.path());
    environment.insert(QStringLiteral("TAVI_EXPECT_CLIENT_LANG"), expected);
    QProcess child;
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::MergedChannels);
    // The program starts itself with the name of a single test function, which Qt Test takes as
    // the one to run.
    child.start(
        QCoreApplication::applicationFilePath(), { QStringLiteral("languageHeaderInChild") });
    QVERIFY(child.waitForFinished(120000));
    const QByteArray output = child.readAll();
    QVERIFY2(
        child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0, output.constData());
    // The exit code is 0 for a skipped test as well. The PASS line proves that the child got the
    // variable and really compared the header.
    QVERIFY2(output.contains("PASS   : TestRequest::languageHeaderInChild()"), output.constData());
}

void TestRequest::languageHeaderInChild()
{
    const QByteArray expected = qgetenv("TAVI_EXPECT_CLIENT_LANG");
    if (expected.isEmpty()) {
        QSKIP("runs in the child processes of languageHeader");
    }
    KRequestTaviManager manager(nullptr);
    setIdentity(manager);
    QVERIFY(manager.getToken().isValid());
    QVERIFY(m_server.waitForRequests(1, kWaitMs));
    QCOMPARE(m_server.requests().first().header("Client-Lang"), expected);
}

void TestRequest::keyPairFollowsTestSwitch_data()
{
    QTest::addColumn<bool>("picture");
    QTest::newRow("translation") << false;
    QTest::newRow("picture") << true;
}

void TestRequest::keyPairFollowsTestSwitch()
{
    QFETCH(bool, picture);
    std::unique_ptr<KRequestTaviManager> manager;
    if (picture) {
        manager = std::make_unique<ZEduRequestManager>(nullptr);
    } else {
        manager = std::make_unique<KRequestTaviManager>(nullptr);
    }
    TestServer& target = picture ? m_pictureServer : m_server;
    setIdentity(*manager);

    // The same manager sends three times, with the production, the test and again the production
    // pair. A pair remembered from the first request would fail the second check, one that does
    // not switch back the third.
    QVERIFY(manager->getToken().isValid());
    QVERIFY(target.waitForRequests(1, kWaitMs));
    writePluginSetting(QStringLiteral("isTransTest"), true);
    QVERIFY(manager->getToken().isValid());
    QVERIFY(target.waitForRequests(2, kWaitMs));
    writePluginSetting(QStringLiteral("isTransTest"), false);
    QVERIFY(manager->getToken().isValid());
    QVERIFY(target.waitForRequests(3, kWaitMs));

    const QList<RecordedRequest> requests = target.requests();
    QCOMPARE(requests.size(), 3);
    verifyCommonHeaders(requests.at(0), "get", "/api/v1/token", kProdKeyId, kProdSecret);
    verifyCommonHeaders(requests.at(1), "get", "/api/v1/token", kTestKeyId, kTestSecret);
    verifyCommonHeaders(requests.at(2), "get", "/api/v1/token", kProdKeyId, kProdSecret);
}

void TestRequest::settingChangeTakesEffectAtNextRequest_data()
{
    QTest::addColumn<bool>("picture");
    QTest::addColumn<bool>("common"); // the common settings file, else the plug-ins' one
    QTest::addColumn<QString>("key");
    QTest::addColumn<QVariant>("value"); // an empty string: the other server's origin
    QTest::newRow("channel") << false << true << "DistSrc" << QVariant("10123.20240305");
    QTest::newRow("test key pair") << false << false << "taviservice/isTransTest" << QVariant(true);
    QTest::newRow("picture test key pair")
        << true << false << "taviservice/isTransTest" << QVariant(true);
    // The other server is started in the test body, so its address is not known while the rows are
    // built; the empty string is replaced there.
    QTest::newRow("base URL") << false << false << "taviservice/baseUrl" << QVariant("");
    QTest::newRow("picture base URL")
        << true << false << "taviservice/pictureBaseUrl" << QVariant("");
    // A cap of one byte is less than any token reply here, so the second reply fails as too large
    // while the first has passed without a cap.
    QTest::newRow("client reply cap") << false << true << "nivra/maxReplyBytes" << QVariant(1);
}

void TestRequest::settingChangeTakesEffectAtNextRequest()
{
    QFETCH(bool, picture);
    QFETCH(bool, common);
    QFETCH(QString, key);
    QFETCH(QVariant, value);
    TestServer other;
    QVERIFY(other.start());
    TestServer& target = picture ? m_pictureServer : m_server;
    const auto token = [](const RecordedRequest&) {
        return ScriptedReply::json("{\"code\":0,\"data\":{\"token\":\"T\"}}");
    };
    target.setHandler(token);
    other.setHandler(token);
    std::unique_ptr<KRequestTaviManager> manager;
    if (picture) {
        manager = std::make_unique<ZEduRequestManager>(nullptr);
    } else {
        manager = std::make_unique<KRequestTaviManager>(nullptr);
    }
    setIdentity(*manager);
    Recorder recorder(manager.get());

    // The first exchange runs to its end before the setting is changed, so whatever the manager or
    // its client may keep between requests is filled with the old value by then.
    QVERIFY(manager->getToken().isValid());
    WAIT_COMPARE(recorder.emissions.size(), 1, kWaitMs);
    // The type is checked as well as the text, so that just a string row with no value is replaced
    // by the other server's origin.
    if (value.toString().isEmpty() && value.type() == QVariant::String) {
        value = other.origin();
    }
    if (common) {
        // The settings object lives for this block alone; QSettings writes its pending changes out
        // when it is destroyed, before the second request is sent.
        KCommonSettings settings(QSettings::UserScope);
        settings.setValue(key, value);
    } else {
        KPluginsSettings settings(QSettings::UserScope);
        settings.setValue(key, value);
    }
    QVERIFY(manager->getToken().isValid());
    WAIT_COMPARE(recorder.emissions.size(), 2, kWaitMs);

    const ST_ReplayData first = recorder.emissions.at(0).record;
    const ST_ReplayData second = recorder.emissions.at(1).record;
    QCOMPARE(first.resultCode, 0);
    const QList<RecordedRequest> before = target.requests();
    const QList<RecordedRequest> after = other.requests();
    // Two spellings, because the comparison regards case: baseUrl and pictureBaseUrl. Each server
    // must have got one request, the first the old one and the second the new one.
    if (key.endsWith(QLatin1String("baseUrl")) || key.endsWith(QLatin1String("BaseUrl"))) {
        QCOMPARE(before.size(), 1);
        QCOMPARE(after.size(), 1);
        QCOMPARE(second.resultCode, 0);
        return;
    }
    QCOMPARE(after.size(), 0);
    if (key == QLatin1String("nivra/maxReplyBytes")) {
        QCOMPARE(second.networkError, int(NivraTooLargeError));
        return;
    }
    QCOMPARE(before.size(), 2);
    if (key == QLatin1String("DistSrc")) {
        QCOMPARE(before.at(0).header("Client-Chan"), QByteArray("00000.00000000"));
        QCOMPARE(before.at(1).header("Client-Chan"), value.toByteArray());
    } else {
        verifyCommonHeaders(before.at(0), "get", "/api/v1/token", kProdKeyId, kProdSecret);
        verifyCommonHeaders(before.at(1), "get", "/api/v1/token", kTestKeyId, kTestSecret);
    }
}

void TestRequest::sameSecondSameSignature()
{
    KRequestTaviManager manager(nullptr);
    setIdentity(manager);
    QVERIFY(manager.getToken().isValid());
    QVERIFY(manager.getToken().isValid());
    QVERIFY(m_server.waitForRequests(2, kWaitMs));
    const QList<RecordedRequest> requests = m_server.requests();
    const QByteArray date0 = requests.at(0).header("Date");
    const QByteArray date1 = requests.at(1).header("Date");
    // The signature covers the date to the second, so with equal dates, path and keys it must be
    // equal too. If the second changed between the two requests there is nothing to compare.
    if (date0 != date1) {
        QSKIP("the two requests straddled a second");
    }
    QCOMPARE(requests.at(0).header("Authorization"), requests.at(1).header("Authorization"));
}

void TestRequest::uploadSendsExactlyStorageHeaders_data()
{
    QTest::addColumn<QJsonObject>("storageHeaders");
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<QByteArray>("acl");
    QTest::addColumn<QByteArray>("maxLength");
    QTest::addColumn<QByteArray>("encryption");

    QTest::newRow("all four") << QJsonObject { { "Content-Type", "application/pdf" },
        { "x-amz-acl", "private" }, { "x-amz-content-maxlength", "10" },
        { "x-amz-server-side-encryption", "AES256" } }
                              << QByteArray("application/pdf") << QByteArray("private")
                              << QByteArray("10") << QByteArray("AES256");
    QTest::newRow("acl missing") << QJsonObject { { "Content-Type", "image/png" },
        { "x-amz-content-maxlength", "10" }, { "x-amz-server-side-encryption", "AES256" } }
                                 << QByteArray("image/png") << QByteArray() << QByteArray("10")
                                 << QByteArray("AES256");
    // A member that is not a string, such as true or the number 10, goes out with an empty value,
    // just as a missing one does. Members other than the four known names are not sent.
    QTest::newRow("non-string members and extras")
        << QJsonObject { { "Content-Type", "text/plain" }, { "x-amz-acl", true },
               { "x-amz-content-maxlength", 10 }, { "x-amz-meta-extra", "not sent" } }
        << QByteArray("text/plain") << QByteArray() << QByteArray() << QByteArray();
}

void TestRequest::uploadSendsExactlyStorageHeaders()
{
    QFETCH(QJsonObject, storageHeaders);
    QFETCH(QByteArray, contentType);
    QFETCH(QByteArray, acl);
    QFETCH(QByteArray, maxLength);
    QFETCH(QByteArray, encryption);

    // A bare listener that keeps the request head exactly as it arrived: the scripted
    // server's parser drops header lines with an empty value, which is what this must see.
    RawServer server;
    QVERIFY(server.start());
    server.setDrainRequestBodies(true);
    // An empty reply with the connection closed after it; the 200 status is enough for the upload
    // to count as done.
    server.setReply(
        "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", RawServer::Close);
    KRequestTaviManager manager(nullptr);
    setIdentity(manager); // no token: the upload does not need one
    Recorder recorder(&manager);
    QByteArray data(1000, '\0');
    for (int i = 0; i < data.size(); ++i) {
        // The pattern repeats every 251 bytes, a prime, so a piece lost, doubled or moved by a
        // power of two does not fall on equal bytes.
        data[i] = char(i % 251);
    }
    const NivraSerial serial = manager.upload(
        server.origin() + QStringLiteral("/bucket/key?X-Sig=ab%2Bc&part=1"), storageHeaders, data);
    QVERIFY(serial.isValid());
    WAIT_VERIFY(!recorder.emissions.isEmpty(), kWaitMs);
    QCOMPARE(server.requestHeads().size(), 1);
    QCOMPARE(recorder.emissions.first().record.resultCode, 0);
    const QList<RawServer::DrainedBody> bodies = server.drainedBodies();
    QCOMPARE(bodies.size(), 1);
    QCOMPARE(bodies.first().size, qint64(data.size()));
    QCOMPARE(bodies.first().start, data);

    // The header lines, without the request line.
    const QByteArray head = server.requestHeads().first();
    QList<QByteArray> headerLines = head.left(head.indexOf("\r\n\r\n")).split('\n');
    // Drops the request line, which has no header form: its first colon, if any, would belong to
    // the URL.
    headerLines.removeFirst();
    QMap<QByteArray, QList<QByteArray>> received;
    for (QByteArray line : qAsConst(headerLines)) {
        line = line.trimmed();
        const int colon = line.indexOf(':');
        QVERIFY2(colon > 0, line.constData());
        // Gathers a list of values per lower-case name. An absent header gives an empty list, one
        // sent without a value gives a list with one empty entry, and one sent twice gives two, so
        // the three cases stay apart in the comparison below.
        received[line.left(colon).toLower()].append(line.mid(colon + 1).trimmed());
    }
    const QList<QPair<QByteArray, QByteArray>> expected { { "content-type", contentType },
        { "x-amz-acl", acl }, { "x-amz-content-maxlength", maxLength },
        { "x-amz-server-side-encryption", encryption } };
    for (const auto& header : expected) {
        QCOMPARE(received.value(header.first), QList<QByteArray> { header.second });
    }
    QVERIFY(!received.contains("x-amz-meta-extra"));
    // The storage server belongs to neither service, so the token, the session cookie and the
    // signature must not go to it.
    for (const QByteArray& name : kOwnHeaders) {
        QVERIFY2(!received.contains(name.toLower()), name.constData());
    }
}

void TestRequest::downloadSendsNoHeadersOfOurs()
{
    KRequestTaviManager manager(nullptr);
    setIdentity(manager);
    QVERIFY(manager.download(m_server.origin() + QStringLiteral("/results/out%20file.docx?v=2"))
                .isValid());
    QVERIFY(m_server.waitForRequests(1, kWaitMs));
    const RecordedRequest request = m_server.requests().first();
    QCOMPARE(request.method, QByteArray("GET"));
    // The %20 must arrive as it was given: decoded, or encoded a second time to %2520, it would
    // name another object.
    QCOMPARE(request.path, QByteArray("/results/out%20file.docx"));
    QCOMPARE(request.rawQuery, QByteArray("v=2"));
    QVERIFY(request.body.isEmpty());
    for (const QByteArray& name : kOwnHeaders) {
        QVERIFY2(!request.hasHeader(name), name.constData());
    }
}

void TestRequest::refusedRequestSendsNothing_data()
{
    QTest::addColumn<bool>("picture");
    QTest::addColumn<int>("endpoint");
    // Also the name of a key setting: the test body tells those by their ending in Key or KeyId
    // and writes an empty value for them.
    QTest::addColumn<QString>("blank"); // identity string left empty, or "token"
    QTest::addColumn<QVariantMap>("options");
    QTest::addColumn<QString>("argument"); // URL or job id; "default" for the usual one
    QTest::addColumn<qint64>("size");

    const QVariantMap none;
    const QString usual = QStringLiteral("default");
    QTest::newRow("token without caller id")
        << false << int(EpToken) << "callerId" << none << usual << qint64(0);
    QTest::newRow("token without caller tag")
        << false << int(EpToken) << "callerTag" << none << usual << qint64(0);
    QTest::newRow("token without session")
        << false << int(EpToken) << "sessionId" << none << usual << qint64(0);
    QTest::newRow("upload link without token")
        << false << int(EpUploadLinkV2) << "token" << none << usual << qint64(5);
    QTest::newRow("upload link without session")
        << false << int(EpUploadLinkV2) << "sessionId" << none << usual << qint64(5);
    // size is the length that UploadFile states, apart from the data. Four bytes of data do not
    // make up for a size of 0, and -1 is refused as well.
    QTest::newRow("upload link of size 0 with data")
        << false << int(EpUploadLinkV2) << QString() << none << usual << qint64(0);
    QTest::newRow("upload link of negative size")
        << false << int(EpUploadLinkV2) << QString() << none << usual << qint64(-1);
    QTest::newRow("upload without URL")
        << false << int(EpUpload) << QString() << none << QString() << qint64(0);
    QTest::newRow("upload without caller tag")
        << false << int(EpUpload) << "callerTag" << none << usual << qint64(0);
    QTest::newRow("download without URL")
        << false << int(EpDownload) << QString() << none << QString() << qint64(0);
    QTest::newRow("download without caller id")
        << false << int(EpDownload) << "callerId" << none << usual << qint64(0);
    QTest::newRow("commit without token")
        << false << int(EpCommit) << "token" << none << usual << qint64(0);
    QTest::newRow("commit without session")
        << false << int(EpCommit) << "sessionId" << none << usual << qint64(0);
    // commit without a file id is refused by the picture manager alone; the translation manager
    // sends it with an empty file_id, as the first commit row of endpointOnTheWire shows.
    QTest::newRow("picture commit without file id")
        << true << int(EpCommit) << QString() << none << usual << qint64(0);
    QTest::newRow("picture commit with empty file id")
        << true << int(EpCommit) << QString() << QVariantMap { { "fileId", "" } } << usual
        << qint64(0);
    QTest::newRow("picture commit without token")
        << true << int(EpCommit) << "token" << QVariantMap { { "fileId", "P-1" } } << usual
        << qint64(0);
    QTest::newRow("picture commit without caller id")
        << true << int(EpCommit) << "callerId" << QVariantMap { { "fileId", "P-1" } } << usual
        << qint64(0);
    QTest::newRow("query without job id")
        << false << int(EpQuery) << QString() << none << QString() << qint64(0);
    QTest::newRow("query without token")
        << false << int(EpQuery) << "token" << none << usual << qint64(0);
    QTest::newRow("cancel without job id")
        << false << int(EpCancel) << QString() << none << QString() << qint64(0);
    QTest::newRow("cancel without token")
        << false << int(EpCancel) << "token" << none << usual << qint64(0);
    QTest::newRow("cancel without caller tag")
        << false << int(EpCancel) << "callerTag" << none << usual << qint64(0);
    // A request signed with an empty key could never be accepted.
    QTest::newRow("token with an empty secret key")
        << false << int(EpToken) << "secretKey" << none << usual << qint64(0);
    QTest::newRow("commit with an empty access key id")
        << false << int(EpCommit) << "accessKeyId" << none << usual << qint64(0);
    // The production pair is intact in this row. The refusal has to look at the pair that
    // isTransTest selects, not at the mere presence of some key.
    QTest::newRow("query, test pair selected, its secret empty")
        << false << int(EpQuery) << "testSecretKey" << none << usual << qint64(0);
    QTest::newRow("picture commit with an empty secret key")
        << true << int(EpCommit) << "secretKey" << QVariantMap { { "fileId", "P-1" } } << usual
        << qint64(0);
}

void TestRequest::refusedRequestSendsNothing()
{
    QFETCH(bool, picture);
    QFETCH(int, endpoint);
    QFETCH(QString, blank);
    QFETCH(QVariantMap, options);
    QFETCH(QString, argument);
    QFETCH(qint64, size);

    std::unique_ptr<KRequestTaviManager> manager;
    if (picture) {
        manager = std::make_unique<ZEduRequestManager>(nullptr);
    } else {
        manager = std::make_unique<KRequestTaviManager>(nullptr);
    }
    TestServer& target = picture ? m_pictureServer : m_server;
    Recorder recorder(manager.get());
    setIdentity(*manager);
    if (blank != QLatin1String("token")) {
        acquireToken(*manager, target, QStringLiteral("tok-r"));
        if (QTest::currentTestFailed()) {
            return;
        }
        // The Recorder was attached before the token was fetched, so that emission is removed; the
        // test ends by requiring an empty list.
        recorder.emissions.clear();
    }
    // One request stays pending, so an unchanged list is not merely an empty one. Its own
    // server releases it at the end of the row.
    TestServer staller;
    QVERIFY(staller.start());
    staller.enqueue(withAction(ScriptedReply(), ScriptedReply::Stall));
    // The download is sent while the identity is still complete. Its entry must be the one left in
    // the list after the refusal.
    const NivraSerial stalled = manager->download(staller.origin() + QStringLiteral("/stall"));
    QVERIFY(stalled.isValid());
    QVERIFY(staller.waitForRequests(1, kWaitMs));

    // Blanked after the token and the stalled request are in place, so the refusal can come from
    // this one missing value and from nothing else.
    if (blank == QLatin1String("callerId")) {
        manager->setCallerId(QString());
    } else if (blank == QLatin1String("callerTag")) {
        manager->setCallerTag(QString());
    } else if (blank == QLatin1String("sessionId")) {
        manager->setSessionId(QString());
    } else if (blank.endsWith(QLatin1String("Key")) || blank.endsWith(QLatin1String("KeyId"))) {
        // testSecretKey begins with "test" and switches to the test pair, so that the emptied key
        // is the one in use; for the other names the production pair stays selected.
        writePluginSetting(QStringLiteral("isTransTest"), blank.startsWith(QLatin1String("test")));
        writePluginSetting(blank, QString());
    }
    const bool usual = argument == QLatin1String("default");
    NivraSerial serial;
    switch (endpoint) {
    case EpUploadLinkV2:
        serial = manager->uploadLinkV2(UploadFile { QByteArray("data"), size, "a.txt" });
        break;
    case EpUpload:
        serial = manager->upload(
            usual ? target.origin() + "/up" : argument, QJsonObject(), QByteArray("x"));
        break;
    case EpDownload:
        serial = manager->download(usual ? target.origin() + "/down" : argument);
        break;
    case EpCommit:
        serial = manager->commit(options);
        break;
    case EpQuery:
        serial = manager->query(usual ? QStringLiteral("J-1") : argument);
        break;
    case EpCancel:
        serial = manager->cancel(usual ? QStringLiteral("J-1") : argument);
        break;
    default:
        serial = send(*manager, Endpoint(endpoint), target.origin());
        break;
    }
    // A refusal is told by the invalid serial alone. The list of pending requests stays as it was,
    // and the empty Recorder at the end shows that no signal follows either.
    QVERIFY(!serial.isValid());
    QCOMPARE(manager->pendingRequests().size(), 1);
    QVERIFY(manager->pendingRequests().first().serial == stalled);

    // The probe signs with the settings' keys too.
    const QMap<QString, QString> keys { { "accessKeyId", kProdKeyId }, { "secretKey", kProdSecret },
        { "testSecretKey", kTestSecret } };
    if (keys.contains(blank)) {
        writePluginSetting(QStringLiteral("isTransTest"), false);
        writePluginSetting(blank, keys.value(blank));
    }
    // Only the probe arrives.
    roundTripProbe(target);
    // The probe goes to the same server after the refused call, so a request that had slipped out
    // would raise this count to two.
    QCOMPARE(target.requestCount(), 1);
    QVERIFY(recorder.emissions.isEmpty());
}

void TestRequest::baseUrlTrailingSlash_data()
{
    QTest::addColumn<bool>("picture");
    QTest::addColumn<QString>("suffix");

    QTest::newRow("translation, one slash") << false << "/";
    // Slashes at the end of the setting are dropped however many there are. The recorded path must
    // start with a single one, as that is also the path that gets signed.
    QTest::newRow("translation, two slashes") << false << "//";
    QTest::newRow("picture, one slash") << true << "/";
}

void TestRequest::baseUrlTrailingSlash()
{
    QFETCH(bool, picture);
    QFETCH(QString, suffix);

    TestServer& target = picture ? m_pictureServer : m_server;
    writePluginSetting(picture ? QStringLiteral("pictureBaseUrl") : QStringLiteral("baseUrl"),
        target.origin() + suffix);
    std::unique_ptr<KRequestTaviManager> manager;
    if (picture) {
        manager = std::make_unique<ZEduRequestManager>(nullptr);
    } else {
        manager = std::make_unique<KRequestTaviManager>(nullptr);
    }
    setIdentity(*manager);
    target.enqueue(ScriptedReply::json("{\"code\":0,\"data\":{\"token\":\"t\"}}"));
    QVERIFY(manager->getToken().isValid());
    QVERIFY(target.waitForRequests(1, kWaitMs));
    QCOMPARE(target.requests().first().path, QByteArray("/api/v1/token"));
}

void TestRequest::trustFileThatCannotServe_data()
{
    QTest::addColumn<QString>("file"); // in a folder of the test's own
    QTest::addColumn<QByteArray>("content"); // written when not empty
    QTest::addColumn<QString>("reason");

    QTest::newRow("missing") << "missing.pem" << QByteArray() << "No such file";
    QTest::newRow("not PEM") << "key.txt" << QByteArray("just some text\n")
                             << "holds no PEM certificate";
    // "." resolves to the temporary folder itself, which exists but cannot be read as a file.
    QTest::newRow("a folder") << "." << QByteArray() << "Is a directory";
}

void TestRequest::trustFileThatCannotServe()
{
    QFETCH(QString, file);
    QFETCH(QByteArray, content);
    QFETCH(QString, reason);

    TestServer secure(TestServer::Https);
    QVERIFY(secure.start());
    writePluginSetting(QStringLiteral("baseUrl"), secure.origin());
    QTemporaryDir folder;
    // cleanPath takes the "/." off the folder row's path, so that the path in the error message
    // can be found in the form the setting has.
    const QString path = QDir::cleanPath(folder.filePath(file));
    if (!content.isEmpty()) {
        QFile out(path);
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(content);
    }
    {
        KCommonSettings common(QSettings::UserScope);
        common.setValue(QStringLiteral("nivra/caCertificates"), path);
    }
    QString observed;
    // The record has no field for the client's error text, so it is read from the exchange as the
    // client reports it.
    NivraManager::setExchangeObserver(
        [&observed](const NivraExchange& exchange) { observed = exchange.errorString; });
    KRequestTaviManager manager(nullptr);
    Recorder recorder(&manager);
    setIdentity(manager);
    QVERIFY(manager.getToken().isValid());
    WAIT_COMPARE(recorder.emissions.size(), 1, kWaitMs);
    // Takes the observer off again, as it holds a reference to the local string and would be
    // called for exchanges of later tests.
    NivraManager::setExchangeObserver({});
    const ST_ReplayData& record = recorder.emissions.first().record;
    QCOMPARE(record.networkError, int(NivraTlsError));
    QCOMPARE(record.resultCode, -1);
    // The message names the file and why; no connection was made.
    QVERIFY2(observed.contains(path) && observed.contains(reason), qPrintable(observed));
    // Counts connections and not requests: the trust file has to be judged before the client even
    // opens one.
    QCOMPARE(secure.connectionCount(), 0);
}

void TestRequest::trustFileChangeTakesEffectAtNextRequest()
{
    // The trust file is checked at every request: rewritten in place (same size, so only its
    // content and times differ) it fails the next request, and restored it serves again.
    TestServer secure(TestServer::Https);
    QVERIFY(secure.start());
    secure.setHandler([](const RecordedRequest&) {
        return ScriptedReply::json("{\"code\":0,\"data\":{\"token\":\"t\"}}");
    });
    writePluginSetting(QStringLiteral("baseUrl"), secure.origin());
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("ca.pem"));
    QFile original(secure.caCertificatePath());
    QVERIFY(original.open(QIODevice::ReadOnly));
    const QByteArray certificate = original.readAll();
    // True when the file could be opened and took all the bytes. The QFile is closed on return, so
    // the content is on disk before the next request looks at it.
    const auto writeTrust = [&path](const QByteArray& text) {
        QFile out(path);
        return out.open(QIODevice::WriteOnly | QIODevice::Truncate)
            && out.write(text) == text.size();
    };
    QVERIFY(writeTrust(certificate));
    {
        KCommonSettings common(QSettings::UserScope);
        common.setValue(QStringLiteral("nivra/caCertificates"), path);
    }
    KRequestTaviManager manager(nullptr);
    Recorder recorder(&manager);
    setIdentity(manager);
    // As long as the certificate, so a check that compares the file's size alone would miss the
    // change.
    const QByteArray notPem(certificate.size(), 'x');
    const QList<QByteArray> contents { certificate, notPem, certificate };
    for (int i = 0; i < contents.size(); ++i) {
        QVERIFY(writeTrust(contents.at(i)));
        QVERIFY(manager.getToken().isValid());
        WAIT_COMPARE(recorder.emissions.size(), i + 1, kWaitMs);
        const ST_ReplayData& record = recorder.emissions.at(i).record;
        if (contents.at(i) == certificate) {
            QCOMPARE(record.networkError, int(NivraNoError));
            QCOMPARE(record.httpStatus, 200);
        } else {
            QCOMPARE(record.networkError, int(NivraTlsError));
            QCOMPARE(record.resultCode, -1);
        }
    }
    // The good rounds, the first and the third, reach the server; the one with the bad file ends
    // before a request is sent.
    QCOMPARE(secure.requestCount(), 2);
}

// --- Replies -------------------------------------------------------------------------------

void TestRequest::replyRecord_data()
{
    QTest::addColumn<int>("endpoint");
    // A column's type has to be known to QMetaType, which the Q_DECLARE_METATYPE near the top
    // provides for ScriptedReply.
    QTest::addColumn<ScriptedReply>("reply");
    QTest::addColumn<bool>("closedPort");
    QTest::addColumn<int>("resultCode");
    QTest::addColumn<int>("httpStatus");
    QTest::addColumn<bool>("networkError");
    QTest::addColumn<QString>("message"); // "<prefix>": a prefix of the body
    QTest::addColumn<QVariant>("data");
    QTest::addColumn<QString>("token"); // the manager's token afterwards

    using R = ScriptedReply;
    // The token acquired before each row. Rows that expect it afterwards show that their reply
    // left it alone.
    const QString keep = QStringLiteral("tok-0");
    // An invalid QVariant, for a record without data. It is not the same as QVariant(QString()),
    // which is a valid but empty result; the test checks isValid() and the type to keep the two
    // apart.
    const QVariant noData;
    const QString noMessage;

    // Commit replies.
    QTest::newRow("commit 201 with job id")
        << int(EpCommit) << R::json("{\"code\":0,\"data\":{\"job_id\":\"J-9\"}}", 201) << false << 0
        << 201 << false << noMessage << QVariant(QStringLiteral("J-9")) << keep;
    // code 0 is a success even without a job id: the record then holds an empty string, so a
    // caller has to check the id as well as the result code.
    QTest::newRow("commit without data")
        << int(EpCommit) << R::json("{\"code\":0}") << false << 0 << 200 << false << noMessage
        << QVariant(QString()) << keep;
    QTest::newRow("commit with data not an object")
        << int(EpCommit) << R::json("{\"code\":0,\"data\":[\"J-1\"]}") << false << 0 << 200 << false
        << noMessage << QVariant(QString()) << keep;
    // A code given as text is not converted: "1001" counts as 0 and the reply as a success. A
    // reply with no code at all is a different case and gives -3, as in the row "object without
    // code".
    QTest::newRow("code as string counts as 0")
        << int(EpCommit)
        << R::json("{\"code\":\"1001\",\"msg\":\"no\",\"data\":{\"job_id\":\"J-2\"}}") << false << 0
        << 200 << false << noMessage << QVariant(QStringLiteral("J-2")) << keep;
    QTest::newRow("code 1001 with msg")
        << int(EpCommit) << R::json("{\"code\":1001,\"msg\":\"quota used up\",\"data\":{}}")
        << false << 1001 << 200 << false << QStringLiteral("quota used up") << noData << keep;
    QTest::newRow("code 1001 without msg") << int(EpCommit) << R::json("{\"code\":1001}") << false
                                           << 1001 << 200 << false << noMessage << noData << keep;
    QTest::newRow("code 1001 with msg not text")
        << int(EpCommit) << R::json("{\"code\":1001,\"msg\":7}") << false << 1001 << 200 << false
        << noMessage << noData << keep;
    // -3 marks a reply that arrived with a good HTTP status but is not a JSON object with a code.
    // networkError stays 0, because the transfer itself went well.
    QTest::newRow("empty body") << int(EpCommit) << R::json("") << false << -3 << 200 << false
                                << noMessage << noData << keep;
    QTest::newRow("JSON array") << int(EpCommit) << R::json("[{\"code\":0}]") << false << -3 << 200
                                << false << noMessage << noData << keep;
    QTest::newRow("object without code")
        << int(EpCommit) << R::json("{\"data\":{\"job_id\":\"J\"}}") << false << -3 << 200 << false
        << noMessage << noData << keep;
    QTest::newRow("not JSON") << int(EpCommit) << R::json("{\"code\":0,") << false << -3 << 200
                              << false << noMessage << noData << keep;
    QTest::newRow("500 with text")
        << int(EpCommit) << withStatus("internal trouble", 500, "text/plain") << false << -1 << 500
        << false << QStringLiteral("internal trouble") << noData << keep;
    // With an HTTP error status the body serves as the message, even when it would parse as a
    // success: -1, no data, and the body as text.
    QTest::newRow("404 with a good body is not parsed")
        << int(EpCommit) << R::json("{\"code\":0,\"data\":{\"job_id\":\"J\"}}", 404) << false << -1
        << 404 << false << QStringLiteral("{\"code\":0,\"data\":{\"job_id\":\"J\"}}") << noData
        << keep;
    QTest::newRow("zero byte cuts the message")
        << int(EpCommit)
        << withStatus(QByteArray("bad \xc3\xa9vent\0hidden", 17), 502, "text/plain") << false << -1
        << 502 << false << QString::fromUtf8("bad \xc3\xa9vent") << noData << keep;
    // A message is for a person: a body of any size gives its first 64 KiB and a note.
    const QByteArray longBody = QByteArray(64 * 1024, 'x') + QByteArray(10, 'y');
    // The note gives the size of the whole body: 65536 + 10 = 65546 bytes, of which the first
    // 65536 are shown.
    QTest::newRow("error body over 64 KiB is cut")
        << int(EpCommit) << withStatus(longBody, 500, "text/plain") << false << -1 << 500 << false
        << QString(64 * 1024, QLatin1Char('x'))
            + QStringLiteral("\n[cut: the reply body has 65546 bytes]")
        << noData << keep;
    QTest::newRow("error body of exactly 64 KiB is whole")
        << int(EpCommit) << withStatus(QByteArray(64 * 1024, 'x'), 500, "text/plain") << false << -1
        << 500 << false << QString(64 * 1024, QLatin1Char('x')) << noData << keep;
    // "\xc3\xa9" straddles the 64 KiB mark: the cut falls before it, not inside it.
    const QByteArray straddling
        = QByteArray(64 * 1024 - 1, 'a') + "\xc3\xa9" + QByteArray(100, 'b');
    // 65535 + 2 + 100 = 65637 bytes. The limit would fall between the two bytes of the character,
    // so the message ends one byte earlier, after 65535 letters.
    QTest::newRow("cut never halves a character")
        << int(EpCommit) << withStatus(straddling, 502, "text/plain") << false << -1 << 502 << false
        << QString(64 * 1024 - 1, QLatin1Char('a'))
            + QStringLiteral("\n[cut: the reply body has 65637 bytes]")
        << noData << keep;
    // The zero byte lies past the part that is shown, so it does not shorten the message, and the
    // note still counts what follows it: 65546 + 5 = 65551.
    QTest::newRow("zero byte beyond 64 KiB")
        << int(EpCommit) << withStatus(longBody + QByteArray("\0tail", 5), 500, "text/plain")
        << false << -1 << 500 << false
        << QString(64 * 1024, QLatin1Char('x'))
            + QStringLiteral("\n[cut: the reply body has 65551 bytes]")
        << noData << keep;
    // The status line had arrived, so httpStatus is 200, yet the broken transfer makes the result
    // -1. The message holds as much of the body as came in, an amount that can differ from run to
    // run.
    QTest::newRow("connection closed mid body after 200")
        << int(EpCommit)
        << withAction(R::json("{\"code\":0,\"data\":{\"job_id\":\"J-cut-in-the-middle\"}}"),
               R::CloseMidBody)
        << false << -1 << 200 << true << QStringLiteral("<prefix>") << noData << keep;
    QTest::newRow("connection closed before reply")
        << int(EpCommit) << withAction(R::json("{}"), R::CloseBeforeReply) << false << -1 << 0
        << true << noMessage << noData << keep;
    QTest::newRow("closed port") << int(EpCommit) << R() << true << -1 << 0 << true << noMessage
                                 << noData << keep;

    // Token replies.
    QTest::newRow("token") << int(EpToken) << R::json("{\"code\":0,\"data\":{\"token\":\"T-2\"}}")
                           << false << 0 << 200 << false << noMessage
                           << QVariant(QStringLiteral("T-2")) << QStringLiteral("T-2");
    // A successful reply without a token empties the manager's token, in contrast to the two
    // failures below, which leave the old one in place.
    QTest::newRow("token reply without token")
        << int(EpToken) << R::json("{\"code\":0,\"data\":{\"expires\":86400}}") << false << 0 << 200
        << false << noMessage << QVariant(QString()) << QString();
    QTest::newRow("failed token reply keeps the token")
        << int(EpToken) << R::json("{\"code\":401,\"msg\":\"signature\"}") << false << 401 << 200
        << false << QStringLiteral("signature") << noData << keep;
    QTest::newRow("token reply with HTTP error keeps the token")
        << int(EpToken) << R::json("{\"code\":0,\"data\":{\"token\":\"T-3\"}}", 503) << false << -1
        << 503 << false << QStringLiteral("{\"code\":0,\"data\":{\"token\":\"T-3\"}}") << noData
        << keep;
    QTest::newRow("a commit reply does not touch the token")
        << int(EpCommit) << R::json("{\"code\":0,\"data\":{\"job_id\":\"J\",\"token\":\"X\"}}")
        << false << 0 << 200 << false << noMessage << QVariant(QStringLiteral("J")) << keep;

    // Kinds whose data is the "data" object as indented text.
    QTest::newRow("upload link")
        << int(EpUploadLinkV2)
        << R::json("{\"code\":0,\"data\":{\"url\":\"https://s/o\",\"file_id\":\"F\"},\"x\":1}")
        << false << 0 << 200 << false << noMessage
        << QVariant(QByteArray("{\n    \"file_id\": \"F\",\n    \"url\": \"https://s/o\"\n}\n"))
        << keep;
    QTest::newRow("query") << int(EpQuery)
                           << R::json("{\"code\":0,\"data\":{\"sleep_time\":2,\"progress\":40}}")
                           << false << 0 << 200 << false << noMessage
                           << QVariant(QByteArray(
                                  "{\n    \"progress\": 40,\n    \"sleep_time\": 2\n}\n"))
                           << keep;
    // A missing data member is read as an empty object, so the payload is "{\n}\n" and not an
    // empty text or an invalid value.
    QTest::newRow("query without data")
        << int(EpQuery) << R::json("{\"code\":0}") << false << 0 << 200 << false << noMessage
        << QVariant(QByteArray("{\n}\n")) << keep;
    QTest::newRow("query failure")
        << int(EpQuery) << R::json("{\"code\":2,\"msg\":\"gone\"}") << false << 2 << 200 << false
        << QStringLiteral("gone") << noData << keep;
    QTest::newRow("cancel") << int(EpCancel)
                            << R::json("{\"code\":0,\"data\":{\"job_id\":\"J-1\"}}") << false << 0
                            << 200 << false << noMessage << QVariant(QStringLiteral("J-1")) << keep;

    // Download: the body is the result, never parsed.
    QTest::newRow("download JSON with a failing code")
        << int(EpDownload) << R::json("{\"code\":1001,\"msg\":\"x\"}") << false << 0 << 200 << false
        << noMessage << QVariant(QByteArray("{\"code\":1001,\"msg\":\"x\"}")) << keep;
    QTest::newRow("download 201 with zero bytes")
        << int(EpDownload) << withStatus(QByteArray("a\0b\0c", 5), 201, "application/octet-stream")
        << false << 0 << 201 << false << noMessage << QVariant(QByteArray("a\0b\0c", 5)) << keep;
    QTest::newRow("download empty") << int(EpDownload) << R::json("") << false << 0 << 200 << false
                                    << noMessage << QVariant(QByteArray()) << keep;
    QTest::newRow("download 404") << int(EpDownload) << withStatus("missing", 404, "text/plain")
                                  << false << -1 << 404 << false << QStringLiteral("missing")
                                  << noData << keep;

    // Object-storage upload: judged by the status and the transport.
    QTest::newRow("upload 200") << int(EpUpload) << withStatus("ignored", 200, "text/plain")
                                << false << 0 << 200 << false << noMessage << noData << keep;
    // For an upload whose exchange completed, httpStatus is 200 and the real status moves into
    // resultCode: 403 here, and 0 for 200, 201 and 204. After a broken transfer the two are used
    // as elsewhere, -1 and the status that arrived.
    QTest::newRow("upload 403") << int(EpUpload)
                                << withStatus("<Error>AccessDenied</Error>", 403, "text/xml")
                                << false << 403 << 200 << false
                                << QStringLiteral("<Error>AccessDenied</Error>") << noData << keep;
    QTest::newRow("upload 201 succeeds")
        << int(EpUpload) << withStatus("", 201, "text/plain") << false << 0 << 200 << false
        << noMessage << noData << keep;
    QTest::newRow("upload 204 succeeds")
        << int(EpUpload) << withStatus("", 204, "text/plain") << false << 0 << 200 << false
        << noMessage << noData << keep;
    // Success ends at 299: a 300 is a failure with its body as the message.
    QTest::newRow("upload 300 fails")
        << int(EpUpload) << withStatus("moved", 300, "text/plain") << false << 300 << 200 << false
        << QStringLiteral("moved") << noData << keep;
    QTest::newRow("upload 200 then the connection closed")
        << int(EpUpload)
        << withAction(R::json("{\"stored\":\"partly, it seems\"}"), R::CloseMidBody) << false << -1
        << 200 << true << QStringLiteral("<prefix>") << noData << keep;
    QTest::newRow("upload 403 then the connection closed")
        << int(EpUpload)
        << withAction(withStatus("<Error>AccessDenied</Error>", 403, "text/xml"), R::CloseMidBody)
        << false << -1 << 403 << true << QStringLiteral("<prefix>") << noData << keep;
    QTest::newRow("upload closed before reply")
        << int(EpUpload) << withAction(R(), R::CloseBeforeReply) << false << -1 << 0 << true
        << noMessage << noData << keep;
    QTest::newRow("upload to a closed port")
        << int(EpUpload) << R() << true << -1 << 0 << true << noMessage << noData << keep;
}

void TestRequest::replyRecord()
{
    QFETCH(int, endpoint);
    QFETCH(ScriptedReply, reply);
    QFETCH(bool, closedPort);
    QFETCH(int, resultCode);
    QFETCH(int, httpStatus);
    QFETCH(bool, networkError);
    QFETCH(QString, message);
    QFETCH(QVariant, data);
    QFETCH(QString, token);

    KRequestTaviManager manager(nullptr);
    setIdentity(manager);
    acquireToken(manager, m_server, QStringLiteral("tok-0"));
    if (QTest::currentTestFailed()) {
        return;
    }
    Recorder recorder(&manager);
    const QString origin = closedPort ? m_closedOrigin : m_server.origin();
    // The token had to come from a live server first; just the request of the row is aimed at the
    // closed port. Upload and download get the same origin through their URL.
    if (closedPort) {
        writePluginSetting(QStringLiteral("baseUrl"), origin);
    } else {
        // Every request meets the row's reply: the client library may send a request again
        // on a fresh connection when a reused one closed before any answer.
        m_server.setHandler([reply](const RecordedRequest&) { return reply; });
    }
    const NivraSerial serial = send(manager, Endpoint(endpoint), origin);
    QVERIFY(serial.isValid());
    WAIT_VERIFY(!recorder.emissions.isEmpty(), kWaitMs);
    // send() has built its URL by now, so the setting can go back without affecting the request
    // that was made.
    writePluginSetting(QStringLiteral("baseUrl"), m_server.origin());

    const Emission emission = recorder.emissions.first();
    QCOMPARE(emission.signal, signalOf(Endpoint(endpoint)));
    QVERIFY(emission.serial == serial);
    // By the time the signal has been seen the entry must be gone, after failures as well as after
    // successes.
    QVERIFY(manager.pendingRequests().isEmpty());
    const ST_ReplayData& record = emission.record;
    QCOMPARE(record.resultCode, resultCode);
    QCOMPARE(record.httpStatus, httpStatus);
    QCOMPARE(record.networkError != 0, networkError);
    if (message == QLatin1String("<prefix>")) {
        QVERIFY2(
            QString::fromUtf8(reply.body).startsWith(record.message), qPrintable(record.message));
    } else {
        QCOMPARE(record.message, message);
    }
    QCOMPARE(record.data.isValid(), data.isValid());
    if (data.isValid()) {
        // QVariant's comparison converts between types, so a QString and a QByteArray of equal
        // text would compare equal. The type is therefore checked on its own.
        QCOMPARE(record.data.userType(), data.userType());
        QCOMPARE(record.data, data);
    }
    // An upload's record has no request description. The other kinds carry one with exactly two
    // members, url and method, so nothing of the headers or keys gets into it.
    if (endpoint == EpUpload) {
        QVERIFY(!record.requestInfo.isValid());
    } else {
        QString url;
        QString method;
        switch (endpoint) {
        case EpToken:
            url = origin + QStringLiteral("/api/v1/token");
            method = QStringLiteral("GET");
            break;
        case EpUploadLinkV2:
            url = origin + QStringLiteral("/api/v2/storage/nyo/upload/link");
            method = QStringLiteral("POST");
            break;
        case EpDownload:
            url = origin + QStringLiteral("/results/out.docx");
            method = QStringLiteral("GET");
            break;
        case EpCommit:
            url = origin + QStringLiteral("/api/v1/business/translate/ai_fulltext/commit");
            method = QStringLiteral("POST");
            break;
        case EpQuery:
            url = origin + QStringLiteral("/api/v1/query?job_id=J-1");
            method = QStringLiteral("GET");
            break;
        case EpCancel:
            url = origin + QStringLiteral("/api/v1/cancel?job_id=J-1");
            method = QStringLiteral("DELETE");
            break;
        }
        QCOMPARE(record.requestInfo.userType(), int(QMetaType::QJsonObject));
        QCOMPARE(record.requestInfo.toJsonObject(),
            (QJsonObject { { "url", url }, { "method", method } }));
    }
    QCOMPARE(manager.token(), token);

    roundTripProbe(m_probeServer);
    // Exactly one record per request: a second signal, say one for the error and one for the end
    // of the transfer, would have been delivered by the time the probe was answered.
    QCOMPARE(recorder.emissions.size(), 1);
}

void TestRequest::badReplyGivesOneRecord_data()
{
    QTest::addColumn<int>("endpoint");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("status");
    QTest::addColumn<qint64>("clientCap"); // the client library's reply cap; 0 leaves it

    // The padding alone is 64 MiB, so the body with its frame is just over that, beyond what the
    // test body below expects to be parsed. The 5 MiB body must still be accepted.
    const QByteArray big
        = "{\"code\":0,\"data\":{\"job_id\":\"" + QByteArray(64 << 20, 'j') + "\"}}";
    const QByteArray large
        = "{\"code\":0,\"data\":{\"job_id\":\"" + QByteArray(5 << 20, 'j') + "\"}}";
    // 100000 open brackets without an end. A parser that recursed without a limit would run out of
    // stack here instead of reporting an error.
    const QByteArray nested(100000, '[');
    const QByteArray badUtf8 = "{\"code\":0,\"data\":{\"job_id\":\"\xff\xfe\xc3\"}}";
    // 65536 random bytes from a fixed seed. That is exactly the 64 KiB a message may hold, so the
    // error row gets no cut note.
    QByteArray random(1 << 16, '\0');
    QRandomGenerator generator(20240305);
    for (int i = 0; i < random.size(); ++i) {
        random[i] = char(generator.bounded(256));
    }
    // The same bodies go to both kinds: a commit has to parse them, while a download must hand
    // them over unchanged.
    for (const int endpoint : { int(EpCommit), int(EpDownload) }) {
        const char* kind = endpoint == EpCommit ? "commit: " : "download: ";
        auto row = [kind](const char* name) -> QTestData& {
            return QTest::newRow(qPrintable(QLatin1String(kind) + QLatin1String(name)));
        };
        row("64 MB") << endpoint << big << 200 << qint64(0);
        row("5 MB") << endpoint << large << 200 << qint64(0);
        // The cap is 1 MiB against a body of 64 MiB, so the client gives up during the transfer
        // and not at the size check that follows it.
        row("64 MB over the client's cap") << endpoint << big << 200 << qint64(1 << 20);
        row("deep nesting") << endpoint << nested << 200 << qint64(0);
        row("deep nesting inside an object")
            << endpoint << QByteArray("{\"code\":0,\"data\":") + nested << 200 << qint64(0);
        row("invalid UTF-8") << endpoint << badUtf8 << 200 << qint64(0);
        row("invalid UTF-8 in an error")
            << endpoint << QByteArray("\xff\xfe oops \xc3") << 500 << qint64(0);
        row("random bytes") << endpoint << random << 200 << qint64(0);
        row("random bytes in an error") << endpoint << random << 400 << qint64(0);
    }
}

void TestRequest::badReplyGivesOneRecord()
{
    QFETCH(int, endpoint);
    QFETCH(QByteArray, body);
    QFETCH(int, status);
    QFETCH(qint64, clientCap);

    if (clientCap > 0) {
        KCommonSettings common(QSettings::UserScope);
        common.setValue(QStringLiteral("nivra/maxReplyBytes"), clientCap);
        common.sync();
    }
    KRequestTaviManager manager(nullptr);
    setIdentity(manager);
    // Done with the cap already set: the token reply is a few dozen bytes and stays below it.
    acquireToken(manager, m_server, QStringLiteral("tok-b"));
    if (QTest::currentTestFailed()) {
        return;
    }
    Recorder recorder(&manager);
    m_server.enqueue(withStatus(body, status, "application/json"));
    const NivraSerial serial = send(manager, Endpoint(endpoint), m_server.origin());
    QVERIFY(serial.isValid());
    WAIT_VERIFY(!recorder.emissions.isEmpty(), 120000);
    roundTripProbe(m_probeServer);
    QCOMPARE(recorder.emissions.size(), 1);
    const Emission emission = recorder.emissions.first();
    QCOMPARE(emission.signal, signalOf(Endpoint(endpoint)));
    QVERIFY(emission.serial == serial);
    const ST_ReplayData& record = emission.record;
    QVERIFY(record.requestInfo.isValid());

    // A body over the client's cap ends as a transfer failure, whatever it holds.
    QCOMPARE(record.networkError != 0, clientCap > 0);
    if (clientCap > 0) {
        QCOMPARE(record.resultCode, -1);
        QVERIFY(!record.data.isValid());
        return;
    }
    QCOMPARE(record.httpStatus, status);
    if (status != 200) {
        QCOMPARE(record.resultCode, -1);
        const int zero = body.indexOf('\0');
        // Works out the expected message the way replyRecord's rows describe it: the bytes up to
        // the first zero, decoded as UTF-8 with replacement characters for what is invalid.
        QCOMPARE(record.message, QString::fromUtf8(zero < 0 ? body : body.left(zero)));
        QVERIFY(!record.data.isValid());
    } else if (endpoint == EpDownload) {
        QCOMPARE(record.resultCode, 0);
        // The sizes are compared first and the contents with QVERIFY, so that a failure does not
        // try to print up to 64 MiB.
        QCOMPARE(record.data.toByteArray().size(), body.size());
        QVERIFY(record.data.toByteArray() == body);
    } else if (body.size() > (64 << 20)) {
        // Far larger than any step reply: refused before the parser copies it several times.
        QCOMPARE(record.resultCode, -3);
        QVERIFY(!record.data.isValid());
    } else if (body.size() > (1 << 20)) {
        QCOMPARE(record.resultCode, 0);
        QCOMPARE(record.data.toString().size(), 5 << 20);
    } else {
        // What is left is the nested, the badly encoded and the random body. The first and last
        // are not a valid reply object, the other one holds bytes that are not UTF-8, and all end
        // as -3 with neither message nor data.
        QCOMPARE(record.resultCode, -3);
        QVERIFY(record.message.isEmpty());
        QVERIFY(!record.data.isValid());
    }
}

void TestRequest::concurrentRepliesMatchBySerial()
{
    OpenManager manager;
    setIdentity(manager);
    acquireToken(manager, m_server, QStringLiteral("tok-c"));
    if (QTest::currentTestFailed()) {
        return;
    }
    Recorder recorder(&manager);
    // The first commit is answered only once the second one's signal came: the reply that
    // matches is then not the oldest entry.
    auto released = std::make_shared<std::atomic<bool>>(false);
    // The handler holds the shared flag by value, since it stays set on the server after this
    // function has returned. The flag is atomic because the handler waits on it while the test
    // carries on.
    m_server.setHandler([released](const RecordedRequest& request) {
        const QJsonObject body = QJsonDocument::fromJson(request.body).object();
        const QString fileId
            = body.value("files").toArray().at(0).toObject().value("file_id").toString();
        if (fileId == QLatin1String("first")) {
            // Bounds the wait, so that a test that fails before it releases the flag does not
            // leave the handler waiting for good.
            QDeadlineTimer deadline(kWaitMs);
            while (!*released && !deadline.hasExpired()) {
                QThread::msleep(5);
            }
        }
        return ScriptedReply::json(
            QStringLiteral("{\"code\":0,\"data\":{\"job_id\":\"job-%1\"}}").arg(fileId).toUtf8());
    });
    const NivraSerial first = manager.commit({ { "fileId", "first" } });
    const NivraSerial second = manager.commit({ { "fileId", "second" } });
    QVERIFY(first.isValid() && second.isValid() && first != second);
    QCOMPARE(manager.pendingRequests().size(), 2);
    QCOMPARE(manager.pendingRequests().at(0).kind, Commit);
    QCOMPARE(manager.pendingRequests().at(1).kind, Commit);

    WAIT_COMPARE(recorder.emissions.size(), 1, kWaitMs);
    QCOMPARE(manager.pendingRequests().size(), 1);
    // The second commit was answered first and its entry is gone. A manager that simply took the
    // oldest entry would have removed the first one here.
    QVERIFY(manager.pendingRequests().first().serial == first);
    *released = true;
    WAIT_COMPARE(recorder.emissions.size(), 2, kWaitMs);
    QVERIFY(manager.pendingRequests().isEmpty());
    QCOMPARE(manager.commitReplies.size(), 2);
    for (const Emission& emission : qAsConst(recorder.emissions)) {
        QCOMPARE(emission.signal, QStringLiteral("sigCommit"));
        // Each reply names the file it was made for, so a job id paired with the other request's
        // serial is noticed.
        QCOMPARE(emission.record.data.toString(),
            emission.serial == first ? QStringLiteral("job-first") : QStringLiteral("job-second"));
    }
    QVERIFY(recorder.emissions.at(0).serial == second);
    QVERIFY(recorder.emissions.at(1).serial == first);
}

void TestRequest::nextRequestFromInsideTheSignal()
{
    // A service sends its next step from its step slot, inside the emission.
    OpenManager manager;
    setIdentity(manager);
    // Connected before the test's own slot, and Qt calls slots in the order of connection. The
    // token's emission is thus recorded before the slot sends the commit.
    Recorder recorder(&manager);
    m_server.enqueue(ScriptedReply::json("{\"code\":0,\"data\":{\"token\":\"T-in\"}}"));
    m_server.enqueue(ScriptedReply::json("{\"code\":0,\"data\":{\"job_id\":\"J-in\"}}"));
    NivraSerial commitSerial;
    // Starts at a value no list size can have, so a slot that did not run is not taken for one
    // that found the list empty.
    int pendingInSlot = -1;
    connect(&manager, &KRequestTaviManager::sigGetToken, this,
        [&](const NivraSerial&, const ST_ReplayData&) {
            pendingInSlot = manager.pendingRequests().size();
            commitSerial = manager.commit({ { "fileId", "F-in" } });
        });
    const NivraSerial tokenSerial = manager.getToken();
    QVERIFY(tokenSerial.isValid());
    WAIT_COMPARE(recorder.emissions.size(), 2, kWaitMs);
    QCOMPARE(pendingInSlot, 0); // the token entry went before its signal
    QVERIFY(commitSerial.isValid());
    QCOMPARE(recorder.emissions.at(0).signal, QStringLiteral("sigGetToken"));
    QVERIFY(recorder.emissions.at(0).serial == tokenSerial);
    QCOMPARE(recorder.emissions.at(1).signal, QStringLiteral("sigCommit"));
    QVERIFY(recorder.emissions.at(1).serial == commitSerial);
    QCOMPARE(recorder.emissions.at(1).record.data.toString(), QStringLiteral("J-in"));
    // The commit was sent from inside sigGetToken and already carries the new token, so the
    // manager must store the token before it emits.
    QCOMPARE(m_server.requests().at(1).header("token"), QByteArray("T-in"));
    QVERIFY(manager.pendingRequests().isEmpty());
}

void TestRequest::unmatchedReplyIsDropped()
{
    OpenManager manager;
    setIdentity(manager);
    acquireToken(manager, m_server, QStringLiteral("tok-u"));
    if (QTest::currentTestFailed()) {
        return;
    }
    Recorder recorder(&manager);
    m_server.enqueue(ScriptedReply::json("{\"code\":0,\"data\":{\"job_id\":\"J\"}}"));
    QVERIFY(manager.commit({ { "fileId", "F" } }).isValid());
    WAIT_COMPARE(recorder.emissions.size(), 1, kWaitMs);
    QCOMPARE(manager.commitReplies.size(), 1);
    // A copy of a reply that has been matched and handled; its serial is no longer in the list of
    // pending requests.
    const NivraReply answered = manager.commitReplies.first();

    // Leaves one request open, so that a stray reply that removed some entry or other would change
    // the list.
    m_server.enqueue(withAction(ScriptedReply(), ScriptedReply::Stall));
    const NivraSerial pending = manager.query(QStringLiteral("J"));
    QVERIFY(pending.isValid());

    // The same reply again, one of another request, and one with no serial.
    manager.onRequestFinished(answered);
    manager.onRequestFinished(NivraReply(NivraSerial::next(), answered.getRequest()));
    manager.onRequestFinished(NivraReply(NivraSerial(), answered.getRequest()));
    // onRequestFinished was called directly, so its effects would be visible by now and no waiting
    // is needed.
    QCOMPARE(recorder.emissions.size(), 1);
    QCOMPARE(manager.commitReplies.size(), 1);
    QCOMPARE(manager.pendingRequests().size(), 1);
    QVERIFY(manager.pendingRequests().first().serial == pending);
}

void TestRequest::abortedRequestIsNeverReported()
{
    KRequestTaviManager manager(nullptr);
    setIdentity(manager);
    Recorder recorder(&manager);
    ScriptedReply soon = ScriptedReply::json("aborted");
    // The delay leaves time to abort after the server has received the request and before it
    // answers. That is the case in which a reply may already be under way.
    soon.delayMs = 200;
    m_server.enqueue(soon);
    const NivraSerial aborted = manager.download(m_server.origin() + QStringLiteral("/a"));
    QVERIFY(aborted.isValid());
    QVERIFY(m_server.waitForRequests(1, kWaitMs));
    manager.abortRequest(aborted);
    // An invalid serial belongs to no request, and the call has to be a no-op.
    manager.abortRequest(NivraSerial());
    // The entry goes with the abort: nothing will ever report the request.
    QVERIFY(manager.pendingRequests().isEmpty());

    // Answered after the aborted one would have been.
    ScriptedReply later = ScriptedReply::json("later");
    // 600 ms against the first reply's 200 ms: by the time this one is reported, the aborted one
    // would have been, and the list would hold two emissions.
    later.delayMs = 600;
    m_server.enqueue(later);
    const NivraSerial next = manager.download(m_server.origin() + QStringLiteral("/b"));
    QVERIFY(next.isValid());
    WAIT_COMPARE(recorder.emissions.size(), 1, kWaitMs);
    QVERIFY(recorder.emissions.first().serial == next);
    QCOMPARE(recorder.emissions.first().record.data.toByteArray(), QByteArray("later"));
    QVERIFY(manager.pendingRequests().isEmpty());
    // Aborting it again, or a request already answered, changes nothing.
    manager.abortRequest(aborted);
    manager.abortRequest(next);
    QVERIFY(manager.pendingRequests().isEmpty());
}

void TestRequest::destructionAbortsPending()
{
    // On the heap so that it can be deleted while its requests are open. It has no parent, so the
    // early return below has to delete it too.
    auto* manager = new KRequestTaviManager(nullptr);
    setIdentity(*manager);
    acquireToken(*manager, m_server, QStringLiteral("tok-d"));
    if (QTest::currentTestFailed()) {
        delete manager;
        return;
    }
    // The counter is shared with the lambdas, which hold their own copies of the pointer and so do
    // not depend on this function's variables.
    auto emitted = std::make_shared<int>(0);
    // The three signals have the same parameters, so their pointers have one type and fit in one
    // list.
    for (auto signal : { &KRequestTaviManager::sigGetToken, &KRequestTaviManager::sigCommit,
             &KRequestTaviManager::sigQuery }) {
        connect(manager, signal, this,
            [emitted](const NivraSerial&, const ST_ReplayData&) { ++*emitted; });
    }
    // Two stall, one is answered right after the manager is gone.
    m_server.enqueue(withAction(ScriptedReply(), ScriptedReply::Stall));
    m_server.enqueue(withAction(ScriptedReply(), ScriptedReply::Stall));
    ScriptedReply late = ScriptedReply::json("{\"code\":0,\"data\":{}}");
    late.delayMs = 150;
    m_server.enqueue(late);
    QVERIFY(manager->getToken().isValid());
    QVERIFY(manager->commit({ { "fileId", "F" } }).isValid());
    QVERIFY(manager->query(QStringLiteral("J")).isValid());
    QCOMPARE(manager->pendingRequests().size(), 3);
    // All three must have reached the server before the manager goes; otherwise the late reply
    // might not be on its way at all.
    QVERIFY(m_server.waitForRequests(3, kWaitMs));

    QPointer<KRequestTaviManager> guard(manager);
    delete manager;
    QVERIFY(guard.isNull());
    // Answered well after the late reply would have arrived.
    roundTripProbe(m_probeServer, 600);
    QCOMPARE(*emitted, 0);
}

void TestRequest::pictureCommitReply()
{
    ZEduRequestManager manager(nullptr);
    setIdentity(manager);
    acquireToken(manager, m_pictureServer, QStringLiteral("tok-p"));
    if (QTest::currentTestFailed()) {
        return;
    }
    Recorder recorder(&manager);
    m_pictureServer.enqueue(ScriptedReply::json("{\"code\":0,\"data\":{\"job_id\":\"PJ-1\"}}"));
    // Called through the base class, as code that knows just KRequestTaviManager would do. The
    // picture path proves that the override runs.
    KRequestTaviManager& base = manager;
    const NivraSerial serial = base.commit({ { "fileId", "P-1" } });
    QVERIFY(serial.isValid());
    QCOMPARE(manager.pendingRequests().first().kind, Commit);
    WAIT_COMPARE(recorder.emissions.size(), 1, kWaitMs);
    QCOMPARE(m_pictureServer.requests().first().path,
        QByteArray("/api/v1/business/pictures/pic2txt/commit"));
    const Emission emission = recorder.emissions.first();
    QCOMPARE(emission.signal, QStringLiteral("sigCommit"));
    QVERIFY(emission.serial == serial);
    QCOMPARE(emission.record.resultCode, 0);
    QCOMPARE(emission.record.data, QVariant(QStringLiteral("PJ-1")));
    QCOMPARE(emission.record.requestInfo.toJsonObject().value("url").toString(),
        m_pictureServer.origin() + QStringLiteral("/api/v1/business/pictures/pic2txt/commit"));
    QCOMPARE(m_server.requestCount(), 0);

    // The slot is declared again by the picture manager and reached through the meta-object.
    const QMetaObject* meta = manager.metaObject();
    QCOMPARE(meta->className(), "ZEduRequestManager");
    QCOMPARE(meta->superClass(), &KRequestTaviManager::staticMetaObject);
    // methodOffset() is the index of the first method that the class declares itself. An inherited
    // slot would have a lower index, so this tells a slot declared again from one merely
    // inherited.
    QVERIFY(meta->indexOfSlot("onCommitFinished(NivraReply)") >= meta->methodOffset());
}

// Qt 5.15's parser keeps, for good, an object or array that a later repeat of its key replaces:
// forty such query replies with a large "data" would keep 40 times its size. The record carries
// the member Qt keeps (the last), and under LeakSanitizer (the sanitizer build) nothing stays.
void TestRequest::replyOutOfMemory_data()
{
    // The manager's own request kind, not the Endpoint of this file. The three kinds take
    // different ways to their data: parsed JSON, the raw body, and the status alone.
    QTest::addColumn<int>("kind");
    QTest::newRow("query") << int(Query);
    QTest::newRow("download") << int(Download);
    QTest::newRow("upload") << int(Upload);
}

// A reply that memory ran out for (nivra's NivraOutOfMemoryError) is no result: -5, as memory
// running out anywhere else, with the client's error and its words.
void TestRequest::replyOutOfMemory()
{
    QFETCH(int, kind);
    KRequestTaviManager manager(nullptr);
    setIdentity(manager);
    acquireToken(manager, m_server, QStringLiteral("tok-m"));
    if (QTest::currentTestFailed()) {
        return;
    }
    // The server does not answer, so the entry stays pending until the reply made by hand below is
    // matched to it by its serial.
    ScriptedReply stalled;
    stalled.action = ScriptedReply::Stall;
    m_server.enqueue(stalled);
    const QString url = m_server.origin() + QStringLiteral("/files/big");
    const NivraSerial sent = kind == Query ? manager.query(QStringLiteral("J-1"))
        : kind == Download                 ? manager.download(url)
                                           : manager.upload(url, QJsonObject(), "x");
    QVERIFY(sent.isValid());
    QList<ST_ReplayData> records;
    // One lambda for three signals: whichever fires, its record goes into the list, and the size
    // check below also catches a reply reported twice.
    auto record = [&](const NivraSerial&, const ST_ReplayData& r) { records.append(r); };
    connect(&manager, &KRequestTaviManager::sigQuery, this, record);
    connect(&manager, &KRequestTaviManager::sigDownload, this, record);
    connect(&manager, &KRequestTaviManager::sigUpload, this, record);

    // As nivra hands it over when the body did not fit.
    NivraReply reply(sent,
        NivraRequest(QStringLiteral("caller"), QStringLiteral("tag"), QStringLiteral("r"),
            QUrl(url), NivraMethodGet, QString(), QString(), {}, {}, PriorityNormal));
    reply.setHTTPStatusCode(200);
    // The status stays at 200, so the error has to take precedence over it; judged by the status
    // alone, an upload would count as done.
    reply.setError(NivraOutOfMemoryError, QStringLiteral("out of memory while receiving 9 bytes"));
    // Goes through the meta-object because onRequestFinished is not public in this class. The
    // direct connection runs it before invokeMethod returns, so the records can be checked right
    // away.
    QVERIFY(QMetaObject::invokeMethod(
        &manager, "onRequestFinished", Qt::DirectConnection, Q_ARG(NivraReply, reply)));
    QCOMPARE(records.size(), 1);
    QCOMPARE(records.first().resultCode, int(ResultOutOfMemory));
    QCOMPARE(records.first().networkError, int(NivraOutOfMemoryError));
    QVERIFY(!records.first().data.isValid());
}

void TestRequest::repeatedDataKeysKeepNothing()
{
    KRequestTaviManager manager(nullptr);
    setIdentity(manager);
    acquireToken(manager, m_server, QStringLiteral("tok-r"));
    if (QTest::currentTestFailed()) {
        return;
    }
    // Used twice in the first data member, so about 2 MiB per reply are replaced by the second
    // member. Over 40 replies that would add up to some 80 MiB.
    const QByteArray pad(1024 * 1024, 'p');
    constexpr int kReplies = 40;
    for (int i = 0; i < kReplies; ++i) {
        m_server.enqueue(
            ScriptedReply::json("{\"code\":0,\"data\":{\"pad\":\"" + pad + "\",\"list\":[\"" + pad
                + "\"]},\"data\":{\"progress\":" + QByteArray::number(i) + "}}"));
    }
    QList<int> progress;
    // Each reply's slot sends the next query, so there is one request at a time and the queued
    // replies are taken in order. That is why progress must read 0, 1, 2 and so on to 39.
    connect(&manager, &KRequestTaviManager::sigQuery, this,
        [&](const NivraSerial&, const ST_ReplayData& record) {
            QJsonObject state;
            QVERIFY(manager.payloadObject(record.data, state));
            QCOMPARE(record.resultCode, 0);
            QVERIFY(!state.contains(QStringLiteral("pad")));
            // -1 marks a missing or non-numeric member, which could otherwise pass for the 0 of
            // the first reply.
            progress.append(state.value(QStringLiteral("progress")).toInt(-1));
            if (progress.size() < kReplies) {
                QVERIFY(manager.query(QStringLiteral("J-%1").arg(progress.size())).isValid());
            }
        });
    QVERIFY(manager.query(QStringLiteral("J-0")).isValid());
    WAIT_COMPARE(progress.size(), kReplies, kWaitMs);
    for (int i = 0; i < kReplies; ++i) {
        QCOMPARE(progress.at(i), i);
    }
}

// What a step slot reads from a payload record: inside the signal the object the text was
// written from, anywhere else the text parsed. Both must read as the text does, whatever the
// reply held.
void TestRequest::payloadObjectReadsAsItsText_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::newRow("a query state")
        << QByteArray("{\"code\":0,\"data\":{\"progress\":40,\"sleep_time\":2,\"err_code\":0}}");
    QTest::newRow("no data") << QByteArray("{\"code\":0}");
    QTest::newRow("data not an object") << QByteArray("{\"code\":0,\"data\":[1,2]}");
    // The escapes reach the parser as escapes, so the values contain a real zero character, half
    // pairs and one complete pair. The object has to read like the text, in which a lone surrogate
    // cannot be kept as it was.
    QTest::newRow("escapes and lone surrogates")
        << QByteArray("{\"code\":0,\"data\":{\"url\":\"https://s/o?a=\\u00e9&b=\\ud800\","
                      "\"file_id\":\"F\\u0000x\\udc00\\ud83d\\ude00\\t\\\"\\\\\"}}");
    // -0.0, 1e300, a denormal (1e-320) and integers beyond 2^53 or qint64 are where a number can
    // change on its way through text. The object must show the value as it is after that change.
    QTest::newRow("numbers at the edges")
        << QByteArray("{\"code\":0,\"data\":{\"progress\":100.0,\"err_code\":-0.0,"
                      "\"sleep_time\":1e300,\"big\":9223372036854775807,"
                      "\"small\":-9223372036854775808,\"over\":99999999999999999999,"
                      "\"frac\":0.1,\"tiny\":1e-320,\"int53\":9007199254740993}}");
    // "a" comes twice, so the object may hold just one value for it, the same one the text has.
    QTest::newRow("nested, repeated keys")
        << QByteArray("{\"code\":0,\"data\":{\"files\":[{\"ext_info\":{\"ocr\":{\"url\":\"o\"},"
                      "\"trans\":{\"url\":\"t\"},\"transtype\":\"EC\"}}],\"a\":1,\"a\":2,"
                      "\"upload_req_header\":{\"x-amz-acl\":\"private\"},\"e\":{},\"f\":[]}}");
}

void TestRequest::payloadObjectReadsAsItsText()
{
    QFETCH(QByteArray, body);
    KRequestTaviManager manager(nullptr);
    setIdentity(manager);
    acquireToken(manager, m_server, QStringLiteral("tok-o"));
    if (QTest::currentTestFailed()) {
        return;
    }
    m_server.enqueue(ScriptedReply::json(body));
    m_server.enqueue(ScriptedReply::json("{\"code\":0,\"data\":{\"progress\":7}}"));
    QList<ST_ReplayData> records;
    QJsonObject insideFirst;
    QJsonObject firstDuringSecond;
    QJsonObject copyInside;
    bool read = true;
    connect(&manager, &KRequestTaviManager::sigQuery, this,
        [&](const NivraSerial&, const ST_ReplayData& record) {
            records.append(record);
            if (records.size() == 1) {
                // The call stands to the left of && so that it runs in any case; the other way
                // round an earlier failure would skip it and leave the object empty.
                read = manager.payloadObject(record.data, insideFirst) && read;
                // The same text in a buffer of its own.
                const QByteArray copy(
                    record.data.toByteArray().constData(), record.data.toByteArray().size());
                // Has the same bytes but not the same buffer, so a manager that knows its current
                // payload by its buffer has to parse this one.
                read = manager.payloadObject(QVariant(copy), copyInside) && read;
                QVERIFY(manager.query(QStringLiteral("J-2")).isValid());
            } else {
                // The first record, read while the second one's signal runs.
                read = manager.payloadObject(records.first().data, firstDuringSecond) && read;
            }
        });
    QVERIFY(manager.query(QStringLiteral("J-1")).isValid());
    WAIT_COMPARE(records.size(), 2, kWaitMs);
    QVERIFY(read);

    const QByteArray text = records.first().data.toByteArray();
    QJsonObject parsed;
    // The free function parses a separate copy of the text. Its result is the reference for the
    // four objects compared below.
    QVERIFY(readPayloadObject(QVariant(QByteArray(text.constData(), text.size())), parsed));
    QJsonObject afterwards;
    QVERIFY(manager.payloadObject(records.first().data, afterwards));
    for (const QJsonObject& object : { insideFirst, copyInside, firstDuringSecond, afterwards }) {
        QCOMPARE(QJsonDocument(object).toJson(), text);
        QCOMPARE(object.keys(), parsed.keys());
        for (const QString& key : parsed.keys()) {
            const QJsonValue got = object.value(key);
            const QJsonValue want = parsed.value(key);
            QCOMPARE(got.toString(), want.toString());
            QCOMPARE(got.toInt(-1), want.toInt(-1));
            QCOMPARE(got.toDouble(-1), want.toDouble(-1));
            QCOMPARE(got.toBool(true), want.toBool(true));
            QCOMPARE(
                QJsonDocument(got.toObject()).toJson(), QJsonDocument(want.toObject()).toJson());
            QCOMPARE(QJsonDocument(got.toArray()).toJson(), QJsonDocument(want.toArray()).toJson());
        }
    }
    QJsonObject second;
    QVERIFY(manager.payloadObject(records.at(1).data, second));
    QCOMPARE(second.value(QLatin1String("progress")).toInt(), 7);
    QJsonObject none;
    // The text of an array is valid JSON but no object, and an invalid QVariant has no text at
    // all; both must give false and not an empty object that looks like a result.
    QVERIFY(!manager.payloadObject(QVariant(QByteArray("[1]")), none));
    QVERIFY(!manager.payloadObject(QVariant(), none));
}

// The bodies written directly must be QJsonDocument's bytes for any text and size, the
// escaping boundaries and sizes around 2^53 included.
void TestRequest::requestBodiesAsQJsonDocumentWritesThem()
{
    auto link = [](const QString& md5, const QString& name, qint64 size) {
        // The size goes through a double, so beyond 2^53 the expected text is the rounded number:
        // 9007199254740993 is written as 9007199254740992. The directly written body has to follow
        // that.
        return QJsonDocument(
            QJsonObject { { "name", name }, { "md5", md5 }, { "size", double(size) } })
            .toJson(QJsonDocument::Indented);
    };
    // The two commit bodies are compact, while the upload link's is indented; the comparison
    // covers this spacing too.
    auto commit = [](const QString& fileId, const QString& etype, const QString& transType) {
        return QJsonDocument(
            QJsonObject { { "files", QJsonArray { QJsonObject { { "file_id", fileId } } } },
                { "ext_info", QJsonObject { { "etype", etype }, { "transtype", transType } } } })
            .toJson(QJsonDocument::Compact);
    };
    auto picture = [](const QString& fileId, const QString& egType, bool merge) {
        return QJsonDocument(
            QJsonObject { { "files", QJsonArray { QJsonObject { { "file_id", fileId } } } },
                { "ext_info",
                    QJsonObject { { "eg_type", egType }, { "is_merge_content", merge } } } })
            .toJson(QJsonDocument::Compact);
    };

    QStringList texts { QString(), QStringLiteral("F-1"), QStringLiteral("a b/c~"),
        QString::fromUtf8("\xe6\x96\x87\xe4\xbb\xb6.docx"), QString::fromUtf8("\xf0\x9f\x98\x80"),
        QStringLiteral("\"quoted\""), QStringLiteral("back\\slash") };
    // Every code unit up to 0x1ff on its own (control characters, the quote, the backslash,
    // DEL, Latin-1), lone and paired surrogates, noncharacters.
    for (ushort u = 0; u < 0x200; ++u) {
        // A plain letter on each side, so that an escape has to be joined correctly with the text
        // before and after it.
        texts << QStringLiteral("x") + QChar(u) + QStringLiteral("y");
    }
    for (const ushort u : { 0xd800, 0xdbff, 0xdc00, 0xdfff, 0xfffe, 0xffff }) {
        texts << QString(QChar(u)) << QStringLiteral("a") + QChar(u);
    }
    // Both halves of a pair in the wrong order, which makes two lone surrogates and not one
    // character.
    texts << QString(QChar(0xdc00)) + QChar(0xd800);
    for (const QString& text : qAsConst(texts)) {
        // Each text is tried in every string field in turn while the others stay plain, so a field
        // written without escaping is found.
        QCOMPARE(uploadLinkBody(text, QStringLiteral("a.docx"), 5),
            link(text, QStringLiteral("a.docx"), 5));
        QCOMPARE(
            uploadLinkBody(QStringLiteral("5d41"), text, 5), link(QStringLiteral("5d41"), text, 5));
        QCOMPARE(translateCommitBody(text, QStringLiteral("translate-cloud-text"), QString()),
            commit(text, QStringLiteral("translate-cloud-text"), QString()));
        QCOMPARE(translateCommitBody(QStringLiteral("F"), text, QStringLiteral("EC")),
            commit(QStringLiteral("F"), text, QStringLiteral("EC")));
        QCOMPARE(translateCommitBody(QStringLiteral("F"), QStringLiteral("e"), text),
            commit(QStringLiteral("F"), QStringLiteral("e"), text));
        for (const bool merge : { false, true }) {
            QCOMPARE(pictureCommitBody(text, QStringLiteral("plain"), merge),
                picture(text, QStringLiteral("plain"), merge));
            QCOMPARE(pictureCommitBody(QStringLiteral("P"), text, merge),
                picture(QStringLiteral("P"), text, merge));
        }
    }
    const qint64 exact = qint64(1) << 53;
    // 2^53 + 1 lies between two doubles and rounds to 2^53, while 2^53 + 2 is exact again. The
    // largest qint64 rounds up to 2^63, a value that qint64 itself cannot hold, so converting the
    // double back before printing would overflow.
    for (const qint64 size : { qint64(0), qint64(1), qint64(1023), exact - 1, exact, exact + 1,
             exact + 2, qint64(1) << 62, std::numeric_limits<qint64>::max() }) {
        QCOMPARE(uploadLinkBody(QStringLiteral("m"), QStringLiteral("n"), size),
            link(QStringLiteral("m"), QStringLiteral("n"), size));
    }
}

// --- Files ---------------------------------------------------------------------------------

namespace {

// Bytes that differ from one offset to the next, the same for every run.
QByteArray patternBytes(int size)
{
    QByteArray data(size, Qt::Uninitialized);
    // The size is mixed into the start value, so buffers of different sizes do not begin with the
    // same bytes.
    quint32 state = 0x9e3779b9u ^ quint32(size);
    for (int i = 0; i < size; ++i) {
        state = state * 1664525u + 1013904223u;
        // The top byte is used because the low bits of such a multiply-and-add generator modulo
        // 2^32 repeat after short periods; the lowest one simply alternates.
        data[i] = char(state >> 24);
    }
    return data;
}

// OpenSSL's digest of data repeated, computed apart from the code under test, in hex.
QByteArray opensslMd5Hex(const QByteArray& data, int repeat = 1)
{
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_DigestInit_ex(context, EVP_md5(), nullptr);
    // Feeding the same buffer again and again gives the digest of a very long message without
    // holding it in memory.
    for (int i = 0; i < repeat; ++i) {
        EVP_DigestUpdate(context, data.constData(), size_t(data.size()));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context, digest, &length);
    EVP_MD_CTX_free(context);
    return QByteArray(reinterpret_cast<char*>(digest), int(length)).toHex();
}

} // namespace

void TestRequest::md5Digest_data()
{
    QTest::addColumn<QByteArray>("data");
    // data is fed this many times over, in pieces of these sizes taken in turn (empty: whole).
    QTest::addColumn<int>("repeat");
    QTest::addColumn<QList<int>>("pieces");
    QTest::addColumn<QByteArray>("expected");

    // The test suite of RFC 1321, whole and a byte at a time.
    const QList<QPair<QByteArray, QByteArray>> rfc {
        { "", "d41d8cd98f00b204e9800998ecf8427e" },
        { "a", "0cc175b9c0f1b6a831c399e269772661" },
        { "abc", "900150983cd24fb0d6963f7d28e17f72" },
        { "message digest", "f96b697d7cb7938d525a2f31aaf161d0" },
        { "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b" },
        { "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
            "d174ab98d277d9f5a5611c2c9f419d9f" },
        { "1234567890123456789012345678901234567890"
          "1234567890123456789012345678901234567890",
            "57edf4a22be3c955ac49da2e2107b67a" },
    };
    for (const auto& vector : rfc) {
        QTest::addRow("rfc \"%s\"", vector.first.constData())
            << vector.first << 1 << QList<int> {} << vector.second;
        QTest::addRow("rfc \"%s\" bytewise", vector.first.constData())
            << vector.first << 1 << QList<int> { 1 } << vector.second;
    }

    // Where the padding takes one block or two.
    for (const int size : { 55, 56, 57, 63, 64, 65, 119, 120, 121, 128 }) {
        const QByteArray data = patternBytes(size);
        QTest::addRow("%d bytes whole", size) << data << 1 << QList<int> {} << opensslMd5Hex(data);
    }

    // Pieces that end before, at and after a block's end, and at random.
    const QByteArray data = patternBytes(1000);
    for (const int piece : { 1, 55, 56, 63, 64, 65, 119, 120 }) {
        QTest::addRow("1000 bytes in pieces of %d", piece)
            << data << 1 << QList<int> { piece } << opensslMd5Hex(data);
    }
    for (const quint32 seed : { 1u, 2u, 3u }) {
        QRandomGenerator random(seed);
        QList<int> pieces;
        // Pieces of 1 to 199 bytes. If 40 of them do not cover the 1000 bytes, the test starts
        // over at the first piece.
        for (int i = 0; i < 40; ++i) {
            pieces.append(random.bounded(1, 200));
        }
        QTest::addRow("1000 bytes in random pieces, seed %u", seed)
            << data << 1 << pieces << opensslMd5Hex(data);
    }

    // More than 2^32 bits: the length in the padding needs its upper word.
    const QByteArray mib = patternBytes(1024 * 1024 + 3);
    // 513 * 1048579 = 537921027 bytes are 4303368216 bits, above 2^32 = 4294967296. The 3 extra
    // bytes make each copy start at another place within a 64-byte block.
    QTest::addRow("513 MiB") << mib << 513 << QList<int> {} << opensslMd5Hex(mib, 513);
}

void TestRequest::md5Digest()
{
    QFETCH(QByteArray, data);
    QFETCH(int, repeat);
    QFETCH(QList<int>, pieces);
    QFETCH(QByteArray, expected);

    Md5 md5;
    // Leaves 21 bytes in the unfinished block, so a reset() that restored the state but not the
    // buffer or the length would spoil the digest.
    md5.addData("left over from before", 21);
    md5.reset();
    int next = 0;
    for (int i = 0; i < repeat; ++i) {
        for (int offset = 0; offset < data.size();) {
            // Takes the sizes in turn, starting over when they are used up, and shortens the last
            // piece to what is left. With empty data the loop does not run and the digest is that
            // of no input.
            const int length = pieces.isEmpty()
                ? data.size()
                : std::min(pieces.at(next++ % pieces.size()), data.size() - offset);
            md5.addData(data.constData() + offset, size_t(length));
            offset += length;
        }
    }
    QCOMPARE(md5.result().toHex(), expected);
    if (repeat == 1) {
        QCOMPARE(Md5::hash(data).toHex(), expected);
    }
}

void TestRequest::slicedMd5MatchesOneShot_data()
{
    QTest::addColumn<int>("slice");
    QTest::addColumn<int>("size");
    const int small = 1000;
    // On both sides of one slice, an exact multiple and one with a remainder. Size 0 must still
    // give a result, the digest of no bytes.
    for (const int size : { 0, 1, small - 1, small, small + 1, 3 * small, 7 * small + 13 }) {
        QTest::addRow("slice %d, %d bytes", small, size) << small << size;
    }
    // The second group uses the default slice size, so its edges are tested as well as those of
    // the small slice.
    const int full = SlicedMd5::kSliceBytes;
    for (const int size : { full - 1, full, full + 1, 2 * full + 5 }) {
        QTest::addRow("slice %d, %d bytes", full, size) << full << size;
    }
}

void TestRequest::slicedMd5MatchesOneShot()
{
    QFETCH(int, slice);
    QFETCH(int, size);
    const QByteArray data = patternBytes(size);
    const QString expected = QString::fromLatin1(opensslMd5Hex(data));

    SlicedMd5 hasher(nullptr, slice);
    QStringList results;
    int passes = 0;
    connect(&hasher, &SlicedMd5::finished, this, [&](const QString& md5) { results.append(md5); });
    hasher.start(data);
    QVERIFY(results.isEmpty()); // never from inside start()
    QVERIFY(hasher.isRunning());
    // The limit ends the loop if finished() does not come, so that the comparison below fails
    // instead of the test hanging.
    while (results.isEmpty() && passes < size / slice + 10) {
        QCoreApplication::processEvents();
        ++passes;
    }
    QCOMPARE(results, QStringList { expected });
    QCOMPARE(SlicedMd5::oneShot(data), expected);
    QVERIFY(!hasher.isRunning());
    // One slice per pass of the event loop: never the whole buffer at once.
    QVERIFY2(
        passes >= std::max(1, (size + slice - 1) / slice), qPrintable(QString::number(passes)));
}

void TestRequest::slicedMd5StopsAndRestarts()
{
    // Slices of 10 bytes make 1000 bytes last about 100 passes, so after one processEvents() the
    // work is sure to be unfinished.
    SlicedMd5 hasher(nullptr, 10);
    QStringList results;
    connect(&hasher, &SlicedMd5::finished, this, [&](const QString& md5) { results.append(md5); });
    hasher.start(QByteArray(1000, 'x'));
    QCoreApplication::processEvents();
    hasher.stop();
    QVERIFY(!hasher.isRunning());
    // Restarted mid-way on other bytes: the digest is of those alone.
    hasher.start(QByteArray(1000, 'x'));
    QCoreApplication::processEvents();
    // Replaces a run that has already hashed some bytes. The single result must be that of "abc",
    // with nothing carried over and no signal for the run given up.
    hasher.start(QByteArray("abc"));
    WAIT_COMPARE(results.size(), 1, kWaitMs);
    QCOMPARE(results.first(), SlicedMd5::oneShot("abc"));
    // Stopped, nothing more follows however long the loop runs.
    hasher.start(QByteArray(1000, 'y'));
    hasher.stop();
    SlicedMd5 reference(nullptr, 10);
    QSignalSpy referenceDone(&reference, &SlicedMd5::finished);
    // Does the same amount of work on a second object. Once that has finished, the stopped one
    // would have finished too, so the result count can be checked without a fixed delay.
    reference.start(QByteArray(1000, 'y'));
    QVERIFY(referenceDone.wait());
    QCOMPARE(results.size(), 1);
}

void TestRequest::writeFileDataReplacesContent()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("out.txt"));
    {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // Longer than the new text, so a file that is overwritten but not truncated would keep
        // some of the old bytes at its end.
        file.write(QByteArray(5000, 'o'));
    }
    // The length is given because the text has a zero byte in it, which must be written like any
    // other byte.
    const QByteArray text = QByteArray("recognised \xe6\x96\x87\0text", 19);
    QVERIFY(writeFileData(path, text));
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), text);
    file.close();

    // Empty data is a valid content: the call succeeds and leaves an existing file with no bytes.
    QVERIFY(writeFileData(path, QByteArray()));
    QCOMPARE(QFileInfo(path).size(), 0);

    const QString created = dir.filePath(QStringLiteral("new.txt"));
    QVERIFY(writeFileData(created, "x"));
    QCOMPARE(QFileInfo(created).size(), 1);
}

void TestRequest::writeFileDataReportsFullDisk_data()
{
    QTest::addColumn<int>("size");
    // Three bytes fit into the file's buffer, so writing them seems to work and the error comes
    // out when the buffer is flushed. With 1 MiB it already comes from the write itself. Both have
    // to be reported.
    QTest::newRow("fits the write buffer") << 3;
    QTest::newRow("larger than the write buffer") << (1 << 20);
}

void TestRequest::writeFileDataReportsFullDisk()
{
    QFETCH(int, size);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString full = makeDevice(dir.filePath(QStringLiteral("full")), 7);
    // An empty path means that the device could not be made, which is the normal case without
    // root, so the row is skipped and not failed.
    if (full.isEmpty())
        QSKIP("making a full device needs root");
    QVERIFY(!writeFileData(full, QByteArray(size, 'x')));
}

void TestRequest::writeFileDataRefusesUnopenable()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // The parent folders are not created for the caller: a missing one makes the call fail. A path
    // that is itself a folder fails as well.
    QVERIFY(!writeFileData(dir.filePath(QStringLiteral("missing/dir/out.txt")), "x"));
    QVERIFY(!writeFileData(dir.path(), "x"));
}

void TestRequest::readFileData()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("picture.png"));
    QByteArray bytes(300000, '\0');
    for (int i = 0; i < bytes.size(); ++i) {
        // 31 is odd, so all 256 byte values occur, zero and line ends among them; reading as text
        // or up to a zero byte would change the content.
        bytes[i] = char((i * 31) % 256);
    }
    {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(bytes), qint64(bytes.size()));
    }
    QByteArray out("previous");
    // The leading :: is needed because the test slot of the same name hides the free function. The
    // old content of out must be replaced, not added to.
    QVERIFY(::readFileData(path, out));
    QCOMPARE(out, bytes);

    const QString empty = dir.filePath(QStringLiteral("empty"));
    QVERIFY(writeFileData(empty, QByteArray()));
    // An empty file is a success with an empty result, told apart from a missing one by the return
    // value.
    QVERIFY(::readFileData(empty, out));
    QVERIFY(out.isEmpty());
}

void TestRequest::readFileDataMissingLeavesOutput()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QByteArray out("untouched");
    QVERIFY(!::readFileData(dir.filePath(QStringLiteral("missing.png")), out));
    // A failed read leaves the caller's buffer as it was, so the return value has to be checked:
    // the old bytes are no sign of success.
    QCOMPARE(out, QByteArray("untouched"));
}

// Uses a QCoreApplication, which gives the managers, servers and timers their event loop without
// needing a display. The .moc include after it belongs to the Q_OBJECT class defined in this file.
QTEST_GUILESS_MAIN(TestRequest)
#include "tst_request.moc"
