// Many jobs in one process against tavi-cloud, as a host that keeps the plug-in loaded all day
// would run them: translations of distinct documents, then recognitions, one service per job,
// one after the other. Prints the resident memory every --every jobs and fails when a job
// fails, when the emulator's journal does not show every job, or when memory grew by more than
// --max-growth-mb from the first sample to the last.
//   tavi_soak [--translations N] [--recognitions M] [--every K] [--max-growth-mb MB]

#include <fixtures/cloudemulator.h>
#include <fixtures/receiverrecorder.h>

#include <common/filelist.h>
#include <common/st_replaydata.h>
#include <common/taskparams.h>
#include <entry/mavcreateserviceinstance.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonObject>
#include <QStringList>
#include <QTemporaryDir>

#include <cstdio>
#include <memory>

namespace {

constexpr int kJobWaitMs = 120000;

#if defined(__SANITIZE_ADDRESS__)
extern "C" void __sanitizer_purge_allocator();
#endif

qint64 residentKb()
{
#if defined(__SANITIZE_ADDRESS__)
    // Freed blocks wait in the sanitizer's quarantine (256 MB by default); without draining it
    // the figure would measure the quarantine filling up, not memory the jobs keep.
    __sanitizer_purge_allocator();
#endif
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}

int intArg(const QStringList& args, const QString& name, int fallback)
{
    const int at = args.indexOf(name);
    return at >= 0 && at + 1 < args.size() ? args.at(at + 1).toInt() : fallback;
}

TaskParams identity()
{
    TaskParams params;
    params.callerId = QStringLiteral("soak-caller");
    params.callerTag = QStringLiteral("soak-tag");
    params.sessionId = QStringLiteral("soak-session");
    return params;
}

// Runs one job to its terminal call; false with a reason when it did not finish well.
bool runJob(
    ITaviService* service, ReceiverRecorder* receiver, const TaskParams& params, QString* why)
{
    service->setReceiver(receiver);
    if (!service->start(params)) {
        *why = QStringLiteral("start refused");
        return false;
    }
    QDeadlineTimer deadline(kJobWaitMs);
    while (receiver->terminalCount() == 0 && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
    if (receiver->terminalCount() == 1 && receiver->lastEvent() == QLatin1String("finished"))
        return true;
    if (receiver->terminalCount() == 0) {
        *why = QStringLiteral("no terminal call");
    } else if (receiver->lastEvent() == QLatin1String("error")) {
        const ST_ReplayData& data = receiver->records.last();
        *why = QStringLiteral("resultCode %1, HTTP %2, network %3: %4")
                   .arg(data.resultCode)
                   .arg(data.httpStatus)
                   .arg(data.networkError)
                   .arg(data.message.left(200));
    } else {
        *why = QStringLiteral("%1 terminal calls, the last %2")
                   .arg(receiver->terminalCount())
                   .arg(receiver->lastEvent());
    }
    return false;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const int translations = intArg(args, QStringLiteral("--translations"), 1000);
    const int recognitions = intArg(args, QStringLiteral("--recognitions"), 300);
    const int every = std::max(1, intArg(args, QStringLiteral("--every"), 100));
    const int maxGrowthMb = intArg(args, QStringLiteral("--max-growth-mb"), 8);
    registerFileListMetaTypes();

    QTemporaryDir scratch;
    if (!scratch.isValid()) {
        std::fprintf(stderr, "no temporary folder\n");
        return 2;
    }
    // Settings of its own, unless a test runner already gave it some.
    if (qEnvironmentVariableIsEmpty("XDG_CONFIG_HOME"))
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(scratch.filePath(QStringLiteral("config"))));
    const QString picture = QDir(qEnvironmentVariable("TAVI_SOURCE_DIR"))
                                .filePath(QStringLiteral("tests/fixtures/pictures/hello.png"));
    if (!QFile::exists(picture)) {
        std::fprintf(stderr, "no picture at %s (set TAVI_SOURCE_DIR)\n", qPrintable(picture));
        return 2;
    }

    CloudEmulator cloud;
    if (!cloud.start()) {
        std::fprintf(stderr, "tavi-cloud did not start: %s\n", qPrintable(cloud.errorString()));
        return 2;
    }
    cloud.configureClientSettings();

    std::printf("%8s %12s %10s %10s\n", "jobs", "kind", "RSS (KB)", "seconds");
    QElapsedTimer clock;
    clock.start();
    QList<qint64> samples;
    const int total = translations + recognitions;
    for (int job = 1; job <= total; ++job) {
        const bool translation = job <= translations;
        ReceiverRecorder receiver;
        QString why;
        bool ok = false;
        TaskParams params = identity();
        if (translation) {
            // Distinct bytes, so every job uploads and stores an object of its own.
            const QByteArray document = "soak document " + QByteArray::number(job) + ' '
                + QByteArray::number(QCoreApplication::applicationPid()) + '\n'
                + QByteArray(4096, char('a' + job % 26));
            params.options.insert(QStringLiteral("fileName"), QStringLiteral("soak.txt"));
            params.options.insert(QStringLiteral("fileSize"), qint64(document.size()));
            params.options.insert(QStringLiteral("fileData"), document);
            params.options.insert(QStringLiteral("isText"), true);
            QObject owner;
            ITaviService* service = nullptr;
            if (mavCreateServiceInstance(QStringLiteral("TaviService"), &owner, &service) == 0)
                ok = runJob(service, &receiver, params, &why);
        } else {
            const QString output = scratch.filePath(QStringLiteral("out.txt"));
            params.options.insert(
                QStringLiteral("files"), QVariant::fromValue(FileList { { picture, output } }));
            params.options.insert(QStringLiteral("isMergeContent"), false);
            ITaviService* service = nullptr;
            if (mavCreateServiceInstance(QStringLiteral("ZeduService"), nullptr, &service) == 0) {
                ok = runJob(service, &receiver, params, &why);
                delete service;
            }
            QFile text(output);
            if (ok && (!text.open(QIODevice::ReadOnly) || text.readAll().trimmed().isEmpty())) {
                ok = false;
                why = QStringLiteral("no recognised text");
            }
            text.close();
            text.remove();
        }
        // Let the plug-in's deferred deletions run before memory is read.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
        if (!ok) {
            std::fprintf(stderr, "job %d (%s) failed: %s\n", job,
                translation ? "translation" : "recognition", qPrintable(why));
            return 1;
        }
        if (job % every == 0 || job == total) {
            samples.append(residentKb());
            std::printf("%8d %12s %10lld %10.1f\n", job,
                translation ? "translation" : "recognition", samples.last(),
                clock.elapsed() / 1000.0);
            std::fflush(stdout);
        }
    }

    int translateCommits = 0;
    int pictureCommits = 0;
    for (const QJsonObject& entry : cloud.journal()) {
        if (!entry.value(QStringLiteral("path")).toString().endsWith(QLatin1String("/commit"))
            || entry.value(QStringLiteral("status")).toInt() != 200)
            continue;
        const QString service = entry.value(QStringLiteral("service")).toString();
        translateCommits += service == QLatin1String("translate") ? 1 : 0;
        pictureCommits += service == QLatin1String("picture") ? 1 : 0;
    }
    std::printf(
        "journal: %d translation and %d recognition commits\n", translateCommits, pictureCommits);
    if (translateCommits != translations || pictureCommits != recognitions) {
        std::fprintf(stderr, "the journal does not show every job\n");
        return 1;
    }
    const qint64 growthKb = samples.isEmpty() ? 0 : samples.last() - samples.first();
    std::printf(
        "RSS from the first sample to the last: %+lld KB (limit %d MB)\n", growthKb, maxGrowthMb);
    return growthKb > qint64(maxGrowthMb) * 1024 ? 1 : 0;
}
