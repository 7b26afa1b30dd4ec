// The command-line host, run as the user runs it: the built tavi binary in a child process,
// against tools/tavi-cloud on loopback HTTPS, checking exit status, output files and what
// it prints.

#include "fixtures/cloudemulator.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QUuid>
#include <fixtures/devicenode.h>

#include <QtTest>

#include <algorithm>
#include <memory>

#include <QSocketNotifier>

#include <cerrno>

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// An upper bound, not a pause: a wait ends as soon as its condition holds. It applies to starting
// and to finishing separately, so one stuck run can hold the suite for twice this long before it
// is reported.
const int kRunTimeoutMs = 120000;

// The defaults describe a process that never started: not finished, exit code -1, no output. Tests
// that check finished before the exit code tell a run that hung or never began from one that ended
// with the wrong status.
struct TaviRun
{
    // Also -1 when the child was ended by a signal, for which QProcess gives no usable exit code.
    // A real exit status lies in 0 to 255, so -1 cannot be mistaken for one.
    int exitCode = -1;
    bool finished = false;
    QByteArray out;
    QByteArray err;
};

// The build folder comes from TAVI_BIN_DIR in the test's environment. initTestCase checks that the
// file is there, so a wrong or missing variable stops the suite at once instead of failing every
// run separately.
QString taviProgram()
{
    return QDir(qEnvironmentVariable("TAVI_BIN_DIR")).filePath(QStringLiteral("tavi"));
}

// Blocks until the child ends, with no event loop running in this thread meanwhile, so whatever
// answers tavi must not depend on that loop. The child's standard input stays an open pipe that
// nobody closes here: a command line that reads the document from "-" would wait until the timeout
// and needs a QProcess of its own, as in standardInputAndOutput.
TaviRun runTavi(const QStringList& arguments, const QString& workDir,
    const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment())
{
    QProcess process;
    process.setWorkingDirectory(workDir);
    process.setProcessEnvironment(environment);
    process.start(taviProgram(), arguments);
    TaviRun run;
    // A program that cannot be started leaves the defaults in place, so the caller sees finished
    // as false and exit code -1.
    if (!process.waitForStarted(kRunTimeoutMs)) {
        return run;
    }
    run.finished = process.waitForFinished(kRunTimeoutMs);
    // A run past the limit is killed and waited for, so that its output so far can still be read
    // and the QProcess is not destroyed around a living child. finished stays false, which makes
    // the caller fail with that output in the message.
    if (!run.finished) {
        process.kill();
        process.waitForFinished();
    }
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    return run;
}

// Splits tavi's --json output into one object a line. A line that is no JSON object is kept under
// the key "unparsable" rather than dropped, so positions and counts stay true and the bad line
// turns up in the failing check. Output without lines gives an empty list, on which first() and
// last() must not be called.
QList<QJsonObject> jsonLines(const QByteArray& out)
{
    QList<QJsonObject> objects;
    const QList<QByteArray> lines = out.split('\n');
    for (const QByteArray& line : lines) {
        // The newline after the last object makes split() return an empty final piece; without
        // this skip it would be counted as an unparsable line.
        if (line.trimmed().isEmpty()) {
            continue;
        }
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(line, &error);
        // An array or a bare value parses without error but is no event, hence the second
        // condition.
        if (error.error != QJsonParseError::NoError || !document.isObject()) {
            objects.append(QJsonObject { { "unparsable", QString::fromUtf8(line) } });
            continue;
        }
        objects.append(document.object());
    }
    return objects;
}

// Replaces what the file held. An empty array gives an empty file and true, since 0 bytes written
// equals 0 bytes asked for; the "@empty" row of usageErrors needs that. The file is closed on
// return, so tavi started afterwards sees all the bytes.
bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// A file that cannot be opened reads as "<missing>", so a comparison with the expected bytes fails
// and says why. An existing empty file reads as an empty array and stays distinguishable from it.
QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// The text shown when a check on a run fails. The number is filled in first, then both texts in a
// single call: the two-string arg() replaces its markers in one pass, so a percent sign followed
// by a digit in tavi's own output is not taken for a marker.
QString describe(const TaviRun& run)
{
    return QStringLiteral("exit %1\n--- stdout\n%2\n--- stderr\n%3")
        .arg(run.exitCode)
        .arg(QString::fromUtf8(run.out), QString::fromUtf8(run.err));
}

// tavi's default names: "doc.txt" -> "doc.trans.txt", recognised text "doc.trans.ocr.txt".
QString translationBeside(const QString& document)
{
    // replace() works in place, so it gets a copy. The pattern is tied to the end: a ".txt"
    // earlier in the path stays, and a path with another ending comes back unchanged.
    QString path = document;
    return path.replace(
        QRegularExpression(QStringLiteral("\\.txt$")), QStringLiteral(".trans.txt"));
}

// Takes the translation's path, not the document's: "doc1.txt" must first go through
// translationBeside() to "doc1.trans.txt", from which this makes "doc1.trans.ocr.txt". For a
// chosen output "out.txt" it gives "out.ocr.txt".
QString recognisedTextBeside(const QString& translation)
{
    QString path = translation;
    return path.replace(QRegularExpression(QStringLiteral("\\.txt$")), QStringLiteral(".ocr.txt"));
}

// 57 bytes, plain ASCII. Tests add a UUID to it when they need bytes the storage does not hold
// yet, and repeat it to build bigger documents.
const QByteArray kDocument = "Hello Tavi.\nThe quick brown fox jumps over the lazy dog.\n";

// TAVI_SOURCE_DIR has to be an absolute path: the result is used both by this process and by a
// child that runs in another working folder. A test that writes beside a picture, or onto it,
// works on a copy instead of this fixture.
QString picturePath(const QString& name)
{
    return QDir(qEnvironmentVariable("TAVI_SOURCE_DIR"))
        .filePath(QStringLiteral("tests/fixtures/pictures/") + name);
}

// stat() follows symbolic links, so a link to a device counts as one. A path that does not exist
// gives false.
bool isCharacterDevice(const QString& path)
{
    struct stat info = {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 && S_ISCHR(info.st_mode);
}

// A small tmpfs mounted on a folder of the test's own, unmounted when it goes; needs root.
class ScratchMount
{
public:
    // The folder is made first because mount() needs an existing mount point. Failure of either
    // step leaves isMounted() false instead of stopping the test; the caller has to ask and skip,
    // or it would go on in an ordinary folder.
    ScratchMount(const QString& folder, const char* options, unsigned long flags = 0)
        : m_path(QFile::encodeName(folder))
    {
        m_mounted = QDir().mkpath(folder)
            && ::mount("tavi-test", m_path.constData(), "tmpfs", flags, options) == 0;
    }
    // The lazy unmount takes the mount out of the tree even while a file on it is still open.
    // Declare a ScratchMount after the QTemporaryDir that holds its folder: destruction runs in
    // reverse, and the folder can only be removed once nothing is mounted on it.
    ~ScratchMount()
    {
        if (m_mounted) {
            ::umount2(m_path.constData(), MNT_DETACH);
        }
    }
    bool isMounted() const { return m_mounted; }

private:
    // The path as the system calls want it, kept as a member because the destructor needs the same
    // bytes again.
    QByteArray m_path;
    bool m_mounted = false;
};

// Fills the file system of folder until it takes no byte more.
bool fillUp(const QString& folder)
{
    // The file stays behind on purpose, since deleting it would free the space again; tests that
    // list the folder expect "filler" in it. Call this only on a mount known to be small, after
    // isMounted() has been checked, because it would fill an ordinary disk just as well.
    QFile filler(QDir(folder).filePath(QStringLiteral("filler")));
    // Unbuffered, so that each write() returns what the kernel accepted. With Qt's buffer in
    // between, a write would report success before the full file system had refused it.
    if (!filler.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) {
        return false;
    }
    // Whole blocks fill the space quickly; the loop stops at the first write that is refused or
    // cut short. What remains is then less than a block, which the second loop takes.
    const QByteArray block(4096, 'x');
    while (filler.write(block) == block.size()) { }
    // The last partial block, byte by byte.
    while (filler.write("x", 1) == 1) { }
    return true;
}

// Runs tavi with its standard error on a pseudo-terminal of the given width and collects
// what the terminal received.
class PtyProcess : public QProcess
{
public:
    // Must be called before start(), since the child's standard error is taken from the
    // descriptors made here. The order after that is start, waitForStarted, closeSlave, an event
    // loop until the process has ended, and a last drain. The width goes into the terminal's
    // window size, where the child can ask for it.
    bool open(int columns)
    {
        struct winsize size = {};
        size.ws_col = (unsigned short)columns;
        size.ws_row = 24;
        if (::openpty(&m_master, &m_slave, nullptr, nullptr, &size) != 0) {
            return false;
        }
        ::fcntl(m_master, F_SETFL, ::fcntl(m_master, F_GETFL) | O_NONBLOCK);
        // Reads the terminal whenever the event loop runs. Tests therefore wait with
        // QTRY_VERIFY_WITH_TIMEOUT and not with waitForFinished(), which serves only the process's
        // own pipes: with nobody reading, the terminal's buffer would fill up and tavi would block
        // while drawing.
        m_notifier = new QSocketNotifier(m_master, QSocketNotifier::Read, this);
        QObject::connect(m_notifier, &QSocketNotifier::activated, [this] { drain(); });
        return true;
    }
    // The child goes first, while its terminal still exists. The notifier is deleted before the
    // descriptor it watches is closed, so that it never watches a number that is closed or already
    // given to another file.
    ~PtyProcess() override
    {
        if (state() != NotRunning) {
            kill();
            waitForFinished();
        }
        delete m_notifier;
        if (m_master >= 0) {
            ::close(m_master);
        }
        if (m_slave >= 0) {
            ::close(m_slave);
        }
    }
    // The master does not block, so the loop ends when nothing is waiting (-1) as well as when the
    // other side is gone. It runs from the notifier and once more by hand after the process has
    // ended, for bytes that arrived after the last notification.
    void drain()
    {
        char buffer[4096];
        ssize_t count = 0;
        while ((count = ::read(m_master, buffer, sizeof buffer)) > 0) {
            terminal.append(buffer, int(count));
        }
    }
    // To be called once the child has started and holds its own copy as standard error. With this
    // copy closed, the terminal's slave side ends together with the child.
    void closeSlave()
    {
        ::close(m_slave);
        // Keeps the destructor from closing the number a second time, when it may already belong
        // to another file.
        m_slave = -1;
    }

    // All that tavi wrote to the terminal, raw: carriage returns, escape sequences and every frame
    // drawn over an earlier one, in order.
    QByteArray terminal;

protected:
    // Runs in the child between fork and exec, after QProcess has put its own pipes in place, so
    // this replaces the standard error pipe. readAllStandardError() therefore has nothing to give
    // for this class, and tests read terminal instead. Only plain system calls belong here.
    void setupChildProcess() override { ::dup2(m_slave, STDERR_FILENO); }

private:
    int m_master = -1;
    int m_slave = -1;
    QSocketNotifier* m_notifier = nullptr;
};

// "12.5 MiB" -> bytes
double bytesOf(const QString& number, const QString& unit)
{
    static const QStringList units { "B", "KiB", "MiB", "GiB", "TiB" };
    double value = number.toDouble();
    for (int i = 0; i < units.indexOf(unit); ++i) {
        value *= 1024;
    }
    return value;
}

// Runs tavi with some of its standard descriptors replaced by ones the test holds: a pipe
// whose reader is gone, the slave side of a pseudo-terminal.
class RedirectedProcess : public QProcess
{
public:
    // -1 leaves QProcess's own pipe in place. A descriptor set here still belongs to the test,
    // which has to keep it open until the child has started and close it afterwards.
    int stdinFd = -1;
    int stdoutFd = -1;

protected:
    // Runs in the child after QProcess has set up its pipes, so the given descriptors win. The
    // copy made by dup2() does not carry the close-on-exec flag, so it survives into tavi even
    // when the original was opened with that flag.
    void setupChildProcess() override
    {
        if (stdinFd >= 0) {
            ::dup2(stdinFd, STDIN_FILENO);
        }
        if (stdoutFd >= 0) {
            ::dup2(stdoutFd, STDOUT_FILENO);
        }
    }
};

// Every line tavi writes of its own on stderr reads "tavi: lower-case words", with no full stop.
bool inHouseStyle(const QByteArray& err, QString& offending)
{
    const QList<QByteArray> lines = err.split('\n');
    for (const QByteArray& line : lines) {
        if (!line.startsWith("tavi: ")) {
            continue;
        }
        const QByteArray text = line.mid(6);
        // The test for empty text has to come first: at(0) needs a character to look at.
        if (text.isEmpty() || (text.at(0) >= 'A' && text.at(0) <= 'Z') || text.endsWith('.')) {
            offending = QString::fromUtf8(line);
            return false;
        }
    }
    return true;
}

} // namespace

// A function because m_plainCloud takes finished options in its default member initializer; it has
// to be declared before the class for that.
CloudEmulator::Options plainOptions()
{
    CloudEmulator::Options options;
    options.https = false;
    return options;
}

// Each private slot is a test; QtTest runs them in the order declared, once for every row that the
// slot of the same name with _data supplies. initTestCase runs once before them and cleanup after
// each row. The rows share the emulators, the client settings that point tavi at m_cloud, and the
// folder m_work, so a test clears the journal before it counts requests and uses file names of its
// own.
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
    void refusedBeforeAnyRequest_data();
    void refusedBeforeAnyRequest();
    void deviceOutput_data();
    void deviceOutput();
    void fullDiskKeepsOldFile();
    void fifoOutput();
    void fifoReaderCloses();
    void standardInputAndOutput();
    void helpAndConfig();
    void commandHelp_data();
    void commandHelp();
    void configHomeOption();
    void jobError_data();
    void jobError();
    void ocr_data();
    void ocr();
    void ocrEachPictureOwnOutcome_data();
    void ocrEachPictureOwnOutcome();
    void ocrBatchProgressNeverBack();
    void ocrFullDiskPerPicture();
    void ocrTextNotWritableNamesFile();
    void outputLinkStaysLink();
    void ocrNotAPicture();
    void signalCancels_data();
    void signalCancels();
    void barOnTerminal();
    void dumbTerminalPlainLines();
    void verboseRedacts();
    void settingsMistakes_data();
    void settingsMistakes();
    void configCheck();
    void baseUrlEndingInSlash();
    void cutRepliesNeverLeak_data();
    void cutRepliesNeverLeak();

    void everydaySituations_data();
    void everydaySituations();
    void versionListsFive();
    void optionForms_data();
    void optionForms();
    void configOnline_data();
    void configOnline();
    void bashCompletion_data();
    void bashCompletion();
    void completionsMatchHelp();

private:
    // A document the storage has not seen yet: one it holds already is not uploaded again.
    QString documentPath();
    QString documentPath(const QByteArray& bytes);
    // A copy of the emulator's settings in a folder of its own, for --config-home.
    bool copySettings(const QString& home);

    // The emulator that tavi talks to by default. Its rules and its journal are shared state:
    // rules set by a test last until cleanup(), and the journal grows until it is cleared.
    CloudEmulator m_cloud;
    CloudEmulator m_plainCloud { plainOptions() }; // the same services over plain HTTP
    // One folder for the whole suite, removed with the object. Files of earlier tests are still in
    // it, so an output name must not be used by two tests that check whether the file exists.
    QTemporaryDir m_work;
};

// If a check fails here, QtTest runs none of the tests. Only m_cloud writes the client settings,
// so a run without a changed base URL reaches that one; the plain HTTP emulator is reached only by
// a row that names it in its settings.
void TstTavi::initTestCase()
{
    QVERIFY(QFile::exists(taviProgram()));
    QVERIFY2(m_plainCloud.start(), qPrintable(m_plainCloud.errorString()));
    QVERIFY2(m_cloud.start(), qPrintable(m_cloud.errorString()));
    m_cloud.configureClientSettings();
    QVERIFY(m_work.isValid());
}

void TstTavi::cleanup()
{
    // Done here and not at the end of each test because a failing check returns from the test at
    // once. cleanup() runs even then, so a rule that makes the cloud fail cannot spill into the
    // next row.
    QVERIFY(m_cloud.setRules(QJsonArray()));
}

QString TstTavi::documentPath()
{
    // The UUID makes the bytes new on each call, so the run goes through the upload as well.
    return documentPath(kDocument + QUuid::createUuid().toByteArray() + '\n');
}

// The counter runs through the whole suite, giving doc1.txt, doc2.txt and so on, so default
// outputs beside one document never meet those of another. What the storage knows a document by is
// its content: the same bytes under a new name are not uploaded again. Returns an empty string if
// the file could not be written.
QString TstTavi::documentPath(const QByteArray& bytes)
{
    static int count = 0;
    const QString path = m_work.filePath(QStringLiteral("doc%1.txt").arg(++count));
    if (!writeFile(path, bytes)) {
        return QString();
    }
    return path;
}

// The rows hold a command line and a part of the message expected on standard error. "@doc" and
// "@empty" are placeholders that the test replaces by real files. Rows that name plain "a", "b" or
// "x" rely on the options being checked before the file is opened: no such file exists, and a
// different order would bring a message about the missing file.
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
    // Neither picture exists, so this also pins that the clash of outputs is noticed from the
    // arguments alone, before a picture is read.
    QTest::newRow("two pictures, one output")
        << QStringList { "ocr", "a.png=same.txt", "b.png=same.txt" } << "same output";
    QTest::newRow("empty session")
        << QStringList { "--session", "", "translate", "a" } << "must not be empty";
    QTest::newRow("missing document")
        << QStringList { "translate", "no-such-file.docx" } << "No such file or directory";
    QTest::newRow("missing picture")
        << QStringList { "ocr", "no-such-picture.png" } << "cannot read picture";
    // The document is real here, so the missing output folder is the only thing left to complain
    // about. The message has to give the path as the user typed it.
    QTest::newRow("output folder missing")
        << QStringList { "translate", "@doc", "-o", "no/such/folder/out.txt" }
        << "cannot use the folder of output no/such/folder/out.txt: No such file or directory";
    QTest::newRow("document is a folder")
        << QStringList { "translate", "." } << "cannot read .: Is a directory";
    QTest::newRow("picture is a folder")
        << QStringList { "ocr", ".=out.txt" } << "cannot read picture .: Is a directory";
    QTest::newRow("json and standard output")
        << QStringList { "--json", "translate", "@doc", "-o", "-" } << "--json";
    QTest::newRow("help on no command") << QStringList { "help", "frobnicate" } << "no help on";
    QTest::newRow("empty document") << QStringList { "translate", "@empty" } << "is empty";
    QTest::newRow("option without its value")
        << QStringList { "translate", "a", "-o" } << "option '-o' needs a value";
    QTest::newRow("flag given a value")
        << QStringList { "translate", "a", "--text=yes" } << "option '--text' takes no value";
    QTest::newRow("misspelt option")
        << QStringList { "translate", "a", "--outptu", "b" } << "did you mean '--output'?";
    QTest::newRow("single-dash long option")
        << QStringList { "-json", "config" } << "did you mean '--json'?";
    QTest::newRow("misspelt command, short")
        << QStringList { "orc", "a.png" } << "did you mean 'ocr'?";
    QTest::newRow("config option on translate")
        << QStringList { "translate", "a", "--online" } << "belong to config";
    QTest::newRow("picture given as a URL")
        << QStringList { "ocr", "https://127.0.0.1:9/scan.png" } << "is a URL";
    QTest::newRow("output given as a URL")
        << QStringList { "translate", "@doc", "-o", "https://127.0.0.1:9/out.docx" } << "is a URL";
}

void TstTavi::usageErrors()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, message);
    // QFETCH makes local copies, so the placeholders can be replaced in place, with a fresh
    // document for each row.
    for (QString& argument : arguments) {
        if (argument == QLatin1String("@doc")) {
            argument = documentPath();
        } else if (argument == QLatin1String("@empty")) {
            argument = documentPath(QByteArray());
        }
    }
    // The journal still holds the requests of earlier tests; without this the count at the end
    // would not be this run's.
    m_cloud.clearJournal();
    const TaviRun run = runTavi(arguments, m_work.path());
    QVERIFY2(run.finished, qPrintable(describe(run)));
    QCOMPARE(run.exitCode, 2);
    QVERIFY2(run.err.contains(message.toUtf8()), qPrintable(describe(run)));
    // Messages belong on standard error, so that a script reading standard output never takes one
    // for a result.
    QVERIFY2(run.out.isEmpty(), qPrintable(describe(run)));
    QString offending;
    QVERIFY2(inHouseStyle(run.err, offending), qPrintable(offending));
    // Nothing reached the cloud.
    QCOMPARE(m_cloud.journal().size(), 0);
}

// Command lines that are well formed, but with which tavi cannot begin work: all end with 3, where
// a usage error ends with 2. A text document stands in for the plug-in in one row because it
// exists but is no library.
void TstTavi::refusedStart_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("message");

    QTest::newRow("plug-in missing") << QStringList { "--plugin", "/no/such/libtaviplugin.so",
        "translate", "@doc" } << "does not exist";
    QTest::newRow("not a plug-in")
        << QStringList { "--plugin", "@doc", "translate", "@doc" } << "could not load plug-in";
    QTest::newRow("no settings") << QStringList { "--config-home", "@emptyconfig", "translate",
        "@doc" } << "mavlite/plugins.ini does not exist";
}

void TstTavi::refusedStart()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, message);
    // One document for both places where a row may write "@doc", so that the last check looks
    // beside the very file that was given to tavi.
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

// transtype is the direction the emulator must have been asked for. One row gives it as "ce" and
// another as "CE"; both have to arrive as "CE", and leaving the option out means "EC".
// withRecognisedText is false exactly in the rows with --text.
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
    // A new name in each row although the bytes are the same, so each row has its own default
    // outputs. The zero byte is why the middle part is given with its length of 5: as a plain
    // string literal it would end there.
    const QString doc = documentPath(document);
    QString output = translationBeside(doc);
    QStringList arguments { "translate", doc };
    if (explicitOutput) {
        // Turns the row's name into a file name: "ce picture document, -o" gives
        // "chosen-ce-picture-document--o.txt", with blanks made dashes and the comma removed.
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
    // Derived from the translation's path in both cases: the default doc1.trans.txt gives
    // doc1.trans.ocr.txt, and a chosen output gives its own name with .ocr before .txt.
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

// Checks the stream of events as a whole: "started" first, "finished" last, and between them only
// "bytes" and "progress". The two kinds are collected separately, because byte events may come
// anywhere among the progress steps.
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
    // The key is the direction and the total, such as "upload/95". That keeps the two downloads
    // apart only as long as the recognised text and the translation differ in size.
    QMap<QString, QList<QJsonObject>> bytes; // by direction and total: one list a transfer
    for (int i = 1; i < lines.size() - 1; ++i) {
        QVERIFY2(!lines.at(i).contains("unparsable"), qPrintable(describe(run)));
        const QString event = lines.at(i).value("event").toString();
        if (event == QLatin1String("bytes")) {
            bytes[lines.at(i).value("direction").toString() + '/'
                + QString::number(lines.at(i).value("total").toDouble())]
                << lines.at(i);
            continue;
        }
        QCOMPARE(event, QStringLiteral("progress"));
        // A missing or non-numeric value becomes -1, which then breaks the check of the sequence
        // instead of passing as 0.
        progress << lines.at(i).value("progress").toInt(-1);
    }
    // Byte events of the upload and both downloads (recognised text, then translation), each
    // with bytes, total and rate; a transfer's last one holds all its bytes.
    QStringList transfers = bytes.keys();
    // Cuts the totals off the keys. QMap returns its keys sorted, so the comparison that follows
    // can be a fixed list with the downloads first.
    transfers.replaceInStrings(QRegularExpression(QStringLiteral("/.*")), QString());
    QCOMPARE(transfers, (QStringList { "download", "download", "upload" }));
    for (const QList<QJsonObject>& events : qAsConst(bytes)) {
        // Starts below zero so that a first event with 0 bytes is accepted. After that the count
        // may stand still but never fall.
        qint64 before = -1;
        for (const QJsonObject& event : events) {
            QVERIFY2(event.contains("bytes") && event.contains("total") && event.contains("rate"),
                qPrintable(describe(run)));
            // The default of -1 makes a rate that is not a number fail, while a rate of 0 is
            // allowed.
            QVERIFY2(event.value("rate").toDouble(-1) >= 0, qPrintable(describe(run)));
            const qint64 now = qint64(event.value("bytes").toDouble());
            QVERIFY2(now >= before, qPrintable(describe(run)));
            before = now;
        }
    }
    // The last key of the map is the upload's, since "upload" sorts after "download"; the last
    // event in its list is the one that must hold all bytes.
    const QJsonObject uploaded = bytes.last().last();
    QCOMPARE(
        qint64(uploaded.value("bytes").toDouble()), qint64(uploaded.value("total").toDouble()));
    QVERIFY(uploaded.value("total").toDouble() > 0);
    // The service's own steps, then polling, then the download: 5 10 30 40 ... 80 ... 100.
    QVERIFY2(progress.size() >= 6, qPrintable(describe(run)));
    QCOMPARE(progress.mid(0, 4), (QList<int> { 5, 10, 30, 40 }));
    QVERIFY(progress.contains(80));
    QCOMPARE(progress.last(), 100);
    // Repeated values pass; only a step back fails.
    QVERIFY(std::is_sorted(progress.begin(), progress.end()));

    const QJsonObject last = lines.last();
    QCOMPARE(last.value("event").toString(), QStringLiteral("finished"));
    // The default of -9 matters: an absent resultCode would otherwise read as 0 and look like
    // success.
    QCOMPARE(last.value("resultCode").toInt(-9), 0);
    QCOMPARE(last.value("transType").toInt(), 1);
    QCOMPARE(last.value("outputs").toObject().value("trans").toString(), output);
    QCOMPARE(
        last.value("outputs").toObject().value("ocr").toString(), recognisedTextBeside(output));
}

// Mistakes in the outputs that tavi has to notice before it sends anything. The setup column names
// what the test prepares first, and an empty one means nothing. The text in the read-only rows is
// what root sees; for other users the test replaces it.
void TstTavi::refusedBeforeAnyRequest_data()
{
    QTest::addColumn<QStringList>("arguments"); // @doc, @pic: inputs; @dir: a folder of its own
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QString>("message");

    QTest::newRow("output is a folder") << QStringList { "translate", "@doc", "-o", "@dir" } << ""
                                        << "is a directory";
    QTest::newRow("recognised text's place is a folder")
        << QStringList { "translate", "@doc", "-o", "@dir/out.txt" } << "ocr-folder"
        << "out.ocr.txt is a directory";
    QTest::newRow("picture output is a folder") << QStringList { "ocr", "@pic=@dir" } << ""
                                                << "is a directory";
    QTest::newRow("translate onto its input")
        << QStringList { "translate", "@doc", "-o", "@doc" } << ""
        << "is the input";
    // A hard link is a second name for the same file. Comparing paths would not notice it, so this
    // row needs tavi to compare the files themselves.
    QTest::newRow("translate onto its input, another name")
        << QStringList { "translate", "@doc", "-o", "@dir/link.txt" } << "hardlink"
        << "is the input";
    QTest::newRow("picture onto itself") << QStringList { "ocr", "@pic=@pic" } << ""
                                         << "is the input";
    // The first picture's output is the second picture's input: written in order, it would destroy
    // the second picture before that is read.
    QTest::newRow("picture onto the next picture")
        << QStringList { "ocr", "@pic=@dir/second.png", "@dir/second.png=@dir/second.txt" }
        << "second-picture"
        << "is the input";
    QTest::newRow("translation folder not writable")
        << QStringList { "translate", "@doc", "-o", "@dir/ro/out.txt" } << "read-only"
        << "Read-only file system";
    QTest::newRow("picture folder not writable")
        << QStringList { "ocr", "@pic=@dir/ro/out.txt" } << "read-only"
        << "Read-only file system";
}

void TstTavi::refusedBeforeAnyRequest()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, setup);
    QFETCH(QString, message);

    QTemporaryDir dir;
    const QString doc = documentPath();
    const QString picture = dir.filePath(QStringLiteral("picture.png"));
    // A copy, because some rows ask tavi to write onto the picture; the fixture in the source tree
    // must not be at stake. Its bytes are compared with the fixture at the end.
    QVERIFY(QFile::copy(picturePath(QStringLiteral("hello.png")), picture));
    // Declared after dir, so that the mount is taken down before the folder under it is removed.
    std::unique_ptr<ScratchMount> readOnly;
    if (setup == QLatin1String("ocr-folder")) {
        QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("out.ocr.txt")));
    } else if (setup == QLatin1String("hardlink")) {
        // link() works only within one file system. The document lies in m_work and the new name
        // in dir, both made in the system's temporary folder.
        QCOMPARE(::link(QFile::encodeName(doc).constData(),
                     QFile::encodeName(dir.filePath(QStringLiteral("link.txt"))).constData()),
            0);
    } else if (setup == QLatin1String("second-picture")) {
        QVERIFY(QFile::copy(picture, dir.filePath(QStringLiteral("second.png"))));
    } else if (setup == QLatin1String("read-only")) {
        // Root writes into any folder whatever its mode; a read-only mount stops root too.
        if (::geteuid() == 0) {
            readOnly.reset(new ScratchMount(
                dir.filePath(QStringLiteral("ro")), "size=64k", MS_RDONLY | MS_NOSUID | MS_NODEV));
            if (!readOnly->isMounted()) {
                QSKIP("cannot mount a read-only tmpfs here");
            }
        } else {
            // Without root an ordinary folder will do: it can be read and entered, but nothing can
            // be created in it. The system's reason is then a different one, hence the changed
            // message.
            QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("ro")));
            QVERIFY(QFile::setPermissions(dir.filePath(QStringLiteral("ro")),
                QFileDevice::ReadOwner | QFileDevice::ExeOwner));
            message = QStringLiteral("Permission denied");
        }
    }
    for (QString& argument : arguments) {
        // Replaces inside the argument too, as "@pic=@dir/ro/out.txt" holds two placeholders. None
        // of the three begins with another, so the order does not matter.
        argument.replace(QLatin1String("@doc"), doc)
            .replace(QLatin1String("@pic"), picture)
            .replace(QLatin1String("@dir"), dir.path());
    }

    m_cloud.clearJournal();
    const TaviRun run = runTavi(arguments, m_work.path());
    QVERIFY2(run.finished, qPrintable(describe(run)));
    QCOMPARE(run.exitCode, 2);
    QVERIFY2(run.err.contains(message.toUtf8()), qPrintable(describe(run)));
    // The error names the file it concerns.
    QVERIFY2(run.err.contains(dir.path().toUtf8()) || run.err.contains(doc.toUtf8()),
        qPrintable(describe(run)));
    // Qt's wording when it has no cause to give. Its appearance would mean that the reason
    // reported by the system got lost on the way to the user.
    QVERIFY2(!run.err.contains("Unknown error"), qPrintable(describe(run)));
    QCOMPARE(m_cloud.journal().size(), 0);
    // The inputs are untouched.
    QCOMPARE(readFile(picture), readFile(picturePath(QStringLiteral("hello.png"))));
}

// The minor number chooses the device the row is named after: 3 takes everything, 7 answers each
// write with "no space left". The second kind must end in exit status 4, the status for a result
// that could not be written.
void TstTavi::deviceOutput_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<unsigned>("minor");
    QTest::addColumn<int>("exitCode");

    QTest::newRow("translate to the null device") << "translate" << 3u << 0;
    QTest::newRow("translate to the full device") << "translate" << 7u << 4;
    QTest::newRow("ocr to the null device") << "ocr" << 3u << 0;
    QTest::newRow("ocr to the full device") << "ocr" << 7u << 4;
}

void TstTavi::deviceOutput()
{
    QFETCH(QString, command);
    QFETCH(unsigned, minor);
    QFETCH(int, exitCode);

    QTemporaryDir dir;
    // A node in the test's own folder: if tavi replaced its output by renaming a new file over it,
    // this copy would be lost and not the system's device.
    const QString device = makeDevice(dir.filePath(QStringLiteral("device")), minor);
    if (device.isEmpty()) {
        QSKIP("making a character device needs root");
    }
    const QStringList arguments = command == QLatin1String("translate")
        ? QStringList { "translate", documentPath(), "--text", "-o", device }
        : QStringList { "ocr", picturePath(QStringLiteral("hello.png")) + '=' + device };
    const TaviRun run = runTavi(arguments, dir.path());
    QVERIFY2(run.finished, qPrintable(describe(run)));
    QCOMPARE(run.exitCode, exitCode);
    // Written in place: the node is still the device, and nothing was left beside it.
    QVERIFY(isCharacterDevice(device));
    // QDir::System is needed for devices and FIFOs to be listed at all, and QDir::Hidden would
    // bring up a temporary file whose name starts with a dot.
    QCOMPARE(QDir(dir.path())
                 .entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot | QDir::Hidden),
        QStringList { "device" });
    if (exitCode == 0) {
        QVERIFY2(run.out.contains(device.toUtf8()), qPrintable(describe(run)));
    } else {
        QVERIFY2(run.err.contains(device.toUtf8() + ": No space left on device"),
            qPrintable(describe(run)));
        QVERIFY2(!run.out.contains("written to"), qPrintable(describe(run)));
        QVERIFY2(!run.out.contains(" -> "), qPrintable(describe(run)));
    }
}

void TstTavi::fullDiskKeepsOldFile()
{
    if (::geteuid() != 0) {
        QSKIP("mounting a small tmpfs needs root (fifoReaderCloses covers a failing write)");
    }
    QTemporaryDir dir;
    const QString folder = dir.filePath(QStringLiteral("full"));
    // The limit on inodes is far above what the test uses. Once the space is filled a new file can
    // still be created, and it is the writing that fails, which is the case to be tested.
    ScratchMount mount(folder, "size=256k,nr_inodes=64");
    if (!mount.isMounted()) {
        QSKIP("cannot mount a tmpfs here");
    }
    const QString output = QDir(folder).filePath(QStringLiteral("out.txt"));
    // The old output is written before the disk is filled; afterwards there would be no room for
    // it.
    QVERIFY(writeFile(output, "the old translation\n"));
    QVERIFY(fillUp(folder));

    const TaviRun run
        = runTavi({ "translate", documentPath(), "--text", "-o", output }, m_work.path());
    QVERIFY2(run.finished, qPrintable(describe(run)));
    QCOMPARE(run.exitCode, 4);
    QVERIFY2(
        run.err.contains(output.toUtf8() + ": No space left on device"), qPrintable(describe(run)));
    QVERIFY2(!run.out.contains("written to"), qPrintable(describe(run)));
    // The old file as it was, and no partial file beside it.
    QCOMPARE(readFile(output), QByteArray("the old translation\n"));
    QCOMPARE(QDir(folder).entryList(
                 QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot | QDir::Hidden),
        (QStringList { "filler", "out.txt" }));
}

// The translation has to pass through the FIFO unchanged, and the FIFO has to remain one. tavi
// runs in a QProcess of its own here, since the test must read while it works; runTavi() would
// block until the end.
void TstTavi::fifoOutput()
{
    QTemporaryDir dir;
    const QString fifo = dir.filePath(QStringLiteral("fifo"));
    QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    // The reader is there before tavi opens its end, and takes everything.
    const int reader
        = ::open(QFile::encodeName(fifo).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    QVERIFY(reader >= 0);
    const QByteArray document = kDocument + QUuid::createUuid().toByteArray();
    QProcess process;
    process.setWorkingDirectory(dir.path());
    process.start(taviProgram(), { "translate", documentPath(document), "--text", "-o", fifo });
    QVERIFY(process.waitForStarted(kRunTimeoutMs));
    QByteArray received;
    // With --text only one output is made, so what comes through the FIFO is the translation
    // alone.
    const QByteArray expected = CloudEmulator::expectedTranslation(document, "EC");
    // Tried again until enough has arrived. The inner loop ends on 0, when no writer is there, as
    // well as on -1, when a writer is there but nothing is waiting; neither means that the
    // transfer is over. Bytes beyond the expected ones also end the wait and are then caught by
    // the comparison.
    QTRY_VERIFY_WITH_TIMEOUT(([&] {
        char buffer[4096];
        ssize_t count = 0;
        while ((count = ::read(reader, buffer, sizeof buffer)) > 0) {
            received.append(buffer, int(count));
        }
        return received.size() >= expected.size();
    }()),
        kRunTimeoutMs);
    // The event loop of the wait above may have seen the end already.
    QVERIFY(process.state() == QProcess::NotRunning || process.waitForFinished(kRunTimeoutMs));
    ::close(reader);
    QCOMPARE(process.exitCode(), 0);
    QCOMPARE(received, expected);
    // A FIFO replaced by a regular file would have passed unnoticed by the reader, which holds the
    // old one open.
    struct stat info = {};
    QCOMPARE(::stat(QFile::encodeName(fifo).constData(), &info), 0);
    QVERIFY(S_ISFIFO(info.st_mode));
}

void TstTavi::fifoReaderCloses()
{
    // More than a pipe holds, so tavi's write waits for the reader, which closes instead.
    QByteArray document;
    // Stops at 4600 copies of 57 bytes, 262200 in all, since 4599 copies make 262143 and fall one
    // short. The UUID that follows makes the content new.
    while (document.size() < 256 * 1024) {
        document += kDocument;
    }
    document += QUuid::createUuid().toByteArray();
    QTemporaryDir dir;
    const QString fifo = dir.filePath(QStringLiteral("fifo"));
    QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const int reader
        = ::open(QFile::encodeName(fifo).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    QVERIFY(reader >= 0);
    QProcess process;
    process.setWorkingDirectory(dir.path());
    process.start(taviProgram(), { "translate", documentPath(document), "--text", "-o", fifo });
    QVERIFY(process.waitForStarted(kRunTimeoutMs));
    // The pipe is full: tavi is writing and blocked.
    const int capacity = ::fcntl(reader, F_GETPIPE_SZ);
    QVERIFY(capacity > 0);
    QTRY_VERIFY_WITH_TIMEOUT(([&] {
        int queued = 0;
        return ::ioctl(reader, FIONREAD, &queued) == 0 && queued >= capacity;
    }()),
        kRunTimeoutMs);
    ::close(reader);
    QVERIFY(process.state() == QProcess::NotRunning || process.waitForFinished(kRunTimeoutMs));
    const QByteArray err = process.readAllStandardError();
    // Writing to a pipe without a reader raises SIGPIPE, which ends a process by default. A normal
    // exit with 4 shows that tavi got the failure as an error of the write and could report it
    // with the file's name.
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 4);
    QVERIFY2(err.contains(fifo.toUtf8() + ": Broken pipe"), err.constData());
    // Nothing may claim that the translation was written.
    QVERIFY(process.readAllStandardOutput().isEmpty());
}

void TstTavi::standardInputAndOutput()
{
    const QByteArray document = kDocument + QUuid::createUuid().toByteArray();
    const QByteArray expected = CloudEmulator::expectedTranslation(document, "EC");
    const QString doc = documentPath(document);
    QTemporaryDir dir;

    // "-" in: the document from standard input, the translation to standard output.
    QProcess process;
    process.setWorkingDirectory(dir.path());
    process.start(taviProgram(), { "translate", "-", "--text" });
    QVERIFY(process.waitForStarted(kRunTimeoutMs));
    // Closing the channel is what ends the document: without it tavi would wait for more input and
    // the test would run into its timeout.
    process.write(document);
    process.closeWriteChannel();
    QVERIFY(process.waitForFinished(kRunTimeoutMs));
    QCOMPARE(process.exitCode(), 0);
    // Compared as a whole: a single progress line or message on standard output would spoil the
    // translation for whoever reads the pipe.
    QCOMPARE(process.readAllStandardOutput(), expected);
    const QByteArray err = process.readAllStandardError();
    QVERIFY2(err.contains("progress 100%"), err.constData());
    QVERIFY2(err.contains("written to standard output"), err.constData());

    // "-o -": the translation alone on standard output, no file named "-".
    const TaviRun toStdout = runTavi({ "translate", doc, "--text", "-o", "-" }, dir.path());
    QCOMPARE(toStdout.exitCode, 0);
    QCOMPARE(toStdout.out, expected);
    // "-" has to be understood as standard output; taken as a name, it would leave a file behind
    // in the working folder.
    QVERIFY(!QFile::exists(dir.filePath(QStringLiteral("-"))));

    // A picture's text to standard output.
    const TaviRun picture
        = runTavi({ "ocr", picturePath(QStringLiteral("hello.png")) + "=-" }, dir.path());
    QCOMPARE(picture.exitCode, 0);
    // Spacing in recognised text may vary, so runs of white space are reduced to one blank before
    // the comparison.
    QVERIFY2(picture.out.simplified().contains("HELLO TAVI 42"), qPrintable(describe(picture)));
    QVERIFY2(!picture.out.contains("->"), qPrintable(describe(picture)));
    QVERIFY(!QFile::exists(dir.filePath(QStringLiteral("-"))));
}

void TstTavi::helpAndConfig()
{
    const TaviRun help = runTavi({ "--help" }, m_work.path());
    QCOMPARE(help.exitCode, 0);
    // Every exit status is documented.
    for (const char* code : { "  0 ", "  1 ", "  2 ", "  3 ", "  4 ", "  130 ", "  143 " }) {
        // The blanks around each number are part of what is looked for; without them "1" would
        // already be found inside "143".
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
    // A key that is absent from the file is shown as unset, together with the value that then
    // applies.
    QVERIFY2(
        out.contains(QStringLiteral("nivra/transferTimeoutMs = (unset, 60000)")), qPrintable(out));
    QVERIFY2(!out.contains(m_cloud.secretKey()), qPrintable(out));
    QVERIFY2(!out.contains(m_cloud.testSecretKey()), qPrintable(out));
    QVERIFY2(out.contains(QStringLiteral("taviservice/secretKey = (set, ")), qPrintable(out));
}

// The ways to ask for a command's help. One row gives a FILE that does not exist along with -h:
// help has to win over any look at the file.
void TstTavi::commandHelp_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("command");

    QTest::newRow("help translate") << QStringList { "help", "translate" } << "translate";
    QTest::newRow("translate --help") << QStringList { "translate", "--help" } << "translate";
    QTest::newRow("translate FILE -h") << QStringList { "translate", "x.txt", "-h" } << "translate";
    QTest::newRow("help ocr") << QStringList { "help", "ocr" } << "ocr";
    QTest::newRow("ocr --help") << QStringList { "ocr", "--help" } << "ocr";
    QTest::newRow("help config") << QStringList { "help", "config" } << "config";
    QTest::newRow("config --help") << QStringList { "config", "--help" } << "config";
}

void TstTavi::commandHelp()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, command);
    const TaviRun run = runTavi(arguments, m_work.path());
    QCOMPARE(run.exitCode, 0);
    const QString out = QString::fromUtf8(run.out);
    // That command's usage, with examples, and none of the others'.
    QVERIFY2(
        out.startsWith(QStringLiteral("Usage: tavi [options] %1").arg(command)), qPrintable(out));
    QVERIFY2(out.contains(QStringLiteral("Examples:\n  tavi ")), qPrintable(out));
    for (const char* other : { "translate", "ocr", "config" }) {
        if (command != QLatin1String(other)) {
            // Further usage lines are indented by seven blanks, the width of "Usage: ", so another
            // command's usage could appear in either form. Both are looked for.
            QVERIFY2(!out.contains(QStringLiteral("Usage: tavi [options] %1").arg(other))
                    && !out.contains(QStringLiteral("       tavi [options] %1").arg(other)),
                qPrintable(out));
        }
    }
}

// Two runs with the same environment, which points at an empty folder: the first has to be refused
// with 3, so the success of the second can come only from --config-home.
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

// Each rule makes one request of the job fail, and the row says how tavi must report it. The
// result code and the HTTP status are separate things: a refusal inside a well-formed reply keeps
// HTTP status 200 and gives the code from the body, such as 40101, while a commit answered with
// 503 gives result code -1 and status 503.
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
        << 403 << 200 << "PUT"
        << "/objects/"
        << "the storage refused the upload";
    // A reply of the wrong kind under a good status, as a proxy might send it. The status alone
    // would look like success, so the row pins that the body is checked too.
    QTest::newRow("query not JSON") << QJsonObject { { "service", "translate" },
        { "endpoint", "query" }, { "status", 200 }, { "body", "<html>proxy</html>" } }
                                    << -3 << 200 << "GET"
                                    << "/api/v1/query"
                                    << "not the JSON object expected";
}

// Checks one failure twice: as words on standard error for a person, and as the last JSON event
// for a program. Both have to name the same code, status and request.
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
    // The colon is part of what is looked for, so that code 7 is not found at the start of a
    // longer number.
    QVERIFY2(err.contains(QStringLiteral("result code %1:").arg(resultCode)), qPrintable(err));
    QVERIFY2(err.contains(QStringLiteral("HTTP status %1").arg(httpStatus)), qPrintable(err));
    QVERIFY2(err.contains(words), qPrintable(err));
    // The request that failed, as the HTTP client saw it.
    QVERIFY2(err.contains(QStringLiteral("request: %1 ").arg(method)), qPrintable(err));
    QVERIFY2(err.contains(pathPart), qPrintable(err));

    const QList<QJsonObject> lines = jsonLines(run.out);
    QVERIFY(!lines.isEmpty());
    const QJsonObject last = lines.last();
    QCOMPARE(last.value("event").toString(), QStringLiteral("error"));
    QCOMPARE(last.value("resultCode").toInt(), resultCode);
    QCOMPARE(last.value("httpStatus").toInt(), httpStatus);
    QCOMPARE(last.value("request").toObject().value("method").toString(), method);

    QVERIFY(last.value("request").toObject().value("url").toString().contains(pathPart));
}

// The four columns go together by position: the n-th text must be found in the n-th output. One
// row leaves out "=NAME" and so expects the default, hello.png to hello.txt.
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
    QTest::newRow("batch of two as one service batch")
        << QStringList { "hello.png=a.txt", "sample.jpg=c.txt" } << QStringList { "--batch" }
        << QStringList { "a.txt", "c.txt" } << QStringList { "HELLO TAVI 42", "JPEG SAMPLE 2024" };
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
        // Splits at the first equals sign: "hello.png=a.txt" gives "hello.png" and "a.txt".
        // Without a sign the second part is empty and the picture is passed on alone, to get its
        // default output.
        const QString name = picture.section(QLatin1Char('='), 0, 0);
        QVERIFY(QFile::copy(QDir(qEnvironmentVariable("TAVI_SOURCE_DIR"))
                                .filePath(QStringLiteral("tests/fixtures/pictures/") + name),
            folder.filePath(name)));
        const QString output = picture.section(QLatin1Char('='), 1);
        arguments << (output.isEmpty() ? name : name + QLatin1Char('=') + output);
    }
    arguments << flags;

    // The folder is tavi's working folder too, so the bare names in the arguments mean the copies
    // in it.
    const TaviRun run = runTavi(arguments, folder.path());
    QVERIFY2(run.finished, qPrintable(describe(run)));
    QCOMPARE(run.exitCode, 0);
    for (int i = 0; i < outputs.size(); ++i) {
        const QString text = QString::fromUtf8(readFile(folder.filePath(outputs.at(i))));
        QVERIFY2(text.simplified().contains(texts.at(i)), qPrintable(text));
    }
    const QJsonObject last = jsonLines(run.out).last();
    QCOMPARE(last.value("event").toString(), QStringLiteral("finished"));
    QCOMPARE(last.value("written").toInt(), pictures.size());
    // The default of -1 makes an absent count fail instead of passing for no failures.
    QCOMPARE(last.value("failed").toInt(-1), 0);
    const QJsonArray reported = last.value("outputs").toArray();
    QCOMPARE(reported.size(), outputs.size());
    for (const QJsonValue& entry : reported) {
        QVERIFY(entry.toObject().value("written").toBool());
    }
}

void TstTavi::ocrEachPictureOwnOutcome_data()
{
    QTest::addColumn<QStringList>("flags");
    QTest::addColumn<QString>("reason"); // why the middle picture has no text

    // As jobs of their own the pictures each bring their own result code. In one service batch the
    // failed picture merely has no text in the result, so tavi can give no more precise reason.
    QTest::newRow("one job a picture") << QStringList() << "result code -1";
    QTest::newRow("one service batch") << QStringList { "--batch" } << "no recognised text";
}

// One failure in the middle must not touch its neighbours. Both ways of sending the pictures have
// to end alike: two texts written, the old second output kept, one event for each picture in the
// order given, and exit status 1 although two succeeded.
void TstTavi::ocrEachPictureOwnOutcome()
{
    QFETCH(QStringList, flags);
    QFETCH(QString, reason);

    // The second picture's commit fails; the first and the third are recognised.
    QVERIFY(m_cloud.setRules(
        QJsonArray { QJsonObject { { "service", "picture" }, { "endpoint", "commit" },
            { "occurrence", 2 }, { "status", 500 }, { "body", "engine down" } } }));
    QTemporaryDir folder;
    const QStringList outputs { folder.filePath(QStringLiteral("one.txt")),
        folder.filePath(QStringLiteral("two.txt")), folder.filePath(QStringLiteral("three.txt")) };
    // An old second output stays as it was.
    QVERIFY(writeFile(outputs.at(1), "old text\n"));
    const QStringList pictures { picturePath(QStringLiteral("hello.png")),
        picturePath(QStringLiteral("twolines.png")), picturePath(QStringLiteral("sample.jpg")) };
    QStringList arguments { "--json", "ocr" };
    for (int i = 0; i < 3; ++i) {
        arguments << pictures.at(i) + '=' + outputs.at(i);
    }
    const TaviRun run = runTavi(arguments + flags, folder.path());
    QVERIFY2(run.finished, qPrintable(describe(run)));
    QCOMPARE(run.exitCode, 1);
    QVERIFY(QString::fromUtf8(readFile(outputs.at(0))).contains(QLatin1String("HELLO TAVI 42")));
    QCOMPARE(readFile(outputs.at(1)), QByteArray("old text\n"));
    QVERIFY(QString::fromUtf8(readFile(outputs.at(2))).contains(QLatin1String("JPEG SAMPLE")));

    // One event per picture, in order, each with its own outcome.
    QList<QJsonObject> events;
    const QList<QJsonObject> lines = jsonLines(run.out);
    for (const QJsonObject& line : lines) {
        if (line.value("event").toString() == QLatin1String("picture")) {
            events << line;
        }
    }
    QCOMPARE(events.size(), 3);
    for (int i = 0; i < 3; ++i) {
        QCOMPARE(events.at(i).value("picture").toString(), pictures.at(i));
        QCOMPARE(events.at(i).value("output").toString(), outputs.at(i));
        // i is 1 for the middle picture, the only one whose commit was refused.
        QCOMPARE(events.at(i).value("written").toBool(), i != 1);
    }
    QVERIFY2(events.at(1).value("error").toString().contains(reason), qPrintable(describe(run)));
    const QJsonObject last = lines.last();
    QCOMPARE(last.value("event").toString(), QStringLiteral("finished"));
    QCOMPARE(last.value("written").toInt(), 2);
    QCOMPARE(last.value("failed").toInt(), 1);
    QVERIFY2(run.err.contains(pictures.at(1).toUtf8()), qPrintable(describe(run)));
    QVERIFY2(run.err.contains("1 of 3 pictures failed"), qPrintable(describe(run)));
}

void TstTavi::ocrBatchProgressNeverBack()
{
    // A failed first picture sets the service's batch progress back; what tavi shows does not.
    QVERIFY(m_cloud.setRules(QJsonArray {
        QJsonObject { { "service", "picture" }, { "endpoint", "commit" }, { "occurrence", 1 },
            { "errCode", 0 }, { "status", 500 }, { "body", "engine down" } } }));
    QTemporaryDir folder;
    const TaviRun run
        = runTavi({ "--json", "ocr", "--batch", picturePath(QStringLiteral("hello.png")) + "=a.txt",
                      picturePath(QStringLiteral("sample.jpg")) + "=b.txt" },
            folder.path());
    QVERIFY2(run.finished, qPrintable(describe(run)));
    QCOMPARE(run.exitCode, 1);
    QList<int> progress;
    const QList<QJsonObject> lines = jsonLines(run.out);
    for (const QJsonObject& line : lines) {
        if (line.value("event").toString() == QLatin1String("progress")) {
            progress << line.value("progress").toInt();
        }
    }
    // An empty list counts as sorted, so the next check would mean nothing without enough values
    // in it.
    QVERIFY2(progress.size() > 3, qPrintable(describe(run)));
    QVERIFY2(std::is_sorted(progress.begin(), progress.end()), qPrintable(describe(run)));
}

void TstTavi::ocrFullDiskPerPicture()
{
    if (::geteuid() != 0) {
        QSKIP("mounting a small tmpfs needs root");
    }
    QTemporaryDir dir;
    const QString full = dir.filePath(QStringLiteral("full"));
    ScratchMount mount(full, "size=64k,nr_inodes=64");
    if (!mount.isMounted()) {
        QSKIP("cannot mount a tmpfs here");
    }
    // Only the first output lies on the full file system; the second is beside it in an ordinary
    // folder. That shows that tavi carries on with the next picture after a write has failed.
    QVERIFY(fillUp(full));
    const QString one = QDir(full).filePath(QStringLiteral("one.txt"));
    const QString two = dir.filePath(QStringLiteral("two.txt"));
    const TaviRun run
        = runTavi({ "--json", "ocr", picturePath(QStringLiteral("hello.png")) + '=' + one,
                      picturePath(QStringLiteral("sample.jpg")) + '=' + two },
            dir.path());
    QVERIFY2(run.finished, qPrintable(describe(run)));
    // Both recognised; the first text could not be written.
    QCOMPARE(run.exitCode, 4);
    // Not even an empty or partial file may stay behind under the output's name.
    QVERIFY(!QFile::exists(one));
    QVERIFY(QString::fromUtf8(readFile(two)).contains(QLatin1String("JPEG SAMPLE")));
    QVERIFY2(
        run.err.contains(one.toUtf8() + ": No space left on device"), qPrintable(describe(run)));
    const QJsonArray outputs = jsonLines(run.out).last().value("outputs").toArray();
    QCOMPARE(outputs.size(), 2);
    // The default of true makes an absent field fail here, where false is expected.
    QCOMPARE(outputs.at(0).toObject().value("written").toBool(true), false);
    QCOMPARE(outputs.at(1).toObject().value("written").toBool(), true);
    QCOMPARE(
        QDir(full).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot | QDir::Hidden),
        QStringList { "filler" });
}

void TstTavi::ocrTextNotWritableNamesFile()
{
    if (::geteuid() != 0) {
        QSKIP("mounting a small tmpfs needs root");
    }
    // tavi's own temporary folder on a full disk: the service cannot write the text there.
    QTemporaryDir dir;
    const QString full = dir.filePath(QStringLiteral("tmp"));
    ScratchMount mount(full, "size=64k,nr_inodes=64");
    if (!mount.isMounted()) {
        QSKIP("cannot mount a tmpfs here");
    }
    QVERIFY(fillUp(full));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // TMPDIR moves the temporary folder onto the full file system, while the chosen output lies
    // outside it. The failure thus belongs to the recognition job and ends with 1, unlike an
    // output that tavi itself cannot write, which ends with 4.
    environment.insert(QStringLiteral("TMPDIR"), full);
    const QString output = dir.filePath(QStringLiteral("out.txt"));
    const TaviRun run = runTavi({ "ocr", picturePath(QStringLiteral("hello.png")) + '=' + output },
        dir.path(), environment);
    QVERIFY2(run.finished, qPrintable(describe(run)));
    QCOMPARE(run.exitCode, 1);
    QVERIFY2(run.err.contains("result code -4: the recognised text could not be written"),
        qPrintable(describe(run)));
    QVERIFY2(run.err.contains("the file it could not write: " + full.toUtf8()),
        qPrintable(describe(run)));
    QVERIFY(!QFile::exists(output));
}

// Writing a new file and renaming it over the output would replace the link itself and leave its
// target as it was. Both halves are checked: the link is still a link, and the translation is in
// the file it points to.
void TstTavi::outputLinkStaysLink()
{
    QTemporaryDir dir;
    const QString target = dir.filePath(QStringLiteral("target.txt"));
    const QString link = dir.filePath(QStringLiteral("link.txt"));
    QVERIFY(writeFile(target, "old\n"));
    QVERIFY(QFile::link(target, link));
    const QByteArray document = kDocument + QUuid::createUuid().toByteArray();
    const TaviRun run
        = runTavi({ "translate", documentPath(document), "--text", "-o", link }, dir.path());
    QCOMPARE(run.exitCode, 0);
    QVERIFY(QFileInfo(link).isSymLink());
    QCOMPARE(readFile(target), CloudEmulator::expectedTranslation(document, "EC"));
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
    QVERIFY2(run.err.contains("result code 20001: the cloud service says: the picture could not "
                              "be recognised"),
        qPrintable(describe(run)));
    // The query that reported it, not the commit whose record the service kept.
    QVERIFY2(QRegularExpression(QStringLiteral("request: GET https://\\S*/query"))
                 .match(QString::fromUtf8(run.err))
                 .hasMatch(),
        qPrintable(describe(run)));
    // Stays empty if no error event comes; its result code then reads as 0 and the comparison
    // fails.
    QJsonObject error;
    const QList<QJsonObject> lines = jsonLines(run.out);
    for (const QJsonObject& line : lines) {
        if (line.value("event").toString() == QLatin1String("error")) {
            error = line;
        }
    }
    QCOMPARE(error.value("resultCode").toInt(), 20001);
    // With ocr the stream still closes with "finished" and the counts, after the picture's error.
    // With translate, as jobError shows, the error itself is the last event.
    QCOMPARE(lines.last().value("event").toString(), QStringLiteral("finished"));
    QCOMPARE(lines.last().value("failed").toInt(), 1);
}

// The expected exit status is 128 plus the signal's number, the shell's convention: 130 for SIGINT
// (2), 143 for SIGTERM (15), 129 for SIGHUP (1).
void TstTavi::signalCancels_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::addColumn<QString>("command");

    QTest::newRow("Ctrl-C, translate") << int(SIGINT) << "translate";
    QTest::newRow("SIGTERM, translate") << int(SIGTERM) << "translate";
    QTest::newRow("SIGHUP, translate") << int(SIGHUP) << "translate";
    QTest::newRow("SIGTERM, ocr") << int(SIGTERM) << "ocr";
}

// Starts an emulator of its own, lets the job reach its polling, sends one signal, and checks what
// tavi told the user and the cloud before it ended. The separate emulator also means a separate
// journal, so the counts at the end need no clearing first.
void TstTavi::signalCancels()
{
    QFETCH(int, signalNumber);
    QFETCH(QString, command);

    // Long pauses between queries: the job sits polling until the signal arrives.
    CloudEmulator::Options options;
    options.sleepTime = 60;
    options.steps = 5;
    CloudEmulator slowCloud(options);
    QVERIFY2(slowCloud.start(), qPrintable(slowCloud.errorString()));
    // Points the client settings, shared by all tests, at the slow emulator. They have to be set
    // back at the end.
    slowCloud.configureClientSettings();

    QTemporaryDir dir;
    const QString output = dir.filePath(QStringLiteral("cancelled.txt"));
    const QStringList arguments = command == QLatin1String("translate")
        ? QStringList { "--json", "translate", documentPath(), "-o", output }
        : QStringList { "--json", "ocr", picturePath(QStringLiteral("hello.png")) + '=' + output,
              picturePath(QStringLiteral("sample.jpg")) + "=second.txt" };
    QProcess process;
    process.setWorkingDirectory(dir.path());
    process.start(taviProgram(), arguments);
    QVERIFY(process.waitForStarted(kRunTimeoutMs));

    // The first query's progress: the job is polling.
    const QByteArray polling
        = command == QLatin1String("translate") ? R"("progress":40)" : R"("progress":30)";
    QByteArray out;
    // The expression runs again at each try. Reading takes the bytes out of the process, so they
    // are added to what came before; otherwise an event that arrived in two parts would never be
    // found.
    QTRY_VERIFY_WITH_TIMEOUT(
        (out += process.readAllStandardOutput(), out.contains(polling)), kRunTimeoutMs);
    QCOMPARE(::kill(pid_t(process.processId()), signalNumber), 0);
    QVERIFY(process.waitForFinished(kRunTimeoutMs));
    out += process.readAllStandardOutput();
    const QByteArray err = process.readAllStandardError();

    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    // Together with the normal exit above: tavi has to catch the signal and return this status
    // itself, not be ended by it.
    QCOMPARE(process.exitCode(), 128 + signalNumber);
    QVERIFY2(err.contains("cancelled"), err.constData());
    const QList<QJsonObject> lines = jsonLines(out);
    QCOMPARE(lines.last().value("event").toString(), QStringLiteral("cancelFinished"));
    QVERIFY(!QFile::exists(output));
    QVERIFY(!QFile::exists(dir.filePath(QStringLiteral("second.txt"))));

    // The cancel went to the cloud before tavi exited, and no later picture was started.
    int cancels = 0;
    int commits = 0;
    const QList<QJsonObject> journal = slowCloud.journal();
    // Counts requests by a part of their path. Exactly one commit shows that the second picture
    // was never sent, and one cancel that the cloud was told, once.
    for (const QJsonObject& entry : journal) {
        cancels += entry.value("path").toString().contains("/cancel") ? 1 : 0;
        commits += entry.value("path").toString().contains("commit") ? 1 : 0;
    }
    QCOMPARE(cancels, 1);
    QCOMPARE(commits, 1);

    // slowCloud ends with this function, so later tests must find the settings of m_cloud again.
    m_cloud.configureClientSettings();
}

// Lets tavi draw its bar on a real pseudo-terminal and then takes the recorded output apart frame
// by frame. What matters is the sequence, not single frames: how many there are, and at which byte
// counts, depends on the speed of the machine.
void TstTavi::barOnTerminal()
{
    // Big enough that libcurl reports the upload in many steps.
    QByteArray document(16 * 1024 * 1024, 'a');
    document += QUuid::createUuid().toByteArray();
    const QString doc = documentPath(document);
    // A long name must not widen the bar beyond the terminal.
    const QString longName = m_work.filePath(QString(120, QLatin1Char('n')) + ".txt");
    QVERIFY(QFile::rename(doc, longName));
    const int columns = 72;

    PtyProcess process;
    QVERIFY(process.open(columns));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("TERM"), QStringLiteral("xterm"));
    process.setProcessEnvironment(environment);
    process.setWorkingDirectory(m_work.path());
    process.start(taviProgram(),
        { "translate", longName, "--text", "-o", m_work.filePath(QStringLiteral("bar.txt")) });
    QVERIFY(process.waitForStarted(kRunTimeoutMs));
    process.closeSlave();
    // This wait keeps the event loop running, so that the terminal is emptied while tavi draws.
    QTRY_VERIFY_WITH_TIMEOUT(process.state() == QProcess::NotRunning, kRunTimeoutMs);
    process.drain();
    QCOMPARE(process.exitCode(), 0);

    // Every frame is redrawn in place and fits the terminal; the percentage and the bytes of
    // one transfer never go back.
    const QString terminal = QString::fromUtf8(process.terminal);
    // A bar returns to the start of its line with a carriage return, so each piece between two
    // such characters is one frame.
    const QStringList frames = terminal.split(QRegularExpression(QStringLiteral("[\r\n]")));
    const QRegularExpression bytes(QStringLiteral("upload ([0-9.]+) (B|KiB|MiB|GiB)"));
    // The percentage at the start of a frame, with or without a bar before it: "[##..] 42%" and "
    // 42%" both give 42. A percentage further along the line is not taken for it.
    const QRegularExpression percent(QStringLiteral("^(?:\\[[#.]*\\])? *([0-9]+)%"));
    int lastPercent = -1;
    double lastBytes = -1;
    int uploadFrames = 0;
    int framesBetweenSteps = 0;
    bool timeLeft = false;
    for (QString frame : frames) {
        // The sequence that clears the rest of the line takes up no column, so it must not count
        // towards the width.
        frame.remove(QStringLiteral("\033[K"));
        // Strictly less than the width: a line that fills the last column may make the terminal
        // wrap, and the next frame would then be drawn a line lower.
        QVERIFY2(frame.size() < columns, qPrintable(frame));
        const QRegularExpressionMatch shown = percent.match(frame);
        if (shown.hasMatch()) {
            QVERIFY2(shown.captured(1).toInt() >= lastPercent, qPrintable(terminal));
            lastPercent = shown.captured(1).toInt();
        }
        const QRegularExpressionMatch moved = bytes.match(frame);
        if (moved.hasMatch()) {
            const double now = bytesOf(moved.captured(1), moved.captured(2));
            QVERIFY2(now >= lastBytes, qPrintable(terminal));
            lastBytes = now;
            ++uploadFrames;
            // Between the service's 10 after the upload link and its 30 after the upload, the
            // bar goes with the bytes.
            if (shown.hasMatch() && lastPercent > 10 && lastPercent < 30) {
                ++framesBetweenSteps;
            }
            // One frame with the time left is enough; the first may come before there is a rate to
            // reckon with.
            timeLeft = timeLeft || frame.contains(QLatin1String(" left"));
        }
    }
    QVERIFY2(uploadFrames >= 2, qPrintable(terminal));
    QVERIFY2(framesBetweenSteps >= 1, qPrintable(terminal));
    QVERIFY2(timeLeft, qPrintable(terminal));
    // The document is 16 MiB and a UUID of 38 bytes, which still rounds to 16.0.
    QVERIFY2(terminal.contains(QStringLiteral(" of 16.0 MiB")), qPrintable(terminal));
    QCOMPARE(lastPercent, 100);
    QVERIFY2(terminal.contains(QStringLiteral("...")), qPrintable(terminal));
}

// Standard error is a terminal here, but one that cannot move its cursor. tavi must then write the
// same plain lines as into a file, so being on a terminal is not reason enough to draw a bar.
void TstTavi::dumbTerminalPlainLines()
{
    PtyProcess process;
    QVERIFY(process.open(80));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("TERM"), QStringLiteral("dumb"));
    process.setProcessEnvironment(environment);
    process.setWorkingDirectory(m_work.path());
    process.start(taviProgram(),
        { "translate", documentPath(), "--text", "-o",
            m_work.filePath(QStringLiteral("dumb.txt")) });
    QVERIFY(process.waitForStarted(kRunTimeoutMs));
    process.closeSlave();
    QTRY_VERIFY_WITH_TIMEOUT(process.state() == QProcess::NotRunning, kRunTimeoutMs);
    process.drain();
    QCOMPARE(process.exitCode(), 0);
    QVERIFY2(process.terminal.contains("progress 100%"), process.terminal.constData());
    QVERIFY2(!process.terminal.contains('\033'), process.terminal.constData());
    // Carriage returns as such are allowed, because the terminal itself turns each newline into a
    // carriage return and a newline. Only one followed directly by "[" would be a bar drawn over
    // the old one.
    QVERIFY2(!process.terminal.contains('\r') || !process.terminal.contains("\r["),
        process.terminal.constData());
}

// Two demands at once: --verbose has to show each exchange of the job with its status, and nothing
// in what it shows may give away a key, the session or a signature.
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
            // The access key's id may appear elsewhere, as config prints it openly, but not in the
            // value of a credential header.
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
                // The part after the question mark is split into its items, and each must have the
                // form "name=***". Names stay readable, and a single unmasked value fails.
                QVERIFY2(item.endsWith(QLatin1String("=***")), qPrintable(line));
            }
        }
    }
}

// Gives a test settings that it can spoil without touching those shared by the suite. The folder
// must not hold the two files yet, since QFile::copy() does not overwrite. XDG_CONFIG_HOME has to
// be set in the test's environment, as the originals are looked up there.
bool TstTavi::copySettings(const QString& home)
{
    const QDir from(qEnvironmentVariable("XDG_CONFIG_HOME") + QStringLiteral("/mavlite"));
    if (!QDir(home).mkpath(QStringLiteral("mavlite"))) {
        return false;
    }
    for (const char* name : { "plugins.ini", "common.ini" }) {
        if (!QFile::copy(from.filePath(QLatin1String(name)),
                QDir(home).filePath(QStringLiteral("mavlite/") + QLatin1String(name)))) {
            return false;
        }
    }
    return true;
}

void TstTavi::settingsMistakes_data()
{
    // Changes to a copy of working settings: "file:key" = value, "@remove" removes the key,
    // "@nofile" removes the file; a value "@dir" stands for the settings folder.
    QTest::addColumn<QVariantMap>("changes");
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("file"); // the file the message must name
    QTest::addColumn<QStringList>("words");

    const QString plugins = QStringLiteral("plugins.ini");
    const QString common = QStringLiteral("common.ini");
    QTest::newRow("no settings at all") << QVariantMap { { "plugins:@nofile", "" } } << "translate"
                                        << plugins << QStringList { "does not exist" };
    QTest::newRow("ftp base URL") << QVariantMap {
        { "plugins:taviservice/baseUrl", "ftp://127.0.0.1:21" }
    } << "translate" << plugins << QStringList { "taviservice/baseUrl", "uses ftp:" };
    QTest::newRow("misspelt scheme")
        << QVariantMap { { "plugins:taviservice/baseUrl", "htps://127.0.0.1:8443" } } << "translate"
        << plugins << QStringList { "taviservice/baseUrl", "uses htps:" };
    QTest::newRow("plain http elsewhere")
        << QVariantMap { { "plugins:taviservice/baseUrl", "http://example.com" } } << "translate"
        << plugins << QStringList { "taviservice/baseUrl", "plain http to another host" };
    QTest::newRow("no scheme") << QVariantMap {
        { "plugins:taviservice/baseUrl", "example.com/api" }
    } << "translate" << plugins << QStringList { "taviservice/baseUrl", "is not a URL" };
    QTest::newRow("empty base URL")
        << QVariantMap { { "plugins:taviservice/baseUrl", "" } } << "translate" << plugins
        << QStringList { "taviservice/baseUrl is empty" };
    // The right spelling is removed and a wrong one added. That works because QSettings keeps the
    // two spellings as separate keys here, and both messages are wanted: what is missing and what
    // was probably meant.
    QTest::newRow("key in the wrong case")
        << QVariantMap { { "plugins:taviservice/baseUrl", "@remove" },
               { "plugins:taviservice/baseURL", "https://127.0.0.1:1" } }
        << "translate" << plugins
        << QStringList { "taviservice/baseUrl is not set", "taviservice/baseURL",
               "did you mean \"baseUrl\"" };
    QTest::newRow("no key pair") << QVariantMap { { "plugins:taviservice/accessKeyId", "@remove" },
        { "plugins:taviservice/secretKey", "@remove" } }
                                 << "translate" << plugins
                                 << QStringList { "taviservice/accessKeyId is not set",
                                        "taviservice/secretKey is not set", "production key pair" };
    QTest::newRow("test pair selected, its secret empty") << QVariantMap {
        { "plugins:taviservice/isTransTest", true }, { "plugins:taviservice/testSecretKey", "" }
    } << "ocr" << plugins << QStringList { "taviservice/testSecretKey is empty", "test key pair" };
    QTest::newRow("no picture base URL")
        << QVariantMap { { "plugins:taviservice/pictureBaseUrl", "@remove" } } << "ocr" << plugins
        << QStringList { "taviservice/pictureBaseUrl is not set" };
    QTest::newRow("trust file missing")
        << QVariantMap { { "common:nivra/caCertificates", "@dir/no-such-ca.pem" } } << "translate"
        << common << QStringList { "nivra/caCertificates", "no-such-ca.pem", "No such file" };
    QTest::newRow("trust file not PEM")
        << QVariantMap { { "common:nivra/caCertificates", "@dir/mavlite/plugins.ini" } }
        << "translate" << common << QStringList { "nivra/caCertificates", "holds no PEM" };
    // The one row whose change concerns the folder and not a file: the key "home" makes the test
    // pass a --config-home that does not exist.
    QTest::newRow("config home missing")
        << QVariantMap { { "home:@nofile", "" } } << "translate"
        << "no-such-home" << QStringList { "--config-home", "No such file" };
}

// Applies a row's changes to a copy of working settings and runs one job on it. As the copy starts
// out good, the message can only be due to the change. Everything must be noticed before the first
// request, hence the empty journal at the end.
void TstTavi::settingsMistakes()
{
    QFETCH(QVariantMap, changes);
    QFETCH(QString, command);
    QFETCH(QString, file);
    QFETCH(QStringList, words);

    QTemporaryDir home;
    QVERIFY(copySettings(home.path()));
    QString configHome = home.path();
    for (auto it = changes.cbegin(); it != changes.cend(); ++it) {
        // "plugins:taviservice/baseUrl" becomes the file "plugins" and the key
        // "taviservice/baseUrl". The second call takes all that follows the first colon.
        const QString target = it.key().section(QLatin1Char(':'), 0, 0);
        const QString key = it.key().section(QLatin1Char(':'), 1);
        if (target == QLatin1String("home")) {
            configHome = home.filePath(QStringLiteral("no-such-home"));
            continue;
        }
        const QString path = home.filePath(QStringLiteral("mavlite/%1.ini").arg(target));
        if (key == QLatin1String("@nofile")) {
            QVERIFY(QFile::remove(path));
            continue;
        }
        // Made anew for each change and written back when it goes out of scope, at the latest
        // before tavi is started.
        QSettings settings(path, QSettings::IniFormat);
        if (it.value().toString() == QLatin1String("@remove")) {
            settings.remove(key);
        } else {
            // Only strings can hold the placeholder. A value of another type, such as the true of
            // isTransTest, is stored as it is and not turned into text first.
            settings.setValue(key,
                it.value().type() == QVariant::String
                    ? QVariant(it.value().toString().replace(QLatin1String("@dir"), home.path()))
                    : it.value());
        }
    }
    const QStringList arguments = command == QLatin1String("translate")
        ? QStringList { "--config-home", configHome, "translate", documentPath(), "-o",
              home.filePath(QStringLiteral("out.txt")) }
        : QStringList { "--config-home", configHome, "ocr",
              picturePath(QStringLiteral("hello.png")) + '=' + home.filePath("out.txt") };

    m_cloud.clearJournal();
    const TaviRun run = runTavi(arguments, m_work.path());
    QVERIFY2(run.finished, qPrintable(describe(run)));
    QCOMPARE(run.exitCode, 3);
    const QString err = QString::fromUtf8(run.err);
    QVERIFY2(err.contains(file), qPrintable(err));
    for (const QString& word : qAsConst(words)) {
        QVERIFY2(err.contains(word), qPrintable(err));
    }
    // A general refusal would mean that the mistake was met only when the service started, and not
    // found and named beforehand.
    QVERIFY2(!err.contains(QLatin1String("refused to start")), qPrintable(err));
    QCOMPARE(m_cloud.journal().size(), 0);
    QVERIFY(!QFile::exists(home.filePath(QStringLiteral("out.txt"))));
}

void TstTavi::configCheck()
{
    QTemporaryDir home;
    QVERIFY(copySettings(home.path()));
    const TaviRun good
        = runTavi({ "--config-home", home.path(), "config", "--check" }, m_work.path());
    QCOMPARE(good.exitCode, 0);
    QVERIFY2(good.out.contains("no problems"), qPrintable(describe(good)));

    // Two mistakes at once: both listed, each by key and file.
    const QString plugins = home.filePath(QStringLiteral("mavlite/plugins.ini"));
    const QString common = home.filePath(QStringLiteral("mavlite/common.ini"));
    {
        // The braces around these lines matter: the settings are written to disk when the two
        // objects go out of scope, before the next run reads them.
        QSettings settings(plugins, QSettings::IniFormat);
        // The real secret stored under a misspelt key. A listing that hides only the keys it knows
        // would print it, and a later check looks for exactly that.
        settings.setValue(QStringLiteral("taviservice/secretkey"), m_cloud.secretKey());
        settings.remove(QStringLiteral("taviservice/secretKey"));
        QSettings other(common, QSettings::IniFormat);
        other.setValue(QStringLiteral("nivra/caCertificates"), home.filePath("missing.pem"));
    }
    const TaviRun bad
        = runTavi({ "--config-home", home.path(), "config", "--check" }, m_work.path());
    QCOMPARE(bad.exitCode, 3);
    const QString out = QString::fromUtf8(bad.out);
    QVERIFY2(out.contains(plugins + ": taviservice/secretKey is not set"), qPrintable(out));
    QVERIFY2(out.contains(plugins
                 + ": taviservice/secretkey is not a key the plug-in reads; did "
                   "you mean \"secretKey\"?"),
        qPrintable(out));
    QVERIFY2(out.contains(common + ": nivra/caCertificates"), qPrintable(out));
    QVERIFY2(!out.contains(m_cloud.secretKey()), qPrintable(out));

    // The plain listing says which file is missing; --json holds the same as one object.
    QVERIFY(QFile::remove(common));
    const TaviRun listing = runTavi({ "--config-home", home.path(), "config" }, m_work.path());
    // Plain config only shows the settings, so it ends with 0 although there are problems; it
    // takes --check to turn them into exit status 3.
    QCOMPARE(listing.exitCode, 0);
    QVERIFY2(listing.out.contains(common.toUtf8() + " (does not exist)"), listing.out.constData());
    const TaviRun json
        = runTavi({ "--config-home", home.path(), "--json", "config", "--check" }, m_work.path());
    QCOMPARE(json.exitCode, 3);
    const QList<QJsonObject> lines = jsonLines(json.out);
    QCOMPARE(lines.size(), 1);
    const QJsonObject object = lines.first();
    QCOMPARE(
        object.value("files").toObject().value("common").toObject().value("exists").toBool(true),
        false);
    QCOMPARE(object.value("values").toObject().value("taviservice/baseUrl").toString(),
        m_cloud.translateOrigin());
    QStringList keys;
    const QJsonArray problems = object.value("problems").toArray();
    for (const QJsonValue& problem : problems) {
        keys << problem.toObject().value("key").toString();
    }
    QVERIFY2(keys.contains("taviservice/secretKey") && keys.contains("taviservice/secretkey"),
        json.out.constData());
    QVERIFY2(!json.out.contains(m_cloud.secretKey().toUtf8()), json.out.constData());
}

void TstTavi::baseUrlEndingInSlash()
{
    QTemporaryDir home;
    QVERIFY(copySettings(home.path()));
    {
        QSettings settings(
            home.filePath(QStringLiteral("mavlite/plugins.ini")), QSettings::IniFormat);
        // A path appended as it stands would begin with two slashes. The journal shows the paths
        // that really arrived.
        settings.setValue(QStringLiteral("taviservice/baseUrl"), m_cloud.translateOrigin() + '/');
    }
    m_cloud.clearJournal();
    const TaviRun run = runTavi({ "--config-home", home.path(), "translate", documentPath(),
                                    "--text", "-o", home.filePath(QStringLiteral("out.txt")) },
        m_work.path());
    QVERIFY2(run.finished, qPrintable(describe(run)));
    QCOMPARE(run.exitCode, 0);
    const QList<QJsonObject> journal = m_cloud.journal();
    // With an empty journal the loop below would check nothing and pass.
    QVERIFY(!journal.isEmpty());
    for (const QJsonObject& entry : journal) {
        QVERIFY2(!entry.value("path").toString().startsWith(QLatin1String("//")),
            qPrintable(entry.value("path").toString()));
    }
}

void TstTavi::cutRepliesNeverLeak_data()
{
    QTest::addColumn<QString>("endpoint");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QStringList>("secrets");

    QTest::newRow("token reply") << "token"
                                 << QByteArray(R"({"code":0,"data":{"token":"QZXJWVKQZXJW",)"
                                               R"("expires_in":7200}})")
                                 << QStringList { "QZXJWVKQZXJW" };
    // The two links differ on purpose: one has plain slashes and its signature at the end of the
    // query, the other has slashes written as \/ and the signature before another item. Masking
    // has to cope with both, wherever the reply is cut.
    QTest::newRow("query reply with signed links")
        << "query"
        << QByteArray(R"({"code":0,"data":{"progress":100,"err_code":0,"files":[{"ext_info":)"
                      R"({"trans":{"url":"https://127.0.0.1:9/r/trans.docx?expires=1767225600&)"
                      R"(sig=JQXZWKVQJXKW","transtype":"EC"},"ocr":{"url":"https:\/\/127.0.0.1)"
                      R"(:9\/r\/o.txt?sig=VWKQJZXQVWKQ&expires=1767225600"}}}]}})")
        << QStringList { "JQXZWKVQJXKW", "VWKQJZXQVWKQ" };
}

// Sends the reply cut at each possible length, from one byte to the whole, as the body of a failed
// request, and searches everything tavi prints. A cut can fall inside the secret or just before
// the quote that would end it, so masking cannot count on well-formed JSON.
void TstTavi::cutRepliesNeverLeak()
{
    QFETCH(QString, endpoint);
    QFETCH(QByteArray, reply);
    QFETCH(QStringList, secrets);

    // Every three letters in a row of a secret: a cut may leave any part of it.
    QStringList pieces;
    for (const QString& secret : qAsConst(secrets)) {
        // A secret of 12 letters gives 10 pieces, starting at 0 to 9. Finding one of them means
        // that three letters in a row got through.
        for (int i = 0; i + 3 <= secret.size(); ++i) {
            pieces << secret.mid(i, 3);
        }
    }
    // The same document every time: stored once, it is not uploaded again.
    const QString doc = documentPath();
    for (int cut = 1; cut <= reply.size(); ++cut) {
        // A failed reply's body reaches the record's message as it arrived.
        QVERIFY(m_cloud.setRules(QJsonArray {
            QJsonObject { { "service", "translate" }, { "endpoint", endpoint }, { "status", 500 },
                { "bodyBase64", QString::fromLatin1(reply.left(cut).toBase64()) } } }));
        const TaviRun run = runTavi({ "--json", "--verbose", "translate", doc, "-o",
                                        m_work.filePath(QStringLiteral("cut.txt")) },
            m_work.path());
        QVERIFY2(run.finished, qPrintable(describe(run)));
        QCOMPARE(run.exitCode, 1);
        // Both streams together: with --json and --verbose the message can come out on either of
        // them.
        const QByteArray all = run.out + run.err;
        for (const QString& piece : qAsConst(pieces)) {
            QVERIFY2(!all.contains(piece.toLatin1()),
                qPrintable(
                    QStringLiteral("cut at %1 shows %2:\n%3").arg(cut).arg(piece, describe(run))));
        }
        // The message is there, masked, not dropped.
        QVERIFY2(run.err.contains("message: ") || run.err.contains("the cloud says"),
            qPrintable(describe(run)));
    }
}

// The everyday situations a new user meets: each row runs tavi as they would and checks the exit
// status, the words on stderr (stdout for config and version, which print there), the words
// that must not show anywhere, and every file left in the row's folder.
//
// arguments: @dir the row's folder, @doc a fresh document doc.txt in it, @big one of 256 KiB,
// @huge one of 8 MiB,
// @pic a picture pic.png,
// @home a copy of the settings changed by "settings" (then --config-home goes first).
// settings: "plugins:group/key" or "common:group/key" -> value; "@file" as key replaces the
// whole file with the value's bytes, "@dir" makes it a folder. Values: @tls-as-http, the TLS
// service's origin with http://; @plain-as-https, the plain one's with https://.
// how: "run"; "fifo-signals:15,15" signals once tavi waits for a FIFO's reader, which must end
// within 2 s of the last; "fifo-reader" a reader that comes once tavi waits; "stdout-closed" a
// pipe whose reader is gone; "pipe-head" `tavi ... | head -c 10` under pipefail; "stdin-terminal"
// the document typed on a terminal; "terminal" stderr on a terminal.
// files: every entry of @dir afterwards; "name==text" its exact content, "name=text" a part of
// it, "name@fifo" a FIFO, "name@0444" its mode.
void TstTavi::everydaySituations_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QVariantMap>("settings");
    QTest::addColumn<QJsonArray>("rules");
    QTest::addColumn<QString>("how");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QStringList>("words");
    QTest::addColumn<QStringList>("absent");
    // true asks for an empty journal. false asks for nothing at all: it does not mean that a
    // request must have been made.
    QTest::addColumn<bool>("nothingSent");
    QTest::addColumn<QStringList>("files");

    const QStringList toFifo { "translate", "@doc", "--text", "-o", "@dir/fifo" };
    const QStringList fifoLeft { "doc.txt", "fifo@fifo" };
    // The translation is ready by then and only waits to be written, so 143 (128 plus 15) must
    // come with a message that it was not written. Signalling twice must not change that.
    QTest::newRow("stuck: FIFO without a reader, SIGTERM twice")
        << toFifo << "fifo" << QVariantMap() << QJsonArray() << "fifo-signals:15,15" << 143
        << QStringList { "waiting for a reader of", "stopped waiting for a reader",
               "on SIGTERM; the translation was not written" }
        << QStringList() << false << fifoLeft;
    QTest::newRow("stuck: FIFO without a reader, Ctrl-C")
        << toFifo << "fifo" << QVariantMap() << QJsonArray() << "fifo-signals:2" << 130
        << QStringList { "fifo on Ctrl-C; the translation was not written" } << QStringList()
        << false << fifoLeft;
    QTest::newRow("stuck: FIFO without a reader, SIGHUP")
        << toFifo << "fifo" << QVariantMap() << QJsonArray() << "fifo-signals:1" << 129
        << QStringList { "fifo on SIGHUP; the translation was not written" } << QStringList()
        << false << fifoLeft;
    QTest::newRow("stuck: a picture's text into a FIFO without a reader, SIGTERM")
        << QStringList { "ocr", "@pic=@dir/fifo" } << "fifo" << QVariantMap() << QJsonArray()
        << "fifo-signals:15" << 143
        << QStringList { "stopped waiting for a reader", "on SIGTERM; the text of" }
        << QStringList() << false << QStringList { "fifo@fifo", "pic.png" };
    QTest::newRow("stuck: FIFO whose reader comes later")
        << toFifo << "fifo" << QVariantMap() << QJsonArray() << "fifo-reader" << 0
        << QStringList { "waiting for a reader of" } << QStringList() << false << fifoLeft;

    // The old text has to remain exactly as it was. In the rows below, tavi must refuse without
    // asking, leave the file alone when --text means it is not needed, and replace it only with
    // --force.
    const QStringList ocrLeft { "doc.txt", "doc.trans.ocr.txt==old recognised text\n" };
    QTest::newRow("not asked: existing NAME.ocr.txt, scanned document")
        << QStringList { "translate", "@doc" } << "ocr-exists" << QVariantMap() << QJsonArray()
        << "run" << 2 << QStringList { "doc.trans.ocr.txt exists", "--force replaces it" }
        << QStringList() << true << ocrLeft;
    QTest::newRow("not asked: existing NAME.ocr.txt, --text")
        << QStringList { "translate", "@doc", "--text" } << "ocr-exists" << QVariantMap()
        << QJsonArray() << "run" << 0 << QStringList() << QStringList() << false
        << QStringList { "doc.txt", "doc.trans.ocr.txt==old recognised text\n",
               "doc.trans.txt=[tavi-cloud EC]" };
    QTest::newRow("not asked: existing NAME.ocr.txt, --force")
        << QStringList { "translate", "@doc", "--force" } << "ocr-exists" << QVariantMap()
        << QJsonArray() << "run" << 0 << QStringList() << QStringList() << false
        << QStringList { "doc.txt", "doc.trans.ocr.txt=[tavi-cloud ocr]",
               "doc.trans.txt=[tavi-cloud EC]" };

    // Made-up values that are easy to search for. Each is planted in a reply, and the same value
    // stands in the row's list of words that must not appear.
    const QString session = QStringLiteral("sid-echo-7f3a2c91");
    const QString token = QStringLiteral("tk5f0c9a1e77b24d3c");
    const QString signature = QStringLiteral("SIGabc123def456ghi");
    QTest::newRow("secret: a reply echoes the session id")
        << QStringList { "--session", session, "translate", "@doc", "--text", "-o", "@dir/out.txt" }
        << "" << QVariantMap()
        << QJsonArray { QJsonObject { { "endpoint", "upload-link" }, { "status", 200 },
               { "contentType", "application/json" },
               { "body",
                   QStringLiteral(R"({"code":10008,"msg":"session %1 is not known here"})")
                       .arg(session) } } }
        << "run" << 1 << QStringList { "result code 10008", "is not known here" }
        << QStringList { session } << false << QStringList { "doc.txt" };
    // Takes two rules: the first hands tavi a known token, the second refuses the next request
    // with a message that repeats it. The text around the token must still be shown, so dropping
    // the message is no way out.
    QTest::newRow("secret: a reply echoes the access token")
        << QStringList { "--json", "translate", "@doc", "--text", "-o", "@dir/out.txt" } << ""
        << QVariantMap()
        << QJsonArray { QJsonObject { { "endpoint", "token" }, { "status", 200 },
                            { "contentType", "application/json" },
                            { "body",
                                QStringLiteral(R"({"code":0,"msg":"ok","data":{"token":"%1"}})")
                                    .arg(token) } },
               QJsonObject { { "endpoint", "upload-link" }, { "status", 200 },
                   { "contentType", "application/json" },
                   { "body",
                       QStringLiteral(R"({"code":10010,"msg":"token %1 is unknown"})")
                           .arg(token) } } }
        << "run" << 1 << QStringList { "result code 10010", "is unknown" } << QStringList { token }
        << false << QStringList { "doc.txt" };
    // The key can be read here because QtTest calls the data functions after initTestCase.
    QTest::newRow("secret: a reply echoes the secret key")
        << QStringList { "--verbose", "translate", "@doc", "--text", "-o", "@dir/out.txt" } << ""
        << QVariantMap()
        << QJsonArray { QJsonObject { { "endpoint", "token" }, { "status", 200 },
               { "contentType", "application/json" },
               { "body",
                   QStringLiteral(R"({"code":10007,"msg":"no signature made with %1 matches"})")
                       .arg(m_cloud.secretKey()) } } }
        << "run" << 1 << QStringList { "result code 10007", "matches" }
        << QStringList { m_cloud.secretKey() } << false << QStringList { "doc.txt" };
    // The first rule gives out an upload link with a known signature, the second makes the storage
    // repeat that signature in its refusal.
    QTest::newRow("secret: storage echoes the link's signature")
        << QStringList { "--json", "translate", "@doc", "--text", "-o", "@dir/out.txt" } << ""
        << QVariantMap()
        << QJsonArray { QJsonObject { { "endpoint", "upload-link" },
                            { "uploadUrl",
                                m_cloud.storageOrigin()
                                    + QStringLiteral("/objects/x?expires=1&maxlen=9&sig=%1")
                                          .arg(signature) } },
               // The link names no stored object, so the storage sees no "put" but a stray path.
               QJsonObject { { "service", "storage" }, { "status", 403 },
                   { "contentType", "application/xml" },
                   { "body",
                       QStringLiteral("<Error><Code>SignatureDoesNotMatch</Code><Message>%1 "
                                      "does not match</Message></Error>")
                           .arg(signature) } } }
        << "run" << 1 << QStringList { "the storage refused the upload", "does not match" }
        << QStringList { signature } << false << QStringList { "doc.txt" };

    // out.txt is listed twice, once for its content and once for its mode: a refused output must
    // be changed in neither.
    QTest::newRow("read-only output is refused")
        << QStringList { "translate", "@doc", "--text", "-o", "@dir/out.txt" } << "out-read-only"
        << QVariantMap() << QJsonArray() << "run" << 2
        << QStringList { "out.txt exists and is not writable", "--force replaces it" }
        << QStringList() << true << QStringList { "doc.txt", "out.txt==old\n", "out.txt@0444" };
    QTest::newRow("read-only output, --force")
        << QStringList { "translate", "@doc", "--text", "-o", "@dir/out.txt", "--force" }
        << "out-read-only" << QVariantMap() << QJsonArray() << "run" << 0 << QStringList()
        << QStringList() << false << QStringList { "doc.txt", "out.txt=[tavi-cloud EC]" };

    QTest::newRow("hint: http:// to the TLS server")
        << QStringList { "translate", "@doc", "--text", "-o", "@dir/out.txt" } << ""
        << QVariantMap { { "plugins:taviservice/baseUrl", "@tls-as-http" } } << QJsonArray()
        << "run" << 1 << QStringList { "speaks TLS: use https://", "taviservice/baseUrl in" }
        << QStringList() << false << QStringList { "doc.txt" };
    // The second list rules out a hint that would lead the user astray: this handshake fails
    // because the server speaks no TLS, not because of a certificate.
    QTest::newRow("hint: https:// to the plain server")
        << QStringList { "translate", "@doc", "--text", "-o", "@dir/out.txt" } << ""
        << QVariantMap { { "plugins:taviservice/baseUrl", "@plain-as-https" } } << QJsonArray()
        << "run" << 1 << QStringList { "speaks plain HTTP: use http://", "taviservice/baseUrl in" }
        << QStringList { "check caCertificates" } << false << QStringList { "doc.txt" };
    QTest::newRow("hint: a URL given as FILE")
        << QStringList { "translate", "https://127.0.0.1:9/report.docx" } << "" << QVariantMap()
        << QJsonArray() << "run" << 2
        << QStringList { "https://127.0.0.1:9/report.docx is a URL", "must be a local file" }
        << QStringList { "folder of output" } << true << QStringList();

    const QStringList check { "config", "--check" };
    QTest::newRow("config: transferTimeoutMs=abc")
        << check << "" << QVariantMap { { "common:nivra/transferTimeoutMs", "abc" } }
        << QJsonArray() << "run" << 3
        << QStringList { "nivra/transferTimeoutMs \"abc\" is not a whole number", "60000" }
        << QStringList { "no problems" } << true << QStringList();
    QTest::newRow("config: maxReplyBytes=-5")
        << check << "" << QVariantMap { { "common:nivra/maxReplyBytes", -5 } } << QJsonArray()
        << "run" << 3 << QStringList { "nivra/maxReplyBytes -5 is out of range (0 or more)" }
        << QStringList { "no problems" } << true << QStringList();
    QTest::newRow("config: garbage INI")
        << check << "" << QVariantMap { { "plugins:@file", QByteArray("\x01\x02garbage\n[x\n") } }
        << QJsonArray() << "run" << 3 << QStringList { "plugins.ini is not an INI file: line 1" }
        << QStringList { "is not set", "is empty" } << true << QStringList();
    QTest::newRow("config: isTransTest=no")
        << check << "" << QVariantMap { { "plugins:taviservice/isTransTest", "no" } }
        << QJsonArray() << "run" << 3
        << QStringList { "taviservice/isTransTest \"no\" is neither true nor false; the plug-in "
                         "reads it as true" }
        << QStringList { "no problems" } << true << QStringList();
    // A folder in the file's place cannot be read by root either, which taking away the file's
    // permissions would not achieve. Since nothing could be read, tavi must not claim that single
    // keys are missing or empty.
    QTest::newRow("config: a job with an unreadable plugins.ini")
        << QStringList { "translate", "@doc", "--text" } << ""
        << QVariantMap { { "plugins:@dir", "" } } << QJsonArray() << "run" << 3
        << QStringList { "plugins.ini cannot be read: Is a directory", "nothing was sent" }
        << QStringList { "is not set", "is empty", "not a key" } << true
        << QStringList { "doc.txt" };
    QTest::newRow("config: unreadable plugins.ini")
        << check << "" << QVariantMap { { "plugins:@dir", "" } } << QJsonArray() << "run" << 3
        << QStringList { "plugins.ini cannot be read: Is a directory" }
        << QStringList { "is not set", "is empty", "not a key" } << true << QStringList();

    // The value is joined to the option without a blank, which is why placeholders are also looked
    // for inside an argument.
    const QStringList translateOut { "translate", "@doc", "--text", "-o@dir/x.txt" };
    QTest::newRow("options: -ofile")
        << translateOut << "" << QVariantMap() << QJsonArray() << "run" << 0 << QStringList()
        << QStringList() << false << QStringList { "doc.txt", "x.txt=[tavi-cloud EC]" };
    QTest::newRow("options: -V") << QStringList { "-V" } << "" << QVariantMap() << QJsonArray()
                                 << "run" << 0
                                 << QStringList { "tavi ", "plug-in ", "nivra ", "libcurl ", "Qt " }
                                 << QStringList() << true << QStringList();
    QTest::newRow("options: tavi version")
        << QStringList { "version" } << "" << QVariantMap() << QJsonArray() << "run" << 0
        << QStringList { "tavi ", "plug-in ", "nivra ", "libcurl ", "Qt " } << QStringList() << true
        << QStringList();
    QTest::newRow("options: tranlsate")
        << QStringList { "tranlsate", "@doc" } << "" << QVariantMap() << QJsonArray() << "run" << 2
        << QStringList { "did you mean 'translate'?" } << QStringList() << true
        << QStringList { "doc.txt" };
    QTest::newRow("options: --frobnicate")
        << QStringList { "--frobnicate", "translate", "@doc" } << "" << QVariantMap()
        << QJsonArray() << "run" << 2 << QStringList { "tavi: unknown option '--frobnicate'" }
        << QStringList { "Unknown", "'frobnicate'" } << true << QStringList { "doc.txt" };
    QTest::newRow("options: --quiet")
        << QStringList { "-q", "translate", "@doc", "--text", "-o", "@dir/out.txt" } << ""
        << QVariantMap() << QJsonArray() << "run" << 0 << QStringList()
        << QStringList { "progress", "written", "tavi:" } << false
        << QStringList { "doc.txt", "out.txt=[tavi-cloud EC]" };
    // --quiet silences progress and success messages, not the reason for a failure.
    QTest::newRow("options: --quiet keeps errors")
        << QStringList { "--quiet", "translate", "@doc", "--text", "-o", "@dir/out.txt" } << ""
        << QVariantMap()
        << QJsonArray { QJsonObject {
               { "endpoint", "commit" }, { "status", 503 }, { "body", "overloaded" } } }
        << "run" << 1 << QStringList { "tavi: the job failed", "overloaded" }
        << QStringList { "progress" } << false << QStringList { "doc.txt" };

    // 141 is 128 plus 13, SIGPIPE's number, what a shell shows for a program whose reader has
    // left. No message is wanted, since the user ended the output on purpose.
    QTest::newRow("pipes: -o - | head -c 10")
        << QStringList { "translate", "@big", "--text", "-o", "-" } << "" << QVariantMap()
        << QJsonArray() << "pipe-head" << 141 << QStringList()
        << QStringList { "Broken pipe", "tavi:" } << false << QStringList { "big.txt" };
    QTest::newRow("pipes: standard output closed")
        << QStringList { "translate", "@doc", "--text", "-o", "-" } << "" << QVariantMap()
        << QJsonArray() << "stdout-closed" << 141 << QStringList()
        << QStringList { "Broken pipe", "tavi:" } << false << QStringList { "doc.txt" };
    QTest::newRow("pipes: --json into a closed pipe")
        << QStringList { "--json", "translate", "@doc", "--text", "-o", "@dir/out.txt" } << ""
        << QVariantMap() << QJsonArray() << "stdout-closed" << 141 << QStringList()
        << QStringList { "Broken pipe", "tavi:" } << false << QStringList { "doc.txt" };
    QTest::newRow("terminals: a terminal on stdin for -")
        << QStringList { "translate", "-", "--text" } << "" << QVariantMap() << QJsonArray()
        << "stdin-terminal" << 0 << QStringList { "reading the document from the terminal" }
        << QStringList() << false << QStringList();

    // 8 MiB: the client moves at most 2 MiB a pass, so the bar is drawn in the middle of the
    // upload, with a rate and the time left, however fast the machine.
    QTest::newRow("progress: upload on a terminal")
        << QStringList { "translate", "@huge", "--text", "-o", "@dir/out.txt" } << ""
        << QVariantMap() << QJsonArray() << "terminal" << 0
        << QStringList { "upload ", " left", " of 8.0 MiB" } << QStringList() << false
        << QStringList { "huge.txt", "out.txt=[tavi-cloud EC]" };
    // 262144 is the size of the big document, 256 * 1024, so the byte event looked for is one of
    // the upload.
    QTest::newRow("progress: --json byte events")
        << QStringList { "--json", "translate", "@big", "--text", "-o", "@dir/out.txt" } << ""
        << QVariantMap() << QJsonArray() << "run" << 0
        << QStringList { R"("event":"bytes")", R"("total":262144)", R"("rate":)" } << QStringList()
        << false << QStringList { "big.txt", "out.txt=[tavi-cloud EC]" };
}

// Runs one row in four stages: make the files its placeholders name, prepare the settings and the
// emulator, run tavi in the way the row asks for, and check status, words, requests and the
// folder's content. All ways of running fill the same TaviRun, so the checks at the end are common
// to them.
void TstTavi::everydaySituations()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, setup);
    QFETCH(QVariantMap, settings);
    QFETCH(QJsonArray, rules);
    QFETCH(QString, how);
    QFETCH(int, exitCode);
    QFETCH(QStringList, words);
    QFETCH(QStringList, absent);
    QFETCH(bool, nothingSent);
    QFETCH(QStringList, files);

    QTemporaryDir dir;
    QTemporaryDir home;
    const QByteArray document = kDocument + QUuid::createUuid().toByteArray() + '\n';
    // The UUID at the front makes the content new. Copies of the sample text follow until 256 KiB
    // are reached, and the rest is cut off, so the size is exactly 262144 bytes.
    QByteArray big = QUuid::createUuid().toByteArray() + '\n';
    while (big.size() < 256 * 1024) {
        big += kDocument;
    }
    big.truncate(256 * 1024);
    for (QString& argument : arguments) {
        // Files are made only for placeholders that occur, because the folder's listing is
        // compared in full at the end.
        if (argument.contains(QLatin1String("@doc"))) {
            QVERIFY(writeFile(dir.filePath(QStringLiteral("doc.txt")), document));
        }
        if (argument.contains(QLatin1String("@pic"))) {
            QVERIFY(QFile::copy(
                picturePath(QStringLiteral("hello.png")), dir.filePath(QStringLiteral("pic.png"))));
        }
        if (argument.contains(QLatin1String("@big"))) {
            QVERIFY(writeFile(dir.filePath(QStringLiteral("big.txt")), big));
        }
        if (argument.contains(QLatin1String("@huge"))) {
            QByteArray huge;
            // 32 copies of big, exactly 8 MiB, which the bar shows as 8.0.
            while (huge.size() < 8 * 1024 * 1024) {
                huge += big;
            }
            QVERIFY(writeFile(dir.filePath(QStringLiteral("huge.txt")), huge));
        }
        argument.replace(QLatin1String("@doc"), dir.filePath(QStringLiteral("doc.txt")))
            .replace(QLatin1String("@pic"), dir.filePath(QStringLiteral("pic.png")))
            .replace(QLatin1String("@big"), dir.filePath(QStringLiteral("big.txt")))
            .replace(QLatin1String("@huge"), dir.filePath(QStringLiteral("huge.txt")))
            .replace(QLatin1String("@dir"), dir.path());
    }
    if (setup == QLatin1String("fifo")) {
        QCOMPARE(
            ::mkfifo(QFile::encodeName(dir.filePath(QStringLiteral("fifo"))).constData(), 0600), 0);
    } else if (setup == QLatin1String("ocr-exists")) {
        QVERIFY(
            writeFile(dir.filePath(QStringLiteral("doc.trans.ocr.txt")), "old recognised text\n"));
    } else if (setup == QLatin1String("out-read-only")) {
        QVERIFY(writeFile(dir.filePath(QStringLiteral("out.txt")), "old\n"));
        QVERIFY(QFile::setPermissions(dir.filePath(QStringLiteral("out.txt")),
            QFileDevice::ReadOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther));
    }
    if (!settings.isEmpty()) {
        QVERIFY(copySettings(home.path()));
        for (auto it = settings.cbegin(); it != settings.cend(); ++it) {
            const QString file = home.filePath(
                QStringLiteral("mavlite/%1.ini").arg(it.key().section(QLatin1Char(':'), 0, 0)));
            const QString key = it.key().section(QLatin1Char(':'), 1);
            if (key == QLatin1String("@file")) {
                // Replaces the whole file by raw bytes; going through QSettings would always write
                // a proper INI file.
                QVERIFY(writeFile(file, it.value().toByteArray()));
                continue;
            }
            if (key == QLatin1String("@dir")) {
                QVERIFY(QFile::remove(file));
                QVERIFY(QDir().mkpath(file));
                continue;
            }
            QVariant value = it.value();
            // Keeps the emulator's address and port and changes only the scheme, so tavi reaches a
            // server that speaks the other protocol.
            if (value.toString() == QLatin1String("@tls-as-http")) {
                value = QString(m_cloud.translateOrigin()).replace("https://", "http://");
            } else if (value.toString() == QLatin1String("@plain-as-https")) {
                value = QString(m_plainCloud.translateOrigin()).replace("http://", "https://");
            }
            // A temporary that writes the file when this statement ends, so a further change of
            // the same file starts from this one.
            QSettings(file, QSettings::IniFormat).setValue(key, value);
        }
        // Put in front, since it is a global option. This also means that a row's first argument
        // is not always the command.
        arguments = QStringList { "--config-home", home.path() } + arguments;
    }
    if (!rules.isEmpty()) {
        QVERIFY(m_cloud.setRules(rules));
    }
    // Only requests of the run itself may count for nothingSent.
    m_cloud.clearJournal();

    TaviRun run;
    if (how == QLatin1String("run")) {
        run = runTavi(arguments, dir.path());
    } else if (how.startsWith(QLatin1String("fifo-"))) {
        QProcess process;
        process.setWorkingDirectory(dir.path());
        process.start(taviProgram(), arguments);
        QVERIFY(process.waitForStarted(kRunTimeoutMs));
        // Waits for tavi's own message that it is waiting. A signal or a reader that came earlier
        // would find the job still running and test something else.
        QTRY_VERIFY_WITH_TIMEOUT(
            (run.err += process.readAllStandardError(), run.err.contains("waiting for a reader")),
            kRunTimeoutMs);
        QByteArray received;
        if (how == QLatin1String("fifo-reader")) {
            // tavi is inside open() in its helper thread: this open meets it.
            QFile reader(dir.filePath(QStringLiteral("fifo")));
            QVERIFY(reader.open(QIODevice::ReadOnly | QIODevice::Unbuffered));
            // Reads until tavi closes its end, so the comparison covers the translation whole.
            received = reader.readAll();
            QVERIFY(process.waitForFinished(kRunTimeoutMs));
            QCOMPARE(received, CloudEmulator::expectedTranslation(document, "EC"));
        } else {
            // "fifo-signals:15,15" gives the numbers 15 and 15, sent one straight after the other.
            const QStringList signalNumbers = how.section(QLatin1Char(':'), 1).split(',');
            for (const QString& number : signalNumbers) {
                ::kill(pid_t(process.processId()), number.toInt());
            }
            // A bound, not a pause: the wait ends as soon as tavi does.
            QElapsedTimer sinceLast;
            sinceLast.start();
            // waitForFinished() returns false for a process that has already ended, hence the look
            // at the state first.
            QVERIFY2(process.state() == QProcess::NotRunning || process.waitForFinished(2000),
                "tavi did not end within 2 s of the last signal");
            QVERIFY(sinceLast.elapsed() < 2000);
        }
        run.finished = true;
        run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        run.out = process.readAllStandardOutput();
        run.err += process.readAllStandardError();
    } else if (how == QLatin1String("stdout-closed")) {
        int pipe[2];
        // Close-on-exec keeps the child from inheriting these two numbers; only the copy that
        // RedirectedProcess makes as standard output goes through. The reading end is closed
        // before the start, so tavi's first write already finds no reader.
        QCOMPARE(::pipe2(pipe, O_CLOEXEC), 0);
        ::close(pipe[0]);
        RedirectedProcess process;
        process.stdoutFd = pipe[1];
        process.setWorkingDirectory(dir.path());
        process.start(taviProgram(), arguments);
        QVERIFY(process.waitForStarted(kRunTimeoutMs));
        ::close(pipe[1]);
        run.finished = process.waitForFinished(kRunTimeoutMs);
        // The 141 of these rows must therefore be a status that tavi returns itself: ended by
        // SIGPIPE, it would give -1 here.
        run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        run.err = process.readAllStandardError();
    } else if (how == QLatin1String("pipe-head")) {
        QProcess process;
        process.setWorkingDirectory(dir.path());
        // The program is passed as $0 and its arguments as "$@", so blanks in a path need no
        // quoting. pipefail makes tavi's status the status of the line; otherwise it would be that
        // of head, which succeeds.
        process.start(QStringLiteral("bash"),
            QStringList { "-c", "set -o pipefail; \"$0\" \"$@\" | head -c 10", taviProgram() }
                + arguments);
        QVERIFY(process.waitForStarted(kRunTimeoutMs));
        run.finished = process.waitForFinished(kRunTimeoutMs);
        run.exitCode = process.exitCode();
        run.out = process.readAllStandardOutput();
        run.err = process.readAllStandardError();
        QCOMPARE(run.out, CloudEmulator::expectedTranslation(big, "EC").left(10));
    } else if (how == QLatin1String("stdin-terminal")) {
        int master = -1;
        int slave = -1;
        // A pair of terminal ends: tavi reads from the slave, and what the test writes to the
        // master arrives as if typed.
        QCOMPARE(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        RedirectedProcess process;
        process.stdinFd = slave;
        process.setWorkingDirectory(dir.path());
        process.start(taviProgram(), arguments);
        QVERIFY(process.waitForStarted(kRunTimeoutMs));
        QTRY_VERIFY_WITH_TIMEOUT((run.err += process.readAllStandardError(),
                                     run.err.contains("reading the document from the terminal")),
            kRunTimeoutMs);
        // Typed, then Ctrl-D at the start of a line: the end of the document.
        const QByteArray typed = "Typed on a terminal\n";
        // Written only after tavi has said that it is reading, and as a full line, since a
        // terminal in its usual mode hands over input line by line.
        QCOMPARE(::write(master, typed.constData(), size_t(typed.size())), ssize_t(typed.size()));
        QCOMPARE(::write(master, "\x04", 1), ssize_t(1));
        run.finished = process.waitForFinished(kRunTimeoutMs);
        ::close(master);
        ::close(slave);
        run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        run.out = process.readAllStandardOutput();
        run.err += process.readAllStandardError();
        QCOMPARE(run.out, CloudEmulator::expectedTranslation(typed, "EC"));
    } else if (how == QLatin1String("terminal")) {
        PtyProcess process;
        QVERIFY(process.open(100));
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("TERM"), QStringLiteral("xterm"));
        process.setProcessEnvironment(environment);
        process.setWorkingDirectory(dir.path());
        process.start(taviProgram(), arguments);
        QVERIFY(process.waitForStarted(kRunTimeoutMs));
        process.closeSlave();
        // Keeps the event loop running while tavi draws, so that the terminal does not fill up and
        // stop it.
        QTRY_VERIFY_WITH_TIMEOUT(process.state() == QProcess::NotRunning, kRunTimeoutMs);
        process.drain();
        run.finished = true;
        run.exitCode = process.exitCode();
        run.out = process.readAllStandardOutput();
        // Standard error went to the terminal, so the words are looked for in what that received.
        run.err = process.terminal;
    } else {
        // A misspelt way of running must fail its row, not pass it without a run.
        QFAIL(qPrintable(QStringLiteral("unknown way to run: %1").arg(how)));
    }

    QVERIFY2(run.finished, qPrintable(describe(run)));
    QCOMPARE(run.exitCode, exitCode);
    // config, version and --json print what was asked for on stdout.
    const bool printsOnStdout = arguments.contains(QLatin1String("config"))
        || arguments.contains(QLatin1String("version")) || arguments.contains(QLatin1String("-V"))
        || arguments.contains(QLatin1String("--json"));
    const QByteArray said = printsOnStdout ? run.err + run.out : run.err;
    for (const QString& word : qAsConst(words)) {
        QVERIFY2(
            said.contains(word.toUtf8()), qPrintable(word + QLatin1Char('\n') + describe(run)));
    }
    for (const QString& word : qAsConst(absent)) {
        // Words that must not appear are looked for in both streams, whichever one the command
        // prints to.
        QVERIFY2(!run.err.contains(word.toUtf8()) && !run.out.contains(word.toUtf8()),
            qPrintable(word + QLatin1Char('\n') + describe(run)));
    }
    QString offending;
    QVERIFY2(inHouseStyle(run.err, offending), qPrintable(offending));
    if (nothingSent) {
        QCOMPARE(m_cloud.journal().size(), 0);
    }

    QStringList expected;
    for (const QString& entry : qAsConst(files)) {
        // The name is what comes before the first = or @: "out.txt==old" and "out.txt@0444" both
        // give out.txt, which is added to the expected listing only once.
        const QString name = entry.section(QRegularExpression(QStringLiteral("[=@]")), 0, 0);
        if (!expected.contains(name)) {
            expected << name;
        }
        const QString path = dir.filePath(name);
        // The order of these branches matters: "==" also contains "=", and "@fifo" also contains
        // "@", so the narrower form has to be tried first.
        if (entry.contains(QLatin1String("=="))) {
            QCOMPARE(readFile(path), entry.section(QStringLiteral("=="), 1).toUtf8());
        } else if (entry.contains(QLatin1Char('='))) {
            QVERIFY2(readFile(path).contains(entry.section(QLatin1Char('='), 1).toUtf8()),
                qPrintable(entry));
        } else if (entry.endsWith(QLatin1String("@fifo"))) {
            struct stat info = {};
            QVERIFY(
                ::stat(QFile::encodeName(path).constData(), &info) == 0 && S_ISFIFO(info.st_mode));
        } else if (entry.contains(QLatin1Char('@'))) {
            struct stat info = {};
            QCOMPARE(::stat(QFile::encodeName(path).constData(), &info), 0);
            // The permission bits in octal, filled up to four digits: 444 becomes "0444", the form
            // used in the rows.
            QCOMPARE(QString::number(info.st_mode & 07777, 8).rightJustified(4, '0'),
                entry.section(QLatin1Char('@'), 1));
        }
    }
    expected.sort();
    // The complete listing, hidden and special files included, so a temporary file left behind
    // fails the row as much as a missing output.
    QCOMPARE(QDir(dir.path())
                 .entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot | QDir::Hidden,
                     QDir::Name),
        expected);
}

// The three ways to ask for the version have to print the same five names in the same order, each
// with a number of at least two parts and perhaps a remark in brackets.
void TstTavi::versionListsFive()
{
    const QRegularExpression line(
        QStringLiteral("^(tavi|plug-in|nivra|libcurl|Qt) [0-9]+(\\.[0-9]+)+( \\(.*\\))?$"));
    for (const QStringList& arguments :
        { QStringList { "-V" }, QStringList { "--version" }, QStringList { "version" } }) {
        const TaviRun run = runTavi(arguments, m_work.path());
        QCOMPARE(run.exitCode, 0);
        const QStringList lines = QString::fromUtf8(run.out).split('\n', Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 5);
        QStringList names;
        for (const QString& text : lines) {
            const QRegularExpressionMatch match = line.match(text);
            QVERIFY2(match.hasMatch(), qPrintable(text));
            names << match.captured(1);
        }
        QCOMPARE(names, (QStringList { "tavi", "plug-in", "nivra", "libcurl", "Qt" }));
        QVERIFY2(run.err.isEmpty(), run.err.constData());
    }
    // The versions in use: Qt's of this process, and the libcurl that nivra loaded.
    const TaviRun json = runTavi({ "--json", "version" }, m_work.path());
    QCOMPARE(json.exitCode, 0);
    const QJsonObject object = QJsonDocument::fromJson(json.out).object();
    // Compares with the Qt that this test runs on, which holds because tavi and the test load the
    // same library.
    QCOMPARE(
        object.value("Qt").toObject().value("version").toString(), QString::fromLatin1(qVersion()));
    QVERIFY(!object.value("libcurl").toObject().value("version").toString().isEmpty());
    // A plug-in that is not there is said so, and the rest still listed.
    const TaviRun missing
        = runTavi({ "--plugin", "/no/such/libtaviplugin.so", "-V" }, m_work.path());
    QCOMPARE(missing.exitCode, 0);
    QVERIFY2(
        missing.out.contains("plug-in (version unknown) (not found at /no/such/libtaviplugin.so)"),
        missing.out.constData());
}

// Different ways to write the same command. Each has to translate the document into out.txt in the
// working folder, so one test can check them all.
void TstTavi::optionForms_data()
{
    QTest::addColumn<QStringList>("arguments"); // @out: the output, in the working folder

    QTest::newRow("-o OUT") << QStringList { "translate", "doc.txt", "--text", "-o", "out.txt" };
    QTest::newRow("-oOUT") << QStringList { "translate", "doc.txt", "--text", "-oout.txt" };
    QTest::newRow("--output OUT") << QStringList { "translate", "doc.txt", "--text", "--output",
        "out.txt" };
    QTest::newRow("--output=OUT") << QStringList { "translate", "doc.txt", "--text",
        "--output=out.txt" };
    // A cluster of short options: q takes no value, o takes the next argument as its own.
    QTest::newRow("-qo OUT, a cluster")
        << QStringList { "translate", "doc.txt", "--text", "-qo", "out.txt" };
    QTest::newRow("options before the command")
        << QStringList { "--text", "-o", "out.txt", "translate", "doc.txt" };
    // After "--" nothing is an option any more, so a FILE may begin with a dash. The test looks
    // for this name among the arguments and creates the file under it.
    QTest::newRow("-- before a FILE with a dash")
        << QStringList { "translate", "--text", "-o", "out.txt", "--", "-doc.txt" };
    QTest::newRow("--direction=ce")
        << QStringList { "translate", "doc.txt", "--text", "--direction=ce", "-o", "out.txt" };
}

void TstTavi::optionForms()
{
    QFETCH(QStringList, arguments);
    QTemporaryDir dir;
    const QByteArray document = kDocument + QUuid::createUuid().toByteArray();
    // What differs between the rows is read from the arguments themselves: the file's name here,
    // the direction and quietness below.
    const QString name = arguments.contains("-doc.txt") ? "-doc.txt" : "doc.txt";
    QVERIFY(writeFile(dir.filePath(name), document));
    const TaviRun run = runTavi(arguments, dir.path());
    QVERIFY2(run.finished, qPrintable(describe(run)));
    QCOMPARE(run.exitCode, 0);
    const QString transtype = arguments.contains("--direction=ce") ? "CE" : "EC";
    QCOMPARE(readFile(dir.filePath(QStringLiteral("out.txt"))),
        CloudEmulator::expectedTranslation(document, transtype));
    // Standard output is empty exactly in the row with -q in its cluster; in the others tavi must
    // say something there.
    QCOMPARE(run.out.isEmpty(), arguments.contains("-qo"));
}

// requests counts what the emulator recorded of the first of the two runs. It is 0 where no proper
// request can arrive: without a base URL, and when plain HTTP meets a TLS port.
void TstTavi::configOnline_data()
{
    QTest::addColumn<QVariantMap>("settings");
    QTest::addColumn<QJsonArray>("rules");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QStringList>("words");
    QTest::addColumn<int>("requests"); // that reached the cloud

    QTest::newRow("accepted") << QVariantMap() << QJsonArray() << 0
                              << QStringList { "no problems found",
                                     "online: GET https://127.0.0.1:",
                                     "/api/v1/token answered "
                                     "with a token",
                                     "accepts the key pair and the session" }
                              << 1;
    // The rule has to answer twice, since configOnline asks once for text and once for JSON and
    // expects the same status from both.
    QTest::newRow("signature refused")
        << QVariantMap()
        << QJsonArray { QJsonObject { { "endpoint", "token" }, { "status", 200 },
               { "contentType", "application/json" },
               { "body", R"({"code":10007,"msg":"signature mismatch"})" }, { "times", 0 } } }
        << 3
        << QStringList { "online: the token request GET", "failed", "result code 10007",
               "check the secret key" }
        << 1;
    QTest::newRow("http:// to the TLS server")
        << QVariantMap { { "plugins:taviservice/baseUrl", "@tls-as-http" } } << QJsonArray() << 3
        << QStringList { "online: the token request GET http://", "speaks TLS: use https://" } << 0;
    QTest::newRow("no base URL") << QVariantMap { { "plugins:taviservice/baseUrl", "@remove" } }
                                 << QJsonArray() << 3
                                 << QStringList { "taviservice/baseUrl is not set",
                                        "online: no token request sent" }
                                 << 0;
}

void TstTavi::configOnline()
{
    QFETCH(QVariantMap, settings);
    QFETCH(QJsonArray, rules);
    QFETCH(int, exitCode);
    QFETCH(QStringList, words);
    QFETCH(int, requests);

    QTemporaryDir home;
    QVERIFY(copySettings(home.path()));
    const QString plugins = home.filePath(QStringLiteral("mavlite/plugins.ini"));
    for (auto it = settings.cbegin(); it != settings.cend(); ++it) {
        const QString key = it.key().section(QLatin1Char(':'), 1);
        QSettings file(plugins, QSettings::IniFormat);
        if (it.value().toString() == QLatin1String("@remove")) {
            file.remove(key);
        } else {
            file.setValue(key, QString(m_cloud.translateOrigin()).replace("https://", "http://"));
        }
    }
    QVERIFY(m_cloud.setRules(rules));
    m_cloud.clearJournal();
    const TaviRun run
        = runTavi({ "--config-home", home.path(), "config", "--online" }, m_work.path());
    QVERIFY2(run.finished, qPrintable(describe(run)));
    QCOMPARE(run.exitCode, exitCode);
    for (const QString& word : qAsConst(words)) {
        QVERIFY2(run.out.contains(word.toUtf8()), qPrintable(word + '\n' + describe(run)));
    }
    // Counted before the JSON run below, which sends a request of its own.
    QCOMPARE(m_cloud.journal().size(), requests);
    // The token that came back is never shown.
    for (const QJsonObject& entry : m_cloud.journal()) {
        // The check may ask for a token and nothing more: no upload and no job may be started by
        // it.
        QCOMPARE(entry.value("endpoint").toString(), QStringLiteral("token"));
    }
    const TaviRun json
        = runTavi({ "--config-home", home.path(), "--json", "config", "--online" }, m_work.path());
    QCOMPARE(json.exitCode, exitCode);
    const QJsonObject online
        = QJsonDocument::fromJson(json.out).object().value("online").toObject();
    QCOMPARE(online.value("ok").toBool(), exitCode == 0);
}

namespace {

// What the bash completion offers for the words typed so far (the last one being completed).
QStringList bashOffers(const QStringList& words)
{
    const QString script = QDir(qEnvironmentVariable("TAVI_SOURCE_DIR"))
                               .filePath(QStringLiteral("tools/tavi/completions/tavi.bash"));
    QProcess bash;
    // --norc and --noprofile keep the user's own bash setup out. After -c the word "bash" becomes
    // $0 and the script $1; shift takes the script away, so that only the typed words are left in
    // "$@".
    bash.start(QStringLiteral("bash"),
        QStringList { "--norc", "--noprofile", "-c",
            "source \"$1\"; shift; COMP_WORDS=(\"$@\"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); "
            "_tavi; printf '%s\\n' \"${COMPREPLY[@]}\"",
            "bash", script }
            + words);
    if (!bash.waitForFinished(kRunTimeoutMs) || bash.exitCode() != 0) {
        return {
            QStringLiteral("<bash failed: %1>").arg(QString::fromUtf8(bash.readAllStandardError()))
        };
    }
    // Without any offer printf still prints one empty line, which must not count as an entry.
    QStringList offers
        = QString::fromUtf8(bash.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    offers.sort();
    return offers;
}

// The options a help text lists: "  -o, --output OUT ..." and "  --json ...".
QStringList helpOptions(const QByteArray& help)
{
    QStringList options;
    const QRegularExpression line(
        QStringLiteral("^  (?:(-[A-Za-z]), )?(--[a-z-]+)"), QRegularExpression::MultilineOption);
    QRegularExpressionMatchIterator it = line.globalMatch(QString::fromUtf8(help));
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        if (!match.captured(1).isEmpty()) {
            options << match.captured(1);
        }
        options << match.captured(2);
    }
    options.sort();
    return options;
}

} // namespace

void TstTavi::bashCompletion_data()
{
    QTest::addColumn<QStringList>("words");
    QTest::addColumn<QStringList>("offers"); // sorted

    QTest::newRow("a command") << QStringList { "tavi", "" }
                               << QStringList { "config", "help", "ocr", "translate", "version" };
    QTest::newRow("a command begun") << QStringList { "tavi", "tr" } << QStringList { "translate" };
    QTest::newRow("after global options")
        << QStringList { "tavi", "--session", "s1", "-q", "c" } << QStringList { "config" };
    QTest::newRow("translate's options")
        << QStringList { "tavi", "translate", "doc.txt", "--f" } << QStringList { "--force" };
    QTest::newRow("ocr's options")
        << QStringList { "tavi", "ocr", "--b" } << QStringList { "--batch" };
    // The command's own options together with the global ones, but none that belong to translate
    // or ocr, such as --force or --batch.
    QTest::newRow("config's options")
        << QStringList { "tavi", "config", "--" }
        << QStringList { "--caller-id", "--caller-tag", "--check", "--config-home", "--help",
               "--json", "--online", "--plugin", "--quiet", "--session", "--verbose", "--version" };
    QTest::newRow("a direction") << QStringList { "tavi", "translate", "x", "--direction", "" }
                                 << QStringList { "ce", "ec" };
    // bash breaks words at the equals sign, so "--direction=c" reaches the completion as three
    // words. The value must be recognised in this form as well.
    QTest::newRow("a direction after =") << QStringList { "tavi", "translate", "x", "--direction",
        "=", "c" } << QStringList { "ce" };
    QTest::newRow("help's topics") << QStringList { "tavi", "help", "" }
                                   << QStringList { "config", "ocr", "translate", "version" };
    // "ocr" is the value of --plugin here. A completion that took the first plain word for the
    // command would offer nothing that begins with "tr".
    QTest::newRow("an option's value is no command")
        << QStringList { "tavi", "--plugin", "ocr", "tr" } << QStringList { "translate" };
}

void TstTavi::bashCompletion()
{
    QFETCH(QStringList, words);
    QFETCH(QStringList, offers);
    QCOMPARE(bashOffers(words), offers);
}

void TstTavi::completionsMatchHelp()
{
    // Every option that a help text lists is offered after its command, and the zsh completion
    // names it too: the completions cannot drift from --help, from which the man page is made.
    QFile zsh(QDir(qEnvironmentVariable("TAVI_SOURCE_DIR"))
                  .filePath(QStringLiteral("tools/tavi/completions/_tavi")));
    QVERIFY(zsh.open(QIODevice::ReadOnly));
    const QByteArray zshText = zsh.readAll();
    for (const char* command : { "translate", "ocr", "config", "version" }) {
        const TaviRun help = runTavi({ "help", command }, m_work.path());
        QCOMPARE(help.exitCode, 0);
        const TaviRun global = runTavi({ "--help" }, m_work.path());
        // A command's options may be listed in its own help or in the general one, and some in
        // both, so the two lists are joined and duplicates removed.
        QStringList listed = helpOptions(help.out) + helpOptions(global.out);
        listed.removeDuplicates();
        listed.sort();
        // A lone dash asks for all options, short and long.
        const QStringList offered = bashOffers({ "tavi", command, "-" });
        for (const QString& option : qAsConst(listed)) {
            QVERIFY2(
                offered.contains(option), qPrintable(QStringLiteral("%1 %2").arg(command, option)));
            QVERIFY2(zshText.contains(option.toUtf8()), qPrintable(option));
        }
        // The other direction: an offered option that no help text lists fails as well, such as
        // one that was removed from tavi but not from the completion.
        for (const QString& option : offered) {
            QVERIFY2(
                listed.contains(option), qPrintable(QStringLiteral("%1 %2").arg(command, option)));
        }
    }
}

// Supplies main() with a QCoreApplication: the event loop that the QTRY waits need is there, but
// no display is required. The include after it is needed because the class with Q_OBJECT is
// declared in this source file and not in a header.
QTEST_GUILESS_MAIN(TstTavi)
#include "tst_tavi.moc"
