/*
 * Inspects the plug-in and common INI files and collects what would stop a job or be read
 * differently from how it was written. check() goes from coarse to fine: existence, readability
 * and INI syntax first, then URLs, the key pair, numbers and unknown keys; it returns as soon as a
 * file cannot serve. The helpers append to one shared problem list and look up bare key names, so
 * the matching group must already be open on the settings object passed in. toJson() and toLines()
 * list the values with secrets reduced to their length, and toJson() adds the result of check().
 */
#include "ksettingscheck.h"

#include "ktypohint.h"

#include <kcommonsettings.h>
#include <kpluginssettings.h>

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QRegularExpression>
#include <QUrl>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char kGroup[] = "taviservice";

// One row of the tables below, which serve twice: the listings print from them, and unknownKeys()
// reports whatever they lack. A key that a reader learns must be added here too, or users are told
// it is a mistake.
struct KnownKey
{
    const char* key;
    // For display only, never used as the value. It must not be null, since shown() dereferences
    // it; "" means there is no default to show.
    const char* fallback; // shown when unset
    bool secret;
};

const KnownKey kPluginKeys[] = {
    { "isTransTest", "false", false },
    { "baseUrl", "", false },
    { "pictureBaseUrl", "", false },
    { "accessKeyId", "", false },
    { "secretKey", "", true },
    { "testAccessKeyId", "", false },
    { "testSecretKey", "", true },
};

// The two numeric defaults are repeated in the checkNumber() calls of check(), so change both
// places together. DistSrc is not listed because it lies outside the nivra group.
const KnownKey kNivraKeys[] = {
    { "caCertificates", "system store", false },
    { "transferTimeoutMs", "60000", false },
    { "maxReplyBytes", "1073741824", false },
};

// Expects the host as QUrl::host() returns it, with an IPv6 address already stripped of its
// brackets: "::1", not "[::1]".
bool isLoopbackHost(const QString& host)
{
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0
        || host == QLatin1String("::1")) {
        return true;
    }
    static const QRegularExpression v4(QStringLiteral("^127\\.\\d{1,3}\\.\\d{1,3}\\.\\d{1,3}$"));
    return v4.match(host).hasMatch();
}

// Keeps three states apart: absent, present but empty, and set. A secret of 32 characters comes
// out as "(set, 32 characters)"; an unset transferTimeoutMs as "(unset, 60000)".
QString shown(const QSettings& settings, const KnownKey& entry)
{
    const QString key = QLatin1String(entry.key);
    if (!settings.contains(key)) {
        return *entry.fallback ? QStringLiteral("(unset, %1)").arg(QLatin1String(entry.fallback))
                               : QStringLiteral("(unset)");
    }
    const QString value = settings.value(key).toString();
    if (entry.secret) {
        return value.isEmpty() ? QStringLiteral("(empty)")
                               : QStringLiteral("(set, %1 characters)").arg(value.size());
    }
    return value;
}

// Why the trust file cannot serve, as the HTTP client would find; empty when it can.
QString trustFileProblem(const QString& path)
{
    if (QFileInfo(path).isDir()) {
        return QStringLiteral("%1 is a directory").arg(path);
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
    }
    const QByteArray text = file.readAll();
    // Only the PEM header line is looked for; the certificate itself is not parsed. The second
    // form is the one OpenSSL writes for certificates with trust settings. A binary DER file has
    // neither and is reported.
    if (!text.contains("-----BEGIN CERTIFICATE-----")
        && !text.contains("-----BEGIN TRUSTED CERTIFICATE-----")) {
        return QStringLiteral("%1 holds no PEM certificate").arg(path);
    }
    return QString();
}

// Problems block by default; a check that only informs has to pass false. An empty key means the
// problem concerns the file as a whole.
void add(QList<KSettingsProblem>& problems, const QString& file, const QString& key,
    const QString& text, bool blocking = true)
{
    problems.append({ file, key, text, blocking });
}

void checkUrl(QList<KSettingsProblem>& problems, const QSettings& plugins, const char* key)
{
    // The lookup uses the bare key because the group is open, while the report needs the full
    // name, such as "taviservice/baseUrl".
    const QString name = QStringLiteral("%1/%2").arg(QLatin1String(kGroup), QLatin1String(key));
    const QString value = plugins.value(QLatin1String(key)).toString();
    if (value.isEmpty()) {
        // contains() tells a key written without a value from one that is missing. Returning here
        // keeps an empty value from being reported a second time as a malformed URL.
        add(problems, plugins.fileName(), name,
            plugins.contains(QLatin1String(key)) ? QStringLiteral("is empty")
                                                 : QStringLiteral("is not set"));
        return;
    }
    const QString why = KSettingsCheck::urlProblem(value);
    if (!why.isEmpty()) {
        // Both texts go into one arg() call on purpose. With chained calls, a "%2F" in the URL
        // would be taken for the placeholder %2 and be overwritten by the reason.
        add(problems, plugins.fileName(), name, QStringLiteral("\"%1\" %2").arg(value, why));
    }
}

// A note for each key of the open group that its reader does not know, with the nearest
// known key as a hint: "baseURL" is most likely "baseUrl".
template <size_t N>
void unknownKeys(QList<KSettingsProblem>& problems, const QSettings& settings, const QString& group,
    const KnownKey (&known)[N], const char* reader)
{
    // Holds only the keys directly inside the open group, so entries of other groups or of the top
    // level are not reported.
    const QStringList present = settings.childKeys();
    for (const QString& key : present) {
        bool isKnown = false;
        for (const KnownKey& entry : known) {
            // The comparison is case-sensitive, which is what makes "baseURL" an unknown key
            // instead of a match for "baseUrl".
            isKnown = isKnown || key == QLatin1String(entry.key);
        }
        if (isKnown) {
            continue;
        }
        QStringList names;
        for (const KnownKey& entry : known) {
            names << QLatin1String(entry.key);
        }
        const QString hint = KTypoHint::nearest(key, names);
        QString text = QStringLiteral("is not a key %1 reads").arg(QLatin1String(reader));
        if (!hint.isEmpty()) {
            text += QStringLiteral("; did you mean \"%1\"?").arg(hint);
        }
        // Passed as not blocking: an unknown key alone does not stop a job.
        add(problems, settings.fileName(), QStringLiteral("%1/%2").arg(group, key), text, false);
    }
}

// Why the settings file at path cannot be read, in the system's words; empty when it can. A
// FIFO or device would block or mislead the INI reader, so only a regular file will do.
QString unreadable(const QString& path)
{
    const QByteArray name = QFile::encodeName(path);
    struct stat info = {};
    // stat() follows symbolic links, so a link to a regular file is accepted. errno is turned into
    // words at once, before another call can change it.
    if (::stat(name.constData(), &info) != 0) {
        return QString::fromLocal8Bit(std::strerror(errno));
    }
    // Opening a directory read-only succeeds on POSIX systems, so the open() below would not catch
    // this; the system's wording is therefore fetched by hand.
    if (S_ISDIR(info.st_mode)) {
        return QString::fromLocal8Bit(std::strerror(EISDIR));
    }
    if (!S_ISREG(info.st_mode)) {
        return QStringLiteral("it is not a regular file");
    }
    // Really opening the file lets the kernel decide about access, which permission bits alone do
    // not settle. O_NONBLOCK keeps the call from hanging should the path have become a FIFO since
    // stat().
    const int fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return QString::fromLocal8Bit(std::strerror(errno));
    }
    ::close(fd);
    return QString();
}

// The first line of an INI file that is neither a [group], a key=value nor a comment, as
// "line 3 ("…") is neither [group] nor key=value"; empty when every line is one of them.
QString iniSyntax(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        // Silent on purpose: fileProblem() calls unreadable() first, and that is where a failure
        // to open is reported.
        return QString();
    }
    const QList<QByteArray> lines = file.readAll().split('\n');
    for (int i = 0; i < lines.size(); ++i) {
        // Trimming also removes the '\r' of files with Windows line ends, so "[nivra]\r" still
        // counts as a group.
        const QByteArray line = lines.at(i).trimmed();
        const bool group = line.startsWith('[') && line.endsWith(']');
        // An unclosed bracket is not excused by an equals sign: "[a=b" is rejected, while "a=b"
        // and "a=" pass.
        const bool fine = line.isEmpty() || line.startsWith(';') || line.startsWith('#') || group
            || (!line.startsWith('[') && line.contains('='));
        // A NUL byte disqualifies the line whatever else it looks like, even a comment; it is a
        // sign of binary data.
        if (fine && !line.contains('\0')) {
            continue;
        }
        QString shownLine;
        for (const char c : line.left(40)) {
            shownLine += c >= 0x20 && c < 0x7f ? QLatin1Char(c) : QLatin1Char('?');
        }
        return QStringLiteral("line %1 (\"%2%3\") is neither [group] nor key=value")
            .arg(i + 1)
            .arg(shownLine, line.size() > 40 ? QStringLiteral("...") : QString());
    }
    return QString();
}

// A settings file that cannot serve at all: unreadable, or not INI. Its keys are then not
// looked at, so no "is not set" follows from it.
bool fileProblem(QList<KSettingsProblem>& problems, const QSettings& settings, const char* what)
{
    // Readability has to come before syntax, because iniSyntax() returns empty for a file it
    // cannot open. A true result tells the caller to leave the keys alone.
    const QString path = settings.fileName();
    const QString why = unreadable(path);
    if (!why.isEmpty()) {
        add(problems, path, QString(),
            QStringLiteral("cannot be read: %1; %2").arg(why, QLatin1String(what)));
        return true;
    }
    QString syntax = iniSyntax(path);
    // The status of QSettings is consulted only when the line scan found nothing, since it cannot
    // say which line is at fault.
    if (syntax.isEmpty() && settings.status() == QSettings::FormatError) {
        syntax = QStringLiteral("the INI reader refuses it");
    }
    if (!syntax.isEmpty()) {
        add(problems, path, QString(),
            QStringLiteral("is not an INI file: %1; %2").arg(syntax, QLatin1String(what)));
        return true;
    }
    return false;
}

// A whole number the HTTP client reads, checked as it reads it: a value it cannot use keeps
// its default, which is worth a note.
void checkNumber(QList<KSettingsProblem>& problems, const QSettings& common, const char* key,
    qint64 minimum, const char* range, const char* fallback)
{
    const QString name = QLatin1String(key);
    if (!common.contains(name)) {
        return;
    }
    const QVariant value = common.value(name);
    bool ok = false;
    const qint64 number = value.toLongLong(&ok);
    // QSettings reads an unquoted comma as a list separator: 60,000 arrives as the list "60",
    // "000". The number conversion fails on it and toString() would give an empty text, so the
    // parts are joined again for the message.
    const QString text = value.type() == QVariant::StringList
        ? value.toStringList().join(QLatin1Char(','))
        : value.toString();
    const QString where = QStringLiteral("nivra/") + name;
    if (!ok) {
        add(problems, common.fileName(), where,
            QStringLiteral("\"%1\" is not a whole number (%2); the HTTP client uses %3 instead")
                .arg(text, QLatin1String(range), QLatin1String(fallback)),
            false);
    } else if (number < minimum) {
        // The minimum is inclusive: with 1 for transferTimeoutMs a 0 is reported here, while with
        // 0 for maxReplyBytes only negative numbers are.
        add(problems, common.fileName(), where,
            QStringLiteral("%1 is out of range (%2); the HTTP client uses %3 instead")
                .arg(number)
                .arg(QLatin1String(range), QLatin1String(fallback)),
            false);
    } else if (name == QLatin1String("maxReplyBytes") && number == 0) {
        add(problems, common.fileName(), where,
            QStringLiteral("is 0: every reply with a body is refused as too large, so every "
                           "job fails"),
            false);
    }
}

// "isTransTest" is read as true unless it is empty, 0 or false: "no" selects the test pair.
void checkBoolean(QList<KSettingsProblem>& problems, const QSettings& plugins, const char* key)
{
    const QString name = QLatin1String(key);
    if (!plugins.contains(name)) {
        return;
    }
    const QString text = plugins.value(name).toString().trimmed().toLower();
    static const QStringList words { "true", "false", "1", "0" };
    if (words.contains(text)) {
        return;
    }
    // Uses the same toBool() on the raw value as check() does, so the note names the pair that is
    // really selected. An empty value reads as false and thus means the production pair.
    const bool read = plugins.value(name).toBool();
    add(problems, plugins.fileName(), QStringLiteral("%1/%2").arg(QLatin1String(kGroup), name),
        QStringLiteral("\"%1\" is neither true nor false; the plug-in reads it as %2, so the %3 "
                       "key pair signs the requests")
            .arg(plugins.value(name).toString(),
                read ? QStringLiteral("true") : QStringLiteral("false"),
                read ? QStringLiteral("test") : QStringLiteral("production")),
        false);
}

} // namespace

QString KSettingsCheck::urlProblem(const QString& url)
{
    const QUrl parsed(url, QUrl::StrictMode);
    // Strict mode rejects malformed input instead of repairing it. The "://" test catches
    // "localhost:8080", which QUrl accepts with "localhost" as its scheme and which would
    // otherwise get a misleading message about that scheme.
    if (!parsed.isValid() || parsed.scheme().isEmpty() || !url.contains(QLatin1String("://"))) {
        return QStringLiteral("is not a URL: it needs https:// and a host");
    }
    const QString scheme = parsed.scheme().toLower();
    if (scheme != QLatin1String("https") && scheme != QLatin1String("http")) {
        return QStringLiteral("uses %1:, but only https (or http to this machine) is sent")
            .arg(scheme);
    }
    if (parsed.host().isEmpty()) {
        return QStringLiteral("has no host");
    }
    if (scheme == QLatin1String("http") && !isLoopbackHost(parsed.host())) {
        return QStringLiteral("is plain http to another host; only https is sent there "
                              "(http only to 127.0.0.1, ::1 or localhost)");
    }
    return QString();
}

// The scope narrows only which base URL is required; the files, the selected key pair and the
// common settings are checked for each scope. An empty list means nothing was found, but a
// non-empty one may hold only hints, so callers must look at the blocking flag.
QList<KSettingsProblem> KSettingsCheck::check(Scope scope)
{
    QList<KSettingsProblem> problems;
    KPluginsSettings plugins;
    KCommonSettings common;
    const QString pluginsFile = plugins.fileName();
    if (!QFileInfo::exists(pluginsFile)) {
        add(problems, pluginsFile, QString(),
            QStringLiteral("does not exist; the base URLs and key pairs are read from it"));
        return problems;
    }
    if (fileProblem(problems, plugins, "the base URLs and key pairs are read from it")) {
        return problems;
    }
    plugins.beginGroup(QLatin1String(kGroup));
    // Phrased as exclusions so that Everything passes both tests: Translation needs baseUrl,
    // Recognition pictureBaseUrl, and Everything both.
    if (scope != Recognition) {
        checkUrl(problems, plugins, "baseUrl");
    }
    if (scope != Translation) {
        checkUrl(problems, plugins, "pictureBaseUrl");
    }
    // An unset key gives false and so the production pair. Only the selected pair is examined; an
    // empty half of the other one is not reported.
    const bool test = plugins.value(QStringLiteral("isTransTest")).toBool();
    const QStringList pair = test
        ? QStringList { QStringLiteral("testAccessKeyId"), QStringLiteral("testSecretKey") }
        : QStringList { QStringLiteral("accessKeyId"), QStringLiteral("secretKey") };
    for (const QString& key : pair) {
        if (plugins.value(key).toString().isEmpty()) {
            add(problems, pluginsFile, QStringLiteral("%1/%2").arg(QLatin1String(kGroup), key),
                QStringLiteral("%1 (isTransTest is %2, so the %3 key pair signs the requests)")
                    .arg(plugins.contains(key) ? QStringLiteral("is empty")
                                               : QStringLiteral("is not set"),
                        test ? QStringLiteral("true") : QStringLiteral("false"),
                        test ? QStringLiteral("test") : QStringLiteral("production")));
        }
    }
    checkBoolean(problems, plugins, "isTransTest");
    unknownKeys(problems, plugins, QLatin1String(kGroup), kPluginKeys, "the plug-in");
    plugins.endGroup();

    // A missing common.ini is fine (every value has a default); a broken one is not.
    if (QFileInfo::exists(common.fileName())
        && fileProblem(problems, common, "the trust file and the HTTP limits are read from it")) {
        return problems;
    }
    common.beginGroup(QStringLiteral("nivra"));
    checkNumber(problems, common, "transferTimeoutMs", 1, "above 0", "60000");
    checkNumber(problems, common, "maxReplyBytes", 0, "0 or more", "1073741824");
    // An empty path stands for the system store, so there is no file to examine. A bad trust file
    // blocks, unlike a bad number, for which a default steps in.
    const QString trust = common.value(QStringLiteral("caCertificates")).toString();
    if (!trust.isEmpty()) {
        const QString why = trustFileProblem(trust);
        if (!why.isEmpty()) {
            add(problems, common.fileName(), QStringLiteral("nivra/caCertificates"), why);
        }
    }
    unknownKeys(problems, common, QStringLiteral("nivra"), kNivraKeys, "the HTTP client");
    common.endGroup();
    return problems;
}

QString KSettingsCheck::describe(const KSettingsProblem& problem)
{
    return problem.key.isEmpty()
        ? QStringLiteral("%1 %2").arg(problem.file, problem.text)
        : QStringLiteral("%1: %2 %3").arg(problem.file, problem.key, problem.text);
}

// Uses its own settings objects, as check() does, so the groups opened here do not disturb the
// lookups there.
QJsonObject KSettingsCheck::toJson()
{
    KPluginsSettings plugins;
    KCommonSettings common;
    QJsonObject values;
    plugins.beginGroup(QLatin1String(kGroup));
    for (const KnownKey& entry : kPluginKeys) {
        values.insert(QStringLiteral("%1/%2").arg(QLatin1String(kGroup), QLatin1String(entry.key)),
            shown(plugins, entry));
    }
    plugins.endGroup();
    // Must be read while no group is open: inside "nivra" the lookup would go to nivra/DistSrc.
    values.insert(QStringLiteral("DistSrc"), shown(common, { "DistSrc", "", false }));
    common.beginGroup(QStringLiteral("nivra"));
    for (const KnownKey& entry : kNivraKeys) {
        values.insert(
            QStringLiteral("nivra/%1").arg(QLatin1String(entry.key)), shown(common, entry));
    }
    common.endGroup();

    QJsonArray problems;
    const QList<KSettingsProblem> found = check(Everything);
    for (const KSettingsProblem& problem : found) {
        problems.append(QJsonObject { { QStringLiteral("file"), problem.file },
            { QStringLiteral("key"), problem.key }, { QStringLiteral("problem"), problem.text },
            { QStringLiteral("blocking"), problem.blocking } });
    }
    return QJsonObject {
        { QStringLiteral("files"),
            QJsonObject {
                { QStringLiteral("plugins"),
                    QJsonObject { { QStringLiteral("path"), plugins.fileName() },
                        { QStringLiteral("exists"), QFileInfo::exists(plugins.fileName()) } } },
                { QStringLiteral("common"),
                    QJsonObject { { QStringLiteral("path"), common.fileName() },
                        { QStringLiteral("exists"), QFileInfo::exists(common.fileName()) } } } } },
        { QStringLiteral("values"), values },
        { QStringLiteral("problems"), problems },
    };
}

// Lists files and values in table order, without the problems; a caller who wants those as text
// combines check() with describe().
QStringList KSettingsCheck::toLines()
{
    KPluginsSettings plugins;
    KCommonSettings common;
    const auto fileLine = [](const char* what, const QString& path) {
        return QStringLiteral("%1 settings: %2%3")
            .arg(QLatin1String(what), path,
                QFileInfo::exists(path) ? QString() : QStringLiteral(" (does not exist)"));
    };
    QStringList lines;
    lines << fileLine("plugins", plugins.fileName());
    plugins.beginGroup(QLatin1String(kGroup));
    for (const KnownKey& entry : kPluginKeys) {
        lines << QStringLiteral("  %1/%2 = %3")
                     .arg(QLatin1String(kGroup), QLatin1String(entry.key), shown(plugins, entry));
    }
    plugins.endGroup();
    lines << fileLine("common", common.fileName());
    lines << QStringLiteral("  DistSrc = %1").arg(shown(common, { "DistSrc", "", false }));
    common.beginGroup(QStringLiteral("nivra"));
    for (const KnownKey& entry : kNivraKeys) {
        lines << QStringLiteral("  nivra/%1 = %2")
                     .arg(QLatin1String(entry.key), shown(common, entry));
    }
    common.endGroup();
    return lines;
}
