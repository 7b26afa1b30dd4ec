// One translation service in one process running many jobs one after the other, each cancelled
// while polling, then one more: the cost of a job must not grow with the number of jobs
// cancelled before it. Loads the plug-in like the office application and runs against the
// cloud configured in the settings (bench/run.sh points them at tavi-cloud with a long polling
// pause, so a job whose first query has already answered is cancelled while pausing).

#include "benchhost.h"

#include "common/itaviservice.h"
#include "common/st_replaydata.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

// Cancels each job when its first query has gone out (its progress 40), and ends the loop when
// the job's one terminal call arrives.
class CancellingReceiver : public QObject
{
    Q_OBJECT
public:
    ITaviService* service = nullptr;
    QEventLoop* loop = nullptr;
    QString terminal;
    int terminalCalls = 0;

public Q_SLOTS:
    void onProgress(int progress)
    {
        if (progress >= 40 && !cancelled) {
            cancelled = true;
            service->cancel();
        }
    }
    void onFinished(const ST_ReplayData&) { end(QStringLiteral("finished")); }
    void onError(const ST_ReplayData& data)
    {
        std::fprintf(stderr, "job failed: resultCode %d, HTTP %d, %s\n", data.resultCode,
            data.httpStatus, qPrintable(data.message));
        end(QStringLiteral("error"));
    }
    void onCancelFinished() { end(QStringLiteral("cancelFinished")); }

public:
    void reset()
    {
        cancelled = false;
        terminal.clear();
        terminalCalls = 0;
    }

private:
    void end(const QString& name)
    {
        terminal = name;
        ++terminalCalls;
        loop->quit();
    }
    bool cancelled = false;
};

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
    int jobs = 10000;
    int window = 100;
    QString pluginPath = defaultPluginPath();
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == QLatin1String("--jobs")) {
            jobs = args[i + 1].toInt();
        } else if (args[i] == QLatin1String("--window")) {
            window = args[i + 1].toInt();
        } else if (args[i] == QLatin1String("--plugin")) {
            pluginPath = args[i + 1];
        }
    }
    window = std::max(1, std::min(window, jobs / 2));
    QLibrary library;
    const Factory factory = loadFactory(library, pluginPath);
    if (!factory) {
        return 1;
    }

    QObject parent;
    ITaviService* service = nullptr;
    if (factory(QStringLiteral("TaviService"), &parent, &service) != 0 || !service) {
        return 1;
    }
    QEventLoop loop;
    CancellingReceiver receiver;
    receiver.service = service;
    receiver.loop = &loop;
    service->setReceiver(&receiver);
    const QByteArray document(4096, 'a');
    // One watchdog restarted per job, so a stuck job still ends; a timer per job would pile up
    // in the event loop and be measured as growth.
    QTimer watchdog;
    watchdog.setSingleShot(true);
    watchdog.setInterval(60000);
    QObject::connect(&watchdog, &QTimer::timeout, &loop, &QEventLoop::quit);

    // The jobs plus one more; each one's CPU time from start to its terminal call.
    std::vector<double> costs;
    for (int i = 0; i <= jobs; ++i) {
        const TaskParams params = translationParams(document, QStringLiteral("soak-%1.txt").arg(i));
        receiver.reset();
        const double began = processCpuMs();
        if (!service->start(params)) {
            std::fprintf(stderr, "start %d refused\n", i);
            return 1;
        }
        watchdog.start();
        loop.exec();
        watchdog.stop();
        costs.push_back(processCpuMs() - began);
        if (receiver.terminal != QLatin1String("cancelFinished") || receiver.terminalCalls != 1
            || service->isRunning()) {
            std::fprintf(stderr, "job %d ended with \"%s\" (%d terminal calls)\n", i,
                qPrintable(receiver.terminal), receiver.terminalCalls);
            return 1;
        }
    }
    delete service;

    const std::vector<double> first(costs.begin() + 1, costs.begin() + 1 + window);
    const std::vector<double> last(costs.end() - 1 - window, costs.end() - 1);
    // One line of numbers for bench/run.sh: first-window median, last-window median, the
    // extra job, all in ms per job (the very first job pays for the TLS set-up and is left out).
    std::printf("%.3f %.3f %.3f\n", median(first), median(last), costs.back());
    return 0;
}

#include "bench_cancel_soak.moc"
