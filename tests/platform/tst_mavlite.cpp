// The host runtime stand-in: where settings live, their defaults, and that every new settings
// object sees the current file.

#include "taviversion.h"

#include <kcommonsettings.h>
#include <kpluginssettings.h>
#include <ulxi18n.h>
#include <ulxinfo.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

// Runs under Qt Test against files in a private configuration directory: init() deletes both ini
// files before each test and data row, so a test starts with no stored settings and makes what it
// needs. The expected paths come from the environment, not from the settings classes, so the two
// can disagree. The language tests depend on main(), which fixes the locale before the application
// object exists, and the one that changes the environment puts the old value back for what runs
// after it.
class TestMavlite : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void settingsFiles_data();
    void settingsFiles();
    void topLevelKeyIsGeneral();
    void defaultsWhenAbsent();
    void newObjectSeesExternalChange();
    void version();
    void userLanguagesForm();
    void userLanguagesFollowTheLocale();

private:
    QString configHome() const { return qEnvironmentVariable("XDG_CONFIG_HOME"); }
    // For "plugins" under a configuration home of /tmp/c this gives /tmp/c/mavlite/plugins.ini.
    QString iniPath(const QString& app) const
    {
        return configHome() + QStringLiteral("/mavlite/") + app + QStringLiteral(".ini");
    }
};

void TestMavlite::initTestCase()
{
    // When this fails Qt Test runs none of the test functions. An empty value would turn iniPath()
    // into a path under the file system's root.
    QVERIFY2(!configHome().isEmpty(), "the test runs with its own XDG_CONFIG_HOME");
    QDir().mkpath(configHome());
}

void TestMavlite::init()
{
    // Removing a file that isn't there just returns false, which is fine on the first run.
    QFile::remove(iniPath(QStringLiteral("plugins")));
    QFile::remove(iniPath(QStringLiteral("common")));
}

void TestMavlite::settingsFiles_data()
{
    QTest::addColumn<bool>("plugins");
    QTest::addColumn<QString>("app");
    QTest::newRow("plugins") << true << "plugins";
    QTest::newRow("common") << false << "common";
}

void TestMavlite::settingsFiles()
{
    QFETCH(bool, plugins);
    QFETCH(QString, app);
    {
        // The casts give both arms of the conditional one type. The inner block matters too:
        // QSettings writes pending changes when it is destroyed, so the file is complete before it
        // is read below.
        QScopedPointer<QSettings> settings(plugins
                ? static_cast<QSettings*>(new KPluginsSettings(QSettings::UserScope))
                : static_cast<QSettings*>(new KCommonSettings(QSettings::UserScope)));
        QCOMPARE(settings->format(), QSettings::IniFormat);
        QCOMPARE(QFileInfo(settings->fileName()).absoluteFilePath(),
            QFileInfo(iniPath(app)).absoluteFilePath());
        settings->beginGroup(QStringLiteral("taviservice"));
        settings->setValue(QStringLiteral("baseUrl"), QStringLiteral("https://example.test"));
        settings->endGroup();
    }
    QFile file(iniPath(app));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    QVERIFY2(text.contains("[taviservice]"), text.constData());
    QVERIFY2(text.contains("baseUrl=https://example.test"), text.constData());
}

// A key set outside a group lands in the section [General]. The whole trimmed text is compared, so
// a second section or key would fail as well.
void TestMavlite::topLevelKeyIsGeneral()
{
    {
        KCommonSettings settings(QSettings::UserScope);
        settings.setValue(QStringLiteral("DistSrc"), QStringLiteral("12345.67890123"));
    }
    QFile file(iniPath(QStringLiteral("common")));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll().trimmed(), QByteArray("[General]\nDistSrc=12345.67890123"));
}

void TestMavlite::defaultsWhenAbsent()
{
    KPluginsSettings settings(QSettings::UserScope);
    settings.beginGroup(QStringLiteral("taviservice"));
    QCOMPARE(settings.value(QStringLiteral("isTransTest"), false).toBool(), false);
    // isValid() tells a key that is absent from one stored with an empty value.
    QVERIFY(!settings.value(QStringLiteral("secretKey")).isValid());
    QVERIFY(!QFile::exists(iniPath(QStringLiteral("plugins"))));
}

void TestMavlite::newObjectSeesExternalChange()
{
    // Another process (the host, a user's editor) changes the file between two reads.
    const QString path = iniPath(QStringLiteral("plugins"));
    QDir().mkpath(QFileInfo(path).absolutePath());
    // QVERIFY returns from the lambda here, not from the test, though the failure is still
    // recorded. The local QFile closes on return, so the text is on disk before the next read.
    auto writeFile = [&](const QByteArray& text) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text);
    };
    auto readSwitch = [] {
        KPluginsSettings settings(QSettings::UserScope);
        settings.beginGroup(QStringLiteral("taviservice"));
        return settings.value(QStringLiteral("isTransTest"), false).toBool();
    };
    writeFile("[taviservice]\nisTransTest=false\n");
    QCOMPARE(readSwitch(), false);
    writeFile("[taviservice]\nisTransTest=true\n");
    QCOMPARE(readSwitch(), true);
    // The key is now gone after having been true, so a value remembered from the previous read
    // would show up as true instead of the default.
    writeFile("[taviservice]\n");
    QCOMPARE(readSwitch(), false);
}

void TestMavlite::version()
{
    QCOMPARE(ulx::info::version(), QStringLiteral(TAVI_VERSION));
    QVERIFY(QRegularExpression(QStringLiteral("^\\d+\\.\\d+\\.\\d+$"))
                .match(ulx::info::version())
                .hasMatch());
}

void TestMavlite::userLanguagesForm()
{
    // LANGUAGE is set by main() before Qt reads the locale.
    const QStringList withRegion = ulx::i18n::userLanguages(true);
    QVERIFY(!withRegion.isEmpty());
    QCOMPARE(withRegion.first(), QStringLiteral("de-at"));
    for (const QString& tag : withRegion) {
        QCOMPARE(tag, tag.toLower());
        QVERIFY2(!tag.contains(QLatin1Char('_')), qPrintable(tag));
    }
    const QStringList bare = ulx::i18n::userLanguages(false);
    QCOMPARE(bare.first(), QStringLiteral("de"));
    // The system list can name both de-AT and de; with regions cut off they are the same tag,
    // which may appear once.
    QCOMPARE(bare.count(QStringLiteral("de")), 1);
}

void TestMavlite::userLanguagesFollowTheLocale()
{
    // The list is kept between calls: a later call, and one after the locale environment
    // changed, still gives what the system locale says then.
    const auto fromSystem = [] {
        // Works out the expected list independently: "de_AT" and "de-AT" both become "de-at", and
        // the later one is skipped, so the order of first appearance is kept.
        QStringList tags;
        for (const QString& language : QLocale::system().uiLanguages()) {
            const QString tag = language.toLower().replace(QLatin1Char('_'), QLatin1Char('-'));
            if (!language.isEmpty() && language != QLatin1String("C")
                && language != QLatin1String("POSIX") && !tags.contains(tag)) {
                tags.append(tag);
            }
        }
        return tags;
    };
    const QByteArray before = qgetenv("LANGUAGE");
    QCOMPARE(ulx::i18n::userLanguages(true), fromSystem());
    QCOMPARE(ulx::i18n::userLanguages(true), fromSystem());
    qputenv("LANGUAGE", "fr_CA:it");
    QCOMPARE(ulx::i18n::userLanguages(true), fromSystem());
    // Put back before the last comparisons, which also show that the kept list follows a change in
    // both directions.
    qputenv("LANGUAGE", before);
    QCOMPARE(ulx::i18n::userLanguages(true), fromSystem());
    QCOMPARE(ulx::i18n::userLanguages(true).first(), QStringLiteral("de-at"));
}

int main(int argc, char** argv)
{
    // LC_ALL overrides LANG and the other LC_ variables, so the result doesn't depend on the
    // machine's locale. A ready-made Qt Test main would create the application before these lines
    // could run.
    qputenv("LANGUAGE", "de_AT:en_US");
    qputenv("LC_ALL", "de_AT.UTF-8");
    QCoreApplication app(argc, argv);
    TestMavlite test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_mavlite.moc"
