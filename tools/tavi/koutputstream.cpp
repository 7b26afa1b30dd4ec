#include "koutputstream.h"

#include <QFile>
#include <QSocketNotifier>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A descriptor of our own (a FIFO or device we opened) is non-blocking, so any amount may be
// offered at once.
const int kOwnChunk = 1 << 20;

} // namespace

KOutputStream::KOutputStream(const QString& path, QObject* parent) : QObject(parent), m_path(path)
{ }

KOutputStream::~KOutputStream()
{
    delete m_writeNotifier;
    delete m_openNotifier;
    if (m_openPipe >= 0) {
        // A helper thread that opens the FIFO later finds this end closed and closes its own.
        ::close(m_openPipe);
    }
    if (m_ownsFd && m_fd >= 0) {
        ::close(m_fd);
    }
}

void KOutputStream::start(const QByteArray& bytes)
{
    m_bytes = bytes;
    m_status = Running;
    if (m_path == QLatin1String("-")) {
        std::fflush(stdout);
        struct stat info = {};
        // A file behind standard output cannot block: no need to go by the event loop. A pipe
        // or terminal is shared with others, so it stays blocking and takes PIPE_BUF at a time.
        const bool regular = ::fstat(STDOUT_FILENO, &info) == 0 && S_ISREG(info.st_mode);
        beginWriting(STDOUT_FILENO, false, regular ? INT_MAX : PIPE_BUF);
        return;
    }
    const QByteArray name = QFile::encodeName(m_path);
    struct stat info = {};
    const bool fifo = ::stat(name.constData(), &info) == 0 && S_ISFIFO(info.st_mode);
    const int fd = ::open(name.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd >= 0) {
        beginWriting(fd, true, kOwnChunk);
        return;
    }
    if (!(fifo && errno == ENXIO)) {
        finish(Failed, errno, "could not open");
        return;
    }
    // A FIFO without a reader: only a blocking open waits for one, and that waits in a thread.
    int pipe[2] = { -1, -1 };
    if (::pipe2(pipe, O_CLOEXEC) != 0) {
        finish(Failed, errno, "could not open");
        return;
    }
    m_openPipe = pipe[0];
    const int reply = pipe[1];
    std::thread([name, reply] {
        const int opened = ::open(name.constData(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
        const int result[2] = { opened, opened < 0 ? errno : 0 };
        if (::write(reply, result, sizeof result) != ssize_t(sizeof result) && opened >= 0) {
            ::close(opened);
        }
        ::close(reply);
    }).detach();
    m_openNotifier = new QSocketNotifier(m_openPipe, QSocketNotifier::Read, this);
    connect(m_openNotifier, &QSocketNotifier::activated, this, &KOutputStream::onOpened);
    Q_EMIT waitingForReader();
}

void KOutputStream::onOpened()
{
    int result[2] = { -1, EIO };
    const ssize_t count = ::read(m_openPipe, result, sizeof result);
    delete m_openNotifier;
    m_openNotifier = nullptr;
    ::close(m_openPipe);
    m_openPipe = -1;
    if (count != ssize_t(sizeof result) || result[0] < 0) {
        finish(Failed, count == ssize_t(sizeof result) ? result[1] : EIO, "could not open");
        return;
    }
    ::fcntl(result[0], F_SETFL, ::fcntl(result[0], F_GETFL) | O_NONBLOCK);
    beginWriting(result[0], true, kOwnChunk);
}

void KOutputStream::beginWriting(int fd, bool owned, int chunk)
{
    m_fd = fd;
    m_ownsFd = owned;
    m_chunk = chunk;
    if (m_bytes.isEmpty()) {
        finish(Written);
        return;
    }
    m_writeNotifier = new QSocketNotifier(m_fd, QSocketNotifier::Write, this);
    connect(m_writeNotifier, &QSocketNotifier::activated, this, &KOutputStream::onWritable);
}

void KOutputStream::onWritable()
{
    while (m_written < m_bytes.size()) {
        const qint64 left = m_bytes.size() - m_written;
        const ssize_t count
            = ::write(m_fd, m_bytes.constData() + m_written, size_t(qMin<qint64>(left, m_chunk)));
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return; // full; the notifier says when there is room again
        }
        if (count < 0) {
            finish(errno == EPIPE && m_fd == STDOUT_FILENO ? Closed : Failed, errno,
                "could not write");
            return;
        }
        m_written += count;
        if (m_chunk <= PIPE_BUF && m_written < m_bytes.size()) {
            return; // a blocking descriptor: one write a turn, as poll vouched for one
        }
    }
    if (m_ownsFd) {
        const int fd = m_fd;
        m_fd = -1;
        if (::close(fd) != 0) {
            finish(Failed, errno, "could not write");
            return;
        }
    }
    finish(Written);
}

void KOutputStream::finish(Status status, int error, const char* what)
{
    delete m_writeNotifier;
    m_writeNotifier = nullptr;
    m_status = status;
    if (status == Failed) {
        m_error = QStringLiteral("%1 %2: %3")
                      .arg(QLatin1String(what),
                          m_path == QLatin1String("-") ? QStringLiteral("standard output") : m_path,
                          QString::fromLocal8Bit(std::strerror(error)));
    }
    // Queued: start() may finish at once, before the caller listens.
    QMetaObject::invokeMethod(this, &KOutputStream::done, Qt::QueuedConnection);
}
