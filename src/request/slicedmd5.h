#pragma once

// The MD5 of a job's file computed a slice at a time on the calling thread, one slice per pass
// of its event loop, so that hundreds of MiB never hold the host's loop for more than a few
// milliseconds. The file is either bytes in memory (shared with the caller, never copied) or a
// device read into a buffer slice by slice as it is hashed.

#include "md5.h"

#include <QByteArray>
#include <QIODevice>
#include <QObject>
#include <QString>
#include <QTimer>

#include <memory>

class SlicedMd5 : public QObject
{
    Q_OBJECT
public:
    // About 1.5 ms of hashing (or reading and hashing) on a current machine, and a few on a
    // loaded one: well inside what a pass of the host's loop may take.
    static constexpr int kSliceBytes = 1024 * 1024;

    explicit SlicedMd5(QObject* parent = nullptr, int sliceBytes = kSliceBytes);

    // Starts over on data; finished() follows from the event loop, never from inside start().
    void start(const QByteArray& data);
    // Starts over on what source (open for reading) holds, read into buffer, which is as large
    // as the most that is read. takeData() then gives the bytes read: fewer when the source ends
    // early, none when a read fails, and finished() then gives an empty digest.
    void start(std::unique_ptr<QIODevice> source, QByteArray buffer);
    // Ends the hashing under way, if any, and lets the bytes go; nothing follows.
    void stop();
    bool isRunning() const;
    // The bytes read from a source, handed over once finished() has come; the hasher then
    // keeps none of them. Empty for bytes given in memory, which the hasher lets go at once.
    QByteArray takeData();

    // The whole digest at once, in the form finished() gives: 32 lower-case hex digits.
    static QString oneShot(const QByteArray& data);

Q_SIGNALS:
    // The digest as 32 lower-case hex digits. The hasher may be restarted or destroyed from
    // the slot.
    void finished(const QString& md5);

private:
    void hashSlice();
    void end(const QString& md5);

    const int m_sliceBytes;
    QByteArray m_data;
    std::unique_ptr<QIODevice> m_source;
    qint64 m_offset = 0;
    Md5 m_hash;
    QTimer m_next;
};
