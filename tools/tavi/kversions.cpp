/*
 * Gathers name, version and detail for tavi and the libraries around it, then renders the entries
 * as text lines or one JSON object. The sources differ: the plug-in is loaded and its service
 * asked, nivra is looked up among the objects mapped into the process, libcurl is called through
 * its own version function, and Qt reports itself. A lookup that fails still yields an entry, with
 * an empty version and the reason in its detail.
 */
#include "kversions.h"

#include "taviversion.h"

#include "common/itaviservice.h"

#include <QFileInfo>
#include <QLibrary>
#include <QMetaClassInfo>
#include <QRegularExpression>

#include <dlfcn.h>
#include <link.h>

namespace {

// The file of the loaded shared object whose name begins with prefix ("libnivra.so").
QString loadedObject(const char* prefix)
{
    struct Search
    {
        const char* prefix;
        QString path;
    } search { prefix, QString() };
    ::dl_iterate_phdr(
        [](struct dl_phdr_info* info, size_t, void* data) -> int {
            auto* wanted = static_cast<Search*>(data);
            const QString name = QString::fromLocal8Bit(info->dlpi_name);
            if (QFileInfo(name).fileName().startsWith(QLatin1String(wanted->prefix))) {
                wanted->path = name;
                // A nonzero return ends the walk, so the first match in load order is taken.
                return 1;
            }
            return 0;
        },
        &search);
    return search.path;
}

// "…/libnivra.so.1" -> the file it resolves to, "libnivra.so.1.0.0", whose name carries the
// library's full version.
KVersions::Entry sharedLibrary(const char* name, const char* prefix)
{
    KVersions::Entry entry { QLatin1String(name), QString(), QString() };
    const QString path = loadedObject(prefix);
    if (path.isEmpty()) {
        entry.detail = QStringLiteral("not loaded");
        return entry;
    }
    // Resolving the links gives an empty string when the file is no longer on disk; the version
    // then stays empty and the detail falls back to the path as loaded.
    const QString file = QFileInfo(path).canonicalFilePath();
    const QString fileName = QFileInfo(file).fileName();
    const int so = fileName.indexOf(QLatin1String(".so."));
    // Skips the four characters of ".so.": "libnivra.so.1.0.0" gives "1.0.0", while a bare
    // "libnivra.so" gives no version.
    entry.version = so < 0 ? QString() : fileName.mid(so + 4);
    entry.detail = file.isEmpty() ? path : file;
    return entry;
}

// libcurl as nivra loaded it: its own version text names the TLS library and the rest.
KVersions::Entry curl()
{
    KVersions::Entry entry { QStringLiteral("libcurl"), QString(), QString() };
    using VersionFunction = const char* (*)();
    // Looked up by name at run time, so this code needs no link to libcurl; a copy outside the
    // global symbol scope counts as not loaded.
    const auto version = reinterpret_cast<VersionFunction>(::dlsym(RTLD_DEFAULT, "curl_version"));
    if (!version) {
        entry.detail = QStringLiteral("not loaded");
        return entry;
    }
    const QString text = QString::fromLatin1(version());
    const QRegularExpressionMatch match
        = QRegularExpression(QStringLiteral("^libcurl/(\\S+)\\s*(.*)$")).match(text);
    // "libcurl/A B C" splits into version "A" and detail "B C"; text of another shape becomes the
    // version whole.
    entry.version = match.hasMatch() ? match.captured(1) : text;
    entry.detail = match.hasMatch() ? match.captured(2) : QString();
    return entry;
}

// Runs plug-in code: it loads the library and creates a service just to read its class info. The
// detail starts as the path and is replaced whenever a step fails.
KVersions::Entry plugin(const QString& path, bool defaultPlugin)
{
    KVersions::Entry entry { QStringLiteral("plug-in"), QString(), path };
    if (!QFileInfo::exists(path)) {
        entry.detail = QStringLiteral("not found at %1").arg(path);
        return entry;
    }
    QLibrary library(path);
    if (!library.load()) {
        entry.detail = QStringLiteral("%1 does not load: %2").arg(path, library.errorString());
        return entry;
    }
    // The plug-in exports its factory alone; its translation service names its version.
    using Factory = qint32 (*)(const QString&, QObject*, ITaviService**);
    const auto create = reinterpret_cast<Factory>(library.resolve("mavCreateServiceInstance"));
    ITaviService* service = nullptr;
    if (create && create(QStringLiteral("TaviService"), nullptr, &service) == 0 && service) {
        const QMetaObject* meta = dynamic_cast<QObject*>(service)->metaObject();
        const int index = meta->indexOfClassInfo("Version");
        if (index >= 0) {
            entry.version = QString::fromLatin1(meta->classInfo(index).value());
        }
        // Created without a parent, so it is deleted here. The QLibrary destructor does not
        // unload, so the plug-in stays mapped for the lookups that follow.
        delete service;
    }
    if (entry.version.isEmpty()) {
        entry.detail = QStringLiteral("it reports no version of its own");
        // The one beside tavi was built and installed with it.
        if (defaultPlugin) {
            // The detail set above stays, so the output still shows that this number did not come
            // from the plug-in.
            entry.version = QStringLiteral(TAVI_VERSION);
        }
    }
    return entry;
}

} // namespace

QList<KVersions::Entry> KVersions::collect(const QString& pluginPath, bool defaultPlugin)
{
    // Braced initialisers are evaluated in order, so the plug-in is loaded before nivra and
    // libcurl are looked up; moved below them, libraries that it alone brings in would show as not
    // loaded.
    return {
        { QStringLiteral("tavi"), QStringLiteral(TAVI_VERSION), QString() },
        plugin(pluginPath, defaultPlugin),
        sharedLibrary("nivra", "libnivra.so"),
        curl(),
        { QStringLiteral("Qt"), QString::fromLatin1(qVersion()),
            QStringLiteral("built with %1").arg(QLatin1String(QT_VERSION_STR)) },
    };
}

QString KVersions::toLine(const Entry& entry)
{
    QString line = entry.name + QLatin1Char(' ')
        + (entry.version.isEmpty() ? QStringLiteral("(version unknown)") : entry.version);
    if (!entry.detail.isEmpty()) {
        line += QStringLiteral(" (%1)").arg(entry.detail);
    }
    return line;
}

QJsonObject KVersions::toJson(const QList<Entry>& entries)
{
    QJsonObject object;
    for (const Entry& entry : entries) {
        // An unknown version stays in the object as an empty string, whereas an empty detail is
        // left out.
        QJsonObject item { { QStringLiteral("version"), entry.version } };
        if (!entry.detail.isEmpty()) {
            item.insert(QStringLiteral("detail"), entry.detail);
        }
        // Keyed by name, so two entries with the same name would leave just the later one.
        object.insert(entry.name, item);
    }
    return object;
}
