#pragma once

// One run of the command-line host, driving the service the way the office application does:
// create the service, set the receiver, start, run the event loop until the terminal
// callback, cancel on SIGINT, SIGTERM or SIGHUP and wait for the service's confirmation,
// delete the service. A run may hold several such jobs, one after the other.

#include "khostcommand.h"

#include "common/st_replaydata.h"

#include <nivramanager.h>

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QVariantMap>

class ITaviService;
class KPluginLibrary;
class KProgressReporter;
class QEventLoop;

class KHostJob : public QObject
{
    Q_OBJECT
public:
    KHostJob(const KHostCommand& command, KProgressReporter* reporter, QObject* parent = nullptr);
    ~KHostJob() override;

    // Checks the inputs and outputs, loads the plug-in and runs the jobs; the tool's exit
    // status (HostExitCode).
    int run(KPluginLibrary& plugin);
    // Every exchange the plug-in made, as the HTTP library saw it; the last one before a
    // failure is the request that failed.
    void noteExchange(const NivraExchange& exchange);

protected:
    enum class Ending {
        Finished, // "onFinished"
        Failed, // "onError"
        Cancelled, // "onCancelFinished" after a signal, or a signal before the start
        Abandoned, // a second signal: not waiting for the service any more
        NotStarted, // the service was not created or refused the start; already reported
    };
    struct Outcome
    {
        Ending ending = Ending::NotStarted;
        ST_ReplayData record;
    };

    virtual QString serviceName() const = 0;
    // Everything that can be known before a request goes out; false with error set (the
    // file and the reason), and then nothing is sent.
    virtual bool prepare(QString& error) = 0;
    // Runs the jobs through runService and reports their results; the exit status.
    virtual int execute() = 0;
    // Which settings the job reads: the translation or the recognition service's.
    virtual int settingsScope() const = 0;

    // One job of the service with these options, from its creation to its deletion.
    Outcome runService(const QVariantMap& options);
    // The failed job's record explained on stderr under title, and as a JSON event.
    void reportFailure(const QString& title, const ST_ReplayData& record, QJsonObject event);
    // Reports a cancelled or abandoned run; the exit status for the signal that stopped it.
    int reportStopped(Ending ending);
    // True once a signal asked the run to stop.
    bool stopRequested() const { return m_signal != 0; }

    const KHostCommand& command() const { return m_command; }
    KProgressReporter* reporter() const { return m_reporter; }

private Q_SLOTS:
    void onProgressed(int progress);
    void onFinished(const ST_ReplayData& record);
    void onFailed(const ST_ReplayData& record);
    void onCancelFinished();
    void onInterrupted(int signalNumber);

private:
    void end(Ending ending, const ST_ReplayData& record = ST_ReplayData());

    KHostCommand m_command;
    KProgressReporter* m_reporter;
    KPluginLibrary* m_plugin = nullptr;
    ITaviService* m_service = nullptr;
    QEventLoop* m_loop = nullptr;
    Outcome m_outcome;
    NivraExchange m_lastExchange;
    bool m_hasExchange = false;
    int m_signal = 0; // the first signal received
    int m_signals = 0;
    bool m_ended = false;
};
