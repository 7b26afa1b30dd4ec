// tavi: the command-line host of the plug-in. It loads libtaviplugin.so and drives its
// services exactly as the office application does; see `tavi --help`.

#include "khostcommand.h"
#include "kocrjob.h"
#include "kpluginlibrary.h"
#include "kprogressreporter.h"
#include "kreplayformatter.h"
#include "ktranslatejob.h"
#include "taviversion.h"

#include "common/filelist.h"
#include "common/st_replaydata.h"

#include <kcommonsettings.h>
#include <kpluginssettings.h>
#include <nivramanager.h>

#include <QCoreApplication>
#include <QFileInfo>

#include <cstdio>
#include <memory>

#include <signal.h>

namespace {

void printLine(FILE* stream, const QString& text)
{
    std::fprintf(stream, "%s\n", text.toLocal8Bit().constData());
}

QString shown(
    const QSettings& settings, const QString& key, const QString& fallback, bool secret = false)
{
    if (!settings.contains(key)) {
        return fallback.isEmpty() ? QStringLiteral("(unset)")
                                  : QStringLiteral("(unset, %1)").arg(fallback);
    }
    const QString value = settings.value(key).toString();
    if (secret) {
        return value.isEmpty() ? QStringLiteral("(empty)")
                               : QStringLiteral("(set, %1 characters)").arg(value.size());
    }
    return value;
}

// The document's upload and the result's download, whose bytes are worth watching.
bool isBulkTransfer(const QString& name, bool upload)
{
    return upload ? name == QLatin1String("upload") : name == QLatin1String("download");
}

int printConfig()
{
    KPluginsSettings plugins;
    KCommonSettings common;
    printLine(stdout, QStringLiteral("plugins settings: %1").arg(plugins.fileName()));
    plugins.beginGroup(QStringLiteral("taviservice"));
    const struct
    {
        const char* key;
        const char* fallback;
        bool secret;
    } pluginKeys[] = {
        { "isTransTest", "false", false },
        { "baseUrl", "", false },
        { "pictureBaseUrl", "", false },
        { "accessKeyId", "", false },
        { "secretKey", "", true },
        { "testAccessKeyId", "", false },
        { "testSecretKey", "", true },
    };
    for (const auto& entry : pluginKeys) {
        printLine(stdout,
            QStringLiteral("  taviservice/%1 = %2")
                .arg(QLatin1String(entry.key),
                    shown(plugins, QLatin1String(entry.key), QLatin1String(entry.fallback),
                        entry.secret)));
    }
    plugins.endGroup();
    printLine(stdout, QStringLiteral("common settings: %1").arg(common.fileName()));
    printLine(stdout,
        QStringLiteral("  DistSrc = %1").arg(shown(common, QStringLiteral("DistSrc"), QString())));
    common.beginGroup(QStringLiteral("nivra"));
    printLine(stdout,
        QStringLiteral("  nivra/caCertificates = %1")
            .arg(shown(common, QStringLiteral("caCertificates"), "system store")));
    printLine(stdout,
        QStringLiteral("  nivra/transferTimeoutMs = %1")
            .arg(shown(common, QStringLiteral("transferTimeoutMs"), "60000")));
    printLine(stdout,
        QStringLiteral("  nivra/maxReplyBytes = %1")
            .arg(shown(common, QStringLiteral("maxReplyBytes"), "1073741824")));
    common.endGroup();
    return ExitSuccess;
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
        printLine(stderr, QStringLiteral("tavi: %1\nTry 'tavi --help'.").arg(error));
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
        qputenv("XDG_CONFIG_HOME", QFileInfo(command.configHome).absoluteFilePath().toLocal8Bit());
    }
    if (command.kind == KHostCommand::Config) {
        return printConfig();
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
    const bool verbose = command.verbose;
    // The plug-in's own requests, seen through the HTTP library: the bytes of the document's
    // upload and the result's download on the bar, and with --verbose every exchange.
    NivraManager::setProgressObserver([&reporter](const NivraTransferProgress& progress) {
        if (isBulkTransfer(progress.name, progress.upload)) {
            reporter.transfer(progress.name, progress.now, progress.total, progress.bytesPerSecond);
        }
    });
    NivraManager::setExchangeObserver([&reporter, verbose](const NivraExchange& exchange) {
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
    std::unique_ptr<KHostJob> job;
    if (command.kind == KHostCommand::Translate) {
        job.reset(new KTranslateJob(command, &reporter));
    } else {
        job.reset(new KOcrJob(command, &reporter));
    }
    const int exitCode = job->run(plugin);
    NivraManager::setExchangeObserver({});
    NivraManager::setProgressObserver({});
    return exitCode;
}
