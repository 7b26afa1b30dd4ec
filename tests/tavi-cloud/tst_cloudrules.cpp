// tavi-cloud's fault rules and configuration file, from texts that repeat a key: they read as
// Qt's parser picks, and nothing of the dropped members is lost (make test-sanitize runs this
// under LeakSanitizer, which fails the test on a leak). Each row's twin is the same text with
// the dropped value a string of the same length, which Qt drops without loss.

#include "cloudconfig.h"
#include "faultrules.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QtTest>

namespace {

const QByteArray kAccessKey = "0123456789ABCDEF";
const QByteArray kSecret = "0123456789ABCDEF0123456789ABCDEF";
// Large enough that losing it forty times shows plainly.
const int kLargeBytes = 1024 * 1024;

QByteArray large(char fill)
{
    return QByteArray(kLargeBytes, fill);
}

// What a rule holds, as text: two rule lists compare by it.
QStringList described(const std::vector<FaultRule>& rules)
{
    QStringList lines;
    for (const FaultRule& rule : rules) {
        lines << rule.describe()
                + QStringLiteral(" %1/%2 %3 %4 %5")
                      .arg(rule.service, rule.endpoint)
                      .arg(rule.occurrence)
                      .arg(rule.times)
                      .arg(QString::fromUtf8(rule.body.value_or("-")));
        if (rule.responseHeader)
            lines.last() += QString::fromUtf8(
                " " + rule.responseHeader->first + ": " + rule.responseHeader->second);
    }
    return lines;
}

} // namespace

class TestCloudRules : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void rulesWithRepeatedKeys_data();
    void rulesWithRepeatedKeys();
    void configurationWithRepeatedKeys();
};

void TestCloudRules::rulesWithRepeatedKeys_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("twin");
    QTest::addColumn<bool>("accepted");

    // The fresh-seed fuzzing finding: a header pair replaced by a later one.
    QTest::newRow("responseHeader twice")
        << QByteArray(R"([{"endpoint":"token","responseHeader":["X-A",")" + large('a')
               + R"("],"responseHeader":["X-B","1"]}])")
        << QByteArray(R"([{"endpoint":"token","responseHeader":"________)" + large('a')
               + R"(","responseHeader":["X-B","1"]}])")
        << true;
    QTest::newRow("an object where a number follows")
        << QByteArray(R"([{"status":{"pad":")" + large('s') + R"("},"status":503}])")
        << QByteArray(R"([{"status":"________)" + large('s') + R"(","status":503}])") << true;
    QTest::newRow("repeats in two rules")
        << QByteArray(R"([{"body":"x","bodyBase64":["A"],"endpoint":"query","bodyBase64":null},)"
                      R"({"times":{"n":[1]},"times":0,"body":"y"}])")
        << QByteArray(R"([{"body":"x","bodyBase64":"___","endpoint":"query","bodyBase64":null},)"
                      R"({"times":"_______","times":0,"body":"y"}])")
        << false; // "body" and "bodyBase64" exclude each other, whatever the value
    QTest::newRow("then a rule refused")
        << QByteArray(R"([{"delayMs":[")" + large('d') + R"("],"delayMs":10},{"bogus":1}])")
        << QByteArray(R"([{"delayMs":"__)" + large('d') + R"(","delayMs":10},{"bogus":1}])")
        << false;
    QTest::newRow("then not JSON")
        << QByteArray(R"([{"action":["stall"],"action":"stall"},)")
        << QByteArray(R"([{"action":"_______","action":"stall"},)") << false;
}

void TestCloudRules::rulesWithRepeatedKeys()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, twin);
    QFETCH(bool, accepted);

    QCOMPARE(twin.size(), text.size());
    std::vector<FaultRule> expected;
    QString expectedError;
    QCOMPARE(FaultRules::parse(twin, &expected, &expectedError), accepted);
    FaultRules twinRules;
    QCOMPARE(twinRules.replace(twin, &expectedError), accepted);
    for (int i = 0; i < 40; ++i) {
        std::vector<FaultRule> rules;
        QString error;
        QCOMPARE(FaultRules::parse(text, &rules, &error), accepted);
        QCOMPARE(error, expectedError);
        QCOMPARE(described(rules), described(expected));
        FaultRules active;
        QCOMPARE(active.replace(text, &error), accepted);
        QCOMPARE(active.toJson(), twinRules.toJson());
    }
}

// The key pairs and the limits of the configuration file, each repeated after a value that
// Qt drops.
void TestCloudRules::configurationWithRepeatedKeys()
{
    const QByteArray pair
        = R"({"accessKeyId":")" + kAccessKey + R"(","secretKey":")" + kSecret + R"("})";
    const QByteArray text = R"({"production":{"accessKeyId":")" + large('p') + R"("},"production":)"
        + pair + R"(,"steps":[1],"maxJobs":{"n":2},"steps":5,)" + R"("maxJobs":7})";
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("config.json"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(text), qint64(text.size()));
    file.close();
    QByteArray pathBytes = QFile::encodeName(path);
    char program[] = "tavi-cloud";
    char flag[] = "--config";
    char* argv[] = { program, flag, pathBytes.data(), nullptr };
    for (int i = 0; i < 40; ++i) {
        CloudConfig config;
        QString error;
        bool help = false;
        QVERIFY2(config.parse(3, argv, &error, &help), qPrintable(error));
        QCOMPARE(config.production.accessKeyId, QString::fromLatin1(kAccessKey));
        QCOMPARE(config.production.secretKey, QString::fromLatin1(kSecret));
        QCOMPARE(config.steps, 5);
        QCOMPARE(config.maxJobs, 7);
    }
}

QTEST_GUILESS_MAIN(TestCloudRules)

#include "tst_cloudrules.moc"
