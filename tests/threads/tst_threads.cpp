// Services on several host threads at once, as a host that gives each of its threads a service
// of its own may run them: every thread makes its service, drives it with its own event loop and
// runs its jobs one after the other, all threads against the one tavi-cloud at the same time.
// Each job must end in exactly one terminal call, of the kind its course calls for, with its
// own result. make test-tsan runs it under ThreadSanitizer, where any report fails it.
//
// The host threads are std::threads (Qt adopts each and gives it an event dispatcher with its
// first event loop): joining them is a synchronisation ThreadSanitizer sees, where waiting on a
// QThread would go through Qt's own uninstrumented primitives.

#include <fixtures/cloudemulator.h>

#include <common/filelist.h>
#include <common/itaviservice.h>
#include <common/st_replaydata.h>
#include <common/taskparams.h>
#include <entry/mavcreateserviceinstance.h>

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr int kThreads = 4;
constexpr int kJobWaitMs = 120000;

enum class Kind { Translation, Recognition };

// Records the terminal calls of the job running on its thread and ends that thread's loop at
// the first; cancels the job at its first progress when told to.
class Receiver : public QObject
{
    Q_OBJECT
public:
    ITaviService* service = nullptr;
    QEventLoop* loop = nullptr;
    bool cancelAtProgress = false;
    bool cancelled = false;
    QStringList terminals; // "finished", "error: ...", "cancelFinished", in order
    ST_ReplayData result;

    void reset(bool cancelAtFirstProgress)
    {
        cancelAtProgress = cancelAtFirstProgress;
        cancelled = false;
        terminals.clear();
        result = ST_ReplayData();
    }

public Q_SLOTS:
    void onProgress(int)
    {
        if (cancelAtProgress && !cancelled) {
            cancelled = true;
            service->cancel();
        }
    }
    void onFinished(const ST_ReplayData& data)
    {
        result = data;
        end(QStringLiteral("finished"));
    }
    void onError(const ST_ReplayData& data)
    {
        end(QStringLiteral("error: resultCode %1, HTTP %2, network %3, %4")
                .arg(data.resultCode)
                .arg(data.httpStatus)
                .arg(data.networkError)
                .arg(data.message.left(200)));
    }
    void onCancelFinished() { end(QStringLiteral("cancelFinished")); }

private:
    void end(const QString& terminal)
    {
        terminals << terminal;
        loop->quit();
    }
};

// What one thread did, read by the test's thread after joining it.
struct ThreadRun
{
    Kind kind = Kind::Translation;
    int index = 0;
    int jobs = 0;
    int documentBytes = 0; // translations: the size of each document
    QString picture; // recognitions: the picture every job reads
    QString scratch; // recognitions: the folder their texts go to
    int succeeded = 0;
    int cancelled = 0;
    QStringList problems;
};

// Lets every thread start its first job at the same moment, once all have made their services.
class StartLine
{
public:
    explicit StartLine(int threads) : m_waiting(threads) { }
    void arriveAndWait()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (--m_waiting == 0) {
            m_open.notify_all();
        }
        m_open.wait(lock, [this] { return m_waiting == 0; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_open;
    int m_waiting;
};

QByteArray documentFor(const ThreadRun& run, int job)
{
    // Distinct bytes, so every job uploads an object of its own.
    return "thread " + QByteArray::number(run.index) + " job " + QByteArray::number(job) + " pid "
        + QByteArray::number(QCoreApplication::applicationPid()) + '\n'
        + QByteArray(run.documentBytes + 64 * job, char('a' + (run.index * 7 + job) % 26));
}

TaskParams paramsFor(const ThreadRun& run, int job, const QString& output)
{
    TaskParams params;
    params.callerId = QStringLiteral("threads-caller");
    params.callerTag = QStringLiteral("threads-tag");
    params.sessionId = QStringLiteral("threads-session-%1").arg(run.index);
    if (run.kind == Kind::Translation) {
        const QByteArray document = documentFor(run, job);
        params.options = { { QStringLiteral("fileName"), QStringLiteral("doc-%1.txt").arg(job) },
            { QStringLiteral("fileSize"), qint64(document.size()) },
            { QStringLiteral("fileData"), document }, { QStringLiteral("transType"), 1 },
            { QStringLiteral("isText"), true } };
    } else {
        params.options = { { QStringLiteral("files"),
                               QVariant::fromValue(FileList { { run.picture, output } }) },
            { QStringLiteral("isMergeContent"), false } };
    }
    return params;
}

// The body of one host thread: its service, its loop, its jobs one after the other. Every
// third translation is cancelled at its first progress and must end in onCancelFinished.
void runThread(ThreadRun* run, StartLine* line)
{
    QEventLoop loop;
    QObject owner;
    ITaviService* service = nullptr;
    const QString name = run->kind == Kind::Translation ? QStringLiteral("TaviService")
                                                        : QStringLiteral("ZeduService");
    const bool made = mavCreateServiceInstance(name, &owner, &service) == 0 && service;
    Receiver receiver;
    receiver.service = service;
    receiver.loop = &loop;
    if (made) {
        service->setReceiver(&receiver);
    }
    line->arriveAndWait();
    if (!made) {
        run->problems << QStringLiteral("no %1 made").arg(name);
        return;
    }
    QTimer watchdog;
    watchdog.setSingleShot(true);
    QObject::connect(&watchdog, &QTimer::timeout, &loop, &QEventLoop::quit);
    for (int job = 0; job < run->jobs; ++job) {
        const bool cancel = run->kind == Kind::Translation && job % 3 == 2;
        const QString output
            = QDir(run->scratch)
                  .filePath(QStringLiteral("text-%1-%2.txt").arg(run->index).arg(job));
        receiver.reset(cancel);
        const QString where = QStringLiteral("thread %1 job %2: ").arg(run->index).arg(job);
        if (!service->start(paramsFor(*run, job, output))) {
            run->problems << where + QStringLiteral("start refused");
            continue;
        }
        watchdog.start(kJobWaitMs);
        if (receiver.terminals.isEmpty()) {
            loop.exec();
        }
        watchdog.stop();
        // Whatever the job still had queued runs now: a second terminal call would show here.
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        const QString expected
            = cancel ? QStringLiteral("cancelFinished") : QStringLiteral("finished");
        if (receiver.terminals != QStringList { expected }) {
            run->problems << where
                    + QStringLiteral("terminal calls [%1], expected [%2]")
                          .arg(receiver.terminals.join(QStringLiteral(", ")), expected);
            continue;
        }
        if (cancel) {
            ++run->cancelled;
            continue;
        }
        if (run->kind == Kind::Translation) {
            const QByteArray translation
                = receiver.result.data.toMap().value("trans").toByteArray();
            if (translation != CloudEmulator::expectedTranslation(documentFor(*run, job), "EC")) {
                run->problems << where + QStringLiteral("another translation came back");
                continue;
            }
        } else {
            QFile text(output);
            if (!text.open(QIODevice::ReadOnly)
                || !text.readAll().contains(QByteArrayLiteral("HELLO TAVI 42"))) {
                run->problems << where + QStringLiteral("the recognised text is missing");
                continue;
            }
        }
        ++run->succeeded;
    }
    delete service;
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

} // namespace

class ThreadsTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void servicesOnFourThreads_data();
    void servicesOnFourThreads();

private:
    std::unique_ptr<CloudEmulator> m_cloud;
    QString m_picture;
};

void ThreadsTest::initTestCase()
{
    registerFileListMetaTypes();
    replayDataMetaTypeId();
    m_picture = QDir(qEnvironmentVariable("TAVI_SOURCE_DIR"))
                    .filePath(QStringLiteral("tests/fixtures/pictures/hello.png"));
    QVERIFY2(QFile::exists(m_picture), qPrintable(m_picture));
    CloudEmulator::Options options;
    // Every thread keeps a connection to the service and one to the storage.
    options.threads = 16;
    m_cloud = std::make_unique<CloudEmulator>(options);
    QVERIFY2(m_cloud->start(), qPrintable(m_cloud->errorString()));
    m_cloud->configureClientSettings();
}

void ThreadsTest::servicesOnFourThreads_data()
{
    QTest::addColumn<int>("recognitionThreads");
    QTest::addColumn<int>("translationJobs");
    QTest::addColumn<int>("recognitionJobs");
    QTest::addColumn<int>("documentBytes");
    QTest::newRow("translations only") << 0 << 12 << 0 << 2048;
    QTest::newRow("two of each") << 2 << 12 << 3 << 2048;
    // Documents past the size whose buffers the plug-in frees on Qt's thread pool.
    QTest::newRow("large documents") << 2 << 3 << 1 << 9 * 1024 * 1024;
}

void ThreadsTest::servicesOnFourThreads()
{
    QFETCH(int, recognitionThreads);
    QFETCH(int, translationJobs);
    QFETCH(int, recognitionJobs);
    QFETCH(int, documentBytes);
    QTemporaryDir scratch;
    QVERIFY(scratch.isValid());
    m_cloud->clearJournal();

    std::vector<ThreadRun> runs(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        ThreadRun& run = runs[size_t(t)];
        run.index = t;
        // The recognitions on the odd threads, between translations.
        run.kind = t % 2 == 1 && t / 2 < recognitionThreads ? Kind::Recognition : Kind::Translation;
        run.jobs = run.kind == Kind::Translation ? translationJobs : recognitionJobs;
        run.documentBytes = documentBytes;
        run.picture = m_picture;
        run.scratch = scratch.path();
    }
    StartLine line(kThreads);
    std::vector<std::thread> threads;
    for (ThreadRun& run : runs) {
        threads.emplace_back(runThread, &run, &line);
    }
    for (std::thread& thread : threads) {
        thread.join();
    }

    int translations = 0;
    int cancels = 0;
    for (const ThreadRun& run : runs) {
        QVERIFY2(run.problems.isEmpty(), qPrintable(run.problems.join(QLatin1Char('\n'))));
        QCOMPARE(run.succeeded + run.cancelled, run.jobs);
        if (run.kind == Kind::Translation) {
            translations += run.succeeded;
            cancels += run.cancelled;
        }
    }
    // The emulator saw every job that was not cancelled reach its result, from every thread.
    int downloads = 0;
    int cancelRequests = 0;
    for (const QJsonObject& entry : m_cloud->journal()) {
        const QString endpoint = entry.value(QLatin1String("endpoint")).toString();
        downloads += endpoint == QLatin1String("download");
        cancelRequests += endpoint == QLatin1String("cancel");
    }
    QCOMPARE(downloads, translations);
    QVERIFY2(cancelRequests <= cancels, qPrintable(QString::number(cancelRequests)));
}

QTEST_GUILESS_MAIN(ThreadsTest)

#include "tst_threads.moc"
