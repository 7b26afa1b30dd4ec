// The recognition service "ZeduService" as the host drives it: created by name, one picture or
// a batch, against a scripted picture service on loopback HTTP (exact reply shapes, faults)
// and against the cloud emulator over HTTPS with real pictures.

#include "common/filelist.h"
#include "common/itaviservice.h"
#include "common/st_replaydata.h"
#include "common/taskparams.h"
#include "entry/mavcreateserviceinstance.h"
#include "fixtures/cloudemulator.h"
#include "fixtures/queuedcallinterceptor.h"
#include "fixtures/receiverrecorder.h"
#include "fixtures/scriptedcloud.h"
#include "fixtures/waitfor.h"
#include "ocr/zeduserviceimplproxy.h"
#include "ocr/zeduserviceimplproxymgr.h"
#include "request/cloudjob.h"
#include "request/krequesttavimanager.h"

#include <kpluginssettings.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSequentialIterable>
#include <QSet>
#include <QUrlQuery>
#include <fixtures/devicenode.h>

#include <QtTest>

#include <functional>
#include <memory>

namespace {

// Upper bound for a wait, in milliseconds. The polling-wait rows of oneTerminalCall rely on it
// being shorter than their 60-second sleep_time.
const int kJobTimeoutMs = 30000;

// No endpoint: as a stage, the poll wait, where no request is held; as a fault, none.
const int kPausing = -1;
// Both constants are -1 and are told apart by the table column they stand in. Tests compare them
// with real endpoints, so no ScriptedCloud::Endpoint may have the value -1.
const int kNone = -1;

using Call = ReceiverRecorder::Call;

} // namespace

namespace {

// Creates the service by name as the host does and takes ownership of the pointer it gets back. A
// non-zero result gives null, and the pointer is then left unread.
std::unique_ptr<ITaviService> createService()
{
    ITaviService* raw = nullptr;
    const qint32 result = mavCreateServiceInstance(QStringLiteral("ZeduService"), nullptr, &raw);
    if (result != 0) {
        return nullptr;
    }
    return std::unique_ptr<ITaviService>(raw);
}

// The job most tests start from. Caller and session stay the same by default, so a second job on
// one service finds the first job's token cached; passing another sessionId forces a new token
// request. With isMergeContent true, lines come back joined by spaces, which emulatorBatchOfThree
// expects.
TaskParams jobFor(const FileList& files, const QString& sessionId = QStringLiteral("session-1"))
{
    TaskParams params;
    params.callerId = QStringLiteral("caller-id");
    params.callerTag = QStringLiteral("caller-tag");
    params.sessionId = sessionId;
    params.options.insert(QStringLiteral("files"), QVariant::fromValue(files));
    params.options.insert(QStringLiteral("egType"), QStringLiteral("plain"));
    params.options.insert(QStringLiteral("isMergeContent"), true);
    return params;
}

// The list inside a record's data, walked as a receiver that does not know its type would.
FileList walkedPairs(const QVariant& data)
{
    FileList pairs;
    // Data that is no list gives an empty result, so a comparison with the expected pairs fails
    // with a readable message. An element of another type would come out as a pair of empty
    // strings.
    if (!data.canConvert<QVariantList>()) {
        return pairs;
    }
    const QSequentialIterable iterable = data.value<QSequentialIterable>();
    for (const QVariant& item : iterable) {
        pairs.append(item.value<FilePair>());
    }
    return pairs;
}

QByteArray fileBytes(const QString& path)
{
    QFile file(path);
    // A missing file and an empty one both give empty bytes. Tests that must tell them apart ask
    // QFile::exists as well.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QByteArray jobIdOf(const RecordedRequest& request)
{
    return QUrlQuery(QString::fromUtf8(request.rawQuery))
        .queryItemValue(QStringLiteral("job_id"))
        .toUtf8();
}

// Starts the job on the service (the facade, or the batch manager it forwards to) and waits
// for its first terminal call.
template <typename Service>
bool runToEnd(Service& service, const TaskParams& params, ReceiverRecorder& recorder)
{
    // The recorder asks this during a callback, which lets a recorded call tell whether the
    // service still counted as running at that moment. The lambda holds the service by reference,
    // so the recorder must not use it once the service is gone.
    recorder.running = [&service] { return service.isRunning(); };
    // The receiver is set before the start so that the first progress cannot be missed. It
    // replaces an earlier receiver, which is how one service serves several recorders in turn.
    service.setReceiver(&recorder);
    // False means either a refused start or a timeout. Tests that expect a refusal call start
    // themselves instead.
    if (!service.start(params)) {
        return false;
    }
    return waitFor([&recorder] { return recorder.terminalCount() > 0; }, kJobTimeoutMs);
}

// Once a job has ended (or never started) the library has nothing in flight and nothing
// scheduled: whatever it still owes a receiver is already posted, at most two queued hops away
// (proxy to manager to host). Delivering that shows anything that would follow, without a clock.
void settle()
{
    // One round more than the two hops, for a call posted during the last of them. Only events
    // already posted are delivered: no time is waited for, so a reply still on the network is not
    // covered.
    for (int hop = 0; hop < 3; ++hop) {
        QCoreApplication::sendPostedEvents();
    }
}

// Labels the body as JSON whatever it holds. pictureFailures corrects the content type for its
// plain-text bodies.
ScriptedReply jsonReply(const QByteArray& body, int status = 200)
{
    return ScriptedReply::json(body, status);
}

ScriptedReply stalled()
{
    // The cloud has the request on record but sends no reply, which freezes the job in one known
    // stage until the test acts. Waiting for the request count of that endpoint is then enough to
    // know where the job stands.
    ScriptedReply reply;
    reply.action = ScriptedReply::Stall;
    return reply;
}

} // namespace

// QTest keeps column values in QVariant, so the types used as columns have to be registered as
// metatypes before addColumn and QFETCH can handle them.
Q_DECLARE_METATYPE(QList<int>)
Q_DECLARE_METATYPE(std::optional<qint64>)

class tst_Ocr : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void createdByNameIgnoringParent();
    void singlePicture_data();
    void singlePicture();
    void batchRunsPicturesInOrder();
    void batchProgress_data();
    void batchProgress();
    void batchOutcome_data();
    void batchOutcome();
    void batchPassesOverPictureItCannotRead_data();
    void batchPassesOverPictureItCannotRead();
    void tokenReusedAcrossPicturesAndJobs();
    void pictureFailures_data();
    void pictureFailures();
    void unreadablePictureWithCachedToken();
    void foreignOrMalformedReplies_data();
    void foreignOrMalformedReplies();
    void proxyRecognisesOnlyTheFirstPair();
    void startRefused_data();
    void startRefused();
    void cancelWithoutJob();
    void cancelInFlight_data();
    void cancelInFlight();
    void cancelDuringPolling();
    void cancelDuringSecondOfThree();
    void startWhileBatchRuns();
    void callWhilePictureEndIsQueued_data();
    void callWhilePictureEndIsQueued();
    void oneTerminalCall_data();
    void oneTerminalCall();
    void startFromTerminalCallback();
    void polling_data();
    void polling();
    void repollNotSent();
    void replyAfterCancelIsIgnored();
    void destroyedWhileRunning();
    void batchWithoutReceiver();
    void emulatorBatchOfThree();
    void emulatorRecognisesOnePicture_data();
    void emulatorRecognisesOnePicture();
    void cleanupTestCase();

private:
    // Writes a picture file whose bytes tell the pictures apart, registered with the cloud.
    FilePair addPicture(const QString& text, const QString& output = QString());

    // Started by the first test that needs it, kept for the others.
    bool startEmulator();
    static QString fixturePicture(const QString& name);
    // True the first time a picture goes to this emulator, which keeps what it stored.
    bool storeOnEmulator(const QString& picture);

    std::unique_ptr<CloudEmulator> emulator;
    // MD5 sums of the pictures already sent, valid for the running emulator alone. startEmulator
    // empties the set whenever it launches a new one, or the expected progress would lack the
    // upload.
    QSet<QByteArray> storedPictures;
    std::unique_ptr<ScriptedCloud> cloud;
};

void tst_Ocr::init()
{
    // Runs before each data row as well, so picture indices, job ids and token numbers start over:
    // a row's first picture is file-0 and job-0. The emulator tests get a cloud too, but use
    // nothing of it except filePath.
    cloud = std::make_unique<ScriptedCloud>();
    QVERIFY(cloud->start());
}

void tst_Ocr::cleanup()
{
    // By now the test's locals, its service among them, have been destroyed, even when a check
    // returned early. The cloud therefore outlives every job that talks to it.
    cloud.reset();
}

FilePair tst_Ocr::addPicture(const QString& text, const QString& output)
{
    // Pictures get their index in call order, so the first call in a test is the one that traces
    // and faults name 0. The text is what the cloud will answer for it, not what the file
    // contains. Without an output argument the cloud's own choice of output path stays.
    FilePair pair = cloud->writePicture(text);
    if (!output.isEmpty()) {
        pair.second = output;
    }
    return pair;
}

void tst_Ocr::createdByNameIgnoringParent()
{
    auto parent = std::make_unique<QObject>();
    ITaviService* raw = nullptr;
    QCOMPARE(mavCreateServiceInstance(QStringLiteral("ZeduService"), parent.get(), &raw), 0);
    QVERIFY(raw);
    std::unique_ptr<ITaviService> service(raw);
    // The host owns the service through the interface: the parent's end leaves it alive.
    parent.reset();
    // The service has to be alive and idle here, and able to run a whole job, although the object
    // passed as its parent is gone. Were it a child of that object, this call would use freed
    // memory and the unique_ptr would delete it twice.
    QVERIFY(!service->isRunning());
    ReceiverRecorder recorder;
    service->setReceiver(&recorder);
    const FilePair pair = addPicture(QStringLiteral("still works"));
    QVERIFY(runToEnd(*service, jobFor({ pair }), recorder));
    QCOMPARE(recorder.calls.last().name, QStringLiteral("finished"));
    QCOMPARE(fileBytes(pair.second), QByteArray("still works"));

    // Two services are independent: each runs its own job at the same time.
    auto other = createService();
    QVERIFY(other);
    const FilePair mine = addPicture(QStringLiteral("mine"));
    const FilePair theirs = addPicture(QStringLiteral("theirs"));
    ReceiverRecorder first;
    ReceiverRecorder second;
    service->setReceiver(&first);
    other->setReceiver(&second);
    // Both jobs are started before either gets the chance to end, so they overlap. Each record
    // must then name its own pair alone, which shows that receivers, file lists and outputs are
    // not shared between instances.
    QVERIFY(service->start(jobFor({ mine })));
    QVERIFY(other->start(jobFor({ theirs })));
    WAIT_VERIFY(first.terminalCount() == 1 && second.terminalCount() == 1, kJobTimeoutMs);
    QCOMPARE(first.calls.last().name, QStringLiteral("finished"));
    QCOMPARE(second.calls.last().name, QStringLiteral("finished"));
    QCOMPARE(walkedPairs(first.calls.last().record.data), FileList { mine });
    QCOMPARE(walkedPairs(second.calls.last().record.data), FileList { theirs });
    QCOMPARE(fileBytes(mine.second), QByteArray("mine"));
    QCOMPARE(fileBytes(theirs.second), QByteArray("theirs"));
}

void tst_Ocr::singlePicture_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("ascii") << QStringLiteral("The quick brown fox\njumps over 13 lazy dogs.");
    // Characters of two and three UTF-8 bytes: the output must equal toUtf8 byte for byte, so a
    // conversion through a local 8-bit codec would show.
    QTest::newRow("non-ascii") << QStringLiteral("Grüße aus Köln — naïve café, 東京, ✓");
    QTest::newRow("empty") << QString();
}

void tst_Ocr::singlePicture()
{
    QFETCH(QString, text);
    const FilePair pair = addPicture(text);
    const FileList files { pair };
    // Two intermediate steps make three queries: 20, 70, and then 100 with the text.
    cloud->setPolling({ 20, 70 });

    auto service = createService();
    QVERIFY(service);
    QVERIFY(!service->isRunning());
    ReceiverRecorder recorder;
    QVERIFY(runToEnd(*service, jobFor(files), recorder));

    // 5 follows the token, 10 the upload link, 30 the upload and 40 the commit; 20, 70 and 100 are
    // the service's own values. They are passed on as they come, so progress may fall, here from
    // 40 to 20.
    QCOMPARE(recorder.progress, (QList<int> { 5, 10, 30, 40, 20, 70, 100 }));
    QCOMPARE(recorder.terminalCount(), 1);
    // Taking the last call also checks the order: a progress delivered after the end would stand
    // here instead and fail the name check.
    const Call end = recorder.calls.last();
    QCOMPARE(end.name, QStringLiteral("finished"));
    QCOMPARE(end.record.resultCode, 0);
    QVERIFY(!end.serviceRunning);
    QCOMPARE(walkedPairs(end.record.data), files);
    // The query copies no request description: the record keeps the commit's.
    QVERIFY(end.record.requestInfo.value<QJsonObject>().value("url").toString().endsWith(
        "/api/v1/business/pictures/pic2txt/commit"));

    const QByteArray written = fileBytes(pair.second);
    QCOMPARE(written, text.toUtf8());
    // A byte order mark at the start would already be unwanted output; this check names that case
    // apart from a wrong text.
    QVERIFY(!written.startsWith("\xEF\xBB\xBF"));

    // The picture went up whole, and the job description reached the commit.
    const QList<RecordedRequest> puts = cloud->requests(ScriptedCloud::Put);
    QCOMPARE(puts.size(), 1);
    QCOMPARE(puts.first().body, fileBytes(pair.first));
    const QJsonObject commit
        = QJsonDocument::fromJson(cloud->requests(ScriptedCloud::Commit).first().body).object();
    // The option names change on the way: egType is sent as eg_type and isMergeContent as
    // is_merge_content, both under ext_info, while the file id comes from the upload-link reply.
    QCOMPARE(
        commit.value("ext_info").toObject().value("eg_type").toString(), QStringLiteral("plain"));
    QCOMPARE(commit.value("ext_info").toObject().value("is_merge_content").toBool(), true);
    QCOMPARE(commit.value("files").toArray().at(0).toObject().value("file_id").toString(),
        QStringLiteral("file-0"));
    QVERIFY(!service->isRunning());
}

void tst_Ocr::batchRunsPicturesInOrder()
{
    const FileList files { addPicture(QStringLiteral("first text")),
        addPicture(QStringLiteral("second text")), addPicture(QStringLiteral("third text")) };
    // One step of 50 means two queries a picture, which accounts for the doubled query entries in
    // the trace: one token and three times five requests, 16 in all.
    cloud->setPolling({ 50 });
    auto service = createService();
    ReceiverRecorder recorder;
    QVERIFY(runToEnd(*service, jobFor(files), recorder));
    settle();

    // Strictly one picture after the other, in list order, with one token for all.
    QCOMPARE(cloud->trace(),
        (QStringList { "token", "upload-link:0", "put:0", "commit:0", "query:0", "query:0",
            "upload-link:1", "put:1", "commit:1", "query:1", "query:1", "upload-link:2", "put:2",
            "commit:2", "query:2", "query:2" }));
    const QList<RecordedRequest> puts = cloud->requests(ScriptedCloud::Put);
    QCOMPARE(puts.size(), 3);
    for (int i = 0; i < 3; ++i) {
        // Each picture file has its own bytes, so equal bodies prove that upload i carried picture
        // i and not a neighbour's content.
        QCOMPARE(puts.at(i).body, fileBytes(files.at(i).first));
    }
    QCOMPARE(fileBytes(files.at(0).second), QByteArray("first text"));
    QCOMPARE(fileBytes(files.at(1).second), QByteArray("second text"));
    QCOMPARE(fileBytes(files.at(2).second), QByteArray("third text"));

    QCOMPARE(recorder.terminalCount(), 1);
    QCOMPARE(recorder.calls.last().name, QStringLiteral("finished"));
    QCOMPARE(recorder.calls.last().record.resultCode, 0);
    QCOMPARE(walkedPairs(recorder.calls.last().record.data), files);
    QVERIFY(!recorder.calls.last().serviceRunning);
    QCOMPARE(recorder.progress.last(), 100);
}

void tst_Ocr::batchProgress_data()
{
    QTest::addColumn<int>("pictures");
    QTest::addColumn<int>("failing"); // picture whose query reports an error, -1 for none
    QTest::addColumn<QList<int>>("expected");
    QTest::addColumn<QString>("terminal");

    // Each picture reports 10, 30, 40, then the service's 50 and 100; the first also reports
    // 5 for the token, which the later ones reuse.
    QTest::newRow("four pictures") << 4 << -1
                                   << QList<int> { 1, 3, 8, 10, 13, 25, 28, 33, 35, 38, 50, 53, 58,
                                          60, 63, 75, 78, 83, 85, 88, 100 }
                                   << "finished";
    // The failed picture is not counted while the second one runs, so the values fall back: 10 / 3
    // gives 3 again, and 50 / 3 gives 17. At the second picture's 100 both count, 200 / 3 = 67,
    // and the third goes on from there with 210 / 3 = 70.
    QTest::newRow("three pictures, the first failing at 40")
        << 3 << 0 << QList<int> { 2, 3, 10, 13, 3, 10, 13, 17, 67, 70, 77, 80, 83, 100 }
        << "finished";
    QTest::newRow("two pictures") << 2 << -1
                                  << QList<int> { 3, 5, 15, 20, 25, 50, 55, 65, 70, 75, 100 }
                                  << "finished";
    // The last picture stops after its 40, which is 140 / 2 = 70. Neither its 50 nor a closing 100
    // follows, and the batch ends with the error instead.
    QTest::newRow("two pictures, the last failing at 40")
        << 2 << 1 << QList<int> { 3, 5, 15, 20, 25, 50, 55, 65, 70 } << "error";
}

void tst_Ocr::batchProgress()
{
    QFETCH(int, pictures);
    QFETCH(int, failing);
    QFETCH(QList<int>, expected);
    QFETCH(QString, terminal);

    FileList files;
    for (int i = 0; i < pictures; ++i) {
        files.append(addPicture(QStringLiteral("text %1").arg(i)));
    }
    cloud->setPolling({ 50 });
    // The envelope says code 0, so the request itself succeeded; the err_code inside data is what
    // fails the picture. The progress 0 beside it must not reach the host, which is why no extra
    // value appears in the expected lists.
    cloud->setFault([failing](ScriptedCloud::Endpoint endpoint, int picture,
                        int) -> std::optional<ScriptedReply> {
        if (endpoint == ScriptedCloud::Query && picture == failing) {
            return jsonReply(R"({"code":0,"data":{"progress":0,"err_code":7}})");
        }
        return std::nullopt;
    });
    auto service = createService();
    ReceiverRecorder recorder;
    QVERIFY(runToEnd(*service, jobFor(files), recorder));
    settle();

    QCOMPARE(recorder.progress, expected);
    QCOMPARE(recorder.terminalCount(), 1);
    QCOMPARE(recorder.calls.last().name, terminal);
}

void tst_Ocr::batchOutcome_data()
{
    QTest::addColumn<int>("failing");
    QTest::addColumn<QString>("terminal");
    QTest::addColumn<int>("resultCode");

    // The last picture decides how the batch ends. An earlier failure is passed over and leaves
    // finished with code 0, so the host learns of it from the missing output file alone; a failure
    // of the last one is reported with its own code.
    QTest::newRow("none fails") << -1 << "finished" << 0;
    QTest::newRow("first fails") << 0 << "finished" << 0;
    QTest::newRow("second fails") << 1 << "finished" << 0;
    QTest::newRow("third fails") << 2 << "error" << 1002;
}

void tst_Ocr::batchOutcome()
{
    QFETCH(int, failing);
    QFETCH(QString, terminal);
    QFETCH(int, resultCode);

    const FileList files { addPicture(QStringLiteral("alpha")), addPicture(QStringLiteral("beta")),
        addPicture(QStringLiteral("gamma")) };
    // The failing picture's commit is refused by the service with its own code.
    cloud->setFault([failing](ScriptedCloud::Endpoint endpoint, int picture,
                        int) -> std::optional<ScriptedReply> {
        if (endpoint == ScriptedCloud::Commit && picture == failing) {
            return jsonReply(R"({"code":1002,"msg":"picture too small"})");
        }
        return std::nullopt;
    });
    auto service = createService();
    ReceiverRecorder recorder;
    QVERIFY(runToEnd(*service, jobFor(files), recorder));
    settle();

    QCOMPARE(recorder.terminalCount(), 1);
    const Call end = recorder.calls.last();
    QCOMPARE(end.name, terminal);
    QCOMPARE(end.record.resultCode, resultCode);
    if (resultCode != 0) {
        QCOMPARE(end.record.message, QStringLiteral("picture too small"));
    }
    // The record lists all pairs of the job, the failing one included, whether the batch ends in
    // finished or in error.
    QCOMPARE(walkedPairs(end.record.data), files);
    QVERIFY(!end.serviceRunning);
    const QList<QByteArray> texts { "alpha", "beta", "gamma" };
    for (int i = 0; i < 3; ++i) {
        // A failed picture leaves no output file, not even an empty one, and the pictures around
        // it are written as usual.
        QCOMPARE(QFile::exists(files.at(i).second), i != failing);
        if (i != failing) {
            QCOMPARE(fileBytes(files.at(i).second), texts.at(i));
        }
    }
    // Every picture was tried, the failing one included.
    QCOMPARE(cloud->count(ScriptedCloud::Commit), 3);
}

void tst_Ocr::batchPassesOverPictureItCannotRead_data()
{
    QTest::addColumn<QString>("layout"); // a picture a letter: r readable, m missing
    QTest::addColumn<QString>("terminal");

    // After the first picture the token is cached for this caller, so a missing picture's
    // upload link is refused at once and its job never starts; the first picture fetches the
    // token and fails after it. Either way the batch goes on past it.
    QTest::newRow("middle picture missing") << "rmr"
                                            << "finished";
    // The one layout in which the missing picture starts with no token cached. It gets as far as
    // the token request and fails afterwards, while the missing pictures of the other rows are
    // refused at their start.
    QTest::newRow("first picture missing") << "mrr"
                                           << "finished";
    QTest::newRow("last picture missing") << "rrm"
                                          << "error";
    QTest::newRow("two last pictures missing") << "rmm"
                                               << "error";
}

void tst_Ocr::batchPassesOverPictureItCannotRead()
{
    QFETCH(QString, layout);
    QFETCH(QString, terminal);

    FileList files;
    for (int i = 0; i < layout.size(); ++i) {
        if (layout.at(i) == QLatin1Char('r')) {
            files.append(addPicture(QStringLiteral("picture %1").arg(i)));
        } else {
            // A missing picture is not registered with the cloud, so it takes no index there: in
            // "rmr" the third picture is number 1 for the cloud but 2 in the list.
            files.append({ cloud->filePath(QStringLiteral("no-such-picture-%1.png").arg(i)),
                cloud->filePath(QStringLiteral("missing-%1.txt").arg(i)) });
        }
    }
    auto service = createService();
    ReceiverRecorder recorder;
    recorder.running = [&service] { return service->isRunning(); };
    QVERIFY(runToEnd(*service, jobFor(files), recorder));
    settle();

    QCOMPARE(recorder.terminalCount(), 1);
    const auto& end = recorder.calls.last();
    QCOMPARE(end.name, terminal);
    QCOMPARE(walkedPairs(end.record.data), files);
    QVERIFY(!end.serviceRunning);
    for (int i = 0; i < layout.size(); ++i) {
        if (layout.at(i) == QLatin1Char('r')) {
            QCOMPARE(fileBytes(files.at(i).second), QStringLiteral("picture %1").arg(i).toUtf8());
        } else {
            QVERIFY(!QFile::exists(files.at(i).second));
        }
    }
    // A missing picture must fail before its upload link is requested, so the number of links
    // equals the number of readable pictures: two for "rmr", one for "rmm".
    QCOMPARE(cloud->count(ScriptedCloud::Link), layout.count(QLatin1Char('r')));
    if (terminal == QLatin1String("error")) {
        // The last picture never started: the record says which one it was.
        QCOMPARE(end.record.resultCode, int(ResultForeignReply));
        QVERIFY2(end.record.message.contains(files.last().first), qPrintable(end.record.message));
    } else {
        QCOMPARE(end.record.resultCode, 0);
        // The closing 100 comes from the last picture having been recognised. It says nothing
        // about the ones passed over before it.
        QCOMPARE(recorder.progress.last(), 100);
    }
    QVERIFY(!service->isRunning());
}

void tst_Ocr::tokenReusedAcrossPicturesAndJobs()
{
    const FilePair a = addPicture(QStringLiteral("a"));
    const FilePair b = addPicture(QStringLiteral("b"));
    const FilePair c = addPicture(QStringLiteral("c"));
    auto service = createService();

    ReceiverRecorder first;
    QVERIFY(runToEnd(*service, jobFor({ a, b }), first));
    QCOMPARE(first.calls.last().name, QStringLiteral("finished"));
    QCOMPARE(cloud->count(ScriptedCloud::Token), 1);

    // Same caller and session: the cached token is reused, so the job starts at the link.
    ReceiverRecorder second;
    QVERIFY(runToEnd(*service, jobFor({ c }), second));
    QCOMPARE(second.calls.last().name, QStringLiteral("finished"));
    // 5 is reported when a token arrives, so a job that begins at 10 did without a token request.
    // The unchanged count below confirms it from the cloud's side.
    QCOMPARE(second.progress.first(), 10);
    QCOMPARE(cloud->count(ScriptedCloud::Token), 1);

    // Another session asks for a new token, sent with the new session's cookie.
    ReceiverRecorder third;
    QVERIFY(runToEnd(*service, jobFor({ a }, QStringLiteral("session-2")), third));
    QCOMPARE(third.calls.last().name, QStringLiteral("finished"));
    QCOMPARE(third.progress.first(), 5);
    const QList<RecordedRequest> tokens = cloud->requests(ScriptedCloud::Token);
    QCOMPARE(tokens.size(), 2);
    QVERIFY(tokens.last().header("Cookie").contains("session-2"));

    // Every request of the cloud's API carried the token current at its time.
    QStringList used;
    for (const RecordedRequest& request : cloud->requests()) {
        const ScriptedCloud::Endpoint endpoint = ScriptedCloud::endpointOf(request);
        // The token request comes before there is a token, and the upload goes to the storage
        // address; the remaining requests are the ones that must carry the header. With no polling
        // set, one query a picture is enough.
        if (endpoint != ScriptedCloud::Token && endpoint != ScriptedCloud::Put) {
            used.append(QString::fromUtf8(request.header("token")));
        }
    }
    QStringList expectedTokens;
    for (int i = 0; i < 12; ++i) {
        // Three requests a picture: link, commit, query; three pictures before the new session.
        expectedTokens.append(i < 9 ? QStringLiteral("tok-1") : QStringLiteral("tok-2"));
    }
    QCOMPARE(used, expectedTokens);
}

void tst_Ocr::pictureFailures_data()
{
    QTest::addColumn<int>("endpoint"); // kNone: every reply the normal one
    QTest::addColumn<QByteArray>("reply"); // empty: answer normally
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("output"); // "", "missing-folder", "full device"
    QTest::addColumn<bool>("pictureMissing");
    QTest::addColumn<QString>("terminal");
    QTest::addColumn<int>("resultCode");
    QTest::addColumn<QList<int>>("expected");

    const QString none;
    // In the rows below -1 goes with an HTTP failure, -2 with a reply or picture that lacks what
    // the next step needs, -3 with content that cannot be parsed, and -4 with an output that
    // cannot be written. Positive codes come from the service or, for the upload, from the HTTP
    // status. The progress lists end at the last step that succeeded.
    QTest::newRow("token refused at the HTTP level")
        << int(ScriptedCloud::Token) << QByteArray("token service down") << 503 << none << false
        << "error" << -1 << QList<int> {};
    QTest::newRow("token reply without token")
        << int(ScriptedCloud::Token) << QByteArray(R"({"code":0,"data":{}})") << 200 << none
        << false << "error" << -2 << QList<int> {};
    QTest::newRow("upload link: service code")
        << int(ScriptedCloud::Link) << QByteArray(R"({"code":1001,"msg":"no quota"})") << 200
        << none << false << "error" << 1001 << QList<int> { 5 };
    // Without a url there is nothing to upload: the job takes the file id and goes straight to the
    // commit. The 30 that follows an upload is therefore missing, while the job still finishes.
    QTest::newRow("upload link without url commits at once")
        << int(ScriptedCloud::Link) << QByteArray(R"({"code":0,"data":{"file_id":"file-0"}})")
        << 200 << none << false << "finished" << 0 << QList<int> { 5, 10, 40, 100 };
    QTest::newRow("upload refused by the storage")
        << int(ScriptedCloud::Put) << QByteArray("denied") << 403 << none << false << "error" << 403
        << QList<int> { 5, 10 };
    QTest::newRow("commit failed reply")
        << int(ScriptedCloud::Commit) << QByteArray("internal error") << 500 << none << false
        << "error" << -1 << QList<int> { 5, 10, 30 };
    QTest::newRow("commit reply not JSON")
        << int(ScriptedCloud::Commit) << QByteArray("<html>") << 200 << none << false << "error"
        << -3 << QList<int> { 5, 10, 30 };
    QTest::newRow("commit reply without job id")
        << int(ScriptedCloud::Commit) << QByteArray(R"({"code":0,"data":{}})") << 200 << none
        << false << "error" << -2 << QList<int> { 5, 10, 30 };
    QTest::newRow("query err_code")
        << int(ScriptedCloud::Query) << QByteArray(R"({"code":0,"data":{"err_code":5}})") << 200
        << none << false << "error" << 5 << QList<int> { 5, 10, 30, 40 };
    // The reply itself is a success, so the record keeps code 0 although the job ends in error. A
    // host must go by which callback it got, not by the code alone.
    QTest::newRow("progress 100 without files")
        << int(ScriptedCloud::Query) << QByteArray(R"({"code":0,"data":{"progress":100}})") << 200
        << none << false << "error" << 0 << QList<int> { 5, 10, 30, 40, 100 };
    QTest::newRow("empty ext_info")
        << int(ScriptedCloud::Query)
        << QByteArray(R"({"code":0,"data":{"progress":100,"files":[{"ext_info":{}}]}})") << 200
        << none << false << "error" << -3 << QList<int> { 5, 10, 30, 40, 100 };
    // The text is written after the service's 100 has been reported, so both output rows show a
    // full progress list before the error.
    QTest::newRow("output in a missing folder")
        << kNone << QByteArray() << 200 << "missing-folder" << false << "error" << -4
        << QList<int> { 5, 10, 30, 40, 100 };
    QTest::newRow("output on a full device")
        << kNone << QByteArray() << 200 << "full device" << false << "error" << -4
        << QList<int> { 5, 10, 30, 40, 100 };
    // The job gets its token and then finds that it has no picture to ask a link for. It ends
    // before the token's 5 is reported, so the list is empty.
    QTest::newRow("unreadable picture after a token request")
        << kNone << QByteArray() << 200 << none << true << "error" << -2 << QList<int> {};
}

void tst_Ocr::pictureFailures()
{
    QFETCH(int, endpoint);
    QFETCH(QByteArray, reply);
    QFETCH(int, status);
    QFETCH(QString, output);
    QFETCH(bool, pictureMissing);
    QFETCH(QString, terminal);
    QFETCH(int, resultCode);
    QFETCH(QList<int>, expected);

    QString target;
    if (output == QLatin1String("missing-folder")) {
        // Here opening the output fails. On the full device below the opening works and writing is
        // what fails, so the two rows reach the same -4 by different ways.
        target = cloud->filePath(QStringLiteral("no-such-folder/text.txt"));
    } else if (output == QLatin1String("full device")) {
        target = makeDevice(cloud->filePath(QStringLiteral("full")), 7);
        if (target.isEmpty())
            QSKIP("making a full device needs root");
    } else if (!output.isEmpty()) {
        target = output;
    }
    FilePair pair = addPicture(QStringLiteral("recognised"), target);
    // Swapped after the registration, so the cloud knows a picture that the client cannot read.
    // The output path stays the registered one.
    if (pictureMissing) {
        pair.first = cloud->filePath(QStringLiteral("no-such-picture.png"));
    }
    cloud->setFault([endpoint, reply, status](
                        ScriptedCloud::Endpoint asked, int, int) -> std::optional<ScriptedReply> {
        // Replaces each reply of the chosen endpoint, not just the first, so a repeated request
        // would fail in the same way. With kNone the comparison is never true and the cloud
        // answers normally.
        if (asked == endpoint) {
            ScriptedReply replaced = jsonReply(reply, status);
            if (!reply.startsWith('{')) {
                replaced.contentType = "text/plain";
            }
            return replaced;
        }
        return std::nullopt;
    });

    auto service = createService();
    ReceiverRecorder recorder;
    QVERIFY(runToEnd(*service, jobFor({ pair }), recorder));
    settle();

    QCOMPARE(recorder.progress, expected);
    QCOMPARE(recorder.terminalCount(), 1);
    const Call end = recorder.calls.last();
    QCOMPARE(end.name, terminal);
    QCOMPARE(end.record.resultCode, resultCode);
    QCOMPARE(walkedPairs(end.record.data), FileList { pair });
    QVERIFY(!end.serviceRunning);
    // Holds for the rows with 503, 403 and 500. The message is the reply's body unchanged, for
    // example "token service down".
    if (status != 200) {
        // A failed upload reports its status as the code and keeps httpStatus 200.
        QCOMPARE(end.record.httpStatus, endpoint == ScriptedCloud::Put ? 200 : status);
        QCOMPARE(end.record.message, QString::fromUtf8(reply));
    }
    // Rows with an output of their own are left out: a device node exists before and after the
    // job, whatever was written to it.
    if (terminal == QLatin1String("error") && output.isEmpty()) {
        QVERIFY(!QFile::exists(pair.second));
    }
    if (pictureMissing) {
        QCOMPARE(cloud->count(ScriptedCloud::Link), 0);
    }
    if (terminal == QLatin1String("finished")) {
        QCOMPARE(fileBytes(pair.second), QByteArray("recognised"));
    }
    QVERIFY(!service->isRunning());
}

void tst_Ocr::unreadablePictureWithCachedToken()
{
    const FilePair readable = addPicture(QStringLiteral("fine"));
    auto service = createService();
    ReceiverRecorder first;
    QVERIFY(runToEnd(*service, jobFor({ readable }), first));
    QCOMPARE(first.calls.last().name, QStringLiteral("finished"));
    const int requestsBefore = cloud->requests().size();

    // The token is reused, and the upload link refuses a picture of size 0 at once.
    ReceiverRecorder second;
    service->setReceiver(&second);
    const FilePair missing { cloud->filePath(QStringLiteral("gone.png")),
        cloud->filePath(QStringLiteral("gone.txt")) };
    // The refusal comes back from start itself, so no terminal call is owed and none may follow.
    // Without a cached token the same picture would be accepted and end in an error callback, as
    // pictureFailures shows.
    QVERIFY(!service->start(jobFor({ missing })));
    QVERIFY(!service->isRunning());
    settle();
    QVERIFY(second.calls.isEmpty());
    QCOMPARE(cloud->requests().size(), requestsBefore);
}

void tst_Ocr::foreignOrMalformedReplies_data()
{
    QTest::addColumn<int>("stage"); // the stalled request whose reply is forged
    QTest::addColumn<bool>("foreign");
    QTest::addColumn<int>("replyCode");
    QTest::addColumn<QVariant>("payload");
    QTest::addColumn<int>("resultCode");

    // A foreign reply carries a serial other than the one the job waits for. The job does not
    // ignore it but ends with -2, whatever the code: the failed query below also gives -2 and not
    // its own -1.
    QTest::newRow("foreign serial on the upload link")
        << int(ScriptedCloud::Link) << true << 0
        << QVariant(QByteArray(R"({"file_id":"f","url":""})")) << -2;
    QTest::newRow("foreign serial on the commit")
        << int(ScriptedCloud::Commit) << true << 0 << QVariant(QStringLiteral("job-0")) << -2;
    QTest::newRow("foreign serial on a failed query")
        << int(ScriptedCloud::Query) << true << -1 << QVariant() << -2;
    QTest::newRow("upload-link payload a JSON array")
        << int(ScriptedCloud::Link) << false << 0 << QVariant(QByteArray("[1,2]")) << -3;
    QTest::newRow("upload-link payload not JSON")
        << int(ScriptedCloud::Link) << false << 0 << QVariant(QByteArray("file_id=f")) << -3;
    QTest::newRow("query payload a JSON string")
        << int(ScriptedCloud::Query) << false << 0 << QVariant(QByteArray(R"("progress")")) << -3;
    // The forged code is a success, yet there is no job id to poll. The job ends in error and the
    // record keeps the reply's 0.
    QTest::newRow("commit success without payload")
        << int(ScriptedCloud::Commit) << false << 0 << QVariant() << 0;
}

void tst_Ocr::foreignOrMalformedReplies()
{
    QFETCH(int, stage);
    QFETCH(bool, foreign);
    QFETCH(int, replyCode);
    QFETCH(QVariant, payload);
    QFETCH(int, resultCode);

    // The proxy on its own, so the test can reach its request manager and forge the reply
    // of the request the job waits for.
    const FilePair pair = addPicture(QStringLiteral("never written"));
    cloud->setFault(
        [stage](ScriptedCloud::Endpoint endpoint, int, int) -> std::optional<ScriptedReply> {
            if (endpoint == stage) {
                return stalled();
            }
            return std::nullopt;
        });
    ZEduServiceImplProxy proxy;
    ReceiverRecorder recorder;
    recorder.running = [&proxy] { return proxy.isRunning(); };
    proxy.setReceiver(&recorder);
    QVERIFY(proxy.initialize());
    QVERIFY(proxy.start(jobFor({ pair })));
    // Once the cloud has the stalled request, the job is waiting for precisely this reply. Forging
    // one earlier would meet the job in another stage.
    QVERIFY(cloud->waitFor(ScriptedCloud::Endpoint(stage), 1));

    auto* manager = proxy.findChild<KRequestTaviManager*>();
    QVERIFY(manager);
    QVERIFY(!manager->pendingRequests().isEmpty());
    // The request sent last is the one the job is waiting on, so its serial is the one a genuine
    // reply would carry.
    const NivraSerial waiting = manager->pendingRequests().last().serial;
    ST_ReplayData forged;
    forged.resultCode = replyCode;
    forged.data = payload;
    // A default-constructed serial stands for somebody else's request. The test needs it to differ
    // from the one waited for.
    const NivraSerial serial = foreign ? NivraSerial() : waiting;
    if (stage == ScriptedCloud::Link) {
        // Emitting the manager's own signal puts the forged reply on the path a parsed network
        // reply takes, so the job's checks of serial and payload run without the HTTP layer.
        emit manager->sigUploadLinkV2(serial, forged);
    } else if (stage == ScriptedCloud::Commit) {
        emit manager->sigCommit(serial, forged);
    } else {
        emit manager->sigQuery(serial, forged);
    }

    WAIT_COMPARE(recorder.terminalCount(), 1, kJobTimeoutMs);
    const Call end = recorder.calls.last();
    QCOMPARE(end.name, QStringLiteral("error"));
    QCOMPARE(end.record.resultCode, resultCode);
    QVERIFY(!end.serviceRunning);
    QVERIFY(!QFile::exists(pair.second));
    // The job is over: the real reply, should it come, finds no job.
    emit manager->sigQuery(waiting, forged);
    settle();
    QCOMPARE(recorder.terminalCount(), 1);
}

void tst_Ocr::proxyRecognisesOnlyTheFirstPair()
{
    const FileList files { addPicture(QStringLiteral("one")), addPicture(QStringLiteral("two")),
        addPicture(QStringLiteral("three")) };
    // The proxy handles a single picture; going through the list is the work of the batch manager
    // above it. Given three pairs, it takes the first and leaves the others untouched, without an
    // error.
    ZEduServiceImplProxy proxy;
    ReceiverRecorder recorder;
    proxy.setReceiver(&recorder);
    QVERIFY(proxy.initialize());
    QVERIFY(proxy.start(jobFor(files)));
    // A second start while the job runs is refused and sends nothing.
    QVERIFY(!proxy.start(jobFor({ files.at(1) })));
    WAIT_COMPARE(recorder.terminalCount(), 1, kJobTimeoutMs);
    settle();

    QCOMPARE(recorder.calls.last().name, QStringLiteral("finished"));
    QCOMPARE(fileBytes(files.at(0).second), QByteArray("one"));
    QVERIFY(!QFile::exists(files.at(1).second));
    QVERIFY(!QFile::exists(files.at(2).second));
    QCOMPARE(cloud->count(ScriptedCloud::Link), 1);
    QCOMPARE(recorder.terminalCount(), 1);
}

void tst_Ocr::startRefused_data()
{
    QTest::addColumn<QVariant>("files");
    QTest::addColumn<QString>("callerId");

    const QString caller = QStringLiteral("caller-id");
    // An invalid QVariant makes startRefused leave the option out altogether, which is a different
    // case from the present but empty list.
    QTest::newRow("no files option") << QVariant() << caller;
    QTest::newRow("files not a list of pairs") << QVariant(QStringLiteral("a.png")) << caller;
    QTest::newRow("empty list") << QVariant::fromValue(FileList()) << caller;
    // With an empty caller id the token request cannot be sent. The refusal then comes from start
    // and not from a later callback.
    QTest::newRow("one picture, token request not sent")
        << QVariant::fromValue(FileList { { "a.png", "a.txt" } }) << QString();
    // No picture of the batch can start: nothing runs, nothing stays queued.
    QTest::newRow("batch, token request not sent")
        << QVariant::fromValue(FileList { { "a.png", "a.txt" }, { "b.png", "b.txt" } })
        << QString();
}

void tst_Ocr::startRefused()
{
    QFETCH(QVariant, files);
    QFETCH(QString, callerId);

    auto service = createService();
    ReceiverRecorder recorder;
    service->setReceiver(&recorder);
    // jobFor puts a files option in, so it has to be taken out again before the row's value, of
    // whatever type, goes in.
    TaskParams params = jobFor({});
    params.callerId = callerId;
    params.options.remove(QStringLiteral("files"));
    if (files.isValid()) {
        params.options.insert(QStringLiteral("files"), files);
    }
    QVERIFY(!service->start(params));
    QVERIFY(!service->isRunning());
    settle();
    QVERIFY(recorder.calls.isEmpty());
    QCOMPARE(cloud->requests().size(), 0);
}

void tst_Ocr::cancelWithoutJob()
{
    auto service = createService();
    ReceiverRecorder recorder;
    service->setReceiver(&recorder);
    QVERIFY(!service->isRunning());
    // A cancel with nothing to cancel is still answered, by exactly one cancelFinished. A host can
    // therefore wait for that call without first asking whether a job runs.
    service->cancel();
    WAIT_COMPARE(recorder.calls.size(), 1, kJobTimeoutMs);
    settle();
    QCOMPARE(recorder.calls.size(), 1);
    QCOMPARE(recorder.calls.first().name, QStringLiteral("cancelFinished"));
    QVERIFY(!service->isRunning());
    QCOMPARE(cloud->requests().size(), 0);
}

void tst_Ocr::cancelInFlight_data()
{
    QTest::addColumn<int>("stage"); // the request in flight at cancel
    QTest::addColumn<QByteArray>("cancelReply"); // empty: the normal one
    QTest::addColumn<QList<int>>("expected");
    QTest::addColumn<bool>("cancelRequest");

    // A cancel request needs the job id, and that arrives with the commit's reply. In the first
    // four stages the client has none, so the cancel is purely local; only a job waiting for a
    // query tells the cloud.
    QTest::newRow("awaiting token")
        << int(ScriptedCloud::Token) << QByteArray() << QList<int> {} << false;
    QTest::newRow("awaiting upload link")
        << int(ScriptedCloud::Link) << QByteArray() << QList<int> { 5 } << false;
    QTest::newRow("awaiting upload")
        << int(ScriptedCloud::Put) << QByteArray() << QList<int> { 5, 10 } << false;
    QTest::newRow("awaiting commit")
        << int(ScriptedCloud::Commit) << QByteArray() << QList<int> { 5, 10, 30 } << false;
    QTest::newRow("awaiting query")
        << int(ScriptedCloud::Query) << QByteArray() << QList<int> { 5, 10, 30, 40 } << true;
    // The cloud refusing the cancel changes nothing for the host: the job ends as cancelled, and
    // the 4004 does not turn into an error.
    QTest::newRow("awaiting query, cancel refused")
        << int(ScriptedCloud::Query) << QByteArray(R"({"code":4004,"msg":"no such job"})")
        << QList<int> { 5, 10, 30, 40 } << true;
}

void tst_Ocr::cancelInFlight()
{
    QFETCH(int, stage);
    QFETCH(QByteArray, cancelReply);
    QFETCH(QList<int>, expected);
    QFETCH(bool, cancelRequest);

    const FilePair pair = addPicture(QStringLiteral("not wanted"));
    cloud->setFault([stage, cancelReply](ScriptedCloud::Endpoint endpoint, int,
                        int) -> std::optional<ScriptedReply> {
        if (endpoint == stage) {
            return stalled();
        }
        if (endpoint == ScriptedCloud::Cancel && !cancelReply.isEmpty()) {
            return jsonReply(cancelReply);
        }
        return std::nullopt;
    });
    auto service = createService();
    ReceiverRecorder recorder;
    recorder.running = [&service] { return service->isRunning(); };
    service->setReceiver(&recorder);
    QVERIFY(service->start(jobFor({ pair })));
    QVERIFY(cloud->waitFor(ScriptedCloud::Endpoint(stage), 1));
    // The request reaching the cloud does not mean that the host has heard the progress before it.
    // Waiting for both keeps a queued value from being dropped by the cancel, which would make the
    // list vary from run to run.
    WAIT_COMPARE(recorder.progress, expected, kJobTimeoutMs);

    service->cancel();
    WAIT_COMPARE(recorder.terminalCount(), 1, kJobTimeoutMs);
    settle();
    QCOMPARE(recorder.terminalCount(), 1);
    QCOMPARE(recorder.calls.last().name, QStringLiteral("cancelFinished"));
    QVERIFY(!recorder.calls.last().serviceRunning);
    QCOMPARE(recorder.progress, expected);
    QVERIFY(!QFile::exists(pair.second));
    const QList<RecordedRequest> cancels = cloud->requests(ScriptedCloud::Cancel);
    QCOMPARE(cancels.size(), cancelRequest ? 1 : 0);
    if (cancelRequest) {
        QCOMPARE(cancels.first().method, QByteArray("DELETE"));
        QCOMPARE(jobIdOf(cancels.first()), QByteArray("job-0"));
    }
    // Nothing followed the request in flight but the cancel request, if any.
    const QString stageName = ScriptedCloud::nameOf(ScriptedCloud::Endpoint(stage));
    // The token request concerns no picture and has a bare name in the trace; the others end in
    // their index. A cancelled upload thus leaves "put:0" last, and a cancelled query "cancel:0".
    QCOMPARE(cloud->trace().last(),
        cancelRequest
            ? QStringLiteral("cancel:0")
            : stageName + (stage == ScriptedCloud::Token ? QString() : QStringLiteral(":0")));
    QCOMPARE(cloud->count(ScriptedCloud::Endpoint(stage)), 1);
}

void tst_Ocr::cancelDuringPolling()
{
    const FilePair pair = addPicture(QStringLiteral("not wanted"));
    // A one-second poll: the cancel stops its timer, so that no query can follow the cancel.
    cloud->setPolling({ 20, 60 }, 1);
    // The batch manager the service forwards to, so that the test reaches the poll timer.
    ZEduServiceImplProxyMgr service;
    // The job object is a child of the service somewhere down the tree, and findChild searches
    // recursively. The test reads its timer but leaves all control to the service.
    const CloudJob* job = service.findChild<CloudJob*>();
    QVERIFY(job);
    ReceiverRecorder recorder;
    recorder.running = [&service] { return service.isRunning(); };
    service.setReceiver(&recorder);
    QVERIFY(service.start(jobFor({ pair })));
    WAIT_COMPARE(recorder.progress, (QList<int> { 5, 10, 30, 40, 20 }), kJobTimeoutMs);
    // The 20 has been reported and the next query waits on the timer, so no request is in flight.
    // This is the one state in which a cancel has a timer to stop instead of a reply to disown.
    QVERIFY(job->isPolling());
    QCOMPARE(job->pollInterval(), 1000);

    service.cancel();
    // The timer has to be off as soon as cancel returns, before the cloud has answered. The single
    // query counted below shows that the step with 60 was never asked for.
    QVERIFY(!job->isPolling());
    QVERIFY(cloud->waitFor(ScriptedCloud::Cancel, 1));
    WAIT_COMPARE(recorder.terminalCount(), 1, kJobTimeoutMs);
    settle();
    QCOMPARE(recorder.calls.last().name, QStringLiteral("cancelFinished"));
    QCOMPARE(recorder.terminalCount(), 1);
    QCOMPARE(cloud->count(ScriptedCloud::Query), 1);
    const RecordedRequest cancel = cloud->requests(ScriptedCloud::Cancel).first();
    QCOMPARE(jobIdOf(cancel), QByteArray("job-0"));
    QCOMPARE(recorder.progress, (QList<int> { 5, 10, 30, 40, 20 }));
    QVERIFY(!job->isPolling());
    QVERIFY(!service.isRunning());
}

void tst_Ocr::cancelDuringSecondOfThree()
{
    const FileList files { addPicture(QStringLiteral("one")), addPicture(QStringLiteral("two")),
        addPicture(QStringLiteral("three")) };
    // The second picture's query holds its reply, so the cancel meets it in flight.
    cloud->setFault(
        [](ScriptedCloud::Endpoint endpoint, int picture, int) -> std::optional<ScriptedReply> {
            if (endpoint == ScriptedCloud::Query && picture == 1) {
                return stalled();
            }
            return std::nullopt;
        });
    auto service = createService();
    ReceiverRecorder recorder;
    recorder.running = [&service] { return service->isRunning(); };
    service->setReceiver(&recorder);
    QVERIFY(service->start(jobFor(files)));
    // The second query to arrive is the second picture's: the first picture needs one, as no
    // polling steps are set, and the pictures run one after the other.
    QVERIFY(cloud->waitFor(ScriptedCloud::Query, 2));
    service->cancel();
    WAIT_COMPARE(recorder.terminalCount(), 1, kJobTimeoutMs);
    settle();

    QCOMPARE(recorder.terminalCount(), 1);
    QCOMPARE(recorder.calls.last().name, QStringLiteral("cancelFinished"));
    // value(0) gives an empty request if no cancel was recorded, so the comparison fails cleanly
    // instead of reading past the list.
    QCOMPARE(jobIdOf(cloud->requests(ScriptedCloud::Cancel).value(0)), QByteArray("job-1"));
    QCOMPARE(cloud->count(ScriptedCloud::Link), 2);
    QCOMPARE(fileBytes(files.at(0).second), QByteArray("one"));
    QVERIFY(!QFile::exists(files.at(1).second));
    QVERIFY(!QFile::exists(files.at(2).second));
    // The cancel ended the batch: the third pair is dropped, and nothing runs from the
    // terminal call on.
    QVERIFY(!recorder.calls.last().serviceRunning);
    QVERIFY(!service->isRunning());

    // Lifts the stall so that the service can prove itself usable after a cancelled batch. The
    // token is still cached, so the next job starts at 10, and as the single picture of its job it
    // is not scaled.
    cloud->setFault({});
    ReceiverRecorder next;
    QVERIFY(runToEnd(*service, jobFor({ files.at(2) }), next));
    QCOMPARE(next.calls.last().name, QStringLiteral("finished"));
    QCOMPARE(next.progress, (QList<int> { 10, 30, 40, 100 }));
    QCOMPARE(fileBytes(files.at(2).second), QByteArray("three"));
    QVERIFY(!service->isRunning());
}

void tst_Ocr::startWhileBatchRuns()
{
    const FileList batch { addPicture(QStringLiteral("one")), addPicture(QStringLiteral("two")),
        addPicture(QStringLiteral("three")) };
    const FileList other { addPicture(QStringLiteral("four")), addPicture(QStringLiteral("five")) };
    auto service = createService();
    ReceiverRecorder recorder;
    recorder.running = [&service] { return service->isRunning(); };
    service->setReceiver(&recorder);
    QVERIFY(service->start(jobFor(batch)));
    // The refusal must come while the first job is barely under way, and it must not replace the
    // stored pairs or the queue: the link count of 3, not 5, and the record's own pairs show that
    // below.
    QVERIFY(!service->start(jobFor(other)));
    QVERIFY(service->isRunning());

    WAIT_COMPARE(recorder.terminalCount(), 1, kJobTimeoutMs);
    settle();
    // The refused start changed nothing: the batch ran whole, and its record names its own
    // pairs.
    QCOMPARE(recorder.terminalCount(), 1);
    QCOMPARE(recorder.calls.last().name, QStringLiteral("finished"));
    QCOMPARE(walkedPairs(recorder.calls.last().record.data), batch);
    QCOMPARE(fileBytes(batch.at(0).second), QByteArray("one"));
    QCOMPARE(fileBytes(batch.at(1).second), QByteArray("two"));
    QCOMPARE(fileBytes(batch.at(2).second), QByteArray("three"));
    for (const FilePair& pair : other) {
        QVERIFY(!QFile::exists(pair.second));
    }
    QCOMPARE(cloud->count(ScriptedCloud::Link), 3);
    QCOMPARE(recorder.progress.last(), 100);
    QVERIFY(!service->isRunning());
}

void tst_Ocr::callWhilePictureEndIsQueued_data()
{
    QTest::addColumn<int>("pictures");
    QTest::addColumn<QString>("call"); // "cancel", "second cancel" or "start"
    QTest::addColumn<QString>("terminal");
    QTest::addColumn<QList<int>>("expectedProgress");

    // The proxy's sixth notification is the first picture's end: 5, 10, 30, 40, 100, end. By
    // then the manager has posted the batch's progress for that 100; a cancel drops it at
    // delivery, since the host hears no progress once its cancel has returned.
    QTest::newRow("cancel between the first and second of two pictures")
        << 2 << QStringLiteral("cancel") << QStringLiteral("cancelFinished")
        << QList<int> { 3, 5, 15, 20 };
    QTest::newRow("second cancel between the first and second of two pictures")
        << 2 << QStringLiteral("second cancel") << QStringLiteral("cancelFinished")
        << QList<int> { 3, 5, 15, 20 };
    QTest::newRow("cancel after the only picture ended")
        << 1 << QStringLiteral("cancel") << QStringLiteral("cancelFinished")
        << QList<int> { 5, 10, 30, 40 };
    // The batch has not posted its end yet: the start is refused as while running, and the
    // batch goes on whole.
    QTest::newRow("start after the only picture ended")
        << 1 << QStringLiteral("start") << QStringLiteral("finished")
        << QList<int> { 5, 10, 30, 40, 100 };
    // No polling steps are set, so the second picture adds 55, 65, 70 and 100 to the 50 of the
    // first. The refused start leaves no mark in the list.
    QTest::newRow("start between the first and second of two pictures")
        << 2 << QStringLiteral("start") << QStringLiteral("finished")
        << QList<int> { 3, 5, 15, 20, 50, 55, 65, 70, 100 };
}

void tst_Ocr::callWhilePictureEndIsQueued()
{
    QFETCH(int, pictures);
    QFETCH(QString, call);
    QFETCH(QString, terminal);
    QFETCH(QList<int>, expectedProgress);

    FileList batch;
    for (int i = 0; i < pictures; ++i) {
        batch.append(addPicture(QStringLiteral("batch %1").arg(i)));
    }
    const FileList other { addPicture(QStringLiteral("other")) };
    ZEduServiceImplProxyMgr manager;
    ReceiverRecorder recorder;
    recorder.running = [&manager] { return manager.isRunning(); };
    manager.setReceiver(&recorder);

    bool acted = false;
    // Starts out true so that the check for a refused start can pass only if the action really ran
    // and got false back.
    bool startedInside = true;
    QueuedCallInterceptor interceptor;
    // The filter counts the calls queued to the manager and acts as the sixth is about to be
    // delivered. At that moment the picture has ended for the proxy, while the manager does not
    // know it yet.
    interceptor.actAt = 6;
    interceptor.action = [&] {
        acted = true;
        if (call == QLatin1String("cancel")) {
            manager.cancel();
        } else if (call == QLatin1String("second cancel")) {
            manager.cancel();
            manager.cancel();
        } else {
            startedInside = manager.start(jobFor(other));
        }
    };
    // Installed before the start, since the count has to include the very first notification.
    manager.installEventFilter(&interceptor);
    QVERIFY(manager.start(jobFor(batch)));
    WAIT_COMPARE(recorder.terminalCount(), 1, kJobTimeoutMs);
    QVERIFY(acted);
    // Nothing is in flight any more; flushing posted calls shows whatever else would come.
    QCoreApplication::processEvents();

    QCOMPARE(recorder.terminalCount(), 1);
    QCOMPARE(recorder.terminals().first().name, terminal);
    QCOMPARE(recorder.progress, expectedProgress);
    // Inside its terminal call the service runs nothing, and a start would be accepted.
    QVERIFY(!recorder.terminals().first().serviceRunning);
    // The only job the cloud ever had is already complete when the cancel comes, so there is
    // nothing to cancel there and no request may be sent.
    QCOMPARE(cloud->count(ScriptedCloud::Cancel), 0);
    // The text was written before the end was queued. A cancel at this point keeps the finished
    // output and stops what would have come next.
    QCOMPARE(fileBytes(batch.first().second), QByteArray("batch 0"));
    QVERIFY(!QFile::exists(other.first().second));
    if (call == QLatin1String("start")) {
        QVERIFY(!startedInside);
        QCOMPARE(walkedPairs(recorder.terminals().first().record.data), batch);
        for (const FilePair& pair : batch) {
            QVERIFY(QFile::exists(pair.second));
        }
        QCOMPARE(cloud->count(ScriptedCloud::Link), pictures);
    } else {
        // Only the first picture was ever sent, and it was recognised before the call.
        QCOMPARE(cloud->count(ScriptedCloud::Link), 1);
        for (const FilePair& pair : batch.mid(1)) {
            QVERIFY(!QFile::exists(pair.second));
        }
    }
    QVERIFY(!manager.isRunning());

    // The next start runs normally.
    manager.removeEventFilter(&interceptor);
    // Drops the first job's calls, so the waits and checks below count from zero for the second
    // one.
    recorder.clear();
    QVERIFY(manager.start(jobFor(other)));
    WAIT_COMPARE(recorder.terminalCount(), 1, kJobTimeoutMs);
    QCOMPARE(recorder.terminals().first().name, QStringLiteral("finished"));
    QCOMPARE(walkedPairs(recorder.terminals().first().record.data), other);
    QCOMPARE(fileBytes(other.first().second), QByteArray("other"));
    QVERIFY(!manager.isRunning());
}

void tst_Ocr::oneTerminalCall_data()
{
    QTest::addColumn<int>("stage"); // the request held; kPausing: the polling wait
    QTest::addColumn<int>("entering"); // the progress that entered the state; -1: none
    QTest::addColumn<QString>("event");
    QTest::addColumn<QStringList>("terminals"); // in order; a second one is a restarted job's

    struct State
    {
        const char* name;
        int stage;
        int entering;
    };
    // Each state is named by the request that is held and by the progress reported just before it.
    // No progress comes before the token, so that state has none to react to.
    const State states[] = {
        { "waiting for the token", ScriptedCloud::Token, -1 },
        { "waiting for the upload link", ScriptedCloud::Link, 5 },
        { "waiting for the upload", ScriptedCloud::Put, 10 },
        { "waiting for the commit", ScriptedCloud::Commit, 30 },
        { "waiting for a query", ScriptedCloud::Query, 40 },
        { "in the polling wait", kPausing, 20 },
    };
    const QString cancelled = QStringLiteral("cancelFinished");
    const QString finished = QStringLiteral("finished");
    const QString error = QStringLiteral("error");
    for (const State& state : states) {
        auto row = [&](const char* event, const QStringList& terminals) {
            QTest::addRow("%s, %s", state.name, event)
                << state.stage << state.entering << QString(event) << terminals;
        };
        const bool polling = state.stage == kPausing;
        // The polling wait has no request whose reply could be sent or fail. What ends it is the
        // timer, so that row takes the place of the reply rows.
        row(polling ? "timer" : "reply", { finished });
        if (!polling) {
            row("failed reply", { error });
            row("failed reply, restart from onError", { error, finished });
        }
        row("cancel", { cancelled });
        // The batch is cancelling until the proxy's answer has reached it, also when the
        // proxy ended at once: the second cancel is absorbed.
        row("second cancel", { cancelled });
        // Cancelling from inside onProgress calls back into the service while it is still
        // delivering. It needs a progress that marks the state, which the token state lacks.
        if (state.entering >= 0) {
            row("cancel from onProgress", { cancelled });
        }
        // A deleted service owes no terminal call, so the expected list is empty.
        row("delete", {});
        row("cancel, restart from onCancelFinished", { cancelled, finished });
    }
}

void tst_Ocr::oneTerminalCall()
{
    QFETCH(int, stage);
    QFETCH(int, entering);
    QFETCH(QString, event);
    QFETCH(QStringList, terminals);

    const FilePair pair = addPicture(QStringLiteral("first"));
    const FilePair next = addPicture(QStringLiteral("next"));
    // The first request of the stage, the first picture's, fails or waits at the cloud.
    const bool failing = event.startsWith(QLatin1String("failed reply"));
    if (failing) {
        cloud->override(
            ScriptedCloud::Endpoint(stage), jsonReply("{\"code\":77,\"msg\":\"refused\"}", 500));
    } else if (stage != kPausing) {
        cloud->hold(ScriptedCloud::Endpoint(stage));
    } else {
        // For the other events the wait is 60 seconds, longer than the test's timeout, so that the
        // timer cannot end the state by itself. The timer row uses 0 and lets it run out at once.
        cloud->setPolling({ 20 }, event == QLatin1String("timer") ? 0 : 60);
    }

    auto manager = std::make_unique<ZEduServiceImplProxyMgr>();
    ReceiverRecorder recorder;
    manager->setReceiver(&recorder);
    const bool restart = event.contains(QLatin1String("restart"));
    bool restarted = false;
    int progressAtCancel = -1;
    // The recorder has logged the call before it runs the reaction: the counts read here include
    // the current call, and the first terminal call is recognised by a count of 1.
    recorder.reaction = [&](const Call& call) {
        if (call.name == QLatin1String("progress")) {
            // progressAtCancel doubles as a flag: once set, a later progress of the same value
            // does not cancel a second time.
            if (event == QLatin1String("cancel from onProgress") && progressAtCancel < 0
                && call.progress == entering) {
                progressAtCancel = recorder.progress.size();
                manager->cancel();
            }
            return;
        }
        // The count limits this to the first terminal call. Without it the second job's end would
        // start a third, and so on.
        if (restart && recorder.terminalCount() == 1) {
            // Clears the first job's steps, so the new job gets 100 on its first query and does
            // not inherit a 60-second wait.
            cloud->setPolling({}, 0);
            // Another session: the first job may have ended before its token arrived.
            restarted = manager->start(jobFor({ next }, QStringLiteral("session-2")));
        }
    };

    QVERIFY(manager->start(jobFor({ pair })));
    // In this row the reaction has done the cancelling, so the test merely waits until it
    // happened. The failed-reply and timer rows need no action from the test at all and skip both
    // branches.
    if (event == QLatin1String("cancel from onProgress")) {
        WAIT_VERIFY(progressAtCancel >= 0, kJobTimeoutMs);
    } else if (!failing && event != QLatin1String("timer")) {
        if (stage == kPausing) {
            WAIT_VERIFY(recorder.progress.contains(20), kJobTimeoutMs);
        } else {
            WAIT_COMPARE(cloud->heldCount(), 1, kJobTimeoutMs);
            // The progress that entered the state is on its way to the host: let it arrive.
            settle();
        }
        // Taken after settle, so progress already on its way is counted as reported before the
        // cancel and not mistaken for a late one.
        const int before = recorder.progress.size();
        if (event == QLatin1String("reply")) {
            cloud->release();
        } else if (event.startsWith(QLatin1String("cancel"))) {
            // Matches the plain cancel and the one with a restart. The row that cancels from
            // onProgress was dealt with above, and "second cancel" does not begin with this word.
            manager->cancel();
            progressAtCancel = before;
        } else if (event == QLatin1String("second cancel")) {
            manager->cancel();
            manager->cancel();
            progressAtCancel = before;
        } else if (event == QLatin1String("delete")) {
            // Destroys the service in the middle of its work. The recorder lives on, so a call
            // that still got through would be recorded and fail the comparison with the empty
            // list.
            manager.reset();
        }
    }

    if (!terminals.isEmpty()) {
        WAIT_COMPARE(recorder.terminalCount(), terminals.size(), kJobTimeoutMs);
    }
    // Whatever the first job left in flight answers now; it must reach nobody.
    cloud->release();
    if (manager) {
        // For the restart rows this waits for the second job; for the others the service should be
        // idle at once. After a delete there is no manager to ask.
        WAIT_VERIFY(!manager->isRunning(), kJobTimeoutMs);
    }
    QCoreApplication::processEvents();

    QStringList seen;
    for (const Call& call : recorder.terminals()) {
        seen.append(call.name);
    }
    QCOMPARE(seen, terminals);
    if (progressAtCancel >= 0) {
        // From cancel on the job reports nothing but its end.
        int progressBeforeEnd = 0;
        for (const Call& call : recorder.calls) {
            // Counts progress up to the first terminal call only, because a restarted job reports
            // progress of its own after it. In a row where cancel was called at the fourth
            // progress, four must be found here.
            if (call.name != QLatin1String("progress")) {
                break;
            }
            ++progressBeforeEnd;
        }
        QCOMPARE(progressBeforeEnd, progressAtCancel);
        // At most one, since a stage before the commit's reply has no job id to cancel, and a
        // second cancel must not send the request again.
        QVERIFY(cloud->count(ScriptedCloud::Cancel) <= 1);
        QVERIFY(!QFile::exists(pair.second));
    }
    if (restart) {
        QVERIFY(restarted);
        QCOMPARE(fileBytes(next.second), QByteArray("next"));
        // The second job's record must name its own pair, with nothing left over from the job that
        // ended just before it.
        QCOMPARE(walkedPairs(recorder.terminals().last().record.data), FileList { next });
    }
}

void tst_Ocr::startFromTerminalCallback()
{
    const FilePair first = addPicture(QStringLiteral("first job"));
    const FilePair second = addPicture(QStringLiteral("second job"));
    auto service = createService();
    ReceiverRecorder recorder;
    bool restarted = false;
    // The host may start the next job from inside the terminal callback.
    recorder.reaction = [&](const Call& call) {
        // Only the first finished starts a job, or the second one's end would start it over. For
        // start to be accepted here, the service must have put its running state back before it
        // calls the receiver.
        if (call.name == QLatin1String("finished") && recorder.terminalCount() == 1) {
            restarted = service->start(jobFor({ second }));
        }
    };
    // Returns at the first terminal call, by which time the reaction has already started the
    // second job. That is why the wait for a second terminal call follows.
    QVERIFY(runToEnd(*service, jobFor({ first }), recorder));
    QVERIFY(restarted);
    WAIT_COMPARE(recorder.terminalCount(), 2, kJobTimeoutMs);
    QCOMPARE(recorder.terminals().at(1).name, QStringLiteral("finished"));
    QCOMPARE(walkedPairs(recorder.terminals().at(1).record.data), FileList { second });
    QCOMPARE(fileBytes(first.second), QByteArray("first job"));
    QCOMPARE(fileBytes(second.second), QByteArray("second job"));
    // The second job reused the token: 10 follows the first job's 100.
    QCOMPARE(recorder.progress, (QList<int> { 5, 10, 30, 40, 100, 10, 30, 40, 100 }));
}

void tst_Ocr::polling_data()
{
    QTest::addColumn<std::optional<qint64>>("sleepTime");
    QTest::addColumn<int>("intervalMs");

    // The empty optional leaves sleep_time out of the reply, while the next row sends it as 0.
    // Both must lead to an immediate next query.
    QTest::newRow("no sleep_time: at once") << std::optional<qint64>() << 0;
    QTest::newRow("sleep_time 0: at once") << std::optional<qint64>(0) << 0;
    QTest::newRow("sleep_time 1: a second later") << std::optional<qint64>(1) << 1000;
    // A negative wait is taken as none rather than leaving the job without a next poll.
    QTest::newRow("negative sleep_time: at once") << std::optional<qint64>(-3) << 0;
}

void tst_Ocr::polling()
{
    QFETCH(std::optional<qint64>, sleepTime);
    QFETCH(int, intervalMs);

    const FilePair pair = addPicture(QStringLiteral("polled"));
    // 37 is none of the fixed steps 5, 10, 30, 40 and 100, so the reaction below can pick out the
    // query replies by value alone.
    cloud->setPolling({ 37, 37 }, sleepTime);
    // The batch manager the service forwards to, so that the test reaches the poll timer.
    ZEduServiceImplProxyMgr service;
    const CloudJob* job = service.findChild<CloudJob*>();
    QVERIFY(job);
    ReceiverRecorder recorder;
    // The timer's interval as each 37 arrives, and whether a timer with a wait still waited.
    QList<int> intervals;
    bool armed = true;
    recorder.reaction = [&](const Call& call) {
        if (call.progress == 37) {
            intervals.append(job->pollInterval());
            // A timer of 0 ms may already have fired when the host hears of the progress, so it
            // need not be active. One with a real wait must still be running.
            armed &= job->pollInterval() == 0 || job->isPolling();
        }
    };
    QVERIFY(runToEnd(service, jobFor({ pair }), recorder));
    QCOMPARE(recorder.calls.last().name, QStringLiteral("finished"));
    QCOMPARE(recorder.progress, (QList<int> { 5, 10, 30, 40, 37, 37, 100 }));
    // Two queries answered with 37 and a third with 100. A timer armed twice for one reply would
    // show as an extra query.
    QCOMPARE(cloud->count(ScriptedCloud::Query), 3);
    // Each 37 armed the timer of the next query with sleep_time's wait.
    QCOMPARE(intervals, (QList<int> { intervalMs, intervalMs }));
    QVERIFY(armed);
    QCOMPARE(fileBytes(pair.second), QByteArray("polled"));
}

void tst_Ocr::repollNotSent()
{
    const FilePair pair = addPicture(QStringLiteral("never written"));
    // The one-second wait leaves time to change the settings between the reply with 20 and the
    // query that should follow it.
    cloud->setPolling({ 20 }, 1);
    auto service = createService();
    ReceiverRecorder recorder;
    recorder.reaction = [](const Call& call) {
        if (call.progress == 20) {
            // The next poll's URL is built from this at send time, and the HTTP client
            // refuses it: the query from the timer is never sent.
            KPluginsSettings settings;
            settings.setValue(
                QStringLiteral("taviservice/pictureBaseUrl"), QStringLiteral("ftp://127.0.0.1:1"));
            settings.sync();
        }
    };
    QVERIFY(runToEnd(*service, jobFor({ pair }), recorder));
    const Call end = recorder.calls.last();
    // A query that cannot be sent brings no reply, so the job itself has to end with an error;
    // otherwise it would stay running with nothing to wait for.
    QCOMPARE(end.name, QStringLiteral("error"));
    // The record is still the last query reply's: success code, the commit's request.
    QCOMPARE(end.record.resultCode, 0);
    QVERIFY(end.record.requestInfo.value<QJsonObject>().value("url").toString().endsWith(
        "/pic2txt/commit"));
    QCOMPARE(recorder.progress, (QList<int> { 5, 10, 30, 40, 20 }));
    QCOMPARE(cloud->count(ScriptedCloud::Query), 1);
    QVERIFY(!QFile::exists(pair.second));
    QVERIFY(!service->isRunning());
}

void tst_Ocr::replyAfterCancelIsIgnored()
{
    const FilePair pair = addPicture(QStringLiteral("never written"));
    // Both the query and the cancel hold their replies; the test forges the late ones.
    cloud->setFault([](ScriptedCloud::Endpoint endpoint, int, int) -> std::optional<ScriptedReply> {
        if (endpoint == ScriptedCloud::Query || endpoint == ScriptedCloud::Cancel) {
            return stalled();
        }
        return std::nullopt;
    });
    ZEduServiceImplProxy proxy;
    ReceiverRecorder recorder;
    proxy.setReceiver(&recorder);
    QVERIFY(proxy.initialize());
    QVERIFY(proxy.start(jobFor({ pair })));
    QVERIFY(cloud->waitFor(ScriptedCloud::Query, 1));
    // The query goes out as the commit is answered, before the host has been told of it.
    WAIT_COMPARE(recorder.progress.size(), 4, kJobTimeoutMs);
    auto* manager = proxy.findChild<KRequestTaviManager*>();
    QVERIFY(manager);
    // The serial is read before the cancel, while the query is the last request pending. After the
    // cancel that place belongs to the cancel request.
    const NivraSerial query = manager->pendingRequests().last().serial;

    proxy.cancel();
    QVERIFY(cloud->waitFor(ScriptedCloud::Cancel, 1));
    // The job counts as running until its cancel is answered. The host must not be told earlier,
    // so nothing is checked as ended yet.
    QVERIFY(proxy.isRunning());
    const NivraSerial cancel = manager->pendingRequests().last().serial;
    QVERIFY(cancel != query);

    // A complete and successful result for the very query the job was waiting on, with the right
    // serial. Only the cancel makes it unwanted: it must produce neither a 100 nor an output file.
    ST_ReplayData done;
    done.resultCode = 0;
    done.data = QByteArray(R"({"progress":100,"files":[{"ext_info":{"data":"too late"}}]})");
    emit manager->sigQuery(query, done);
    ST_ReplayData cancelled;
    cancelled.resultCode = 0;
    cancelled.data = QStringLiteral("job-0");
    // The cancel's answer comes after the late result and is what ends the job, so the one
    // terminal call is cancelFinished.
    emit manager->sigCancel(cancel, cancelled);

    WAIT_COMPARE(recorder.terminalCount(), 1, kJobTimeoutMs);
    settle();
    QCOMPARE(recorder.terminalCount(), 1);
    QCOMPARE(recorder.calls.last().name, QStringLiteral("cancelFinished"));
    QCOMPARE(recorder.progress, (QList<int> { 5, 10, 30, 40 }));
    QVERIFY(!QFile::exists(pair.second));
    QVERIFY(!proxy.isRunning());
}

void tst_Ocr::destroyedWhileRunning()
{
    const FileList files { addPicture(QStringLiteral("one")), addPicture(QStringLiteral("two")) };
    cloud->setFault([](ScriptedCloud::Endpoint endpoint, int, int) -> std::optional<ScriptedReply> {
        if (endpoint == ScriptedCloud::Query) {
            return stalled();
        }
        return std::nullopt;
    });
    auto service = createService();
    ReceiverRecorder recorder;
    service->setReceiver(&recorder);
    QVERIFY(service->start(jobFor(files)));
    QVERIFY(cloud->waitFor(ScriptedCloud::Query, 1));
    // The host may delete the service with a request in flight and callbacks queued.
    service.reset();
    // Delivers what was posted before the deletion. The recorder is still alive, so a call that
    // outlived its service would be caught here and not go unnoticed.
    settle();
    QCOMPARE(recorder.terminalCount(), 0);
    QVERIFY(!QFile::exists(files.at(0).second));
}

void tst_Ocr::batchWithoutReceiver()
{
    const FileList files { addPicture(QStringLiteral("quiet one")),
        addPicture(QStringLiteral("quiet two")) };
    auto service = createService();
    ReceiverRecorder dropped;
    // Sets a receiver and takes it away again before the start: the job must run without one, and
    // the former receiver must hear nothing.
    service->setReceiver(&dropped);
    service->setReceiver(nullptr);
    QVERIFY(service->start(jobFor(files)));
    // With no receiver there is no terminal call to wait for, so isRunning is the only sign that
    // the batch has ended.
    WAIT_VERIFY(!service->isRunning(), kJobTimeoutMs);
    settle();
    QCOMPARE(fileBytes(files.at(0).second), QByteArray("quiet one"));
    QCOMPARE(fileBytes(files.at(1).second), QByteArray("quiet two"));
    QVERIFY(dropped.calls.isEmpty());
}

bool tst_Ocr::startEmulator()
{
    // Launched on first use, so a run without emulator tests does not pay for it. After a failed
    // launch the pointer is emptied again, and the next test that needs the emulator tries anew.
    if (!emulator) {
        emulator = std::make_unique<CloudEmulator>();
        if (!emulator->start()) {
            qWarning("tavi-cloud did not start: %s", qPrintable(emulator->errorString()));
            emulator.reset();
            return false;
        }
        storedPictures.clear();
    }
    // Done on each call and not just at the launch, since tests in between may have pointed the
    // client elsewhere. The journal is emptied so that its first entry is this test's own.
    emulator->configureClientSettings();
    emulator->clearJournal();
    return true;
}

void tst_Ocr::cleanupTestCase()
{
    // The emulator is kept across tests, so its end belongs here, after the last one, and not in
    // cleanup.
    emulator.reset();
}

bool tst_Ocr::storeOnEmulator(const QString& picture)
{
    // Keyed by content and not by path, as two data rows use the same picture. Asking also records
    // the picture, so a test must ask once for each picture it ran; a second call would answer
    // false.
    const QByteArray md5 = QCryptographicHash::hash(fileBytes(picture), QCryptographicHash::Md5);
    if (storedPictures.contains(md5)) {
        return false;
    }
    storedPictures.insert(md5);
    return true;
}

QString tst_Ocr::fixturePicture(const QString& name)
{
    // Resolved against the source tree named in the environment. If the variable is unset the path
    // becomes relative to the working directory, and the test's existence check reports it.
    return QDir(qEnvironmentVariable("TAVI_SOURCE_DIR"))
        .filePath(QStringLiteral("tests/fixtures/pictures/") + name);
}

void tst_Ocr::emulatorRecognisesOnePicture_data()
{
    QTest::addColumn<QString>("picture");
    QTest::addColumn<bool>("merge");
    QTest::addColumn<QString>("text");

    QTest::newRow("one line") << "hello.png" << false << "HELLO TAVI 42";
    QTest::newRow("two lines") << "twolines.png" << false << "FIRST LINE 17\nSECOND LINE 28";
    // The same picture as the row above, so the merge option alone accounts for the difference: a
    // space where the line break was.
    QTest::newRow("two lines merged") << "twolines.png" << true << "FIRST LINE 17 SECOND LINE 28";
    QTest::newRow("jpeg") << "sample.jpg" << false << "JPEG SAMPLE 2024";
}

void tst_Ocr::emulatorRecognisesOnePicture()
{
    QFETCH(QString, picture);
    QFETCH(bool, merge);
    QFETCH(QString, text);

    QVERIFY(startEmulator());
    const FilePair pair { fixturePicture(picture), cloud->filePath(QStringLiteral("out.txt")) };
    QVERIFY(QFile::exists(pair.first));
    TaskParams params = jobFor({ pair });
    // Overrides the true that jobFor sets; insert replaces the value already stored under this
    // key.
    params.options.insert(QStringLiteral("isMergeContent"), merge);

    auto service = createService();
    QVERIFY(service);
    ReceiverRecorder recorder;
    QVERIFY(runToEnd(*service, params, recorder));
    QCOMPARE(recorder.calls.last().name, QStringLiteral("finished"));
    // The emulator reaches 100 in three queries. A picture it already stores gets a link
    // without url, and the job commits at once, without the upload's 30.
    const QList<int> expected = storeOnEmulator(pair.first)
        ? QList<int> { 5, 10, 30, 40, 33, 66, 100 }
        : QList<int> { 5, 10, 40, 33, 66, 100 };
    QCOMPARE(recorder.progress, expected);
    QCOMPARE(emulator->journal().first().value("endpoint").toString(), QStringLiteral("token"));
    QCOMPARE(walkedPairs(recorder.calls.last().record.data), FileList { pair });
    QCOMPARE(QString::fromUtf8(fileBytes(pair.second)), text);
}

void tst_Ocr::emulatorBatchOfThree()
{
    QVERIFY(startEmulator());
    const FileList files { { fixturePicture("hello.png"), cloud->filePath("hello.txt") },
        { fixturePicture("twolines.png"), cloud->filePath("twolines.txt") },
        { fixturePicture("sample.jpg"), cloud->filePath("sample.txt") } };
    auto service = createService();
    ReceiverRecorder recorder;
    QVERIFY(runToEnd(*service, jobFor(files), recorder));
    QCOMPARE(recorder.terminalCount(), 1);
    QCOMPARE(recorder.calls.last().name, QStringLiteral("finished"));
    QCOMPARE(walkedPairs(recorder.calls.last().record.data), files);
    QCOMPARE(recorder.progress.last(), 100);
    QCOMPARE(fileBytes(files.at(0).second), QByteArray("HELLO TAVI 42"));
    // jobFor asks for merged content, so the two lines are joined by a space here, unlike in the
    // unmerged row of the single-picture test.
    QCOMPARE(fileBytes(files.at(1).second), QByteArray("FIRST LINE 17 SECOND LINE 28"));
    QCOMPARE(fileBytes(files.at(2).second), QByteArray("JPEG SAMPLE 2024"));

    // At the emulator: one token, then each picture's job done before the next upload link is
    // asked for, and the uploads in list order, each carrying its own picture (a picture the
    // storage already holds is not sent again).
    QStringList endpoints;
    QList<QByteArray> uploaded;
    for (const QJsonObject& entry : emulator->journal()) {
        const QString endpoint = entry.value("endpoint").toString();
        // Consecutive queries of one job are folded into a single entry, so the comparison does
        // not depend on how many polls the emulator takes to reach 100. Other repeated endpoints
        // are kept and would show as a mismatch.
        if (!endpoints.isEmpty() && endpoints.last() == endpoint && endpoint == "query") {
            continue;
        }
        endpoints.append(endpoint);
        if (endpoint == QLatin1String("put")) {
            // Lower case to match toHex, whose digits are lower case, so that the hashes can be
            // compared as plain bytes.
            uploaded.append(entry.value("bodySha256").toString().toLower().toLatin1());
        }
    }
    // Built from the same list the job got. On a fresh emulator this is token, then upload-link,
    // put, commit and query for each of the three pictures; a stored picture drops its put from
    // both expected lists.
    QStringList expectedEndpoints { "token" };
    QList<QByteArray> expected;
    for (const FilePair& pair : files) {
        expectedEndpoints.append("upload-link");
        if (storeOnEmulator(pair.first)) {
            expectedEndpoints.append("put");
            expected.append(
                QCryptographicHash::hash(fileBytes(pair.first), QCryptographicHash::Sha256)
                    .toHex());
        }
        expectedEndpoints << "commit"
                          << "query";
    }
    QCOMPARE(endpoints, expectedEndpoints);
    QCOMPARE(uploaded, expected);
}

// Runs the tests under a QCoreApplication, which supplies the event loop that queued calls and
// timers need, without requiring a display.
QTEST_GUILESS_MAIN(tst_Ocr)
#include "tst_ocr.moc"
