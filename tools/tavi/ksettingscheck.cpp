#include "ksettingscheck.h"

#include <kcommonsettings.h>
#include <kpluginssettings.h>

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QRegularExpression>
#include <QUrl>

namespace {

const char kGroup[] = "taviservice";

struct KnownKey
{
    const char* key;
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

const KnownKey kNivraKeys[] = {
    { "caCertificates", "system store", false },
    { "transferTimeoutMs", "60000", false },
    { "maxReplyBytes", "1073741824", false },
};

bool isLoopbackHost(const QString& host)
{
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0
        || host == QLatin1String("::1")) {
        return true;
    }
    static const QRegularExpression v4(QStringLiteral("^127\\.\\d{1,3}\\.\\d{1,3}\\.\\d{1,3}$"));
    return v4.match(host).hasMatch();
}

// Edit distance, for "did you mean": settings keys are short, so the plain table will do.
int distance(const QString& a, const QString& b)
{
    QVector<int> row(b.size() + 1);
    for (int j = 0; j <= b.size(); ++j) {
        row[j] = j;
    }
    for (int i = 1; i <= a.size(); ++i) {
        int diagonal = row[0];
        row[0] = i;
        for (int j = 1; j <= b.size(); ++j) {
            const int above = row[j];
            const bool same = a.at(i - 1).toLower() == b.at(j - 1).toLower();
            row[j] = qMin(qMin(row[j] + 1, row[j - 1] + 1), diagonal + (same ? 0 : 1));
            diagonal = above;
        }
    }
    return row[b.size()];
}

template <size_t N> QString nearest(const QString& key, const KnownKey (&known)[N])
{
    QString best;
    int bestDistance = 4; // farther than this is no typo
    for (const KnownKey& entry : known) {
        const int d = distance(key, QLatin1String(entry.key));
        if (d < bestDistance) {
            bestDistance = d;
            best = QLatin1String(entry.key);
        }
    }
    return best;
}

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
    if (!text.contains("-----BEGIN CERTIFICATE-----")
        && !text.contains("-----BEGIN TRUSTED CERTIFICATE-----")) {
        return QStringLiteral("%1 holds no PEM certificate").arg(path);
    }
    return QString();
}

void add(QList<KSettingsProblem>& problems, const QString& file, const QString& key,
    const QString& text, bool blocking = true)
{
    problems.append({ file, key, text, blocking });
}

void checkUrl(QList<KSettingsProblem>& problems, const QSettings& plugins, const char* key)
{
    const QString name = QStringLiteral("%1/%2").arg(QLatin1String(kGroup), QLatin1String(key));
    const QString value = plugins.value(QLatin1String(key)).toString();
    if (value.isEmpty()) {
        add(problems, plugins.fileName(), name,
            plugins.contains(QLatin1String(key)) ? QStringLiteral("is empty")
                                                 : QStringLiteral("is not set"));
        return;
    }
    const QString why = KSettingsCheck::urlProblem(value);
    if (!why.isEmpty()) {
        add(problems, plugins.fileName(), name, QStringLiteral("\"%1\" %2").arg(value, why));
    }
}

// A note for each key of the open group that its reader does not know, with the nearest
// known key as a hint: "baseURL" is most likely "baseUrl".
template <size_t N>
void unknownKeys(QList<KSettingsProblem>& problems, const QSettings& settings, const QString& group,
    const KnownKey (&known)[N], const char* reader)
{
    const QStringList present = settings.childKeys();
    for (const QString& key : present) {
        bool isKnown = false;
        for (const KnownKey& entry : known) {
            isKnown = isKnown || key == QLatin1String(entry.key);
        }
        if (isKnown) {
            continue;
        }
        const QString hint = nearest(key, known);
        QString text = QStringLiteral("is not a key %1 reads").arg(QLatin1String(reader));
        if (!hint.isEmpty()) {
            text += QStringLiteral("; did you mean \"%1\"?").arg(hint);
        }
        add(problems, settings.fileName(), QStringLiteral("%1/%2").arg(group, key), text, false);
    }
}

} // namespace

QString KSettingsCheck::urlProblem(const QString& url)
{
    const QUrl parsed(url, QUrl::StrictMode);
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
    if (plugins.status() != QSettings::NoError) {
        add(problems, pluginsFile, QString(), QStringLiteral("cannot be read as an INI file"));
    }
    plugins.beginGroup(QLatin1String(kGroup));
    if (scope != Recognition) {
        checkUrl(problems, plugins, "baseUrl");
    }
    if (scope != Translation) {
        checkUrl(problems, plugins, "pictureBaseUrl");
    }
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
    unknownKeys(problems, plugins, QLatin1String(kGroup), kPluginKeys, "the plug-in");
    plugins.endGroup();

    common.beginGroup(QStringLiteral("nivra"));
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
