// Many translation services in one process, each running one job at the same time, against
// one job alone: loads the plug-in like the office application and times both against the
// cloud configured in the settings (bench/run.sh points them at tavi-cloud). Every job sends a
// document of its own, so every job uploads. With --threads T the services are spread over T
// host threads, each making its own services and running its own event loop.

#include "benchhost.h"

#include "common/itaviservice.h"
#include "common/st_replaydata.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Counts the terminal callbacks of all jobs and ends the loop after the last.
class CountingReceiver : public QObject
{
    Q_OBJECT
public:
    CountingReceiver(int* remaining, int* failures, QEventLoop* loop)
        : m_remaining(remaining), m_failures(failures), m_loop(loop)
    { }

public Q_SLOTS:
    void onProgress(int) { }
    void onFinished(const ST_ReplayData&) { done(); }
    void onError(const ST_ReplayData& data)
    {
        std::fprintf(stderr, "job failed: resultCode %d, HTTP %d, network %d, %s\n",
            data.resultCode, data.httpStatus, data.networkError, qPrintable(data.message));
        ++*m_failures;
        done();
    }
    void onCancelFinished() { done(); }

private:
    void done()
    {
        if (--*m_remaining == 0) {
            m_loop->quit();
        }
    }

    int* m_remaining;
    int* m_failures;
    QEventLoop* m_loop;
};

// The services of one host thread: created on it, driven by its own event loop; each starts
// one job when the go signal comes, and the thread ends after their last terminal call.
struct ThreadJobs
{
    int first = 0; // index of its first job
    int count = 0;
    int failures = -1; // -1: the services could not be made or a start was refused
};

// Holds every thread at the start line until all have made their services, then lets them
// start their jobs at once.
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
        m_open.wait(lock, [this] { return m_go; });
    }
    void waitAllArrived()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_open.wait(lock, [this] { return m_waiting == 0; });
    }
    void go()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_go = true;
        m_open.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_open;
    int m_waiting;
    bool m_go = false;
};

// atStart: called once the services are made, just before the jobs start.
void runThreadJobs(Factory factory, ThreadJobs* jobs, const std::vector<QByteArray>* documents,
    const std::function<void()>& atStart)
{
    QObject parent;
    QEventLoop loop;
    int remaining = jobs->count;
    int failures = 0;
    std::vector<ITaviService*> services;
    bool made = true;
    for (int i = 0; i < jobs->count && made; ++i) {
        ITaviService* service = nullptr;
        made = factory(QStringLiteral("TaviService"), &parent, &service) == 0 && service;
        if (made) {
            services.push_back(service);
            auto* receiver = new CountingReceiver(&remaining, &failures, &loop);
            receiver->setParent(&parent);
            service->setReceiver(receiver);
        }
    }
    atStart();
    bool started = made;
    for (int i = 0; i < jobs->count && started; ++i) {
        const int index = jobs->first + i;
        const TaskParams params = translationParams((*documents)[size_t(index)],
            QStringLiteral("bench-%1.txt").arg(index),
            QStringLiteral("bench-session-%1").arg(index));
        started = services[size_t(i)]->start(params);
        if (!started) {
            std::fprintf(stderr, "start %d refused\n", index);
        }
    }
    if (started && remaining > 0) {
        // A stuck run still ends; the run's own timer, gone with it (see bench_host).
        QTimer stuck;
        stuck.setSingleShot(true);
        QObject::connect(&stuck, &QTimer::timeout, &loop, &QEventLoop::quit);
        stuck.start(600000);
        loop.exec();
    }
    for (ITaviService* service : services) {
        delete service;
    }
    jobs->failures = started && remaining == 0 ? failures : -1;
}

// Runs `count` jobs at once, one fresh service each, spread over `threads` host threads (1: this
// thread); wall time in ms, -1 on failure. cpuMs: the process's CPU time over the same span,
// from the first start() to the last terminal call. Each new thread first runs as many jobs as
// it is then timed for, untimed: a host's service threads live on, so a thread's first
// connections, TLS handshakes and trust store belong to no job, as the warm-up job before "one
// job alone" keeps them out of that figure.
double runJobs(Factory factory, int count, qint64 bytes, int threads = 1, double* cpuMs = nullptr)
{
    std::vector<QByteArray> documents, warmUp;
    for (int i = 0; i < count; ++i) {
        documents.push_back(uniqueDocument(bytes));
        if (threads > 1) {
            warmUp.push_back(uniqueDocument(bytes));
        }
    }
    threads = std::max(1, std::min(threads, count));
    std::vector<ThreadJobs> parts(static_cast<size_t>(threads));
    for (int t = 0, first = 0; t < threads; ++t) {
        parts[size_t(t)].first = first;
        parts[size_t(t)].count = count / threads + (t < count % threads ? 1 : 0);
        first += parts[size_t(t)].count;
    }
    StartLine line(threads);
    std::vector<std::thread> workers;
    if (threads > 1) {
        for (ThreadJobs& part : parts) {
            workers.emplace_back([&, part = &part] {
                ThreadJobs first = *part;
                runThreadJobs(factory, &first, &warmUp, [] { });
                if (first.failures != 0) {
                    part->failures = -1;
                    line.arriveAndWait();
                    return;
                }
                runThreadJobs(factory, part, &documents, [&] { line.arriveAndWait(); });
            });
        }
    }
    QElapsedTimer timer;
    double cpuStart = 0;
    if (threads > 1) {
        // The clock starts once every thread has made its services.
        line.waitAllArrived();
        cpuStart = processCpuMs();
        timer.start();
        line.go();
        for (std::thread& worker : workers) {
            worker.join();
        }
    } else {
        runThreadJobs(factory, &parts[0], &documents, [&] {
            cpuStart = processCpuMs();
            timer.start();
        });
    }
    const double elapsed = double(timer.nsecsElapsed()) / 1e6;
    if (cpuMs) {
        *cpuMs = processCpuMs() - cpuStart;
    }
    for (const ThreadJobs& part : parts) {
        if (part.failures != 0) {
            return -1;
        }
    }
    return elapsed;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    replayDataMetaTypeId();
    const QStringList args = QCoreApplication::arguments();
    int jobs = 50;
    int threads = 1;
    int aloneSamples = 5;
    qint64 bytes = 256 * 1024;
    QString pluginPath = defaultPluginPath();
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == QLatin1String("--jobs")) {
            jobs = args[i + 1].toInt();
        } else if (args[i] == QLatin1String("--threads")) {
            threads = std::max(1, args[i + 1].toInt());
        } else if (args[i] == QLatin1String("--alone-samples")) {
            aloneSamples = std::max(1, args[i + 1].toInt());
        } else if (args[i] == QLatin1String("--bytes")) {
            bytes = args[i + 1].toLongLong();
        } else if (args[i] == QLatin1String("--plugin")) {
            pluginPath = args[i + 1];
        }
    }
    QLibrary library;
    const Factory factory = loadFactory(library, pluginPath);
    if (!factory) {
        return 1;
    }
    // A warm-up job first, so no figure pays for the first TLS set-up alone.
    if (runJobs(factory, 1, bytes) < 0) {
        std::fprintf(stderr, "warm-up job failed\n");
        return 1;
    }
    // One job alone, on this thread: the median of several samples, wall and CPU each.
    std::vector<double> aloneWall, aloneCpu;
    for (int i = 0; i < aloneSamples; ++i) {
        double cpu = 0;
        const double wall = runJobs(factory, 1, bytes, 1, &cpu);
        if (wall < 0) {
            std::fprintf(stderr, "a job failed\n");
            return 1;
        }
        aloneWall.push_back(wall);
        aloneCpu.push_back(cpu);
    }
    const double one = median(aloneWall);
    const double oneCpu = median(aloneCpu);
    double manyCpu = 0;
    const double many = runJobs(factory, jobs, bytes, threads, &manyCpu);
    if (many < 0) {
        std::fprintf(stderr, "a job failed\n");
        return 1;
    }
    // The single-thread bound: one thread cannot finish the jobs sooner than their CPU time
    // adds up to, nor sooner than one job takes, so no run on one thread beats the larger of
    // jobs x CPU of one / wall of one and 1, in units of one job's wall time.
    const double bound = std::max(1.0, jobs * oneCpu / one);
    // The same over the threads used, each with a core of its own: T threads cannot do better
    // than their CPU time shared out evenly, so this is as near as T cores can come.
    const int used = std::max(1, std::min(threads, jobs));
    const double threadsBound = std::max(1.0, jobs * oneCpu / (used * one));
    std::printf("one_ms=%.2f one_cpu_ms=%.3f many_ms=%.1f many_cpu_ms=%.1f jobs=%d threads=%d "
                "ratio=%.3f bound=%.3f ratio_to_bound=%.3f threads_bound=%.3f "
                "ratio_to_threads_bound=%.3f cpu_per_job_ratio=%.3f\n",
        one, oneCpu, many, manyCpu, jobs, threads, many / one, bound, (many / one) / bound,
        threadsBound, (many / one) / threadsBound, (manyCpu / jobs) / oneCpu);
    return 0;
}

#include "bench_concurrency.moc"
