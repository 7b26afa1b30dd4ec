// A benchmark host: loads the plug-in like the office application and runs translation jobs
// against the cloud configured in the settings (bench/run.sh points them at tavi-cloud).
//   bench_host cpu --jobs N [--new-service] [--bytes B]
//       N jobs one after the other, each with a document of its own; prints the process's own
//       CPU time per job (all threads, user + system) and the wall time per job. A warm-up job
//       first, so neither pays for the first TLS set-up or token alone.
//   bench_host loop --bytes B | --picture FILE
//       one job (a translation of B random bytes, or a recognition of the picture) with a 10 ms
//       timer beside it, as a host's own timers run on the same thread;
//       prints how late the timer fired, worst and 99th percentile, by phase of the job from
//       start() to the terminal call, and for 300 ms after it (the plug-in's queued copy of
//       the result is released once the host's slot returned), and the process's peak resident
//       memory.

#include "benchhost.h"

#include "common/filelist.h"
#include "common/itaviservice.h"
#include "common/st_replaydata.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTimer>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace {

// Ends the loop at the terminal call and remembers the last progress value.
class JobReceiver : public QObject
{
    Q_OBJECT
public:
    int progress = 0;
    bool ended = false;
    bool failed = false;
    std::function<void(int)> onStep;

public Q_SLOTS:
    void onProgress(int value)
    {
        progress = value;
        if (onStep) {
            onStep(value);
        }
    }
    void onFinished(const ST_ReplayData&) { end(false); }
    void onError(const ST_ReplayData& data)
    {
        std::fprintf(stderr, "job failed: resultCode %d, HTTP %d, network %d, %s\n",
            data.resultCode, data.httpStatus, data.networkError, qPrintable(data.message));
        end(true);
    }
    void onCancelFinished() { end(true); }

Q_SIGNALS:
    void ended_();

private:
    void end(bool failure)
    {
        ended = true;
        failed = failure;
        Q_EMIT ended_();
    }
};

// The job of index: its document's file name tells the jobs apart in the journal.
TaskParams jobParams(const QByteArray& document, int index)
{
    return translationParams(document, QStringLiteral("bench-%1.txt").arg(index));
}

// Runs one job on the service to its terminal call; false when it failed.
bool runJob(ITaviService* service, JobReceiver* receiver, const TaskParams& params)
{
    receiver->ended = false;
    receiver->failed = false;
    QEventLoop loop;
    QObject::connect(receiver, &JobReceiver::ended_, &loop, &QEventLoop::quit);
    // A stuck job still ends. A timer of the job's own, gone with it: Qt 5's
    // QTimer::singleShot keeps its timer registered until it fires, even once its context is
    // gone, and every job would leave one more 10-minute timer in the thread's list, which
    // each later timer start walks (a cost of the host's, not the plug-in's).
    QTimer stuck;
    stuck.setSingleShot(true);
    QObject::connect(&stuck, &QTimer::timeout, &loop, &QEventLoop::quit);
    stuck.start(600000);
    if (!service->start(params)) {
        std::fprintf(stderr, "start refused\n");
        return false;
    }
    if (!receiver->ended) {
        loop.exec();
    }
    return receiver->ended && !receiver->failed;
}

int runCpu(Factory factory, int jobs, bool newService, qint64 bytes)
{
    QObject parent;
    JobReceiver receiver;
    ITaviService* service = nullptr;
    const auto create = [&] {
        delete service;
        service = nullptr;
        if (factory(QStringLiteral("TaviService"), &parent, &service) != 0 || !service) {
            return false;
        }
        service->setReceiver(&receiver);
        return true;
    };
    // The documents are made before the clock starts: they are the host's work.
    std::vector<QByteArray> documents;
    for (int i = 0; i <= jobs; ++i) {
        documents.push_back(uniqueDocument(bytes));
    }
    if (!create() || !runJob(service, &receiver, jobParams(documents[0], 0))) {
        std::fprintf(stderr, "warm-up job failed\n");
        return 1;
    }
    QElapsedTimer wall;
    wall.start();
    const double cpu0 = processCpuMs();
    for (int i = 1; i <= jobs; ++i) {
        if ((newService && !create()) || !runJob(service, &receiver, jobParams(documents[i], i))) {
            std::fprintf(stderr, "job %d failed\n", i);
            return 1;
        }
    }
    const double cpu = processCpuMs() - cpu0;
    const double wallMs = double(wall.nsecsElapsed()) / 1e6;
    delete service;
    std::printf(
        "cpu_ms_per_job=%.3f wall_ms_per_job=%.3f jobs=%d\n", cpu / jobs, wallMs / jobs, jobs);
    return 0;
}

// Lateness of a 10 ms single-shot timer, re-armed at every tick, by phase of the job.
class LoopProbe : public QObject
{
public:
    static constexpr qint64 kIntervalNs = 10 * 1000 * 1000;

    LoopProbe()
    {
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setSingleShot(true);
        connect(&m_timer, &QTimer::timeout, this, [this] { tick(); });
    }

    void start()
    {
        m_clock.start();
        arm();
    }
    void stop() { m_timer.stop(); }
    void setPhase(const char* phase) { m_phase = phase; }

    void report() const
    {
        double worst = 0;
        std::vector<double> all;
        std::string worstPhase;
        for (const char* phase : m_order) {
            std::vector<double> samples = m_samples.at(phase);
            all.insert(all.end(), samples.begin(), samples.end());
            std::sort(samples.begin(), samples.end());
            const double max = samples.empty() ? 0 : samples.back();
            std::printf("phase %-14s ticks %6zu  worst %8.2f ms  p99 %8.2f ms\n", phase,
                samples.size(), max, percentile(samples, 0.99));
            if (max >= worst) {
                worst = max;
                worstPhase = phase;
            }
        }
        std::sort(all.begin(), all.end());
        std::printf("loop_worst_ms=%.2f loop_p99_ms=%.2f worst_phase=%s ticks=%zu\n", worst,
            percentile(all, 0.99), worstPhase.c_str(), all.size());
    }

private:
    static double percentile(const std::vector<double>& sorted, double p)
    {
        if (sorted.empty()) {
            return 0;
        }
        const size_t index = std::min(sorted.size() - 1, size_t(double(sorted.size()) * p));
        return sorted[index];
    }

    void arm()
    {
        m_due = m_clock.nsecsElapsed() + kIntervalNs;
        m_timer.start(10);
    }

    void tick()
    {
        const double late = double(std::max<qint64>(0, m_clock.nsecsElapsed() - m_due)) / 1e6;
        auto& samples = m_samples[m_phase];
        if (samples.empty()
            && std::find(m_order.begin(), m_order.end(), m_phase) == m_order.end()) {
            m_order.push_back(m_phase);
        }
        samples.push_back(late);
        arm();
    }

    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_due = 0;
    const char* m_phase = "start";
    std::vector<const char*> m_order;
    std::map<const char*, std::vector<double>> m_samples;
};

// A recognition of picture, its text written to text.
TaskParams pictureParams(const QString& picture, const QString& text)
{
    registerFileListMetaTypes();
    TaskParams params;
    params.callerId = QStringLiteral("bench");
    params.callerTag = QStringLiteral("bench");
    params.sessionId = QStringLiteral("bench-session");
    params.options = { { QStringLiteral("files"),
        QVariant::fromValue(FileList { FilePair(picture, text) }) } };
    return params;
}

// picture empty: a translation of a document of `bytes` random bytes; else a recognition of
// that picture file.
int runLoop(Factory factory, qint64 bytes, const QString& picture)
{
    QObject parent;
    auto receiver = std::make_unique<JobReceiver>();
    ITaviService* service = nullptr;
    const QString name
        = picture.isEmpty() ? QStringLiteral("TaviService") : QStringLiteral("ZeduService");
    if (factory(name, &parent, &service) != 0 || !service) {
        return 1;
    }
    service->setReceiver(receiver.get());
    QTemporaryDir scratch;
    // A small job first: the token is cached and the connections are open, as in a host that
    // has translated before. (A recognition host goes straight to its picture.)
    if (picture.isEmpty() && !runJob(service, receiver.get(), jobParams(uniqueDocument(1024), 0))) {
        std::fprintf(stderr, "warm-up job failed\n");
        return 1;
    }
    TaskParams params = picture.isEmpty()
        ? jobParams(randomDocument(bytes), 1)
        : pictureParams(picture, scratch.filePath(QStringLiteral("text.txt")));
    LoopProbe probe;
    // Phases by the last progress value the host has seen: 5 after the token, 10 after the
    // upload link, 30 after the upload, 40 after the commit, up to 80 while polling, 90 and 100
    // with the results. Work a step does before its progress call arrives counts to the phase
    // before it.
    receiver->onStep = [&probe](int value) {
        if (value >= 100) {
            probe.setPhase("100->end");
        } else if (value >= 80) {
            probe.setPhase("80->100");
        } else if (value >= 40) {
            probe.setPhase("40->80");
        } else if (value >= 30) {
            probe.setPhase("30->40");
        } else if (value >= 10) {
            probe.setPhase("10->30");
        } else if (value >= 5) {
            probe.setPhase("5->10");
        }
    };
    probe.setPhase("start->5");
    probe.start();
    const bool ok = runJob(service, receiver.get(), params);
    // The host's own copy of the document (params) lives on until the window closed: freeing
    // it is the host's work.
    probe.setPhase("after end");
    QEventLoop after;
    QTimer::singleShot(300, &after, &QEventLoop::quit);
    after.exec();
    probe.stop();
    if (!ok) {
        return 1;
    }
    probe.report();
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("peak_rss_kb=%ld document_bytes=%lld\n", usage.ru_maxrss,
        static_cast<long long>(picture.isEmpty() ? bytes : QFileInfo(picture).size()));
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    replayDataMetaTypeId();
    const QStringList args = QCoreApplication::arguments();
    if (args.size() < 2 || (args[1] != QLatin1String("cpu") && args[1] != QLatin1String("loop"))) {
        std::fprintf(stderr,
            "usage: bench_host cpu --jobs N [--new-service] [--bytes B] | loop --bytes B | loop "
            "--picture FILE\n");
        return 2;
    }
    int jobs = 200;
    qint64 bytes = 1024;
    bool newService = false;
    QString picture;
    QString pluginPath = defaultPluginPath();
    for (int i = 2; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--new-service")) {
            newService = true;
        } else if (i + 1 < args.size() && args[i] == QLatin1String("--jobs")) {
            jobs = std::max(1, args[++i].toInt());
        } else if (i + 1 < args.size() && args[i] == QLatin1String("--bytes")) {
            bytes = std::max<qint64>(1, args[++i].toLongLong());
        } else if (i + 1 < args.size() && args[i] == QLatin1String("--picture")) {
            picture = args[++i];
        } else if (i + 1 < args.size() && args[i] == QLatin1String("--plugin")) {
            pluginPath = args[++i];
        }
    }
    QLibrary library;
    const Factory factory = loadFactory(library, pluginPath);
    if (!factory) {
        return 1;
    }
    return args[1] == QLatin1String("cpu") ? runCpu(factory, jobs, newService, bytes)
                                           : runLoop(factory, bytes, picture);
}

#include "bench_host.moc"
