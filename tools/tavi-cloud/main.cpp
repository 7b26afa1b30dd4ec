// tavi-cloud: the local emulator of the translation and picture services and their object
// storage, for the tests, the benchmarks, the demo and a host integrator without an account.

#include "clientsettings.h"
#include "cloudconfig.h"
#include "cloudservice.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include <fcntl.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const QByteArray kReady = QByteArrayLiteral("TAVI-CLOUD READY ");

// --detach: the caller waits only until the emulator is ready. The child goes on in a session
// of its own; the parent passes on what the child prints up to its ready line and then leaves
// with 0, or with the child's status when the child ends first. Returns -1 in the child.
int detach()
{
    int fds[2];
    if (pipe(fds) != 0) {
        std::perror("tavi-cloud: pipe");
        return 1;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t child = fork();
    if (child < 0) {
        std::perror("tavi-cloud: fork");
        return 1;
    }
    if (child == 0) {
        close(fds[0]);
        dup2(fds[1], STDOUT_FILENO);
        close(fds[1]);
        setsid();
        return -1;
    }
    close(fds[1]);
    QByteArray seen;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        std::fwrite(buffer, 1, size_t(n), stdout);
        seen.append(buffer, int(n));
        const int start = seen.startsWith(kReady) ? 0 : seen.indexOf('\n' + kReady);
        if (start >= 0 && seen.indexOf('\n', start + 1) > start) {
            std::fflush(stdout);
            return 0;
        }
    }
    std::fflush(stdout);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) { }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

// Once the caller has gone, a detached emulator's output goes to its log.
void redirectToLog(const QString& path)
{
    const int log = open(
        QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (log < 0)
        return;
    dup2(log, STDOUT_FILENO);
    dup2(log, STDERR_FILENO);
    close(log);
}

} // namespace

int main(int argc, char** argv)
{
    // Recognition runs one picture at a time; more OpenMP threads only compete with HTTP.
    setenv("OMP_THREAD_LIMIT", "1", 0);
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
    std::optional<ClientSettings> settings;
    if (!config.settingsDir.isEmpty()) {
        settings.emplace(config.settingsDir);
        if (!settings->prepare(&error)) {
            std::fprintf(stderr, "tavi-cloud: %s\n", qPrintable(error));
            return 1;
        }
        if (!config.production.isSet() && !config.test.isSet())
            ClientSettings::makeKeyPairs(&config);
    }
    // Before any thread: only this process's own thread goes on in the child.
    if (config.detach) {
        const int status = detach();
        if (status >= 0)
            return status;
    }

    // Every thread started from here on inherits the mask; only sigwait below takes them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    CloudService service(config);
    bool started = service.start(&error);
    QJsonObject info;
    if (started) {
        info = service.readyInfo();
        // Written before the ready line: a client started on that line finds them in place.
        if (settings) {
            started = settings->write(config, info, &error);
            info.insert(QStringLiteral("configHome"), settings->configHome());
        }
    }
    if (!started) {
        std::fprintf(stderr, "tavi-cloud: %s\n", qPrintable(error));
        service.stop(std::chrono::seconds(5));
        service.removeState();
        if (settings)
            settings->removePidFile();
        return 1;
    }
    const QByteArray line = QJsonDocument(info).toJson(QJsonDocument::Compact);
    std::printf("%s%s\n", kReady.constData(), line.constData());
    std::fflush(stdout);
    if (config.detach)
        redirectToLog(settings->logFile());

    int signal = 0;
    sigwait(&stopSignals, &signal);
    const bool ended = service.stop(std::chrono::seconds(10));
    service.removeState();
    if (settings)
        settings->removePidFile();
    std::fflush(stderr);
    if (!ended) {
        // Some connection would not end; the state is already gone, so leave without waiting.
        std::fprintf(stderr, "tavi-cloud: stopped with connections still open\n");
        std::_Exit(0);
    }
    return 0;
}
