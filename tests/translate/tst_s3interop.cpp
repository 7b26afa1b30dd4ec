// Whole translation jobs against a real S3 implementation: the cloud (scripted) hands out
// presigned links to s3rver, the plug-in uploads the document there and downloads the result
// from there. What s3rver stored is read back and compared byte for byte.

#include <fixtures/scriptedcloud.h>
#include <fixtures/receiverrecorder.h>
#include <fixtures/s3rverserver.h>

#include <entry/mavcreateserviceinstance.h>
#include <nivramanager.h>

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>
#include <QtTest>

namespace {

// Generous: the sanitizer build is several times slower.
constexpr int kWaitMs = 60000;
// putObject() both signs this type into its link and sends it; a V2 signature covers the content
// type, so the two must agree.
const QByteArray kOctets = QByteArrayLiteral("application/octet-stream");

// Repeatable test data: the same size and seed give the same bytes. The unsigned state wraps at 32
// bits by design, and the top byte is taken because the low bits of such a generator repeat after
// short periods.
QByteArray patternBytes(int size, quint32 seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    quint32 state = seed;
    for (int i = 0; i < size; ++i) {
        state = state * 1103515245u + 12345u;
        bytes[i] = char(state >> 24);
    }
    return bytes;
}

// Lower-case hex, the form in which S3 gives the ETag of an object stored by a plain PUT.
QByteArray md5Hex(const QByteArray& bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex();
}

// An absolute time in epoch seconds, as V2 links carry their expiry; presignV4 takes a start time
// and a lifetime instead.
qint64 inAnHour()
{
    return QDateTime::currentSecsSinceEpoch() + 3600;
}

// One HTTP exchange of the test itself with the storage, outside the plug-in.
NivraReply exchange(NivraMethod method, const QString& url, const QByteArray& body = QByteArray(),
    const QVariantMap& headers = QVariantMap())
{
    NivraManager manager;
    QList<NivraReply> replies;
    QObject::connect(&manager, &NivraManager::finished,
        [&replies](const NivraReply& reply) { replies.append(reply); });
    NivraRequest request(QStringLiteral("test"), QStringLiteral("test"), QStringLiteral("storage"),
        QUrl(url, QUrl::TolerantMode), method, QString(), QString(), headers, QVariantMap(),
        PriorityNormal);
    // Tests for null, not for empty: an empty but non-null body still gets a provider.
    if (!body.isNull())
        request.setProvider(NivraDataProvider(body));
    // A request that is not accepted and one that times out both come back as a default
    // NivraReply, so callers have to check the status or the data.
    if (!manager.request(request).isValid())
        return NivraReply();
    // The reply is delivered through this thread's event loop, so events must be processed here
    // while waiting.
    QDeadlineTimer deadline(kWaitMs);
    while (replies.isEmpty() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    return replies.isEmpty() ? NivraReply() : replies.first();
}

// Header names are compared without regard to case, and the quotes around the value are removed so
// that it compares directly with md5Hex(). Empty if the reply has no ETag.
QByteArray etagOf(const NivraReply& reply)
{
    for (const auto& header : reply.getResponseHeaders()) {
        if (header.first.compare("ETag", Qt::CaseInsensitive) == 0)
            return QByteArray(header.second).replace('"', "");
    }
    return QByteArray();
}

// Stands in for the upload-link reply: the URL leads to the storage, and the headers are those the
// plug-in is to send with its PUT.
ScriptedReply linkReply(const QString& url, const QJsonObject& headers)
{
    const QJsonObject data { { "file_id", "f-s3" }, { "url", url },
        { "upload_req_header", headers } };
    return ScriptedReply::json(ScriptedCloud::envelope(QJsonDocument(data).toJson()));
}

// Already at progress 100, so the first query ends the polling and the plug-in goes straight to
// downloading from the URL.
ScriptedReply resultReply(const QString& url)
{
    const QJsonObject ext { { "transtype", "EC" }, { "trans", QJsonObject { { "url", url } } } };
    const QJsonObject data { { "progress", 100 }, { "err_code", 0 },
        { "files", QJsonArray { QJsonObject { { "ext_info", ext } } } } };
    return ScriptedReply::json(ScriptedCloud::envelope(QJsonDocument(data).toJson()));
}

// The four headers an upload link names; the plug-in sends all of them, and a V2 signature
// covers each.
const QJsonObject kUploadHeaders { { "Content-Type", QString::fromLatin1(kOctets) },
    { "x-amz-acl", "private" }, { "x-amz-content-maxlength", "104857600" },
    { "x-amz-server-side-encryption", "AES256" } };
// The x-amz part of kUploadHeaders, as the V2 signer takes it; the content type is passed to the
// signer separately. Change both lists together, or the storage computes another signature than
// the link carries.
const S3rverServer::Headers kSignedAmzHeaders { { "x-amz-acl", "private" },
    { "x-amz-content-maxlength", "104857600" }, { "x-amz-server-side-encryption", "AES256" } };

// A service with its receiver attached, made anew for each job. If none could be made, service
// stays null and the caller has to check it.
struct Client
{
    explicit Client(QObject* receiver)
    {
        mavCreateServiceInstance(QStringLiteral("TaviService"), &owner, &service);
        if (service)
            service->setReceiver(receiver);
    }
    QObject owner;
    ITaviService* service = nullptr;
};

} // namespace

// One storage serves all rows, while init() gives each row a fresh cloud. QtTest runs
// initTestCase() before the _data functions, and refusedByStorage_data() relies on that: it signs
// its links with the storage already started.
class S3InteropTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();

    void wholeJob_data();
    void wholeJob();
    void refusedByStorage_data();
    void refusedByStorage();

private:
    // Runs one translation job of the document; returns the recorder's events.
    bool runJob(const QString& fileName, const QByteArray& document, ReceiverRecorder* recorder);
    // Stores bytes under the key through a presigned V2 PUT.
    bool putObject(const QString& key, const QByteArray& bytes);

    // Objects of earlier rows stay in it, so each row of wholeJob() uses a key of its own.
    S3rverServer m_storage;
    // Replaced for every row: scripted replies a row did not reach must not reach the next.
    std::unique_ptr<ScriptedCloud> m_cloud;
};

void S3InteropTest::initTestCase()
{
    QVERIFY2(m_storage.start(), qPrintable(m_storage.errorString()));
}

void S3InteropTest::init()
{
    m_cloud = std::make_unique<ScriptedCloud>();
    QVERIFY(m_cloud->start());
}

// True once any terminal call has come, an error included; false if no service was made, the start
// was refused or the wait ran out. The outcome itself is in the recorder, which must outlive the
// call.
bool S3InteropTest::runJob(
    const QString& fileName, const QByteArray& document, ReceiverRecorder* recorder)
{
    Client client(recorder);
    if (!client.service)
        return false;
    TaskParams params;
    params.callerId = QStringLiteral("caller-s3");
    params.callerTag = QStringLiteral("tag-s3");
    // A session of its own, so every job asks for its token as a first job does.
    params.sessionId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    params.options.insert(QStringLiteral("fileName"), fileName);
    params.options.insert(QStringLiteral("fileSize"), document.size());
    params.options.insert(QStringLiteral("fileData"), document);
    // The recorder is already attached at this point, so even a callback made during start() would
    // be recorded.
    if (!client.service->start(params))
        return false;
    QDeadlineTimer deadline(kWaitMs);
    while (recorder->terminalCount() == 0 && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    // A second terminal call would come in the next rounds of the event loop.
    for (int i = 0; i < 10; ++i)
        QCoreApplication::processEvents();
    return recorder->terminalCount() > 0;
}

bool S3InteropTest::putObject(const QString& key, const QByteArray& bytes)
{
    const QString url = m_storage.presignV2("PUT", key, inAnHour(), kOctets);
    const NivraReply reply = exchange(NivraMethodPut, url, bytes,
        QVariantMap { { QStringLiteral("Content-Type"), QString::fromLatin1(kOctets) } });
    // Both are checked: the exchange may succeed as such while the storage refuses the object with
    // another status.
    return reply.getError() == NivraNoError && reply.getHTTPStatusCode() == 200;
}

void S3InteropTest::wholeJob_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QByteArray>("path"); // how the link writes the key; empty: as S3 clients do
    QTest::addColumn<int>("size");
    QTest::addColumn<bool>("v4");

    QTest::newRow("1 byte, V2") << "docs/one.docx" << QByteArray() << 1 << false;
    QTest::newRow("1 MiB, V2") << "docs/mid.docx" << QByteArray() << (1 << 20) << false;
    // 24 << 20 is 25165824 bytes, still below the 104857600 named in x-amz-content-maxlength.
    QTest::newRow("24 MiB, V2") << "docs/big.docx" << QByteArray() << (24 << 20) << false;
    QTest::newRow("1 MiB, V4") << "docs/v4.docx" << QByteArray() << (1 << 20) << true;
    QTest::newRow("space") << "docs/a b.docx" << QByteArray() << 100 << false;
    // Two characters of three UTF-8 bytes and one of two, so a single character takes several
    // percent escapes in the link.
    QTest::newRow("non-ASCII") << QString::fromUtf8("docs/\xe8\xaf\x91\xe6\x96\x87 \xc3\xa9.docx")
                               << QByteArray() << 100 << false;
    QTest::newRow("plus, encoded") << "docs/a+b.docx" << QByteArray() << 100 << false;
    // The link spells the plus literally, where the row before leaves the encoding to the signer.
    // The plug-in must send either spelling unchanged, as a plus turned into a space would name
    // another key.
    QTest::newRow("plus, as is") << "docs/c+d.docx" << QByteArray("/interop/docs/c+d.docx") << 100
                                 << false;
    // The link writes the slash as %2F, yet the object must end up under the key with a plain
    // slash, which is how it is read back.
    QTest::newRow("encoded slash")
        << "docs/e/f.docx" << QByteArray("/interop/docs/e%2Ff.docx") << 100 << false;
    // Here %2F is part of the key itself, so the percent sign has to be escaped in turn; decoding
    // once too often would give docs/g/h.docx.
    QTest::newRow("percent in the key") << "docs/g%2Fh.docx" << QByteArray() << 100 << false;
    // Object keys are not file paths: a client that tidied the URL would ask for docs/e.docx,
    // which is neither the signed path nor this key.
    QTest::newRow("dot dot") << "docs/d/../e.docx" << QByteArray() << 100 << false;
    QTest::newRow("dot") << "docs/d/./e.docx" << QByteArray() << 100 << false;
    QTest::newRow("dot dot, V4") << "docs/v/../w.docx" << QByteArray() << 100 << true;
}

void S3InteropTest::wholeJob()
{
    QFETCH(QString, key);
    QFETCH(QByteArray, path);
    QFETCH(int, size);
    QFETCH(bool, v4);

    // Seeded from the key, so the content follows the row and is the same each time it is
    // computed.
    const QByteArray document = patternBytes(size, quint32(qHash(key)));
    // The hash leaves only hex digits in the result's name, so the unusual characters of a row
    // bear on the upload link alone.
    const QString resultKey
        = QStringLiteral("results/") + QString::fromLatin1(md5Hex(key.toUtf8()));
    // Nothing really translates: the result is stored before the job starts. It carries the
    // document's hash, so a result belonging to another document would not match.
    const QByteArray result = "translated: " + md5Hex(document);
    QVERIFY(putObject(resultKey, result));

    // V2 signs the content type and the x-amz headers, so they are passed in. The V4 signer gets
    // only the method, key, time, lifetime and path, though the link reply names the same upload
    // headers in both cases.
    const QString uploadUrl = v4
        ? m_storage.presignV4("PUT", key, QDateTime::currentDateTimeUtc(), 3600, path)
        : m_storage.presignV2("PUT", key, inAnHour(), kOctets, kSignedAmzHeaders, path);
    const QString resultUrl = v4
        ? m_storage.presignV4("GET", resultKey, QDateTime::currentDateTimeUtc(), 3600)
        : m_storage.presignV2("GET", resultKey, inAnHour());
    // Both replies are queued before the job starts, one for each endpoint; the token and the
    // commit are left to the cloud's usual answers.
    m_cloud->override(ScriptedCloud::Link, linkReply(uploadUrl, kUploadHeaders));
    m_cloud->override(ScriptedCloud::Query, resultReply(resultUrl));

    ReceiverRecorder recorder;
    QVERIFY(runJob(QStringLiteral("doc.docx"), document, &recorder));
    QCOMPARE(recorder.terminalCount(), 1);
    // value(0) gives a default record if there is none, as after a cancelFinished, where first()
    // would fail.
    QVERIFY2(recorder.lastEvent() == QLatin1String("finished"),
        qPrintable(recorder.records.value(0).message));
    QCOMPARE(
        recorder.records.first().data.toMap().value(QStringLiteral("trans")).toByteArray(), result);

    // What the storage holds under the key, read back through a link of its own.
    const NivraReply stored = exchange(NivraMethodGet, m_storage.presignV2("GET", key, inAnHour()));
    QCOMPARE(stored.getHTTPStatusCode(), 200);
    // Size and hash are compared instead of the bytes, which keeps a failure message short even
    // for 24 MiB. The ETag adds the storage's own hash of what it received.
    QCOMPARE(stored.getData().size(), document.size());
    QCOMPARE(md5Hex(stored.getData()), md5Hex(document));
    QCOMPARE(etagOf(stored), md5Hex(document));
}

void S3InteropTest::refusedByStorage_data()
{
    QTest::addColumn<QString>("uploadUrl"); // %1: a fresh key
    QTest::addColumn<QJsonObject>("headers");
    QTest::addColumn<bool>("resultLinkExpired");
    QTest::addColumn<int>("resultCode");
    QTest::addColumn<int>("httpStatus");
    QTest::addColumn<QString>("storageCode"); // in the message

    const QString key = QStringLiteral("refused/") + QUuid::createUuid().toString(QUuid::Id128);
    // A minute ago, so the link has expired before it is used.
    const qint64 past = QDateTime::currentSecsSinceEpoch() - 60;
    const QString good = m_storage.presignV2("PUT", key, inAnHour(), kOctets, kSignedAmzHeaders);
    QString tampered = good;
    // The signature is the last parameter; its first character changes.
    const int at = tampered.indexOf(QLatin1String("Signature=")) + 10;
    // Always a real change: an A becomes B, and any other character becomes A.
    tampered[at] = tampered.at(at) == QLatin1Char('A') ? QLatin1Char('B') : QLatin1Char('A');
    // Signed without the encryption header that the plug-in will still send, so the storage, which
    // counts each x-amz header in, arrives at another signature.
    const QString withoutEncryption = m_storage.presignV2("PUT", key, inAnHour(), kOctets,
        { { "x-amz-acl", "private" }, { "x-amz-content-maxlength", "104857600" } });
    // The link is signed for kOctets, but the upload will declare text/plain.
    QJsonObject otherType = kUploadHeaders;
    otherType.insert(QStringLiteral("Content-Type"), QStringLiteral("text/plain"));

    // For a refused upload the job reports the storage's 403 as resultCode and 200 as httpStatus.
    // The last row, refused at the download, has -1 and 403 instead.
    QTest::newRow("expired V2 upload link")
        << m_storage.presignV2("PUT", key, past, kOctets, kSignedAmzHeaders) << kUploadHeaders
        << false << 403 << 200 << "AccessDenied";
    QTest::newRow("tampered V2 signature")
        << tampered << kUploadHeaders << false << 403 << 200 << "SignatureDoesNotMatch";
    QTest::newRow("unsigned x-amz header")
        << withoutEncryption << kUploadHeaders << false << 403 << 200 << "SignatureDoesNotMatch";
    QTest::newRow("other content type")
        << good << otherType << false << 403 << 200 << "SignatureDoesNotMatch";
    // Signed two hours ago for 60 seconds, so it ran out 7140 seconds before now.
    QTest::newRow("expired V4 upload link")
        << m_storage.presignV4("PUT", key, QDateTime::currentDateTimeUtc().addSecs(-7200), 60)
        << kUploadHeaders << false << 403 << 200 << "AccessDenied";
    // The upload link is good here, so the job gets through its commit and fails only when it
    // fetches the result.
    QTest::newRow("expired result link")
        << good << kUploadHeaders << true << -1 << 403 << "AccessDenied";
}

void S3InteropTest::refusedByStorage()
{
    QFETCH(QString, uploadUrl);
    QFETCH(QJsonObject, headers);
    QFETCH(bool, resultLinkExpired);
    QFETCH(int, resultCode);
    QFETCH(int, httpStatus);
    QFETCH(QString, storageCode);

    // Each row overwrites this object with the same bytes. It has to exist, so that the expiry is
    // the only reason to refuse the download.
    const QString resultKey = QStringLiteral("results/refused");
    QVERIFY(putObject(resultKey, "result"));
    m_cloud->override(ScriptedCloud::Link, linkReply(uploadUrl, headers));
    m_cloud->override(ScriptedCloud::Query,
        resultReply(m_storage.presignV2("GET", resultKey,
            resultLinkExpired ? QDateTime::currentSecsSinceEpoch() - 60 : inAnHour())));

    ReceiverRecorder recorder;
    QVERIFY(runJob(QStringLiteral("doc.docx"), patternBytes(4096, 7), &recorder));
    QCOMPARE(recorder.terminalCount(), 1);
    // Checked before first() below: the recorder keeps a record for an error, but none for
    // cancelFinished.
    QCOMPARE(recorder.lastEvent(), QStringLiteral("error"));
    const ST_ReplayData record = recorder.records.first();
    QCOMPARE(record.resultCode, resultCode);
    QCOMPARE(record.httpStatus, httpStatus);
    // A refusal is a complete HTTP exchange, so it must not show up as a network error.
    QCOMPARE(record.networkError, 0);
    // The storage's own error code has to reach the host within the message, since several rows
    // share the same numbers.
    QVERIFY2(record.message.contains(storageCode), qPrintable(record.message));
    // A refused upload leaves the job before its commit.
    QCOMPARE(m_cloud->count(ScriptedCloud::Commit), resultLinkExpired ? 1 : 0);
}

QTEST_GUILESS_MAIN(S3InteropTest)
#include "tst_s3interop.moc"
