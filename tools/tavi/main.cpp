// tavi: the command-line host of the plug-in. It loads libtaviplugin.so and drives its
// services exactly as the office application does; see `tavi --help`.

#include "khostcommand.h"
#include "kocrjob.h"
#include "konlinecheck.h"
#include "kpluginlibrary.h"
#include "kprogressreporter.h"
#include "kredactor.h"
#include "kreplayformatter.h"
#include "ksettingscheck.h"
#include "ktranslatejob.h"
#include "kversions.h"
#include "taviversion.h"

#include "common/filelist.h"
#include "common/st_replaydata.h"

#include <kpluginssettings.h>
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

// Standard output for results a person or a script reads; false once its reader has gone.
bool printOut(const QByteArray& text)
{
    errno = 0;
    const bool written
        = std::fwrite(text.constData(), 1, size_t(text.size()), stdout) == size_t(text.size())
        && std::fflush(stdout) == 0;
    return written || errno != EPIPE;
}

bool printLine(const QString& text)
{
    return printOut(text.toLocal8Bit() + '\n');
}

void printError(const QString& text)
{
    std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
}

// The document's upload and the result's download, whose bytes are worth watching.
bool isBulkTransfer(const QString& name, bool upload)
{
    return upload ? name == QLatin1String("upload") : name == QLatin1String("download");
}

// The secrets of this run that the settings and the command line give: every text tavi
// prints is masked against them.
void feedRedactor(const KHostCommand& command)
{
    if (!command.sessionIsDefault) {
        KRedactor::addSecret(command.sessionId);
    }
    KPluginsSettings plugins;
    plugins.beginGroup(QStringLiteral("taviservice"));
    for (const char* key : { "secretKey", "testSecretKey" }) {
        KRedactor::addSecret(plugins.value(QLatin1String(key)).toString());
    }
}

// "tavi config": the files and values; with check, every problem too and exit 3 when there
// is one; with online, one token request as well. Values are shown as the settings hold them
// (secrets only as set or not); the online outcome passes through the redaction.
int printConfig(const KHostCommand& command)
{
    const QList<KSettingsProblem> problems = KSettingsCheck::check(KSettingsCheck::Everything);
    bool blockedForOnline = false;
    for (const KSettingsProblem& problem : KSettingsCheck::check(KSettingsCheck::Translation)) {
        blockedForOnline = blockedForOnline || problem.blocking;
    }
    KOnlineCheck::Outcome online;
    if (command.online && !blockedForOnline) {
        online = KOnlineCheck::run(command);
        if (online.signalNumber) {
            return 128 + online.signalNumber;
        }
    } else if (command.online) {
        online.lines << QStringLiteral("online: no token request sent: the translation service's "
                                       "settings above must be fixed first");
        online.json = QJsonObject { { QStringLiteral("ok"), false },
            { QStringLiteral("problem"), online.lines.first() } };
    }
    const bool failed = (command.check && !problems.isEmpty()) || (command.online && !online.ok);
    const int exitCode = failed ? ExitNotStarted : ExitSuccess;
    bool open = true;
    if (command.json) {
        QJsonObject object = KSettingsCheck::toJson();
        if (command.online) {
            object.insert(QStringLiteral("online"), online.json);
        }
        open = printOut(QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n');
        return open ? exitCode : int(ExitOutputClosed);
    }
    if (!command.check) {
        const QStringList lines = KSettingsCheck::toLines();
        for (const QString& line : lines) {
            open = open && printLine(line);
        }
        if (!problems.isEmpty()) {
            open = open
                && printLine(QStringLiteral("%1 problem(s) found; tavi config --check lists them")
                                 .arg(problems.size()));
        }
        return open ? exitCode : int(ExitOutputClosed);
    }
    for (const KSettingsProblem& problem : problems) {
        open = open && printLine(KSettingsCheck::describe(problem));
    }
    if (problems.isEmpty()) {
        open = open && printLine(QStringLiteral("no problems found in the settings"));
    }
    for (const QString& line : qAsConst(online.lines)) {
        open = open && printLine(KRedactor::redact(line));
    }
    return open ? exitCode : int(ExitOutputClosed);
}

int printVersions(const KHostCommand& command)
{
    const bool defaultPlugin = command.pluginPath.isEmpty();
    const QList<KVersions::Entry> entries = KVersions::collect(
        defaultPlugin ? KPluginLibrary::defaultPath() : command.pluginPath, defaultPlugin);
    if (command.json) {
        return printOut(
                   QJsonDocument(KVersions::toJson(entries)).toJson(QJsonDocument::Compact) + '\n')
            ? int(ExitSuccess)
            : int(ExitOutputClosed);
    }
    for (const KVersions::Entry& entry : entries) {
        if (!printLine(KVersions::toLine(entry))) {
            return ExitOutputClosed;
        }
    }
    return ExitSuccess;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("tavi"));
    QCoreApplication::setApplicationVersion(QStringLiteral(TAVI_VERSION));
    // A closed pipe or FIFO must fail the write with EPIPE, to be handled: quietly for
    // standard output, with the file's name for an output file.
    ::signal(SIGPIPE, SIG_IGN);

    KHostCommand command;
    QString error;
    if (!KHostCommand::parse(QCoreApplication::arguments(), command, error)) {
        printError(QStringLiteral("tavi: %1").arg(KRedactor::redact(error)));
        // The usage of the command that was meant, when it is known.
        const QString topic = command.kind == KHostCommand::Translate ? QStringLiteral("translate")
            : command.kind == KHostCommand::Ocr                       ? QStringLiteral("ocr")
            : command.kind == KHostCommand::Config                    ? QStringLiteral("config")
                                                                      : QString();
        printError(topic.isEmpty() ? QStringLiteral("tavi: try 'tavi --help'")
                                   : QStringLiteral("tavi: try 'tavi help %1'").arg(topic));
        return ExitUsage;
    }
    switch (command.kind) {
    case KHostCommand::Help:
        return printOut(KHostCommand::helpText(command.helpTopic).toLocal8Bit())
            ? int(ExitSuccess)
            : int(ExitOutputClosed);
    case KHostCommand::Version:
        return printVersions(command);
    default:
        break;
    }
    // Before the first settings object: the plug-in and tavi then read the same files.
    if (!command.configHome.isEmpty()) {
        const QFileInfo home(command.configHome);
        if (!home.isDir()) {
            printError(
                QStringLiteral("tavi: --config-home %1: %2")
                    .arg(command.configHome,
                        QString::fromLocal8Bit(std::strerror(home.exists() ? ENOTDIR : ENOENT))));
            return ExitNotStarted;
        }
        qputenv("XDG_CONFIG_HOME", home.absoluteFilePath().toLocal8Bit());
    }
    feedRedactor(command);
    replayDataMetaTypeId();
    if (command.kind == KHostCommand::Config) {
        return printConfig(command);
    }
    registerFileListMetaTypes();

    const QString label = command.kind == KHostCommand::Translate
        ? (command.inputFile == QLatin1String("-") ? QStringLiteral("standard input")
                                                   : QFileInfo(command.inputFile).fileName())
        : QStringLiteral("%1 picture(s)").arg(command.pictures.size());
    KProgressReporter reporter(KProgressReporter::chooseMode(command.json), label);
    reporter.setQuiet(command.quiet);
    std::unique_ptr<KHostJob> job;
    if (command.kind == KHostCommand::Translate) {
        job.reset(new KTranslateJob(command, &reporter));
    } else {
        job.reset(new KOcrJob(command, &reporter));
    }

    const bool verbose = command.verbose;
    KHostJob* const current = job.get();
    // The plug-in's own requests, seen through the HTTP library: the bytes of the document's
    // upload and the result's download on the bar, the exchange a failure came from, the
    // signatures of the links it used, and with --verbose every exchange.
    NivraManager::setProgressObserver([&reporter](const NivraTransferProgress& progress) {
        if (isBulkTransfer(progress.name, progress.upload)) {
            reporter.transfer(progress.name, progress.now, progress.total, progress.bytesPerSecond);
        }
    });
    NivraManager::setExchangeObserver([&reporter, current, verbose](const NivraExchange& exchange) {
        KRedactor::addSecretsOfUrl(exchange.url);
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
