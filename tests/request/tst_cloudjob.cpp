// The cloud-job pipeline as both services run it, over loopback HTTP to the scripted cloud: one
// table of (state x event) rows, each asserting at most one terminal call per accepted start,
// that isRunning() agrees with what start() would answer, and what went on the wire. Then the
// host's side of the same promises: a start as soon as isRunning() answers false is never
// refused, and no progress reaches the host once its cancel() has returned.

#include <fixtures/queuedcallinterceptor.h>
#include <fixtures/receiverrecorder.h>
#include <fixtures/scriptedcloud.h>
#include <fixtures/waitfor.h>

#include <common/filelist.h>
#include <entry/mavcreateserviceinstance.h>
#include <ocr/zeduserviceimplproxymgr.h>
#include <request/cloudjob.h>
#include <request/krequesttavimanager.h>

#include <QPointer>
#include <QTimer>
#include <QtTest>

#include <memory>

namespace {

// Generous: the sanitizer build is several times slower.
constexpr int kWaitMs = 20000;

enum Kind { Translation, Picture };
enum State {
    Idle,
    AwaitingToken,
    AwaitingLink,
    AwaitingUpload,
    AwaitingCommit,
    AwaitingQuery,
    Pausing,
    AwaitingDownload,
    Cancelling,
    Ended
};
using Endpoints = QList<int>;
using SC = ScriptedCloud;

const char* const kStateNames[] = { "idle", "token in flight", "upload link in flight",
    "upload in flight", "commit in flight", "query in flight", "pausing between queries",
    "download in flight", "cancelling", "ended" };

// The request each state waits for, held at the server.
int heldEndpoint(State state)
{
    switch (state) {
    case AwaitingToken:
        return SC::Token;
    case AwaitingLink:
        return SC::Link;
    case AwaitingUpload:
        return SC::Put;
    case AwaitingCommit:
        return SC::Commit;
    case AwaitingQuery:
    case Cancelling:
        return SC::Query;
    case AwaitingDownload:
        return SC::Download;
    case Idle:
    case Pausing:
    case Ended:
        break;
    }
    return -1;
}

bool isRunningState(State state)
{
    return state != Idle && state != Ended;
}

// The cloud knows the job once the commit has answered: a cancel then asks it to stop.
bool jobIdKnown(State state)
{
    return state == AwaitingQuery || state == Pausing || state == AwaitingDownload
        || state == Cancelling;
}

// Every request of a whole job, in order: a translation fetches the recognised text and the
// translation; the pausing rows answer one query with 20 first.
Endpoints wholeJob(Kind kind, bool pausing)
{
    Endpoints steps { SC::Token, SC::Link, SC::Put, SC::Commit, SC::Query };
    if (pausing) {
        steps.append(SC::Query);
    }
    if (kind == Translation) {
        steps << SC::Download << SC::Download;
    }
    return steps;
}

// The signal of the step before the state's: its late reply.
const char* earlierSignal(Kind kind, State state)
{
    switch (state) {
    case Idle:
    case AwaitingToken:
    case AwaitingLink:
        return "sigGetToken";
    case AwaitingUpload:
        return "sigUploadLinkV2";
    case AwaitingCommit:
        return "sigUpload";
    case AwaitingQuery:
        return "sigCommit";
    case Pausing:
    case AwaitingDownload:
    case Cancelling:
        return "sigQuery";
    case Ended:
        return kind == Translation ? "sigDownload" : "sigQuery";
    }
    return "sigGetToken";
}

// One service of either kind as a host drives it. The picture service is its batch manager,
// which the facade forwards every call to.
class Service
{
public:
    Service(Kind kind, QObject* receiver)
    {
        if (kind == Translation) {
            ITaviService* created = nullptr;
            mavCreateServiceInstance(QStringLiteral("TaviService"), nullptr, &created);
            m_interface = created;
            m_object.reset(dynamic_cast<QObject*>(created));
        } else {
            auto* batch = new ZEduServiceImplProxyMgr;
            m_batch = batch;
            m_object.reset(batch);
        }
        setReceiver(receiver);
    }

    void setReceiver(QObject* receiver)
    {
        m_interface ? m_interface->setReceiver(receiver) : m_batch->setReceiver(receiver);
    }
    bool start(const TaskParams& params)
    {
        return m_interface ? m_interface->start(params) : m_batch->start(params);
    }
    void cancel() { m_interface ? m_interface->cancel() : m_batch->cancel(); }
    bool isRunning() { return m_interface ? m_interface->isRunning() : m_batch->isRunning(); }
    CloudJob* job() const { return m_object->findChild<CloudJob*>(); }
    // Created with the first job of a picture service.
    KRequestTaviManager* requests() const { return m_object->findChild<KRequestTaviManager*>(); }
    void destroy() { m_object.reset(); }
    bool alive() const { return bool(m_object); }

private:
    std::unique_ptr<QObject> m_object;
    ITaviService* m_interface = nullptr;
    ZEduServiceImplProxyMgr* m_batch = nullptr;
};

} // namespace

Q_DECLARE_METATYPE(Kind)
Q_DECLARE_METATYPE(State)

class CloudJobTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();

    void stateByEvent_data();
    void stateByEvent();
    void startAsSoonAsNotRunning_data();
    void startAsSoonAsNotRunning();
    void noProgressAfterCancel_data();
    void noProgressAfterCancel();

private:
    // A job of the kind; a picture job of that many pictures, each a file of its own.
    TaskParams params(
        Kind kind, const QString& session = QStringLiteral("sid-1"), int pictures = 1);
    bool reach(Service& service, ReceiverRecorder& recorder, Kind kind, State state);

    std::unique_ptr<ScriptedCloud> cloud;
};

void CloudJobTest::init()
{
    cloud = std::make_unique<ScriptedCloud>();
    QVERIFY(cloud->start());
}

TaskParams CloudJobTest::params(Kind kind, const QString& session, int pictures)
{
    TaskParams job;
    job.callerId = QStringLiteral("caller-1");
    job.callerTag = QStringLiteral("tag-1");
    job.sessionId = session;
    if (kind == Translation) {
        job.options.insert(QStringLiteral("fileName"), QStringLiteral("doc.pdf"));
        job.options.insert(QStringLiteral("fileSize"), 3);
        job.options.insert(QStringLiteral("fileData"), QByteArray("abc"));
        return job;
    }
    FileList files;
    for (int i = 0; i < pictures; ++i) {
        files.append(cloud->writePicture(QStringLiteral("text of the picture")));
    }
    job.options.insert(QStringLiteral("files"), QVariant::fromValue(files));
    return job;
}

bool CloudJobTest::reach(Service& service, ReceiverRecorder& recorder, Kind kind, State state)
{
    ScriptedCloud::Shape shape;
    shape.ocrFile = true;
    if (state == Pausing) {
        shape.polls = { 20 };
        shape.sleepTime = 600; // the pause ends only when the test fires the timer
    }
    cloud->setShape(shape);
    switch (state) {
    case Idle:
        return true;
    case Pausing:
        return service.start(params(kind))
            && waitFor([&] { return service.job()->isPolling(); }, kWaitMs);
    case Ended:
        return service.start(params(kind))
            && waitFor([&] { return recorder.terminalCount() == 1; }, kWaitMs);
    case Cancelling:
        cloud->hold(SC::Query);
        if (!service.start(params(kind))
            || !waitFor([&] { return cloud->heldCount() == 1; }, kWaitMs)) {
            return false;
        }
        cloud->hold(SC::Cancel);
        service.cancel();
        return waitFor([&] { return cloud->heldCount() == 2; }, kWaitMs);
    default:
        cloud->hold(ScriptedCloud::Endpoint(heldEndpoint(state)));
        return service.start(params(kind))
            && waitFor([&] { return cloud->heldCount() == 1; }, kWaitMs);
    }
}

void CloudJobTest::stateByEvent_data()
{
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<State>("state");
    QTest::addColumn<QString>("event");
    QTest::addColumn<QStringList>("terminals"); // after the state's own; a second: a new job's
    QTest::addColumn<Endpoints>("wire"); // what arrives after the state, up to the first end

    const QString finished = QStringLiteral("finished");
    const QString error = QStringLiteral("error");
    const QString cancelled = QStringLiteral("cancelFinished");
    for (Kind kind : { Translation, Picture }) {
        for (int s = Idle; s <= Ended; ++s) {
            const State state = State(s);
            if (state == AwaitingDownload && kind == Picture) {
                continue; // the picture's result comes with the query
            }
            const bool running = isRunningState(state);
            const bool held = heldEndpoint(state) >= 0;
            const Endpoints whole = wholeJob(kind, state == Pausing);
            // What the state has sent: everything up to and including the held request.
            int sent = 0;
            if (state == Ended) {
                sent = whole.size();
            } else if (state == Pausing) {
                sent = 5;
            } else if (held) {
                sent = whole.indexOf(heldEndpoint(state)) + 1;
            }
            const Endpoints rest = whole.mid(sent);
            const Endpoints nothing;
            auto row = [&](const char* event, const QStringList& terminals, const Endpoints& wire) {
                QTest::addRow("%s, %s, %s", kind == Translation ? "translation" : "picture",
                    kStateNames[state], event)
                    << kind << state << QString::fromLatin1(event) << terminals << wire;
            };

            // A start while the job runs is refused and changes nothing: the job then ends as
            // it would have. Otherwise it runs a job of its own, another session's.
            if (!running) {
                row("start", { finished }, wholeJob(kind, false));
            } else if (state == Cancelling) {
                row("start", { cancelled }, nothing);
            } else {
                row("start", { finished }, rest);
            }

            const Endpoints cancelWire
                = jobIdKnown(state) && state != Cancelling ? Endpoints { SC::Cancel } : nothing;
            row("cancel", { cancelled }, cancelWire);
            // A cancel under way absorbs another. Without a job id a translation's first cancel
            // ends the job at once, and the second then finds none and is answered on its own;
            // a batch ends only when its picture's end has come back from the proxy, so it is
            // still cancelling at the second.
            const bool absorbs = running && (jobIdKnown(state) || kind == Picture);
            row("second cancel",
                absorbs ? QStringList { cancelled } : QStringList { cancelled, cancelled },
                cancelWire);
            if (running) {
                row("cancel, start again from onCancelFinished", { cancelled, finished },
                    cancelWire);
            }

            if (held) {
                row("reply", { state == Cancelling ? cancelled : finished },
                    state == Cancelling ? nothing : rest);
                row("reply with an error", { state == Cancelling ? cancelled : error }, nothing);
                row("transport error", { state == Cancelling ? cancelled : error }, nothing);
                if (state != Cancelling) {
                    row("reply, start again from onFinished", { finished, finished }, rest);
                    row("reply with an error, start again from onError", { error, finished },
                        nothing);
                }
            }
            // A reply of a request the job no longer waits for: the job ends with -2 while it
            // runs; a cancel under way and a service without a job ignore it.
            if (running && state != Cancelling) {
                row("late reply of an earlier request", { error }, nothing);
            } else {
                row("late reply of an earlier request",
                    state == Cancelling ? QStringList { cancelled } : QStringList {}, nothing);
            }
            if (state == Pausing) {
                row("timer fires", { finished }, rest);
            } else if (state == Cancelling) {
                // The translation polls on during a cancel; the cancel reply then answers a
                // request that is no longer the current one, and still ends the job.
                row("timer fires", { cancelled },
                    kind == Translation ? Endpoints { SC::Query } : nothing);
            } else if (!running) {
                row("timer fires", {}, nothing);
            }
            row("delete the service", {}, nothing);
        }
    }
}

void CloudJobTest::stateByEvent()
{
    QFETCH(Kind, kind);
    QFETCH(State, state);
    QFETCH(QString, event);
    QFETCH(QStringList, terminals);
    QFETCH(Endpoints, wire);

    ReceiverRecorder recorder;
    Service service(kind, &recorder);
    QVERIFY(reach(service, recorder, kind, state));
    const int before = recorder.terminalCount();
    const Endpoints prefix = [&] {
        Endpoints seen;
        for (ScriptedCloud::Endpoint endpoint : cloud->endpoints()) {
            seen.append(endpoint);
        }
        return seen;
    }();

    // Inside every terminal call the service runs nothing, so a start from there is accepted.
    QList<bool> runningAtEnd;
    Endpoints wireAtFirstEnd;
    bool wireTaken = false;
    const bool restart = event.contains(QLatin1String("start again"));
    recorder.reaction = [&](const ReceiverRecorder::Call& call) {
        if (!call.isTerminal()) {
            return;
        }
        runningAtEnd.append(service.isRunning());
        if (!wireTaken && recorder.terminalCount() == before + 1) {
            wireTaken = true;
            for (ScriptedCloud::Endpoint endpoint : cloud->endpoints()) {
                wireAtFirstEnd.append(endpoint);
            }
        }
        if (restart && recorder.terminalCount() == before + 1) {
            cloud->setShape(ScriptedCloud::Shape());
            QVERIFY(service.start(params(kind, QStringLiteral("sid-2"))));
        }
    };

    const int eventsAtEvent = recorder.events.size();
    KRequestTaviManager* requests = service.requests();
    const int held = heldEndpoint(state);
    ST_ReplayData stale;
    stale.resultCode = 0;
    stale.data = QByteArray("stale");
    if (event == QLatin1String("start")) {
        QCOMPARE(service.start(params(kind, QStringLiteral("sid-2"))), !isRunningState(state));
        cloud->release();
        if (state == Pausing) {
            service.job()->pollTimerFired();
        }
    } else if (event.startsWith(QLatin1String("cancel"))
        || event == QLatin1String("second cancel")) {
        service.cancel();
        if (event == QLatin1String("second cancel")) {
            service.cancel();
        }
        cloud->release();
    } else if (event.startsWith(QLatin1String("reply with an error"))) {
        const ScriptedCloud::Endpoint endpoint
            = ScriptedCloud::Endpoint(state == Cancelling ? SC::Cancel : held);
        ScriptedReply failed = ScriptedReply::json("{\"code\":7,\"msg\":\"refused\"}");
        if (endpoint == SC::Put || endpoint == SC::Download) {
            failed.status = 500;
        }
        cloud->override(endpoint, failed);
        cloud->release();
    } else if (event.startsWith(QLatin1String("reply"))) {
        cloud->release();
        if (state == Pausing) {
            service.job()->pollTimerFired();
        }
    } else if (event == QLatin1String("transport error")) {
        // Cut after the head: a connection closed before any byte of a reply is one libcurl
        // sends the request again on, when it had been reused.
        ScriptedReply cut = ScriptedReply::json("{\"code\":0,\"data\":{}}");
        cut.action = ScriptedReply::CloseMidBody;
        cloud->override(ScriptedCloud::Endpoint(state == Cancelling ? SC::Cancel : held), cut);
        cloud->release();
    } else if (event == QLatin1String("late reply of an earlier request")) {
        if (requests) {
            QVERIFY(QMetaObject::invokeMethod(requests, earlierSignal(kind, state),
                Qt::DirectConnection, Q_ARG(NivraSerial, NivraSerial::next()),
                Q_ARG(ST_ReplayData, stale)));
        }
        if (state == Cancelling) {
            cloud->release();
        }
    } else if (event == QLatin1String("timer fires")) {
        const int queries = cloud->count(SC::Query);
        service.job()->pollTimerFired();
        if (!wire.isEmpty()) {
            // The query is at the server before anything held is let go.
            QVERIFY(waitFor([&] { return cloud->count(SC::Query) == queries + 1; }));
            QCOMPARE(cloud->count(SC::Query), queries + 1);
        }
        cloud->release();
    } else if (event == QLatin1String("delete the service")) {
        service.destroy();
        cloud->release();
    } else {
        QFAIL("unknown event");
    }
    // While the job runs, start is refused and leaves it alone; the row's ending shows that.
    if (service.alive() && service.isRunning()) {
        QVERIFY(!service.start(params(kind, QStringLiteral("sid-3"))));
    }

    QVERIFY(waitFor([&] { return recorder.terminalCount() == before + terminals.size(); }));
    QCOMPARE(recorder.terminalCount(), before + terminals.size());
    // Whatever the job left in flight answers now and must reach nobody.
    cloud->release();
    if (service.alive()) {
        QVERIFY(waitFor([&] {
            return !service.isRunning()
                && (!service.requests() || service.requests()->pendingRequests().isEmpty());
        }));
    }
    QCoreApplication::processEvents();
    QCOMPARE(recorder.terminalCount(), before + terminals.size());

    QStringList seen;
    for (const QString& name : recorder.events.mid(eventsAtEvent)) {
        if (!name.startsWith(QLatin1String("progress"))) {
            seen.append(name);
        }
    }
    QCOMPARE(seen, terminals);
    for (int i = 0; i < runningAtEnd.size(); ++i) {
        QVERIFY2(!runningAtEnd.at(i), "isRunning() inside a terminal call");
    }
    if (event.startsWith(QLatin1String("cancel")) || event == QLatin1String("second cancel")) {
        // From the cancel on the host hears nothing but the end.
        const QStringList after = recorder.events.mid(eventsAtEvent);
        const int firstEnd = after.indexOf(terminals.value(0));
        QCOMPARE(after.mid(0, firstEnd).filter(QRegularExpression("^progress")).size(), 0);
    }
    if (!wireTaken) {
        for (ScriptedCloud::Endpoint endpoint : cloud->endpoints()) {
            wireAtFirstEnd.append(endpoint);
        }
    }
    if (!(state == Ended || state == Idle) || !event.startsWith(QLatin1String("start"))) {
        QCOMPARE(wireAtFirstEnd.mid(0, prefix.size()), prefix);
        QCOMPARE(wireAtFirstEnd.mid(prefix.size()), wire);
    } else {
        QCOMPARE(wireAtFirstEnd.mid(prefix.size()), wire);
    }

    // Idle at last, and a start is accepted again and runs to its end.
    if (service.alive()) {
        QVERIFY(!service.isRunning());
        cloud->setShape(ScriptedCloud::Shape());
        const int ends = recorder.terminalCount();
        QVERIFY(service.start(params(kind, QStringLiteral("sid-4"))));
        QVERIFY(waitFor([&] { return recorder.terminalCount() == ends + 1; }));
        QCOMPARE(recorder.terminalCount(), ends + 1);
        QCOMPARE(recorder.lastEvent(), QStringLiteral("finished"));
    }
}

void CloudJobTest::startAsSoonAsNotRunning_data()
{
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<int>("pictures");
    QTest::newRow("translation") << Translation << 1;
    QTest::newRow("one picture") << Picture << 1;
    // Between two pictures the batch still runs; after its last it does not.
    QTest::newRow("three pictures") << Picture << 3;
}

// A host that looks at isRunning() on every pass of its loop and starts the moment it reads
// false: every start is accepted, and every job ends exactly once.
void CloudJobTest::startAsSoonAsNotRunning()
{
    QFETCH(Kind, kind);
    QFETCH(int, pictures);

    ReceiverRecorder recorder;
    Service service(kind, &recorder);
    const TaskParams batch = params(kind, QStringLiteral("sid-1"), pictures);
    constexpr int kJobs = 5;
    int accepted = 0;
    int refused = 0;
    QTimer poll;
    poll.setInterval(0);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (accepted < kJobs && !service.isRunning()) {
            service.start(batch) ? ++accepted : ++refused;
        }
    });
    // The terminal call itself is the earliest moment: a host may start from there too.
    recorder.reaction = [&](const ReceiverRecorder::Call& call) {
        if (call.isTerminal() && accepted < kJobs && !service.isRunning()) {
            service.start(batch) ? ++accepted : ++refused;
        }
    };
    poll.start();
    QVERIFY(waitFor([&] { return recorder.terminalCount() == kJobs; }));
    QCOMPARE(recorder.terminalCount(), kJobs);
    poll.stop();
    QCoreApplication::processEvents();
    QCOMPARE(refused, 0);
    QCOMPARE(accepted, kJobs);
    QCOMPARE(recorder.terminalCount(), kJobs);
    QCOMPARE(recorder.events.filter(QStringLiteral("finished")).size(), kJobs);
}

void CloudJobTest::noProgressAfterCancel_data()
{
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<int>("pictures");
    QTest::addColumn<int>("progressPosted"); // which progress is on its way at the cancel

    QTest::newRow("translation, after the token") << Translation << 1 << 1;
    QTest::newRow("translation, after the commit") << Translation << 1 << 4;
    QTest::newRow("picture, after the upload link") << Picture << 1 << 2;
    QTest::newRow("batch, first picture's end") << Picture << 2 << 5;
}

// The cancel comes while a progress is already posted to the host but not yet delivered: it
// is dropped at delivery, and the host hears only "onCancelFinished".
void CloudJobTest::noProgressAfterCancel()
{
    QFETCH(Kind, kind);
    QFETCH(int, pictures);
    QFETCH(int, progressPosted);

    ReceiverRecorder recorder;
    Service service(kind, &recorder);
    const TaskParams job = params(kind, QStringLiteral("sid-1"), pictures);

    // On the host's receiver: the progress the cancel meets is posted, not yet delivered.
    QueuedCallInterceptor interceptor;
    interceptor.actAt = progressPosted;
    int progressAtCancel = -1;
    interceptor.action = [&] {
        progressAtCancel = recorder.progress.size();
        service.cancel();
    };
    recorder.installEventFilter(&interceptor);

    QVERIFY(service.start(job));
    QVERIFY(waitFor([&] { return recorder.terminalCount() == 1; }));
    QCOMPARE(recorder.terminalCount(), 1);
    cloud->release();
    QVERIFY(waitFor([&] { return !service.isRunning(); }));
    QCoreApplication::processEvents();

    // The call the cancel met was a progress, and it never reached the receiver.
    QCOMPARE(progressAtCancel, progressPosted - 1);
    QCOMPARE(recorder.progress.size(), progressAtCancel);
    QCOMPARE(recorder.events.last(), QStringLiteral("cancelFinished"));
    QCOMPARE(recorder.terminalCount(), 1);
}

QTEST_GUILESS_MAIN(CloudJobTest)
#include "tst_cloudjob.moc"
