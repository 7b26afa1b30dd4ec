// The settings a request reads, kept between requests: every way a settings file changes
// between two requests shows at the second one on the wire, the values are those QSettings
// reads from the same file, and services on several threads share them safely.

#include "fixtures/testserver.h"
#include "request/krequesttavimanager.h"
#include "request/requestsettings.h"

#include <kcommonsettings.h>
#include <kpluginssettings.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// Limit in milliseconds handed to waitForRequests, so a request that does not arrive fails the
// test instead of hanging it.
const int kWaitMs = 30000;

// One way a settings file can change between two requests. The switch in
// changeTakesEffectAtNextRequest carries it out; the two KeepTimes values also turn on the checks
// of what QSettings itself still returns.
enum Change {
    InPlace, // the same bytes overwritten, no truncation: same inode, same size
    InPlaceKeepTimes, // the same, then the old times put back, as a copy that keeps times does
    Rename, // a new file renamed over the old one
    RenameKeepTimes, // the same, with the old file's times and size
    Remove,
    Create, // the first request found no file
    OtherConfigHome, // XDG_CONFIG_HOME names another folder
};

// Creates the file or cuts an existing one to nothing, and reports a failed open or a short write
// as false. The QFile goes out of scope on return, which closes it, so a caller can rename the
// file or set its times straight away.
bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate)
        && file.write(bytes) == bytes.size();
}

struct stat statOf(const QString& path)
{
    // The braces zero the struct, so a path that does not exist gives zeros rather than stray
    // memory. That happens in the Create row, where the result is then not used.
    struct stat info
    {
    };
    ::stat(QFile::encodeName(path).constData(), &info);
    return info;
}

// Puts the access and modification times of `from` (taken before the change) on the file.
bool keepTimes(const QString& path, const struct stat& from)
{
    // utimensat takes the access time first and the modification time second, both with
    // nanoseconds, so the later comparison of tv_nsec can be exact.
    const timespec times[2] = { from.st_atim, from.st_mtim };
    return ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0) == 0;
}

// The access key id the Authorization header was signed for ("RAVU:<id>:<signature>").
QByteArray keyIdOf(const RecordedRequest& request)
{
    // A header with no colon gives an empty id, because value(1) returns a default for an index
    // that is out of range. "RAVU:K:sig" gives "K".
    return request.header("Authorization").split(':').value(1);
}

// A whole plugins file in which just the base URL and the key id vary. Two ids of equal length
// with the same origin therefore give texts of equal size, which the rows that keep the size rely
// on.
QByteArray pluginsText(const QString& origin, const QByteArray& keyId)
{
    return "[taviservice]\nbaseUrl=" + origin.toUtf8() + "\naccessKeyId=" + keyId
        + "\nsecretKey=00112233445566778899AABBCCDDEEFF\n";
}

} // namespace

// Needed for Change to be a column type in addColumn and QFETCH. The macro has to stand at global
// scope, after the enum.
Q_DECLARE_METATYPE(Change)

class TestRequestSettings : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void changeTakesEffectAtNextRequest_data();
    void changeTakesEffectAtNextRequest();
    void baseUrlTakesEffectAtNextRequest();
    void valuesAreThoseQSettingsReads_data();
    void valuesAreThoseQSettingsReads();
    void threadsShareTheSettings();

private:
    // Goes by m_home and not by the environment, so after XDG_CONFIG_HOME is switched to
    // m_otherHome it still names the file in the first folder. It needs newConfigHome() to have
    // run.
    QString iniPath(const QString& app) const
    {
        return m_home->path() + QStringLiteral("/mavlite/") + app + QStringLiteral(".ini");
    }
    // A fresh configuration folder of the suite's own, so that no row sees what another read.
    void newConfigHome();
    // Sends a token request; its head is at the server once this returns true.
    bool sendRequest(KRequestTaviManager& manager);

    // Started once for the whole suite and emptied by init(), so the request counts in a test
    // start from zero.
    TestServer m_server;
    // XDG_CONFIG_HOME as it was at the start: the parent of the temporary folders, and the value
    // cleanup() puts back.
    QByteArray m_suiteHome;
    std::unique_ptr<QTemporaryDir> m_home;
    // Set in the OtherConfigHome row alone. It is a member so that the folder outlives the switch
    // case that makes it and is still there for the second request.
    std::unique_ptr<QTemporaryDir> m_otherHome;
};

void TestRequestSettings::initTestCase()
{
    m_suiteHome = qgetenv("XDG_CONFIG_HOME");
    // With an empty value the folder template in newConfigHome() would become "/home-XXXXXX", at
    // the root of the file system.
    QVERIFY2(!m_suiteHome.isEmpty(), "the test runs with its own XDG_CONFIG_HOME");
    // QTemporaryDir creates just the last part of its path, so the parent has to exist first.
    QVERIFY(QDir().mkpath(QFile::decodeName(m_suiteHome)));
    m_server.setHandler([](const RecordedRequest&) {
        return ScriptedReply::json("{\"code\":0,\"data\":{\"token\":\"T\"}}");
    });
    QVERIFY(m_server.start());
}

void TestRequestSettings::init()
{
    newConfigHome();
    m_server.clear();
}

void TestRequestSettings::cleanup()
{
    // The variable is put back before the folders are deleted, so it does not go on naming a
    // folder that is gone.
    qputenv("XDG_CONFIG_HOME", m_suiteHome);
    m_otherHome.reset();
    m_home.reset();
}

void TestRequestSettings::newConfigHome()
{
    // The X's are replaced with random characters, so each call gets a path of its own and nothing
    // kept by path from an earlier row can match.
    m_home = std::make_unique<QTemporaryDir>(
        QFile::decodeName(m_suiteHome) + QStringLiteral("/home-XXXXXX"));
    QVERIFY(m_home->isValid());
    QVERIFY(QDir().mkpath(m_home->path() + QStringLiteral("/mavlite")));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_home->path()));
}

bool TestRequestSettings::sendRequest(KRequestTaviManager& manager)
{
    // Counted before sending, so the wait is for one more request than the server already had: 0
    // before means waiting for 1, and on the second call 1 means waiting for 2. An invalid token
    // returns false without waiting.
    const int before = m_server.requestCount();
    return manager.getToken().isValid() && m_server.waitForRequests(before + 1, kWaitMs);
}

void TestRequestSettings::changeTakesEffectAtNextRequest_data()
{
    QTest::addColumn<QString>("app"); // the file that changes
    QTest::addColumn<Change>("change");
    QTest::addColumn<QByteArray>("before"); // what the first request carries
    QTest::addColumn<QByteArray>("after"); // and the second

    // Key ids and channels of the same length, so the rewrites keep the file's size.
    const QByteArray idA = "A1B2C3D4E5F60718";
    const QByteArray idB = "F0E1D2C3B4A59687";
    QTest::newRow("plugins, in place, same size") << "plugins" << InPlace << idA << idB;
    // QSettings itself parses such a file again only when its size or time stamp changed, so
    // a fresh settings object keeps giving the old values: the row checks that too.
    QTest::newRow("plugins, in place, same size and times")
        << "plugins" << InPlaceKeepTimes << idA << idB;
    QTest::newRow("plugins, renamed over") << "plugins" << Rename << idA << idB;
    QTest::newRow("plugins, renamed over, same size and times")
        << "plugins" << RenameKeepTimes << idA << idB;
    // Here the first file stays as it was and the path to it changes, so noticing changes to a
    // known file is not enough.
    QTest::newRow("plugins, other config home") << "plugins" << OtherConfigHome << idA << idB;
    QTest::newRow("common, in place, same size")
        << "common" << InPlace << QByteArray("10123.20240305") << QByteArray("20456.20250101");
    QTest::newRow("common, in place, same size and times")
        << "common" << InPlaceKeepTimes << QByteArray("10123.20240305")
        << QByteArray("20456.20250101");
    QTest::newRow("common, renamed over, same size and times")
        << "common" << RenameKeepTimes << QByteArray("10123.20240305")
        << QByteArray("20456.20250101");
    // With no file the channel on the wire is expected to be this row of zeros. The next row goes
    // the opposite way, from the zeros to a real channel.
    QTest::newRow("common, removed")
        << "common" << Remove << QByteArray("10123.20240305") << QByteArray("00000.00000000");
    QTest::newRow("common, created")
        << "common" << Create << QByteArray("00000.00000000") << QByteArray("10123.20240305");
    QTest::newRow("common, other config home")
        << "common" << OtherConfigHome << QByteArray("10123.20240305")
        << QByteArray("20456.20250101");
}

// Writes the starting file, sends a request, makes the change, sends a second request through the
// same manager and compares what the two carried. The key id in Authorization shows the plugins
// file, the Client-Chan header the common one.
void TestRequestSettings::changeTakesEffectAtNextRequest()
{
    QFETCH(QString, app);
    QFETCH(Change, change);
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, after);
    const bool plugins = app == QLatin1String("plugins");
    const QString origin = m_server.origin();
    const auto text = [&](const QByteArray& value) {
        // DistSrc stands before any section, where QSettings finds it as a plain top-level key.
        return plugins ? pluginsText(origin, value) : QByteArray("DistSrc=" + value + "\n");
    };
    const QString path = iniPath(app);
    if (!plugins) {
        // The plugins file is needed even when the common one is under test, since it holds the
        // base URL that leads the requests to m_server.
        QVERIFY(writeFile(iniPath(QStringLiteral("plugins")), pluginsText(origin, "K")));
    }
    if (change != Create) {
        QVERIFY(writeFile(path, text(before)));
    }
    // What QSettings has of the file, for the rows where it keeps its old parse.
    const auto qtValue = [&] {
        // A new settings object is built at each call, so an old value it returns comes from what
        // QSettings keeps between objects, not from the object itself.
        if (plugins) {
            return KPluginsSettings()
                .value(QStringLiteral("taviservice/accessKeyId"))
                .toByteArray();
        }
        return KCommonSettings().value(QStringLiteral("DistSrc")).toByteArray();
    };
    const bool keepsTimes = change == InPlaceKeepTimes || change == RenameKeepTimes;

    // One manager serves both requests, so whatever it holds from the first is still there at the
    // second.
    KRequestTaviManager manager(nullptr);
    manager.setCallerId(QStringLiteral("caller"));
    manager.setCallerTag(QStringLiteral("tag"));
    manager.setSessionId(QStringLiteral("session"));
    QVERIFY(sendRequest(manager));
    if (keepsTimes) {
        // This read also makes QSettings parse the old file now. Without it the check after the
        // change could meet a first parse and would prove nothing about a kept one.
        QCOMPARE(qtValue(), before);
    }

    // Has to be taken before the change, as the KeepTimes rows put these times back and compare
    // against them.
    const struct stat old = statOf(path);
    switch (change) {
    case InPlace:
    case InPlaceKeepTimes: {
        QFile file(path);
        // ReadWrite leaves the old contents in place, where WriteOnly alone would truncate. The
        // new text is as long as the old, so writing from the start leaves no old bytes at the
        // end.
        QVERIFY(file.open(QIODevice::ReadWrite));
        QCOMPARE(file.write(text(after)), qint64(text(after).size()));
        // Closing flushes the data before keepTimes() runs further down; a later write would move
        // the modification time again.
        file.close();
        break;
    }
    case Rename:
    case RenameKeepTimes: {
        const QString fresh = path + QStringLiteral(".new");
        QVERIFY(writeFile(fresh, text(after)));
        if (change == RenameKeepTimes) {
            // The times are set on the new file before the rename, which does not alter its
            // modification time, so the path goes from the old file to the new one with no moment
            // at which it shows a newer time.
            QVERIFY(keepTimes(fresh, old));
        }
        // The system call replaces an existing target in one step, whereas QFile::rename refuses
        // to overwrite.
        QCOMPARE(
            ::rename(QFile::encodeName(fresh).constData(), QFile::encodeName(path).constData()), 0);
        break;
    }
    case Remove:
        QVERIFY(QFile::remove(path));
        break;
    case Create:
        QVERIFY(writeFile(path, text(after)));
        break;
    case OtherConfigHome: {
        m_otherHome = std::make_unique<QTemporaryDir>(
            QFile::decodeName(m_suiteHome) + QStringLiteral("/home-XXXXXX"));
        QVERIFY(QDir().mkpath(m_otherHome->path() + QStringLiteral("/mavlite")));
        const QString other = m_otherHome->path() + QStringLiteral("/mavlite/");
        // Carries the base URL over to the new folder. When the plugins file is itself the one
        // that changes, the next line overwrites this copy.
        QVERIFY(QFile::copy(iniPath(QStringLiteral("plugins")), other + "plugins.ini"));
        QVERIFY(writeFile(other + app + QStringLiteral(".ini"), text(after)));
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_otherHome->path()));
        break;
    }
    }
    if (change == InPlaceKeepTimes) {
        QVERIFY(keepTimes(path, old));
    }
    // Makes sure the row tests what its name says: if the size or the time stamp had moved,
    // QSettings would have noticed too and the case would be an easier one.
    if (keepsTimes) {
        const struct stat now = statOf(path);
        QCOMPARE(now.st_size, old.st_size);
        QCOMPARE(now.st_mtim.tv_sec, old.st_mtim.tv_sec);
        QCOMPARE(now.st_mtim.tv_nsec, old.st_mtim.tv_nsec);
        QVERIFY2(qtValue() == before,
            "QSettings now reads a rewrite of the same size and times: the memory file in "
            "requestsettings.cpp may no longer be needed");
    }
    QVERIFY(sendRequest(manager));

    const QList<RecordedRequest> requests = m_server.requests();
    // Exactly two, so an extra request, such as a retry, would fail here instead of shifting what
    // at(1) refers to.
    QCOMPARE(requests.size(), 2);
    if (plugins) {
        QCOMPARE(keyIdOf(requests.at(0)), before);
        QCOMPARE(keyIdOf(requests.at(1)), after);
    } else {
        QCOMPARE(requests.at(0).header("Client-Chan"), before);
        QCOMPARE(requests.at(1).header("Client-Chan"), after);
    }
}

// The key id stays "K" throughout, so the base URL is the one setting that differs between the
// three requests.
void TestRequestSettings::baseUrlTakesEffectAtNextRequest()
{
    // The manager keeps each service address as read, by base URL: a new base URL sends the
    // next request to the new server, and going back sends it to the first again.
    TestServer other;
    other.setHandler([](const RecordedRequest&) {
        return ScriptedReply::json("{\"code\":0,\"data\":{\"token\":\"T\"}}");
    });
    QVERIFY(other.start());
    const QString path = iniPath(QStringLiteral("plugins"));
    const auto renameOver = [&path](const QByteArray& text) {
        const QString fresh = path + QStringLiteral(".new");
        return writeFile(fresh, text)
            && ::rename(QFile::encodeName(fresh).constData(), QFile::encodeName(path).constData())
            == 0;
    };
    QVERIFY(writeFile(path, pluginsText(m_server.origin(), "K")));
    KRequestTaviManager manager(nullptr);
    manager.setCallerId(QStringLiteral("caller"));
    manager.setCallerTag(QStringLiteral("tag"));
    manager.setSessionId(QStringLiteral("session"));
    QVERIFY(sendRequest(manager));

    QVERIFY(renameOver(pluginsText(other.origin(), "K")));
    // sendRequest() counts requests at m_server, so it cannot be used for the one that should
    // reach the other server; the wait is made on that server directly.
    QVERIFY(manager.getToken().isValid());
    QVERIFY(other.waitForRequests(1, kWaitMs));

    QVERIFY(renameOver(pluginsText(m_server.origin(), "K")));
    QVERIFY(sendRequest(manager));
    // The first and third requests came here and the second went to the other server, which makes
    // 2 and 1.
    QCOMPARE(m_server.requestCount(), 2);
    QCOMPARE(other.requestCount(), 1);
    QCOMPARE(other.requests().first().path, QByteArray("/api/v1/token"));
}

void TestRequestSettings::valuesAreThoseQSettingsReads_data()
{
    QTest::addColumn<QByteArray>("plugins");
    QTest::addColumn<QByteArray>("common");

    // A null array means the file is not written at all; the next row's "" is empty but not null,
    // so there a file of zero bytes is created. The test tells the two apart with isNull().
    QTest::newRow("no files") << QByteArray() << QByteArray();
    QTest::newRow("empty files") << QByteArray("") << QByteArray("");
    QTest::newRow("plain") << QByteArray("[taviservice]\nbaseUrl=https://a.example\n"
                                         "pictureBaseUrl=https://p.example\naccessKeyId=ID\n"
                                         "secretKey=SECRET\ntestAccessKeyId=TID\n"
                                         "testSecretKey=TSECRET\n")
                           << QByteArray("[General]\nDistSrc=12345.67890123\n[nivra]\n"
                                         "caCertificates=/tmp/ca file.pem\n"
                                         "transferTimeoutMs=1500\nmaxReplyBytes=0\n");
    // With the switch on, the test pair is expected: TID and TS, not ID and S.
    QTest::newRow("test pair") << QByteArray("[taviservice]\nisTransTest=true\naccessKeyId=ID\n"
                                             "secretKey=S\ntestAccessKeyId=TID\ntestSecretKey=TS\n")
                               << QByteArray("DistSrc=top level\n");
    QTest::newRow("switch spellings")
        << QByteArray("[taviservice]\nisTransTest=1\ntestAccessKeyId=TID\n")
        << QByteArray("[%General]\nDistSrc=a group named General, not the top level\n");
    // QVariant takes a string as true unless it is empty, "0" or "false", so "yes" selects the
    // test pair. The file has no testAccessKeyId, so the expected id is empty and not ID.
    QTest::newRow("switch not a truth value")
        << QByteArray("[taviservice]\nisTransTest=yes\naccessKeyId=ID\n") << QByteArray();
    QTest::newRow("escapes and quotes")
        << QByteArray("[taviservice]\nbaseUrl=\"https://a.example/x\\ty\"\n"
                      "accessKeyId=\\x4e2d\\x6587\nsecretKey=\"a;b\" ; a comment\n")
        << QByteArray("DistSrc=\"quoted, with a comma\"\n");
    // Values QSettings does not hand back as written: "a, b" is a list of two, which toString()
    // turns into an empty string, @ByteArray(raw) stands for raw, and @@at for @at.
    QTest::newRow("lists and variants")
        << QByteArray("[taviservice]\nbaseUrl=a, b\naccessKeyId=@Invalid()\n"
                      "secretKey=@ByteArray(raw)\n")
        << QByteArray("DistSrc=@@at\n[nivra]\ntransferTimeoutMs=-5\nmaxReplyBytes=big\n");
    // %61 is the percent escape for the letter a, so the key is accessKeyId.
    QTest::newRow("escaped key, section again, duplicate key")
        << QByteArray("[taviservice]\n%61ccessKeyId=ID1\n[other]\nx=1\n[taviservice]\n"
                      "secretKey=S1\nsecretKey=S2\n")
        << QByteArray("[nivra]\ntransferTimeoutMs=10\n[nivra]\ntransferTimeoutMs=20\n");
    QTest::newRow("CRLF, byte order mark, comments") << QByteArray(
        "\xef\xbb\xbf; first\r\n[taviservice]\r\naccessKeyId = ID \r\n"
        "# not a comment=x\r\nsecretKey=S\r\n") << QByteArray("\r\nDistSrc=\t padded \t\r\n");
    QTest::newRow("bytes above ASCII") << QByteArray("[taviservice]\naccessKeyId=caf\xc3\xa9\n")
                                       << QByteArray("DistSrc=\xe4\xb8\xad\n");
    QTest::newRow("continued line, case of keys") << QByteArray(
        "[taviservice]\naccessKeyId=first\\\n  second\nAccessKeyId=other\n"
        "[TaviService]\nsecretKey=wrong group\n") << QByteArray("distsrc=lower\n");
    QTest::newRow("not INI") << QByteArray("\x00\x01\x02 binary [ ] = \xff", 13)
                             << QByteArray("=\n[\n]\n==\n");
}

// The expected values are not spelled out in the rows but read through the settings classes from
// the same file, so odd input is held to whatever QSettings makes of it.
void TestRequestSettings::valuesAreThoseQSettingsReads()
{
    QFETCH(QByteArray, plugins);
    QFETCH(QByteArray, common);
    if (!plugins.isNull()) {
        QVERIFY(writeFile(iniPath(QStringLiteral("plugins")), plugins));
    }
    if (!common.isNull()) {
        QVERIFY(writeFile(iniPath(QStringLiteral("common")), common));
    }
    // What a request would read if it built the settings objects itself.
    KPluginsSettings pluginsSettings(QSettings::UserScope);
    // The group stays open for the rest of the test, so the keys looked up below are relative to
    // taviservice.
    pluginsSettings.beginGroup(QStringLiteral("taviservice"));
    const bool transTest = pluginsSettings.value(QStringLiteral("isTransTest"), false).toBool();
    KCommonSettings commonSettings(QSettings::UserScope);
    const NivraSettings client = NivraSettings::read(commonSettings);

    // Twice: the second read is the kept one.
    for (int round = 0; round < 2; ++round) {
        // Built anew in each round, so a value that carries over to the second comes from what is
        // kept outside the object. The references p and c are used while it is alive.
        RequestSettings settings;
        const RequestSettings::Plugins& p = settings.plugins();
        QCOMPARE(p.transTest, transTest);
        QCOMPARE(p.baseUrl, pluginsSettings.value(QStringLiteral("baseUrl")).toString());
        QCOMPARE(
            p.pictureBaseUrl, pluginsSettings.value(QStringLiteral("pictureBaseUrl")).toString());
        QCOMPARE(p.accessKeyId,
            pluginsSettings
                .value(
                    transTest ? QStringLiteral("testAccessKeyId") : QStringLiteral("accessKeyId"))
                .toString());
        QCOMPARE(p.secretKey,
            pluginsSettings
                .value(transTest ? QStringLiteral("testSecretKey") : QStringLiteral("secretKey"))
                .toString());
        const RequestSettings::Common& c = settings.common();
        QCOMPARE(c.channel, commonSettings.value(QStringLiteral("DistSrc"), QVariant()).toString());
        QCOMPARE(c.client.caCertificates, client.caCertificates);
        QCOMPARE(c.client.transferTimeoutMs, client.transferTimeoutMs);
        QCOMPARE(c.client.maxReplyBytes, client.maxReplyBytes);
    }
}

// One writer replaces the file while four readers check it. The readers only count what goes
// wrong, and the counts are compared on the main thread once they have ended.
void TestRequestSettings::threadsShareTheSettings()
{
    // Several host threads read while the file is replaced version after version. Each read
    // is one whole version (the id and the secret of the same one), and once the last version
    // is written every thread's next read is that version.
    const QString path = iniPath(QStringLiteral("plugins"));
    // The version number is in both values, so a mixed read can be recognised: id-7 belongs with
    // secret-7.
    const auto text = [](int version) {
        return QByteArray("[taviservice]\naccessKeyId=id-") + QByteArray::number(version)
            + "\nsecretKey=secret-" + QByteArray::number(version) + "\n";
    };
    const int lastVersion = 200;
    // Version 0 is in place before the readers start, and the renames replace it without a gap, so
    // no read should find the file missing.
    QVERIFY(writeFile(path, text(0)));
    std::atomic<int> written { 0 };
    std::atomic<int> torn { 0 };
    std::atomic<int> staleAtEnd { 0 };
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            for (;;) {
                // Loaded before the settings are read, and the order matters. If it were loaded
                // afterwards, a thread could read version 199, then see 200 written and be counted
                // as stale although its read was correct.
                const bool finished = written.load() == lastVersion;
                RequestSettings settings;
                const RequestSettings::Plugins& p = settings.plugins();
                // Drops the "id-" in front, so "id-7" leaves "7".
                const QString version = p.accessKeyId.mid(3);
                if (p.secretKey != QStringLiteral("secret-") + version) {
                    ++torn;
                }
                if (finished) {
                    if (version != QString::number(lastVersion)) {
                        ++staleAtEnd;
                    }
                    return;
                }
            }
        });
    }
    bool replaced = true;
    for (int version = 1; version <= lastVersion; ++version) {
        const QString fresh = path + QStringLiteral(".new");
        // After a failure the && skips further writes, but the loop still runs on to the end.
        replaced = replaced && writeFile(fresh, text(version))
            && ::rename(QFile::encodeName(fresh).constData(), QFile::encodeName(path).constData())
                == 0;
        // Stored after the rename, so a reader that sees the last version here knows the file
        // already holds it. It is stored even when a replacement failed, as the readers stop at
        // nothing else and join() would wait for ever.
        written.store(version);
    }
    for (std::thread& reader : readers) {
        reader.join();
    }
    // Checked after the joins: a failing QVERIFY returns from the function, and destroying a
    // std::thread that is still joinable ends the program.
    QVERIFY(replaced);
    QCOMPARE(torn.load(), 0);
    QCOMPARE(staleAtEnd.load(), 0);
}

// Runs the suite with a QCoreApplication, so it needs no display.
QTEST_GUILESS_MAIN(TestRequestSettings)

#include "tst_requestsettings.moc"
