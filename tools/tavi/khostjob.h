#pragma once

// One job of the command-line host, driven the way the office application drives it: create
// the service, set the receiver, start, run the event loop until the terminal callback,
// cancel on Ctrl-C and wait for the service's confirmation, delete the service.

#include "khostcommand.h"

#include "common/st_replaydata.h"
#include "common/taskparams.h"

#include <QObject>
#include <QString>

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

    // Runs the job to its end; the tool's exit status (HostExitCode).
    int run(KPluginLibrary& plugin);

protected:
    virtual QString serviceName() const = 0;
    // The job's options, read from the command; false with error set when the input is
    // unusable, before any service exists.
    virtual bool prepare(QVariantMap& options, QString& error) = 0;
    // Handles "onFinished": writes or checks the results, reports them; the exit status.
    virtual int complete(const ST_ReplayData& record) = 0;
    // Extra lines after a failed job's explanation.
    virtual void afterFailure(const ST_ReplayData& record) { Q_UNUSED(record); }
    // Names the settings a refused start most likely lacks.
    virtual QString startHint() const = 0;

    const KHostCommand& command() const { return m_command; }
    KProgressReporter* reporter() const { return m_reporter; }

private Q_SLOTS:
    void onProgressed(int progress);
    void onFinished(const ST_ReplayData& record);
    void onFailed(const ST_ReplayData& record);
    void onCancelFinished();
    void onInterrupted();

private:
    void end(int exitCode);

    KHostCommand m_command;
    KProgressReporter* m_reporter;
    ITaviService* m_service = nullptr;
    QEventLoop* m_loop = nullptr;
    int m_exitCode = ExitSuccess;
    int m_interrupts = 0;
    bool m_ended = false;
};
