// tavi-cloud --write-settings and --detach as a user runs them: the built emulator and tavi in
// child processes, the settings folder inside the test's own temporary folder, and the plug-in
// reading the files through XDG_CONFIG_HOME.

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>

#include <QtTest>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// This limit applies to each single wait, so a test that waits several times can take longer than
// one minute in all.
const int kTimeoutMs = 60000;

// The test runner has to set TAVI_BIN_DIR. With it unset, the path is taken relative to the
// working directory and the child normally fails to start.
QString program(const char* name)
{
    return QDir(qEnvironmentVariable("TAVI_BIN_DIR")).filePath(QLatin1String(name));
}

QString sample(const char* name)
{
    return QDir(qEnvironmentVariable("TAVI_SOURCE_DIR"))
        .filePath(QStringLiteral("samples/") + name);
}

struct Run
{
    // The value -1 covers a child that did not start, ran out of time or crashed, so comparing
    // with 0 or 1 also rules those out.
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// Runs a program to its end and collects both output streams. An empty configHome leaves the
// caller's own XDG_CONFIG_HOME in force, so a test that reads settings has to pass its folder.
Run run(const QString& path, const QStringList& arguments, const QString& configHome = QString())
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    if (!configHome.isEmpty())
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), configHome);
    process.setProcessEnvironment(environment);
    process.start(path, arguments);
    Run result;
    // This is also false when the program could not be started. The result then keeps its
    // defaults, and whatever the child had printed is dropped. The second wait reaps the killed
    // child before QProcess is destroyed.
    if (!process.waitForFinished(kTimeoutMs)) {
        process.kill();
        process.waitForFinished();
        return result;
    }
    // After a crash exitCode() means nothing, so it is replaced by -1.
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    return result;
}

// Finds the first line with the prefix and parses the rest as JSON: TAVI-CLOUD READY {"pid": 12}
// gives an object whose pid is 12. No such line, or text that is not a JSON object, gives an empty
// object, which callers treat as not ready.
QJsonObject readyLine(const QByteArray& out)
{
    static const QByteArray prefix = QByteArrayLiteral("TAVI-CLOUD READY ");
    for (const QByteArray& line : out.split('\n')) {
        if (line.startsWith(prefix))
            return QJsonDocument::fromJson(line.mid(prefix.size())).object();
    }
    return QJsonObject();
}

// An emulator in the foreground, as a child of the test.
class Cloud
{
public:
    // A failed QVERIFY or QCOMPARE returns from the test function at once, so stopping here keeps
    // a failed test from leaving its emulator running.
    ~Cloud() { stop(); }

    // The ready line's members; empty when it did not start (errors() says why).
    QJsonObject start(const QStringList& arguments)
    {
        m_process.start(program("tavi-cloud"), arguments);
        QByteArray out;
        // Output can arrive in pieces, so it is gathered until a newline shows that a whole line
        // is there. The ready line has to be complete by the first newline seen, since the loop
        // does not read on after it.
        while (m_process.waitForReadyRead(kTimeoutMs)) {
            out += m_process.readAllStandardOutput();
            if (out.contains('\n'))
                return readyLine(out);
        }
        // Reached when the emulator ended or stayed silent too long. Waiting for its end lets
        // errors() return the full message; after a silent minute this adds up to another one.
        m_process.waitForFinished(kTimeoutMs);
        return QJsonObject();
    }
    QByteArray errors() { return m_process.readAllStandardError(); }
    // Asks for a clean end with SIGTERM and kills only after the time limit. Calling it again is
    // harmless: a finished process is not signalled, so the destructor may follow an explicit
    // stop().
    int stop()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.terminate();
            if (!m_process.waitForFinished(kTimeoutMs))
                m_process.kill();
        }
        m_process.waitForFinished();
        return m_process.exitCode();
    }

private:
    QProcess m_process;
};

// A translation through the settings in configHome; the result is the emulator's made one.
void translates(const QString& configHome, const QString& outputDir)
{
    // The output goes to a folder the caller names, apart from the settings.
    const QString output = QDir(outputDir).filePath(QStringLiteral("letter.zh.txt"));
    const Run translation = run(program("tavi"),
        { QStringLiteral("translate"), sample("letter.txt"), QStringLiteral("--text"),
            QStringLiteral("-o"), output },
        configHome);
    // The QVERIFY macros return from this helper only. A failure marks the running test as failed,
    // but the caller carries on with its next line.
    QVERIFY2(translation.exitCode == 0, translation.err.constData());
    QFile result(output);
    QVERIFY(result.open(QIODevice::ReadOnly));
    QVERIFY(result.readAll().startsWith("[tavi-cloud EC]\ndEAR COLLEAGUES"));
}

// The marker text keeps a missing file apart from an empty one, which matters where a test expects
// a file to stay empty.
QByteArray contentOf(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(unreadable)");
}

// Lower case is refused: with length 2, "0A" passes and "0a" does not.
bool isUpperHex(const QString& text, int length)
{
    static const QRegularExpression hex(QStringLiteral("^[0-9A-F]+$"));
    return text.size() == length && hex.match(text).hasMatch();
}

// These are members without the outer braces, so a row can join them with a comma before the test
// wraps them in one object. The two pairs differ in every part, so using the wrong one shows.
const QString kProduction = QStringLiteral(
    R"("production": {"accessKeyId": "0123456789ABCDEF", "secretKey": "0123456789ABCDEF0123456789ABCDEF"})");
const QString kTest = QStringLiteral(
    R"("test": {"accessKeyId": "FEDCBA9876543210", "secretKey": "FEDCBA9876543210FEDCBA9876543210"})");

} // namespace

// Qt Test runs each private slot as a test and calls the slot of the same name ending in _data
// first to fill its rows, so the two names must be changed together. Each test makes its own
// temporary folder and depends on no other.
class TestWriteSettings : public QObject
{
    Q_OBJECT

private slots:
    void writesSettingsTheClientUses_data();
    void writesSettingsTheClientUses();
    void refusesSettingsItDidNotWrite_data();
    void refusesSettingsItDidNotWrite();
    void restartRewritesItsOwnSettings();
    void detachReturnsOnceReady();
    void detachReportsAFailedStart();
};

void TestWriteSettings::writesSettingsTheClientUses_data()
{
    // Column names and types must match the QFETCH lines of the test. An empty config means that
    // no --config file is passed.
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QString>("config");
    QTest::addColumn<bool>("signsWithTestPair");

    QTest::newRow("new random pairs") << "settings" << QString() << false;
    // With both pairs in the file, the production pair is the one expected in use.
    QTest::newRow("the file's production pair")
        << "settings" << kProduction + ", " + kTest << false;
    QTest::newRow("the file's only pair, a test pair") << "settings" << kTest << true;
    // QSettings would read an unquoted comma as a list and a semicolon as a comment.
    QTest::newRow("blanks, a comma and a semicolon in the folder")
        << "my settings, v1; new" << QString() << false;
    QTest::newRow("non-ASCII folder")
        << QStringLiteral("r\u00e9glages \u00fc") << QString() << false;
}

void TestWriteSettings::writesSettingsTheClientUses()
{
    QFETCH(QString, folder);
    QFETCH(QString, config);
    QFETCH(bool, signsWithTestPair);

    QTemporaryDir work;
    QVERIFY(work.isValid());
    // The folder does not exist yet; the emulator has to create it.
    const QString home = work.filePath(folder);
    QStringList arguments { QStringLiteral("--write-settings"), home };
    if (!config.isEmpty()) {
        QFile file(work.filePath(QStringLiteral("tavi-cloud.json")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QStringLiteral("{%1}").arg(config).toUtf8());
        // Closing writes the buffered text out, so the emulator reads a complete file.
        file.close();
        arguments << QStringLiteral("--config") << file.fileName();
    }
    Cloud cloud;
    const QJsonObject ready = cloud.start(arguments);
    QVERIFY2(!ready.isEmpty(), cloud.errors().constData());
    QCOMPARE(ready.value(QStringLiteral("configHome")).toString(), home);

    const QString pluginsFile = home + QStringLiteral("/mavlite/plugins.ini");
    // The refusal rows further down use files without this first line.
    QVERIFY(contentOf(pluginsFile).startsWith("; Written by tavi-cloud --write-settings"));
    // It holds the secrets.
    struct stat status;
    QCOMPARE(::stat(QFile::encodeName(pluginsFile).constData(), &status), 0);
    // The mask drops the file type bits but keeps the set-id and sticky bits, so the mode must be
    // exactly read and write for the owner.
    QCOMPARE(status.st_mode & 07777, mode_t(0600));
    QSettings plugins(pluginsFile, QSettings::IniFormat);
    plugins.beginGroup(QStringLiteral("taviservice"));
    QCOMPARE(plugins.value(QStringLiteral("baseUrl")).toString(),
        ready.value(QStringLiteral("translate")).toString());
    QCOMPARE(plugins.value(QStringLiteral("pictureBaseUrl")).toString(),
        ready.value(QStringLiteral("picture")).toString());
    // A key that is absent reads as false too.
    QCOMPARE(plugins.value(QStringLiteral("isTransTest")).toBool(), signsWithTestPair);
    const QString id
        = plugins.value(QLatin1String(signsWithTestPair ? "testAccessKeyId" : "accessKeyId"))
              .toString();
    const QString secret
        = plugins.value(QLatin1String(signsWithTestPair ? "testSecretKey" : "secretKey"))
              .toString();
    // Random pairs cannot be known beforehand, so only their form is checked: 16 and 32 upper-case
    // hex digits.
    if (config.isEmpty()) {
        QVERIFY2(isUpperHex(id, 16) && isUpperHex(secret, 32), qPrintable(id + ' ' + secret));
    } else {
        QCOMPARE(
            id, QString::fromLatin1(signsWithTestPair ? "FEDCBA9876543210" : "0123456789ABCDEF"));
        QCOMPARE(secret,
            QString::fromLatin1(signsWithTestPair ? "FEDCBA9876543210FEDCBA9876543210"
                                                  : "0123456789ABCDEF0123456789ABCDEF"));
    }

    QSettings common(home + QStringLiteral("/mavlite/common.ini"), QSettings::IniFormat);
    const QString ca = common.value(QStringLiteral("nivra/caCertificates")).toString();
    // If the comma in a folder name split the value into a list, toString() would give an empty
    // string and fail here.
    QCOMPARE(ca, home + QStringLiteral("/tavi-cloud/ca.pem"));
    QCOMPARE(contentOf(ca), contentOf(ready.value(QStringLiteral("caCertificate")).toString()));

    // The failure message shows standard output, not standard error, for this command.
    const Run check
        = run(program("tavi"), { QStringLiteral("config"), QStringLiteral("--check") }, home);
    QVERIFY2(check.exitCode == 0, check.out.constData());
    translates(home, work.path());
}

void TestWriteSettings::refusesSettingsItDidNotWrite_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QByteArray>("content");

    QTest::newRow("the user's plugins.ini")
        << "plugins.ini" << QByteArray("[taviservice]\nbaseUrl=https://translate.example\n");
    QTest::newRow("the user's common.ini")
        << "common.ini" << QByteArray("[nivra]\nmaxReplyBytes=9\n");
    // A file with nothing in it to lose must be refused as well.
    QTest::newRow("an empty file") << "plugins.ini" << QByteArray();
    QTest::newRow("a comment of the user's own")
        << "common.ini" << QByteArray("; mine\n[nivra]\ntransferTimeoutMs=5\n");
}

void TestWriteSettings::refusesSettingsItDidNotWrite()
{
    QFETCH(QString, file);
    QFETCH(QByteArray, content);

    QTemporaryDir home;
    QVERIFY(home.isValid());
    QVERIFY(QDir(home.path()).mkpath(QStringLiteral("mavlite")));
    const QString path = home.filePath(QStringLiteral("mavlite/") + file);
    {
        // The inner block closes the file, so its bytes are on disk before the emulator looks at
        // it.
        QFile own(path);
        QVERIFY(own.open(QIODevice::WriteOnly));
        own.write(content);
    }
    // A refusal has to end the process by itself. If the emulator started after all, run() would
    // time out and return -1.
    const Run refused
        = run(program("tavi-cloud"), { QStringLiteral("--write-settings"), home.path() });
    QCOMPARE(refused.exitCode, 1);
    QVERIFY(readyLine(refused.out).isEmpty());
    QVERIFY2(refused.err.contains(path.toUtf8() + " exists and was not written by tavi-cloud"),
        refused.err.constData());
    QCOMPARE(contentOf(path), content);
    // The other settings file must be missing too: in a common.ini row, a plugins.ini written
    // before the refusal would fail here.
    QCOMPARE(QDir(home.filePath(QStringLiteral("mavlite"))).entryList(QDir::Files),
        QStringList { file });
    QVERIFY(!QFileInfo::exists(home.filePath(QStringLiteral("tavi-cloud"))));
}

void TestWriteSettings::restartRewritesItsOwnSettings()
{
    QTemporaryDir work;
    QVERIFY(work.isValid());
    const QString home = work.filePath(QStringLiteral("settings"));
    const QString pidFile = home + QStringLiteral("/tavi-cloud/pid");
    const QStringList arguments { QStringLiteral("--write-settings"), home };
    QString firstKey;
    {
        Cloud first;
        const QJsonObject ready = first.start(arguments);
        QVERIFY2(!ready.isEmpty(), first.errors().constData());
        QCOMPARE(contentOf(pidFile).trimmed(),
            QByteArray::number(ready.value(QStringLiteral("pid")).toVariant().toLongLong()));
        // The key is read now because the second start replaces the file.
        firstKey = QSettings(home + "/mavlite/plugins.ini", QSettings::IniFormat)
                       .value(QStringLiteral("taviservice/accessKeyId"))
                       .toString();
        // Stopped explicitly to check the exit code, which the destructor ignores.
        QCOMPARE(first.stop(), 0);
    }
    // The run's state is gone; what the settings name outlives it.
    QVERIFY(!QFileInfo::exists(pidFile));
    QVERIFY(QFileInfo::exists(home + QStringLiteral("/tavi-cloud/ca.pem")));
    // The check has to pass with no emulator running, on the files alone.
    const Run check
        = run(program("tavi"), { QStringLiteral("config"), QStringLiteral("--check") }, home);
    QVERIFY2(check.exitCode == 0, check.out.constData());

    Cloud second;
    const QJsonObject ready = second.start(arguments);
    QVERIFY2(!ready.isEmpty(), second.errors().constData());
    QSettings plugins(home + "/mavlite/plugins.ini", QSettings::IniFormat);
    // The second run may listen on another port, so the old address must have been replaced.
    QCOMPARE(plugins.value(QStringLiteral("taviservice/baseUrl")).toString(),
        ready.value(QStringLiteral("translate")).toString());
    // Each start without --config makes a new random pair; the same key would mean that the old
    // file was kept.
    QVERIFY(plugins.value(QStringLiteral("taviservice/accessKeyId")).toString() != firstKey);
    translates(home, work.path());
}

void TestWriteSettings::detachReturnsOnceReady()
{
    QTemporaryDir work;
    QVERIFY(work.isValid());
    const QString home = work.filePath(QStringLiteral("settings"));
    // run() returns when the launching process ends, while the emulator lives on under the pid in
    // the ready line.
    const Run detached = run(program("tavi-cloud"),
        { QStringLiteral("--write-settings"), home, QStringLiteral("--detach") });
    QVERIFY2(detached.exitCode == 0, detached.err.constData());
    const QJsonObject ready = readyLine(detached.out);
    QVERIFY2(!ready.isEmpty(), detached.out.constData());
    QCOMPARE(detached.out.count('\n'), 1);

    const QString pidFile = home + QStringLiteral("/tavi-cloud/pid");
    const pid_t pid = pid_t(contentOf(pidFile).trimmed().toLongLong());
    // This comes before the guard on purpose: an unreadable pid file gives 0, and kill() with pid
    // 0 signals the test's own process group.
    QCOMPARE(qint64(pid), ready.value(QStringLiteral("pid")).toVariant().toLongLong());
    // The detached emulator is not a child of any QProcess here, so without the guard a failed
    // check would leave it running.
    auto stop = qScopeGuard([pid] { ::kill(pid, SIGTERM); });
    // Signal 0 sends nothing; it only tells whether the process exists.
    QCOMPARE(::kill(pid, 0), 0);
    // A session of its own, and none of the caller's output left open: a caller reading its
    // output to the end is not held up by it.
    QCOMPARE(getsid(pid), pid);
    const QString log = home + QStringLiteral("/tavi-cloud/log");
    // On Linux these links name the files open as standard output and standard error.
    for (const char* fd : { "1", "2" }) {
        const QString target = QFile::symLinkTarget(
            QStringLiteral("/proc/%1/fd/%2").arg(pid).arg(QLatin1String(fd)));
        QCOMPARE(target, log);
    }

    translates(home, work.path());
    QCOMPARE(::kill(pid, SIGTERM), 0);
    // Dismissed once the signal is sent, so that the guard does not signal a pid that may by then
    // belong to another process. The end is polled for below, as there is no QProcess to wait on.
    stop.dismiss();
    // The pid file goes at the very end of a clean stop.
    QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(pidFile), kTimeoutMs);
}

void TestWriteSettings::detachReportsAFailedStart()
{
    QTemporaryDir work;
    QVERIFY(work.isValid());
    Cloud holder;
    const QJsonObject held = holder.start(
        { QStringLiteral("--write-settings"), work.filePath(QStringLiteral("holder")) });
    QVERIFY2(!held.isEmpty(), holder.errors().constData());
    // Takes what follows the last colon: an address ending in :4433 gives 4433.
    const QString port = held.value(QStringLiteral("translate")).toString().section(':', -1);

    // A folder apart from the holder's makes the occupied port the only conflict.
    const QString home = work.filePath(QStringLiteral("settings"));
    const Run failed = run(program("tavi-cloud"),
        { QStringLiteral("--write-settings"), home, QStringLiteral("--detach"),
            QStringLiteral("--translate-port"), port });
    // The caller must learn of the failure from the exit code and its own standard error, even
    // though a detached emulator writes to a log.
    QCOMPARE(failed.exitCode, 1);
    QVERIFY(readyLine(failed.out).isEmpty());
    QVERIFY2(failed.err.contains("cannot listen on 127.0.0.1 port " + port.toUtf8()),
        failed.err.constData());
    QVERIFY(!QFileInfo::exists(home + QStringLiteral("/tavi-cloud/pid")));
    // Settings left behind here would point the client at an emulator that never started.
    QVERIFY(!QFileInfo::exists(home + QStringLiteral("/mavlite/plugins.ini")));
}

// The guiless main needs no display. The moc file is included because the Q_OBJECT class is
// defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestWriteSettings)
#include "tst_writesettings.moc"
