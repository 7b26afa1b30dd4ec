// Inputs too large for memory, run under an address-space limit as a 32-bit host has it
// (`make test-large`: the i386 build under `ulimit -v 2097152`). Each row is one job whose input
// or reply is far larger than real ones; each must end in exactly one terminal call with the
// row's result code, or in a start that returns false, and never in an abort of the process.
// The cloud is tavi_bigcloud, the scripted cloud in a process of its own that streams the huge
// bodies it serves.

#include "common/filelist.h"
#include "common/itaviservice.h"
#include "common/st_replaydata.h"
#include "entry/mavcreateserviceinstance.h"
#include "fixtures/receiverrecorder.h"
#include "fixtures/scriptedcloud.h"
#include "fixtures/waitfor.h"

#include <kcommonsettings.h>

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

constexpr qint64 kMiB = qint64(1) << 20;
constexpr int kWaitMs = 240000;

class BigCloud
{
public:
    ~BigCloud()
    {
        process.kill();
        process.waitForFinished(10000);
    }
    bool start(const QString& mode)
    {
        const QString program
            = QDir(qEnvironmentVariable("TAVI_BIN_DIR")).filePath(QStringLiteral("tavi_bigcloud"));
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(program, { mode });
        if (!process.waitForStarted(10000) || !process.waitForReadyRead(10000))
            return false;
        const QByteArray line = process.readLine().trimmed();
        if (!line.startsWith("port "))
            return false;
        origin = QStringLiteral("http://127.0.0.1:") + QString::fromLatin1(line.mid(5));
        return true;
    }
    QProcess process;
    QString origin;
};

} // namespace

class TestLarge : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void largeInput_data();
    void largeInput();
};

void TestLarge::initTestCase()
{
    qRegisterMetaType<ST_ReplayData>("ST_ReplayData");
    registerFileListMetaTypes();
    QVERIFY2(!qEnvironmentVariable("XDG_CONFIG_HOME").isEmpty(),
        "the test runs with its own XDG_CONFIG_HOME");
}

void TestLarge::largeInput_data()
{
    QTest::addColumn<QString>("service"); // "TaviService" or "ZeduService"
    QTest::addColumn<QString>("mode"); // tavi_bigcloud's
    QTest::addColumn<qint64>("inputBytes"); // the document or the picture
    QTest::addColumn<QString>("terminal"); // "error", "finished"; "refused": start is false
    QTest::addColumn<int>("resultCode");
    QTest::addColumn<QString>("messageEnd"); // how the record's message ends

    // The error's body becomes the record's message: once twice its size as UTF-16.
    QTest::newRow("700 MiB error body")
        << "TaviService"
        << "error-body" << qint64(1) << "error" << int(ResultNoResult)
        << "eeee\n[cut: the reply body has 734003200 bytes]";
    // Cut at maxReplyBytes (1 GiB), the part that arrived once went the same way. The record
    // of a failed download keeps the query's networkError; its message stays empty.
    QTest::newRow("1.5 GiB chunked result")
        << "TaviService"
        << "chunked-result" << qint64(1) << "error" << int(ResultNoResult) << "";
    QTest::newRow("1.5 GiB Content-Length result")
        << "TaviService"
        << "length-result" << qint64(1) << "error" << int(ResultNoResult) << "";
    // Parsed and serialised again, it once took several times its size.
    QTest::newRow("300 MiB query reply")
        << "TaviService"
        << "huge-query" << qint64(1) << "error" << int(ResultBadPayload) << "";
    // Read whole into memory by start, which once threw out of start into the host. The host
    // holds 700 MiB of its own, as a busy one does, so that the picture cannot fit beside it.
    QTest::newRow("1.5 GiB picture beside 700 MiB of the host's")
        << "ZeduService"
        << "normal" << 1536 * kMiB << "refused" << 0 << "";
    // The host's own 1.5 GiB buffer: uploaded without a copy, or it would not fit twice.
    QTest::newRow("1.5 GiB document")
        << "TaviService"
        << "normal" << 1536 * kMiB << "finished" << int(ResultSuccess) << "";
}

void TestLarge::largeInput()
{
    QFETCH(QString, service);
    QFETCH(QString, mode);
    QFETCH(qint64, inputBytes);
    QFETCH(QString, terminal);
    QFETCH(int, resultCode);
    QFETCH(QString, messageEnd);

    BigCloud cloud;
    QVERIFY(cloud.start(mode));
    QVERIFY(ScriptedCloud::configureClientSettings(cloud.origin));

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    TaskParams params { QStringLiteral("large-caller"), QStringLiteral("large"),
        QStringLiteral("large-session"), {} };
    QByteArray document;
    if (service == QLatin1String("TaviService")) {
        document = QByteArray(int(inputBytes), 'd');
        params.options.insert(QStringLiteral("fileName"), QStringLiteral("large.txt"));
        params.options.insert(QStringLiteral("fileSize"), inputBytes);
        params.options.insert(QStringLiteral("fileData"), document);
        params.options.insert(QStringLiteral("transType"), 1);
        params.options.insert(QStringLiteral("isText"), true);
    } else {
        // Sparse: it takes no disk, and the temporary folder goes with the row.
        const QString picture = dir.filePath(QStringLiteral("large.png"));
        QFile file(picture);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QVERIFY(file.resize(inputBytes));
        file.close();
        const FileList files { { picture, dir.filePath(QStringLiteral("large.txt")) } };
        params.options.insert(QStringLiteral("files"), QVariant::fromValue(files));
    }

    // Reserved, not touched: the address space is what runs out in a 32-bit host.
    std::unique_ptr<char[]> ballast;
    if (terminal == QLatin1String("refused")) {
        ballast.reset(new char[700 * kMiB]);
    }

    ITaviService* created = nullptr;
    QCOMPARE(mavCreateServiceInstance(service, nullptr, &created), 0);
    const std::unique_ptr<ITaviService> instance(created);
    ReceiverRecorder recorder;
    instance->setReceiver(&recorder);

    const bool started = instance->start(params);
    if (terminal == QLatin1String("refused")) {
        QVERIFY(!started);
        QCoreApplication::processEvents();
        QCOMPARE(recorder.terminalCount(), 0);
        QVERIFY(!instance->isRunning());
        return;
    }
    QVERIFY(started);
    WAIT_VERIFY(recorder.terminalCount() >= 1, kWaitMs);
    // One more turn of the event loop: a second terminal call would be queued by now.
    QCoreApplication::processEvents();
    QCOMPARE(recorder.terminalCount(), 1);
    QCOMPARE(recorder.lastEvent(), terminal);
    QCOMPARE(recorder.records.size(), 1);
    const ST_ReplayData record = recorder.records.first();
    QCOMPARE(record.resultCode, resultCode);
    QCOMPARE(record.message.isEmpty(), messageEnd.isEmpty());
    if (!messageEnd.isEmpty()) {
        QVERIFY2(record.message.endsWith(messageEnd), qPrintable(record.message.right(200)));
    }
    // A message is for a person: 64 KiB and a note at most.
    QVERIFY2(record.message.size() <= 64 * 1024 + 100,
        qPrintable(QString::number(record.message.size())));
    if (terminal == QLatin1String("finished")) {
        QCOMPARE(record.data.toMap().value(QStringLiteral("trans")).toByteArray(),
            ScriptedCloud::transBytes(ScriptedCloud::jobIdFor(QStringLiteral("large.txt"))));
    }
}

QTEST_GUILESS_MAIN(TestLarge)
#include "tst_large.moc"
