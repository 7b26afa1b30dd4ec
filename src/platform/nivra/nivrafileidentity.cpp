/*
 * Takes one look at a path, by stat on Unix and through QFileInfo elsewhere, and returns it as
 * plain values to compare.
 */
#include "nivrafileidentity.h"

#include <QFile>
#include <QFileInfo>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

NivraFileIdentity nivraFileIdentity(const QByteArray& path)
{
    NivraFileIdentity id;
    id.path = path;
#ifdef Q_OS_UNIX
    struct stat info
    {
    };
    // Follows symbolic links, so the target is described; on failure only path is set, and two
    // failed looks compare equal.
    if (::stat(path.constData(), &info) == 0) {
        id.exists = true;
        id.regular = S_ISREG(info.st_mode);
        id.folder = S_ISDIR(info.st_mode);
        id.device = qint64(info.st_dev);
        id.inode = qint64(info.st_ino);
        id.size = qint64(info.st_size);
        // Nanoseconds in one number: 5 s and 20 ns give 5000000020.
        id.modified = qint64(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
        id.changed = qint64(info.st_ctim.tv_sec) * 1000000000 + info.st_ctim.tv_nsec;
    }
#else
    const QFileInfo info(QFile::decodeName(path));
    if (info.exists()) {
        id.exists = true;
        id.regular = info.isFile();
        id.folder = info.isDir();
        id.size = info.size();
        // Milliseconds here, and device and inode stay 0.
        id.modified = info.fileTime(QFileDevice::FileModificationTime).toMSecsSinceEpoch();
        id.changed = info.fileTime(QFileDevice::FileMetadataChangeTime).toMSecsSinceEpoch();
    }
#endif
    return id;
}
