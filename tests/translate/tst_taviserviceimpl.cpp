// The translation service driven as the host drives it: created through the exported factory,
// talking over loopback HTTP to a scripted cloud, observed through a recording receiver.

#include <fixtures/cloudemulator.h>
#include <fixtures/receiverrecorder.h>
#include <fixtures/scriptedcloud.h>
#include <fixtures/waitfor.h>

#include <entry/mavcreateserviceinstance.h>
#include <request/cloudjob.h>
#include <request/krequesttavimanager.h>
#include <request/slicedmd5.h>
#include <request/tavitokenmanager.h>

#include <kpluginssettings.h>

#include <QJsonObject>
#include <QPointer>
#include <QTimer>
#include <QtTest>

#include <climits>
#include <memory>

// Runs translation jobs from start to their terminal callback and checks what the host hears,
// which requests reach the cloud and in what order, and what is left afterwards. A typical test
// shapes the cloud, creates a Client with a recorder as its receiver, starts a job and waits for
// one terminal event before comparing progress, record and endpoints. runUntil parks a job in a
// chosen state by holding a reply at the cloud, so that cancels, deletions, foreign replies and
// restarts meet it there. The later tests repeat the main paths against the HTTPS emulator. The
// token cache is shared by the whole process, so tests that depend on it choose session ids and
// service objects with care.
Q_DECLARE_METATYPE(ScriptedReply)

namespace {

// Generous: the sanitizer build is several times slower.
constexpr int kWaitMs = 20000;
constexpr int kPausing = 100; // a stop between queries rather than at an endpoint
// Like kPausing, this shares one int column with the endpoint values and must differ from them,
// because runUntil casts whatever is neither of the two to a ScriptedCloud::Endpoint.
constexpr int kNoJob = -1;

using Endpoints = QList<int>;

// Builds a job that start() accepts: a name, a positive size, non-empty data and three non-empty
// identity strings. The identity is the same by default, so a second job on the same service
// reuses its token unless the test passes another session id. The file name decides the ids the
// cloud hands out, for example file id f-doc.pdf and job id job-f-doc.pdf for the default name.
TaskParams jobParams(const QString& fileName = QStringLiteral("doc.pdf"),
    const QString& sessionId = QStringLiteral("sid-1"))
{
    TaskParams params;
    params.callerId = QStringLiteral("caller-1");
    params.callerTag = QStringLiteral("tag-1");
    params.sessionId = sessionId;
    params.options.insert(QStringLiteral("fileName"), fileName);
    params.options.insert(QStringLiteral("fileSize"), 3);
    params.options.insert(QStringLiteral("fileData"), QByteArray("abc"));
    return params;
}

// One service as the host holds it: created by name with a parent that owns it.
struct Client
{
    // The receiver may be null, which gives a job that nobody listens to. Tests declare the
    // recorder before the Client, so the service is destroyed first and does not outlive the
    // object it reports to, except where a test deletes the recorder on purpose.
    explicit Client(QObject* receiver = nullptr)
    {
        result = mavCreateServiceInstance(QStringLiteral("TaviService"), &owner, &service);
        if (service) {
            service->setReceiver(receiver);
        }
    }

    // A cross-cast from the interface to the QObject behind it. It gives null for a null service,
    // and manager() and job() dereference the result unchecked, so both need a service that was
    // created and not yet deleted.
    QObject* object() const { return dynamic_cast<QObject*>(service); }
    // Looks among the service's direct children, whereas job() searches the whole tree below it.
    // The pointer belongs to the service and dangles once the service is deleted, so a test that
    // deletes the service must not use it afterwards.
    KRequestTaviManager* manager() const
    {
        return object()->findChild<KRequestTaviManager*>(QString(), Qt::FindDirectChildrenOnly);
    }
    // The service's pipeline, whose poll timer the polling rows read.
    CloudJob* job() const { return object()->findChild<CloudJob*>(); }

    // Owns the service as its child, so destroying the Client destroys a running job as well. A
    // test may also delete the service through the interface first: a deleted QObject leaves its
    // parent's child list, so it is not deleted a second time here.
    QObject owner;
    ITaviService* service = nullptr;
    qint32 result = -1;
};

// Converts the enum values to int so that the list can be compared with the int lists of the data
// tables, which also hold values such as kPausing.
Endpoints endpointsOf(const ScriptedCloud& cloud)
{
    Endpoints result;
    for (ScriptedCloud::Endpoint endpoint : cloud.endpoints()) {
        result.append(endpoint);
    }
    return result;
}

// The job's steps up to and including the query that reports 100.
Endpoints stepsUntilDone(bool upload, int polls)
{
    Endpoints steps { ScriptedCloud::Token, ScriptedCloud::Link };
    if (upload) {
        steps.append(ScriptedCloud::Put);
    }
    steps.append(ScriptedCloud::Commit);
    // The loop runs polls + 1 times, because the cloud first reports the intermediate values and
    // then one more query reports 100. With three polls the job sends four queries, and with none
    // it still sends one.
    for (int i = 0; i <= polls; ++i) {
        steps.append(ScriptedCloud::Query);
    }
    return steps;
}

// An answer outside the service's JSON form. With a failing status, the rows using it expect the
// body text back as the message of the receiver's record.
ScriptedReply textReply(int status, const QByteArray& body)
{
    ScriptedReply reply;
    reply.status = status;
    reply.contentType = "text/plain";
    reply.body = body;
    return reply;
}

// Wraps the payload in the cloud's success envelope, so the failure under test lies in the payload
// itself, such as a missing token or an err_code, and not in the outer reply.
ScriptedReply dataReply(const QByteArray& data)
{
    return ScriptedReply::json(ScriptedCloud::envelope(data));
}

// A record without requestInfo gives an empty string here, so a check for a path fails rather than
// crashes. Tests that expect no request description look at requestInfo.isValid() instead.
QString requestInfoUrl(const ST_ReplayData& record)
{
    return record.requestInfo.toJsonObject().value(QStringLiteral("url")).toString();
}

// Emits one of the request manager's reply signals by name, as if a reply had arrived. The
// connection is direct, so the service's slots have run by the time this returns and the caller
// may check isRunning() at once. The result is false when the name or the argument types match
// nothing, which is why callers verify it.
bool emitReply(KRequestTaviManager* manager, const QByteArray& signal, const NivraSerial& serial,
    const ST_ReplayData& record)
{
    return QMetaObject::invokeMethod(manager, signal.constData(), Qt::DirectConnection,
        Q_ARG(NivraSerial, serial), Q_ARG(ST_ReplayData, record));
}

// Once the job has ended with nothing left pending, the service sends and schedules nothing
// more; whatever it still owes the receiver is already posted. Delivering that shows anything
// that would follow, without a clock.
bool nothingMoreCanFollow(Client& client)
{
    // The state is read before the posted events are delivered, so the result describes the moment
    // the caller asked about. The caller still has to compare the recorder afterwards, since a
    // late callback shows up there and not in the return value.
    const bool quiet
        = !client.service->isRunning() && client.manager()->pendingRequests().isEmpty();
    QCoreApplication::sendPostedEvents();
    return quiet;
}

// Puts the token cache's 24 hours back however a test ends.
struct ValidityRestorer
{
    // A destructor is used because a failing QVERIFY or QCOMPARE returns from the test function at
    // once. Without it a failure between shortening and restoring the period would leave the
    // process-wide cache expiring tokens in the tests that follow.
    ~ValidityRestorer() { TaviTokenManager::instance()->setValidityPeriod(24 * 60 * 60 * 1000); }
};

} // namespace

// QtTest runs the private slots in the order they are declared, and they share no members. What
// does carry over from one test to the next is process-wide state such as the token cache, so each
// test builds its own cloud, recorder and client.
class TaviServiceImplTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();

    // QtTest pairs a test with its table by name: the slot with the _data suffix runs first and
    // the test then runs once per row. Renaming one of the two without the other leaves the test
    // with no rows, and its QFETCH calls then fail.
    void wholeJob_data();
    void wholeJob();
    void transType_data();
    void transType();
    void pollsAfterSleepTime();
    void sleepTimeOutOfRange_data();
    void sleepTimeOutOfRange();

    void tokenReuse_data();
    void tokenReuse();
    void reusePathWithoutManagerToken();

    void replyFailures_data();
    void replyFailures();
    void emittedReplies_data();
    void emittedReplies();
    void nextRequestRefused_data();
    void nextRequestRefused();

    void startRefusals_data();
    void startRefusals();
    void startNeedsKeyPair_data();
    void startNeedsKeyPair();
    void startWhileRunning();
    void startFromTerminalCallback_data();
    void startFromTerminalCallback();

    void cancelInStates_data();
    void cancelInStates();
    void cancelWhenTimerFiresFirst();
    void cancelRacesTheTimersQuery_data();
    void cancelRacesTheTimersQuery();
    void oneTerminalCall_data();
    void oneTerminalCall();
    void manyCancelledJobsLeaveNothingPending();

    void noReceiver();
    void receiverDestroyedMidJob();
    void receiverReplacedMidJob();
    void twoServicesAtOnce();
    void destroyWhileRunning_data();
    void destroyWhileRunning();
    void cancelOrDestroyWhileHashing_data();
    void cancelOrDestroyWhileHashing();
    void documentLetGoOnceStored();

    // Against the cloud emulator over HTTPS.
    void emulatorWholeJob_data();
    void emulatorWholeJob();
    void emulatorStoredDocumentSkipsUpload();
    void emulatorFaults_data();
    void emulatorFaults();
    void emulatorCancelWhilePolling();

private:
    // Holds the endpoint (or waits for the pause between queries) and starts a job that stops
    // there; true when the job sits in that state.
    bool runUntil(ScriptedCloud& cloud, Client& client, ReceiverRecorder& recorder, int stopAt);
};

void TaviServiceImplTest::initTestCase()
{
    // Runs before the first test, so the record's metatype id has been obtained before an
    // ST_ReplayData is passed by type name in emitReply.
    replayDataMetaTypeId();
}

bool TaviServiceImplTest::runUntil(
    ScriptedCloud& cloud, Client& client, ReceiverRecorder& recorder, int stopAt)
{
    // Nothing is started for this value, so the caller gets an idle service and can check what
    // cancel does without a job.
    if (stopAt == kNoJob) {
        return true;
    }
    if (stopAt != kPausing) {
        // The hold must be in place before start(). Otherwise a quick loopback answer could carry
        // the job past the wanted state before anything stops it.
        cloud.hold(ScriptedCloud::Endpoint(stopAt));
    }
    if (!client.service->start(jobParams())) {
        return false;
    }
    const bool there = waitFor(
        [&] {
            // Five entries mean 5, 10, 30, 40 and the first query's own value, for example 48 for
            // 20 percent. This count holds only for a shape with an upload url and one unfinished
            // poll, and for a recorder that starts empty. Without an upload the 30 is missing and
            // the wait would run out.
            if (stopAt == kPausing) {
                // The first query's reply has been handled once its progress arrives.
                return recorder.progress.size() == 5;
            }
            // Exactly one held request shows that the job has reached the endpoint. A caller that
            // had placed another hold earlier could be misled by it, so holds for later steps are
            // added after this function returns.
            return cloud.heldCount() == 1;
        },
        kWaitMs);
    // The progress that entered the state was posted before the held request went out; the
    // host hears it before the test acts, as it would once it has reached the state.
    QCoreApplication::sendPostedEvents();
    // False means that the job did not reach the state within kWaitMs. Callers wrap the call in
    // QVERIFY, so the test stops there instead of acting on a job in some other state.
    return there;
}

// The progress marks are 5 once the upload link is requested, 10 once the upload begins, 30 once
// the commit is sent, 40 once polling begins, 80 once the last query has reported 100, and 100 at
// the end. A query in between gives 40 plus 0.4 times the cloud's percentage, cut to an int.
void TaviServiceImplTest::wholeJob_data()
{
    QTest::addColumn<bool>("uploadUrl");
    QTest::addColumn<QList<int>>("polls");
    QTest::addColumn<bool>("ocrFile");
    QTest::addColumn<bool>("transFile");
    QTest::addColumn<QList<int>>("expectedProgress");

    // The polls 0, 3 and 50 give 40, 41 (41.2 cut) and 60. The first 40 in the list comes from the
    // commit and the second from the query that reports 0, so a repeated value is expected and
    // must not be filtered out.
    QTest::newRow("upload, one file, three polls")
        << true << QList<int> { 0, 3, 50 } << false << true
        << QList<int> { 5, 10, 30, 40, 40, 41, 60, 80, 100 };
    // An empty upload url means that the storage needs no upload, so the PUT and its progress 30
    // are both missing. 99 percent gives 79.6, cut to 79, which keeps an unfinished job below the
    // 80 of a finished one.
    QTest::newRow("no upload url, one file")
        << false << QList<int> { 99 } << false << true << QList<int> { 5, 10, 40, 79, 80, 100 };
    // A second result file adds one more download and the extra mark 90 between 80 and 100. The
    // empty poll list means that the first query already reports 100, so no value between 40 and
    // 80 appears.
    QTest::newRow("upload, two files")
        << true << QList<int> {} << true << true << QList<int> { 5, 10, 30, 40, 80, 90, 100 };
    // Above 100 the formula goes on; below 0 counts as 0, so the progress never goes below
    // the commit's 40.
    QTest::newRow("no upload url, two files, progress outside 0..100")
        << false << QList<int> { 150, -10 } << true << true
        << QList<int> { 5, 10, 40, 100, 40, 80, 90, 100 };
    // With only the recognised text available there is one download, so no 90. The test then
    // expects those bytes under the key trans and no ocr key at all.
    QTest::newRow("recognised text only")
        << true << QList<int> {} << true << false << QList<int> { 5, 10, 30, 40, 80, 100 };
}

// Checks a successful job from four sides: the progress the host heard, the requests the cloud
// saw, the file id handed from the link reply to the commit, and the record delivered with
// onFinished.
void TaviServiceImplTest::wholeJob()
{
    QFETCH(bool, uploadUrl);
    QFETCH(QList<int>, polls);
    QFETCH(bool, ocrFile);
    QFETCH(bool, transFile);
    QFETCH(QList<int>, expectedProgress);

    ScriptedCloud cloud;
    QVERIFY(cloud.start());
    ScriptedCloud::Shape shape;
    shape.uploadUrl = uploadUrl;
    shape.polls = polls;
    shape.ocrFile = ocrFile;
    shape.transFile = transFile;
    shape.downloadStatus = 201; // tells the download's status from the query's 200
    cloud.setShape(shape);

    ReceiverRecorder recorder;
    Client client(&recorder);
    QCOMPARE(client.result, 0);
    QVERIFY(client.service->start(jobParams()));
    QVERIFY(client.service->isRunning());
    WAIT_COMPARE(recorder.terminalCount(), 1, kWaitMs);

    // The lists are compared whole, so a missing, doubled or reordered progress call fails the
    // row. The next checks pin the end: progress 100 comes directly before finished, with nothing
    // between them and nothing after.
    QCOMPARE(recorder.progress, expectedProgress);
    QCOMPARE(recorder.lastEvent(), QStringLiteral("finished"));
    QCOMPARE(recorder.events.at(recorder.events.size() - 2), QStringLiteral("progress 100"));
    QVERIFY(!client.service->isRunning());

    // The expected requests are built from the row's shape. For the first row that is token, link,
    // put, commit, four queries and one download, with a second download added only when both
    // files exist.
    Endpoints expectedSteps = stepsUntilDone(uploadUrl, polls.size());
    expectedSteps.append(ScriptedCloud::Download);
    if (ocrFile && transFile) {
        expectedSteps.append(ScriptedCloud::Download);
    }
    QCOMPARE(endpointsOf(cloud), expectedSteps);

    // The upload-link reply's file id reaches the commit through the job's options.
    const QJsonObject commit
        = QJsonDocument::fromJson(cloud.requests(ScriptedCloud::Commit).first().body).object();
    QCOMPARE(commit.value("files").toArray().first().toObject().value("file_id").toString(),
        QStringLiteral("f-doc.pdf"));

    const QString jobId = ScriptedCloud::jobIdFor(QStringLiteral("doc.pdf"));
    const ST_ReplayData record = recorder.records.first();
    QCOMPARE(record.resultCode, 0);
    // The cloud answers downloads with 201 here and queries with 200, so this value proves that
    // the status in the final record comes from the download.
    QCOMPARE(record.httpStatus, 201);
    QCOMPARE(record.message, QString());
    QCOMPARE(record.networkError, 0);
    // The download step leaves the query's request description in the record.
    QVERIFY2(requestInfoUrl(record).contains(QLatin1String("/api/v1/query")),
        qPrintable(requestInfoUrl(record)));

    const QVariantMap result = record.data.toMap();
    QVariantMap expected;
    // The ocr key appears only when both files exist. A single file of either kind goes under
    // trans, so the key set tells the host whether it got one file or two.
    if (ocrFile && transFile) {
        expected.insert(QStringLiteral("ocr"), ScriptedCloud::ocrBytes(jobId));
    }
    expected.insert(QStringLiteral("trans"),
        transFile ? ScriptedCloud::transBytes(jobId) : ScriptedCloud::ocrBytes(jobId));
    expected.insert(QStringLiteral("transType"), 1);
    // QMap returns its keys in sorted order, so this compares the set of keys whatever order they
    // were inserted in. An unexpected extra key fails the check as well.
    QCOMPARE(result.keys(), expected.keys());
    QCOMPARE(result.value("trans").toByteArray(), expected.value("trans").toByteArray());
    QCOMPARE(result.value("ocr").toByteArray(), expected.value("ocr").toByteArray());
    // The type is checked on its own because toInt() would also turn a text such as 1 into the
    // number, and the next line could then not tell the two apart.
    QCOMPARE(result.value("transType").type(), QVariant::Int);
    QCOMPARE(result.value("transType").toInt(), 1);
}

// The pair is matched as a whole and without regard to case: ec gives 1 and ce gives 2. The row
// with ecx gives 0, which shows that a matching beginning is not enough, and other pairs also fall
// back to 0 without failing the job.
void TaviServiceImplTest::transType_data()
{
    QTest::addColumn<QString>("transtype");
    QTest::addColumn<int>("expected");

    QTest::newRow("ec") << QStringLiteral("ec") << 1;
    QTest::newRow("EC") << QStringLiteral("EC") << 1;
    QTest::newRow("eC") << QStringLiteral("eC") << 1;
    QTest::newRow("ce") << QStringLiteral("ce") << 2;
    QTest::newRow("CE") << QStringLiteral("CE") << 2;
    QTest::newRow("Ce") << QStringLiteral("Ce") << 2;
    QTest::newRow("ec with more") << QStringLiteral("ecx") << 0;
    QTest::newRow("other language pair") << QStringLiteral("EJ") << 0;
    QTest::newRow("empty") << QStringLiteral("") << 0;
    QTest::newRow("missing") << QString() << 0;
}

void TaviServiceImplTest::transType()
{
    QFETCH(QString, transtype);
    QFETCH(int, expected);

    ScriptedCloud cloud;
    QVERIFY(cloud.start());
    ScriptedCloud::Shape shape;
    // Skipping the upload keeps each row short. The result's transType depends on the final
    // query's reply, so the steps before it do not matter here.
    shape.uploadUrl = false;
    shape.transtype = transtype;
    cloud.setShape(shape);

    ReceiverRecorder recorder;
    Client client(&recorder);
    QVERIFY(client.service->start(jobParams()));
    WAIT_COMPARE(recorder.terminalCount(), 1, kWaitMs);
    QCOMPARE(recorder.lastEvent(), QStringLiteral("finished"));
    QCOMPARE(recorder.records.first().data.toMap().value("transType").toInt(), expected);
}

void TaviServiceImplTest::pollsAfterSleepTime()
{
    ScriptedCloud cloud;
    QVERIFY(cloud.start());
    ScriptedCloud::Shape shape;
    // One unfinished query at 37 percent gives 40 + 14.8, cut to 54. That value occurs nowhere
    // else in this job, so waiting for it identifies the moment after the first query's reply.
    shape.polls = { 37 };
    shape.sleepTime = 1;
    cloud.setShape(shape);

    ReceiverRecorder recorder;
    Client client(&recorder);
    QVERIFY(client.service->start(jobParams()));
    WAIT_VERIFY(recorder.progress.contains(54), kWaitMs);
    // The query's progress is reported once the timer for the next one runs.
    const CloudJob* job = client.job();
    QVERIFY(job->isPolling());
    QCOMPARE(job->pollInterval(), 1000);
    // Read while the one-second timer is still running, so a second query at this point would mean
    // that the job did not wait. The next line then waits for the timer itself to send it.
    QCOMPARE(cloud.count(ScriptedCloud::Query), 1);
    WAIT_COMPARE(cloud.count(ScriptedCloud::Query), 2, kWaitMs);
    WAIT_COMPARE(recorder.terminalCount(), 1, kWaitMs);
    QCOMPARE(recorder.progress, (QList<int> { 5, 10, 30, 40, 54, 80, 100 }));
}

// The wait arrives in seconds as a 64-bit number and ends up as an int of milliseconds. Values
// below zero are expected to poll again at once, and values too large for the timer to be capped
// at its maximum instead of wrapping around.
void TaviServiceImplTest::sleepTimeOutOfRange_data()
{
    QTest::addColumn<qint64>("sleepTime");
    QTest::addColumn<bool>("pollsAtOnce");

    QTest::newRow("negative") << qint64(-1) << true;
    QTest::newRow("most negative") << qint64(INT_MIN) << true;
    QTest::newRow("below int") << qint64(INT_MIN) - 1 << true;
    // 4294968 s is 4294968000 ms: wrapped into an int that would be 704 ms.
    QTest::newRow("milliseconds beyond int") << qint64(4294968) << false;
    // Seconds beyond int, which an int conversion would read as 0.
    QTest::newRow("2^31 s") << (qint64(1) << 31) << false;
    QTest::newRow("2^40 s") << (qint64(1) << 40) << false;
}

void TaviServiceImplTest::sleepTimeOutOfRange()
{
    QFETCH(qint64, sleepTime);
    QFETCH(bool, pollsAtOnce);

    ScriptedCloud cloud;
    QVERIFY(cloud.start());
    ScriptedCloud::Shape shape;
    shape.polls = { 20 };
    shape.sleepTime = sleepTime;
    cloud.setShape(shape);

    ReceiverRecorder recorder;
    Client client(&recorder);
    QVERIFY(client.service->start(jobParams()));
    const CloudJob* job = client.job();
    // For negative values the job must run to its end without a pause: the first query reports 20
    // percent, the second one 100, and the interval left on the timer is 0.
    if (pollsAtOnce) {
        WAIT_COMPARE(recorder.terminalCount(), 1, kWaitMs);
        QCOMPARE(recorder.lastEvent(), QStringLiteral("finished"));
        QCOMPARE(cloud.count(ScriptedCloud::Query), 2);
        QCOMPARE(job->pollInterval(), 0);
        return;
    }
    WAIT_VERIFY(recorder.progress.contains(48), kWaitMs);
    // The next query waits as long as a timer can: no wrapped or zero wait.
    QVERIFY(job->isPolling());
    // INT_MAX milliseconds is a little under 25 days, so the second query cannot go out during the
    // test. That makes the count of one query in the next line reliable, and the job has to be
    // ended by a cancel.
    QCOMPARE(job->pollInterval(), INT_MAX);
    QCOMPARE(cloud.count(ScriptedCloud::Query), 1);
    QVERIFY(client.service->isRunning());
    QCOMPARE(recorder.terminalCount(), 0);
    // Still a live job: it can be cancelled like any other. Once the cancel has been
    // answered, no second query has gone out before it.
    client.service->cancel();
    WAIT_COMPARE(recorder.terminalCount(), 1, kWaitMs);
    QCOMPARE(recorder.lastEvent(), QStringLiteral("cancelFinished"));
    QCOMPARE(cloud.count(ScriptedCloud::Cancel), 1);
    QCOMPARE(cloud.count(ScriptedCloud::Query), 1);
}

// A token is reused only when the caller id, the caller tag and the session id all equal those of
// the previous job, the cache still holds a token and the same service object runs both jobs. Each
// of the rows after the first breaks one of these conditions and must lead to a new token request.
void TaviServiceImplTest::tokenReuse_data()
{
    QTest::addColumn<QString>("callerId");
    QTest::addColumn<QString>("callerTag");
    QTest::addColumn<QString>("sessionId");
    QTest::addColumn<bool>("expire");
    QTest::addColumn<bool>("newService");
    QTest::addColumn<bool>("reused");

    const QString id = QStringLiteral("caller-1");
    const QString tag = QStringLiteral("tag-1");
    const QString sid = QStringLiteral("sid-1");
    QTest::newRow("same three strings") << id << tag << sid << false << false << true;
    QTest::newRow("other session id") << id << tag << "sid-2" << false << false << false;
    // The identity strings are compared with regard to case, so a session id that differs only in
    // case counts as another session.
    QTest::newRow("session id in other case") << id << tag << "SID-1" << false << false << false;
    QTest::newRow("other caller id") << "caller-2" << tag << sid << false << false << false;
    QTest::newRow("other caller tag") << id << "tag-2" << sid << false << false << false;
    QTest::newRow("cache expired") << id << tag << sid << true << false << false;
    // The cache is filled and the strings are equal, but a new service's request manager holds no
    // identity from an earlier job. It therefore begins with the token request.
    QTest::newRow("new service object") << id << tag << sid << false << true << false;
}

void TaviServiceImplTest::tokenReuse()
{
    QFETCH(QString, callerId);
    QFETCH(QString, callerTag);
    QFETCH(QString, sessionId);
    QFETCH(bool, expire);
    QFETCH(bool, newService);
    QFETCH(bool, reused);

    ValidityRestorer restorer;
    ScriptedCloud cloud;
    QVERIFY(cloud.start());
    ScriptedCloud::Shape shape;
    shape.uploadUrl = false;
    cloud.setShape(shape);

    ReceiverRecorder first;
    Client client(&first);
    QVERIFY(client.service->start(jobParams()));
    WAIT_COMPARE(first.terminalCount(), 1, kWaitMs);
    QCOMPARE(first.lastEvent(), QStringLiteral("finished"));

    // Reading the token with a period of 0 shows that it counts as expired. The full period is
    // back before the second job starts, so the row also expects an expired token to stay gone
    // when the period grows again.
    if (expire) {
        TaviTokenManager::instance()->setValidityPeriod(0);
        QVERIFY(TaviTokenManager::instance()->currentToken().isEmpty());
        TaviTokenManager::instance()->setValidityPeriod(24 * 60 * 60 * 1000);
    }
    // Forgets the first job's requests, so the first endpoint and the first link request read
    // below belong to the second job. The numbering of the tokens goes on, which is why a newly
    // fetched one is tok-2.
    cloud.clear();

    ReceiverRecorder second;
    Client other(&second);
    // The other client is created in every row but starts a job only in the row for a new service
    // object. Choosing through a reference keeps the rest of the test the same for both cases.
    Client& next = newService ? other : client;
    next.service->setReceiver(&second);
    TaskParams params = jobParams(QStringLiteral("next.pdf"));
    params.callerId = callerId;
    params.callerTag = callerTag;
    params.sessionId = sessionId;
    QVERIFY(next.service->start(params));
    WAIT_COMPARE(second.terminalCount(), 1, kWaitMs);
    QCOMPARE(second.lastEvent(), QStringLiteral("finished"));

    // The mark 5 belongs to the step from the token to the upload link. A job that reuses its
    // token skips that step, so the first progress it reports is 10.
    QCOMPARE(second.progress.first(), reused ? 10 : 5);
    QCOMPARE(endpointsOf(cloud).first(), int(reused ? ScriptedCloud::Link : ScriptedCloud::Token));
    // The reused token is the request manager's own, from the first job's token reply.
    QCOMPARE(cloud.requests(ScriptedCloud::Link).first().header("token"),
        QByteArray(reused ? "tok-1" : "tok-2"));
    // What the host received for the first job is its own copy.
    QCOMPARE(first.records.first().data.toMap().value("trans").toByteArray(),
        ScriptedCloud::transBytes(ScriptedCloud::jobIdFor(QStringLiteral("doc.pdf"))));
    // An accepted start leaves its three strings with the request manager, and these are what the
    // next start compares with.
    QCOMPARE(next.manager()->callerId(), callerId);
    QCOMPARE(next.manager()->callerTag(), callerTag);
    QCOMPARE(next.manager()->sessionId(), sessionId);
}

// Covers the case in which the process-wide cache holds a token but this service's own request
// manager does not. The choice of the first request looks at the cache, while the request itself
// needs the manager's token, so the start is refused and not turned into a token request.
void TaviServiceImplTest::reusePathWithoutManagerToken()
{
    ScriptedCloud cloud;
    QVERIFY(cloud.start());

    // Another service fills the process-wide cache.
    ReceiverRecorder filler;
    Client other(&filler);
    QVERIFY(other.service->start(jobParams()));
    WAIT_COMPARE(filler.terminalCount(), 1, kWaitMs);
    // The case depends on a filled cache. With an empty one the second start below would fetch a
    // token and be accepted, and the test would no longer reach the refusal.
    QVERIFY(!TaviTokenManager::instance()->currentToken().isEmpty());

    ReceiverRecorder recorder;
    Client client(&recorder);
    // The override answers one request and is then used up, so the job with sid-2 at the end gets
    // a normal token. The failing job still leaves its identity strings with the manager, which
    // makes the following start look like a repeat.
    cloud.override(ScriptedCloud::Token, textReply(500, "down"));
    QVERIFY(client.service->start(jobParams()));
    WAIT_COMPARE(recorder.terminalCount(), 1, kWaitMs);
    QCOMPARE(recorder.lastEvent(), QStringLiteral("error"));

    // Same strings and a cached token choose the upload-link request, which this request
    // manager, never having received a token, refuses.
    QVERIFY(!client.service->start(jobParams()));
    // The refused start must leave the service idle, because the start with another session id
    // that follows would otherwise be refused as a second job. That one goes through the token
    // request and finishes.
    QVERIFY(!client.service->isRunning());
    QVERIFY(client.service->start(jobParams(QStringLiteral("doc.pdf"), QStringLiteral("sid-2"))));
    WAIT_COMPARE(recorder.terminalCount(), 2, kWaitMs);
    QCOMPARE(recorder.lastEvent(), QStringLiteral("finished"));
}

// The result codes fall into groups: -1 for a failed HTTP status or connection, -2 for a follow-up
// request that was refused, -3 for a reply that is not the expected JSON, and the service's own
// code or err_code as it stands. A few rows keep 0 although the job ends in onError, so a host has
// to go by the callback and not by the code.
void TaviServiceImplTest::replyFailures_data()
{
    QTest::addColumn<int>("endpoint");
    QTest::addColumn<ScriptedReply>("reply");
    QTest::addColumn<bool>("ocrFile");
    QTest::addColumn<QList<int>>("expectedSteps");
    QTest::addColumn<QList<int>>("expectedProgress");
    QTest::addColumn<int>("resultCode");
    QTest::addColumn<int>("httpStatus"); // -1: not checked
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("networkError");
    QTest::addColumn<QString>("requestPath"); // in requestInfo's url; empty: no requestInfo
    // The payload of the last reply stays when that reply succeeded and what followed failed.
    QTest::addColumn<bool>("dataValid");
    // The reply answers the second request of the endpoint; the first is answered normally.
    QTest::addColumn<bool>("second");

    using FC = ScriptedCloud;
    const QString tokenPath = QStringLiteral("/api/v1/token");
    const QString linkPath = QStringLiteral("/api/v2/storage/nyo/upload/link");
    const QString commitPath = QStringLiteral("/api/v1/business/translate/ai_fulltext/commit");
    const QString queryPath = QStringLiteral("/api/v1/query");
    const QList<int> tokenOnly { FC::Token };
    const QList<int> toLink { FC::Token, FC::Link };
    const QList<int> toPut { FC::Token, FC::Link, FC::Put };
    const QList<int> toCommit { FC::Token, FC::Link, FC::Put, FC::Commit };
    const QList<int> toQuery { FC::Token, FC::Link, FC::Put, FC::Commit, FC::Query };
    const QList<int> toDownload { FC::Token, FC::Link, FC::Put, FC::Commit, FC::Query,
        FC::Download };
    const QList<int> atQuery { 5, 10, 30, 40 };
    const QList<int> atDownload { 5, 10, 30, 40, 80 };
    // This connection closes halfway through the body. The row that uses it expects the half that
    // arrived as the message and a network error, and it does not check the HTTP status.
    ScriptedReply midBody = dataReply("{\"progress\":10,\"sleep_time\":0}");
    midBody.action = ScriptedReply::CloseMidBody;

    QTest::newRow("token: status 500")
        << int(FC::Token) << textReply(500, "token service down") << false << tokenOnly
        << QList<int> {} << -1 << 500 << "token service down" << false << tokenPath << false
        << false;
    QTest::newRow("token: service code")
        << int(FC::Token) << ScriptedReply::json("{\"code\":1001,\"msg\":\"bad signature\"}")
        << false << tokenOnly << QList<int> {} << 1001 << 200 << "bad signature" << false
        << tokenPath << false << false;
    QTest::newRow("token: body not json")
        << int(FC::Token) << ScriptedReply::json("<html>") << false << tokenOnly << QList<int> {}
        << -3 << 200 << "" << false << tokenPath << false << false;
    // The reply succeeds but carries no token, so the link request is refused. The code is -2
    // while the status stays 200 and the reply's data stays in the record, since it was the next
    // step that failed and not the reply.
    QTest::newRow("token: no token, upload link refused")
        << int(FC::Token) << dataReply("{}") << false << tokenOnly << QList<int> {} << -2 << 200
        << "" << false << tokenPath << true << false;
    QTest::newRow("link: service code")
        << int(FC::Link) << ScriptedReply::json("{\"code\":3,\"msg\":\"quota exceeded\"}") << false
        << toLink << QList<int> { 5 } << 3 << 200 << "quota exceeded" << false << linkPath << false
        << false;
    // The upload url comes from the cloud's reply, and its scheme is checked before anything is
    // sent. The step list ends at the link request and the progress at 5, which shows that no
    // upload was tried.
    QTest::newRow("link: ftp upload url refused")
        << int(FC::Link)
        << dataReply("{\"file_id\":\"f-doc.pdf\",\"url\":\"ftp://127.0.0.1/storage/f\"}") << false
        << toLink << QList<int> { 5 } << -2 << 200 << "" << false << linkPath << true << false;
    // Plain http is refused for a remote host only: the scripted cloud itself speaks plain http
    // over loopback, and the ordinary jobs upload to it.
    QTest::newRow("link: plain http upload url to a remote host refused")
        << int(FC::Link)
        << dataReply("{\"file_id\":\"f-doc.pdf\",\"url\":\"http://192.0.2.1/storage/f\"}") << false
        << toLink << QList<int> { 5 } << -2 << 200 << "" << false << linkPath << true << false;
    // The upload differs from the other steps. The storage's status 403 appears as the result code
    // while httpStatus reads 200, and the record has no request description.
    QTest::newRow("upload: storage status 403")
        << int(FC::Put) << textReply(403, "AccessDenied") << false << toPut << QList<int> { 5, 10 }
        << 403 << 200 << "AccessDenied" << false << QString() << false << false;
    QTest::newRow("commit: status 502") << int(FC::Commit) << textReply(502, "bad gateway") << false
                                        << toCommit << QList<int> { 5, 10, 30 } << -1 << 502
                                        << "bad gateway" << false << commitPath << false << false;
    // Without a job id there is nothing to query, so the job ends before progress 40, which is
    // reported only once the query is on its way.
    QTest::newRow("commit: no job id, query refused")
        << int(FC::Commit) << dataReply("{}") << false << toCommit << QList<int> { 5, 10, 30 } << -2
        << 200 << "" << false << commitPath << true << false;
    // An err_code outweighs a progress of 100 and a usable file url. The job ends at the query
    // with code 5, reports no 80 and downloads nothing.
    QTest::newRow("query: err_code with progress 100")
        << int(FC::Query)
        << dataReply("{\"progress\":100,\"err_code\":5,\"files\":[{\"ext_info\":"
                     "{\"trans\":{\"url\":\"%ORIGIN%/files/x/trans\"}}}]}")
        << false << toQuery << atQuery << 5 << 200 << "" << false << queryPath << true << false;
    QTest::newRow("query: err_code while running")
        << int(FC::Query) << dataReply("{\"progress\":30,\"err_code\":7}") << false << toQuery
        << atQuery << 7 << 200 << "" << false << queryPath << true << false;
    QTest::newRow("query: service code")
        << int(FC::Query) << ScriptedReply::json("{\"code\":12,\"msg\":\"no such job\"}") << false
        << toQuery << atQuery << 12 << 200 << "no such job" << false << queryPath << false << false;
    QTest::newRow("query: connection closed mid-body")
        << int(FC::Query) << midBody << false << toQuery << atQuery << -1 << -1
        << QString::fromUtf8(midBody.body.left(midBody.body.size() / 2)) << true << queryPath
        << false << false;
    // An empty files array, like a missing one in the next row, ends the job after progress 80
    // with code 0 and the query's data still in the record. A file entry without either url
    // behaves differently: that job ends at 40 with no data.
    QTest::newRow("query: done without files")
        << int(FC::Query) << dataReply("{\"progress\":100,\"files\":[]}") << false << toQuery
        << atDownload << 0 << 200 << "" << false << queryPath << true << false;
    QTest::newRow("query: done, files missing")
        << int(FC::Query) << dataReply("{\"progress\":100}") << false << toQuery << atDownload << 0
        << 200 << "" << false << queryPath << true << false;
    QTest::newRow("query: done, neither url, download refused")
        << int(FC::Query)
        << dataReply("{\"progress\":100,\"files\":[{\"ext_info\":{\"transtype\":\"EC\"}}]}")
        << false << toQuery << atQuery << 0 << 200 << "" << false << queryPath << false << false;
    QTest::newRow("download: first of two files status 404")
        << int(FC::Download) << textReply(404, "gone") << true << toDownload << atDownload << -1
        << 404 << "gone" << false << QStringLiteral("/files/job-f-doc.pdf/ocr") << false << false;
    // The failure is planted in the query's reply, whose second url is one the job must not fetch.
    // The first file is downloaded, then the second request is refused. The code is -2, no 90 is
    // reported and the first file's bytes are not handed out.
    QTest::newRow("download: second file refused")
        << int(FC::Query)
        << dataReply("{\"progress\":100,\"files\":[{\"ext_info\":{"
                     "\"ocr\":{\"url\":\"%ORIGIN%/files/job-f-doc.pdf/ocr\"},"
                     "\"trans\":{\"url\":\"ftp://127.0.0.1/trans\"}}}]}")
        << false << toDownload << atDownload << -2 << 200 << "" << false << queryPath << false
        << false;
    QTest::newRow("download: last file status 500")
        << int(FC::Download) << textReply(500, "broken") << false << toDownload << atDownload << -1
        << 500 << "broken" << false << QStringLiteral("/files/job-f-doc.pdf/trans") << false
        << false;
    // The record describes the download that failed, and lets go of the recognised text.
    QTest::newRow("download: second of two files status 500")
        << int(FC::Download) << textReply(500, "broken") << true
        << toDownload + QList<int> { FC::Download } << atDownload + QList<int> { 90 } << -1 << 500
        << "broken" << false << QStringLiteral("/files/job-f-doc.pdf/trans") << false << true;
}

// The terminal event, progress, steps and record are checked together, since a failure has to stop
// the job at the right request and also describe the right reply.
void TaviServiceImplTest::replyFailures()
{
    QFETCH(int, endpoint);
    QFETCH(ScriptedReply, reply);
    QFETCH(bool, ocrFile);
    QFETCH(QList<int>, expectedSteps);
    QFETCH(QList<int>, expectedProgress);
    QFETCH(int, resultCode);
    QFETCH(int, httpStatus);
    QFETCH(QString, message);
    QFETCH(bool, networkError);
    QFETCH(QString, requestPath);
    QFETCH(bool, dataValid);
    QFETCH(bool, second);

    ScriptedCloud cloud;
    QVERIFY(cloud.start());
    ScriptedCloud::Shape shape;
    shape.ocrFile = ocrFile;
    cloud.setShape(shape);
    // Overrides for one endpoint are used in the order they were added. The first one here is an
    // ordinary file, so the failing reply that follows meets the second download.
    if (second) {
        cloud.override(ScriptedCloud::Endpoint(endpoint),
            textReply(
                200, ScriptedCloud::ocrBytes(ScriptedCloud::jobIdFor(QStringLiteral("doc.pdf")))));
    }
    cloud.override(ScriptedCloud::Endpoint(endpoint), reply);

    ReceiverRecorder recorder;
    Client client(&recorder);
    QVERIFY(client.service->start(jobParams()));
    WAIT_COMPARE(recorder.terminalCount(), 1, kWaitMs);
    // Nothing is in flight once the job has ended on a reply: flushing posted calls suffices.
    QCoreApplication::processEvents();

    QCOMPARE(recorder.terminalCount(), 1);
    QCOMPARE(recorder.lastEvent(), QStringLiteral("error"));
    QCOMPARE(recorder.progress, expectedProgress);
    QCOMPARE(endpointsOf(cloud), expectedSteps);
    const ST_ReplayData record = recorder.records.first();
    QCOMPARE(record.resultCode, resultCode);
    // A negative number in the table stands for a status that the row leaves open, as with a
    // connection that breaks in the middle of a body.
    if (httpStatus >= 0) {
        QCOMPARE(record.httpStatus, httpStatus);
    }
    QCOMPARE(record.message, message);
    QCOMPARE(record.networkError != 0, networkError);
    QCOMPARE(record.data.isValid(), dataValid);
    if (requestPath.isEmpty()) {
        QVERIFY(!record.requestInfo.isValid());
    } else {
        QVERIFY2(requestInfoUrl(record).contains(requestPath), qPrintable(requestInfoUrl(record)));
    }

    // Idle and ready for the next job (another session, so the token is fetched anew).
    QVERIFY(!client.service->isRunning());
    // The new job is started but not awaited, because being accepted is what matters here. The
    // client is destroyed at the end of the test with the job still running.
    QVERIFY(client.service->start(jobParams(QStringLiteral("doc.pdf"), QStringLiteral("sid-2"))));
    QVERIFY(client.service->isRunning());
}

// Replies are put in by hand at each step to reach cases that the scripted cloud does not send. A
// foreign serial turns an otherwise good reply into -2, missing data keeps the reply's 0, data
// that is not a JSON object gives -3, and a reply that carries its own failure code keeps it.
// Apart from the cancel signal, each of these ends in onError.
void TaviServiceImplTest::emittedReplies_data()
{
    QTest::addColumn<int>("stopAt");
    QTest::addColumn<QByteArray>("signal");
    QTest::addColumn<bool>("foreignSerial");
    QTest::addColumn<QVariant>("data");
    QTest::addColumn<int>("emittedCode");
    QTest::addColumn<QString>("terminal");
    QTest::addColumn<int>("resultCode");
    QTest::addColumn<QList<int>>("expectedProgress");

    using FC = ScriptedCloud;
    const QVariant linkData(QByteArray("{\"file_id\":\"f\",\"url\":\"\"}"));
    const QVariant queryData(QByteArray("{\"progress\":10}"));
    const QString error = QStringLiteral("error");

    QTest::newRow("token, foreign serial")
        << int(FC::Token) << QByteArray("sigGetToken") << true << QVariant(QString("t")) << 0
        << error << -2 << QList<int> {};
    QTest::newRow("upload link, foreign serial")
        << int(FC::Link) << QByteArray("sigUploadLinkV2") << true << linkData << 0 << error << -2
        << QList<int> { 5 };
    QTest::newRow("upload, foreign serial")
        << int(FC::Put) << QByteArray("sigUpload") << true << QVariant() << 0 << error << -2
        << QList<int> { 5, 10 };
    QTest::newRow("commit, foreign serial")
        << int(FC::Commit) << QByteArray("sigCommit") << true << QVariant(QString("job-x")) << 0
        << error << -2 << QList<int> { 5, 10, 30 };
    QTest::newRow("query, foreign serial")
        << int(FC::Query) << QByteArray("sigQuery") << true << queryData << 0 << error << -2
        << QList<int> { 5, 10, 30, 40 };
    QTest::newRow("download, foreign serial")
        << int(FC::Download) << QByteArray("sigDownload") << true << QVariant(QByteArray("x")) << 0
        << error << -2 << QList<int> { 5, 10, 30, 40, 80 };
    // A cancel reply ends the job as cancelled even when its serial is not the current one. The -2
    // in this row is not compared, because the record is checked only when the job ends in an
    // error.
    QTest::newRow("cancel signal, foreign serial")
        << int(FC::Query) << QByteArray("sigCancel") << true << QVariant(QString("job-x")) << 0
        << QStringLiteral("cancelFinished") << -2 << QList<int> { 5, 10, 30, 40 };
    QTest::newRow("token, no data") << int(FC::Token) << QByteArray("sigGetToken") << false
                                    << QVariant() << 0 << error << 0 << QList<int> {};
    QTest::newRow("upload link, no data") << int(FC::Link) << QByteArray("sigUploadLinkV2") << false
                                          << QVariant() << 0 << error << 0 << QList<int> { 5 };
    QTest::newRow("commit, no data") << int(FC::Commit) << QByteArray("sigCommit") << false
                                     << QVariant() << 0 << error << 0 << QList<int> { 5, 10, 30 };
    QTest::newRow("query, no data")
        << int(FC::Query) << QByteArray("sigQuery") << false << QVariant() << 0 << error << 0
        << QList<int> { 5, 10, 30, 40 };
    QTest::newRow("upload link, json array")
        << int(FC::Link) << QByteArray("sigUploadLinkV2") << false << QVariant(QByteArray("[1,2]"))
        << 0 << error << -3 << QList<int> { 5 };
    QTest::newRow("upload link, not json")
        << int(FC::Link) << QByteArray("sigUploadLinkV2") << false << QVariant(QByteArray("{")) << 0
        << error << -3 << QList<int> { 5 };
    QTest::newRow("query, json text")
        << int(FC::Query) << QByteArray("sigQuery") << false << QVariant(QByteArray("\"done\""))
        << 0 << error << -3 << QList<int> { 5, 10, 30, 40 };
    QTest::newRow("query, json array")
        << int(FC::Query) << QByteArray("sigQuery") << false << QVariant(QByteArray("[]")) << 0
        << error << -3 << QList<int> { 5, 10, 30, 40 };
    QTest::newRow("query, failure of its own")
        << int(FC::Query) << QByteArray("sigQuery") << false << queryData << 42 << error << 42
        << QList<int> { 5, 10, 30, 40 };
}

void TaviServiceImplTest::emittedReplies()
{
    QFETCH(int, stopAt);
    QFETCH(QByteArray, signal);
    QFETCH(bool, foreignSerial);
    QFETCH(QVariant, data);
    QFETCH(int, emittedCode);
    QFETCH(QString, terminal);
    QFETCH(int, resultCode);
    QFETCH(QList<int>, expectedProgress);

    ScriptedCloud cloud;
    QVERIFY(cloud.start());
    ScriptedCloud::Shape shape;
    shape.ocrFile = true;
    cloud.setShape(shape);

    ReceiverRecorder recorder;
    Client client(&recorder);
    // The job now waits for one held reply. With two result files in the shape, the download rows
    // stop at the first file, so there would be a further step if the emitted reply were taken as
    // good.
    QVERIFY(runUntil(cloud, client, recorder, stopAt));
    KRequestTaviManager* manager = client.manager();
    QVERIFY(manager);
    QCOMPARE(manager->pendingRequests().size(), 1);
    // Taken from the one pending request, so rows without a foreign serial emit a reply that the
    // service accepts as its own. A serial from NivraSerial::next() is newly drawn and does not
    // match.
    const NivraSerial current = manager->pendingRequests().first().serial;

    ST_ReplayData record;
    record.resultCode = emittedCode;
    // The status 299, the message and the url are values that the cloud does not send here, so
    // finding them in the receiver's record proves that it was built from the emitted reply.
    record.httpStatus = 299;
    record.message = QStringLiteral("emitted");
    record.data = data;
    record.requestInfo = QJsonObject { { "url", "emitted" } };
    QVERIFY(emitReply(manager, signal, foreignSerial ? NivraSerial::next() : current, record));
    QVERIFY(!client.service->isRunning());
    // The service is idle as soon as the signal returns, but the receiver is told through posted
    // calls. The terminal count therefore has to be awaited even though isRunning() could be
    // checked directly.
    WAIT_COMPARE(recorder.terminalCount(), 1, kWaitMs);
    QCOMPARE(recorder.lastEvent(), terminal);
    WAIT_COMPARE(recorder.progress, expectedProgress, kWaitMs);

    if (terminal == QLatin1String("error")) {
        const ST_ReplayData received = recorder.records.first();
        QCOMPARE(received.resultCode, resultCode);
        QCOMPARE(received.httpStatus, 299);
        QCOMPARE(received.message, QStringLiteral("emitted"));
        // A download leaves the query's request description; every other step copies all.
        if (signal == "sigDownload") {
            QVERIFY(requestInfoUrl(received).contains(QLatin1String("/api/v1/query")));
        } else {
            QCOMPARE(requestInfoUrl(received), QStringLiteral("emitted"));
        }
    }

    // The real reply of the held request arrives after the end and changes nothing.
    cloud.release();
    WAIT_VERIFY(manager->pendingRequests().isEmpty(), kWaitMs);
    QCoreApplication::processEvents();
    QCOMPARE(recorder.terminalCount(), 1);
    QCOMPARE(recorder.progress, expectedProgress);
    QVERIFY(!client.service->isRunning());
}

// A step reports its progress only after the next request has been accepted. When that request is
// refused the list stops one mark earlier than usual: a refused commit after a finished upload
// leaves 5 and 10 without the 30.
void TaviServiceImplTest::nextRequestRefused_data()
{
    QTest::addColumn<int>("stopAt");
    QTest::addColumn<bool>("ocrFile");
    QTest::addColumn<int>("resultCode");
    QTest::addColumn<QList<int>>("expectedProgress");
    QTest::addColumn<QString>("requestPath");

    using FC = ScriptedCloud;
    QTest::newRow("upload link after the token")
        << int(FC::Token) << false << -2 << QList<int> {} << "/api/v1/token";
    QTest::newRow("commit after the upload")
        << int(FC::Put) << false << -2 << QList<int> { 5, 10 } << QString();
    QTest::newRow("query after the commit")
        << int(FC::Commit) << false << -2 << QList<int> { 5, 10, 30 } << "/api/v1/business";
    // The two paths that keep the previous reply's 0.
    QTest::newRow("query from the polling timer")
        << kPausing << false << 0 << QList<int> { 5, 10, 30, 40, 48 } << "/api/v1/query";
    QTest::newRow("download after the final query")
        << int(FC::Query) << false << 0 << QList<int> { 5, 10, 30, 40 } << "/api/v1/query";
    QTest::newRow("second download")
        << int(FC::Download) << true << -2 << QList<int> { 5, 10, 30, 40, 80 } << "/api/v1/query";
}

// Parks the job in a state, takes away something that the next request needs, and then lets the
// held reply through. The reply itself is good, so the error can only come from the request that
// should have followed it.
void TaviServiceImplTest::nextRequestRefused()
{
    QFETCH(int, stopAt);
    QFETCH(bool, ocrFile);
    QFETCH(int, resultCode);
    QFETCH(QList<int>, expectedProgress);
    QFETCH(QString, requestPath);

    ScriptedCloud cloud;
    QVERIFY(cloud.start());
    ScriptedCloud::Shape shape;
    shape.ocrFile = ocrFile;
    // The polling timer has to fire by itself in this row, so the pause is one second. It must
    // still be long enough for the caller id to be cleared before the next query goes out.
    if (stopAt == kPausing) {
        shape.polls = { 20 };
        shape.sleepTime = 1;
    }
    cloud.setShape(shape);

    ReceiverRecorder recorder;
    Client client(&recorder);
    QVERIFY(runUntil(cloud, client, recorder, stopAt));
    // Without a caller id the request manager refuses every request that follows.
    client.manager()->setCallerId(QString());
    cloud.release();
    WAIT_COMPARE(recorder.terminalCount(), 1, kWaitMs);
    QCoreApplication::processEvents();

    QCOMPARE(recorder.lastEvent(), QStringLiteral("error"));
    QCOMPARE(recorder.terminalCount(), 1);
    QCOMPARE(recorder.progress, expectedProgress);
    const ST_ReplayData record = recorder.records.first();
    QCOMPARE(record.resultCode, resultCode);
    // In each row the last reply was a good one, so the record shows its 200 beside the error. The
    // result code differs: -2 where the refusal is reported as such, and 0 on the two paths that
    // keep the previous value.
    QCOMPARE(record.httpStatus, 200);
    if (requestPath.isEmpty()) {
        QVERIFY(!record.requestInfo.isValid());
    } else {
        QVERIFY2(requestInfoUrl(record).contains(requestPath), qPrintable(requestInfoUrl(record)));
    }
    QVERIFY(!client.service->isRunning());
}

// Name, size, data and the three identity strings are checked before anything is sent. The size
// must be a number from 1 to the largest signed 64-bit value and may arrive as text. It is not
// compared with the number of bytes, so 999999 for three bytes is accepted.
void TaviServiceImplTest::startRefusals_data()
{
    QTest::addColumn<QVariantMap>("changes"); // an invalid value removes the option
    QTest::addColumn<QString>("callerId");
    QTest::addColumn<QString>("callerTag");
    QTest::addColumn<QString>("sessionId");
    QTest::addColumn<bool>("accepted");

    const QString id = QStringLiteral("caller-1");
    const QString tag = QStringLiteral("tag-1");
    const QString sid = QStringLiteral("sid-1");
    // Builds a map with a single option, so a row differs from the valid job in exactly one place
    // and a refusal can be traced to it.
    auto change = [](const char* key, const QVariant& value) {
        return QVariantMap { { QString::fromLatin1(key), value } };
    };

    QTest::newRow("size as text") << change("fileSize", "1024") << id << tag << sid << true;
    QTest::newRow("size above the byte count")
        << change("fileSize", 999999) << id << tag << sid << true;
    QTest::newRow("largest signed size")
        << change("fileSize", std::numeric_limits<qint64>::max()) << id << tag << sid << true;
    QTest::newRow("name missing") << change("fileName", QVariant()) << id << tag << sid << false;
    QTest::newRow("name empty") << change("fileName", "") << id << tag << sid << false;
    QTest::newRow("size missing") << change("fileSize", QVariant()) << id << tag << sid << false;
    QTest::newRow("size 0") << change("fileSize", 0) << id << tag << sid << false;
    QTest::newRow("size -5") << change("fileSize", -5) << id << tag << sid << false;
    QTest::newRow("size -5 as text") << change("fileSize", "-5") << id << tag << sid << false;
    // 2^63 is one more than the largest signed value, which the row for the largest signed size
    // accepts. Read as signed it would turn negative, so these two rows mark the exact upper
    // limit.
    QTest::newRow("size 2^63") << change("fileSize", quint64(1) << 63) << id << tag << sid << false;
    QTest::newRow("size 2^64-1") << change("fileSize", std::numeric_limits<quint64>::max()) << id
                                 << tag << sid << false;
    QTest::newRow("size not a number") << change("fileSize", "many") << id << tag << sid << false;
    QTest::newRow("data missing") << change("fileData", QVariant()) << id << tag << sid << false;
    QTest::newRow("data empty") << change("fileData", QByteArray()) << id << tag << sid << false;
    QTest::newRow("caller id empty") << QVariantMap() << "" << tag << sid << false;
    QTest::newRow("caller tag empty") << QVariantMap() << id << "" << sid << false;
    QTest::newRow("session id empty") << QVariantMap() << id << tag << "" << false;
    // The session id goes into a cookie as it stands: one that would end the cookie's value
    // or start another is refused before anything is sent.
    QTest::newRow("session id with a semicolon")
        << QVariantMap() << id << tag << "sid; other=1" << false;
    QTest::newRow("session id with a comma") << QVariantMap() << id << tag << "sid,2" << false;
    QTest::newRow("session id with a space") << QVariantMap() << id << tag << "sid 2" << false;
    QTest::newRow("session id with a control character")
        << QVariantMap() << id << tag << "sid\x01" << false;
    QTest::newRow("session id beyond ASCII")
        << QVariantMap() << id << tag << QStringLiteral("sid-\u00e9") << false;
    QTest::newRow("session id with a quote") << QVariantMap() << id << tag << "s\"id" << false;
    // The text is taken literally: A-Z here is the three characters A, hyphen and Z, not a range.
    // It has no space, comma, semicolon, double quote or backslash, the printable ASCII characters
    // that a cookie value may not contain.
    QTest::newRow("session id of every allowed sign")
        << QVariantMap() << id << tag << "!#$%&'()*+-./0-9:<=>?@A-Z[]^_`a-z{|}~" << true;
}

void TaviServiceImplTest::startRefusals()
{
    QFETCH(QVariantMap, changes);
    QFETCH(QString, callerId);
    QFETCH(QString, callerTag);
    QFETCH(QString, sessionId);
    QFETCH(bool, accepted);

    ScriptedCloud cloud;
    QVERIFY(cloud.start());
    ReceiverRecorder recorder;
    Client client(&recorder);

    TaskParams params = jobParams();
    params.callerId = callerId;
    params.callerTag = callerTag;
    params.sessionId = sessionId;
    // An invalid QVariant is the table's sign for leaving an option out. This keeps the missing
    // option apart from one that is present but empty, and both have rows of their own.
    for (auto it = changes.cbegin(); it != changes.cend(); ++it) {
        if (it.value().isValid()) {
            params.options.insert(it.key(), it.value());
        } else {
            params.options.remove(it.key());
        }
    }

    QCOMPARE(client.service->start(params), accepted);
    QCOMPARE(client.service->isRunning(), accepted);
    // A refused start changes nothing, not even the identity the next job compares with.
    KRequestTaviManager* manager = client.manager();
    // After a refusal the manager still has the empty identity of a new service. If the refused
    // strings were kept, the next start could look like a repeat of a job that never ran and take
    // the path that reuses a token.
    QCOMPARE(manager->callerId(), accepted ? callerId : QString());
    QCOMPARE(manager->callerTag(), accepted ? callerTag : QString());
    QCOMPARE(manager->sessionId(), accepted ? sessionId : QString());
    // For an accepted job it is enough that its token request arrives. The job is then dropped
    // with the client and not run to its end.
    if (accepted) {
        WAIT_COMPARE(cloud.count(ScriptedCloud::Token), 1, kWaitMs);
        return;
    }
    // Nothing was sent, so nothing can answer: flushing posted calls suffices.
    QCoreApplication::processEvents();
    QCOMPARE(cloud.endpoints().size(), 0);
    QVERIFY(recorder.events.isEmpty());
}

// The pair that is selected has to be complete, and there is no falling back on the other one.
// With the test pair chosen, a missing test secret refuses the start although the cloud's ordinary
// pair is set, while an empty production pair does no harm.
void TaviServiceImplTest::startNeedsKeyPair_data()
{
    QTest::addColumn<QVariantMap>("settings"); // written over the fake cloud's own
    QTest::addColumn<bool>("accepted");

    QTest::newRow("access key id empty") << QVariantMap { { "accessKeyId", "" } } << false;
    QTest::newRow("secret key empty") << QVariantMap { { "secretKey", "" } } << false;
    QTest::newRow("test pair selected, its secret missing") << QVariantMap {
        { "isTransTest", true }, { "testAccessKeyId", "fake-test-key" }, { "testSecretKey", "" }
    } << false;
    QTest::newRow("test pair selected and set, production pair empty")
        << QVariantMap { { "isTransTest", true }, { "testAccessKeyId", "fake-test-key" },
               { "testSecretKey", "fake-test-secret" }, { "accessKeyId", "" }, { "secretKey", "" } }
        << true;
    QTest::newRow("base URL ending in slashes")
        << QVariantMap { { "baseUrl", "@origin//" } } << true;
}

void TaviServiceImplTest::startNeedsKeyPair()
{
    QFETCH(QVariantMap, settings);
    QFETCH(bool, accepted);

    ScriptedCloud cloud;
    QVERIFY(cloud.start());
    {
        // The settings are written after the cloud has started, because they replace values that
        // it has set itself. The inner block ends the settings object before the client is
        // created.
        KPluginsSettings plugins;
        plugins.beginGroup(QStringLiteral("taviservice"));
        for (auto it = settings.cbegin(); it != settings.cend(); ++it) {
            QVariant value = it.value();
            // The cloud's address is known only once it is listening, so the table holds a
            // placeholder that is replaced here. What follows the placeholder stays, which is how
            // the extra slashes reach the base url.
            if (value.toString().startsWith(QLatin1String("@origin"))) {
                value = value.toString().replace(QLatin1String("@origin"), cloud.origin());
            }
            plugins.setValue(it.key(), value);
        }
    }
    ReceiverRecorder recorder;
    Client client(&recorder);
    // A session of its own: no cached token, so the job begins with the token request.
    const QString session = QStringLiteral("sid-keys-%1")
                                .arg(QString::fromLatin1(QTest::currentDataTag()))
                                .replace(QLatin1Char(' '), QLatin1Char('-'))
                                .replace(QLatin1Char(','), QLatin1Char('-'));
    QCOMPARE(client.service->start(jobParams(QStringLiteral("a.pdf"), session)), accepted);
    if (accepted) {
        // The token request arrived at its path, one slash after the origin.
        WAIT_COMPARE(cloud.count(ScriptedCloud::Token), 1, kWaitMs);
        // A request whose path the cloud does not know would be counted here. Slashes left over at
        // the end of the base url would change the path, so a count of 0 shows that they were
        // dropped.
        QCOMPARE(cloud.count(ScriptedCloud::Other), 0);
        return;
    }
    QCOMPARE(client.service->isRunning(), false);
    QCoreApplication::processEvents();
    QCOMPARE(cloud.endpoints().size(), 0);
    QVERIFY(recorder.events.isEmpty());
}

void TaviServiceImplTest::startWhileRunning()
{
    ScriptedCloud cloud;
    QVERIFY(cloud.start());
    ReceiverRecorder recorder;
    Client client(&recorder);
    // Holding the token keeps the first job running for as long as the test needs, so the second
    // start surely meets a busy service.
    cloud.hold(ScriptedCloud::Token);
    QVERIFY(client.service->start(jobParams()));
    WAIT_COMPARE(cloud.heldCount(), 1, kWaitMs);

    QVERIFY(
        !client.service->start(jobParams(QStringLiteral("other.pdf"), QStringLiteral("sid-2"))));
    QVERIFY(client.service->isRunning());
    // The refused start must not overwrite the running job's identity or its document. The session
    // id is checked here, and the translation of doc.pdf at the end shows that the first job went
    // on with its own file.
    QCOMPARE(client.manager()->sessionId(), QStringLiteral("sid-1"));

    cloud.release();
    WAIT_COMPARE(recorder.terminalCount(), 1, kWaitMs);
    QCOMPARE(recorder.lastEvent(), QStringLiteral("finished"));
    QCOMPARE(recorder.records.first().data.toMap().value("trans").toByteArray(),
        ScriptedCloud::transBytes(ScriptedCloud::jobIdFor(QStringLiteral("doc.pdf"))));
    QCOMPARE(cloud.count(ScriptedCloud::Token), 1);
}

void TaviServiceImplTest::startFromTerminalCallback_data()
{
    QTest::addColumn<QString>("terminal");
    QTest::newRow("from onFinished") << QStringLiteral("finished");
    QTest::newRow("from onError") << QStringLiteral("error");
    QTest::newRow("from onCancelFinished") << QStringLiteral("cancelFinished");
}

// A host may start the next job from within the callback that ends the previous one. For this to
// work the service has to be idle already when it calls the receiver, which is what runningInside
// records.
void TaviServiceImplTest::startFromTerminalCallback()
{
    QFETCH(QString, terminal);

    ScriptedCloud cloud;
    QVERIFY(cloud.start());
    ReceiverRecorder recorder;
    Client client(&recorder);

    bool restarted = false;
    bool runningInside = true;
    QString firstTerminal;
    recorder.reaction = [&](const ReceiverRecorder::Call& call) {
        // Reacts to the first terminal call only. Without the count the second job's end would
        // start a third job, and so on without an end.
        if (call.isTerminal() && recorder.terminalCount() == 1) {
            firstTerminal = call.name;
            runningInside = client.service->isRunning();
            restarted = client.service->start(jobParams(QStringLiteral("next.pdf")));
        }
    };

    if (terminal == QLatin1String("error")) {
        // The override is used up by the first job's commit, so the restarted job gets a normal
        // answer and can finish.
        cloud.override(ScriptedCloud::Commit, textReply(500, "commit failed"));
    }
    if (terminal == QLatin1String("cancelFinished")) {
        QVERIFY(runUntil(cloud, client, recorder, ScriptedCloud::Query));
        client.service->cancel();
    } else {
        QVERIFY(client.service->start(jobParams()));
    }
    // The restarted job may already have run to its end; what counts is the first job's end.
    WAIT_VERIFY(recorder.terminalCount() >= 1, kWaitMs);
    QCOMPARE(firstTerminal, terminal);
    QVERIFY(!runningInside);
    QVERIFY(restarted);

    // In the cancel row the query endpoint was held to park the first job. The release lets the
    // restarted job get past that endpoint.
    cloud.release();
    WAIT_COMPARE(recorder.terminalCount(), 2, kWaitMs);
    QCOMPARE(recorder.lastEvent(), QStringLiteral("finished"));
    QCOMPARE(recorder.records.last().data.toMap().value("trans").toByteArray(),
        ScriptedCloud::transBytes(ScriptedCloud::jobIdFor(QStringLiteral("next.pdf"))));
}

// What decides is whether the job id is known. Before the commit has been answered, cancel sends
// nothing and ends the job at once. From the first query on it sends one cancel request, and the
// job ends as cancelled whether the cloud accepts it, refuses it or closes the connection.
void TaviServiceImplTest::cancelInStates_data()
{
    QTest::addColumn<int>("stopAt");
    QTest::addColumn<bool>("ocrFile");
    QTest::addColumn<ScriptedReply>("cancelReply"); // status 0: the cloud's normal answer
    QTest::addColumn<bool>("cancelRequest");
    QTest::addColumn<QList<int>>("expectedProgress");

    using FC = ScriptedCloud;
    ScriptedReply normal;
    normal.status = 0;
    ScriptedReply closed;
    // The status keeps its default here. The test installs the override only when the status is
    // not 0, so this row depends on that default being another value.
    closed.action = ScriptedReply::CloseBeforeReply;
    const QList<int> atQuery { 5, 10, 30, 40 };

    // Cancelling with no job is still answered with one cancelFinished, so a host that waits for
    // the callback is not left waiting.
    QTest::newRow("no job") << kNoJob << false << normal << false << QList<int> {};
    QTest::newRow("waiting for the token")
        << int(FC::Token) << false << normal << false << QList<int> {};
    QTest::newRow("waiting for the upload link")
        << int(FC::Link) << false << normal << false << QList<int> { 5 };
    QTest::newRow("waiting for the upload")
        << int(FC::Put) << false << normal << false << QList<int> { 5, 10 };
    QTest::newRow("waiting for the commit")
        << int(FC::Commit) << false << normal << false << QList<int> { 5, 10, 30 };
    QTest::newRow("waiting for a query, cancel accepted")
        << int(FC::Query) << false << normal << true << atQuery;
    QTest::newRow("waiting for a query, cancel status 500")
        << int(FC::Query) << false << textReply(500, "no") << true << atQuery;
    QTest::newRow("waiting for a query, cancel code")
        << int(FC::Query) << false << ScriptedReply::json("{\"code\":9,\"msg\":\"too late\"}")
        << true << atQuery;
    QTest::newRow("waiting for a query, cancel connection closed")
        << int(FC::Query) << false << closed << true << atQuery;
    QTest::newRow("pausing between queries")
        << kPausing << false << normal << true << QList<int> { 5, 10, 30, 40, 48 };
    QTest::newRow("waiting for the first of two files")
        << int(FC::Download) << true << normal << true << QList<int> { 5, 10, 30, 40, 80 };
}

void TaviServiceImplTest::cancelInStates()
{
    QFETCH(int, stopAt);
    QFETCH(bool, ocrFile);
    QFETCH(ScriptedReply, cancelReply);
    QFETCH(bool, cancelRequest);
    QFETCH(QList<int>, expectedProgress);

    ScriptedCloud cloud;
    QVERIFY(cloud.start());
    ScriptedCloud::Shape shape;
    shape.ocrFile = ocrFile;
    if (stopAt == kPausing) {
        shape.polls = { 20 };
        // The pause is longer than the longest single wait in this test, so the polling timer does
        // not send another query that would disturb the count of requests below.
        shape.sleepTime = 60;
    }
    cloud.setShape(shape);
    if (cancelReply.status != 0) {
        cloud.override(ScriptedCloud::Cancel, cancelReply);
    }

    ReceiverRecorder recorder;
    Client client(&recorder);
    QVERIFY(runUntil(cloud, client, recorder, stopAt));
    const int requestsBefore = cloud.endpoints().size();
    // A job that has to ask the cloud stays running until the cancel request is answered, and only
    // then does the callback follow. Without a job id the service is idle as soon as this call
    // returns.
    client.service->cancel();
    // Without a job id the cancel ends the job at once.
    QCOMPARE(client.service->isRunning(), cancelRequest);
    WAIT_COMPARE(recorder.terminalCount(), 1, kWaitMs);
    QCOMPARE(recorder.lastEvent(), QStringLiteral("cancelFinished"));
    QVERIFY(!client.service->isRunning());

    // The aborted request's late answer, and anything else, must not follow.
    cloud.release();
    QVERIFY(nothingMoreCanFollow(client));
    QCOMPARE(recorder.terminalCount(), 1);
    QCOMPARE(recorder.progress, expectedProgress);
    // A cancelled job hands over no record, not even when the cancel request itself failed. The
    // host learns only that the job has ended.
    QVERIFY(recorder.records.isEmpty());

    const QList<RecordedRequest> cancels = cloud.requests(ScriptedCloud::Cancel);
    QCOMPARE(cancels.size(), cancelRequest ? 1 : 0);
    // Counts requests to every endpoint, so it catches a stray query or download as well as a
    // second cancel request.
    QCOMPARE(cloud.endpoints().size(), requestsBefore + (cancelRequest ? 1 : 0));
    if (cancelRequest) {
        QCOMPARE(cancels.first().method, QByteArray("DELETE"));
        QCOMPARE(cancels.first().rawQuery, QByteArray("job_id=job-f-doc.pdf"));
    }
}

void TaviServiceImplTest::cancelWhenTimerFiresFirst()
{
    ScriptedCloud cloud;
    QVERIFY(cloud.start());
    ScriptedCloud::Shape shape;
    shape.polls = { 20 };
    // One second, since this test waits for the timer itself to fire. The race test that follows
    // uses a long pause and calls the timer's slot directly.
    shape.sleepTime = 1;
    cloud.setShape(shape);

    ReceiverRecorder recorder;
    Client client(&recorder);
    QVERIFY(runUntil(cloud, client, recorder, kPausing));
    // Both holds are placed before the cancel, so neither answer can arrive early. Only the cancel
    // is released later, while the new query is still open at the cloud.
    cloud.hold(ScriptedCloud::Query);
    cloud.hold(ScriptedCloud::Cancel);
    client.service->cancel();

    // The cancel leaves the polling timer running: its query goes out meanwhile (the real
    // timer, a second later) and becomes the job's current request; the cancel reply, held
    // until then, still ends the job as cancelled.
    WAIT_COMPARE(cloud.count(ScriptedCloud::Query), 2, kWaitMs);
    WAIT_COMPARE(cloud.heldCount(), 2, kWaitMs);
    cloud.release(ScriptedCloud::Cancel);
    WAIT_COMPARE(recorder.terminalCount(), 1, kWaitMs);
    QCOMPARE(recorder.lastEvent(), QStringLiteral("cancelFinished"));
    QVERIFY(!client.service->isRunning());
    cloud.release();
    QVERIFY(nothingMoreCanFollow(client));
    QCOMPARE(recorder.terminalCount(), 1);
    // The last entry is the 48 from before the cancel. The query that went out after it adds
    // nothing, although it had become the job's current request.
    QCOMPARE(recorder.progress, (QList<int> { 5, 10, 30, 40, 48 }));
}

// Once cancel has been called, the answer to a query still under way must not change the outcome.
// The rows try the answers that would normally lead on: a finished file would start a download, an
// err_code or a failed status would call onError, and a progress of 60 with no wait would send
// another query.
void TaviServiceImplTest::cancelRacesTheTimersQuery_data()
{
    QTest::addColumn<ScriptedReply>("queryReply"); // status 0: held until the end
    QTest::addColumn<bool>("queryAnsweredFirst");

    // The reply of this row is not installed as an override, since the query is held instead. The
    // 0 only marks it as unused.
    ScriptedReply held;
    held.status = 0;
    QTest::newRow("query answered first: done, with a result file")
        << dataReply("{\"progress\":100,\"files\":[{\"ext_info\":"
                     "{\"trans\":{\"url\":\"%ORIGIN%/files/job-f-doc.pdf/trans\"}}}]}")
        << true;
    QTest::newRow("query answered first: the cloud already cancelled the job")
        << dataReply("{\"progress\":20,\"err_code\":13}") << true;
    QTest::newRow("query answered first: still running")
        << dataReply("{\"progress\":60,\"sleep_time\":0}") << true;
    QTest::newRow("query answered first: failed reply") << textReply(500, "busy") << true;
    QTest::newRow("cancel answered first") << held << false;
}

void TaviServiceImplTest::cancelRacesTheTimersQuery()
{
    QFETCH(ScriptedReply, queryReply);
    QFETCH(bool, queryAnsweredFirst);

    ScriptedCloud cloud;
    QVERIFY(cloud.start());
    ScriptedCloud::Shape shape;
    shape.polls = { 20 };
    shape.sleepTime = 60; // the test fires the timer's slot itself
    cloud.setShape(shape);

    ReceiverRecorder recorder;
    Client client(&recorder);
    QVERIFY(runUntil(cloud, client, recorder, kPausing));
    KRequestTaviManager* manager = client.manager();
    if (queryAnsweredFirst) {
        cloud.hold(ScriptedCloud::Cancel);
        // Set before the timer's slot is called, so it answers the second query. The first one was
        // answered while the job was being brought to its pause.
        cloud.override(ScriptedCloud::Query, queryReply);
    } else {
        // Both wait at the server until the query has surely gone out; then the cancel is
        // answered while the query is still open.
        cloud.hold(ScriptedCloud::Query);
        cloud.hold(ScriptedCloud::Cancel);
    }
    client.service->cancel();
    // The cancel leaves the polling timer running; here it fires before the cancel reply.
    QVERIFY(QMetaObject::invokeMethod(client.object(), "onTimerQuery", Qt::DirectConnection));
    // The cancel request and the timer's query are pending together, which is the situation under
    // test. With one entry here the rest would prove nothing about the race.
    QCOMPARE(manager->pendingRequests().size(), 2);
    WAIT_COMPARE(cloud.count(ScriptedCloud::Query), 2, kWaitMs);
    if (!queryAnsweredFirst) {
        WAIT_COMPARE(cloud.heldCount(), 2, kWaitMs);
        cloud.release(ScriptedCloud::Cancel);
    }

    if (queryAnsweredFirst) {
        // The query's reply has been handled once only the cancel is left pending.
        WAIT_COMPARE(manager->pendingRequests().size(), 1, kWaitMs);
        QCOMPARE(manager->pendingRequests().first().kind, Cancel);
        // The query's answer has been taken but has not ended the job. The end belongs to the
        // cancel reply, which is still held at the cloud.
        QVERIFY(client.service->isRunning());
        cloud.release();
    }
    WAIT_COMPARE(recorder.terminalCount(), 1, kWaitMs);
    // The job's end dropped whatever it still had in flight, so nothing can follow.
    QVERIFY(manager->pendingRequests().isEmpty());
    cloud.release();
    QCoreApplication::processEvents();

    QCOMPARE(recorder.terminalCount(), 1);
    QCOMPARE(recorder.lastEvent(), QStringLiteral("cancelFinished"));
    QCOMPARE(recorder.progress, (QList<int> { 5, 10, 30, 40, 48 }));
    QVERIFY(!client.service->isRunning());
    QCOMPARE(cloud.count(ScriptedCloud::Download), 0);
    QCOMPARE(cloud.count(ScriptedCloud::Cancel), 1);
    // One query from before the pause and one from the timer's slot. A third would mean that the
    // answer reporting 60 percent had started a new round of polling.
    QCOMPARE(cloud.count(ScriptedCloud::Query), 2);
}

// Crosses seven states with up to nine events and expects each started job to end in exactly one
// terminal call, or in none when the service is deleted. A failed reply is left out for the pause
// and a cancel from onProgress for the token state, which makes 7 * 9 - 2 = 61 rows.
void TaviServiceImplTest::oneTerminalCall_data()
{
    QTest::addColumn<int>("stopAt");
    QTest::addColumn<QString>("event");
    QTest::addColumn<QStringList>("terminals"); // in order; a second one is a restarted job's

    using FC = ScriptedCloud;
    struct State
    {
        const char* name;
        int stopAt;
        bool cancelRequest; // the job id is known: cancel asks the cloud
        const char* reply; // how the awaited answer comes: "release" or "timer"
    };
    const State states[] = {
        { "waiting for the token", FC::Token, false, "release" },
        { "waiting for the upload link", FC::Link, false, "release" },
        { "waiting for the upload", FC::Put, false, "release" },
        { "waiting for the commit", FC::Commit, false, "release" },
        { "waiting for a query", FC::Query, true, "release" },
        { "pausing between queries", kPausing, true, "timer" },
        { "downloading the first of two files", FC::Download, true, "release" },
    };
    const QString cancelled = QStringLiteral("cancelFinished");
    const QString finished = QStringLiteral("finished");
    const QString error = QStringLiteral("error");
    for (const State& state : states) {
        // The event text is both part of the row's name and the key by which oneTerminalCall
        // chooses its action, partly by its beginning and by the word restart. Changing a text
        // here means changing the matching there.
        auto row = [&](const char* event, const QStringList& terminals) {
            QTest::addRow("%s, %s", state.name, event)
                << state.stopAt << QString(event) << terminals;
        };
        row(state.reply, { finished });
        // During the pause no request is waiting for an answer, so there is no reply that could
        // fail.
        if (state.stopAt != kPausing) {
            row("failed reply", { error });
        }
        row("foreign reply", { error });
        row("cancel", { cancelled });
        // Without a job id the first cancel ends the job at once; the second then finds none
        // and is answered on its own.
        row("second cancel",
            state.cancelRequest ? QStringList { cancelled } : QStringList { cancelled, cancelled });
        // No progress is reported before the token has arrived, so there is no callback from which
        // to cancel in this state.
        if (state.stopAt != FC::Token) {
            row("cancel from onProgress", { cancelled });
        }
        row("delete", {});
        row("cancel, restart from onCancelFinished", { cancelled, finished });
        row("foreign reply, restart from onError", { error, finished });
    }
}

void TaviServiceImplTest::oneTerminalCall()
{
    QFETCH(int, stopAt);
    QFETCH(QString, event);
    QFETCH(QStringList, terminals);

    ScriptedCloud cloud;
    QVERIFY(cloud.start());
    ScriptedCloud::Shape shape;
    shape.ocrFile = true;
    if (stopAt == kPausing) {
        shape.polls = { 20 };
        shape.sleepTime = 60; // the pause ends only when the test fires the timer's slot
    }
    cloud.setShape(shape);

    ReceiverRecorder recorder;
    auto client = std::make_unique<Client>(&recorder);
    // Becomes null when the service is destroyed, which lets the row that deletes it check that it
    // is really gone.
    QPointer<QObject> service = client->object();
    KRequestTaviManager* manager = client->manager();
    const bool restart = event.contains(QLatin1String("restart"));
    int progressAtCancel = -1;
    // From the progress that entered the state: the request the job then waits for is held,
    // so the cancel meets it in flight.
    int cancelAt = -1;
    recorder.reaction = [&](const ReceiverRecorder::Call& call) {
        if (!call.isTerminal()) {
            // Cancels once, at the first progress equal to cancelAt. The recorder has already
            // counted that call: with cancelAt 40 the list is 5, 10, 30, 40 and progressAtCancel
            // becomes 4, the number of progress events allowed before the end.
            if (progressAtCancel < 0 && cancelAt >= 0 && call.progress == cancelAt) {
                progressAtCancel = recorder.progress.size();
                client->service->cancel();
            }
            return;
        }
        if (restart && recorder.terminalCount() == 1) {
            QVERIFY(!client->service->isRunning());
            // Back to the default shape for the restarted job. In the pausing rows the old shape
            // would put that job into a 60-second pause too, and the wait for its end would run
            // out.
            cloud.setShape(ScriptedCloud::Shape());
            // Another session: the first job may have ended before its token arrived.
            QVERIFY(client->service->start(
                jobParams(QStringLiteral("next.pdf"), QStringLiteral("sid-2"))));
        }
    };

    if (event == QLatin1String("cancel from onProgress")) {
        // Maps the state to the progress that is reported on entering it. The remaining case is
        // the first of two downloads, entered with 80. The token state does not reach this branch.
        cancelAt = stopAt == ScriptedCloud::Link ? 5
            : stopAt == ScriptedCloud::Put       ? 10
            : stopAt == ScriptedCloud::Commit    ? 30
            : stopAt == ScriptedCloud::Query     ? 40
            : stopAt == kPausing                 ? 48
                                                 : 80;
        if (stopAt != kPausing) {
            cloud.hold(ScriptedCloud::Endpoint(stopAt));
        }
        QVERIFY(client->service->start(jobParams()));
        WAIT_VERIFY(progressAtCancel >= 0, kWaitMs);
    } else {
        QVERIFY(runUntil(cloud, *client, recorder, stopAt));
        const int before = recorder.progress.size();
        const QByteArray signal = stopAt == ScriptedCloud::Token ? "sigGetToken"
            : stopAt == ScriptedCloud::Link                      ? "sigUploadLinkV2"
            : stopAt == ScriptedCloud::Put                       ? "sigUpload"
            : stopAt == ScriptedCloud::Commit                    ? "sigCommit"
            : stopAt == ScriptedCloud::Download                  ? "sigDownload"
                                                                 : "sigQuery";
        // Nothing is pending during the pause, so first() must not be called on the empty list.
        // The serial is used only by the row for a failed reply, which does not exist for that
        // state.
        const NivraSerial current = manager->pendingRequests().isEmpty()
            ? NivraSerial()
            : manager->pendingRequests().first().serial;
        ST_ReplayData failed;
        failed.httpStatus = 503;
        if (event == QLatin1String("release")) {
            cloud.release();
        } else if (event == QLatin1String("timer")) {
            QVERIFY(QMetaObject::invokeMethod(service, "onTimerQuery", Qt::DirectConnection));
        } else if (event == QLatin1String("failed reply")) {
            QVERIFY(emitReply(manager, signal, current, failed));
        } else if (event.startsWith(QLatin1String("foreign reply"))) {
            // A result code of 0 makes the reply look successful, so the foreign serial is the
            // only thing that can turn it into an error.
            failed.resultCode = 0;
            QVERIFY(emitReply(manager, signal, NivraSerial::next(), failed));
        } else if (event.startsWith(QLatin1String("cancel"))) {
            client->service->cancel();
            // The count was taken before the cancel, and runUntil had already delivered the posted
            // progress. Nothing may be added to it from here on.
            progressAtCancel = before;
        } else if (event == QLatin1String("second cancel")) {
            client->service->cancel();
            client->service->cancel();
            progressAtCancel = before;
        } else if (event == QLatin1String("delete")) {
            // Destroys the service together with its request manager, so the manager pointer taken
            // above is invalid from here on. The later wait uses it only while the client still
            // exists.
            client.reset();
            QVERIFY(service.isNull());
        }
    }

    if (!terminals.isEmpty()) {
        // Waits for the exact number of terminal calls. The checks after the release below then
        // show whether a further one follows.
        WAIT_COMPARE(recorder.terminalCount(), terminals.size(), kWaitMs);
    }
    // Whatever the first job left in flight answers now; it must reach nobody.
    cloud.release();
    if (client) {
        WAIT_VERIFY(!client->service->isRunning() && manager->pendingRequests().isEmpty(), kWaitMs);
    }
    QCoreApplication::processEvents();

    // Everything except the progress calls is collected, in order, so a surplus callback, a
    // missing one and a wrong order all fail the same comparison.
    QStringList seen;
    for (const QString& name : recorder.events) {
        if (!name.startsWith(QLatin1String("progress"))) {
            seen.append(name);
        }
    }
    QCOMPARE(seen, terminals);
    if (progressAtCancel >= 0) {
        // From cancel on the job reports nothing but its end.
        const int firstEnd = recorder.events.indexOf(terminals.value(0));
        const QStringList beforeEnd = recorder.events.mid(0, firstEnd);
        QCOMPARE(beforeEnd.filter(QRegularExpression("^progress")).size(), progressAtCancel);
        // At most one, because a second cancel must not send a second request, and before the job
        // id is known there is none.
        QVERIFY(cloud.count(ScriptedCloud::Cancel) <= 1);
    }
    if (restart) {
        QCOMPARE(recorder.records.last().data.toMap().value("trans").toByteArray(),
            ScriptedCloud::transBytes(ScriptedCloud::jobIdFor(QStringLiteral("next.pdf"))));
    }
}

void TaviServiceImplTest::manyCancelledJobsLeaveNothingPending()
{
    // A bounded run of the soak that bench_cancel_soak times with 10,000 jobs: each job is
    // cancelled with its query in flight (held at the cloud), so the cancel aborts it.
    constexpr int kJobs = 200;
    ScriptedCloud cloud;
    QVERIFY(cloud.start());
    ScriptedCloud::Shape shape;
    shape.uploadUrl = false;
    cloud.setShape(shape);

    ReceiverRecorder recorder;
    Client client(&recorder);
    KRequestTaviManager* manager = client.manager();
    int ended = 0;
    int pendingAtEnds = 0;
    int wrongEnds = 0;
    // The jobs form a chain in which each terminal call starts the next one. Cancels happen at 40,
    // which occurs once per job because the query that follows is held. After 200 cancelled jobs
    // the hold is not renewed, so job 201 finishes and ended stops at 201.
    recorder.reaction = [&](const ReceiverRecorder::Call& call) {
        if (!call.isTerminal()) {
            if (call.progress == 40 && ended < kJobs) {
                client.service->cancel();
            }
            return;
        }
        const QString& name = call.name;
        ++ended;
        // Adds up what is still pending at the moment of each callback. One aborted query left
        // behind by a single job is enough to make the sum differ from 0.
        pendingAtEnds += manager->pendingRequests().size();
        // Frees what the cancelled job had at the cloud before the next job starts. The endpoint
        // is then held anew for every job except the last.
        cloud.release();
        if (ended <= kJobs) {
            wrongEnds += name != QLatin1String("cancelFinished");
            if (ended < kJobs) {
                cloud.hold(ScriptedCloud::Query);
            }
            // The one more job, after the last cancelled one, runs to its end.
            QVERIFY(client.service->start(jobParams(QStringLiteral("doc-%1.pdf").arg(ended))));
        }
    };
    cloud.hold(ScriptedCloud::Query);
    QVERIFY(client.service->start(jobParams(QStringLiteral("doc-0.pdf"))));
    // A longer limit than kWaitMs, since it covers 201 jobs run one after another.
    WAIT_COMPARE(ended, kJobs + 1, 120000);

    QCOMPARE(wrongEnds, 0);
    QCOMPARE(recorder.lastEvent(), QStringLiteral("finished"));
    QCOMPARE(pendingAtEnds, 0);
    QVERIFY(manager->pendingRequests().isEmpty());
    QCOMPARE(cloud.count(ScriptedCloud::Cancel), kJobs);
}

// With no receiver there is nothing to record, so the end is seen from isRunning() and from the
// cloud. Two downloads show that the job went through both files and did not stop early.
void TaviServiceImplTest::noReceiver()
{
    ScriptedCloud cloud;
    QVERIFY(cloud.start());
    ScriptedCloud::Shape shape;
    shape.polls = { 50 };
    shape.ocrFile = true;
    cloud.setShape(shape);

    Client client;
    QVERIFY(client.service->start(jobParams()));
    WAIT_VERIFY(!client.service->isRunning(), kWaitMs);
    QCOMPARE(cloud.count(ScriptedCloud::Download), 2);
}

void TaviServiceImplTest::receiverDestroyedMidJob()
{
    ScriptedCloud cloud;
    QVERIFY(cloud.start());
    // Held by a pointer so that the receiver can be destroyed in the middle of the job while the
    // client lives on.
    auto recorder = std::make_unique<ReceiverRecorder>();
    Client client(recorder.get());
    QVERIFY(runUntil(cloud, client, *recorder, ScriptedCloud::Commit));
    // Queued calls for it may still be pending when it goes.
    recorder.reset();
    cloud.release();
    WAIT_VERIFY(!client.service->isRunning(), kWaitMs);
    // The job does not depend on its receiver: with the recorder gone it still polls, downloads
    // its one file and becomes idle.
    QCOMPARE(cloud.count(ScriptedCloud::Download), 1);
    // Calls posted to the receiver before it went are dropped with it.
    QVERIFY(nothingMoreCanFollow(client));
}

void TaviServiceImplTest::receiverReplacedMidJob()
{
    ScriptedCloud cloud;
    QVERIFY(cloud.start());
    ReceiverRecorder first;
    ReceiverRecorder second;
    Client client(&first);
    QVERIFY(runUntil(cloud, client, first, ScriptedCloud::Commit));
    WAIT_COMPARE(first.progress, (QList<int> { 5, 10, 30 }), kWaitMs);
    // From here on calls go to the new receiver only. The first keeps the three marks from before
    // the exchange and the second begins with 40, so no mark is lost or delivered twice.
    client.service->setReceiver(&second);
    cloud.release();
    WAIT_COMPARE(second.terminalCount(), 1, kWaitMs);
    QCOMPARE(second.progress, (QList<int> { 40, 80, 100 }));
    QCOMPARE(second.lastEvent(), QStringLiteral("finished"));
    QCOMPARE(first.events.size(), 3);
}

void TaviServiceImplTest::twoServicesAtOnce()
{
    ScriptedCloud cloud;
    QVERIFY(cloud.start());
    ScriptedCloud::Shape shape;
    shape.polls = { 10, 50 };
    shape.ocrFile = true;
    cloud.setShape(shape);

    ReceiverRecorder recorderA;
    ReceiverRecorder recorderB;
    Client clientA(&recorderA);
    Client clientB(&recorderB);
    // start() returns without waiting for the cloud, so both jobs are under way before either gets
    // an answer. They share the process-wide token cache but use different sessions and files.
    QVERIFY(clientA.service->start(jobParams(QStringLiteral("a.pdf"), QStringLiteral("sid-a"))));
    QVERIFY(clientB.service->start(jobParams(QStringLiteral("b.pdf"), QStringLiteral("sid-b"))));
    WAIT_COMPARE(recorderA.terminalCount(), 1, kWaitMs);
    WAIT_COMPARE(recorderB.terminalCount(), 1, kWaitMs);

    // The polls 10 and 50 give 44 and 60, and the second file adds 90. Both jobs must show the
    // full list, so a reply that reached the wrong service would be noticed.
    const QList<int> expected { 5, 10, 30, 40, 44, 60, 80, 90, 100 };
    for (auto* recorder : { &recorderA, &recorderB }) {
        QCOMPARE(recorder->lastEvent(), QStringLiteral("finished"));
        QCOMPARE(recorder->progress, expected);
    }
    const QVariantMap resultA = recorderA.records.first().data.toMap();
    const QVariantMap resultB = recorderB.records.first().data.toMap();
    const QString jobA = ScriptedCloud::jobIdFor(QStringLiteral("a.pdf"));
    const QString jobB = ScriptedCloud::jobIdFor(QStringLiteral("b.pdf"));
    // The file contents depend on the job id, so each result can be matched to its own job.
    // Swapped results would have the right form but the wrong bytes.
    QCOMPARE(resultA.value("trans").toByteArray(), ScriptedCloud::transBytes(jobA));
    QCOMPARE(resultA.value("ocr").toByteArray(), ScriptedCloud::ocrBytes(jobA));
    QCOMPARE(resultB.value("trans").toByteArray(), ScriptedCloud::transBytes(jobB));
    QCOMPARE(resultB.value("ocr").toByteArray(), ScriptedCloud::ocrBytes(jobB));
}

// The host may end the service in two ways, by destroying the parent or by deleting the interface
// pointer. Both have to work while a request is in flight and while only the polling timer is
// running.
void TaviServiceImplTest::destroyWhileRunning_data()
{
    QTest::addColumn<int>("stopAt");
    QTest::addColumn<bool>("throughInterface");

    QTest::newRow("waiting for the token, by the parent") << int(ScriptedCloud::Token) << false;
    QTest::newRow("waiting for a query, through the interface")
        << int(ScriptedCloud::Query) << true;
    QTest::newRow("pausing between queries, by the parent") << kPausing << false;
    QTest::newRow("pausing between queries, through the interface") << kPausing << true;
}

void TaviServiceImplTest::destroyWhileRunning()
{
    QFETCH(int, stopAt);
    QFETCH(bool, throughInterface);

    ScriptedCloud cloud;
    QVERIFY(cloud.start());
    ScriptedCloud::Shape shape;
    shape.polls = { 20 };
    shape.sleepTime = 60;
    cloud.setShape(shape);

    ReceiverRecorder recorder;
    auto client = std::make_unique<Client>(&recorder);
    QVERIFY(runUntil(cloud, *client, recorder, stopAt));
    QPointer<QObject> service = client->object();
    const int requestsBefore = cloud.endpoints().size();
    if (throughInterface) {
        // Deleting through the interface must destroy the whole object, which the QPointer
        // confirms. The parent no longer knows the service afterwards, so resetting the client
        // does not delete it again.
        delete client->service;
        QVERIFY(service.isNull());
    }
    client.reset();
    QVERIFY(service.isNull());

    // Nothing is posted and no cancel request is sent; the sanitizer build checks that the
    // job's record and timer went with the service.
    // The request manager went with the service and aborted what was in flight.
    cloud.release();
    QCoreApplication::sendPostedEvents();
    // Unlike a cancel, a deletion is not reported: the receiver hears no terminal call and the
    // cloud gets no cancel request, not even when the job id is known.
    QCOMPARE(recorder.terminalCount(), 0);
    QCOMPARE(cloud.count(ScriptedCloud::Cancel), 0);
    QCOMPARE(cloud.endpoints().size(), requestsBefore);
}

namespace {

const QByteArray kDocument("Dear Tavi,\nplease translate this letter.\n");

// Replaces the three placeholder bytes and their size with the document, so that the size matches
// what is uploaded. The isText and transType options are present in the emulator tests only.
TaskParams emulatorParams(bool isText, int transType)
{
    TaskParams params = jobParams(QStringLiteral("letter.txt"));
    params.options.insert(QStringLiteral("fileSize"), kDocument.size());
    params.options.insert(QStringLiteral("fileData"), kDocument);
    params.options.insert(QStringLiteral("isText"), isText);
    params.options.insert(QStringLiteral("transType"), transType);
    return params;
}

// Counts exact matches of method and path in the emulator's journal, which tells the GET for a
// token or the DELETE for a cancel from other requests.
int journalCount(const CloudEmulator& emulator, const QString& method, const QString& path)
{
    int count = 0;
    for (const QJsonObject& entry : emulator.journal()) {
        if (entry.value("method").toString() == method && entry.value("path").toString() == path) {
            ++count;
        }
    }
    return count;
}

} // namespace

// The percentages 33 and 66 give 53 (53.2 cut) and 66 (66.4 cut). That the second equals the
// cloud's own number is a coincidence of the formula. A picture document brings two files and so
// the extra 90.
void TaviServiceImplTest::emulatorWholeJob_data()
{
    QTest::addColumn<bool>("isText");
    QTest::addColumn<int>("transType");
    QTest::addColumn<QString>("transtype");
    QTest::addColumn<QList<int>>("expectedProgress");

    // Three queries: the cloud reports 33, 66 and 100.
    QTest::newRow("picture document, EC: recognised text and translation")
        << false << 1 << QStringLiteral("EC") << QList<int> { 5, 10, 30, 40, 53, 66, 80, 90, 100 };
    QTest::newRow("text document, CE: translation only")
        << true << 2 << QStringLiteral("CE") << QList<int> { 5, 10, 30, 40, 53, 66, 80, 100 };
    QTest::newRow("text document, no language pair")
        << true << 0 << QString() << QList<int> { 5, 10, 30, 40, 53, 66, 80, 100 };
}

void TaviServiceImplTest::emulatorWholeJob()
{
    QFETCH(bool, isText);
    QFETCH(int, transType);
    QFETCH(QString, transtype);
    QFETCH(QList<int>, expectedProgress);

    CloudEmulator emulator;
    QVERIFY2(emulator.start(), qPrintable(emulator.errorString()));
    emulator.configureClientSettings();

    ReceiverRecorder recorder;
    Client client(&recorder);
    QVERIFY(client.service->start(emulatorParams(isText, transType)));
    WAIT_COMPARE(recorder.terminalCount(), 1, kWaitMs);
    QCOMPARE(recorder.lastEvent(), QStringLiteral("finished"));
    QCOMPARE(recorder.progress, expectedProgress);

    const ST_ReplayData record = recorder.records.first();
    QCOMPARE(record.resultCode, 0);
    QCOMPARE(record.networkError, 0);
    const QVariantMap result = record.data.toMap();
    QCOMPARE(result.value("trans").toByteArray(),
        CloudEmulator::expectedTranslation(kDocument, transtype));
    // A text document has no recognised text, so the key has to be absent and not merely empty.
    QCOMPARE(result.contains("ocr"), !isText);
    if (!isText) {
        QCOMPARE(
            result.value("ocr").toByteArray(), CloudEmulator::expectedRecognisedText(kDocument));
    }
    QCOMPARE(result.value("transType").toInt(), transType);
    // A job that runs to its end must not send a cancel request while it is being cleaned up.
    QCOMPARE(journalCount(emulator, "DELETE", "/api/v1/cancel"), 0);
}

// A second job with the same document on the same service takes the shortest path. The 5 is
// missing because the token is reused, and the 30 because the storage already has the file and no
// upload follows.
void TaviServiceImplTest::emulatorStoredDocumentSkipsUpload()
{
    CloudEmulator emulator;
    QVERIFY2(emulator.start(), qPrintable(emulator.errorString()));
    emulator.configureClientSettings();

    ReceiverRecorder recorder;
    Client client(&recorder);
    QVERIFY(client.service->start(emulatorParams(true, 1)));
    WAIT_COMPARE(recorder.terminalCount(), 1, kWaitMs);
    QCOMPARE(recorder.lastEvent(), QStringLiteral("finished"));

    // The same bytes again: the token is reused and the storage already holds the file.
    recorder.progress.clear();
    QVERIFY(client.service->start(emulatorParams(true, 1)));
    WAIT_COMPARE(recorder.terminalCount(), 2, kWaitMs);
    QCOMPARE(recorder.lastEvent(), QStringLiteral("finished"));
    QCOMPARE(recorder.progress, (QList<int> { 10, 40, 53, 66, 80, 100 }));
    QCOMPARE(recorder.records.last().data.toMap().value("trans").toByteArray(),
        CloudEmulator::expectedTranslation(kDocument, QStringLiteral("EC")));
    QCOMPARE(journalCount(emulator, "GET", "/api/v1/token"), 1);
}

// progressCount is the number of marks reported before the fault. The ftp url leaves only 5. The
// second query's error comes after 5, 10, 30, 40 and 53. A broken download comes after 5, 10, 30,
// 40, 53, 66 and 80, which makes seven.
void TaviServiceImplTest::emulatorFaults_data()
{
    QTest::addColumn<QJsonObject>("rule");
    QTest::addColumn<int>("resultCode");
    QTest::addColumn<bool>("networkError");
    QTest::addColumn<int>("progressCount");

    QTest::newRow("upload link with an ftp url")
        << QJsonObject { { "endpoint", "upload-link" }, { "uploadUrl", "ftp://127.0.0.1/x" } } << -2
        << false << 1;
    QTest::newRow("storage refuses the upload") << QJsonObject { { "service", "storage" },
        { "endpoint", "put" }, { "status", 403 }, { "body", "AccessDenied" } }
                                                << 403 << false << 2;
    QTest::newRow("commit answers 500")
        << QJsonObject { { "endpoint", "commit" }, { "status", 500 }, { "body", "down" } } << -1
        << false << 3;
    // The first query is answered normally and adds 53, so the error code reaches a job that is
    // already polling.
    QTest::newRow("second query reports err_code 5")
        << QJsonObject { { "endpoint", "query" }, { "occurrence", 2 }, { "errCode", 5 } } << 5
        << false << 5;
    QTest::newRow("commit connection closed mid-body")
        << QJsonObject { { "endpoint", "commit" }, { "action", "close-mid" } } << -1 << true << 3;
    // A failed download is described whole: its own network error, not the query's 0.
    QTest::newRow("result download closes mid-body")
        << QJsonObject { { "endpoint", "download" }, { "action", "close-mid" } } << -1 << true << 7;
}

void TaviServiceImplTest::emulatorFaults()
{
    QFETCH(QJsonObject, rule);
    QFETCH(int, resultCode);
    QFETCH(bool, networkError);
    QFETCH(int, progressCount);

    CloudEmulator emulator;
    QVERIFY2(emulator.start(), qPrintable(emulator.errorString()));
    emulator.configureClientSettings();
    QVERIFY(emulator.setRules(QJsonArray { rule }));

    ReceiverRecorder recorder;
    Client client(&recorder);
    QVERIFY(client.service->start(emulatorParams(true, 1)));
    WAIT_COMPARE(recorder.terminalCount(), 1, kWaitMs);
    QCoreApplication::processEvents();
    QCOMPARE(recorder.terminalCount(), 1);
    QCOMPARE(recorder.lastEvent(), QStringLiteral("error"));
    QCOMPARE(recorder.progress.size(), progressCount);
    const ST_ReplayData record = recorder.records.first();
    QCOMPARE(record.resultCode, resultCode);
    // The network error tells apart the two kinds of failure that share the code -1: a connection
    // that broke, and an answer that arrived with status 500.
    QCOMPARE(record.networkError != 0, networkError);
    QVERIFY(!client.service->isRunning());
}

void TaviServiceImplTest::emulatorCancelWhilePolling()
{
    CloudEmulator::Options options;
    // Fifty steps make each query advance by 2 percent, so the job is far from its end when it is
    // cancelled. The 30-second pause is longer than the wait limit, so no second query gets in
    // between.
    options.steps = 50;
    options.sleepTime = 30;
    CloudEmulator emulator(options);
    QVERIFY2(emulator.start(), qPrintable(emulator.errorString()));
    emulator.configureClientSettings();

    ReceiverRecorder recorder;
    Client client(&recorder);
    QVERIFY(client.service->start(emulatorParams(true, 1)));
    // 2% after the first query: 40 + 2 * 0.4.
    WAIT_COMPARE(recorder.progress, (QList<int> { 5, 10, 30, 40, 40 }), kWaitMs);
    client.service->cancel();
    WAIT_COMPARE(recorder.terminalCount(), 1, kWaitMs);
    QCOMPARE(recorder.lastEvent(), QStringLiteral("cancelFinished"));
    QVERIFY(!client.service->isRunning());
    QCOMPARE(journalCount(emulator, "DELETE", "/api/v1/cancel"), 1);
}

void TaviServiceImplTest::cancelOrDestroyWhileHashing_data()
{
    QTest::addColumn<bool>("tokenCached"); // hashing starts in start(), else after the token
    QTest::addColumn<bool>("destroy"); // the host deletes the service, else cancels
    QTest::newRow("after the token, cancel") << false << false;
    QTest::newRow("after the token, delete") << false << true;
    QTest::newRow("from start, cancel") << true << false;
    QTest::newRow("from start, delete") << true << true;
}

// Before it asks for the upload link the job hashes the document in slices, giving control back to
// the event loop in between. A cancel or a deletion during that time must stop the hash, so that
// no link request and no late callback follow.
void TaviServiceImplTest::cancelOrDestroyWhileHashing()
{
    QFETCH(bool, tokenCached);
    QFETCH(bool, destroy);
    ScriptedCloud cloud;
    QVERIFY(cloud.start());
    ReceiverRecorder recorder;
    Client client(&recorder);
    if (tokenCached) {
        // A first job leaves the token and the identity with the request manager.
        QVERIFY(client.service->start(jobParams()));
        WAIT_COMPARE(recorder.terminalCount(), 1, kWaitMs);
        // Removes the first job's events, so the final comparison sees only what the second job
        // reports.
        recorder.events.clear();
    }
    const int linksBefore = cloud.count(ScriptedCloud::Link);
    KRequestTaviManager* manager = client.manager();

    // Several slices, so the hash takes several passes of the event loop.
    const QByteArray document(5 * SlicedMd5::kSliceBytes + 3, 'd');
    TaskParams params = jobParams(QStringLiteral("big.pdf"));
    params.options.insert(QStringLiteral("fileSize"), qint64(document.size()));
    params.options.insert(QStringLiteral("fileData"), document);
    // The same bytes hashed beside the job: once it is done, the job's hash would have been.
    SlicedMd5 reference;
    QSignalSpy referenceDone(&reference, &SlicedMd5::finished);
    bool acted = false;
    const auto act = [&] {
        acted = true;
        // Started after the job's own hash and over the same bytes, so it finishes later. Its
        // finished signal replaces a fixed delay in showing that the job's hash has had its time.
        reference.start(document);
        if (destroy) {
            delete client.service;
            // Cleared so that nothing in the test uses the deleted service. The owner no longer
            // has it as a child, so the client's own destruction is not affected.
            client.service = nullptr;
        } else {
            client.service->cancel();
        }
    };
    if (tokenCached) {
        QVERIFY(client.service->start(params));
        act();
    } else {
        // Queued, as the host acts from its queued callbacks: it runs one pass after the
        // token slot started the hash, which needs six.
        connect(manager, &KRequestTaviManager::sigGetToken, this,
            [&] { QMetaObject::invokeMethod(this, act, Qt::QueuedConnection); });
        QVERIFY(client.service->start(params));
        WAIT_VERIFY(acted, kWaitMs);
    }
    WAIT_COMPARE(referenceDone.count(), 1, kWaitMs);
    // Whatever the job's hash would have posted by now is delivered; a link request it sent
    // would stand in the pending list (gone with the service when it was deleted).
    QCoreApplication::sendPostedEvents();

    QCOMPARE(cloud.count(ScriptedCloud::Link), linksBefore);
    if (destroy) {
        QVERIFY(recorder.events.isEmpty());
    } else {
        // No progress comes before the cancel, not even the 5, because that mark is reported only
        // when the link request goes out after the hash.
        QCOMPARE(recorder.events, QStringList { QStringLiteral("cancelFinished") });
        QVERIFY(manager->pendingRequests().isEmpty());
        QVERIFY(!client.service->isRunning());
    }
}

// Uses the reference count of QByteArray to see whether the job still holds the document. Copies
// share their data, so isDetached() is true only when the local variable is the last one left.
void TaviServiceImplTest::documentLetGoOnceStored()
{
    ScriptedCloud cloud;
    QVERIFY(cloud.start());
    // The job waits at its commit, well after the upload and well before its end.
    cloud.hold(ScriptedCloud::Commit);
    ReceiverRecorder recorder;
    Client client(&recorder);
    QByteArray document(3 * SlicedMd5::kSliceBytes, 'p');
    {
        // The block ends the local parameters and the copy of the document inside them. Otherwise
        // that copy would keep the data shared, and the later check could not become true.
        TaskParams params = jobParams(QStringLiteral("big.pdf"));
        params.options.insert(QStringLiteral("fileSize"), qint64(document.size()));
        params.options.insert(QStringLiteral("fileData"), document);
        QVERIFY(client.service->start(params));
    }
    QVERIFY(!document.isDetached()); // the job holds it while it may still upload
    // Progress 30 is posted by the step that took the storage's answer.
    WAIT_VERIFY(recorder.events.contains(QStringLiteral("progress 30")), kWaitMs);
    QVERIFY(client.service->isRunning());
    // Checked while the job is still waiting at its commit, which shows that the document was let
    // go after the upload and not only at the end of the job.
    QVERIFY(document.isDetached());
    cloud.release();
    WAIT_COMPARE(recorder.terminalCount(), 1, kWaitMs);
    QCOMPARE(recorder.lastEvent(), QStringLiteral("finished"));
    // The storage received the document in full, so letting go of the memory did not cut the
    // upload short.
    QCOMPARE(cloud.requests(ScriptedCloud::Put).first().body.size(), document.size());
}

// Runs the tests under a QCoreApplication, which provides the event loop for the network, the
// timers and the posted calls without needing a display.
QTEST_GUILESS_MAIN(TaviServiceImplTest)
#include "tst_taviserviceimpl.moc"
