/*
 * Prepares a settings folder for a running emulator and fills it in. A caller runs prepare first,
 * which refuses a folder with settings from elsewhere and then creates the subfolders that write
 * relies on. write turns the key pairs and the ready line's URLs into two INI files, beside a
 * certificate copy and a pid file. Each of these goes through saveFile, so a reader sees the old
 * content or the new, never half of it. The marker line ties the two ends together: writeIni puts
 * it first and prepare looks for it.
 */
#include "clientsettings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QSaveFile>
#include <QSettings>
#include <QTemporaryDir>

#include <unistd.h>

namespace {

// The first line of every file written here; a file without it is not ours to replace.
const QByteArray kMarker = QByteArrayLiteral("; Written by tavi-cloud --write-settings");

// Mode 0600 for files; makeFolder adds the owner's execute bit, giving 0700, since a folder can't
// be entered without it.
const QFile::Permissions kPrivate = QFile::ReadOwner | QFile::WriteOwner;

// Each byte becomes two digits, so upperHex(8) returns 16 characters; a byte of 10 gives "0A",
// keeping its leading zero.
QString upperHex(int bytes)
{
    QByteArray buffer(bytes, '\0');
    QRandomGenerator::system()->generate(buffer.begin(), buffer.end());
    return QString::fromLatin1(buffer.toHex().toUpper());
}

bool saveFile(
    const QString& path, const QByteArray& bytes, QFile::Permissions permissions, QString* error)
{
    // Permissions are set while the temporary file is still empty, so keys are never in a file
    // with wider access. If a step before the commit fails, the temporary file is discarded and
    // the old target stays as it was.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || !file.setPermissions(permissions)
        || file.write(bytes) != bytes.size() || !file.commit()) {
        *error = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
        return false;
    }
    return true;
}

bool makeFolder(const QString& path, QString* error)
{
    // A folder that already exists is accepted as it is, with its permissions unchanged.
    if (QDir(path).exists())
        return true;
    // The folder holds secrets and nothing anyone else needs.
    if (!QDir().mkpath(path) || !QFile::setPermissions(path, kPrivate | QFile::ExeOwner)) {
        *error = QStringLiteral("cannot create %1").arg(path);
        return false;
    }
    return true;
}

// One settings file: QSettings writes the values (and escapes what needs it) into a private
// scratch folder, and the file goes into place whole, behind the marker line.
bool writeIni(const QString& path, const QString& scratch,
    const QList<QPair<QString, QVariant>>& values, QString* error)
{
    // The draft starts from nothing in a new folder, so keys from an earlier run aren't merged
    // into the new file.
    const QString draft = QDir(scratch).filePath(QFileInfo(path).fileName());
    {
        QSettings settings(draft, QSettings::IniFormat);
        for (const auto& value : values)
            settings.setValue(value.first, value.second);
        // Forces the values to disk now, so that status() reports a failed write before the draft
        // is read back.
        settings.sync();
        if (settings.status() != QSettings::NoError) {
            *error = QStringLiteral("cannot write %1").arg(draft);
            return false;
        }
    }
    // No values, no draft: the file is the marker alone.
    QFile written(draft);
    QByteArray body;
    if (written.exists()) {
        if (!written.open(QIODevice::ReadOnly)) {
            *error = QStringLiteral("cannot read %1: %2").arg(draft, written.errorString());
            return false;
        }
        body = written.readAll();
    }
    const QByteArray head = kMarker
        + QStringLiteral(" for the emulator of process %1; its next start with this folder "
                         "rewrites it.\n")
              .arg(qint64(getpid()))
              .toUtf8();
    return saveFile(path, head + body, kPrivate, error);
}

} // namespace

// Made absolute at once, so a later change of working directory doesn't move the paths: "out"
// given in /work stays /work/out.
ClientSettings::ClientSettings(const QString& configHome) : m_home(QDir(configHome).absolutePath())
{ }

QString ClientSettings::pidFile() const
{
    return m_home + QStringLiteral("/tavi-cloud/pid");
}

QString ClientSettings::logFile() const
{
    return m_home + QStringLiteral("/tavi-cloud/log");
}

bool ClientSettings::prepare(QString* error) const
{
    // Both files are checked before any folder is created, so a refusal leaves the disk untouched.
    for (const char* name : { "plugins.ini", "common.ini" }) {
        const QString path = m_home + QStringLiteral("/mavlite/") + QLatin1String(name);
        QFile file(path);
        if (!file.exists())
            continue;
        // Only the start of the line is compared, because the process number after it differs
        // between runs. An empty or unreadable file is refused too.
        if (!file.open(QIODevice::ReadOnly) || !file.readLine().startsWith(kMarker)) {
            *error = QStringLiteral("%1 exists and was not written by tavi-cloud; "
                                    "--write-settings replaces it, so give it a folder of its own")
                         .arg(path);
            return false;
        }
    }
    // The outer folder must come first: mkpath for a subfolder would create it with default
    // permissions, and makeFolder would then skip it as existing.
    return makeFolder(m_home, error) && makeFolder(m_home + QStringLiteral("/mavlite"), error)
        && makeFolder(m_home + QStringLiteral("/tavi-cloud"), error);
}

void ClientSettings::makeKeyPairs(CloudConfig* config)
{
    config->production = { upperHex(8), upperHex(16) };
    // Draws the whole test pair again until the two ids differ.
    do {
        config->test = { upperHex(8), upperHex(16) };
    } while (config->test.accessKeyId == config->production.accessKeyId);
}

// Call it from the process that will keep running, as its own pid is recorded and removePidFile
// later compares against that.
bool ClientSettings::write(
    const CloudConfig& config, const QJsonObject& ready, QString* error) const
{
    const QString own = m_home + QStringLiteral("/tavi-cloud");
    const QString ca = own + QStringLiteral("/ca.pem");
    const QString served = ready.value(QStringLiteral("caCertificate")).toString();
    if (!served.isEmpty()) {
        // A copy: the state folder's certificate goes when the run ends, the settings stay.
        QFile source(served);
        if (!source.open(QIODevice::ReadOnly)) {
            *error = QStringLiteral("cannot read %1: %2").arg(served, source.errorString());
            return false;
        }
        if (!saveFile(ca, source.readAll(), kPrivate | QFile::ReadGroup | QFile::ReadOther, error))
            return false;
    } else {
        // Clears a copy left by an earlier run, matching common.ini, which then names no
        // certificate.
        QFile::remove(ca);
    }

    // The production pair signs unless the configuration has only a test pair.
    const bool useTest = !config.production.isSet();
    QList<QPair<QString, QVariant>> plugins {
        { QStringLiteral("taviservice/isTransTest"), useTest },
        { QStringLiteral("taviservice/baseUrl"),
            ready.value(QStringLiteral("translate")).toString() },
        { QStringLiteral("taviservice/pictureBaseUrl"),
            ready.value(QStringLiteral("picture")).toString() },
    };
    if (config.production.isSet()) {
        plugins.append(
            { QStringLiteral("taviservice/accessKeyId"), config.production.accessKeyId });
        plugins.append({ QStringLiteral("taviservice/secretKey"), config.production.secretKey });
    }
    if (config.test.isSet()) {
        plugins.append({ QStringLiteral("taviservice/testAccessKeyId"), config.test.accessKeyId });
        plugins.append({ QStringLiteral("taviservice/testSecretKey"), config.test.secretKey });
    }
    QList<QPair<QString, QVariant>> common;
    if (!served.isEmpty())
        common.append({ QStringLiteral("nivra/caCertificates"), ca });

    // Deleted with its drafts, which contain the keys, on every return from here.
    QTemporaryDir scratch(own + QStringLiteral("/scratch-XXXXXX"));
    if (!scratch.isValid()) {
        *error = QStringLiteral("cannot create a folder in %1").arg(own);
        return false;
    }
    // The pid file comes last, so once it names this process both settings files are in place. A
    // failure stops the chain but doesn't undo files already written.
    return writeIni(m_home + QStringLiteral("/mavlite/plugins.ini"), scratch.path(), plugins, error)
        && writeIni(m_home + QStringLiteral("/mavlite/common.ini"), scratch.path(), common, error)
        && saveFile(pidFile(), QByteArray::number(qint64(getpid())) + '\n',
            kPrivate | QFile::ReadGroup | QFile::ReadOther, error);
}

void ClientSettings::removePidFile() const
{
    QFile file(pidFile());
    // If process 200 has since taken over the folder, process 100 reads "200" here and leaves the
    // file alone. Trimming drops the newline that write added.
    if (file.open(QIODevice::ReadOnly)
        && file.readAll().trimmed() == QByteArray::number(qint64(getpid()))) {
        file.close();
        file.remove();
    }
}
