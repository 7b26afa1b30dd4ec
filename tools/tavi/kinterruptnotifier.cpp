#include "kinterruptnotifier.h"

#include <QSocketNotifier>

#include <cerrno>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace {

int g_pipe[2] = { -1, -1 };
struct sigaction g_previous;

void onSigint(int)
{
    const int saved = errno;
    const char byte = 1;
    // A full pipe already holds a pending interrupt, so a failed write loses nothing.
    [[maybe_unused]] const ssize_t written = ::write(g_pipe[1], &byte, 1);
    errno = saved;
}

} // namespace

KInterruptNotifier::KInterruptNotifier(QObject* parent) : QObject(parent)
{
    if (g_pipe[0] >= 0 || ::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        return;
    }
    struct sigaction action = {};
    action.sa_handler = onSigint;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (::sigaction(SIGINT, &action, &g_previous) != 0) {
        ::close(g_pipe[0]);
        ::close(g_pipe[1]);
        g_pipe[0] = g_pipe[1] = -1;
        return;
    }
    m_notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &KInterruptNotifier::onReadable);
}

KInterruptNotifier::~KInterruptNotifier()
{
    if (!m_notifier) {
        return;
    }
    ::sigaction(SIGINT, &g_previous, nullptr);
    delete m_notifier;
    ::close(g_pipe[0]);
    ::close(g_pipe[1]);
    g_pipe[0] = g_pipe[1] = -1;
}

void KInterruptNotifier::onReadable()
{
    char buffer[64];
    ssize_t count = 0;
    int pending = 0;
    while ((count = ::read(g_pipe[0], buffer, sizeof buffer)) > 0) {
        pending += int(count);
    }
    // One signal per Ctrl-C: a second one means "stop waiting" to the job.
    for (int i = 0; i < pending; ++i) {
        Q_EMIT interrupted();
    }
}
