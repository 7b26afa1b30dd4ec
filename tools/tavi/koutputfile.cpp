/*
 * Judges an output path before the work starts and later puts a finished result into a regular
 * file. check() relies on stat and access alone and changes nothing, while write() resolves a link
 * and then goes through a temporary file, fsync and rename. The file system may change between the
 * two calls, so write() reports errors of its own. Errors are worded from errno, which therefore
 * has to be picked up before another system call can overwrite it.
 */
#include "koutputfile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

QString failure(const QString& what, const QString& path, int error)
{
    return QStringLiteral("%1 %2: %3").arg(what, path, systemError(error));
}

// Repeats the write until nothing is left, since one call may take only a part: of 10 bytes with 4
// taken, data moves on by 4 and left becomes 6. An interrupted call is simply tried again. error
// is set only when false is returned.
bool writeAll(int fd, const QByteArray& bytes, int& error)
{
    const char* data = bytes.constData();
    qint64 left = bytes.size();
    while (left > 0) {
        const ssize_t count = ::write(fd, data, size_t(left));
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            error = errno;
            return false;
        }
        data += count;
        left -= count;
    }
    return true;
}

// A temporary file beside the target, synced and renamed over it: a failure at any point
// leaves the old file as it was and no partial one.
bool replaceRegular(const QString& path, const QByteArray& bytes, QString& error)
{
    // The same folder means the same file system in the usual case, which rename() needs. For
    // out.txt the template is .out.txt.XXXXXX, and mkostemp writes the final name into the array,
    // so temporary names the real file from then on.
    const QFileInfo info(path);
    QByteArray temporary
        = QFile::encodeName(info.dir().filePath(QStringLiteral(".%1.XXXXXX").arg(info.fileName())));
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        error = failure(QStringLiteral("could not create a file beside"), path, errno);
        return false;
    }
    // mkostemp makes the file private; the result gets the old file's mode or the default.
    struct stat old = {};
    const QByteArray name = QFile::encodeName(path);
    mode_t mode = 0;
    if (::stat(name.constData(), &old) == 0) {
        // The mask keeps the setuid, setgid and sticky bits besides the nine permission bits.
        mode = old.st_mode & 07777;
    } else {
        // The umask can only be read by setting it, so it is put back at once. With a umask of 022
        // a new file gets 0666 & ~022 = 0644.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }
    int code = 0;
    // Each step runs only if those before it succeeded, and the comma expression saves errno at
    // the first failure, so code names the step that really failed.
    bool ok = ::fchmod(fd, mode) == 0 || (code = errno, false);
    ok = ok && writeAll(fd, bytes, code);
    // The data has to reach the disk before the rename, or a crash could leave the final name on
    // an incomplete file.
    ok = ok && (::fsync(fd) == 0 || (code = errno, false));
    // The descriptor is closed even after a failure, but an error of close() counts only if
    // nothing failed earlier.
    if (::close(fd) != 0 && ok) {
        code = errno;
        ok = false;
    }
    ok = ok && (::rename(temporary.constData(), name.constData()) == 0 || (code = errno, false));
    if (!ok) {
        ::unlink(temporary.constData());
        error = failure(QStringLiteral("could not write"), path, code);
    }
    return ok;
}

} // namespace

QString KOutputFile::displayName(const QString& path)
{
    return isStandardOutput(path) ? QStringLiteral("standard output") : path;
}

// A path that does not exist is no stream: stat fails, and the result is later created as a
// regular file.
bool KOutputFile::isStream(const QString& path)
{
    if (isStandardOutput(path)) {
        return true;
    }
    struct stat target = {};
    return ::stat(QFile::encodeName(path).constData(), &target) == 0 && !S_ISREG(target.st_mode);
}

QString KOutputFile::readOnlyReason(const QString& path)
{
    struct stat target = {};
    const QByteArray name = QFile::encodeName(path);
    if (::stat(name.constData(), &target) != 0 || !S_ISREG(target.st_mode)) {
        return QString();
    }
    // Root may write anything, so for root a file is read-only when no one may write it.
    const bool refused
        = ::geteuid() == 0 ? (target.st_mode & 0222) == 0 : ::access(name.constData(), W_OK) != 0;
    if (!refused) {
        return QString();
    }
    // For other users errno still holds the reason access() gave. A file of mode 0444 yields the
    // system's text followed by "(mode 0444)".
    const int error = ::geteuid() == 0 ? EACCES : errno;
    return QStringLiteral("%1 (mode %2)")
        .arg(systemError(error))
        .arg(target.st_mode & 07777, 4, 8, QLatin1Char('0'));
}

QString KOutputFile::check(const QString& path, const QStringList& inputs, bool force)
{
    struct stat target = {};
    bool exists = false;
    if (isStandardOutput(path)) {
        // Standard output may be redirected into a file, so its device and inode are fetched too,
        // for the comparison with the inputs below.
        exists = ::fstat(STDOUT_FILENO, &target) == 0;
        if (!exists) {
            return failure(QStringLiteral("cannot write to"), displayName(path), errno);
        }
    } else {
        const QByteArray name = QFile::encodeName(path);
        exists = ::stat(name.constData(), &target) == 0;
        // ENOENT is fine, as the file will be created; any other error means the path itself
        // cannot be used.
        if (!exists && errno != ENOENT) {
            return failure(QStringLiteral("cannot use output"), path, errno);
        }
        if (exists && S_ISDIR(target.st_mode)) {
            return QStringLiteral("output %1 is a directory").arg(path);
        }
        const QString folder = QFileInfo(path).absolutePath();
        const QByteArray folderName = QFile::encodeName(folder);
        struct stat folderStat = {};
        if (::stat(folderName.constData(), &folderStat) != 0) {
            return failure(QStringLiteral("cannot use the folder of output"), path, errno);
        }
        if (!S_ISDIR(folderStat.st_mode)) {
            return failure(QStringLiteral("cannot use the folder of output"), path, ENOTDIR);
        }
        if (exists && !S_ISREG(target.st_mode)) {
            // Written in place, so the node itself must take writes.
            if (::access(name.constData(), W_OK) != 0) {
                return failure(QStringLiteral("cannot write to output"), path, errno);
            }
        } else if (::access(folderName.constData(), W_OK | X_OK) != 0) {
            // Creating the temporary file and renaming it both change the folder, so the folder's
            // write and search permissions decide here, not those of the file.
            return QStringLiteral("cannot write output %1: folder %2: %3")
                .arg(path, folder, systemError(errno));
        } else if (exists && !force) {
            // The rename would replace it whatever its mode; cp and curl refuse, and so do we.
            const QString why = readOnlyReason(path);
            if (!why.isEmpty()) {
                return QStringLiteral("output %1 exists and is not writable: %2; --force "
                                      "replaces it")
                    .arg(path, why);
            }
        }
    }
    // A terminal or a device may well be both; only a file is overwritten by its own result.
    if (!exists || !S_ISREG(target.st_mode)) {
        return QString();
    }
    for (const QString& input : inputs) {
        struct stat source = {};
        // For an input, "-" means standard input. An input that cannot be examined is skipped, as
        // there is nothing to compare.
        const bool known = isStandardOutput(input)
            ? ::fstat(STDIN_FILENO, &source) == 0
            : ::stat(QFile::encodeName(input).constData(), &source) == 0;
        if (!known) {
            continue;
        }
        // Device and inode identify the file itself, so another spelling, a hard link or a
        // symbolic link to the same file is caught as well.
        if (source.st_dev == target.st_dev && source.st_ino == target.st_ino) {
            return QStringLiteral("output %1 is the input %2; choose another output")
                .arg(displayName(path), input);
        }
    }
    return QString();
}

bool KOutputFile::write(const QString& path, const QByteArray& bytes, QString& error)
{
    // A link stays a link: the file it points to is the one replaced.
    const QFileInfo info(path);
    // exists() follows the link, so a dangling link keeps its own path and is itself replaced by
    // the rename.
    const QString resolved = info.isSymLink() && info.exists() ? info.canonicalFilePath() : path;
    if (!replaceRegular(resolved, bytes, error)) {
        // The message should name the path the caller gave, not the file the link led to.
        error.replace(resolved, path);
        return false;
    }
    return true;
}
