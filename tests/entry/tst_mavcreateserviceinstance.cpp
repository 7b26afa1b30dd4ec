// The exported factory as a host calls it: by name, with a parent and an out-pointer, both
// linked in and loaded from the built plug-in.

#include <entry/mavcreateserviceinstance.h>

#include <QLibrary>
#include <QPointer>
#include <QProcess>
#include <QStandardPaths>
#include <QtTest>
#include <taviversion.h>

namespace {

// Calls the factory with names, parents and out-pointers and checks the status it returns, what it
// writes and who ends up owning the result. Most tests use the linked-in function; the last two
// work on the built library, one by resolving and calling the symbol, the other by listing its
// dynamic symbols. Ownership is read from the parent's child list and from a QPointer taken before
// the deletion, since the raw interface pointer dangles afterwards. Each test makes its own parent
// and service, so none depends on another having run.
constexpr qint32 kOk = 0;
// The top bit is set, so the value does not fit a positive qint32. The cast makes it negative
// (0x80004001 becomes -2147467263), the form in which the factory's signed result is compared.
constexpr qint32 kNotImplemented = static_cast<qint32>(0x80004001u);
constexpr qint32 kNullPointer = static_cast<qint32>(0x80004003u);

using CreateFunction = qint32 (*)(const QString&, QObject*, ITaviService**);

// Stands for whatever the host had in its variable before the call.
ITaviService* const kUntouched = reinterpret_cast<ITaviService*>(quintptr(0x5a5a5a5a));

// Read from the environment at run time, so both tests of the built library need TAVI_BIN_DIR to
// name the folder that holds it.
QString pluginPath()
{
    return QDir(qEnvironmentVariable("TAVI_BIN_DIR")).filePath(QStringLiteral("libtaviplugin.so"));
}

} // namespace

class MavCreateServiceInstanceTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // QtTest pairs a slot with its "_data" twin by name and runs the slot once for each row, so
    // the two must be renamed together.
    void createByName_data();
    void createByName();
    void nullOutPointer_data();
    void nullOutPointer();
    void twoCallsTwoServices();
    void parentOwnsTranslationService();
    void recognitionServiceIgnoresParent();
    void deleteThroughInterface();
    void interfaceByName();
    void translationServiceMetaObject();
    void loadedPlugin();
    void pluginExportsOnlyTheFactory();
};

void MavCreateServiceInstanceTest::createByName_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<qint32>("expected");
    // Whether the new service must show up in the parent's child list; false for the refused names
    // too, where nothing may be left behind.
    QTest::addColumn<bool>("childOfParent");

    QTest::newRow("TaviService") << QStringLiteral("TaviService") << kOk << true;
    // The recognition service is owned by the host, whatever parent it is given.
    QTest::newRow("ZeduService") << QStringLiteral("ZeduService") << kOk << false;
    // From here on come near misses: a name must match in full and in case, and a refusal must be
    // reported as not implemented.
    QTest::newRow("lower case") << QStringLiteral("taviservice") << kNotImplemented << false;
    QTest::newRow("upper case") << QStringLiteral("TAVISERVICE") << kNotImplemented << false;
    QTest::newRow("empty") << QString() << kNotImplemented << false;
    QTest::newRow("unknown") << QStringLiteral("PrintService") << kNotImplemented << false;
    QTest::newRow("prefix of a name") << QStringLiteral("TaviServic") << kNotImplemented << false;
    QTest::newRow("name with more") << QStringLiteral("TaviServiceX") << kNotImplemented << false;
    // Sorts after "TaviService" and before "ZeduService" (T, W, Z), so a lookup that settled for
    // the nearest name would show here.
    QTest::newRow("between the names") << QStringLiteral("Wxyz") << kNotImplemented << false;
    QTest::newRow("trailing blank") << QStringLiteral("TaviService ") << kNotImplemented << false;
    QTest::newRow("recognition name, lower case")
        << QStringLiteral("zeduservice") << kNotImplemented << false;
}

void MavCreateServiceInstanceTest::createByName()
{
    QFETCH(QString, name);
    QFETCH(qint32, expected);
    QFETCH(bool, childOfParent);

    QObject parent;
    // Starts as a marker rather than null, so that a refused call which wrote null could be told
    // from one which wrote nothing.
    ITaviService* service = kUntouched;
    QCOMPARE(mavCreateServiceInstance(name, &parent, &service), expected);
    QCOMPARE(parent.children().size(), childOfParent ? 1 : 0);
    // A refusal must leave the host's variable as it was; there is no service to delete, so the
    // row ends here.
    if (expected != kOk) {
        QCOMPARE(service, kUntouched);
        return;
    }
    QVERIFY(service != nullptr);
    QVERIFY(service != kUntouched);
    QVERIFY(!service->isRunning());
    // Deleted while the parent still lives: a child takes itself off the parent's list in its
    // destructor, so the parent does not delete it a second time.
    delete service;
    QVERIFY(parent.children().isEmpty());
}

void MavCreateServiceInstanceTest::nullOutPointer_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<qint32>("expected");

    QTest::newRow("TaviService") << QStringLiteral("TaviService") << kNullPointer;
    QTest::newRow("ZeduService") << QStringLiteral("ZeduService") << kNullPointer;
    // With both arguments bad the name decides: an unknown one gives not implemented, not the null
    // pointer status.
    QTest::newRow("unknown") << QStringLiteral("PrintService") << kNotImplemented;
}

void MavCreateServiceInstanceTest::nullOutPointer()
{
    QFETCH(QString, name);
    QFETCH(qint32, expected);

    QObject parent;
    // Asked with and without a parent, as the status must not depend on it. The empty child list
    // below shows that no service was built and then left with the parent.
    QCOMPARE(mavCreateServiceInstance(name, &parent, nullptr), expected);
    QCOMPARE(mavCreateServiceInstance(name, nullptr, nullptr), expected);
    QVERIFY(parent.children().isEmpty());
}

void MavCreateServiceInstanceTest::twoCallsTwoServices()
{
    QObject parent;
    ITaviService* first = nullptr;
    ITaviService* second = nullptr;
    QCOMPARE(mavCreateServiceInstance(QStringLiteral("TaviService"), &parent, &first), kOk);
    QCOMPARE(mavCreateServiceInstance(QStringLiteral("TaviService"), &parent, &second), kOk);
    QVERIFY(first && second);
    QVERIFY(first != second);
    QCOMPARE(parent.children().size(), 2);
    // Deleting one must take only that one off the list, from 2 children to 1, and the one left
    // must be the second.
    delete first;
    QCOMPARE(parent.children().size(), 1);
    QCOMPARE(dynamic_cast<QObject*>(second), parent.children().first());
}

void MavCreateServiceInstanceTest::parentOwnsTranslationService()
{
    auto parent = std::make_unique<QObject>();
    ITaviService* service = nullptr;
    QCOMPARE(mavCreateServiceInstance(QStringLiteral("TaviService"), parent.get(), &service), kOk);
    // The QPointer turns null when the QObject is destroyed. It has to be set up now, because
    // after the parent is gone the service pointer may no longer be used, not even for a cast.
    QPointer<QObject> object = dynamic_cast<QObject*>(service);
    QVERIFY(object);
    QCOMPARE(object->parent(), parent.get());
    // The parent is held by a unique_ptr so that it can be destroyed at this point, in the middle
    // of the test, instead of at the end of the scope.
    parent.reset();
    QVERIFY(object.isNull());
}

void MavCreateServiceInstanceTest::recognitionServiceIgnoresParent()
{
    auto parent = std::make_unique<QObject>();
    ITaviService* service = nullptr;
    QCOMPARE(mavCreateServiceInstance(QStringLiteral("ZeduService"), parent.get(), &service), kOk);
    QVERIFY(service);
    QVERIFY(parent->children().isEmpty());
    parent.reset();
    // Still alive after its would-be parent went; the host deletes it through the interface.
    QVERIFY(!service->isRunning());
    delete service;
}

void MavCreateServiceInstanceTest::deleteThroughInterface()
{
    QObject parent;
    ITaviService* service = nullptr;
    QCOMPARE(mavCreateServiceInstance(QStringLiteral("TaviService"), &parent, &service), kOk);
    // Taken before the delete. That it is null afterwards shows that deleting through the
    // interface ran the QObject destructor as well, not just the interface's part.
    QPointer<QObject> object = dynamic_cast<QObject*>(service);
    delete service;
    QVERIFY(object.isNull());
    QVERIFY(parent.children().isEmpty());
}

void MavCreateServiceInstanceTest::interfaceByName()
{
    ITaviService* service = nullptr;
    QCOMPARE(mavCreateServiceInstance(QStringLiteral("TaviService"), nullptr, &service), kOk);
    // Without a parent nobody else frees the service. The owner also covers a failing check, which
    // returns from the test early.
    std::unique_ptr<ITaviService> owner(service);
    QObject* object = dynamic_cast<QObject*>(service);
    QVERIFY(object);
    QCOMPARE(object->parent(), nullptr);

    // A host that holds the service as a QObject reaches the interface by its name.
    QCOMPARE(qobject_cast<ITaviService*>(object), service);
    // Compared as void pointers, so the exact address counts: the interface name must give the
    // interface part of the object, the class names the QObject part. A cast to the wrong part
    // would make calls go through the wrong table.
    QCOMPARE(object->qt_metacast("ITaviService"), static_cast<void*>(service));
    QCOMPARE(object->qt_metacast("TaviServiceImpl"), static_cast<void*>(object));
    QCOMPARE(object->qt_metacast("QObject"), static_cast<void*>(object));
    QCOMPARE(object->qt_metacast("OcrTaviServiceImpl"), nullptr);
    // inherits() asks qt_metacast(), so it knows the interface by name although that is no class
    // in the meta-object chain.
    QVERIFY(object->inherits("ITaviService"));
}

void MavCreateServiceInstanceTest::translationServiceMetaObject()
{
    ITaviService* service = nullptr;
    QCOMPARE(mavCreateServiceInstance(QStringLiteral("TaviService"), nullptr, &service), kOk);
    std::unique_ptr<ITaviService> owner(service);
    const QMetaObject* meta = dynamic_cast<QObject*>(service)->metaObject();
    QCOMPARE(meta->className(), "TaviServiceImpl");
    // The offset is where the class's own properties would start, so equality means that it
    // declares none.
    QCOMPARE(meta->propertyCount(), meta->propertyOffset());
    // The plug-in's version, for a host that loaded it by path.
    const int version = meta->indexOfClassInfo("Version");
    QVERIFY(version >= 0);
    QCOMPARE(meta->classInfo(version).value(), TAVI_VERSION);

    // The request manager's signals reach these slots by their string signatures.
    const QStringList expected {
        "onGetToken(NivraSerial,ST_ReplayData)",
        "onTaviUploadLinkV2(NivraSerial,ST_ReplayData)",
        "onTaviUpload(NivraSerial,ST_ReplayData)",
        "onTaviDownload(NivraSerial,ST_ReplayData)",
        "onTaviCommit(NivraSerial,ST_ReplayData)",
        "onTaviQuery(NivraSerial,ST_ReplayData)",
        "onTaviCancel(NivraSerial,ST_ReplayData)",
        "onTimerQuery()",
    };
    QStringList methods;
    // Starting at the offset skips what QObject brings along, such as deleteLater(). The final
    // comparison covers number, spelling and order, so adding, renaming or moving a slot means
    // changing the list above.
    for (int i = meta->methodOffset(); i < meta->methodCount(); ++i) {
        const QMetaMethod method = meta->method(i);
        QCOMPARE(method.methodType(), QMetaMethod::Slot);
        QCOMPARE(method.access(), QMetaMethod::Private);
        methods.append(QString::fromLatin1(method.methodSignature()));
    }
    QCOMPARE(methods, expected);
}

void MavCreateServiceInstanceTest::loadedPlugin()
{
    QLibrary plugin(pluginPath());
    QVERIFY2(plugin.load(), qPrintable(plugin.errorString()));
    // Resolved by its plain name, which a mangled C++ symbol would not match. The cast is
    // unchecked: CreateFunction has to be kept in step with the factory's signature by hand.
    const auto create
        = reinterpret_cast<CreateFunction>(plugin.resolve("mavCreateServiceInstance"));
    QVERIFY(create);

    ITaviService* service = kUntouched;
    QCOMPARE(create(QStringLiteral("taviservice"), nullptr, &service), kNotImplemented);
    QCOMPARE(service, kUntouched);

    QObject parent;
    QCOMPARE(create(QStringLiteral("TaviService"), &parent, &service), kOk);
    QVERIFY(service && service != kUntouched);
    QObject* object = dynamic_cast<QObject*>(service);
    QVERIFY(object);
    QCOMPARE(object->parent(), &parent);
    // Compared as text, which holds even though the class may exist both in this program and in
    // the library.
    QCOMPARE(object->metaObject()->className(), "TaviServiceImpl");
    QCOMPARE(object->qt_metacast("ITaviService"), static_cast<void*>(service));
    QVERIFY(!service->isRunning());
    delete service;
    // The plug-in stays loaded: Qt keeps meta-type data of it until exit.
}

void MavCreateServiceInstanceTest::pluginExportsOnlyTheFactory()
{
    const QString nm = QStandardPaths::findExecutable(QStringLiteral("nm"));
    if (nm.isEmpty()) {
        // QSKIP returns from the test, so nothing below runs without the tool.
        QSKIP("nm is not installed");
    }
    QProcess process;
    // Lists the defined dynamic symbols; the posix format puts the name first on each line, which
    // the parsing below relies on.
    process.start(nm, { "-D", "--defined-only", "--format=posix", pluginPath() });
    QVERIFY(process.waitForFinished(60000));
    QCOMPARE(process.exitCode(), 0);

    // What the linker itself defines in every shared object is not ours.
    const QStringList linkerSymbols { "_init", "_fini", "_edata", "_end", "__bss_start" };
    QStringList exported;
    const QList<QByteArray> lines = process.readAllStandardOutput().split('\n');
    for (const QByteArray& line : lines) {
        // The output ends in a newline, so the last piece is empty; value(0) then gives an empty
        // name, which is dropped.
        const QString symbol = QString::fromLatin1(line.split(' ').value(0));
        if (!symbol.isEmpty() && !linkerSymbols.contains(symbol)) {
            exported.append(symbol);
        }
    }
    QCOMPARE(exported, QStringList { QStringLiteral("mavCreateServiceInstance") });
}

// Runs on a QCoreApplication, so no display is needed. The class is declared in a source file, so
// its generated code has to be included below.
QTEST_GUILESS_MAIN(MavCreateServiceInstanceTest)
#include "tst_mavcreateserviceinstance.moc"
