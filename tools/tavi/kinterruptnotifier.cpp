/*
 * Carries signals to the event loop through a pipe: the handler writes one byte a signal, and a
 * socket notifier reads them and emits interrupted() for each. The pipe and the saved handlers are
 * global, so one instance at a time is installed; another one made meanwhile does nothing.
 */
#include "kinterruptnotifier.h"

#include <QSocketNotifier>

#include <cerrno>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace {

const int kSignals[] = { SIGINT, SIGTERM, SIGHUP };
const int kSignalCount = int(sizeof kSignals / sizeof kSignals[0]);

int g_pipe[2] = { -1, -1 };
struct sigaction g_previous[kSignalCount];

void onSignal(int signalNumber)
{
    // The interrupted code may be about to read errno, which write() can change.
    const int saved = errno;
    const char byte = char(signalNumber);
    // A full pipe already holds pending signals, so a failed write loses no cancel.
    [[maybe_unused]] const ssize_t written = ::write(g_pipe[1], &byte, 1);
    errno = saved;
}

} // namespace

KInterruptNotifier::KInterruptNotifier(QObject* parent) : QObject(parent)
{
    // Neither end may block: the handler must return at once, and onReadable() reads until the
    // pipe is empty.
    if (g_pipe[0] >= 0 || ::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        return;
    }
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int i = 0; i < kSignalCount; ++i) {
        if (::sigaction(kSignals[i], &action, &g_previous[i]) != 0) {
            // Takes back the handlers already set: if the third fails, the second and first are
            // restored.
            while (--i >= 0) {
                ::sigaction(kSignals[i], &g_previous[i], nullptr);
            }
            ::close(g_pipe[0]);
            ::close(g_pipe[1]);
            g_pipe[0] = g_pipe[1] = -1;
            return;
        }
    }
    m_notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &KInterruptNotifier::onReadable);
}

KInterruptNotifier::~KInterruptNotifier()
{
    if (!m_notifier) {
        return;
    }
    // Handlers go first, so that none writes to a closed pipe.
    for (int i = 0; i < kSignalCount; ++i) {
        ::sigaction(kSignals[i], &g_previous[i], nullptr);
    }
    delete m_notifier;
    ::close(g_pipe[0]);
    ::close(g_pipe[1]);
    g_pipe[0] = g_pipe[1] = -1;
}

void KInterruptNotifier::onReadable()
{
    char buffer[64];
    ssize_t count = 0;
    while ((count = ::read(g_pipe[0], buffer, sizeof buffer)) > 0) {
        // One emission per signal: a second one means "stop waiting" to the job.
        for (ssize_t i = 0; i < count; ++i) {
            Q_EMIT interrupted(int(buffer[i]));
        }
    }
}
