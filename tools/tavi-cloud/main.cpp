// tavi-cloud: the local emulator of the translation and picture services and their object
// storage, for the tests, the benchmarks, the demo and a host integrator without an account.

#include "cloudconfig.h"
#include "cloudservice.h"

#include <QCoreApplication>
#include <QJsonDocument>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <pthread.h>

int main(int argc, char** argv)
{
    // Recognition runs one picture at a time; more OpenMP threads only compete with HTTP.
    setenv("OMP_THREAD_LIMIT", "1", 0);
    // Every thread started from here on inherits the mask; only sigwait below takes them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // A client that goes away mid-reply must not end the process.
    std::signal(SIGPIPE, SIG_IGN);

    QCoreApplication app(argc, argv);
    CloudConfig config;
    QString error;
    bool help = false;
    if (!config.parse(argc, argv, &error, &help)) {
        std::fprintf(stderr, "tavi-cloud: %s\n", qPrintable(error));
        return 2;
    }
    if (help) {
        std::fputs(qPrintable(CloudConfig::usage()), stdout);
        return 0;
    }

    CloudService service(config);
    if (!service.start(&error)) {
        std::fprintf(stderr, "tavi-cloud: %s\n", qPrintable(error));
        service.stop(std::chrono::seconds(5));
        service.removeState();
        return 1;
    }
    const QByteArray info = QJsonDocument(service.readyInfo()).toJson(QJsonDocument::Compact);
    std::printf("TAVI-CLOUD READY %s\n", info.constData());
    std::fflush(stdout);

    int signal = 0;
    sigwait(&stopSignals, &signal);
    const bool ended = service.stop(std::chrono::seconds(10));
    service.removeState();
    std::fflush(stderr);
    if (!ended) {
        // Some connection would not end; the state is already gone, so leave without waiting.
        std::fprintf(stderr, "tavi-cloud: stopped with connections still open\n");
        std::_Exit(0);
    }
    return 0;
}
