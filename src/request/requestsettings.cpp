#include "requestsettings.h"

#include <mavlitepaths.h>

#include <QFile>
#include <QMutex>
#include <QSettings>
#include <QStandardPaths>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#ifdef Q_OS_LINUX
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#else
#include <QDateTime>
#include <QFileInfo>
#endif

namespace {

// A file changed this close to the moment it was read may change again without a visible
// change of its stamp: time stamps are coarser than the clock, by up to 2 s on some file
// systems. Such a read is taken again at every request until it is older than that.
constexpr qint64 kRacyNs = qint64(2) * 1000 * 1000 * 1000;

// A settings file as one look sees it. Equal stamps mean an untouched file, unless the read
// was racy (see kRacyNs).
struct FileStamp
{
    int error = 0; // errno of the look, 0 when the file is there
    quint64 device = 0;
    quint64 inode = 0;
    quint32 mode = 0;
    qint64 size = 0;
    qint64 modifiedNs = 0;
    qint64 changedNs = 0;

    bool operator==(const FileStamp& o) const
    {
        return error == o.error && device == o.device && inode == o.inode && mode == o.mode
            && size == o.size && modifiedNs == o.modifiedNs && changedNs == o.changedNs;
    }
    bool operator!=(const FileStamp& o) const { return !(*this == o); }
};

// The bytes of a file and the stamp of the very file they were read from.
struct Snapshot
{
    FileStamp stamp;
    QByteArray bytes;
};

#ifdef Q_OS_LINUX

// The 64-bit calls, so that inode numbers and sizes fit in the 32-bit build as well.
using StatBuffer = struct stat64;

FileStamp stampOf(const StatBuffer& info)
{
    FileStamp stamp;
    stamp.device = quint64(info.st_dev);
    stamp.inode = quint64(info.st_ino);
    stamp.mode = quint32(info.st_mode);
    stamp.size = qint64(info.st_size);
    stamp.modifiedNs = qint64(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
    stamp.changedNs = qint64(info.st_ctim.tv_sec) * 1000000000 + info.st_ctim.tv_nsec;
    return stamp;
}

FileStamp lookAt(const QByteArray& path)
{
    StatBuffer info;
    if (::stat64(path.constData(), &info) != 0) {
        FileStamp missing;
        missing.error = errno != 0 ? errno : EIO;
        return missing;
    }
    return stampOf(info);
}

qint64 nowNs()
{
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
}

bool writeAll(int fd, const QByteArray& bytes)
{
    const char* data = bytes.constData();
    qint64 left = bytes.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, data, size_t(left));
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        data += written;
        left -= written;
    }
    return true;
}

// A file that cannot be read reads as empty, as it does for QSettings; so does anything but a
// regular file, which QSettings might wait on for ever (a pipe) or never finish (a device).
// `seen` is the stamp kept when the file cannot be opened, so an unreadable file is not read
// again at every request.
Snapshot readFile(const QByteArray& path, const FileStamp& seen)
{
    Snapshot snapshot;
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        snapshot.stamp = seen;
        return snapshot;
    }
    StatBuffer info;
    if (::fstat64(fd, &info) != 0) {
        snapshot.stamp = seen;
    } else {
        snapshot.stamp = stampOf(info);
        if (S_ISREG(info.st_mode)) {
            char buffer[16384];
            for (;;) {
                const ssize_t got = ::read(fd, buffer, sizeof buffer);
                if (got < 0 && errno == EINTR) {
                    continue;
                }
                if (got <= 0) {
                    break;
                }
                snapshot.bytes.append(buffer, int(got));
            }
        }
    }
    ::close(fd);
    return snapshot;
}

// QSettings keeps what it parsed of a file, process-wide, and parses the file again only when
// its size or its modification time in milliseconds changed. A file rewritten with the same
// size within one tick of its time stamp, or copied over with its times kept, therefore reads
// as its old content. So the bytes go to QSettings in a memory file of their own, named by its
// descriptor in /proc, whose modification time is never used twice in this process: each parse
// reads exactly these bytes.
class MemoryFile
{
public:
    explicit MemoryFile(const QByteArray& bytes)
    {
        m_fd = ::memfd_create("mavlite-settings", MFD_CLOEXEC);
        if (m_fd < 0 || !writeAll(m_fd, bytes)) {
            return;
        }
        static std::atomic<qint64> lastTime { 0 };
        const timespec times[2] = { { 0, UTIME_OMIT }, { time_t(++lastTime), 0 } };
        if (::futimens(m_fd, times) != 0) {
            return;
        }
        const QByteArray alias = "/proc/self/fd/" + QByteArray::number(m_fd);
        StatBuffer own;
        StatBuffer named;
        if (::fstat64(m_fd, &own) == 0 && ::stat64(alias.constData(), &named) == 0
            && own.st_dev == named.st_dev && own.st_ino == named.st_ino) {
            m_alias = QString::fromLatin1(alias);
        }
    }
    ~MemoryFile()
    {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;

    // Empty when the bytes could not be put where QSettings reads them.
    QString alias() const { return m_alias; }

private:
    int m_fd = -1;
    QString m_alias;
};

#else

// Elsewhere the stamp comes from QFileInfo, in milliseconds; the racy rule covers the rest.
FileStamp lookAt(const QByteArray& path)
{
    const QFileInfo info(QFile::decodeName(path));
    FileStamp stamp;
    if (!info.exists()) {
        stamp.error = 1;
        return stamp;
    }
    stamp.mode = info.isFile() ? 1 : 2;
    stamp.size = info.size();
    stamp.modifiedNs
        = info.fileTime(QFileDevice::FileModificationTime).toMSecsSinceEpoch() * 1000000;
    stamp.changedNs
        = info.fileTime(QFileDevice::FileMetadataChangeTime).toMSecsSinceEpoch() * 1000000;
    return stamp;
}

qint64 nowNs()
{
    return QDateTime::currentMSecsSinceEpoch() * 1000000;
}

Snapshot readFile(const QByteArray& path, const FileStamp& seen)
{
    Snapshot snapshot;
    snapshot.stamp = lookAt(path);
    QFile file(QFile::decodeName(path));
    if (snapshot.stamp.error != 0 || !file.open(QIODevice::ReadOnly)) {
        snapshot.stamp = seen;
        return snapshot;
    }
    snapshot.bytes = file.readAll();
    return snapshot;
}

#endif

// Where one settings file is, as the settings classes would find it now, and its name for the
// system calls. Where the folder follows from the environment alone (the two variables and the
// test mode that QStandardPaths reads it from), it is worked out again only when one of those
// changed: asked of QStandardPaths, it cost as much as the rest of the look together.
class SettingsLocation
{
public:
    struct Where
    {
        QString path;
        QByteArray native;
    };

    explicit SettingsLocation(const QString& name) : m_name(name) { }

    Where current()
    {
#if defined(Q_OS_UNIX) && !defined(Q_OS_DARWIN) && !defined(Q_OS_ANDROID)
        const bool testMode = QStandardPaths::isTestModeEnabled();
        QMutexLocker lock(&m_mutex);
        if (!m_known || !holds("XDG_CONFIG_HOME", m_configHome) || !holds("HOME", m_home)
            || testMode != m_testMode) {
            // Read before the look, so that a change meanwhile is seen at the next request.
            m_configHome = qgetenv("XDG_CONFIG_HOME");
            m_home = qgetenv("HOME");
            m_where = find();
            m_testMode = testMode;
            m_known = true;
        }
        return m_where;
#else
        return find();
#endif
    }

private:
    // Whether the variable still reads as known (null: unset), compared where it is, without
    // the copy qgetenv makes: asked twice at every request. glibc never frees a value that
    // setenv replaced, so the pointer stays readable.
    static bool holds(const char* name, const QByteArray& known)
    {
        const char* value = std::getenv(name);
        return value ? !known.isNull() && std::strcmp(value, known.constData()) == 0
                     : known.isNull();
    }

    Where find() const
    {
        const QString path = mavlite::settingsFile(QSettings::UserScope, m_name);
        return { path, QFile::encodeName(path) };
    }

    const QString m_name;
    QMutex m_mutex;
    bool m_known = false;
    QByteArray m_configHome;
    QByteArray m_home;
    bool m_testMode = false;
    Where m_where;
};

// The values of one settings file, kept for as long as its stamp stays the same. Services on
// several threads share it: a look takes the lock once, and the values go out by reference
// count, so a request keeps the version it started with while another thread replaces it.
template <typename Values> class SettingsFileCache
{
public:
    using Extract = Values (*)(QSettings&);

    SettingsFileCache(const QString& name, Extract extract) : m_location(name), m_extract(extract)
    { }

    std::shared_ptr<const Values> current()
    {
        // The path is asked for every time: the environment it comes from may change.
        const SettingsLocation::Where where = m_location.current();
        const QString& path = where.path;
        const QByteArray& nativePath = where.native;
        const FileStamp stamp = lookAt(nativePath);

        QMutexLocker locker(&m_mutex);
        if (m_values && !m_racy && stamp == m_stamp && path == m_path) {
            return m_values;
        }
        // Read again; an unchanged content (a racy read that was not changed after all, a file
        // touched or written with the same bytes) keeps the values as they are.
        const qint64 readAt = nowNs();
        Snapshot snapshot = readFile(nativePath, stamp);
        if (!m_values || path != m_path || snapshot.bytes != m_bytes) {
            m_values = std::make_shared<const Values>(parse(snapshot.bytes, path));
            m_bytes = snapshot.bytes;
            m_path = path;
        }
        m_stamp = snapshot.stamp;
        m_racy = m_stamp.error == 0
            && std::max(m_stamp.modifiedNs, m_stamp.changedNs) > readAt - kRacyNs;
        return m_values;
    }

private:
    Values parse(const QByteArray& bytes, const QString& path) const
    {
#ifdef Q_OS_LINUX
        const MemoryFile memory(bytes);
        if (!memory.alias().isEmpty()) {
            QSettings settings(memory.alias(), QSettings::IniFormat);
            return m_extract(settings);
        }
#else
        Q_UNUSED(bytes);
#endif
        // Where the bytes cannot be handed over, the file itself, with QSettings' own check.
        QSettings settings(path, QSettings::IniFormat);
        return m_extract(settings);
    }

    SettingsLocation m_location;
    const Extract m_extract;
    QMutex m_mutex;
    QString m_path;
    FileStamp m_stamp;
    bool m_racy = false;
    QByteArray m_bytes;
    std::shared_ptr<const Values> m_values;
};

RequestSettings::Plugins extractPlugins(QSettings& settings)
{
    settings.beginGroup(QStringLiteral("taviservice"));
    RequestSettings::Plugins p;
    // The switch and the pair it selects come from the same read, so one request never mixes
    // the id of one pair with the secret of the other.
    p.transTest = settings.value(QStringLiteral("isTransTest"), false).toBool();
    p.baseUrl = settings.value(QStringLiteral("baseUrl")).toString();
    p.pictureBaseUrl = settings.value(QStringLiteral("pictureBaseUrl")).toString();
    p.accessKeyId = settings
                        .value(p.transTest ? QStringLiteral("testAccessKeyId")
                                           : QStringLiteral("accessKeyId"))
                        .toString();
    p.secretKey
        = settings
              .value(p.transTest ? QStringLiteral("testSecretKey") : QStringLiteral("secretKey"))
              .toString();
    settings.endGroup();
    return p;
}

RequestSettings::Common extractCommon(QSettings& settings)
{
    RequestSettings::Common c;
    c.channel = settings.value(QStringLiteral("DistSrc"), QVariant()).toString();
    c.client = NivraSettings::read(settings);
    return c;
}

SettingsFileCache<RequestSettings::Plugins>& pluginsCache()
{
    static SettingsFileCache<RequestSettings::Plugins> cache(
        QStringLiteral("plugins"), &extractPlugins);
    return cache;
}

SettingsFileCache<RequestSettings::Common>& commonCache()
{
    static SettingsFileCache<RequestSettings::Common> cache(
        QStringLiteral("common"), &extractCommon);
    return cache;
}

} // namespace

const RequestSettings::Plugins& RequestSettings::plugins()
{
    if (!m_plugins) {
        m_plugins = pluginsCache().current();
    }
    return *m_plugins;
}

const RequestSettings::Common& RequestSettings::common()
{
    if (!m_common) {
        m_common = commonCache().current();
    }
    return *m_common;
}
