/*
 * Moves a job through its states and posts the matching calls to the receiver. A job opens with
 * begin, may pass through beginCancel, and closes with finish or abandon, after which begin can
 * open the next one. The state has no lock, so these calls belong on one thread; only the progress
 * flag is atomic.
 */
#include "joblifecycle.h"

#include "jsontext.h"
#include "receivercalls.h"

#include <QJsonDocument>
#include <QJsonParseError>

void JobLifecycle::setReceiver(QObject* receiver)
{
    m_receiver = receiver;
}

QObject* JobLifecycle::receiver() const
{
    return m_receiver.data();
}

JobLifecycle::State JobLifecycle::state() const
{
    return m_state;
}

bool JobLifecycle::isActive() const
{
    return m_state == State::Running || m_state == State::Cancelling;
}

bool JobLifecycle::acceptsSteps() const
{
    return m_state == State::Running;
}

bool JobLifecycle::begin()
{
    if (isActive()) {
        return false;
    }
    m_state = State::Running;
    // A new flag for each job: reopening the old one would let progress still queued from a
    // cancelled job through.
    m_progressOpen = std::make_shared<std::atomic<bool>>(true);
    return true;
}

bool JobLifecycle::beginCancel()
{
    switch (m_state) {
    case State::Running:
        m_state = State::Cancelling;
        m_progressOpen->store(false);
        return true;
    case State::Cancelling:
        return false;
    case State::Idle:
    case State::Ended:
        break;
    }
    // Reached only from Idle or Ended; a running job's cancel is answered later, through finish.
    receivercalls::postCancelFinished(m_receiver.data());
    return false;
}

void JobLifecycle::progress(int percent)
{
    if (acceptsSteps()) {
        receivercalls::postProgress(m_receiver.data(), percent, m_progressOpen);
    }
}

bool JobLifecycle::finish(Terminal terminal, const ST_ReplayData& record)
{
    if (!isActive()) {
        return false;
    }
    // The progress flag stays as it is, so finishing does not itself drop progress already queued.
    m_state = State::Ended;
    switch (terminal) {
    case Terminal::Finished:
        receivercalls::postFinished(m_receiver.data(), record);
        break;
    case Terminal::Error:
        receivercalls::postError(m_receiver.data(), record);
        break;
    case Terminal::CancelFinished:
        receivercalls::postCancelFinished(m_receiver.data());
        break;
    }
    return true;
}

void JobLifecycle::finishOutOfMemory(ST_ReplayData record)
{
    record.resultCode = ResultOutOfMemory;
    record.data = QVariant();
    // The state picks the terminal call before finish overwrites it with Ended.
    finish(m_state == State::Cancelling ? Terminal::CancelFinished : Terminal::Error, record);
}

void JobLifecycle::abandon()
{
    if (isActive()) {
        m_state = State::Ended;
    }
}

// Fields not selected keep what earlier replies left: ResultCode | Data (0x11) replaces those two
// and leaves the other four.
void copyReplyFields(ST_ReplayData& into, const ST_ReplayData& from, ReplyFields fields)
{
    if (fields.testFlag(ReplyField::ResultCode)) {
        into.resultCode = from.resultCode;
    }
    if (fields.testFlag(ReplyField::HttpStatus)) {
        into.httpStatus = from.httpStatus;
    }
    if (fields.testFlag(ReplyField::NetworkError)) {
        into.networkError = from.networkError;
    }
    if (fields.testFlag(ReplyField::Message)) {
        into.message = from.message;
    }
    if (fields.testFlag(ReplyField::Data)) {
        into.data = from.data;
    }
    if (fields.testFlag(ReplyField::RequestInfo)) {
        into.requestInfo = from.requestInfo;
    }
}

bool readPayloadObject(const QVariant& data, QJsonObject& out)
{
    QJsonParseError error;
    const QJsonDocument document = jsonFromText(data.toByteArray(), &error);
    // Valid JSON that is an array is refused too, and out stays untouched on failure.
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        return false;
    }
    out = document.object();
    return true;
}
