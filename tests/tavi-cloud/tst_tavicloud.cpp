// tavi-cloud over real loopback HTTPS, driven by a client of its own (cpp-httplib) that signs
// with QMessageAuthenticationCode: what it accepts and refuses, the storage, the jobs, the
// recognition, the fault rules, the journal and its life cycle.

#include "fixtures/cloudemulator.h"

#include <kcommonsettings.h>
#include <kpluginssettings.h>

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMessageAuthenticationCode>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QUrl>
#include <QUrlQuery>
#include <QtTest>

#include <httplib.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>

namespace {

// These paths are lower case already. apiHeaders() signs a lower-cased copy of the path, so the
// text signed and the text sent agree for them, and a path with capitals added here would be
// signed in another form than it is sent.
const char* const tokenPath = "/api/v1/token";
const char* const linkPath = "/api/v2/storage/nyo/upload/link";
const char* const translateCommitPath = "/api/v1/business/translate/ai_fulltext/commit";
const char* const pictureCommitPath = "/api/v1/business/pictures/pic2txt/commit";
const char* const queryPath = "/api/v1/query";
const char* const cancelPath = "/api/v1/cancel";

// The outcome of one HTTP exchange. Without a response ok is false, status stays 0 and body stays
// empty, so tests write `reply.ok ? reply.status : 0` or compare status alone. The accessors below
// parse body anew on every call and turn missing or malformed parts into empty objects, so a chain
// of them ends in a failed comparison and not in a crash.
struct Reply
{
    bool ok = false; // an HTTP response arrived
    int status = 0;
    QByteArray body;
    httplib::Headers headers;
    httplib::Error error = httplib::Error::Unknown;

    QJsonObject json() const { return QJsonDocument::fromJson(body).object(); }
    // The default of -1 keeps a reply that is not JSON, or has no numeric code, apart from one
    // with code 0, which is success.
    int code() const { return json().value(QStringLiteral("code")).toInt(-1); }
    QJsonObject data() const { return json().value(QStringLiteral("data")).toObject(); }
};

// Writes the Date header in the one form the services take, with English names from fixed tables
// so that the locale has no say. 5 March 2024, 08:09:10 gives "Tue,05 Mar 2024 08:09:10 GMT": no
// blank after the comma and two digits for the day. The argument must be in UTC, since the GMT
// suffix is plain text and nothing is converted here.
QString requestDate(const QDateTime& utc)
{
    static const char* days[] = { "Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun" };
    static const char* months[]
        = { "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec" };
    const QDate d = utc.date();
    // dayOfWeek() runs from 1 for Monday to 7 for Sunday and month() from 1 to 12, so each loses
    // one to index its table. An invalid date would yield 0 for both and index before the start,
    // so the caller must pass a valid one.
    return QStringLiteral("%1,%2 %3 %4 %5 GMT")
        .arg(QLatin1String(days[d.dayOfWeek() - 1]))
        .arg(d.day(), 2, 10, QLatin1Char('0'))
        .arg(QLatin1String(months[d.month() - 1]))
        .arg(d.year())
        .arg(utc.time().toString(QStringLiteral("hh:mm:ss")));
}

// Signs the five parts joined with '&': method, path, date, content type and client type.
// apiHeaders() passes the first three in lower case. The last two are fixed here and have to match
// the Content-Type and Client-Type headers of an accepted request.
QString signature(
    const QString& secret, const QString& method, const QString& path, const QString& date)
{
    const QByteArray message = QStringList { method, path, date, QStringLiteral("application/json"),
        QStringLiteral("ravu-pc") }
                                   .join(QLatin1Char('&'))
                                   .toUtf8();
    // hash() takes the message first and the key second; swapped, it would still return a digest,
    // just one the services refuse.
    const QByteArray digest
        = QMessageAuthenticationCode::hash(message, secret.toUtf8(), QCryptographicHash::Sha1);
    // The Base64 step encodes the hex text and not the raw digest: 20 bytes of SHA-1 become 40 hex
    // digits and then 56 Base64 characters.
    return QString::fromLatin1(digest.toHex().toBase64());
}

// How a test wants a request signed; the defaults give a request the services accept.
struct Signing
{
    QString keyId;
    QString secret;
    // Taken when the object is made, not when the request goes out, so a Signing kept through a
    // long wait ages. The rows of signing_data() show 14 minutes of difference accepted and 16
    // refused.
    QDateTime when = QDateTime::currentDateTimeUtc();
    QString date; // overrides the date made from `when`
    QString signedPath; // overrides the lower-cased path
    // Empty means that no token header is sent.
    QString token;
    // Present by default because the token and upload-link endpoints refuse a request without a
    // session. The helpers for commit and query clear it, as those endpoints do without one.
    QString cookie = QStringLiteral("ravu_sid=session-1");
};

// toHex() writes lower-case digits, which the upload-link endpoint insists on: the same digest in
// upper case is refused with 10012.
QByteArray md5Hex(const QByteArray& bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex();
}

QByteArray sha256Hex(const QByteArray& bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
}

// Most documents in these tests carry some of these bytes so that their MD5 is new to the
// emulator. It recognises stored content by MD5 and then hands out a link with an empty url, so a
// repeated document would skip the upload a test means to exercise. bounded(256) excludes its
// upper end and gives 0 to 255.
QByteArray randomBytes(int size)
{
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; ++i)
        bytes[i] = char(QRandomGenerator::global()->bounded(256));
    return bytes;
}

// A missing file, or an unset TAVI_SOURCE_DIR, gives an empty array and no message. Callers notice
// it either by checking the bytes or through storeFile(), whose link request for size 0 is refused
// and leaves an empty file id.
QByteArray readFixture(const QString& name)
{
    QFile file(qEnvironmentVariable("TAVI_SOURCE_DIR") + QStringLiteral("/tests/fixtures/pictures/")
        + name);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The journal lists its entries oldest first, so the last one belongs to the request just
// answered. With an empty journal the result is an empty object, whose values then fail the
// caller's comparison.
QJsonObject lastEntry(const CloudEmulator& emulator)
{
    const QList<QJsonObject> entries = emulator.journal();
    return entries.isEmpty() ? QJsonObject() : entries.last();
}

} // namespace

// The test functions share one emulator, started once. Rules and journal are reset before each
// function and data row, but tokens, stored objects and jobs carry over, so a test must not assume
// an empty store. A test that needs other options starts an emulator of its own and points the
// helpers at it with UseCloud, or runs the program directly through DirectCloud.
class TestTaviCloud : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void signing_data();
    void signing();
    void requiredHeaders_data();
    void requiredHeaders();
    void unknownPath();
    void tokenSharedByServicesAndExpiring();

    void uploadLinkRefused_data();
    void uploadLinkRefused();
    void uploadDownloadRoundTrip_data();
    void uploadDownloadRoundTrip();
    void knownMd5NeedsNoUpload();
    void putRefused_data();
    void putRefused();

    void commitRefused_data();
    void commitRefused();
    void translationJob_data();
    void translationJob();
    void queryRefused_data();
    void queryRefused();
    void cancelStopsJob();
    void recognition_data();
    void recognition();
    void stepsAndSleepTime();
    void limitsOfJobsAndObjects();
    void doneJobsMakeRoomForObjects();

    void faultSequence_data();
    void faultSequence();
    void faultCutsReply_data();
    void faultCutsReply();
    void faultBodyBytes();
    void faultDelay();
    void faultStallReleasedWhenClientLeaves();
    void faultErrCode();
    void faultUploadUrl();
    void faultResponseHeaderRaw();
    void faultStorage_data();
    void faultStorage();
    void rulesRefused_data();
    void rulesRefused();

    void fixtureWritesClientSettings();
    void keepAliveReuse();
    void journalRecordsRequests();
    void controlEndpoint();
    void plainHttp();
    void generatedCertificate();
    void certificateFromFiles_data();
    void certificateFromFiles();
    void stateRemovedUnlessKept_data();
    void stateRemovedUnlessKept();
    void commandLine_data();
    void commandLine();

private:
    Reply call(const QString& origin, const std::string& method, const std::string& target,
        httplib::Headers headers, const QByteArray& body = QByteArray(),
        const std::string& contentType = "application/json", int readTimeout = 60) const;
    httplib::Headers apiHeaders(
        const QString& method, const QString& path, const Signing& signing) const;
    Signing production() const;
    Reply api(const QString& origin, const QString& method, const QString& target,
        const Signing& signing, const QByteArray& body = QByteArray()) const;
    QString takeToken(const QString& origin) const;
    // A negative statedSize announces the real length of the bytes; another value is announced as
    // given, whatever the bytes are.
    QJsonObject uploadLink(const QString& origin, const QString& token, const QByteArray& bytes,
        qint64 statedSize = -1) const;
    Reply put(const QString& url, const QJsonObject& headers, const QByteArray& bytes) const;
    Reply get(const QString& url) const;
    // Token, link, upload: the file id of a stored object.
    QString storeFile(const QString& origin, const QString& token, const QByteArray& bytes) const;
    Reply commitTranslation(const QString& token, const QString& fileId, const QString& etype,
        const QString& transtype) const;
    Reply commitPicture(const QString& token, const QString& fileId, bool merge) const;
    Reply query(const QString& origin, const QString& token, const QString& jobId) const;

    // Points the helpers at another emulator for the life of this object.
    struct UseCloud
    {
        // Declare it after the emulator it points to. Locals are destroyed in reverse order, so
        // m_cloud is put back before that emulator goes away, also when a failed QCOMPARE returns
        // from the test early.
        UseCloud(TestTaviCloud* test, CloudEmulator* cloud) : test(test), saved(test->m_cloud)
        {
            test->m_cloud = cloud;
        }
        ~UseCloud() { test->m_cloud = saved; }
        TestTaviCloud* test;
        CloudEmulator* saved;
    };

    // Owns the emulator the tests share. commandLine() also reads it directly, for a port that is
    // certain to be in use.
    std::unique_ptr<CloudEmulator> m_shared;
    // Not owned: the shared emulator, or another one while a UseCloud lives. The helpers read
    // keys, certificate path and some origins from it at each call, so a switch takes effect at
    // once.
    CloudEmulator* m_cloud = nullptr;
};

// Sends one request on a client of its own, so no connection outlives the call; tests about
// connections or partial replies build their clients themselves. The origin holds scheme, host and
// port, and its scheme decides about TLS. Nothing is asserted here: a failure travels back in
// Reply, because several tests expect one.
Reply TestTaviCloud::call(const QString& origin, const std::string& method,
    const std::string& target, httplib::Headers headers, const QByteArray& body,
    const std::string& contentType, int readTimeout) const
{
    httplib::Client client(origin.toStdString());
    // An emulator on plain HTTP has no certificate and gives an empty path, and then the client's
    // defaults stay. For HTTPS this file is what makes the generated certificate acceptable to the
    // client.
    const QString ca = m_cloud ? m_cloud->caCertificatePath() : QString();
    if (!ca.isEmpty())
        client.set_ca_cert_path(QFile::encodeName(ca).toStdString());
    // Both timeouts are in seconds. The stall test passes 2 for the read, so that the client is
    // the one to give up.
    client.set_connection_timeout(10);
    client.set_read_timeout(readTimeout);
    // The conversion copies by length and not up to the first zero, so binary documents arrive
    // whole.
    const std::string content = body.toStdString();
    httplib::Result result = [&] {
        // These GET and DELETE calls have no content type argument, so it joins the headers by
        // hand; the API asks for it even on requests without a body. An empty contentType leaves
        // the header out, which the downloads and the "no Content-Type" row rely on.
        if (method == "GET" || method == "DELETE") {
            if (!contentType.empty())
                headers.emplace("Content-Type", contentType);
            return method == "GET" ? client.Get(target.c_str(), headers)
                                   : client.Delete(target.c_str(), headers);
        }
        // POST and PUT take the content type as an argument. Putting it into headers as well would
        // send it twice. A method other than the three tested for by name ends up as PUT, and the
        // names must be upper case.
        return method == "POST" ? client.Post(target.c_str(), headers, content, contentType.c_str())
                                : client.Put(target.c_str(), headers, content, contentType.c_str());
    }();
    Reply reply;
    reply.error = result.error();
    // A reply that breaks off midway counts as no result, so ok stays false and status 0 even if
    // the head had said 200. The fault tests tell cut replies from whole ones by this.
    if (result) {
        reply.ok = true;
        reply.status = result->status;
        reply.body = QByteArray::fromStdString(result->body);
        reply.headers = result->headers;
    }
    return reply;
}

// Reads the pair from the current m_cloud, so under a UseCloud it signs for that emulator. Take a
// fresh one close to each request, as its time is fixed here.
Signing TestTaviCloud::production() const
{
    Signing s;
    s.keyId = m_cloud->accessKeyId();
    s.secret = m_cloud->secretKey();
    return s;
}

// Gives the headers of a signed API request except Content-Type, which call() adds. The path must
// come without its query, because the services check the signature over the bare path. The Date
// header goes out in its normal case while the signed copy is lower case.
httplib::Headers TestTaviCloud::apiHeaders(
    const QString& method, const QString& path, const Signing& signing) const
{
    const QString date = signing.date.isEmpty() ? requestDate(signing.when) : signing.date;
    // An override is signed as it stands, without lower-casing. That lets a row sign
    // "/API/V1/TOKEN" while the lower-case path is sent, which the emulator answers with 10007.
    const QString signedPath = signing.signedPath.isEmpty() ? path.toLower() : signing.signedPath;
    const QString sig = signature(signing.secret, method.toLower(), signedPath, date.toLower());
    httplib::Headers headers {
        { "Client-Type", "ravu-pc" },
        { "Client-Ver", "1.0.0" },
        { "Client-Chan", "00000.00000000" },
        { "Client-Lang", "en-us" },
        { "Date", date.toStdString() },
        { "Authorization", QStringLiteral("RAVU:%1:%2").arg(signing.keyId, sig).toStdString() },
    };
    // An empty cookie or token leaves its header out altogether instead of sending it blank, so
    // the rows expecting 10008 and 10009 test a missing header.
    if (!signing.cookie.isEmpty())
        headers.emplace("cookie", signing.cookie.toStdString());
    if (!signing.token.isEmpty())
        headers.emplace("token", signing.token.toStdString());
    return headers;
}

// Cuts the query off before signing but sends the target whole: "/api/v1/cancel?job_id=x" is
// signed as "/api/v1/cancel". A target without '?' passes unchanged. The method may come in either
// case, as it is lowered for the signature and raised for the request.
Reply TestTaviCloud::api(const QString& origin, const QString& method, const QString& target,
    const Signing& signing, const QByteArray& body) const
{
    const QString path = target.section(QLatin1Char('?'), 0, 0);
    return call(origin, method.toUpper().toStdString(), target.toStdString(),
        apiHeaders(method, path, signing), body);
}

// Gives an empty string when the request fails. It costs one request on the token endpoint, which
// the journal records and a rule for that endpoint counts, so its place relative to setRules() and
// clearJournal() matters.
QString TestTaviCloud::takeToken(const QString& origin) const
{
    const Reply reply = api(origin, QStringLiteral("get"), QLatin1String(tokenPath), production());
    return reply.data().value(QStringLiteral("token")).toString();
}

// Asks where to upload the bytes. The data object returned holds url, upload_req_header and
// file_id, and is empty of them after a refusal; a test that needs the refusal's code has to send
// the request through api() instead.
QJsonObject TestTaviCloud::uploadLink(
    const QString& origin, const QString& token, const QByteArray& bytes, qint64 statedSize) const
{
    Signing s = production();
    s.token = token;
    // The size has to be at least 1 to be accepted, so the row that uploads an empty document
    // states 10 instead of its real length.
    const QJsonObject body { { "name", "document.txt" },
        { "md5", QString::fromLatin1(md5Hex(bytes)) },
        { "size", statedSize < 0 ? bytes.size() : statedSize } };
    const Reply reply = api(
        origin, QStringLiteral("post"), QLatin1String(linkPath), s, QJsonDocument(body).toJson());
    return reply.data();
}

// Uploads with the headers the link reply dictated. They must go back unaltered, since the storage
// checks them against the signature in the URL: leaving out an x-amz header or changing the
// content type is answered with SignatureDoesNotMatch.
Reply TestTaviCloud::put(
    const QString& url, const QJsonObject& headers, const QByteArray& bytes) const
{
    const QUrl u(url);
    httplib::Headers h;
    std::string contentType;
    for (auto it = headers.begin(); it != headers.end(); ++it) {
        // The content type goes separately because the HTTP library takes it as an argument of
        // PUT; the other headers are passed on as they came.
        if (it.key() == QLatin1String("Content-Type"))
            contentType = it.value().toString().toStdString();
        else
            h.emplace(it.key().toStdString(), it.value().toString().toStdString());
    }
    // Without path and query just scheme, host and port remain, the form call() expects. The rest
    // is taken fully encoded below, because decoded characters such as blanks would break the
    // request line and alter what was signed.
    const QString origin = u.toString(QUrl::RemovePath | QUrl::RemoveQuery);
    const QString target
        = u.path(QUrl::FullyEncoded) + QLatin1Char('?') + u.query(QUrl::FullyEncoded);
    return call(origin, "PUT", target.toStdString(), h, bytes, contentType);
}

// Downloads with no signed headers, token or cookie: what admits the request is the signature
// within the URL itself.
Reply TestTaviCloud::get(const QString& url) const
{
    const QUrl u(url);
    const QString origin = u.toString(QUrl::RemovePath | QUrl::RemoveQuery);
    const QString target
        = u.path(QUrl::FullyEncoded) + QLatin1Char('?') + u.query(QUrl::FullyEncoded);
    return call(origin, "GET", target.toStdString(), {}, QByteArray(), std::string());
}

// An empty url normally means that the storage has these bytes already, and then the upload is
// skipped and the known file id returned. A refused link request also has an empty url, but its
// file_id is empty too, so callers check the id before they go on.
QString TestTaviCloud::storeFile(
    const QString& origin, const QString& token, const QByteArray& bytes) const
{
    const QJsonObject link = uploadLink(origin, token, bytes);
    const QString url = link.value(QStringLiteral("url")).toString();
    if (!url.isEmpty()) {
        const Reply reply
            = put(url, link.value(QStringLiteral("upload_req_header")).toObject(), bytes);
        // Without this the id of an announced but unstored file would come back, and the failure
        // would surface later as a refused commit.
        if (reply.status != 200)
            return QString();
    }
    return link.value(QStringLiteral("file_id")).toString();
}

// Commits at the translation service of the current emulator with a single file. The emulator
// demands exactly one, and both etype and transtype as text, though transtype may be empty.
Reply TestTaviCloud::commitTranslation(const QString& token, const QString& fileId,
    const QString& etype, const QString& transtype) const
{
    Signing s = production();
    s.token = token;
    s.cookie.clear();
    const QJsonObject body {
        { "ext_info", QJsonObject { { "etype", etype }, { "transtype", transtype } } },
        { "files", QJsonArray { QJsonObject { { "file_id", fileId } } } },
    };
    return api(m_cloud->translateOrigin(), QStringLiteral("post"),
        QLatin1String(translateCommitPath), s, QJsonDocument(body).toJson(QJsonDocument::Compact));
}

// eg_type has to be present although it is empty, and the merge flag has to be a JSON boolean; the
// rows of commitRefused_data() show both rules.
Reply TestTaviCloud::commitPicture(const QString& token, const QString& fileId, bool merge) const
{
    Signing s = production();
    s.token = token;
    s.cookie.clear();
    const QJsonObject body {
        { "ext_info", QJsonObject { { "eg_type", "" }, { "is_merge_content", merge } } },
        { "files", QJsonArray { QJsonObject { { "file_id", fileId } } } },
    };
    return api(m_cloud->pictureOrigin(), QStringLiteral("post"), QLatin1String(pictureCommitPath),
        s, QJsonDocument(body).toJson(QJsonDocument::Compact));
}

// Asking has an effect: every query of a running job moves it one step on. With the three steps of
// the shared emulator the replies read 33, 66 and 100, so the number of calls in a test is part of
// what it checks, and an extra query added for debugging changes the outcome.
Reply TestTaviCloud::query(const QString& origin, const QString& token, const QString& jobId) const
{
    Signing s = production();
    s.token = token;
    s.cookie.clear();
    // Job ids are percent-encoded for the request line. The signature is not affected, because
    // api() leaves the query out of it.
    return api(origin, QStringLiteral("get"),
        QLatin1String(queryPath) + QStringLiteral("?job_id=")
            + QString::fromLatin1(QUrl::toPercentEncoding(jobId)),
        s);
}

// When a check fails here Qt Test does not run the test functions, so they need no guard of their
// own against an emulator that did not start.
void TestTaviCloud::initTestCase()
{
    m_shared = std::make_unique<CloudEmulator>();
    m_cloud = m_shared.get();
    QVERIFY2(m_cloud->start(), qPrintable(m_cloud->errorString()));
    QVERIFY(m_cloud->translateOrigin().startsWith(QLatin1String("https://127.0.0.1:")));
    QVERIFY(QFile::exists(m_cloud->caCertificatePath()));
}

// Qt Test calls this before each data row as well. A rule with "times" 0 has no end and would
// otherwise spoil the following rows, and tests that count journal entries rely on starting from
// none.
void TestTaviCloud::init()
{
    QVERIFY(m_cloud->setRules(QJsonArray()));
    m_cloud->clearJournal();
}

void TestTaviCloud::signing_data()
{
    QTest::addColumn<QString>("pair"); // "production", "test" or "wrong"
    QTest::addColumn<QString>("date");
    // Seconds added to the present for the Date header. It has no effect in rows that fill the
    // date column, since that text replaces the computed one.
    QTest::addColumn<int>("skewSeconds");
    QTest::addColumn<QString>("signedPath");
    QTest::addColumn<int>("code");
    // Which pair the journal should name as the signer. It is empty in the refused rows, even in
    // "wrong secret", where the key id is a known one.
    QTest::addColumn<QString>("keyPair");

    QTest::newRow("production pair") << "production"
                                     << "" << 0 << "" << 0 << "production";
    QTest::newRow("test pair") << "test"
                               << "" << 0 << "" << 0 << "test";
    // The rows at 14 and 16 minutes enclose the accepted difference in both directions and keep
    // enough distance from the limit that a slow run does not tip them over.
    QTest::newRow("14 minutes ahead") << "production"
                                      << "" << 14 * 60 << "" << 0 << "production";
    QTest::newRow("14 minutes behind") << "test"
                                       << "" << -14 * 60 << "" << 0 << "test";
    QTest::newRow("wrong secret") << "wrong"
                                  << "" << 0 << "" << 10007 << "";
    QTest::newRow("unknown key id") << "unknown"
                                    << "" << 0 << "" << 10006 << "";
    QTest::newRow("path case kept in signed string") << "production"
                                                     << "" << 0 << "/API/V1/TOKEN" << 10007 << "";
    // The request has no query; the extra text goes into the signed string alone. The emulator
    // signs the bare path, arrives at another signature and answers 10007.
    QTest::newRow("query signed with path") << "production"
                                            << "" << 0 << "/api/v1/token?x=1" << 10007 << "";
    QTest::newRow("16 minutes ahead") << "production"
                                      << "" << 16 * 60 << "" << 10004 << "";
    QTest::newRow("16 minutes behind") << "production"
                                       << "" << -16 * 60 << "" << 10004 << "";
    // The four rows with malformed dates use a day long past and still expect 10003, not 10004, so
    // the form is judged before the age. The last row has the same moment in the right form and
    // gets 10004.
    QTest::newRow("blank after comma") << "production"
                                       << "Tue, 05 Mar 2024 08:09:10 GMT" << 0 << "" << 10003 << "";
    // 5 March 2024 was a Tuesday. The text has the right shape but contradicts itself, and that is
    // refused like a wrong shape.
    QTest::newRow("wrong day name") << "production"
                                    << "Mon,05 Mar 2024 08:09:10 GMT" << 0 << "" << 10003 << "";
    QTest::newRow("single-digit day") << "production"
                                      << "Tue,5 Mar 2024 08:09:10 GMT" << 0 << "" << 10003 << "";
    QTest::newRow("UTC instead of GMT") << "production"
                                        << "Tue,05 Mar 2024 08:09:10 UTC" << 0 << "" << 10003 << "";
    QTest::newRow("old but well formed")
        << "production"
        << "Tue,05 Mar 2024 08:09:10 GMT" << 0 << "" << 10004 << "";
}

void TestTaviCloud::signing()
{
    QFETCH(QString, pair);
    QFETCH(QString, date);
    QFETCH(int, skewSeconds);
    QFETCH(QString, signedPath);
    QFETCH(int, code);
    QFETCH(QString, keyPair);

    Signing s = production();
    if (pair == QLatin1String("test")) {
        s.keyId = m_cloud->testAccessKeyId();
        s.secret = m_cloud->testSecretKey();
    } else if (pair == QLatin1String("wrong")) {
        // The key id stays the production one, so it is found and the request fails on the
        // signature (10007); an id that is not known fails earlier, with 10006.
        s.secret = m_cloud->testSecretKey(); // a real secret, of the other pair
    } else if (pair == QLatin1String("unknown")) {
        s.keyId = QStringLiteral("0000000000000000");
    }
    s.when = QDateTime::currentDateTimeUtc().addSecs(skewSeconds);
    s.date = date;
    s.signedPath = signedPath;
    const Reply reply
        = api(m_cloud->translateOrigin(), QStringLiteral("get"), QLatin1String(tokenPath), s);
    QVERIFY(reply.ok);
    // Refusals come with HTTP status 200 too; the verdict is the code in the JSON body. Only paths
    // unknown to a service get a 404.
    QCOMPARE(reply.status, 200);
    QCOMPARE(reply.code(), code);
    const QJsonObject json = reply.json();
    // Even a refusal has to have a data object, so that a client may read it without a check.
    QVERIFY(json.value(QStringLiteral("data")).isObject());
    if (code == 0)
        QCOMPARE(reply.data().value(QStringLiteral("token")).toString().size(), 32);
    else
        QVERIFY(!json.value(QStringLiteral("msg")).toString().isEmpty());

    // The journal has to agree with the reply: same code, the pair that signed, and a verdict. For
    // a refused request the entry must exist as well.
    const QJsonObject entry = lastEntry(*m_cloud);
    QCOMPARE(entry.value(QStringLiteral("endpoint")).toString(), QStringLiteral("token"));
    QCOMPARE(entry.value(QStringLiteral("code")).toInt(), code);
    QCOMPARE(entry.value(QStringLiteral("keyPair")).toString(), keyPair);
    QCOMPARE(entry.value(QStringLiteral("verdict")).toString(),
        code == 0 ? QStringLiteral("ok") : QStringLiteral("refused"));
}

// Each refused row spoils a single header its endpoint needs, so the code expected can be traced
// to that header. The passing rows in between show that the rest of the request is good.
void TestTaviCloud::requiredHeaders_data()
{
    QTest::addColumn<QString>("endpoint");
    QTest::addColumn<QString>("removeHeader");
    QTest::addColumn<QString>("cookie");
    QTest::addColumn<QString>("token"); // "valid", "" or a value
    QTest::addColumn<QString>("contentType");
    QTest::addColumn<int>("code");

    QTest::newRow("all there") << "token"
                               << ""
                               << "ravu_sid=s"
                               << ""
                               << "application/json" << 0;
    // The four client headers share the code 10001. addRow() formats its text like printf, which
    // gives each pass of the loop a row name of its own.
    for (const char* name : { "Client-Type", "Client-Ver", "Client-Chan", "Client-Lang" })
        QTest::addRow("no %s", name) << "token" << name << "ravu_sid=s"
                                     << ""
                                     << "application/json" << 10001;
    QTest::newRow("no Date") << "token"
                             << "Date"
                             << "ravu_sid=s"
                             << ""
                             << "application/json" << 10003;
    QTest::newRow("no Authorization") << "token"
                                      << "Authorization"
                                      << "ravu_sid=s"
                                      << ""
                                      << "application/json" << 10005;
    QTest::newRow("Content-Type text/plain") << "token"
                                             << ""
                                             << "ravu_sid=s"
                                             << ""
                                             << "text/plain" << 10002;
    QTest::newRow("no Content-Type") << "token"
                                     << ""
                                     << "ravu_sid=s"
                                     << ""
                                     << "" << 10002;
    QTest::newRow("token without cookie") << "token"
                                          << ""
                                          << ""
                                          << ""
                                          << "application/json" << 10008;
    // The session is looked up by name inside the cookie header. Another cookie alone, or the
    // right name with an empty value, counts as no session, while a session between two other
    // cookies is found.
    QTest::newRow("cookie of another name") << "token"
                                            << ""
                                            << "other=1"
                                            << ""
                                            << "application/json" << 10008;
    QTest::newRow("empty session id") << "token"
                                      << ""
                                      << "ravu_sid="
                                      << ""
                                      << "application/json" << 10008;
    QTest::newRow("session among other cookies") << "token"
                                                 << ""
                                                 << "a=1; ravu_sid=s; b=2"
                                                 << ""
                                                 << "application/json" << 0;
    QTest::newRow("link without cookie") << "upload-link"
                                         << ""
                                         << ""
                                         << "valid"
                                         << "application/json" << 10008;
    QTest::newRow("link without token") << "upload-link"
                                        << ""
                                        << "ravu_sid=s"
                                        << ""
                                        << "application/json" << 10009;
    QTest::newRow("link with unknown token") << "upload-link"
                                             << ""
                                             << "ravu_sid=s"
                                             << "0123456789abcdef0123456789abcdef"
                                             << "application/json" << 10010;
    QTest::newRow("link with token") << "upload-link"
                                     << ""
                                     << "ravu_sid=s"
                                     << "valid"
                                     << "application/json" << 0;
    // This row and the next send no cookie and are still refused for their token, so query and
    // cancel do not ask for a session.
    QTest::newRow("query without token") << "query"
                                         << ""
                                         << ""
                                         << ""
                                         << "application/json" << 10009;
    QTest::newRow("cancel with unknown token") << "cancel"
                                               << ""
                                               << ""
                                               << "nope"
                                               << "application/json" << 10010;
}

void TestTaviCloud::requiredHeaders()
{
    QFETCH(QString, endpoint);
    QFETCH(QString, removeHeader);
    QFETCH(QString, cookie);
    QFETCH(QString, token);
    QFETCH(QString, contentType);
    QFETCH(int, code);

    const QString origin = m_cloud->translateOrigin();
    Signing s = production();
    s.cookie = cookie;
    // takeToken() signs a request of its own with the defaults, so the header this row spoils does
    // not get in the way of fetching the token.
    s.token = token == QLatin1String("valid") ? takeToken(origin) : token;
    QString method = QStringLiteral("get");
    QString target = QLatin1String(tokenPath);
    QByteArray body;
    if (endpoint == QLatin1String("upload-link")) {
        method = QStringLiteral("post");
        target = QLatin1String(linkPath);
        // The body is valid, so a link request that passes its header checks ends with 0 and no
        // row can fail on its content.
        body = R"({"name":"a.txt","md5":"0cc175b9c0f1b6a831c399e269772661","size":1})";
    } else if (endpoint == QLatin1String("query")) {
        // No such job exists, but the query and cancel rows are refused for their token before the
        // id matters; with a good token the code would be 10017.
        target = QLatin1String(queryPath) + QStringLiteral("?job_id=x");
    } else if (endpoint == QLatin1String("cancel")) {
        method = QStringLiteral("delete");
        target = QLatin1String(cancelPath) + QStringLiteral("?job_id=x");
    }
    // The headers are built and signed whole before one is taken out. The signature thus stays
    // right and the missing header is all that differs from a good request.
    httplib::Headers headers = apiHeaders(method, target.section(QLatin1Char('?'), 0, 0), s);
    if (!removeHeader.isEmpty())
        headers.erase(removeHeader.toStdString());
    const Reply reply = call(origin, method.toUpper().toStdString(), target.toStdString(), headers,
        body, contentType.toStdString());
    QVERIFY(reply.ok);
    QCOMPARE(reply.status, 200);
    QCOMPARE(reply.code(), code);
}

void TestTaviCloud::unknownPath()
{
    const Reply reply = api(m_cloud->translateOrigin(), QStringLiteral("get"),
        QStringLiteral("/api/v1/nothing"), production());
    // Here the HTTP status itself says 404, unlike the refusals of known endpoints, which keep 200
    // and differ in their code.
    QCOMPARE(reply.status, 404);
    QCOMPARE(reply.code(), 10404);
    // The picture commit belongs to the picture service only.
    Signing s = production();
    // With a good token the 404 can be down to the path alone, which the other service does
    // accept.
    s.token = takeToken(m_cloud->translateOrigin());
    const Reply commit = api(m_cloud->translateOrigin(), QStringLiteral("post"),
        QLatin1String(pictureCommitPath), s, "{}");
    QCOMPARE(commit.status, 404);
    QCOMPARE(lastEntry(*m_cloud).value(QStringLiteral("endpoint")).toString(),
        QStringLiteral("unknown"));
}

void TestTaviCloud::tokenSharedByServicesAndExpiring()
{
    CloudEmulator::Options options;
    // A token lives two seconds here: long enough for the two checks made at once, short enough to
    // wait for its end.
    options.extraArgs = QStringList { QStringLiteral("--token-lifetime"), QStringLiteral("2") };
    CloudEmulator shortLived(options);
    QVERIFY2(shortLived.start(), qPrintable(shortLived.errorString()));
    UseCloud use(this, &shortLived);

    const QString token = takeToken(m_cloud->translateOrigin());
    QCOMPARE(token.size(), 32);
    // An unknown job tells that the token itself passed.
    auto codeWith = [&](const QString& origin) {
        // Two codes tell the cases apart: 10017 means the token passed and the job was then not
        // found, 10010 means the token itself was refused.
        return query(origin, token, QStringLiteral("none")).code();
    };
    // A token of the translation service is good at the picture service too: the client keeps
    // one token for both.
    QCOMPARE(codeWith(m_cloud->pictureOrigin()), 10017);
    QCOMPARE(codeWith(m_cloud->translateOrigin()), 10017);
    // The polling keeps using the token. It runs out all the same, so use does not prolong it, and
    // the check below shows it gone for the other service too.
    QTRY_COMPARE_WITH_TIMEOUT(codeWith(m_cloud->translateOrigin()), 10010, 15000);
    QCOMPARE(codeWith(m_cloud->pictureOrigin()), 10010);
}

// Three codes divide the rows: 10011 for a body that is not a JSON object, 10012 for a field that
// is missing or ill-formed, and 10019 for a size that is a proper number but too large. An array
// is valid JSON and still belongs to the first group.
void TestTaviCloud::uploadLinkRefused_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("code");

    QTest::newRow("not JSON") << QByteArray("name=a") << 10011;
    QTest::newRow("array") << QByteArray("[]") << 10011;
    QTest::newRow("no name") << QByteArray(R"({"md5":"0cc175b9c0f1b6a831c399e269772661","size":1})")
                             << 10012;
    QTest::newRow("empty name") << QByteArray(
        R"({"name":"","md5":"0cc175b9c0f1b6a831c399e269772661","size":1})")
                                << 10012;
    QTest::newRow("upper-case md5")
        << QByteArray(R"({"name":"a","md5":"0CC175B9C0F1B6A831C399E269772661","size":1})") << 10012;
    QTest::newRow("short md5") << QByteArray(R"({"name":"a","md5":"0cc175b9","size":1})") << 10012;
    QTest::newRow("size zero") << QByteArray(
        R"({"name":"a","md5":"0cc175b9c0f1b6a831c399e269772661","size":0})")
                               << 10012;
    QTest::newRow("size negative")
        << QByteArray(R"({"name":"a","md5":"0cc175b9c0f1b6a831c399e269772661","size":-4})")
        << 10012;
    QTest::newRow("size as text") << QByteArray(
        R"({"name":"a","md5":"0cc175b9c0f1b6a831c399e269772661","size":"1"})")
                                  << 10012;
    QTest::newRow("size fractional")
        << QByteArray(R"({"name":"a","md5":"0cc175b9c0f1b6a831c399e269772661","size":1.5})")
        << 10012;
    QTest::newRow("size over the limit")
        << QByteArray(R"({"name":"a","md5":"0cc175b9c0f1b6a831c399e269772661","size":2e12})")
        << 10019;
    // 1e40 and 1e300 lie far above the largest 64-bit integer, about 9.2e18, and converting such a
    // double to an integer is undefined in C++. The rows require them to be treated as what they
    // are: too large when positive, and, in the last row, below the minimum when negative.
    QTest::newRow("size beyond any integer")
        << QByteArray(R"({"name":"a","md5":"0cc175b9c0f1b6a831c399e269772661","size":1e40})")
        << 10019;
    QTest::newRow("size beyond a double's integers")
        << QByteArray(R"({"name":"a","md5":"0cc175b9c0f1b6a831c399e269772661","size":1e300})")
        << 10019;
    QTest::newRow("size negative beyond any integer")
        << QByteArray(R"({"name":"a","md5":"0cc175b9c0f1b6a831c399e269772661","size":-1e40})")
        << 10012;
}

void TestTaviCloud::uploadLinkRefused()
{
    QFETCH(QByteArray, body);
    QFETCH(int, code);
    Signing s = production();
    // The token is good, so the code in the reply is about the body.
    s.token = takeToken(m_cloud->translateOrigin());
    const Reply reply
        = api(m_cloud->translateOrigin(), QStringLiteral("post"), QLatin1String(linkPath), s, body);
    QCOMPARE(reply.status, 200);
    QCOMPARE(reply.code(), code);
}

void TestTaviCloud::uploadDownloadRoundTrip_data()
{
    QTest::addColumn<QByteArray>("document");
    QTest::addColumn<qint64>("statedSize");

    QTest::newRow("text") << QByteArray("Hello, Tavi!\nSecond line.\n") << qint64(-1);
    // The 256 values include zero, CR, LF and the bytes above 127, which treatment as text
    // anywhere on the way would damage.
    QByteArray allBytes;
    for (int i = 0; i < 256; ++i)
        allBytes.append(char(i));
    QTest::newRow("every byte value") << allBytes << qint64(-1);
    // 3 << 20 is 3,145,728 bytes, so the document travels in many pieces in both directions.
    QTest::newRow("3 MB random") << randomBytes(3 << 20) << qint64(-1);
    QTest::newRow("no bytes, stated size 10") << QByteArray() << qint64(10);
}

void TestTaviCloud::uploadDownloadRoundTrip()
{
    QFETCH(QByteArray, document);
    QFETCH(qint64, statedSize);
    const QString token = takeToken(m_cloud->translateOrigin());
    const QJsonObject link = uploadLink(m_cloud->translateOrigin(), token, document, statedSize);
    const QString url = link.value(QStringLiteral("url")).toString();
    QVERIFY2(url.startsWith(m_cloud->storageOrigin() + QStringLiteral("/")), qPrintable(url));
    const QJsonObject storageHeaders = link.value(QStringLiteral("upload_req_header")).toObject();
    for (const char* name :
        { "Content-Type", "x-amz-acl", "x-amz-content-maxlength", "x-amz-server-side-encryption" })
        QVERIFY2(!storageHeaders.value(QLatin1String(name)).toString().isEmpty(), name);

    const Reply stored = put(url, storageHeaders, document);
    QCOMPARE(stored.status, 200);
    // Read at once, while the upload is still the newest entry; the commit below adds another.
    const QJsonObject putEntry = lastEntry(*m_cloud);
    QCOMPARE(putEntry.value(QStringLiteral("endpoint")).toString(), QStringLiteral("put"));
    // Goes through QVariant because QJsonValue::toInt() covers the range of int, whereas a size is
    // a 64-bit value here.
    QCOMPARE(putEntry.value(QStringLiteral("bodySize")).toVariant().toLongLong(),
        qint64(document.size()));
    QCOMPARE(
        putEntry.value(QStringLiteral("bodySha256")).toString().toLatin1(), sha256Hex(document));

    const QString fileId = link.value(QStringLiteral("file_id")).toString();
    const Reply commit = commitTranslation(
        token, fileId, QStringLiteral("translate-cloud-text"), QStringLiteral("EC"));
    QCOMPARE(commit.code(), 0);
    const QString jobId = commit.data().value(QStringLiteral("job_id")).toString();
    QJsonObject data;
    // Three queries bring the job to 100, and the file list is empty before that. The data of the
    // last one is kept.
    for (int i = 0; i < 3; ++i)
        data = query(m_cloud->translateOrigin(), token, jobId).data();
    // Missing steps in this chain give empty values, so a reply of another shape ends in an empty
    // URL and a failed download.
    const QString transUrl = data.value(QStringLiteral("files"))
                                 .toArray()
                                 .at(0)
                                 .toObject()
                                 .value(QStringLiteral("ext_info"))
                                 .toObject()
                                 .value(QStringLiteral("trans"))
                                 .toObject()
                                 .value(QStringLiteral("url"))
                                 .toString();
    const Reply download = get(transUrl);
    QCOMPARE(download.status, 200);
    const QByteArray expected = CloudEmulator::expectedTranslation(document, QStringLiteral("EC"));
    // The size comes first and then the hash, so a mismatch in the 3 MB row prints two short
    // values and not the content.
    QCOMPARE(download.body.size(), expected.size());
    QCOMPARE(sha256Hex(download.body), sha256Hex(expected));
}

void TestTaviCloud::knownMd5NeedsNoUpload()
{
    const QByteArray document = "the same bytes twice " + randomBytes(16).toHex();
    const QString token = takeToken(m_cloud->translateOrigin());
    const QJsonObject first = uploadLink(m_cloud->translateOrigin(), token, document);
    QVERIFY(!first.value(QStringLiteral("url")).toString().isEmpty());
    // Announced but not uploaded yet: still an upload to do.
    const QJsonObject again = uploadLink(m_cloud->translateOrigin(), token, document);
    QVERIFY(!again.value(QStringLiteral("url")).toString().isEmpty());
    QCOMPARE(put(first.value(QStringLiteral("url")).toString(),
                 first.value(QStringLiteral("upload_req_header")).toObject(), document)
                 .status,
        200);

    // Asked at the other service with the same token: the store of known content is common to
    // both.
    const QJsonObject known = uploadLink(m_cloud->pictureOrigin(), token, document);
    // The key must be there with an empty value. value() alone could not show this, since it gives
    // an empty string for an absent key as well.
    QVERIFY(known.contains(QStringLiteral("url")));
    QCOMPARE(known.value(QStringLiteral("url")).toString(), QString());
    const QString fileId = known.value(QStringLiteral("file_id")).toString();
    QCOMPARE(fileId, first.value(QStringLiteral("file_id")).toString());
    // The id from the second reply is good for a commit although nothing was uploaded for it.
    const Reply commit
        = commitTranslation(token, fileId, QStringLiteral("translate-cloud-text"), QString());
    QCOMPARE(commit.code(), 0);
}

void TestTaviCloud::putRefused_data()
{
    // A leading '-' names a storage header to leave out; the other words are handled one by one in
    // putRefused().
    QTest::addColumn<QString>("tamper"); // what is changed on the way to the storage
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("errorCode");

    QTest::newRow("signature changed") << "sig" << 403 << "SignatureDoesNotMatch";
    QTest::newRow("maximum length raised") << "maxlen" << 403 << "SignatureDoesNotMatch";
    QTest::newRow("expiry moved") << "expires" << 403 << "SignatureDoesNotMatch";
    QTest::newRow("signature missing") << "nosig" << 403 << "SignatureDoesNotMatch";
    QTest::newRow("no x-amz-acl") << "-x-amz-acl" << 403 << "SignatureDoesNotMatch";
    QTest::newRow("no x-amz-content-maxlength")
        << "-x-amz-content-maxlength" << 403 << "SignatureDoesNotMatch";
    QTest::newRow("no x-amz-server-side-encryption")
        << "-x-amz-server-side-encryption" << 403 << "SignatureDoesNotMatch";
    QTest::newRow("other Content-Type") << "content-type" << 403 << "SignatureDoesNotMatch";
    // The document with one byte added is too large while the document itself is accepted, so the
    // limit is the size announced for the link. The row after it keeps the length and changes the
    // content, which is caught by the digest and answered with 400 instead of 403.
    QTest::newRow("body over the maximum length") << "longer" << 403 << "EntityTooLarge";
    QTest::newRow("other bytes of the same length") << "bytes" << 400 << "BadDigest";
}

void TestTaviCloud::putRefused()
{
    QFETCH(QString, tamper);
    QFETCH(int, status);
    QFETCH(QString, errorCode);

    const QByteArray document = "document for a refused upload " + randomBytes(8).toHex();
    const QString token = takeToken(m_cloud->translateOrigin());
    const QJsonObject link = uploadLink(m_cloud->translateOrigin(), token, document);
    QUrl url(link.value(QStringLiteral("url")).toString());
    QUrlQuery query(url);
    QJsonObject headers = link.value(QStringLiteral("upload_req_header")).toObject();
    QByteArray bytes = document;
    if (tamper == QLatin1String("sig")) {
        QString sig = query.queryItemValue(QStringLiteral("sig"));
        // Picks a digit that is sure to differ: '0' becomes '1' and everything else becomes '0'.
        // Writing a constant would leave one signature in sixteen as it was.
        sig[0] = sig.at(0) == QLatin1Char('0') ? QLatin1Char('1') : QLatin1Char('0');
        query.removeQueryItem(QStringLiteral("sig"));
        query.addQueryItem(QStringLiteral("sig"), sig);
    } else if (tamper == QLatin1String("maxlen") || tamper == QLatin1String("expires")) {
        // The tamper word is also the name of the query item. The value goes up by 1000, so the
        // link would be more generous, with a later expiry or a greater length; it is refused
        // because the signature covers the value.
        const qint64 value = query.queryItemValue(tamper).toLongLong() + 1000;
        query.removeQueryItem(tamper);
        query.addQueryItem(tamper, QString::number(value));
    } else if (tamper == QLatin1String("nosig")) {
        query.removeQueryItem(QStringLiteral("sig"));
    } else if (tamper.startsWith(QLatin1Char('-'))) {
        headers.remove(tamper.mid(1));
    } else if (tamper == QLatin1String("content-type")) {
        headers.insert(QStringLiteral("Content-Type"), QStringLiteral("text/plain"));
    } else if (tamper == QLatin1String("longer")) {
        bytes.append('!');
    } else if (tamper == QLatin1String("bytes")) {
        // Flips one bit of the first byte: the 'd' of the document (0x64) becomes 'D' (0x44), with
        // the length unchanged.
        bytes[0] = char(bytes.at(0) ^ 0x20);
    }
    url.setQuery(query);
    const Reply reply = put(url.toString(), headers, bytes);
    QCOMPARE(reply.status, status);
    // The storage answers errors in XML with a code name, not in the JSON form of the API
    // services.
    QVERIFY2(reply.body.startsWith("<?xml"), reply.body.constData());
    QVERIFY2(reply.body.contains("<Error><Code>" + errorCode.toLatin1() + "</Code><Message>"),
        reply.body.constData());
    // Nothing was stored: the file cannot be committed.
    const Reply commit = commitTranslation(token, link.value(QStringLiteral("file_id")).toString(),
        QStringLiteral("translate-cloud-text"), QString());
    // 10015 says the file id is known but has no content. An id that does not exist would give
    // 10014.
    QCOMPARE(commit.code(), 10015);
    // The connection's body was read whole: the storage answers the next upload as usual.
    QCOMPARE(put(link.value(QStringLiteral("url")).toString(),
                 link.value(QStringLiteral("upload_req_header")).toObject(), document)
                 .status,
        200);
}

void TestTaviCloud::commitRefused_data()
{
    QTest::addColumn<QString>("service");
    QTest::addColumn<QString>(
        "body"); // FILE stands for a stored file's id, LINK for one not uploaded
    // The first two codes depend on the file: 10014 for an id nobody issued and 10015 for one
    // without its upload. Code 10013 covers the bodies that are JSON but not of the form the
    // service wants.
    QTest::addColumn<int>("code");

    QTest::newRow("unknown file id")
        << "translate"
        << R"({"ext_info":{"etype":"translate-cloud-text","transtype":"EC"},"files":[{"file_id":"0123456789abcdef0123456789abcdef"}]})"
        << 10014;
    QTest::newRow("file not uploaded")
        << "translate"
        << R"({"ext_info":{"etype":"translate-cloud-text","transtype":"EC"},"files":[{"file_id":"LINK"}]})"
        << 10015;
    // An empty transtype is accepted, while the row without the key and the one in lower case are
    // refused: the value may be empty, but it has to be there and be written as the service knows
    // it.
    QTest::newRow("stored file")
        << "translate"
        << R"({"ext_info":{"etype":"translate-cloud-image","transtype":""},"files":[{"file_id":"FILE"}]})"
        << 0;
    QTest::newRow("unknown etype")
        << "translate"
        << R"({"ext_info":{"etype":"translate-cloud-pdf","transtype":"EC"},"files":[{"file_id":"FILE"}]})"
        << 10013;
    QTest::newRow("lower-case transtype")
        << "translate"
        << R"({"ext_info":{"etype":"translate-cloud-text","transtype":"ec"},"files":[{"file_id":"FILE"}]})"
        << 10013;
    QTest::newRow("no transtype")
        << "translate"
        << R"({"ext_info":{"etype":"translate-cloud-text"},"files":[{"file_id":"FILE"}]})" << 10013;
    QTest::newRow("two files")
        << "translate"
        << R"({"ext_info":{"etype":"translate-cloud-text","transtype":"EC"},"files":[{"file_id":"FILE"},{"file_id":"FILE"}]})"
        << 10013;
    QTest::newRow("no ext_info") << "translate"
                                 << R"({"files":[{"file_id":"FILE"}]})" << 10013;
    QTest::newRow("file id a number")
        << "translate"
        << R"({"ext_info":{"etype":"translate-cloud-text","transtype":"EC"},"files":[{"file_id":7}]})"
        << 10013;
    QTest::newRow("not JSON") << "translate"
                              << "files=1" << 10011;
    QTest::newRow("picture stored file")
        << "picture"
        << R"({"ext_info":{"eg_type":"","is_merge_content":false},"files":[{"file_id":"FILE"}]})"
        << 0;
    QTest::newRow("picture merge flag as text")
        << "picture"
        << R"({"ext_info":{"eg_type":"","is_merge_content":"false"},"files":[{"file_id":"FILE"}]})"
        << 10013;
    QTest::newRow("picture without eg_type")
        << "picture"
        << R"({"ext_info":{"is_merge_content":true},"files":[{"file_id":"FILE"}]})" << 10013;
    // The same body passes at the translation service, so each service checks ext_info against its
    // own form.
    QTest::newRow("picture given a translation body")
        << "picture"
        << R"({"ext_info":{"etype":"translate-cloud-text","transtype":"EC"},"files":[{"file_id":"FILE"}]})"
        << 10013;
}

void TestTaviCloud::commitRefused()
{
    QFETCH(QString, service);
    QFETCH(QString, body);
    QFETCH(int, code);
    const QString origin = service == QLatin1String("picture") ? m_cloud->pictureOrigin()
                                                               : m_cloud->translateOrigin();
    const QString token = takeToken(origin);
    const QByteArray picture = readFixture(QStringLiteral("hello.png"));
    const QByteArray document
        = service == QLatin1String("picture") ? picture : "commit test " + randomBytes(8).toHex();
    // The picture is the same in its rows, so after the first upload the emulator knows its MD5
    // and storeFile() returns the id without sending it again.
    const QString fileId = storeFile(origin, token, document);
    QVERIFY(!fileId.isEmpty());
    // Takes a link and leaves it at that, which yields an id in the state "announced, not
    // uploaded".
    const QString linkOnly = uploadLink(origin, token, "never uploaded " + randomBytes(8).toHex())
                                 .value(QStringLiteral("file_id"))
                                 .toString();
    // replace() heeds case, so "files" and "file_id" in the bodies stay and just the upper-case
    // placeholders change. Rows without a placeholder pass through as they are.
    body.replace(QStringLiteral("FILE"), fileId).replace(QStringLiteral("LINK"), linkOnly);

    Signing s = production();
    s.token = token;
    s.cookie.clear();
    const Reply reply = api(origin, QStringLiteral("post"),
        QLatin1String(
            service == QLatin1String("picture") ? pictureCommitPath : translateCommitPath),
        s, body.toUtf8());
    QCOMPARE(reply.status, 200);
    QCOMPARE(reply.code(), code);
    if (code == 0)
        QCOMPARE(reply.data().value(QStringLiteral("job_id")).toString().size(), 32);
}

void TestTaviCloud::translationJob_data()
{
    QTest::addColumn<QString>("etype");
    QTest::addColumn<QString>("transtype");

    QTest::newRow("text EC") << "translate-cloud-text"
                             << "EC";
    QTest::newRow("text CE") << "translate-cloud-text"
                             << "CE";
    QTest::newRow("text without direction") << "translate-cloud-text"
                                            << "";
    QTest::newRow("image EC") << "translate-cloud-image"
                              << "EC";
    QTest::newRow("image CE") << "translate-cloud-image"
                              << "CE";
}

void TestTaviCloud::translationJob()
{
    QFETCH(QString, etype);
    QFETCH(QString, transtype);
    // Both cases, digits, letters beyond ASCII, a CR LF and a last line without its end give the
    // comparison with expectedTranslation() something to catch.
    const QByteArray document
        = "Mixed Case Document 123 äöü\r\nline Two\n" + randomBytes(4).toHex();
    const QString token = takeToken(m_cloud->translateOrigin());
    const QString fileId = storeFile(m_cloud->translateOrigin(), token, document);
    QVERIFY(!fileId.isEmpty());
    const Reply commit = commitTranslation(token, fileId, etype, transtype);
    QCOMPARE(commit.code(), 0);
    const QString jobId = commit.data().value(QStringLiteral("job_id")).toString();

    // The n-th of three queries reports 100 * n / 3 rounded down: 33, 66, 100.
    const QList<int> progress { 33, 66, 100 };
    QJsonObject data;
    for (int expected : progress) {
        const Reply reply = query(m_cloud->translateOrigin(), token, jobId);
        QCOMPARE(reply.code(), 0);
        data = reply.data();
        QCOMPARE(data.value(QStringLiteral("progress")).toInt(), expected);
        // For values expected to be 0 the default is -1, because toInt() would otherwise give 0
        // for a missing key and the check would pass.
        QCOMPARE(data.value(QStringLiteral("err_code")).toInt(-1), 0);
        QCOMPARE(data.value(QStringLiteral("sleep_time")).toInt(-1), 0);
        // The files must be absent at 33 and 66 and present at 100, so a client has nothing to
        // fetch early.
        QCOMPARE(data.value(QStringLiteral("files")).toArray().isEmpty(), expected != 100);
    }
    // Further queries stay at 100.
    QCOMPARE(query(m_cloud->translateOrigin(), token, jobId)
                 .data()
                 .value(QStringLiteral("progress"))
                 .toInt(),
        100);

    const QJsonObject ext = data.value(QStringLiteral("files"))
                                .toArray()
                                .at(0)
                                .toObject()
                                .value(QStringLiteral("ext_info"))
                                .toObject();
    // The direction goes in as upper case and is reported in lower case: "EC" comes back as "ec",
    // and an empty one stays empty.
    QCOMPARE(ext.value(QStringLiteral("transtype")).toString(), transtype.toLower());
    const Reply trans = get(
        ext.value(QStringLiteral("trans")).toObject().value(QStringLiteral("url")).toString());
    QCOMPARE(trans.status, 200);
    QCOMPARE(trans.body, CloudEmulator::expectedTranslation(document, transtype));
    const bool image = etype == QLatin1String("translate-cloud-image");
    // A text job must not list a recognised text at all, not even an empty one; an image job has
    // one beside its translation.
    QCOMPARE(ext.contains(QStringLiteral("ocr")), image);
    if (image) {
        const Reply ocr = get(
            ext.value(QStringLiteral("ocr")).toObject().value(QStringLiteral("url")).toString());
        QCOMPARE(ocr.status, 200);
        QCOMPARE(ocr.body, CloudEmulator::expectedRecognisedText(document));
    }
    // A result URL is good for its own file only.
    QString forged
        = ext.value(QStringLiteral("trans")).toObject().value(QStringLiteral("url")).toString();
    // Swaps the kind of result in the path and keeps the signature. The answer is 403 in the text
    // rows too, where there is no such result to find.
    forged.replace(QStringLiteral("/trans?"), QStringLiteral("/ocr?"));
    QCOMPARE(get(forged).status, 403);
}

void TestTaviCloud::queryRefused_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<bool>("atPicture");
    QTest::addColumn<int>("code");

    QTest::newRow("no job_id") << QString::fromLatin1(queryPath) << false << 10016;
    QTest::newRow("empty job_id") << QStringLiteral("/api/v1/query?job_id=") << false << 10016;
    QTest::newRow("unknown job") << QStringLiteral("/api/v1/query?job_id=a%20b") << false << 10017;
    // A job is known just at the service that made it; at the other one it is reported like an id
    // that does not exist. The last row sends the same target to the right service as a
    // cross-check.
    QTest::newRow("job of the other service")
        << QStringLiteral("/api/v1/query?job_id=JOB") << true << 10017;
    QTest::newRow("own job") << QStringLiteral("/api/v1/query?job_id=JOB") << false << 0;
}

void TestTaviCloud::queryRefused()
{
    QFETCH(QString, target);
    QFETCH(bool, atPicture);
    QFETCH(int, code);
    const QString token = takeToken(m_cloud->translateOrigin());
    const QString fileId
        = storeFile(m_cloud->translateOrigin(), token, "query " + randomBytes(8).toHex());
    const QString jobId = commitTranslation(
        token, fileId, QStringLiteral("translate-cloud-text"), QStringLiteral("EC"))
                              .data()
                              .value(QStringLiteral("job_id"))
                              .toString();
    // Replaces the upper-case placeholder; "job_id" differs in case and stays.
    target.replace(QStringLiteral("JOB"), jobId);
    Signing s = production();
    s.token = token;
    // Sent through api() and not query(), which would build the target itself and could not leave
    // out job_id.
    const Reply reply = api(atPicture ? m_cloud->pictureOrigin() : m_cloud->translateOrigin(),
        QStringLiteral("get"), target, s);
    QCOMPARE(reply.code(), code);
}

void TestTaviCloud::cancelStopsJob()
{
    const QString token = takeToken(m_cloud->translateOrigin());
    const QString fileId
        = storeFile(m_cloud->translateOrigin(), token, "cancel " + randomBytes(8).toHex());
    const QString jobId = commitTranslation(
        token, fileId, QStringLiteral("translate-cloud-text"), QStringLiteral("CE"))
                              .data()
                              .value(QStringLiteral("job_id"))
                              .toString();
    // One query first, so that the job is cancelled under way and its progress has a value to
    // stand still at.
    QCOMPARE(query(m_cloud->translateOrigin(), token, jobId).data().value("progress").toInt(), 33);

    Signing s = production();
    s.token = token;
    s.cookie.clear();
    // Signed over the bare path although the job id travels in the query.
    const Reply cancel = api(m_cloud->translateOrigin(), QStringLiteral("delete"),
        QLatin1String(cancelPath) + QStringLiteral("?job_id=") + jobId, s);
    QCOMPARE(cancel.code(), 0);
    QCOMPARE(cancel.data().value(QStringLiteral("job_id")).toString(), jobId);
    // Three queries would carry a running job of three steps to 100. Here the progress has to stay
    // at 33 with 20002 as err_code and no files, each time.
    for (int i = 0; i < 3; ++i) {
        const QJsonObject data = query(m_cloud->translateOrigin(), token, jobId).data();
        QCOMPARE(data.value(QStringLiteral("progress")).toInt(), 33);
        QCOMPARE(data.value(QStringLiteral("err_code")).toInt(), 20002);
        QVERIFY(data.value(QStringLiteral("files")).toArray().isEmpty());
    }
    const Reply unknown = api(m_cloud->translateOrigin(), QStringLiteral("delete"),
        QLatin1String(cancelPath) + QStringLiteral("?job_id=nope"), s);
    QCOMPARE(unknown.code(), 10017);
}

void TestTaviCloud::recognition_data()
{
    QTest::addColumn<QString>("fixture");
    QTest::addColumn<bool>("merge");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("errCode");

    QTest::newRow("one line") << "hello.png" << false << "HELLO TAVI 42" << 0;
    QTest::newRow("two lines") << "twolines.png" << false << "FIRST LINE 17\nSECOND LINE 28" << 0;
    // Merging joins the recognised lines with a blank where the row above has a line break.
    QTest::newRow("two lines merged")
        << "twolines.png" << true << "FIRST LINE 17 SECOND LINE 28" << 0;
    QTest::newRow("JPEG") << "sample.jpg" << false << "JPEG SAMPLE 2024" << 0;
    // An empty fixture name makes recognition() upload random text instead. Upload and commit
    // accept it, and the failure shows in the job's err_code.
    QTest::newRow("not a picture") << "" << false << "" << 20001;
}

void TestTaviCloud::recognition()
{
    QFETCH(QString, fixture);
    QFETCH(bool, merge);
    QFETCH(QString, text);
    QFETCH(int, errCode);
    const QByteArray picture
        = fixture.isEmpty() ? "no picture " + randomBytes(8).toHex() : readFixture(fixture);
    // Catches a fixture that could not be read, which would otherwise show up as a puzzling
    // refusal further down.
    QVERIFY(!picture.isEmpty());
    const QString origin = m_cloud->pictureOrigin();
    const QString token = takeToken(origin);
    const QString fileId = storeFile(origin, token, picture);
    QVERIFY(!fileId.isEmpty());
    const Reply commit = commitPicture(token, fileId, merge);
    QCOMPARE(commit.code(), 0);
    const QString jobId = commit.data().value(QStringLiteral("job_id")).toString();
    QJsonObject data;
    // A job that cannot read its picture runs through the same steps; the result code is judged on
    // the last of them.
    for (int expected : { 33, 66, 100 }) {
        data = query(origin, token, jobId).data();
        QCOMPARE(data.value(QStringLiteral("progress")).toInt(), expected);
    }
    QCOMPARE(data.value(QStringLiteral("err_code")).toInt(), errCode);
    if (errCode == 0) {
        const QJsonObject ext = data.value(QStringLiteral("files"))
                                    .toArray()
                                    .at(0)
                                    .toObject()
                                    .value(QStringLiteral("ext_info"))
                                    .toObject();
        QCOMPARE(ext.value(QStringLiteral("data")).toString(), text);
    }
}

void TestTaviCloud::stepsAndSleepTime()
{
    CloudEmulator::Options options;
    options.steps = 4;
    // The emulator passes this value on in every query reply; it does not wait itself.
    options.sleepTime = 3;
    CloudEmulator cloud(options);
    QVERIFY2(cloud.start(), qPrintable(cloud.errorString()));
    UseCloud use(this, &cloud);
    const QString token = takeToken(m_cloud->pictureOrigin());
    const QString fileId
        = storeFile(m_cloud->pictureOrigin(), token, readFixture(QStringLiteral("hello.png")));
    const QString jobId
        = commitPicture(token, fileId, false).data().value(QStringLiteral("job_id")).toString();
    // Four steps give 100 * n / 4, and sleep_time is the same in each reply, the last included.
    for (int expected : { 25, 50, 75, 100 }) {
        const QJsonObject data = query(m_cloud->pictureOrigin(), token, jobId).data();
        QCOMPARE(data.value(QStringLiteral("progress")).toInt(), expected);
        QCOMPARE(data.value(QStringLiteral("sleep_time")).toInt(), 3);
    }
}

void TestTaviCloud::limitsOfJobsAndObjects()
{
    CloudEmulator::Options options;
    // Room for two of each, so the third object and the third job below meet the limits.
    options.extraArgs = QStringList { QStringLiteral("--max-jobs"), QStringLiteral("2"),
        QStringLiteral("--max-objects"), QStringLiteral("2") };
    CloudEmulator cloud(options);
    QVERIFY2(cloud.start(), qPrintable(cloud.errorString()));
    UseCloud use(this, &cloud);
    const QString origin = m_cloud->translateOrigin();
    const QString token = takeToken(origin);
    auto startJob = [&](const QString& fileId) {
        return commitTranslation(
            token, fileId, QStringLiteral("translate-cloud-text"), QStringLiteral("EC"));
    };

    // An announced object no job uses makes room for the next.
    const QJsonObject dropped = uploadLink(origin, token, "dropped " + randomBytes(8).toHex());
    const QString a = storeFile(origin, token, "first " + randomBytes(8).toHex());
    // The store holds the dropped object and the first one by now, so this announcement is the one
    // that pushes the unused object out.
    const QString b = storeFile(origin, token, "second " + randomBytes(8).toHex());
    QVERIFY(!a.isEmpty() && !b.isEmpty());
    // The link was properly signed but its object is gone, hence 404. The body's content and
    // length do not come into it.
    const Reply late = put(dropped.value(QStringLiteral("url")).toString(),
        dropped.value(QStringLiteral("upload_req_header")).toObject(), "x");
    QCOMPARE(late.status, 404);

    const QString jobA = startJob(a).data().value(QStringLiteral("job_id")).toString();
    const QString jobB = startJob(b).data().value(QStringLiteral("job_id")).toString();
    QVERIFY(!jobA.isEmpty() && !jobB.isEmpty());
    // Both objects are in use by running jobs: no room for a third, and no third job.
    Signing s = production();
    s.token = token;
    // Built by hand because uploadLink() returns the data alone, and here the code of the refusal
    // is wanted.
    const QJsonObject body { { "name", "c.txt" }, { "md5", QString::fromLatin1(md5Hex("third")) },
        { "size", 5 } };
    QCOMPARE(api(origin, QStringLiteral("post"), QLatin1String(linkPath), s,
                 QJsonDocument(body).toJson())
                 .code(),
        10018);
    // Commits a file that is stored already, so no object is needed and the refusal is down to the
    // number of jobs. Both limits answer with 10018.
    QCOMPARE(startJob(a).code(), 10018);

    // A finished job makes room.
    for (int i = 0; i < 3; ++i)
        query(origin, token, jobA);
    // Three queries have finished job A, so the new job can take its place. A's id is then
    // unknown, while B, still running, must not have been touched.
    const Reply third = startJob(a);
    QCOMPARE(third.code(), 0);
    QCOMPARE(query(origin, token, jobA).code(), 10017); // dropped for the new one
    QCOMPARE(query(origin, token, jobB).code(), 0);
}

void TestTaviCloud::doneJobsMakeRoomForObjects()
{
    // Every job holds its object; without jobs going, the store fills up for good.
    CloudEmulator::Options options;
    // Many steps, so the job that is asked about stays unfinished.
    const int steps = 20;
    // The limit of 100 jobs is far out of reach, so making room here is about objects alone. A
    // running job may be given up after one second without a query.
    options.extraArgs = QStringList { QStringLiteral("--max-jobs"), QStringLiteral("100"),
        QStringLiteral("--max-objects"), QStringLiteral("2"), QStringLiteral("--abandon-after"),
        QStringLiteral("1"), QStringLiteral("--steps"), QString::number(steps) };
    CloudEmulator cloud(options);
    QVERIFY2(cloud.start(), qPrintable(cloud.errorString()));
    UseCloud use(this, &cloud);
    const QString origin = m_cloud->translateOrigin();
    const QString token = takeToken(origin);
    auto startJob = [&](const QString& fileId) {
        return commitTranslation(
            token, fileId, QStringLiteral("translate-cloud-text"), QStringLiteral("EC"))
            .data()
            .value(QStringLiteral("job_id"))
            .toString();
    };
    // A failed QCOMPARE in here returns from the lambda and marks the test as failed, but the test
    // function itself goes on.
    auto finish = [&](const QString& jobId) {
        for (int i = 0; i < steps; ++i)
            QCOMPARE(query(origin, token, jobId).code(), 0);
    };

    // Finished jobs go oldest first, and their objects with them.
    QStringList jobs;
    // With room for two objects, the third document evicts the first finished job, the fourth the
    // second and the fifth the third. Jobs 0 to 2 are gone afterwards, while 3 and 4 are left and
    // still answer although they are finished.
    for (int i = 0; i < 5; ++i) {
        const QString fileId = storeFile(origin, token, "doc " + randomBytes(8).toHex());
        QVERIFY2(!fileId.isEmpty(), qPrintable(QStringLiteral("document %1").arg(i)));
        jobs.append(startJob(fileId));
        QVERIFY(!jobs.last().isEmpty());
        finish(jobs.last());
    }
    for (int i = 0; i < 3; ++i)
        QCOMPARE(query(origin, token, jobs.at(i)).code(), 10017);
    QCOMPARE(query(origin, token, jobs.at(3)).code(), 0);
    QCOMPARE(query(origin, token, jobs.at(4)).code(), 0);

    // A running job keeps its object until nobody has asked about it for a while.
    const QString waiting = startJob(storeFile(origin, token, "waiting " + randomBytes(8).toHex()));
    const QString asked = startJob(storeFile(origin, token, "asked " + randomBytes(8).toHex()));
    QVERIFY(!waiting.isEmpty() && !asked.isEmpty());
    const QByteArray next = "next " + randomBytes(8).toHex();
    // The order within the condition matters: each round first asks about one job, which keeps it
    // in use, and then tries to get a link. The link is refused while both objects are held, and
    // granted once the other job has gone unasked for its second.
    QTRY_VERIFY_WITH_TIMEOUT(query(origin, token, asked).code() == 0
            && !uploadLink(origin, token, next).value(QStringLiteral("url")).toString().isEmpty(),
        10000);
    // The job nobody asked about was given up together with its object; the one asked about in
    // each round is still there.
    QCOMPARE(query(origin, token, waiting).code(), 10017);
    QCOMPARE(query(origin, token, asked).code(), 0);
}

void TestTaviCloud::faultSequence_data()
{
    QTest::addColumn<QByteArray>("rules");
    QTest::addColumn<QList<int>>("statuses"); // of consecutive token requests; 0: no reply

    // Without "occurrence" and "times" a rule hits the first matching request, once.
    QTest::newRow("status once") << QByteArray(R"([{"endpoint":"token","status":503}])")
                                 << QList<int> { 503, 200, 200 };
    // "occurrence" is the first matching request hit, counted from 1, and "times" how many in a
    // row: 2 and 2 hit the second and third. In the next row "times" 0 means without end.
    QTest::newRow("second and third")
        << QByteArray(R"([{"endpoint":"token","status":500,"occurrence":2,"times":2}])")
        << QList<int> { 200, 500, 500, 200 };
    QTest::newRow("all from the second")
        << QByteArray(R"([{"endpoint":"token","status":502,"occurrence":2,"times":0}])")
        << QList<int> { 200, 502, 502, 502 };
    QTest::newRow("close before the reply")
        << QByteArray(R"([{"endpoint":"token","action":"close-before"}])") << QList<int> { 0, 200 };
    QTest::newRow("close in the middle of the reply")
        << QByteArray(R"([{"endpoint":"token","action":"close-mid"}])") << QList<int> { 0, 200 };
    QTest::newRow("close in the middle of a given body") << QByteArray(
        R"([{"endpoint":"token","action":"close-mid","status":200,"body":"0123456789"}])")
                                                         << QList<int> { 0, 200 };
    QTest::newRow("other endpoint untouched")
        << QByteArray(R"([{"endpoint":"query","status":500,"times":0}])")
        << QList<int> { 200, 200 };
    QTest::newRow("other service untouched")
        << QByteArray(R"([{"service":"picture","status":500,"times":0}])")
        << QList<int> { 200, 200 };
    QTest::newRow("any service and endpoint")
        << QByteArray(R"([{"status":418}])") << QList<int> { 418, 200 };
    // On request 1 the first rule is not due, so the second answers 502. On request 2 both are due
    // and the earlier in the list answers 501, yet the second rule counts this request as well.
    // Its two times are then used up, so request 3 gets the normal reply; if it had not counted,
    // the sequence would end in 502.
    QTest::newRow("first rule due wins, both count")
        << QByteArray(R"([{"endpoint":"token","status":501,"occurrence":2},)"
                      R"({"endpoint":"token","status":502,"times":2}])")
        << QList<int> { 502, 501, 200 };
}

void TestTaviCloud::faultSequence()
{
    QFETCH(QByteArray, rules);
    QFETCH(QList<int>, statuses);
    QVERIFY(m_cloud->setRules(QJsonDocument::fromJson(rules).array()));
    for (int i = 0; i < statuses.size(); ++i) {
        const Reply reply = api(m_cloud->translateOrigin(), QStringLiteral("get"),
            QLatin1String(tokenPath), production());
        // Closed connections have no status and are written as 0 in the rows, whether the reply
        // was missing or cut short.
        QCOMPARE(reply.ok ? reply.status : 0, statuses.at(i));
        if (statuses.at(i) == 200)
            QCOMPARE(reply.code(), 0);
    }
    // A request whose connection was closed is journalled too, and the entries carry "fault"
    // exactly where a rule stepped in.
    const QList<QJsonObject> entries = m_cloud->journal();
    QCOMPARE(entries.size(), statuses.size());
    for (int i = 0; i < statuses.size(); ++i)
        QCOMPARE(entries.at(i).contains(QStringLiteral("fault")), statuses.at(i) != 200);
}

void TestTaviCloud::faultCutsReply_data()
{
    QTest::addColumn<QByteArray>("rule");
    QTest::addColumn<bool>("headArrives");
    QTest::addColumn<int>("bodyBytes"); // -1: the whole body; -2: half the normal one

    QTest::newRow("close before") << QByteArray(R"({"endpoint":"token","action":"close-before"})")
                                  << false << 0;
    QTest::newRow("close midway, normal reply")
        << QByteArray(R"({"endpoint":"token","action":"close-mid"})") << true << -2;
    QTest::newRow("close midway, given body")
        << QByteArray(R"({"endpoint":"token","action":"close-mid","body":"0123456789"})") << true
        << 5;
    // The rule is for another endpoint, so this row shows what an untouched reply looks like to
    // the same client code.
    QTest::newRow("no rule") << QByteArray(R"({"endpoint":"query","action":"close-before"})")
                             << true << -1;
}

void TestTaviCloud::faultCutsReply()
{
    QFETCH(QByteArray, rule);
    QFETCH(bool, headArrives);
    QFETCH(int, bodyBytes);
    QVERIFY(m_cloud->setRules(QJsonArray { QJsonDocument::fromJson(rule).object() }));
    // A client of its own with callbacks, because call() reports a cut reply as a mere failure and
    // drops the head and the bytes that did arrive.
    httplib::Client client(m_cloud->translateOrigin().toStdString());
    client.set_ca_cert_path(QFile::encodeName(m_cloud->caCertificatePath()).toStdString());
    httplib::Headers headers
        = apiHeaders(QStringLiteral("get"), QLatin1String(tokenPath), production());
    headers.emplace("Content-Type", "application/json");
    bool head = false;
    // Stays -1 when no head arrives, which tells this from a stated length of 0.
    qint64 announced = -1;
    QByteArray body;
    const auto result = client.Get(
        tokenPath, headers,
        [&](const httplib::Response& response) {
            head = true;
            announced = QByteArray::fromStdString(response.get_header_value("Content-Length"))
                            .toLongLong();
            return true;
        },
        [&](const char* data, size_t length) {
            body.append(data, int(length));
            return true;
        });
    QCOMPARE(head, headArrives);
    // The library reports success for the complete body alone; a connection closed early is an
    // error even though the head was fine.
    QCOMPARE(bool(result), bodyBytes == -1);
    if (bodyBytes == -1) {
        QCOMPARE(body.size(), int(announced));
    } else if (bodyBytes == 0) {
        QVERIFY(body.isEmpty());
    } else if (bodyBytes == -2) {
        // Half of the token reply the request would have had.
        QVERIFY(announced > 40);
        // The head states the full length while half the body follows, so the client can see that
        // something is missing. The given body of 10 bytes likewise announces 10 and delivers
        // "01234".
        QCOMPARE(body.size(), int(announced / 2));
        QVERIFY(body.startsWith("{\"code\":0"));
    } else {
        QCOMPARE(announced, qint64(10));
        QCOMPARE(body, QByteArray("01234"));
    }
}

void TestTaviCloud::faultBodyBytes()
{
    // The length is passed because the text has a zero byte, at which the constructor would stop
    // otherwise: 4 + 1 + 4 + 2 + 8 = 19. In the rule it travels as Base64, since these are raw
    // bytes.
    const QByteArray body("zero\0byte\r\nand more", 19);
    QVERIFY(m_cloud->setRules(QJsonArray { QJsonObject {
        { "endpoint", "token" },
        { "status", 200 },
        { "bodyBase64", QString::fromLatin1(body.toBase64()) },
        { "contentType", "application/x-odd" },
    } }));
    const Reply reply = api(
        m_cloud->translateOrigin(), QStringLiteral("get"), QLatin1String(tokenPath), production());
    QCOMPARE(reply.status, 200);
    QCOMPARE(reply.body, body);
    const auto contentType = reply.headers.find("content-type"); // names match in any case
    QVERIFY(contentType != reply.headers.end());
    QCOMPARE(QByteArray::fromStdString(contentType->second), QByteArray("application/x-odd"));
}

void TestTaviCloud::faultDelay()
{
    // A rule with nothing but a delay leaves the reply as it would have been.
    QVERIFY(m_cloud->setRules(
        QJsonArray { QJsonObject { { "endpoint", "token" }, { "delayMs", 700 } } }));
    const Reply reply = api(
        m_cloud->translateOrigin(), QStringLiteral("get"), QLatin1String(tokenPath), production());
    QCOMPARE(reply.status, 200);
    QCOMPARE(reply.code(), 0); // answered normally after the wait
    // The wait armed for this request, as the emulator recorded it when it answered.
    const QJsonObject entry = lastEntry(*m_cloud);
    QCOMPARE(entry.value(QStringLiteral("fault")).toString(),
        QStringLiteral("rule 0: respond delay 700 ms"));
    QCOMPARE(entry.value(QStringLiteral("status")).toInt(-1), 200);
}

void TestTaviCloud::faultStallReleasedWhenClientLeaves()
{
    QVERIFY(m_cloud->setRules(
        QJsonArray { QJsonObject { { "endpoint", "token" }, { "action", "stall" } } }));
    const QString path = QLatin1String(tokenPath);
    // The client's read, armed for 2 s, is what ends the call: connected and sent, nothing read.
    const Reply stalled = call(m_cloud->translateOrigin(), "GET", tokenPath,
        apiHeaders(QStringLiteral("get"), path, production()), QByteArray(), "application/json", 2);
    QVERIFY(!stalled.ok);
    // A read error proves that the connection was made and the request sent; a connection that
    // failed would have another error and would not test the stall.
    QCOMPARE(int(stalled.error), int(httplib::Error::Read));
    // The emulator notices the client left and records the stalled request then.
    QTRY_VERIFY_WITH_TIMEOUT(!m_cloud->journal().isEmpty(), 15000);
    // Status 0 stands for "no reply was sent". The default of -1 keeps an entry without a status
    // from passing for it.
    QCOMPARE(lastEntry(*m_cloud).value(QStringLiteral("status")).toInt(-1), 0);
    QCOMPARE(lastEntry(*m_cloud).value(QStringLiteral("fault")).toString(),
        QStringLiteral("rule 0: stall"));
    QCOMPARE(
        api(m_cloud->translateOrigin(), QStringLiteral("get"), path, production()).status, 200);
}

void TestTaviCloud::faultErrCode()
{
    // "occurrence" counts requests that match the rule, here queries, so the token, link, upload
    // and commit requests before them do not use it up.
    QVERIFY(m_cloud->setRules(QJsonArray {
        QJsonObject { { "endpoint", "query" }, { "occurrence", 2 }, { "errCode", 5 } } }));
    const QString token = takeToken(m_cloud->translateOrigin());
    const QString fileId
        = storeFile(m_cloud->translateOrigin(), token, "errcode " + randomBytes(8).toHex());
    const QString jobId = commitTranslation(
        token, fileId, QStringLiteral("translate-cloud-text"), QStringLiteral("EC"))
                              .data()
                              .value(QStringLiteral("job_id"))
                              .toString();
    // The injected err_code shows in one reply and leaves the job alone: its progress goes on and
    // the next reply is back to 0.
    const QList<QPair<int, int>> expected { { 33, 0 }, { 66, 5 }, { 100, 0 } };
    for (const auto& e : expected) {
        const QJsonObject data = query(m_cloud->translateOrigin(), token, jobId).data();
        QCOMPARE(data.value(QStringLiteral("progress")).toInt(), e.first);
        QCOMPARE(data.value(QStringLiteral("err_code")).toInt(), e.second);
    }
}

void TestTaviCloud::faultUploadUrl()
{
    QVERIFY(m_cloud->setRules(QJsonArray { QJsonObject {
        { "endpoint", "upload-link" }, { "uploadUrl", "ftp://203.0.113.9/elsewhere" } } }));
    const QString token = takeToken(m_cloud->translateOrigin());
    const QJsonObject link
        = uploadLink(m_cloud->translateOrigin(), token, "url rule " + randomBytes(8).toHex());
    QCOMPARE(link.value(QStringLiteral("url")).toString(),
        QStringLiteral("ftp://203.0.113.9/elsewhere"));
    // The rule replaces the url and nothing else, so the id and the storage headers must still be
    // as in a normal reply.
    QCOMPARE(link.value(QStringLiteral("file_id")).toString().size(), 32);
    QVERIFY(link.value(QStringLiteral("upload_req_header")).isObject());
}

void TestTaviCloud::faultResponseHeaderRaw()
{
    QVERIFY(m_cloud->setRules(QJsonArray { QJsonObject { { "endpoint", "token" },
        { "responseHeader", QJsonArray { "X-Trace", "abc\r\nX-Injected: yes" } } } }));
    const Reply reply = api(
        m_cloud->translateOrigin(), QStringLiteral("get"), QLatin1String(tokenPath), production());
    QVERIFY(reply.ok);
    QCOMPARE(reply.code(), 0);
    // Written as given: the client sees the bytes after CR LF as a header of their own.
    const auto trace = reply.headers.find("X-Trace");
    QVERIFY(trace != reply.headers.end());
    QCOMPARE(QByteArray::fromStdString(trace->second), QByteArray("abc"));
    const auto injected = reply.headers.find("X-Injected");
    QVERIFY(injected != reply.headers.end());
    QCOMPARE(QByteArray::fromStdString(injected->second), QByteArray("yes"));
}

void TestTaviCloud::faultStorage_data()
{
    QTest::addColumn<QString>("endpoint");
    QTest::addColumn<QByteArray>("rule");
    QTest::addColumn<int>("status"); // 0: no reply
    QTest::addColumn<bool>("stored");

    QTest::newRow("put 500") << "put" << QByteArray(R"({"endpoint":"put","status":500})") << 500
                             << false;
    QTest::newRow("put closed before")
        << "put" << QByteArray(R"({"endpoint":"put","action":"close-before"})") << 0 << false;
    // The upload is stored before its reply is cut, so the client sees a failure and the file is
    // there nonetheless. With a status of 500 or a connection closed before the reply nothing is
    // stored.
    QTest::newRow("put closed midway")
        << "put" << QByteArray(R"({"endpoint":"put","action":"close-mid"})") << 0 << true;
    QTest::newRow("put delayed") << "put" << QByteArray(R"({"endpoint":"put","delayMs":100})")
                                 << 200 << true;
    QTest::newRow("download 404") << "download"
                                  << QByteArray(R"({"endpoint":"download","status":404})") << 404
                                  << true;
    QTest::newRow("download closed midway")
        << "download" << QByteArray(R"({"endpoint":"download","action":"close-mid"})") << 0 << true;
}

void TestTaviCloud::faultStorage()
{
    QFETCH(QString, endpoint);
    QFETCH(QByteArray, rule);
    QFETCH(int, status);
    QFETCH(bool, stored);
    // 64 << 10 random bytes give 131,072 hex digits, so a reply cut midway loses a good part of
    // the document.
    const QByteArray document = "storage fault " + randomBytes(64 << 10).toHex();
    const QString token = takeToken(m_cloud->translateOrigin());
    const QJsonObject link = uploadLink(m_cloud->translateOrigin(), token, document);
    // Set after the token and the link have been fetched, so the next request the rule can meet is
    // the upload or the download under test.
    QVERIFY(m_cloud->setRules(QJsonArray { QJsonDocument::fromJson(rule).object() }));
    Reply reply = put(link.value(QStringLiteral("url")).toString(),
        link.value(QStringLiteral("upload_req_header")).toObject(), document);
    if (endpoint == QLatin1String("put"))
        QCOMPARE(reply.ok ? reply.status : 0, status);
    else
        QCOMPARE(reply.status, 200);
    const Reply commit = commitTranslation(token, link.value(QStringLiteral("file_id")).toString(),
        QStringLiteral("translate-cloud-text"), QStringLiteral("EC"));
    // The commit reveals what the storage kept, independently of what the client was told about
    // the upload.
    QCOMPARE(commit.code(), stored ? 0 : 10015);
    if (endpoint != QLatin1String("download"))
        return;
    const QString jobId = commit.data().value(QStringLiteral("job_id")).toString();
    QJsonObject data;
    for (int i = 0; i < 3; ++i)
        data = query(m_cloud->translateOrigin(), token, jobId).data();
    const QString url = data.value(QStringLiteral("files"))
                            .toArray()
                            .at(0)
                            .toObject()
                            .value(QStringLiteral("ext_info"))
                            .toObject()
                            .value(QStringLiteral("trans"))
                            .toObject()
                            .value(QStringLiteral("url"))
                            .toString();
    reply = get(url);
    QCOMPARE(reply.ok ? reply.status : 0, status);
    // The rule applied once; the same URL then serves the file.
    reply = get(url);
    QCOMPARE(reply.status, 200);
    QCOMPARE(reply.body, CloudEmulator::expectedTranslation(document, QStringLiteral("EC")));
}

void TestTaviCloud::rulesRefused_data()
{
    QTest::addColumn<QByteArray>("rules");
    QTest::newRow("misspelt key") << QByteArray(R"([{"statu":500}])");
    QTest::newRow("unknown endpoint") << QByteArray(R"([{"endpoint":"login"}])");
    QTest::newRow("unknown service") << QByteArray(R"([{"service":"mail"}])");
    QTest::newRow("unknown action") << QByteArray(R"([{"action":"explode"}])");
    QTest::newRow("occurrence zero") << QByteArray(R"([{"occurrence":0}])");
    QTest::newRow("status as text") << QByteArray(R"([{"status":"500"}])");
    QTest::newRow("body and bodyBase64") << QByteArray(R"([{"body":"a","bodyBase64":"YQ=="}])");
    QTest::newRow("broken Base64") << QByteArray(R"([{"bodyBase64":"*not base64*"}])");
    QTest::newRow("header without value") << QByteArray(R"([{"responseHeader":["X-A"]}])");
    QTest::newRow("rule not an object") << QByteArray(R"([500])");
    // Numbers beyond every integer type are refused, not converted.
    QTest::newRow("occurrence 1e40") << QByteArray(R"([{"occurrence":1e40}])");
    QTest::newRow("occurrence -1e40") << QByteArray(R"([{"occurrence":-1e40}])");
    // 4294967297 is 2^32 + 1 and would turn into 1 if cut to 32 bits, a valid occurrence. The rule
    // would then take effect on the wrong request instead of being refused.
    QTest::newRow("occurrence beyond int") << QByteArray(R"([{"occurrence":4294967297}])");
    QTest::newRow("times 1e300") << QByteArray(R"([{"times":1e300}])");
    // 1e19, and 9.3e18 in the next row, lie just above the largest signed 64-bit integer, about
    // 9.22e18; the rows above them are out of range by far.
    QTest::newRow("delayMs 1e19") << QByteArray(R"([{"delayMs":1e19}])");
    QTest::newRow("status 9.3e18") << QByteArray(R"([{"status":9.3e18}])");
    QTest::newRow("errCode -1e40") << QByteArray(R"([{"errCode":-1e40}])");
    QTest::newRow("occurrence fractional") << QByteArray(R"([{"occurrence":1.5}])");
}

void TestTaviCloud::rulesRefused()
{
    QFETCH(QByteArray, rules);
    // A rule without end, so that its effect can still be seen after the attempt to replace it.
    QVERIFY(m_cloud->setRules(
        QJsonArray { QJsonObject { { "endpoint", "token" }, { "status", 500 }, { "times", 0 } } }));
    const QJsonDocument doc = QJsonDocument::fromJson(rules);
    // Makes sure the row is a proper JSON array; the refusal below then comes from the checks on
    // the rules and not from a slip in the test's text.
    QVERIFY(doc.isArray());
    QVERIFY(!m_cloud->setRules(doc.array()));
    // The rules in force stay as they were.
    QCOMPARE(api(m_cloud->translateOrigin(), QStringLiteral("get"), QLatin1String(tokenPath),
                 production())
                 .status,
        500);
}

void TestTaviCloud::fixtureWritesClientSettings()
{
    m_cloud->configureClientSettings();
    // Read back through the settings classes instead of the file, so the keys and groups are
    // tested as a reader of the settings finds them.
    KPluginsSettings plugins(QSettings::UserScope);
    plugins.beginGroup(QStringLiteral("taviservice"));
    QCOMPARE(plugins.value(QStringLiteral("baseUrl")).toString(), m_cloud->translateOrigin());
    QCOMPARE(plugins.value(QStringLiteral("pictureBaseUrl")).toString(), m_cloud->pictureOrigin());
    QCOMPARE(plugins.value(QStringLiteral("accessKeyId")).toString(), m_cloud->accessKeyId());
    QCOMPARE(plugins.value(QStringLiteral("secretKey")).toString(), m_cloud->secretKey());
    QCOMPARE(
        plugins.value(QStringLiteral("testAccessKeyId")).toString(), m_cloud->testAccessKeyId());
    QCOMPARE(plugins.value(QStringLiteral("testSecretKey")).toString(), m_cloud->testSecretKey());
    QCOMPARE(plugins.value(QStringLiteral("isTransTest")).toBool(), false);
    KCommonSettings common(QSettings::UserScope);
    QCOMPARE(common.value(QStringLiteral("nivra/caCertificates")).toString(),
        m_cloud->caCertificatePath());
    // Key pairs of the form the services issue.
    QVERIFY(QRegularExpression(QStringLiteral("^[0-9A-F]{16}$"))
                .match(m_cloud->accessKeyId())
                .hasMatch());
    QVERIFY(QRegularExpression(QStringLiteral("^[0-9A-F]{32}$"))
                .match(m_cloud->testSecretKey())
                .hasMatch());
    // The two pairs must differ, or the journal could not tell which one signed a request.
    QVERIFY(m_cloud->accessKeyId() != m_cloud->testAccessKeyId());
}

void TestTaviCloud::keepAliveReuse()
{
    httplib::Client client(m_cloud->translateOrigin().toStdString());
    client.set_ca_cert_path(QFile::encodeName(m_cloud->caCertificatePath()).toStdString());
    client.set_keep_alive(true);
    const int requests = 12; // more than the library's own limit of five a connection
    for (int i = 0; i < requests; ++i) {
        httplib::Headers headers
            = apiHeaders(QStringLiteral("get"), QLatin1String(tokenPath), production());
        headers.emplace("Content-Type", "application/json");
        auto result = client.Get(tokenPath, headers);
        QVERIFY(result);
        QCOMPARE(result->status, 200);
    }
    const QList<QJsonObject> entries = m_cloud->journal();
    QCOMPARE(entries.size(), requests);
    // A new connection would come from another local port. The same remotePort in all entries
    // therefore proves that the requests went over one connection.
    for (const QJsonObject& entry : entries)
        QCOMPARE(entry.value(QStringLiteral("remotePort")).toInt(),
            entries.first().value(QStringLiteral("remotePort")).toInt());
}

void TestTaviCloud::journalRecordsRequests()
{
    Signing s = production();
    // A session id with a striking text, so that the search through the journal below cannot hit
    // it by chance.
    s.cookie = QStringLiteral("ravu_sid=SESSION-SECRET-42");
    const Reply tokenReply
        = api(m_cloud->translateOrigin(), QStringLiteral("get"), QLatin1String(tokenPath), s);
    const QString token = tokenReply.data().value(QStringLiteral("token")).toString();
    QVERIFY(!token.isEmpty());
    const QByteArray document = "journal " + randomBytes(8).toHex();
    const QJsonObject link = uploadLink(m_cloud->translateOrigin(), token, document);
    QCOMPARE(put(link.value(QStringLiteral("url")).toString(),
                 link.value(QStringLiteral("upload_req_header")).toObject(), document)
                 .status,
        200);

    const QList<QJsonObject> entries = m_cloud->journal();
    QCOMPARE(entries.size(), 3);
    const QJsonObject first = entries.at(0);
    QCOMPARE(first.value(QStringLiteral("service")).toString(), QStringLiteral("translate"));
    QCOMPARE(first.value(QStringLiteral("method")).toString(), QStringLiteral("GET"));
    QCOMPARE(first.value(QStringLiteral("path")).toString(), QLatin1String(tokenPath));
    QCOMPARE(first.value(QStringLiteral("status")).toInt(), 200);
    QCOMPARE(first.value(QStringLiteral("bodySize")).toInt(-1), 0);
    QCOMPARE(
        first.value(QStringLiteral("bodySha256")).toString().toLatin1(), sha256Hex(QByteArray()));
    const QJsonObject headers = first.value(QStringLiteral("headers")).toObject();
    QCOMPARE(headers.value(QStringLiteral("Client-Type")).toString(), QStringLiteral("ravu-pc"));
    // The key id stays readable, which helps to find out who signed, and the signature after it is
    // struck out.
    QCOMPARE(headers.value(QStringLiteral("Authorization")).toString(),
        QStringLiteral("RAVU:%1:<redacted>").arg(m_cloud->accessKeyId()));
    QCOMPARE(headers.value(QStringLiteral("cookie")).toString(), QStringLiteral("<redacted>"));
    QCOMPARE(
        entries.at(1).value(QStringLiteral("endpoint")).toString(), QStringLiteral("upload-link"));
    QCOMPARE(entries.at(1)
                 .value(QStringLiteral("headers"))
                 .toObject()
                 .value(QStringLiteral("token"))
                 .toString(),
        QStringLiteral("<redacted>"));
    const QJsonObject storage = entries.at(2);
    QCOMPARE(storage.value(QStringLiteral("service")).toString(), QStringLiteral("storage"));
    // Storage requests are not signed with a key pair but through their URL, whose query, "sig"
    // included, is kept in the journal.
    QCOMPARE(storage.value(QStringLiteral("keyPair")).toString(), QString());
    QVERIFY(storage.value(QStringLiteral("query")).toString().contains(QLatin1String("sig=")));

    // Turns the whole journal into one text, so that a secret is found in whatever field it may
    // have slipped into, not just in the headers compared above.
    const QByteArray all = QJsonDocument(QJsonArray::fromVariantList([&] {
        QVariantList list;
        for (const QJsonObject& e : entries)
            list.append(e.toVariantMap());
        return list;
    }()))
                               .toJson();
    for (const QString& secret : { m_cloud->secretKey(), token, QStringLiteral("SESSION-SECRET-42"),
             QStringLiteral("0") + m_cloud->testSecretKey() })
        QVERIFY2(!all.contains(secret.toUtf8()), qPrintable(secret));

    m_cloud->clearJournal();
    QVERIFY(m_cloud->journal().isEmpty());
}

void TestTaviCloud::plainHttp()
{
    CloudEmulator::Options options;
    options.https = false;
    CloudEmulator cloud(options);
    QVERIFY2(cloud.start(), qPrintable(cloud.errorString()));
    UseCloud use(this, &cloud);
    QVERIFY(m_cloud->translateOrigin().startsWith(QLatin1String("http://127.0.0.1:")));
    QVERIFY(m_cloud->storageOrigin().startsWith(QLatin1String("http://127.0.0.1:")));
    // With no certificate the path is empty, and call() then leaves the client's settings alone.
    QCOMPARE(m_cloud->caCertificatePath(), QString());
    const QString token = takeToken(m_cloud->translateOrigin());
    const QByteArray document = "plain " + randomBytes(8).toHex();
    const QJsonObject link = uploadLink(m_cloud->translateOrigin(), token, document);
    QVERIFY(link.value(QStringLiteral("url")).toString().startsWith(m_cloud->storageOrigin()));
    QCOMPARE(put(link.value(QStringLiteral("url")).toString(),
                 link.value(QStringLiteral("upload_req_header")).toObject(), document)
                 .status,
        200);
    QCOMPARE(commitTranslation(token, link.value(QStringLiteral("file_id")).toString(),
                 QStringLiteral("translate-cloud-text"), QStringLiteral("EC"))
                 .code(),
        0);
}

namespace {

// tavi-cloud started straight from a test, over plain HTTP, with a configuration of the test's.
class DirectCloud
{
public:
    const QString keyId = QStringLiteral("A1B2C3D4E5F60718");
    const QString secret = QStringLiteral("00112233445566778899AABBCCDDEEFF");
    // Holds the configuration and, in one test, the state folder. Declared before process and
    // therefore destroyed after it, so the folder is not removed under a running emulator.
    QTemporaryDir dir;
    QProcess process;
    // What the emulator announced about itself: its origins, the control address and token, the
    // state folder and the certificate. Empty until start() has succeeded.
    QJsonObject ready;

    static QString program()
    {
        return QDir(qEnvironmentVariable("TAVI_BIN_DIR")).filePath(QStringLiteral("tavi-cloud"));
    }
    // Keys given in extra take precedence over the defaults filled in here. The file is closed
    // when the function returns, so its content is complete before the caller starts the program.
    QString writeConfig(const QJsonObject& extra = QJsonObject())
    {
        QJsonObject config = extra;
        if (!config.contains(QStringLiteral("production")))
            config.insert(QStringLiteral("production"),
                QJsonObject { { "accessKeyId", keyId }, { "secretKey", secret } });
        // As few threads as these tests need, so that a 32-bit sanitizer build fits.
        if (!config.contains(QStringLiteral("threads")))
            config.insert(QStringLiteral("threads"), 8);
        const QString path = dir.filePath(QStringLiteral("config.json"));
        QFile file(path);
        if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            file.write(QJsonDocument(config).toJson());
        return path;
    }
    // Waits up to a minute for the line that announces readiness and skips other output. It gives
    // up as soon as the process has ended, so a refused configuration does not cost the whole
    // minute.
    bool start(const QStringList& args)
    {
        process.start(program(), args);
        QDeadlineTimer deadline(60000);
        while (!deadline.hasExpired() && process.state() != QProcess::NotRunning) {
            // Goes on only with a complete line; a part of the announcement would not parse as
            // JSON.
            if (!process.canReadLine()) {
                process.waitForReadyRead(200);
                continue;
            }
            const QByteArray line = process.readLine();
            if (line.startsWith("TAVI-CLOUD READY ")) {
                // The prefix with its trailing blank is 17 characters long, and the JSON object
                // starts right after it.
                ready = QJsonDocument::fromJson(line.mid(17)).object();
                return !ready.isEmpty();
            }
        }
        return false;
    }
    // Asks the program to end and demands a normal exit with code 0, so being ended by the signal
    // itself counts as a failure. Tests that look at what is left behind have to call this first.
    bool stop()
    {
        process.terminate();
        return process.waitForFinished(30000) && process.exitStatus() == QProcess::NormalExit
            && process.exitCode() == 0;
    }
    // For tests that leave early on a failed check. After stop() the process has ended and nothing
    // is done here.
    ~DirectCloud()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
        }
    }
};

// Sends a request to the control address, whose replies have the same JSON form as the API.
// Methods other than GET and PUT go out as DELETE. The error field of the result is not filled in.
Reply controlCall(const QJsonObject& ready, const std::string& method, const char* path,
    const QString& token, const std::string& body = std::string())
{
    httplib::Client client(ready.value(QStringLiteral("control")).toString().toStdString());
    httplib::Headers headers;
    // A null string sends no header at all, while any other token is sent as it is, so a missing
    // and a wrong token can be tested apart.
    if (!token.isNull())
        headers.emplace("X-Control-Token", token.toStdString());
    auto result = method == "GET" ? client.Get(path, headers)
        : method == "PUT"         ? client.Put(path, headers, body, "application/json")
                                  : client.Delete(path, headers);
    Reply reply;
    if (result) {
        reply.ok = true;
        reply.status = result->status;
        reply.body = QByteArray::fromStdString(result->body);
    }
    return reply;
}

} // namespace

void TestTaviCloud::controlEndpoint()
{
    DirectCloud cloud;
    QVERIFY(cloud.dir.isValid());
    const QString rulesPath = cloud.dir.filePath(QStringLiteral("rules.json"));
    QFile rulesFile(rulesPath);
    QVERIFY(rulesFile.open(QIODevice::WriteOnly));
    rulesFile.write(R"([{"service":"translate","endpoint":"token","status":503}])");
    rulesFile.close();
    QVERIFY(cloud.start({ QStringLiteral("--config"), cloud.writeConfig(), QStringLiteral("--http"),
        QStringLiteral("--rules"), rulesPath }));
    const QString controlToken = cloud.ready.value(QStringLiteral("controlToken")).toString();
    QCOMPARE(controlToken.size(), 32);
    QCOMPARE(cloud.ready.value(QStringLiteral("caCertificate")).toString(), QString());

    Signing s;
    s.keyId = cloud.keyId;
    s.secret = cloud.secret;
    const QString origin = cloud.ready.value(QStringLiteral("translate")).toString();
    // The rules file is in force from the start.
    QCOMPARE(api(origin, QStringLiteral("get"), QLatin1String(tokenPath), s).status, 503);
    // The rule applied once and is used up, so the second request is answered normally.
    QCOMPARE(api(origin, QStringLiteral("get"), QLatin1String(tokenPath), s).code(), 0);

    QCOMPARE(controlCall(cloud.ready, "GET", "/control/journal", QString()).status, 403);
    QCOMPARE(
        controlCall(cloud.ready, "GET", "/control/journal", QStringLiteral("wrong")).status, 403);
    const Reply journal = controlCall(cloud.ready, "GET", "/control/journal", controlToken);
    QCOMPARE(journal.status, 200);
    // Just the two token requests are listed: the control calls before this one, refused ones
    // included, do not show up.
    QCOMPARE(journal.data().value(QStringLiteral("entries")).toArray().size(), 2);

    // A rule by itself is refused, since the endpoint takes an array of rules.
    const Reply refused
        = controlCall(cloud.ready, "PUT", "/control/rules", controlToken, R"({"status":500})");
    QCOMPARE(refused.status, 400);
    QCOMPARE(refused.code(), 10021);
    QCOMPARE(
        controlCall(cloud.ready, "PUT", "/control/rules", QStringLiteral("wrong"), "[]").status,
        403);
    // The original rule is still listed, although it has been used up, so neither the refused
    // content nor the wrong token changed the set.
    const Reply rules = controlCall(cloud.ready, "GET", "/control/rules", controlToken);
    QCOMPARE(rules.data().value(QStringLiteral("rules")).toArray().size(), 1);
    QCOMPARE(controlCall(cloud.ready, "PUT", "/control/rules", controlToken, "[]").status, 200);
    QCOMPARE(controlCall(cloud.ready, "GET", "/control/rules", controlToken)
                 .data()
                 .value(QStringLiteral("rules"))
                 .toArray()
                 .size(),
        0);

    QCOMPARE(controlCall(cloud.ready, "DELETE", "/control/journal", controlToken).status, 200);
    QCOMPARE(controlCall(cloud.ready, "GET", "/control/journal", controlToken)
                 .data()
                 .value(QStringLiteral("entries"))
                 .toArray()
                 .size(),
        0);
    QVERIFY(cloud.stop());
}

void TestTaviCloud::generatedCertificate()
{
    // Trusted as it stands, under the name localhost as well as the address.
    const QString localhost = m_cloud->translateOrigin().replace(
        QStringLiteral("127.0.0.1"), QStringLiteral("localhost"));
    // The client checks the name against the certificate during the handshake, so a reply shows
    // that localhost is covered.
    QCOMPARE(
        api(localhost, QStringLiteral("get"), QLatin1String(tokenPath), production()).code(), 0);

    FILE* f = std::fopen(QFile::encodeName(m_cloud->caCertificatePath()).constData(), "r");
    QVERIFY(f);
    X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    QVERIFY(cert);
    // X509_check_ca() gives 1 for a certificate that states outright to be an authority and other
    // non-zero values for weaker hints, hence the comparison. The results are collected first
    // because a failed QVERIFY returns at once and would skip X509_free().
    const bool ca = X509_check_ca(cert) == 1;
    const bool ip = X509_check_ip_asc(cert, "127.0.0.1", 0) == 1;
    const bool dns = X509_check_host(cert, "localhost", 0, 0, nullptr) == 1;
    // A foreign name must not match, which shows that the certificate is limited to the names it
    // should have.
    const bool other = X509_check_host(cert, "example.org", 0, 0, nullptr) == 1;
    X509_free(cert);
    QVERIFY(ca);
    QVERIFY(ip);
    QVERIFY(dns);
    QVERIFY(!other);
}

void TestTaviCloud::certificateFromFiles_data()
{
    QTest::addColumn<bool>("matchingKey");
    QTest::newRow("certificate and its key") << true;
    QTest::newRow("key of another certificate") << false;
}

void TestTaviCloud::certificateFromFiles()
{
    QFETCH(bool, matchingKey);
    QTemporaryDir dir;
    // Makes a self-signed certificate with its key, valid for two days and for the address and
    // name the emulator is reached by. Being self-signed, it serves the client as its authority as
    // well.
    auto makePair = [&](const QString& name) {
        QProcess openssl;
        openssl.start(QStringLiteral("openssl"),
            { "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-days", "2", "-subj", "/CN=tavi test", "-addext",
                "subjectAltName=IP:127.0.0.1,DNS:localhost", "-keyout", dir.filePath(name + ".key"),
                "-out", dir.filePath(name + ".pem") });
        return openssl.waitForFinished(30000) && openssl.exitCode() == 0;
    };
    // Both pairs are made for either row, although the matching one needs just the first. Without
    // the openssl command the test is skipped and does not fail.
    if (!makePair(QStringLiteral("a")) || !makePair(QStringLiteral("b")))
        QSKIP("the openssl command is needed to make a certificate");

    DirectCloud cloud;
    const QStringList args { QStringLiteral("--config"), cloud.writeConfig(),
        QStringLiteral("--cert"), dir.filePath(QStringLiteral("a.pem")), QStringLiteral("--key"),
        dir.filePath(matchingKey ? QStringLiteral("a.key") : QStringLiteral("b.key")) };
    if (!matchingKey) {
        // Started by hand because DirectCloud::start() would report no more than false, and here
        // the exit code and the message matter.
        QProcess process;
        process.start(DirectCloud::program(), args);
        QVERIFY(process.waitForFinished(60000));
        QCOMPARE(process.exitCode(), 1);
        QVERIFY(process.readAllStandardError().contains("does not belong"));
        return;
    }
    QVERIFY(cloud.start(args));
    QCOMPARE(cloud.ready.value(QStringLiteral("caCertificate")).toString(),
        dir.filePath(QStringLiteral("a.pem")));
    httplib::Client client(cloud.ready.value(QStringLiteral("translate")).toString().toStdString());
    client.set_ca_cert_path(QFile::encodeName(dir.filePath(QStringLiteral("a.pem"))).toStdString());
    // Carries no signature or other API header. The services put their refusals in the body, so
    // the status is 200 and the handshake is what is tested.
    const auto result = client.Get(tokenPath);
    QVERIFY(result); // the TLS handshake passed with the given certificate
    QCOMPARE(result->status, 200);
    QVERIFY(cloud.stop());
    QVERIFY(QFile::exists(dir.filePath(QStringLiteral("a.pem")))); // a file of the user's stays
}

void TestTaviCloud::stateRemovedUnlessKept_data()
{
    QTest::addColumn<bool>("ownFolder");
    QTest::addColumn<bool>("keep");
    QTest::newRow("temporary folder") << false << false;
    QTest::newRow("temporary folder kept") << false << true;
    QTest::newRow("given folder") << true << false;
    QTest::newRow("given folder kept") << true << true;
}

void TestTaviCloud::stateRemovedUnlessKept()
{
    QFETCH(bool, ownFolder);
    QFETCH(bool, keep);
    DirectCloud cloud;
    // Lies inside the temporary folder of the test and disappears with it, whether the emulator
    // leaves it or not.
    const QString given = cloud.dir.filePath(QStringLiteral("state"));
    QStringList args { QStringLiteral("--config"), cloud.writeConfig(), QStringLiteral("--http") };
    if (ownFolder)
        args << QStringLiteral("--state-dir") << given;
    if (keep)
        args << QStringLiteral("--keep-state");
    QVERIFY(cloud.start(args));
    const QString state = cloud.ready.value(QStringLiteral("stateDir")).toString();
    if (ownFolder)
        QCOMPARE(state, given);

    // Signed by hand, like the link request below, because production() and uploadLink() would use
    // the keys of the shared emulator.
    Signing s;
    s.keyId = cloud.keyId;
    s.secret = cloud.secret;
    s.cookie = QStringLiteral("ravu_sid=SESSION-SECRET-42");
    const QString origin = cloud.ready.value(QStringLiteral("translate")).toString();
    const Reply tokenReply = api(origin, QStringLiteral("get"), QLatin1String(tokenPath), s);
    const QString token = tokenReply.data().value(QStringLiteral("token")).toString();
    QVERIFY(!token.isEmpty());
    s.token = token;
    const QByteArray document = "state " + randomBytes(8).toHex();
    const QJsonObject body { { "name", "a.txt" }, { "md5", QString::fromLatin1(md5Hex(document)) },
        { "size", document.size() } };
    const QJsonObject link = api(
        origin, QStringLiteral("post"), QLatin1String(linkPath), s, QJsonDocument(body).toJson())
                                 .data();
    QCOMPARE(put(link.value(QStringLiteral("url")).toString(),
                 link.value(QStringLiteral("upload_req_header")).toObject(), document)
                 .status,
        200);
    const QString object = QDir(state).filePath(QStringLiteral("objects/"))
        + link.value(QStringLiteral("file_id")).toString();
    QVERIFY(QFile::exists(object));

    QFile journal(QDir(state).filePath(QStringLiteral("journal.jsonl")));
    QVERIFY(journal.open(QIODevice::ReadOnly));
    const QByteArray lines = journal.readAll();
    journal.close();
    // One line for each of the three requests so far: token, link and upload. They are in the file
    // while the emulator still runs.
    QCOMPARE(lines.count('\n'), 3);
    for (const QByteArray& line : lines.trimmed().split('\n'))
        QVERIFY(QJsonDocument::fromJson(line).isObject());
    // Secrets are written nowhere.
    for (const QString& secret : { cloud.secret, token, QStringLiteral("SESSION-SECRET-42") })
        QVERIFY2(!lines.contains(secret.toUtf8()), qPrintable(secret));

    QVERIFY(cloud.stop());
    // The content goes at an orderly end unless it is to be kept. The folder itself is another
    // matter: a temporary one goes with the content, and one given by the user stays even when
    // emptied.
    QCOMPARE(QFile::exists(object), keep);
    QCOMPARE(QFile::exists(journal.fileName()), keep);
    QCOMPARE(QFileInfo::exists(state), keep || ownFolder);
    // The one case where the emulator leaves a folder outside the test's own, so the test has to
    // remove it.
    if (keep && !ownFolder)
        QDir(state).removeRecursively();
}

void TestTaviCloud::commandLine_data()
{
    QTest::addColumn<QStringList>("args"); // CONFIG: a configuration file with this content
    QTest::addColumn<QByteArray>("config");
    // Code 2 stands for a command line or configuration that is refused, 1 for a start that fails
    // later, such as on the rules file or a port in use, and 0 for the help text.
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("output");

    const QByteArray good = R"({"production":{"accessKeyId":"A1B2C3D4E5F60718",)"
                            R"("secretKey":"00112233445566778899AABBCCDDEEFF"}})";
    QTest::newRow("help") << QStringList { "--help" } << QByteArray() << 0 << "--rules FILE";
    // The first three columns matter together: this row has an empty config file written as well,
    // but its arguments do not mention it, so the complaint is about the missing flag.
    QTest::newRow("no configuration")
        << QStringList { "--http" } << QByteArray() << 2 << "--config FILE is required";
    QTest::newRow("unknown flag") << QStringList { "--config", "CONFIG", "--bogus" } << good << 2
                                  << "--bogus";
    QTest::newRow("flag without value")
        << QStringList { "--config", "CONFIG", "--steps" } << good << 2 << "--steps needs a value";
    QTest::newRow("zero steps") << QStringList { "--config", "CONFIG", "--steps", "0" } << good << 2
                                << "--steps";
    // Values that an int cannot hold are refused, not wrapped (2^32 + 1 would read as 1).
    QTest::newRow("steps beyond int in the file")
        << QStringList { "--config", "CONFIG" }
        << QByteArray(
               R"({"production":{"accessKeyId":"A1B2C3D4E5F60718",)"
               R"("secretKey":"00112233445566778899AABBCCDDEEFF"},"steps":4444444444444440})")
        << 2 << "configuration key steps must be an integer from 1 to 2147483647";
    QTest::newRow("steps beyond int as a flag") << QStringList { "--config", "CONFIG", "--steps",
        "4294967297" } << good << 2 << "--steps needs an integer from 1 to 2147483647";
    QTest::newRow("port beyond int as a flag")
        << QStringList { "--config", "CONFIG", "--http", "--picture-port", "4294967297" } << good
        << 2 << "--picture-port needs an integer from 0 to 65535";
    QTest::newRow("lower-case key")
        << QStringList { "--config", "CONFIG" }
        << QByteArray(R"({"production":{"accessKeyId":"a1b2c3d4e5f60718",)"
                      R"("secretKey":"00112233445566778899AABBCCDDEEFF"}})")
        << 2 << "upper-case";
    QTest::newRow("short secret") << QStringList { "--config", "CONFIG" }
                                  << QByteArray(R"({"test":{"accessKeyId":"A1B2C3D4E5F60718",)"
                                                R"("secretKey":"0011"}})")
                                  << 2 << "upper-case";
    QTest::newRow("no key pair") << QStringList { "--config", "CONFIG" } << QByteArray("{}") << 2
                                 << "no key pair";
    QTest::newRow("configuration not JSON") << QStringList { "--config", "CONFIG" }
                                            << QByteArray("steps=3") << 2 << "not a JSON object";
    // The configuration doubles as the rules file: valid JSON, but an object and not a list of
    // rules.
    QTest::newRow("broken rules file")
        << QStringList { "--config", "CONFIG", "--rules", "CONFIG" } << good << 1 << "rules file";
    QTest::newRow("cert without key") << QStringList { "--config", "CONFIG", "--cert", "x.pem" }
                                      << good << 2 << "--cert and --key";
    QTest::newRow("port taken") << QStringList { "--config", "CONFIG", "--http", "--picture-port",
        "TAKEN" } << good << 1 << "cannot listen";
}

void TestTaviCloud::commandLine()
{
    QFETCH(QStringList, args);
    QFETCH(QByteArray, config);
    QFETCH(int, exitCode);
    QFETCH(QString, output);
    QTemporaryDir dir;
    const QString configPath = dir.filePath(QStringLiteral("config.json"));
    QFile file(configPath);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(config);
    file.close();
    // The placeholders are matched with their case, so "CONFIG" becomes the path while "--config"
    // stays.
    args.replaceInStrings(QStringLiteral("CONFIG"), configPath);
    // The shared emulator listens on this port for the whole run, so a second one cannot have it.
    args.replaceInStrings(
        QStringLiteral("TAKEN"), QString::number(QUrl(m_shared->translateOrigin()).port()));
    QProcess process;
    process.start(DirectCloud::program(), args);
    // Every row expects the program to end by itself. If it keeps running it is killed before
    // QFAIL returns, so that no process is left behind.
    if (!process.waitForFinished(60000)) {
        process.kill();
        process.waitForFinished(5000);
        QFAIL("tavi-cloud did not exit");
    }
    // Both channels are joined, so a row names the text and not where it is printed.
    const QString text
        = QString::fromLocal8Bit(process.readAllStandardOutput() + process.readAllStandardError());
    QCOMPARE(process.exitCode(), exitCode);
    QVERIFY2(text.contains(output), qPrintable(text));
    // A refused start must not announce itself as ready, or DirectCloud::start() and others
    // waiting for that line would take it for running.
    QVERIFY(!text.contains(QLatin1String("TAVI-CLOUD READY {")));
}

// Runs the tests with a QCoreApplication, so no display is needed. The .moc file is included after
// it because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestTaviCloud)
#include "tst_tavicloud.moc"
