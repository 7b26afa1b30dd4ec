/*
 * Builds the settings of a run in layers: the initialisers of CloudConfig come first, then the
 * values of the JSON file, then the command-line flags. parse() first collects the flags without
 * applying most of them, because the file they name has to be read before they can override it.
 * The integer settings then go through a single table that holds their names, ranges and setters,
 * so file and flag are held to the same limits. Errors end the parse at once with a message for
 * the user, and fields set up to that point keep their new values.
 */
#include "cloudconfig.h"

#include "jsoninteger.h"

#include "common/jsontext.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QRegularExpression>

#include <functional>
#include <limits>

namespace {

bool isUpperHex(const QString& text, int length)
{
    // The star also lets empty text match, so it is the length comparison that refuses an empty or
    // shortened key.
    static const QRegularExpression hex(QStringLiteral("^[0-9A-F]*$"));
    return text.size() == length && hex.match(text).hasMatch();
}

// Returns true without touching the pair when the member is absent or null, so isSet() stays false
// and the caller decides whether that is acceptable. A member of another type, such as a string,
// turns into an empty object here; both fields are then empty and fail the length check, so it is
// reported as malformed and not taken as absent.
bool readKeyPair(const QJsonObject& top, const QString& name, KeyPair* pair, QString* error)
{
    const QJsonValue value = top.value(name);
    if (value.isUndefined() || value.isNull())
        return true;
    const QJsonObject object = value.toObject();
    pair->accessKeyId = object.value(QStringLiteral("accessKeyId")).toString();
    pair->secretKey = object.value(QStringLiteral("secretKey")).toString();
    // A malformed key would only show up later as refused signatures; say so at start.
    if (!isUpperHex(pair->accessKeyId, 16) || !isUpperHex(pair->secretKey, 32)) {
        *error = QStringLiteral("key pair \"%1\": accessKeyId must be 16 and secretKey 32 "
                                "upper-case hexadecimal characters")
                     .arg(name);
        return false;
    }
    return true;
}

// Parses a flag's text as a decimal integer within the inclusive range. toLongLong() clears ok for
// empty text, trailing letters and values beyond 64 bits, so "12x" is refused and not read as 12.
// The output is written only on success.
bool readInt(const QString& text, qint64 minimum, qint64 maximum, qint64* out)
{
    bool ok = false;
    const qint64 value = text.toLongLong(&ok);
    if (!ok || value < minimum || value > maximum)
        return false;
    *out = value;
    return true;
}

} // namespace

// The defaults quoted in this text are written out by hand. They have to follow the initialisers
// of CloudConfig, for instance 1073741824 for --max-body, which is 1 << 30 there, and new flags
// must be added here as well as in parse().
QString CloudConfig::usage()
{
    return QStringLiteral(
        "Usage: tavi-cloud --config FILE [options]\n"
        "       tavi-cloud --write-settings DIR [--detach] [options]\n"
        "\n"
        "Local emulator of the translation and picture services and their object storage.\n"
        "Listens on 127.0.0.1 only and prints one line \"TAVI-CLOUD READY <json>\" when ready.\n"
        "\n"
        "Options:\n"
        "  --config FILE          JSON configuration: key pairs and limits (required unless\n"
        "                         --write-settings makes the key pairs)\n"
        "  --rules FILE           JSON array of fault rules to start with\n"
        "  --http                 plain HTTP instead of HTTPS\n"
        "  --cert FILE --key FILE\n"
        "                         PEM certificate and key to present (default: generated)\n"
        "  --translate-port N     port of the translation service (0 = any free port)\n"
        "  --picture-port N       port of the picture service\n"
        "  --storage-port N       port of the object storage\n"
        "  --control-port N       port of the control endpoint\n"
        "  --state-dir DIR        folder for objects, journal and certificate (default: new\n"
        "                         temporary folder)\n"
        "  --keep-state           keep what was written to the state folder at exit\n"
        "  --steps N              query replies until a job is done (default 3)\n"
        "  --sleep-time S         \"sleep_time\" of query replies in seconds (default 0)\n"
        "  --token-lifetime S     lifetime of issued tokens in seconds (default 86400)\n"
        "  --max-skew S           allowed clock skew of the Date header (default 900)\n"
        "  --max-body BYTES       largest object upload (default 1073741824)\n"
        "  --max-jobs N           jobs kept at once (default 1000)\n"
        "  --max-objects N        objects kept at once (default 1000)\n"
        "  --abandon-after S      an unfinished job not queried for S seconds may be dropped\n"
        "                         to make room (default 3600)\n"
        "  --threads N            threads per service port (default 128; 32 in a 32-bit\n"
        "                         build)\n"
        "  --write-settings DIR   write the client's settings for this run into\n"
        "                         DIR/mavlite/plugins.ini and common.ini (its URLs, key pairs\n"
        "                         and a copy of its certificate in DIR/tavi-cloud/ca.pem), so\n"
        "                         that XDG_CONFIG_HOME=DIR points the plug-in at it; without\n"
        "                         --config the key pairs are new random ones\n"
        "  --detach               with --write-settings: return once ready and run on in the\n"
        "                         background; its pid is in DIR/tavi-cloud/pid, its messages go\n"
        "                         to DIR/tavi-cloud/log\n"
        "  --help                 this text\n"
        "\n"
        "Configuration keys: production and test ({\"accessKeyId\", \"secretKey\"}), steps,\n"
        "sleepTime, tokenLifetimeSeconds, maxClockSkewSeconds, urlLifetimeSeconds,\n"
        "maxBodyBytes, maxApiBodyBytes, maxStoredBytes, maxJobs, maxObjects, maxTokens,\n"
        "maxJournalEntries, maxStallSeconds, threads, keepAliveSeconds, ocrTimeoutSeconds,\n"
        "abandonSeconds, stateDir, keepState, controlToken. Secrets are read from the file "
        "only.\n");
}

// Returns true in two cases: the settings are complete, or help was asked for. The caller must
// look at *help first, since in that case neither the file nor the required flags have been
// checked.
bool CloudConfig::parse(int argc, char** argv, QString* error, bool* help)
{
    *help = false;
    QString configFile;
    QMap<QString, QString> values; // flag -> value, applied after the file
    bool httpFlag = false;
    bool keepFlag = false;
    // Flags that take the next argument as their value. A flag in the integer table below must be
    // listed here too, otherwise the loop rejects it as unknown before the table is consulted.
    static const QStringList valued { "--config", "--rules", "--cert", "--key", "--translate-port",
        "--picture-port", "--storage-port", "--control-port", "--state-dir", "--steps",
        "--sleep-time", "--token-lifetime", "--max-skew", "--max-body", "--max-jobs",
        "--max-objects", "--threads", "--abandon-after", "--write-settings" };
    for (int i = 1; i < argc; ++i) {
        const QString arg = QString::fromLocal8Bit(argv[i]);
        // Arguments are handled from left to right, so an unknown argument before --help is still
        // an error, while one after it is never looked at.
        if (arg == QLatin1String("--help") || arg == QLatin1String("-h")) {
            *help = true;
            return true;
        } else if (arg == QLatin1String("--http")) {
            httpFlag = true;
        } else if (arg == QLatin1String("--keep-state")) {
            keepFlag = true;
        } else if (arg == QLatin1String("--detach")) {
            detach = true;
        } else if (valued.contains(arg)) {
            if (i + 1 >= argc) {
                *error = QStringLiteral("%1 needs a value").arg(arg);
                return false;
            }
            // The increment skips the value, so it is not read as a flag itself, even if it starts
            // with two dashes. A repeated flag replaces the earlier entry: "--steps 3 --steps 5"
            // leaves 5.
            values.insert(arg, QString::fromLocal8Bit(argv[++i]));
        } else {
            *error = QStringLiteral("unknown argument %1 (see --help)").arg(arg);
            return false;
        }
    }
    configFile = values.value(QStringLiteral("--config"));
    settingsDir = values.value(QStringLiteral("--write-settings"));
    // Checked after the loop because --detach may come before --write-settings on the command
    // line. An empty directory counts as none.
    if (detach && settingsDir.isEmpty()) {
        *error = QStringLiteral("--detach needs --write-settings DIR (its pid and log go there)");
        return false;
    }
    // Without a file, settings written for the client carry key pairs made for this run.
    if (configFile.isEmpty() && settingsDir.isEmpty()) {
        *error = QStringLiteral("--config FILE is required: the key pairs are read from it "
                                "(or --write-settings DIR, which makes new ones)");
        return false;
    }

    // Stays empty when there is no file. The lookups below then find nothing and the defaults
    // stand, and parse() can succeed with both key pairs unset, which leaves it to the caller to
    // supply them.
    QJsonObject top;
    if (!configFile.isEmpty()) {
        QFile file(configFile);
        if (!file.open(QIODevice::ReadOnly)) {
            *error = QStringLiteral("cannot read %1: %2").arg(configFile, file.errorString());
            return false;
        }
        QJsonParseError parseError;
        const QJsonDocument doc = jsonFromText(file.readAll(), &parseError);
        // Covers both text that does not parse and valid JSON of another kind, such as an array.
        if (!doc.isObject()) {
            *error = QStringLiteral("%1 is not a JSON object: %2")
                         .arg(configFile, parseError.errorString());
            return false;
        }
        top = doc.object();
        // The second pair is not read once the first has failed, so the message in *error belongs
        // to the pair that caused it.
        if (!readKeyPair(top, QStringLiteral("production"), &production, error)
            || !readKeyPair(top, QStringLiteral("test"), &test, error))
            return false;
        // A malformed pair has already been refused above, so an unset pair here means that the
        // file left it out. One of the two is enough.
        if (!production.isSet() && !test.isSet()) {
            *error
                = QStringLiteral("%1 holds no key pair (\"production\", \"test\")").arg(configFile);
            return false;
        }
        // The id alone selects the pair when a request is checked, and production is tried first,
        // so with equal ids the test pair could never be chosen. An absent test pair has an empty
        // id, which cannot equal the 16 characters of a set production id.
        if (production.isSet() && production.accessKeyId == test.accessKeyId) {
            *error = QStringLiteral("the two key pairs need different access key ids");
            return false;
        }
    }

    // One integer setting. A null key means it can be set by flag only, a null flag that it can be
    // set in the file only. Both bounds are inclusive and apply to either source.
    struct IntKey
    {
        const char* key;
        const char* flag;
        qint64 minimum;
        std::function<void(qint64)> set;
        // Most values land in an int: a larger one would wrap, e.g. to a negative step count.
        qint64 maximum = std::numeric_limits<int>::max();
    };
    // Rows without a fifth value keep the int maximum, which is what makes the int() casts in
    // their setters lossless. The byte limits are stored in 64 bits and name a larger maximum
    // instead; a row whose setter casts to int must not do that.
    const IntKey intKeys[] = {
        { "steps", "--steps", 1, [this](qint64 v) { steps = int(v); } },
        { "sleepTime", "--sleep-time", 0, [this](qint64 v) { sleepTime = int(v); } },
        { "tokenLifetimeSeconds", "--token-lifetime", 1,
            [this](qint64 v) { tokenLifetimeSeconds = int(v); } },
        { "maxClockSkewSeconds", "--max-skew", 0,
            [this](qint64 v) { maxClockSkewSeconds = int(v); } },
        { "urlLifetimeSeconds", nullptr, 1, [this](qint64 v) { urlLifetimeSeconds = int(v); } },
        { "maxBodyBytes", "--max-body", 0, [this](qint64 v) { maxBodyBytes = v; },
            kJsonIntegerLimit },
        { "maxApiBodyBytes", nullptr, 1024, [this](qint64 v) { maxApiBodyBytes = v; },
            kJsonIntegerLimit },
        { "maxStoredBytes", nullptr, 0, [this](qint64 v) { maxStoredBytes = v; },
            kJsonIntegerLimit },
        { "maxJobs", "--max-jobs", 1, [this](qint64 v) { maxJobs = int(v); } },
        { "maxObjects", "--max-objects", 1, [this](qint64 v) { maxObjects = int(v); } },
        { "maxTokens", nullptr, 1, [this](qint64 v) { maxTokens = int(v); } },
        { "maxJournalEntries", nullptr, 1, [this](qint64 v) { maxJournalEntries = int(v); } },
        { "maxStallSeconds", nullptr, 1, [this](qint64 v) { maxStallSeconds = int(v); } },
        { "threads", "--threads", 4, [this](qint64 v) { threads = int(v); } },
        { "keepAliveSeconds", nullptr, 1, [this](qint64 v) { keepAliveSeconds = int(v); } },
        { "ocrTimeoutSeconds", nullptr, 1, [this](qint64 v) { ocrTimeoutSeconds = int(v); } },
        { "abandonSeconds", "--abandon-after", 1, [this](qint64 v) { abandonSeconds = int(v); } },
        { nullptr, "--translate-port", 0, [this](qint64 v) { translatePort = int(v); }, 65535 },
        { nullptr, "--picture-port", 0, [this](qint64 v) { picturePort = int(v); }, 65535 },
        { nullptr, "--storage-port", 0, [this](qint64 v) { storagePort = int(v); }, 65535 },
        { nullptr, "--control-port", 0, [this](qint64 v) { controlPort = int(v); }, 65535 },
    };
    // The file's value is set first and the flag's second, which is what gives the flag
    // precedence: steps 5 in the file with --steps 7 ends as 7. The file's value is validated even
    // when a flag replaces it, so steps 0 in the file is an error despite --steps 7.
    for (const IntKey& k : intKeys) {
        if (k.key && top.contains(QLatin1String(k.key))) {
            const QJsonValue v = top.value(QLatin1String(k.key));
            qint64 value = 0;
            // The key is known to be present here, so a null or a string is reported as an error
            // and does not silently leave the default in place.
            if (!jsonInteger(v, k.minimum, k.maximum, &value)) {
                *error = QStringLiteral("configuration key %1 must be an integer from %2 to %3")
                             .arg(QLatin1String(k.key))
                             .arg(k.minimum)
                             .arg(k.maximum);
                return false;
            }
            k.set(value);
        }
        if (k.flag && values.contains(QLatin1String(k.flag))) {
            qint64 v = 0;
            if (!readInt(values.value(QLatin1String(k.flag)), k.minimum, k.maximum, &v)) {
                *error = QStringLiteral("%1 needs an integer from %2 to %3")
                             .arg(QLatin1String(k.flag))
                             .arg(k.minimum)
                             .arg(k.maximum);
                return false;
            }
            k.set(v);
        }
    }
    for (int port : { translatePort, picturePort, storagePort, controlPort }) {
        if (port > 65535) {
            *error = QStringLiteral("port %1 is out of range").arg(port);
            return false;
        }
    }

    // These three are not validated: a missing key or a value of the wrong type becomes an empty
    // string or false, unlike the integers above.
    stateDir = top.value(QStringLiteral("stateDir")).toString();
    keepState = top.value(QStringLiteral("keepState")).toBool(false);
    controlToken = top.value(QStringLiteral("controlToken")).toString();
    // Tests for the flag's presence, not for a non-empty value, so an explicitly empty --state-dir
    // also replaces the folder from the file.
    if (values.contains(QStringLiteral("--state-dir")))
        stateDir = values.value(QStringLiteral("--state-dir"));
    // The flag can only switch this on; keepState true in the file cannot be undone from the
    // command line.
    if (keepFlag)
        keepState = true;
    if (httpFlag)
        https = false;
    rulesFile = values.value(QStringLiteral("--rules"));
    certFile = values.value(QStringLiteral("--cert"));
    keyFile = values.value(QStringLiteral("--key"));
    // The two differ in emptiness exactly when one of them was given without the other. Both empty
    // is accepted and means that no certificate was supplied.
    if (certFile.isEmpty() != keyFile.isEmpty()) {
        *error = QStringLiteral("--cert and --key go together");
        return false;
    }
    return true;
}
