/*
 * Takes one run from the checks to the exit status: inputs and settings are checked, the plug-in
 * is loaded, and the subclass's execute() then runs its jobs through runService(). Each started
 * job sits in a local event loop until end() records the first outcome and quits it; deliver() has
 * a second loop for streams. Signals and a closed standard output share m_signal and m_signals,
 * which are not reset between jobs, so one stop request also keeps the next job from starting. The
 * slots choose what to stop by the state of m_deliveryLoop, m_service and m_ended.
 */
#include "khostjob.h"

#include "kinterruptnotifier.h"
#include "kjobreceiver.h"
#include "koutputfile.h"
#include "koutputstream.h"
#include "kpluginlibrary.h"
#include "kprogressreporter.h"
#include "kreplayformatter.h"
#include "ksettingscheck.h"

#include "common/itaviservice.h"
#include "common/taskparams.h"

#include <QEventLoop>
#include <QJsonArray>
#include <QJsonObject>

#include <signal.h>

namespace {

QString signalName(int signalNumber)
{
    switch (signalNumber) {
    case SIGINT:
        return QStringLiteral("Ctrl-C");
    case SIGTERM:
        return QStringLiteral("SIGTERM");
    case SIGHUP:
        return QStringLiteral("SIGHUP");
    case SIGPIPE:
        return QStringLiteral("SIGPIPE");
    default:
        return QStringLiteral("signal %1").arg(signalNumber);
    }
}

} // namespace

KHostJob::KHostJob(const KHostCommand& command, KProgressReporter* reporter, QObject* parent)
    : QObject(parent), m_command(command), m_reporter(reporter)
{ }

KHostJob::~KHostJob() = default;

int KHostJob::run(KPluginLibrary& plugin)
{
    // Queued: the reporter finds stdout closed in the middle of anything, even inside the HTTP
    // library's progress callback, where the service must not be called.
    m_reporter->setOnOutputClosed([this] {
        QMetaObject::invokeMethod(this, &KHostJob::onOutputClosed, Qt::QueuedConnection);
    });
    // Both callbacks capture this, so they are taken back before run() returns; the reporter may
    // outlive the job.
    m_reporter->setNextStep([this](const QString& direction, int from) {
        return nextStep(direction == QLatin1String("upload"), from);
    });
    const int exitCode = runJobs(plugin);
    m_reporter->setOnOutputClosed({});
    m_reporter->setNextStep({});
    // A closed standard output outranks whatever the jobs returned: a failed job (1) still ends as
    // 141.
    return m_reporter->outputClosed() ? int(ExitOutputClosed) : exitCode;
}

int KHostJob::runJobs(KPluginLibrary& plugin)
{
    QString error;
    if (!prepare(error)) {
        m_reporter->note(QStringLiteral("tavi: %1").arg(error));
        return ExitUsage;
    }
    // What would make the service refuse, or the cloud, is named here, before any request.
    const QList<KSettingsProblem> problems
        = KSettingsCheck::check(KSettingsCheck::Scope(settingsScope()));
    bool blocked = false;
    QJsonArray found;
    for (const KSettingsProblem& problem : problems) {
        m_reporter->note(QStringLiteral("tavi: %1%2")
                             .arg(problem.blocking ? QString() : QStringLiteral("note: "),
                                 KSettingsCheck::describe(problem)));
        found.append(QJsonObject { { QStringLiteral("file"), problem.file },
            { QStringLiteral("key"), problem.key }, { QStringLiteral("problem"), problem.text },
            { QStringLiteral("blocking"), problem.blocking } });
        blocked = blocked || problem.blocking;
    }
    if (blocked) {
        m_reporter->note(QStringLiteral("tavi: nothing was sent; tavi config --check lists "
                                        "every problem"));
        m_reporter->event({ { QStringLiteral("event"), QStringLiteral("settings") },
            { QStringLiteral("problems"), found } });
        return ExitNotStarted;
    }
    if (!plugin.load()) {
        m_reporter->note(QStringLiteral("tavi: %1").arg(plugin.errorString()));
        return ExitNotStarted;
    }
    // runService() needs the plug-in, which is borrowed for the length of execute() only. The
    // notifier lives just as long, so during the checks and the loading a signal still has its
    // inherited effect.
    m_plugin = &plugin;
    KInterruptNotifier interrupts;
    connect(&interrupts, &KInterruptNotifier::interrupted, this, &KHostJob::onInterrupted);
    const int exitCode = execute();
    m_plugin = nullptr;
    return exitCode;
}

// Creates, runs and deletes one service, blocking in a local event loop meanwhile. A stop
// requested earlier gives Cancelled before anything is created, which is how a signal between two
// jobs ends the run.
KHostJob::Outcome KHostJob::runService(const QVariantMap& options)
{
    if (stopRequested()) {
        return { Ending::Cancelled, ST_ReplayData() };
    }
    TaskParams params;
    params.callerId = m_command.callerId;
    params.callerTag = m_command.callerTag;
    params.sessionId = m_command.sessionId;
    params.options = options;

    // The translation service becomes a child of serviceParent; deleting it through the
    // interface below works for both services and takes it off the parent's list.
    QObject serviceParent;
    m_service = m_plugin->create(serviceName(), &serviceParent);
    if (!m_service) {
        m_reporter->note(QStringLiteral("tavi: %1").arg(m_plugin->errorString()));
        return { Ending::NotStarted, ST_ReplayData() };
    }

    KJobReceiver receiver;
    connect(&receiver, &KJobReceiver::progressed, this, &KHostJob::onProgressed);
    connect(&receiver, &KJobReceiver::finished, this, &KHostJob::onFinished);
    connect(&receiver, &KJobReceiver::failed, this, &KHostJob::onFailed);
    connect(&receiver, &KJobReceiver::cancelFinished, this, &KHostJob::onCancelFinished);

    m_service->setReceiver(&receiver);
    m_ended = false;
    // The default outcome says NotStarted, so a refused start needs no assignment of its own.
    m_outcome = Outcome();
    // Without this reset a failure before the job's first request would be explained with the
    // previous job's exchange.
    m_hasExchange = false;
    if (!m_service->start(params)) {
        m_reporter->note(QStringLiteral("tavi: the %1 refused to start the job although the "
                                        "settings look usable (tavi config --check)")
                             .arg(serviceName()));
        m_reporter->event({ { QStringLiteral("event"), QStringLiteral("refused") } });
    } else {
        // The service holds its own copy; dropping ours leaves one copy of the document.
        params = TaskParams();
        m_reporter->event({ { QStringLiteral("event"), QStringLiteral("started") },
            { QStringLiteral("service"), serviceName() } });
        QEventLoop loop;
        m_loop = &loop;
        loop.exec();
        m_loop = nullptr;
        m_reporter->closeBar();
    }
    // The receiver is a local object, so the service lets go of it before either is destroyed.
    m_service->setReceiver(nullptr);
    delete m_service;
    m_service = nullptr;
    // Set again for a refused start, where end() never ran: the slots must see that no job is
    // active.
    m_ended = true;
    return m_outcome;
}

void KHostJob::noteExchange(const NivraExchange& exchange)
{
    m_lastExchange = exchange;
    m_hasExchange = true;
}

// event comes by value with the caller's own fields; a field of the record with the same key
// replaces the caller's.
void KHostJob::reportFailure(const QString& title, const ST_ReplayData& record, QJsonObject event)
{
    m_reporter->note(QStringLiteral("tavi: %1").arg(title));
    const NivraExchange* exchange = m_hasExchange ? &m_lastExchange : nullptr;
    const QStringList lines = KReplayFormatter::explainFailure(record, exchange);
    for (const QString& line : lines) {
        m_reporter->note(QStringLiteral("  ") + line);
    }
    const QJsonObject fields = KReplayFormatter::recordToJson(record, exchange);
    for (auto it = fields.begin(); it != fields.end(); ++it) {
        event.insert(it.key(), it.value());
    }
    m_reporter->event(event);
}

int KHostJob::reportStopped(Ending ending)
{
    if (m_signal == SIGPIPE) {
        return ExitOutputClosed; // quietly: the reader went away on purpose
    }
    if (ending == Ending::Abandoned) {
        m_reporter->note(QStringLiteral("tavi: not waiting for the service to confirm the cancel"));
        m_reporter->event({ { QStringLiteral("event"), QStringLiteral("abandoned") } });
    } else {
        m_reporter->note(QStringLiteral("tavi: the job was cancelled"));
        m_reporter->event({ { QStringLiteral("event"), QStringLiteral("cancelFinished") } });
    }
    // SIGTERM (15) gives 143. A cancel confirmed without a signal leaves m_signal at 0 and counts
    // as SIGINT, so 130.
    return 128 + (m_signal ? m_signal : SIGINT);
}

// A regular file is written at once; a stream is written while a local loop runs, so that signals
// still get through. Failed leaves its reason in error; after Stopped the caller goes on to
// reportDeliveryStopped().
KHostJob::Delivery KHostJob::deliver(
    const QString& path, const QByteArray& bytes, const QString& what, QString& error)
{
    if (!KOutputFile::isStream(path)) {
        return KOutputFile::write(path, bytes, error) ? Delivery::Written : Delivery::Failed;
    }
    KOutputStream stream(path);
    QEventLoop loop;
    connect(&stream, &KOutputStream::done, &loop, &QEventLoop::quit);
    connect(&stream, &KOutputStream::waitingForReader, &loop, [&] {
        // Asked to stop before: no wait begins.
        if (stopRequested()) {
            loop.quit();
            return;
        }
        // Stays set when the delivery is stopped, since reportDeliveryStopped() picks its wording
        // by it and then clears it.
        m_waitingForReader = true;
        m_reporter->info(QStringLiteral("tavi: waiting for a reader of %1 to take the %2 "
                                        "(Ctrl-C stops)")
                             .arg(path, what));
        m_reporter->event({ { QStringLiteral("event"), QStringLiteral("waitingForReader") },
            { QStringLiteral("output"), path } });
    });
    m_deliveryLoop = &loop;
    stream.start(bytes);
    loop.exec();
    m_deliveryLoop = nullptr;
    // The stream's own state decides, not who quit the loop: a stream that had finished when a
    // signal came still counts as written.
    switch (stream.status()) {
    case KOutputStream::Written:
        m_waitingForReader = false;
        return Delivery::Written;
    case KOutputStream::Failed:
        m_waitingForReader = false;
        error = stream.errorString();
        return Delivery::Failed;
    case KOutputStream::Closed:
        m_reporter->markOutputClosed();
        if (m_signal == 0) {
            m_signal = SIGPIPE;
        }
        return Delivery::Stopped;
    case KOutputStream::Idle:
    case KOutputStream::Running:
        break;
    }
    return Delivery::Stopped;
}

int KHostJob::reportDeliveryStopped(const QString& path, const QString& what)
{
    if (m_signal == SIGPIPE) {
        return ExitOutputClosed;
    }
    m_reporter->note(m_waitingForReader
            ? QStringLiteral("tavi: stopped waiting for a reader of %1 on %2; the %3 was not "
                             "written")
                  .arg(KOutputFile::displayName(path), signalName(m_signal), what)
            : QStringLiteral("tavi: stopped writing to %1 on %2; the %3 was not written in full")
                  .arg(KOutputFile::displayName(path), signalName(m_signal), what));
    m_reporter->event({ { QStringLiteral("event"), QStringLiteral("abandoned") },
        { QStringLiteral("output"), path } });
    m_waitingForReader = false;
    // No fallback as in reportStopped(): the slots and handlers that stop a delivery do so with
    // m_signal set. SIGHUP (1) gives 129.
    return 128 + m_signal;
}

void KHostJob::onProgressed(int progress)
{
    if (!m_ended) {
        m_reporter->progress(progress);
    }
}

// A finish that overtakes a requested cancel wins: the job counts as Finished, and only the next
// one is held back.
void KHostJob::onFinished(const ST_ReplayData& record)
{
    end(Ending::Finished, record);
}

void KHostJob::onFailed(const ST_ReplayData& record)
{
    end(Ending::Failed, record);
}

void KHostJob::onCancelFinished()
{
    end(Ending::Cancelled);
}

// What a signal does depends on the moment: it ends a delivery, does nothing more between jobs,
// asks a running job to cancel, or, as the second one, gives up on it.
void KHostJob::onInterrupted(int signalNumber)
{
    ++m_signals;
    // The first signal sets the exit status: Ctrl-C followed by SIGTERM still ends with 130.
    if (m_signal == 0) {
        m_signal = signalNumber;
    }
    // Writing a result: there is nothing the service could confirm, so any signal ends the
    // wait for a reader (or a slow one) at once.
    if (m_deliveryLoop) {
        m_deliveryLoop->quit();
        return;
    }
    // Between two jobs there is nothing to cancel: the next one is simply not started.
    if (m_ended || !m_service) {
        return;
    }
    if (m_signals == 1) {
        m_reporter->note(QStringLiteral("tavi: cancelling (%1 again to stop waiting)")
                             .arg(signalName(signalNumber)));
        // The loop goes on running; the service's onCancelFinished, or another terminal callback,
        // is what ends it.
        m_service->cancel();
        return;
    }
    end(Ending::Abandoned);
}

void KHostJob::onOutputClosed()
{
    if (m_signal == 0) {
        m_signal = SIGPIPE;
    }
    // The counter is shared with real signals, so a Ctrl-C after the output closed is already the
    // second request and abandons the job.
    ++m_signals;
    if (m_deliveryLoop) {
        m_deliveryLoop->quit();
        return;
    }
    // As for a signal, but without a word: the cloud's job is cancelled, not left running.
    if (!m_ended && m_service) {
        if (m_signals == 1) {
            m_service->cancel();
        } else {
            end(Ending::Abandoned);
        }
    }
}

// The first ending wins and later ones are ignored, for instance a confirmation that comes after
// the job was abandoned.
void KHostJob::end(Ending ending, const ST_ReplayData& record)
{
    if (m_ended) {
        return;
    }
    m_ended = true;
    m_outcome = { ending, record };
    if (m_loop) {
        m_loop->quit();
    }
}
