// Many translation services in one process, each running one job at the same time, against
// one job alone: loads the plug-in like the office application and times both against the
// cloud configured in the settings (bench/run.sh points them at tavi-cloud). Every job sends a
// document of its own, so every job uploads.

#include "benchhost.h"

#include "common/itaviservice.h"
#include "common/st_replaydata.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <cstdio>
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

// Runs `count` jobs at once on fresh services; wall time in ms, -1 on failure. cpuMs: the
// process's CPU time over the same span, from the first start() to the last terminal call.
double runJobs(Factory factory, int count, qint64 bytes, double* cpuMs = nullptr)
{
    QObject parent;
    QEventLoop loop;
    int remaining = count;
    int failures = 0;
    std::vector<CountingReceiver*> receivers;
    std::vector<ITaviService*> services;
    for (int i = 0; i < count; ++i) {
        ITaviService* service = nullptr;
        if (factory(QStringLiteral("TaviService"), &parent, &service) != 0 || !service) {
            return -1;
        }
        services.push_back(service);
        receivers.push_back(new CountingReceiver(&remaining, &failures, &loop));
        receivers.back()->setParent(&parent);
        service->setReceiver(receivers.back());
    }
    std::vector<QByteArray> documents;
    for (int i = 0; i < count; ++i) {
        documents.push_back(uniqueDocument(bytes));
    }
    QElapsedTimer timer;
    const double cpuStart = processCpuMs();
    timer.start();
    for (int i = 0; i < count; ++i) {
        const QByteArray& document = documents[size_t(i)];
        const TaskParams params = translationParams(document, QStringLiteral("bench-%1.txt").arg(i),
            QStringLiteral("bench-session-%1").arg(i));
        if (!services[size_t(i)]->start(params)) {
            std::fprintf(stderr, "start %d refused\n", i);
            return -1;
        }
    }
    QTimer::singleShot(600000, &loop, &QEventLoop::quit); // a stuck run still ends
    loop.exec();
    const double elapsed = double(timer.nsecsElapsed()) / 1e6;
    if (cpuMs) {
        *cpuMs = processCpuMs() - cpuStart;
    }
    for (ITaviService* service : services) {
        delete service;
    }
    return remaining == 0 && failures == 0 ? elapsed : -1;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    replayDataMetaTypeId();
    const QStringList args = QCoreApplication::arguments();
    int jobs = 50;
    qint64 bytes = 256 * 1024;
    QString pluginPath = defaultPluginPath();
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == QLatin1String("--jobs")) {
            jobs = args[i + 1].toInt();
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
    // A warm-up job first, so neither figure pays for the first TLS set-up alone.
    if (runJobs(factory, 1, bytes) < 0) {
        std::fprintf(stderr, "warm-up job failed\n");
        return 1;
    }
    const double one = runJobs(factory, 1, bytes);
    double manyCpu = 0;
    const double many = runJobs(factory, jobs, bytes, &manyCpu);
    if (one < 0 || many < 0) {
        std::fprintf(stderr, "a job failed\n");
        return 1;
    }
    std::printf("one_ms=%.1f many_ms=%.1f many_cpu_ms=%.1f jobs=%d ratio=%.3f\n", one, many,
        manyCpu, jobs, many / one);
    return 0;
}

#include "bench_concurrency.moc"
