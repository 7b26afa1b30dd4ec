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
        std::fputs(KHostCommand::helpText().toLocal8Bit().constData(), stdout);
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

    const QString label = command.kind == KHostCommand::Translate
        ? QFileInfo(command.inputFile).fileName()
        : QStringLiteral("%1 picture(s)").arg(command.pictures.size());
    KProgressReporter reporter(KProgressReporter::chooseMode(command.json), label);
    if (command.verbose) {
        NivraManager::setExchangeObserver([&reporter](const NivraExchange& exchange) {
            reporter.note(KReplayFormatter::exchangeLine(exchange));
            const QStringList headers = KReplayFormatter::exchangeHeaderLines(exchange);
            for (const QString& line : headers) {
                reporter.note(line);
            }
        });
    }

    KPluginLibrary plugin(
        command.pluginPath.isEmpty() ? KPluginLibrary::defaultPath() : command.pluginPath);
    std::unique_ptr<KHostJob> job;
    if (command.kind == KHostCommand::Translate) {
        job.reset(new KTranslateJob(command, &reporter));
    } else {
        job.reset(new KOcrJob(command, &reporter));
    }
    const int exitCode = job->run(plugin);
    if (command.verbose) {
        NivraManager::setExchangeObserver({});
    }
    return exitCode;
}
