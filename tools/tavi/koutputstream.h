#pragma once

// Writes a result into an output that may block: standard output, a FIFO, a device or a
// terminal. Opening and writing happen on the event loop, so signals keep working while a FIFO
// waits for its reader or a reader is slow. A FIFO without a reader is opened by a helper
// thread that may block in open(); dropping the stream leaves that thread to itself.

#include <QByteArray>
#include <QObject>
#include <QString>

class QSocketNotifier;

class KOutputStream : public QObject
{
    Q_OBJECT
public:
    enum Status {
        Idle,
        Running,
        Written,
        Failed, // errorString() names the file and the system's reason
        Closed, // standard output's reader went away (EPIPE)
    };

    // path "-": standard output.
    explicit KOutputStream(const QString& path, QObject* parent = nullptr);
    ~KOutputStream() override; // stops at once; what was not written is dropped

    void start(const QByteArray& bytes);
    Status status() const { return m_status; }
    QString errorString() const { return m_error; }

Q_SIGNALS:
    // The output is a FIFO that no one reads yet; writing begins once a reader opens it.
    void waitingForReader();
    // status() is Written, Failed or Closed.
    void done();

private Q_SLOTS:
    void onOpened();
    void onWritable();

private:
    void beginWriting(int fd, bool owned, int chunk);
    void finish(Status status, int error = 0, const char* what = nullptr);

    QString m_path;
    QByteArray m_bytes;
    qint64 m_written = 0;
    int m_fd = -1;
    bool m_ownsFd = false;
    int m_chunk = 0; // largest single write; a blocking pipe takes PIPE_BUF without blocking
    int m_openPipe = -1; // read end: the helper thread's opened descriptor arrives here
    QSocketNotifier* m_openNotifier = nullptr;
    QSocketNotifier* m_writeNotifier = nullptr;
    Status m_status = Idle;
    QString m_error;
};
