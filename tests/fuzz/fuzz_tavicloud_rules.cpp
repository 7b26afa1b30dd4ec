// tavi-cloud's fault rules and configuration file, from any bytes: parsing never crashes or
// converts out of range, an accepted rule holds only values in its documented ranges, and
// matching it any number of times stays defined.

#include <tools/tavi-cloud/cloudconfig.h>
#include <tools/tavi-cloud/faultrules.h>

#include <QFile>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>

namespace {

// The index is the rule's own, or -1 when the failure belongs to no single rule.
[[noreturn]] void fail(const char* what, int index)
{
    std::fprintf(stderr, "rule %d: %s\n", index, what);
    std::abort();
}

// A refusal must carry a reason. Accepted text is parsed a second time through replace, which must
// agree with parse.
void checkRules(const QByteArray& json)
{
    std::vector<FaultRule> rules;
    QString error;
    if (!FaultRules::parse(json, &rules, &error)) {
        if (error.isEmpty())
            fail("refused without a reason", -1);
        return;
    }
    for (const FaultRule& rule : rules) {
        if (rule.occurrence < 1 || rule.occurrence > (1 << 30) || rule.times < 0
            || rule.times > (1 << 30) || rule.delayMs < 0 || rule.delayMs > 3600 * 1000)
            fail("a count or delay out of range", rule.index);
        // The status is optional, so its range is checked only when the rule sets one.
        if (rule.status && (*rule.status < 100 || *rule.status > 999))
            fail("a status out of range", rule.index);
        // The text is dropped; the call is made only to run the formatting on fuzzed values.
        rule.describe();
    }
    FaultRules active;
    if (!active.replace(json, &error))
        fail("parsed but not taken", -1);
    for (int i = 0; i < 4; ++i)
        active.match(QStringLiteral("translate"), QStringLiteral("token"));
}

// One folder serves the whole process and the file is truncated for each input. A refused
// configuration is a normal outcome; only accepted values are checked.
void checkConfig(const QByteArray& json)
{
    static QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("config.json"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return;
    file.write(json);
    // Closing flushes the bytes, which parse would otherwise not find in the file.
    file.close();
    QByteArray pathBytes = QFile::encodeName(path);
    char program[] = "tavi-cloud";
    char flag[] = "--config";
    char* argv[] = { program, flag, pathBytes.data(), nullptr };
    CloudConfig config;
    QString error;
    bool help = false;
    if (config.parse(3, argv, &error, &help)) {
        if (config.steps < 1 || config.maxJobs < 1 || config.maxObjects < 1 || config.threads < 4)
            fail("a configuration value below its minimum", -1);
    }
}

} // namespace

// The low bit of the first byte picks the parser and the rest is its text: byte 1 followed by "{}"
// runs checkConfig on "{}". An empty input has no such byte, and size - 1 would wrap around.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const QByteArray json(reinterpret_cast<const char*>(data) + 1, int(size - 1));
    if (data[0] & 1)
        checkConfig(json);
    else
        checkRules(json);
    return 0;
}
