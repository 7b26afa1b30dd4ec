// The command-line host, run as the user runs it: the built tavi binary in a child process,
// against tools/tavi-cloud on loopback HTTPS, checking exit status, output files and what
// it prints.

#include "fixtures/cloudemulator.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QUuid>
#include <QtTest>

#include <signal.h>

namespace {

const int kRunTimeoutMs = 120000;

struct TaviRun
{
    int exitCode = -1;
    bool finished = false;
    QByteArray out;
    QByteArray err;
};

QString taviProgram()
{
    return QDir(qEnvironmentVariable("TAVI_BIN_DIR")).filePath(QStringLiteral("tavi"));
}

TaviRun runTavi(const QStringList& arguments, const QString& workDir,
    const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment())
{
    QProcess process;
    process.setWorkingDirectory(workDir);
    process.setProcessEnvironment(environment);
    process.start(taviProgram(), arguments);
    TaviRun run;
    if (!process.waitForStarted(kRunTimeoutMs)) {
        return run;
    }
    run.finished = process.waitForFinished(kRunTimeoutMs);
    if (!run.finished) {
        process.kill();
        process.waitForFinished();
    }
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    return run;
}

QList<QJsonObject> jsonLines(const QByteArray& out)
{
    QList<QJsonObject> objects;
    const QList<QByteArray> lines = out.split('\n');
    for (const QByteArray& line : lines) {
        if (line.trimmed().isEmpty()) {
            continue;
        }
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(line, &error);
        if (error.error != QJsonParseError::NoError || !document.isObject()) {
            objects.append(QJsonObject { { "unparsable", QString::fromUtf8(line) } });
            continue;
        }
        objects.append(document.object());
    }
    return objects;
}

bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

QString describe(const TaviRun& run)
{
    return QStringLiteral("exit %1\n--- stdout\n%2\n--- stderr\n%3")
        .arg(run.exitCode)
        .arg(QString::fromUtf8(run.out), QString::fromUtf8(run.err));
}

// tavi's default names: "doc.txt" -> "doc.trans.txt", recognised text "doc.trans.ocr.txt".
QString translationBeside(const QString& document)
{
    QString path = document;
    return path.replace(
        QRegularExpression(QStringLiteral("\\.txt$")), QStringLiteral(".trans.txt"));
}

QString recognisedTextBeside(const QString& translation)
{
    QString path = translation;
    return path.replace(QRegularExpression(QStringLiteral("\\.txt$")), QStringLiteral(".ocr.txt"));
}

const QByteArray kDocument = "Hello Tavi.\nThe quick brown fox jumps over the lazy dog.\n";

} // namespace

class TstTavi : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanup();

    void usageErrors_data();
    void usageErrors();
    void refusedStart_data();
    void refusedStart();

    void translate_data();
    void translate();
    void translateJsonLines();
    void translateOutputNotWritable();
    void helpAndConfig();
    void configHomeOption();
    void jobError_data();
    void jobError();
    void ocr_data();
    void ocr();
    void ocrBatchHidesFailedPicture();
    void ocrNotAPicture();
    void ctrlCCancels();
    void verboseRedacts();

private:
    // A document the storage has not seen yet: one it holds already is not uploaded again.
    QString documentPath();
    QString documentPath(const QByteArray& bytes);

    CloudEmulator m_cloud;
    QTemporaryDir m_work;
};

void TstTavi::initTestCase()
{
    QVERIFY(QFile::exists(taviProgram()));
    QVERIFY2(m_cloud.start(), qPrintable(m_cloud.errorString()));
    m_cloud.configureClientSettings();
    QVERIFY(m_work.isValid());
}

void TstTavi::cleanup()
{
    QVERIFY(m_cloud.setRules(QJsonArray()));
}

QString TstTavi::documentPath()
{
    return documentPath(kDocument + QUuid::createUuid().toByteArray() + '\n');
}

QString TstTavi::documentPath(const QByteArray& bytes)
{
    static int count = 0;
    const QString path = m_work.filePath(QStringLiteral("doc%1.txt").arg(++count));
    if (!writeFile(path, bytes)) {
        return QString();
    }
    return path;
}

void TstTavi::usageErrors_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("message");

    QTest::newRow("no command") << QStringList() << "no command";
    QTest::newRow("unknown command") << QStringList { "frobnicate" } << "unknown command";
    QTest::newRow("unknown option") << QStringList { "--bogus", "translate", "x" } << "bogus";
    QTest::newRow("translate without file") << QStringList { "translate" } << "needs one FILE";
    QTest::newRow("translate two files")
        << QStringList { "translate", "a", "b" } << "exactly one FILE";
    QTest::newRow("bad direction")
        << QStringList { "translate", "a", "--direction", "xy" } << "ec or ce";
    QTest::newRow("ocr option on translate")
        << QStringList { "translate", "a", "--merge" } << "belong to ocr";
    QTest::newRow("translate option on ocr")
        << QStringList { "ocr", "a.png", "--text" } << "belong to translate";
    QTest::newRow("ocr without picture") << QStringList { "ocr" } << "at least one PICTURE";
    QTest::newRow("two pictures, one output")
        << QStringList { "ocr", "a.png=same.txt", "b.png=same.txt" } << "same output";
    QTest::newRow("empty session")
        << QStringList { "--session", "", "translate", "a" } << "must not be empty";
    QTest::newRow("missing document")
        << QStringList { "translate", "no-such-file.docx" } << "no such file";
    QTest::newRow("missing picture")
        << QStringList { "ocr", "no-such-picture.png" } << "cannot read picture";
    QTest::newRow("output folder missing")
        << QStringList { "translate", "@doc", "-o", "no/such/folder/out.txt" } << "does not exist";
    QTest::newRow("empty document") << QStringList { "translate", "@empty" } << "is empty";
}

void TstTavi::usageErrors()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, message);
    for (QString& argument : arguments) {
        if (argument == QLatin1String("@doc")) {
            argument = documentPath();
        } else if (argument == QLatin1String("@empty")) {
            argument = documentPath(QByteArray());
        }
    }
    m_cloud.clearJournal();
    const TaviRun run = runTavi(arguments, m_work.path());
    QVERIFY2(run.finished, qPrintable(describe(run)));
    QCOMPARE(run.exitCode, 2);
    QVERIFY2(run.err.contains(message.toUtf8()), qPrintable(describe(run)));
    QVERIFY2(run.out.isEmpty(), qPrintable(describe(run)));
    // Nothing reached the cloud.
    QCOMPARE(m_cloud.journal().size(), 0);
}

void TstTavi::refusedStart_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("message");

    QTest::newRow("plug-in missing") << QStringList { "--plugin", "/no/such/libtaviplugin.so",
        "translate", "@doc" } << "does not exist";
    QTest::newRow("not a plug-in")
        << QStringList { "--plugin", "@doc", "translate", "@doc" } << "could not load plug-in";
    QTest::newRow("no settings") << QStringList { "--config-home", "@emptyconfig", "translate",
        "@doc" } << "refused to start";
}

void TstTavi::refusedStart()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, message);
    const QString doc = documentPath();
    QTemporaryDir emptyConfig;
    for (QString& argument : arguments) {
        if (argument == QLatin1String("@doc")) {
            argument = doc;
        } else if (argument == QLatin1String("@emptyconfig")) {
            argument = emptyConfig.path();
        }
    }
    const TaviRun run = runTavi(arguments, m_work.path());
    QVERIFY2(run.finished, qPrintable(describe(run)));
    QCOMPARE(run.exitCode, 3);
    QVERIFY2(run.err.contains(message.toUtf8()), qPrintable(describe(run)));
    QVERIFY(!QFile::exists(translationBeside(doc)));
}

void TstTavi::translate_data()
{
    QTest::addColumn<QStringList>("flags");
    QTest::addColumn<bool>("explicitOutput");
    QTest::addColumn<QString>("transtype");
    QTest::addColumn<bool>("withRecognisedText");

    QTest::newRow("ec picture document, default output") << QStringList() << false << "EC" << true;
    QTest::newRow("ce picture document, -o")
        << QStringList { "--direction", "ce" } << true << "CE" << true;
    QTest::newRow("ec text document") << QStringList { "--text" } << false << "EC" << false;
    QTest::newRow("ce text document, -o")
        << QStringList { "--direction", "CE", "--text" } << true << "CE" << false;
}

void TstTavi::translate()
{
    QFETCH(QStringList, flags);
    QFETCH(bool, explicitOutput);
    QFETCH(QString, transtype);
    QFETCH(bool, withRecognisedText);

    // Bytes that survive no accidental text conversion: a zero, high bytes, CR LF. The same
    // bytes in every row: the first row uploads them, the later ones find them stored.
    const QByteArray document = kDocument + QByteArray("\0\xff\xfe\r\n", 5) + "end";
    const QString doc = documentPath(document);
    QString output = translationBeside(doc);
    QStringList arguments { "translate", doc };
    if (explicitOutput) {
        output = m_work.filePath(QStringLiteral("chosen-%1.txt")
                                     .arg(QTest::currentDataTag())
                                     .replace(QLatin1Char(' '), QLatin1Char('-'))
                                     .remove(QLatin1Char(',')));
        arguments << "-o" << output;
    }
    arguments << flags;

    const TaviRun run = runTavi(arguments, m_work.path());
    QVERIFY2(run.finished, qPrintable(describe(run)));
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(readFile(output), CloudEmulator::expectedTranslation(document, transtype));
    const QString recognised = recognisedTextBeside(output);
    QCOMPARE(QFile::exists(recognised), withRecognisedText);
    if (withRecognisedText) {
        QCOMPARE(readFile(recognised), CloudEmulator::expectedRecognisedText(document));
        QVERIFY2(run.out.contains(recognised.toUtf8()), qPrintable(describe(run)));
    }
    QVERIFY2(run.out.contains(output.toUtf8()), qPrintable(describe(run)));
    // Not a terminal: plain progress lines, ending at 100.
    QVERIFY2(run.err.contains("progress 100%"), qPrintable(describe(run)));
}

void TstTavi::translateJsonLines()
{
    const QString doc = documentPath();
    const QString output = m_work.filePath(QStringLiteral("json-out.txt"));
    const TaviRun run = runTavi({ "--json", "translate", doc, "-o", output }, m_work.path());
    QVERIFY2(run.finished, qPrintable(describe(run)));
    QCOMPARE(run.exitCode, 0);

    const QList<QJsonObject> lines = jsonLines(run.out);
    QVERIFY2(lines.size() >= 3, qPrintable(describe(run)));
    QCOMPARE(lines.first().value("event").toString(), QStringLiteral("started"));
    QCOMPARE(lines.first().value("service").toString(), QStringLiteral("TaviService"));
    QList<int> progress;
    for (int i = 1; i < lines.size() - 1; ++i) {
        QVERIFY2(!lines.at(i).contains("unparsable"), qPrintable(describe(run)));
        QCOMPARE(lines.at(i).value("event").toString(), QStringLiteral("progress"));
        progress << lines.at(i).value("progress").toInt(-1);
    }
    // The service's own steps, then polling, then the download: 5 10 30 40 ... 80 ... 100.
    QVERIFY2(progress.size() >= 6, qPrintable(describe(run)));
    QCOMPARE(progress.mid(0, 4), (QList<int> { 5, 10, 30, 40 }));
    QVERIFY(progress.contains(80));
    QCOMPARE(progress.last(), 100);
    QVERIFY(std::is_sorted(progress.begin(), progress.end()));

    const QJsonObject last = lines.last();
    QCOMPARE(last.value("event").toString(), QStringLiteral("finished"));
    QCOMPARE(last.value("resultCode").toInt(-9), 0);
    QCOMPARE(last.value("transType").toInt(), 1);
    QCOMPARE(last.value("outputs").toObject().value("trans").toString(), output);
    QCOMPARE(
        last.value("outputs").toObject().value("ocr").toString(), recognisedTextBeside(output));
}

void TstTavi::translateOutputNotWritable()
{
    // A folder where the translation should go: the job succeeds, the write cannot.
    const QString doc = documentPath();
    const QString output = m_work.filePath(QStringLiteral("taken.txt"));
    QVERIFY(QDir().mkpath(output));
    const TaviRun run = runTavi({ "--json", "translate", doc, "-o", output }, m_work.path());
    QVERIFY2(run.finished, qPrintable(describe(run)));
    QCOMPARE(run.exitCode, 4);
    QVERIFY2(run.err.contains("the translation succeeded but could not write"),
        qPrintable(describe(run)));
    const QJsonObject last = jsonLines(run.out).last();
    QCOMPARE(last.value("event").toString(), QStringLiteral("outputError"));
    QCOMPARE(last.value("resultCode").toInt(-9), 0);
}

void TstTavi::helpAndConfig()
{
    const TaviRun help = runTavi({ "--help" }, m_work.path());
    QCOMPARE(help.exitCode, 0);
    // Every exit status is documented.
    for (const char* code : { "  0 ", "  1 ", "  2 ", "  3 ", "  4 ", "  130 " }) {
        QVERIFY2(help.out.contains(code), help.out.constData());
    }

    // config shows where the settings live and what the plug-in reads, never a secret.
    const TaviRun config = runTavi({ "config" }, m_work.path());
    QCOMPARE(config.exitCode, 0);
    const QString out = QString::fromUtf8(config.out);
    QVERIFY2(
        out.contains(QStringLiteral("taviservice/baseUrl = %1").arg(m_cloud.translateOrigin())),
        qPrintable(out));
    QVERIFY2(
        out.contains(QStringLiteral("taviservice/accessKeyId = %1").arg(m_cloud.accessKeyId())),
        qPrintable(out));
    QVERIFY2(out.contains(QStringLiteral("mavlite/plugins.ini")), qPrintable(out));
    QVERIFY2(
        out.contains(QStringLiteral("nivra/transferTimeoutMs = (unset, 60000)")), qPrintable(out));
    QVERIFY2(!out.contains(m_cloud.secretKey()), qPrintable(out));
    QVERIFY2(!out.contains(m_cloud.testSecretKey()), qPrintable(out));
    QVERIFY2(out.contains(QStringLiteral("taviservice/secretKey = (set, ")), qPrintable(out));
}

void TstTavi::configHomeOption()
{
    // The settings moved elsewhere, the environment pointing at an empty folder: only
    // --config-home finds them.
    QTemporaryDir moved;
    QTemporaryDir empty;
    const QDir from(qEnvironmentVariable("XDG_CONFIG_HOME") + QStringLiteral("/mavlite"));
    QVERIFY(QDir(moved.path()).mkpath(QStringLiteral("mavlite")));
    for (const char* name : { "plugins.ini", "common.ini" }) {
        QVERIFY(QFile::copy(from.filePath(QLatin1String(name)),
            moved.filePath(QStringLiteral("mavlite/") + QLatin1String(name))));
    }
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), empty.path());

    const QString doc = documentPath();
    const QString output = m_work.filePath(QStringLiteral("config-home.txt"));
    const TaviRun refused = runTavi({ "translate", doc, "-o", output }, m_work.path(), environment);
    QCOMPARE(refused.exitCode, 3);
    const TaviRun run = runTavi({ "--config-home", moved.path(), "translate", doc, "-o", output },
        m_work.path(), environment);
    QVERIFY2(run.finished, qPrintable(describe(run)));
    QCOMPARE(run.exitCode, 0);
    QVERIFY(QFile::exists(output));
}

void TstTavi::jobError_data()
{
    QTest::addColumn<QJsonObject>("rule");
    QTest::addColumn<int>("resultCode");
    QTest::addColumn<int>("httpStatus");
    QTest::addColumn<QString>("method");
    QTest::addColumn<QString>("pathPart");
    QTest::addColumn<QString>("words");

    QTest::newRow("commit answers 503") << QJsonObject { { "service", "translate" },
        { "endpoint", "commit" }, { "status", 503 }, { "body", "overloaded, come back later" } }
                                        << -1 << 503 << "POST"
                                        << "/ai_fulltext/commit"
                                        << "overloaded, come back later";
    QTest::newRow("token refused by the service")
        << QJsonObject { { "service", "translate" }, { "endpoint", "token" }, { "status", 200 },
               { "body", R"({"code":40101,"msg":"session expired"})" } }
        << 40101 << 200 << "GET"
        << "/api/v1/token"
        << "session expired";
    QTest::newRow("query reports err_code")
        << QJsonObject { { "service", "translate" }, { "endpoint", "query" }, { "errCode", 7 } }
        << 7 << 200 << "GET"
        << "/api/v1/query"
        << "code 7";
    QTest::newRow("storage refuses the upload")
        << QJsonObject { { "service", "storage" }, { "endpoint", "put" }, { "status", 403 },
               { "body", "<Error><Code>AccessDenied</Code></Error>" } }
        << 403 << 200 << QString() << QString() << "the storage refused the upload";
    QTest::newRow("query not JSON") << QJsonObject { { "service", "translate" },
        { "endpoint", "query" }, { "status", 200 }, { "body", "<html>proxy</html>" } }
                                    << -3 << 200 << "GET"
                                    << "/api/v1/query"
                                    << "not the JSON object expected";
}

void TstTavi::jobError()
{
    QFETCH(QJsonObject, rule);
    QFETCH(int, resultCode);
    QFETCH(int, httpStatus);
    QFETCH(QString, method);
    QFETCH(QString, pathPart);
    QFETCH(QString, words);

    QVERIFY(m_cloud.setRules(QJsonArray { rule }));
    const QString doc = documentPath();
    const QString output = m_work.filePath(QStringLiteral("failed-%1.txt").arg(resultCode));
    const TaviRun run = runTavi({ "--json", "translate", doc, "-o", output }, m_work.path());
    QVERIFY2(run.finished, qPrintable(describe(run)));
    QCOMPARE(run.exitCode, 1);
    QVERIFY(!QFile::exists(output));

    const QString err = QString::fromUtf8(run.err);
    QVERIFY2(err.contains(QStringLiteral("result code %1:").arg(resultCode)), qPrintable(err));
    QVERIFY2(err.contains(QStringLiteral("HTTP status %1").arg(httpStatus)), qPrintable(err));
    QVERIFY2(err.contains(words), qPrintable(err));
    if (method.isEmpty()) {
        QVERIFY2(err.contains(QStringLiteral("request: the upload to storage")), qPrintable(err));
    } else {
        QVERIFY2(err.contains(QStringLiteral("request: %1 ").arg(method)), qPrintable(err));
        QVERIFY2(err.contains(pathPart), qPrintable(err));
    }

    const QList<QJsonObject> lines = jsonLines(run.out);
    QVERIFY(!lines.isEmpty());
    const QJsonObject last = lines.last();
    QCOMPARE(last.value("event").toString(), QStringLiteral("error"));
    QCOMPARE(last.value("resultCode").toInt(), resultCode);
    QCOMPARE(last.value("httpStatus").toInt(), httpStatus);
    QCOMPARE(last.value("request").toObject().value("method").toString(), method);
    QCOMPARE(last.contains("request"), !method.isEmpty());
    QVERIFY(last.value("request").toObject().value("url").toString().contains(pathPart));
}

void TstTavi::ocr_data()
{
    QTest::addColumn<QStringList>("pictures"); // fixture names, "=NAME" for a chosen output
    QTest::addColumn<QStringList>("flags");
    QTest::addColumn<QStringList>("outputs");
    QTest::addColumn<QStringList>("texts"); // what each output holds, spaces simplified

    QTest::newRow("one picture, default output")
        << QStringList { "hello.png" } << QStringList() << QStringList { "hello.txt" }
        << QStringList { "HELLO TAVI 42" };
    QTest::newRow("batch of three, chosen outputs")
        << QStringList { "hello.png=a.txt", "twolines.png=b.txt", "sample.jpg=c.txt" }
        << QStringList { "--eg-type", "general" } << QStringList { "a.txt", "b.txt", "c.txt" }
        << QStringList { "HELLO TAVI 42", "FIRST LINE 17 SECOND LINE 28", "JPEG SAMPLE 2024" };
    QTest::newRow("merged lines") << QStringList { "twolines.png=merged.txt" }
                                  << QStringList { "--merge" } << QStringList { "merged.txt" }
                                  << QStringList { "FIRST LINE 17 SECOND LINE 28" };
}

void TstTavi::ocr()
{
    QFETCH(QStringList, pictures);
    QFETCH(QStringList, flags);
    QFETCH(QStringList, outputs);
    QFETCH(QStringList, texts);

    // Pictures are copied into a folder of their own, so default outputs land there.
    QTemporaryDir folder;
    QStringList arguments { "--json", "ocr" };
    for (const QString& picture : qAsConst(pictures)) {
        const QString name = picture.section(QLatin1Char('='), 0, 0);
        QVERIFY(QFile::copy(QDir(qEnvironmentVariable("TAVI_SOURCE_DIR"))
                                .filePath(QStringLiteral("tests/fixtures/pictures/") + name),
            folder.filePath(name)));
        const QString output = picture.section(QLatin1Char('='), 1);
        arguments << (output.isEmpty() ? name : name + QLatin1Char('=') + output);
    }
    arguments << flags;

    const TaviRun run = runTavi(arguments, folder.path());
    QVERIFY2(run.finished, qPrintable(describe(run)));
    QCOMPARE(run.exitCode, 0);
    for (int i = 0; i < outputs.size(); ++i) {
        const QString text = QString::fromUtf8(readFile(folder.filePath(outputs.at(i))));
        QVERIFY2(text.simplified().contains(texts.at(i)), qPrintable(text));
    }
    const QJsonObject last = jsonLines(run.out).last();
    QCOMPARE(last.value("event").toString(), QStringLiteral("finished"));
    // The final record carries the whole batch.
    QCOMPARE(last.value("pairs").toInt(), pictures.size());
    const QJsonArray reported = last.value("outputs").toArray();
    QCOMPARE(reported.size(), outputs.size());
    for (const QJsonValue& entry : reported) {
        QVERIFY(entry.toObject().value("written").toBool());
    }
}

void TstTavi::ocrBatchHidesFailedPicture()
{
    // The first picture's commit fails; the service goes on and reports only the second.
    QVERIFY(m_cloud.setRules(QJsonArray { QJsonObject { { "service", "picture" },
        { "endpoint", "commit" }, { "status", 500 }, { "body", "engine down" } } }));
    QTemporaryDir folder;
    const QString pictures = QDir(qEnvironmentVariable("TAVI_SOURCE_DIR"))
                                 .filePath(QStringLiteral("tests/fixtures/pictures/"));
    const QString first = folder.filePath(QStringLiteral("first.txt"));
    const QString second = folder.filePath(QStringLiteral("second.txt"));
    const TaviRun run
        = runTavi({ "ocr", pictures + "hello.png=" + first, pictures + "sample.jpg=" + second },
            folder.path());
    QVERIFY2(run.finished, qPrintable(describe(run)));
    QCOMPARE(run.exitCode, 1);
    QVERIFY(!QFile::exists(first));
    QVERIFY(QString::fromUtf8(readFile(second)).contains(QLatin1String("JPEG SAMPLE 2024")));
    QVERIFY2(run.err.contains("no text was written for: " + pictures.toUtf8() + "hello.png"),
        qPrintable(describe(run)));
}

void TstTavi::ocrNotAPicture()
{
    // Text where a picture should be: the recognition fails in the cloud, the last (only)
    // picture's record comes back through "onError".
    const QString notPicture = documentPath();
    const QString output = m_work.filePath(QStringLiteral("not-a-picture.out"));
    const TaviRun run = runTavi({ "--json", "ocr", notPicture + "=" + output }, m_work.path());
    QVERIFY2(run.finished, qPrintable(describe(run)));
    QCOMPARE(run.exitCode, 1);
    QVERIFY(!QFile::exists(output));
    QVERIFY2(run.err.contains("result code 20001: the cloud service reported code 20001"),
        qPrintable(describe(run)));
    // The request of the last step that recorded one (the recognition service keeps the
    // commit's through its polls).
    QVERIFY2(run.err.contains("request: POST https://"), qPrintable(describe(run)));
    const QJsonObject last = jsonLines(run.out).last();
    QCOMPARE(last.value("event").toString(), QStringLiteral("error"));
    QCOMPARE(last.value("resultCode").toInt(), 20001);
}

void TstTavi::ctrlCCancels()
{
    // Long pauses between queries: the job sits polling until the interrupt arrives.
    CloudEmulator::Options options;
    options.sleepTime = 60;
    options.steps = 5;
    CloudEmulator slowCloud(options);
    QVERIFY2(slowCloud.start(), qPrintable(slowCloud.errorString()));
    slowCloud.configureClientSettings();

    const QString doc = documentPath();
    const QString output = m_work.filePath(QStringLiteral("cancelled.txt"));
    QProcess process;
    process.setWorkingDirectory(m_work.path());
    process.start(taviProgram(), { "--json", "translate", doc, "-o", output });
    QVERIFY(process.waitForStarted(kRunTimeoutMs));

    QByteArray out;
    QTRY_VERIFY_WITH_TIMEOUT(
        (out += process.readAllStandardOutput(), out.contains(R"("progress":40)")), kRunTimeoutMs);
    QCOMPARE(::kill(pid_t(process.processId()), SIGINT), 0);
    QVERIFY(process.waitForFinished(kRunTimeoutMs));
    out += process.readAllStandardOutput();
    const QByteArray err = process.readAllStandardError();

    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 130);
    QVERIFY2(err.contains("cancelled"), err.constData());
    const QList<QJsonObject> lines = jsonLines(out);
    QCOMPARE(lines.last().value("event").toString(), QStringLiteral("cancelFinished"));
    QVERIFY(!QFile::exists(output));

    // The cancel went to the cloud before tavi exited.
    bool cancelSent = false;
    const QList<QJsonObject> journal = slowCloud.journal();
    for (const QJsonObject& entry : journal) {
        cancelSent = cancelSent || entry.value("path").toString().contains("/api/v1/cancel");
    }
    QVERIFY(cancelSent);

    m_cloud.configureClientSettings();
}

void TstTavi::verboseRedacts()
{
    const QString session = QStringLiteral("sid-verbose-3b1f9c");
    const QString doc = documentPath();
    const QString output = m_work.filePath(QStringLiteral("verbose.txt"));
    const TaviRun run = runTavi(
        { "--verbose", "--session", session, "translate", doc, "-o", output }, m_work.path());
    QVERIFY2(run.finished, qPrintable(describe(run)));
    QCOMPARE(run.exitCode, 0);
    const QString err = QString::fromUtf8(run.err);

    // Every step of the job shows up as an exchange with its status.
    for (const char* step :
        { "/api/v1/token", "/upload/link", "/ai_fulltext/commit", "/api/v1/query" }) {
        QVERIFY2(QRegularExpression(QStringLiteral("(GET|POST) \\S*%1\\S* -> 200")
                                        .arg(QRegularExpression::escape(QLatin1String(step))))
                     .match(err)
                     .hasMatch(),
            qPrintable(err));
    }
    QVERIFY2(err.contains(QStringLiteral("PUT ")), qPrintable(err));

    // No secret, session or signature text anywhere.
    for (const QString& secret : { m_cloud.secretKey(), m_cloud.testSecretKey(), session }) {
        QVERIFY2(!err.contains(secret), qPrintable(err));
        QVERIFY2(!run.out.contains(secret.toUtf8()), qPrintable(err));
    }
    const QStringList lines = err.split(QLatin1Char('\n'));
    for (const QString& line : lines) {
        // Header lines: the credentials' values never show.
        const QRegularExpressionMatch header
            = QRegularExpression(QStringLiteral("^\\s+(authorization|cookie|token):\\s*(.*)$"),
                QRegularExpression::CaseInsensitiveOption)
                  .match(line);
        if (header.hasMatch()) {
            QVERIFY2(!header.captured(2).contains(m_cloud.accessKeyId()), qPrintable(line));
            QVERIFY2(header.captured(2).contains(QLatin1String("redacted"), Qt::CaseInsensitive),
                qPrintable(line));
        }
        // URLs: query values masked, so a storage link's signature never shows.
        const QRegularExpressionMatch url
            = QRegularExpression(QStringLiteral("https?://\\S*\\?(\\S*)")).match(line);
        if (url.hasMatch()) {
            const QStringList items = url.captured(1).split(QLatin1Char('&'));
            for (const QString& item : items) {
                QVERIFY2(item.endsWith(QLatin1String("=***")), qPrintable(line));
            }
        }
    }
}

QTEST_GUILESS_MAIN(TstTavi)
#include "tst_tavi.moc"
