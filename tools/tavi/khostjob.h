#pragma once

// One run of the command-line host, driving the service the way the office application does:
// create the service, set the receiver, start, run the event loop until the terminal
// callback, cancel on SIGINT, SIGTERM or SIGHUP and wait for the service's confirmation,
// delete the service. A run may hold several such jobs, one after the other. Results go out on
// the event loop too, so a signal also ends the wait for a FIFO's reader. Standard output
// found closed counts as SIGPIPE: the job is cancelled without a word and the run ends with 141.

#include "khostcommand.h"

#include "common/st_replaydata.h"

#include <nivramanager.h>

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QVariantMap>

class ITaviService;
class KOutputStream;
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
    enum class Delivery {
        Written,
        Failed, // error names the file and the reason
        Stopped, // a signal, or standard output closed; stopReport() tells the rest
    };

    virtual QString serviceName() const = 0;
    // Everything that can be known before a request goes out; false with error set (the
    // file and the reason), and then nothing is sent.
    virtual bool prepare(QString& error) = 0;
    // Runs the jobs through runService and reports their results; the exit status.
    virtual int execute() = 0;
    // Which settings the job reads: the translation or the recognition service's.
    virtual int settingsScope() const = 0;
    // The service's next documented step after a transfer that starts at from (the bar
    // moves towards it with the bytes).
    virtual int nextStep(bool upload, int from) const = 0;

    // One job of the service with these options, from its creation to its deletion.
    Outcome runService(const QVariantMap& options);
    // The failed job's record explained on stderr under title, and as a JSON event.
    void reportFailure(const QString& title, const ST_ReplayData& record, QJsonObject event);
    // Reports a cancelled or abandoned run; the exit status for the signal that stopped it.
    int reportStopped(Ending ending);
    // Puts bytes where path says: a regular file replaced whole, or a stream (standard
    // output, a FIFO, a device) written on the event loop. what names the result in messages.
    Delivery deliver(
        const QString& path, const QByteArray& bytes, const QString& what, QString& error);
    // After Delivery::Stopped: says why (unless standard output closed) and gives the status.
    int reportDeliveryStopped(const QString& path, const QString& what);
    // True once a signal (or a closed standard output) asked the run to stop.
    bool stopRequested() const { return m_signal != 0; }

    const KHostCommand& command() const { return m_command; }
    KProgressReporter* reporter() const { return m_reporter; }

private Q_SLOTS:
    void onProgressed(int progress);
    void onFinished(const ST_ReplayData& record);
    void onFailed(const ST_ReplayData& record);
    void onCancelFinished();
    void onInterrupted(int signalNumber);
    void onOutputClosed();

private:
    int runJobs(KPluginLibrary& plugin);
    void end(Ending ending, const ST_ReplayData& record = ST_ReplayData());

    KHostCommand m_command;
    KProgressReporter* m_reporter;
    KPluginLibrary* m_plugin = nullptr;
    ITaviService* m_service = nullptr;
    QEventLoop* m_loop = nullptr;
    QEventLoop* m_deliveryLoop = nullptr; // while a stream is written
    bool m_waitingForReader = false;
    Outcome m_outcome;
    NivraExchange m_lastExchange;
    bool m_hasExchange = false;
    int m_signal = 0; // the first signal received
    int m_signals = 0;
    bool m_ended = false;
};
