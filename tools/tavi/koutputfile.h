#pragma once

// Where a result of tavi goes: standard output for "-", an existing device, FIFO or terminal
// written in place (by KOutputStream, on the event loop), or a regular file replaced only once
// the whole result is on disk.

#include <QByteArray>
#include <QString>
#include <QStringList>

class KOutputFile
{
public:
    // Checks made before any request goes out: the output is not a directory, its folder
    // exists and is writable, an existing non-regular output opens for writing, an existing
    // file may be written by the user (unless force), and it is none of inputs (same device
    // and inode). Empty when usable, else the reason naming the file.
    static QString check(const QString& path, const QStringList& inputs, bool force = false);

    // True when path is written in place, as a stream: "-", or an existing node that is not a
    // regular file (a FIFO, a device, a terminal).
    static bool isStream(const QString& path);
    // Replaces the regular file at path (or creates it) with bytes; false with error set to
    // the file and the system's reason.
    static bool write(const QString& path, const QByteArray& bytes, QString& error);
    // The existing regular file at path the user may not write (for root: one nobody may
    // write), with its mode; empty otherwise.
    static QString readOnlyReason(const QString& path);

    static bool isStandardOutput(const QString& path) { return path == QLatin1String("-"); }
    // "standard output" for "-", the path itself otherwise.
    static QString displayName(const QString& path);
};
