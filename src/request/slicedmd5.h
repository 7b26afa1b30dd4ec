#pragma once

// The MD5 of a document computed a slice at a time on the calling thread, one slice per pass
// of its event loop, so that hashing hundreds of MiB never holds the host's loop for more than
// a few milliseconds. The bytes are shared with the caller, never copied.

#include "md5.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTimer>

class SlicedMd5 : public QObject
{
    Q_OBJECT
public:
    // About 5 ms of hashing on a current machine.
    static constexpr int kSliceBytes = 4 * 1024 * 1024;

    explicit SlicedMd5(QObject* parent = nullptr, int sliceBytes = kSliceBytes);

    // Starts over on data; finished() follows from the event loop, never from inside start().
    void start(const QByteArray& data);
    // Ends the hashing under way, if any, and lets the bytes go; nothing follows.
    void stop();
    bool isRunning() const;

    // The whole digest at once, in the form finished() gives: 32 lower-case hex digits.
    static QString oneShot(const QByteArray& data);

Q_SIGNALS:
    // The digest as 32 lower-case hex digits. The hasher may be restarted or destroyed from
    // the slot.
    void finished(const QString& md5);

private:
    void hashSlice();

    const int m_sliceBytes;
    QByteArray m_data;
    qint64 m_offset = 0;
    Md5 m_hash;
    QTimer m_next;
};
