#include "khostjob.h"

#include "kinterruptnotifier.h"
#include "kjobreceiver.h"
#include "kpluginlibrary.h"
#include "kprogressreporter.h"
#include "kreplayformatter.h"

#include "common/itaviservice.h"

#include <QEventLoop>
#include <QJsonObject>

KHostJob::KHostJob(const KHostCommand& command, KProgressReporter* reporter, QObject* parent)
    : QObject(parent), m_command(command), m_reporter(reporter)
{ }

KHostJob::~KHostJob() = default;

int KHostJob::run(KPluginLibrary& plugin)
{
    TaskParams params;
    params.callerId = m_command.callerId;
    params.callerTag = m_command.callerTag;
    params.sessionId = m_command.sessionId;
    QString error;
    if (!prepare(params.options, error)) {
        m_reporter->note(QStringLiteral("tavi: %1").arg(error));
        return ExitUsage;
    }

    if (!plugin.load()) {
        m_reporter->note(QStringLiteral("tavi: %1").arg(plugin.errorString()));
        return ExitNotStarted;
    }
    // The translation service becomes a child of serviceParent; deleting it through the
    // interface below works for both services and takes it off the parent's list.
    QObject serviceParent;
    m_service = plugin.create(serviceName(), &serviceParent);
    if (!m_service) {
        m_reporter->note(QStringLiteral("tavi: %1").arg(plugin.errorString()));
        return ExitNotStarted;
    }

    KJobReceiver receiver;
    connect(&receiver, &KJobReceiver::progressed, this, &KHostJob::onProgressed);
    connect(&receiver, &KJobReceiver::finished, this, &KHostJob::onFinished);
    connect(&receiver, &KJobReceiver::failed, this, &KHostJob::onFailed);
    connect(&receiver, &KJobReceiver::cancelFinished, this, &KHostJob::onCancelFinished);
    KInterruptNotifier interrupts;
    connect(&interrupts, &KInterruptNotifier::interrupted, this, &KHostJob::onInterrupted);

    m_service->setReceiver(&receiver);
    int exitCode = ExitSuccess;
    if (!m_service->start(params)) {
        m_reporter->note(QStringLiteral("tavi: %1 refused to start the job: %2")
                             .arg(serviceName(), startHint()));
        m_reporter->event({ { QStringLiteral("event"), QStringLiteral("refused") } });
        exitCode = ExitNotStarted;
    } else {
        // The service holds its own copy; dropping ours leaves one copy of the document.
        params = TaskParams();
        m_reporter->event({ { QStringLiteral("event"), QStringLiteral("started") },
            { QStringLiteral("service"), serviceName() } });
        QEventLoop loop;
        m_loop = &loop;
        loop.exec();
        m_loop = nullptr;
        exitCode = m_exitCode;
    }
    m_service->setReceiver(nullptr);
    delete m_service;
    m_service = nullptr;
    return exitCode;
}

void KHostJob::onProgressed(int progress)
{
    if (!m_ended) {
        m_reporter->progress(progress);
    }
}

void KHostJob::onFinished(const ST_ReplayData& record)
{
    if (m_ended) {
        return;
    }
    m_reporter->closeBar();
    end(complete(record));
}

void KHostJob::onFailed(const ST_ReplayData& record)
{
    if (m_ended) {
        return;
    }
    m_reporter->closeBar();
    m_reporter->note(QStringLiteral("tavi: the job failed"));
    const QStringList lines = KReplayFormatter::explainFailure(record);
    for (const QString& line : lines) {
        m_reporter->note(QStringLiteral("  ") + line);
    }
    QJsonObject event = KReplayFormatter::recordToJson(record);
    event.insert(QStringLiteral("event"), QStringLiteral("error"));
    m_reporter->event(event);
    afterFailure(record);
    end(ExitJobError);
}

void KHostJob::onCancelFinished()
{
    if (m_ended) {
        return;
    }
    m_reporter->closeBar();
    m_reporter->note(QStringLiteral("tavi: the job was cancelled"));
    m_reporter->event({ { QStringLiteral("event"), QStringLiteral("cancelFinished") } });
    end(ExitCancelled);
}

void KHostJob::onInterrupted()
{
    if (m_ended || !m_service) {
        return;
    }
    ++m_interrupts;
    if (m_interrupts == 1) {
        m_reporter->note(QStringLiteral("tavi: cancelling (Ctrl-C again to stop waiting)"));
        m_service->cancel();
        return;
    }
    m_reporter->note(QStringLiteral("tavi: not waiting for the service to confirm the cancel"));
    m_reporter->event({ { QStringLiteral("event"), QStringLiteral("abandoned") } });
    end(ExitCancelled);
}

void KHostJob::end(int exitCode)
{
    m_ended = true;
    m_exitCode = exitCode;
    if (m_loop) {
        m_loop->quit();
    }
}
