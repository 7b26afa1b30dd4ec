#pragma once

// The life of one service job, shared by both services: idle, running, cancelling, ended, and
// the one finish path that posts the job's terminal call to the receiver at most once.

#include "st_replaydata.h"

#include <nivraserial.h>

#include <QFlags>
#include <QJsonObject>
#include <QObject>
#include <QPointer>

#include <atomic>
#include <functional>
#include <memory>
#include <new>
#include <utility>

class JobLifecycle
{
public:
    enum class State { Idle, Running, Cancelling, Ended };
    enum class Terminal { Finished, Error, CancelFinished };

    JobLifecycle() = default;
    virtual ~JobLifecycle() = default;
    JobLifecycle(const JobLifecycle&) = delete;
    JobLifecycle& operator=(const JobLifecycle&) = delete;

    // Watched, so that a receiver destroyed while a job runs simply gets nothing.
    void setReceiver(QObject* receiver);
    QObject* receiver() const;

    State state() const;
    // Running or cancelling: the job still owes its terminal call.
    bool isActive() const;
    // Only a running job moves on its replies and reports progress.
    bool acceptsSteps() const;

    // Idle or ended to running; false while a job is active.
    bool begin();
    // Running to cancelling; true when the caller must now stop the job's work. With no job
    // active the cancel is answered at once with "onCancelFinished"; a second cancel of the
    // same job is absorbed, its one terminal call answers both.
    bool beginCancel();
    // Posts "onProgress" while the job runs. From cancel on the receiver hears no more
    // progress: also a progress posted before the cancel is dropped when it is delivered.
    void progress(int percent);
    // Ends the active job: ended first, then the post, so nothing reached from here can end it
    // again. False, and nothing posted, when no job is active.
    bool finish(Terminal terminal, const ST_ReplayData& record = ST_ReplayData());
    // Ends the active job without a terminal call: only for the service's destruction, which
    // posts nothing.
    void abandon();

    // Runs a slot that the event loop or the host calls. Memory running out inside it must
    // not unwind into Qt's event loop or the host, which would end the host's process: the
    // job ends instead, "onError" with ResultOutOfMemory, or "onCancelFinished" when a cancel
    // is under way.
    template <typename Step> void runStep(Step step)
    {
        try {
            step();
        } catch (const std::bad_alloc&) {
            stepOutOfMemory();
        }
    }
    // Runs a start. One that runs out of memory returns false and leaves no job behind, as
    // any refused start does; a job that was running before the call goes on.
    template <typename Start> bool runStart(Start start)
    {
        const bool wasActive = isActive();
        try {
            return start();
        } catch (const std::bad_alloc&) {
            if (!wasActive) {
                startOutOfMemory();
            }
            return false;
        }
    }

protected:
    // What runStep and runStart do when memory ran out: end the job with the out-of-memory
    // terminal call, and drop the job the start had begun.
    virtual void stepOutOfMemory() { finishOutOfMemory(ST_ReplayData()); }
    virtual void startOutOfMemory() { abandon(); }
    // record, with ResultOutOfMemory, as the terminal call's.
    void finishOutOfMemory(ST_ReplayData record);

private:
    QPointer<QObject> m_receiver;
    State m_state = State::Idle;
    // Open while this job's progress may still reach the receiver; shared with the progress
    // calls on their way, which may be delivered on another thread. A job has its own.
    std::shared_ptr<std::atomic<bool>> m_progressOpen;
};

// Which fields of a reply a step copies into the job's record.
enum class ReplyField {
    ResultCode = 0x01,
    HttpStatus = 0x02,
    NetworkError = 0x04,
    Message = 0x08,
    Data = 0x10,
    RequestInfo = 0x20,
    All = 0x3f,
};
Q_DECLARE_FLAGS(ReplyFields, ReplyField)
Q_DECLARE_OPERATORS_FOR_FLAGS(ReplyFields)

// Whether a step ends the job when its reply carries no payload.
enum class Payload { Optional, Required };

void copyReplyFields(ST_ReplayData& into, const ST_ReplayData& from, ReplyFields fields);
// The JSON object a step's payload holds as text; false when it is none.
bool readPayloadObject(const QVariant& data, QJsonObject& out);

// A job with a record of its own (Record has at least `serial`, the request whose reply the
// job waits for, and `reply`, the latest reply): the record lives exactly while the job is
// active and is released right after the terminal call has been posted.
template <typename Record> class TaskJob : public JobLifecycle
{
public:
    TaskJob() = default;
    ~TaskJob() override { discard(); }

    // Aborts a request of the job; called for the one still in flight when the job ends, so
    // that its late reply can never reach the next job.
    void setAbort(std::function<void(const NivraSerial&)> abort) { m_abort = std::move(abort); }

    Record* task() const { return m_task.get(); }

    bool begin(std::unique_ptr<Record> task)
    {
        if (!task || !JobLifecycle::begin()) {
            return false;
        }
        m_task = std::move(task);
        return true;
    }

    // Posts the terminal call, with the record's reply for "onFinished" and "onError", then
    // releases the record.
    bool finish(Terminal terminal)
    {
        if (!isActive() || !m_task) {
            return false;
        }
        const std::unique_ptr<Record> ended = std::move(m_task);
        if (m_abort) {
            m_abort(ended->serial);
        }
        return JobLifecycle::finish(terminal, ended->reply);
    }

    // Releases the record without posting anything, as the service's destruction does.
    void discard()
    {
        m_task.reset();
        abandon();
    }

    // The opening of every step slot. Ignores the reply unless the job runs (after cancel it
    // moves nothing), copies fields into the record, and ends the job on a reply of another
    // request (-2), a failed reply or a missing required payload. True when the step may go on.
    bool takeReply(const NivraSerial& serial, const ST_ReplayData& replayData, ReplyFields fields,
        Payload payload)
    {
        if (!acceptsSteps() || !m_task) {
            return false;
        }
        copyReplyFields(m_task->reply, replayData, fields);
        if (serial != m_task->serial) {
            m_task->reply.resultCode = ResultForeignReply;
            finish(Terminal::Error);
            return false;
        }
        if (replayData.resultCode != ResultSuccess
            || (payload == Payload::Required && !replayData.data.isValid())) {
            finish(Terminal::Error);
            return false;
        }
        return true;
    }

    // Makes sent the job's current request and reports the step's progress; a request that
    // did not go out ends the job with -2.
    void advance(const NivraSerial& sent, int percent)
    {
        m_task->serial = sent;
        if (!sent.isValid()) {
            m_task->reply.resultCode = ResultForeignReply;
            finish(Terminal::Error);
            return;
        }
        progress(percent);
    }

protected:
    // The record goes with the job.
    void stepOutOfMemory() override
    {
        if (!isActive() || !m_task) {
            return;
        }
        // A fresh record: the failed step may have left a part of a large result in it.
        const std::unique_ptr<Record> ended = std::move(m_task);
        if (m_abort) {
            m_abort(ended->serial);
        }
        ST_ReplayData record;
        record.requestInfo = ended->reply.requestInfo;
        finishOutOfMemory(record);
    }
    // A request the failed start had sent is aborted.
    void startOutOfMemory() override
    {
        if (m_task && m_abort) {
            m_abort(m_task->serial);
        }
        discard();
    }

private:
    std::unique_ptr<Record> m_task;
    std::function<void(const NivraSerial&)> m_abort;
};
