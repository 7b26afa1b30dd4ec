// tavi: the command-line host of the plug-in. It loads libtaviplugin.so and drives its
// services exactly as the office application does; see `tavi --help`.

#include "khostcommand.h"
#include "kocrjob.h"
#include "kpluginlibrary.h"
#include "kprogressreporter.h"
#include "kredactor.h"
#include "kreplayformatter.h"
#include "ksettingscheck.h"
#include "ktranslatejob.h"
#include "taviversion.h"

#include "common/filelist.h"
#include "common/st_replaydata.h"

#include <nivramanager.h>

#include <QCoreApplication>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <signal.h>

namespace {

void printLine(FILE* stream, const QString& text)
{
    std::fprintf(stream, "%s\n", text.toLocal8Bit().constData());
}

// The document's upload and the result's download, whose bytes are worth watching.
bool isBulkTransfer(const QString& name, bool upload)
{
    return upload ? name == QLatin1String("upload") : name == QLatin1String("download");
}

// "tavi config": the files and values; with check, every problem too and exit 3 when there
// is one. Values are shown as the settings hold them (secrets only as set or not), so this
// output does not pass through the redaction of job messages.
int printConfig(bool check, bool json)
{
    const QList<KSettingsProblem> problems = KSettingsCheck::check(KSettingsCheck::Everything);
    const int exitCode = check && !problems.isEmpty() ? ExitNotStarted : ExitSuccess;
    if (json) {
        const QByteArray line
            = QJsonDocument(KSettingsCheck::toJson()).toJson(QJsonDocument::Compact);
        std::fprintf(stdout, "%s\n", line.constData());
        return exitCode;
    }
    if (!check) {
        const QStringList lines = KSettingsCheck::toLines();
        for (const QString& line : lines) {
            printLine(stdout, line);
        }
        if (!problems.isEmpty()) {
            printLine(stdout,
                QStringLiteral("%1 problem(s) found; tavi config --check lists them")
                    .arg(problems.size()));
        }
        return exitCode;
    }
    for (const KSettingsProblem& problem : problems) {
        printLine(stdout, KSettingsCheck::describe(problem));
    }
    if (problems.isEmpty()) {
        printLine(stdout, QStringLiteral("no problems found in the settings"));
    }
    return exitCode;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("tavi"));
    QCoreApplication::setApplicationVersion(QStringLiteral(TAVI_VERSION));

    KHostCommand command;
    QString error;
    if (!KHostCommand::parse(QCoreApplication::arguments(), command, error)) {
        printLine(
            stderr, QStringLiteral("tavi: %1\nTry 'tavi --help'.").arg(KRedactor::redact(error)));
        return ExitUsage;
    }
    switch (command.kind) {
    case KHostCommand::Help:
        std::fputs(KHostCommand::helpText(command.helpTopic).toLocal8Bit().constData(), stdout);
        return ExitSuccess;
    case KHostCommand::Version:
        printLine(stdout, QStringLiteral("tavi %1").arg(QCoreApplication::applicationVersion()));
        return ExitSuccess;
    default:
        break;
    }
    // Before the first settings object: the plug-in and tavi then read the same files.
    if (!command.configHome.isEmpty()) {
        const QFileInfo home(command.configHome);
        if (!home.isDir()) {
            printLine(stderr,
                QStringLiteral("tavi: --config-home %1: %2")
                    .arg(command.configHome,
                        QString::fromLocal8Bit(std::strerror(home.exists() ? ENOTDIR : ENOENT))));
            return ExitNotStarted;
        }
        qputenv("XDG_CONFIG_HOME", home.absoluteFilePath().toLocal8Bit());
    }
    if (command.kind == KHostCommand::Config) {
        return printConfig(command.check, command.json);
    }

    replayDataMetaTypeId();
    registerFileListMetaTypes();
    // A closed pipe or FIFO must fail the write with EPIPE, not end the process unreported.
    ::signal(SIGPIPE, SIG_IGN);

    const QString label = command.kind == KHostCommand::Translate
        ? (command.inputFile == QLatin1String("-") ? QStringLiteral("standard input")
                                                   : QFileInfo(command.inputFile).fileName())
        : QStringLiteral("%1 picture(s)").arg(command.pictures.size());
    KProgressReporter reporter(KProgressReporter::chooseMode(command.json), label);
    std::unique_ptr<KHostJob> job;
    if (command.kind == KHostCommand::Translate) {
        job.reset(new KTranslateJob(command, &reporter));
    } else {
        job.reset(new KOcrJob(command, &reporter));
    }

    const bool verbose = command.verbose;
    KHostJob* const current = job.get();
    // The plug-in's own requests, seen through the HTTP library: the bytes of the document's
    // upload and the result's download on the bar, the exchange a failure came from, and
    // with --verbose every exchange.
    NivraManager::setProgressObserver([&reporter](const NivraTransferProgress& progress) {
        if (isBulkTransfer(progress.name, progress.upload)) {
            reporter.transfer(progress.name, progress.now, progress.total, progress.bytesPerSecond);
        }
    });
    NivraManager::setExchangeObserver([&reporter, current, verbose](const NivraExchange& exchange) {
        current->noteExchange(exchange);
        if (isBulkTransfer(exchange.name, exchange.method == QLatin1String("PUT"))) {
            reporter.endTransfer();
        }
        if (!verbose) {
            return;
        }
        reporter.note(KReplayFormatter::exchangeLine(exchange));
        const QStringList headers = KReplayFormatter::exchangeHeaderLines(exchange);
        for (const QString& line : headers) {
            reporter.note(line);
        }
    });

    KPluginLibrary plugin(
        command.pluginPath.isEmpty() ? KPluginLibrary::defaultPath() : command.pluginPath);
    const int exitCode = job->run(plugin);
    NivraManager::setExchangeObserver({});
    NivraManager::setProgressObserver({});
    return exitCode;
}
