// The process-wide token cache: its 24-hour validity, and its use from services living on
// different threads, as a host may create them.

#include <request/tavitokenmanager.h>

#include <QThread>
#include <QtTest>

#include <atomic>
#include <vector>

namespace {

constexpr qint64 kDayMs = 24 * 60 * 60 * 1000;

std::atomic<int> s_warnings { 0 };
QtMessageHandler s_previousHandler = nullptr;

void countWarnings(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    if (type == QtWarningMsg || type == QtCriticalMsg)
        ++s_warnings;
    if (s_previousHandler)
        s_previousHandler(type, context, text);
}

// Runs work on a thread of its own, with an event loop as a host's service thread has.
void runOnThread(const std::function<void()>& work)
{
    QThread* thread = QThread::create(work);
    thread->start();
    thread->wait();
    delete thread;
}

} // namespace

class TaviTokenManagerTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanupTestCase();

    void oneInstance();
    void validity();
    void restartedPeriod();
    void storedFromAnotherThread_data();
    void storedFromAnotherThread();
    void manyThreadsAtOnce();
};

void TaviTokenManagerTest::initTestCase()
{
    s_previousHandler = qInstallMessageHandler(countWarnings);
}

void TaviTokenManagerTest::init()
{
    TaviTokenManager::instance()->setValidityPeriod(kDayMs);
    TaviTokenManager::instance()->setToken(QString());
    s_warnings = 0;
}

void TaviTokenManagerTest::cleanupTestCase()
{
    qInstallMessageHandler(s_previousHandler);
}

void TaviTokenManagerTest::oneInstance()
{
    TaviTokenManager* here = TaviTokenManager::instance();
    std::vector<TaviTokenManager*> seen(8, nullptr);
    std::vector<QThread*> threads;
    for (auto& slot : seen)
        threads.push_back(QThread::create([&slot] { slot = TaviTokenManager::instance(); }));
    for (QThread* thread : threads)
        thread->start();
    for (QThread* thread : threads) {
        thread->wait();
        delete thread;
    }
    for (TaviTokenManager* other : seen)
        QCOMPARE(other, here);
}

void TaviTokenManagerTest::validity()
{
    TaviTokenManager* cache = TaviTokenManager::instance();
    QCOMPARE(cache->currentToken(), QString());
    cache->setToken(QStringLiteral("tok-1"));
    QCOMPARE(cache->currentToken(), QStringLiteral("tok-1"));
    QCOMPARE(cache->currentToken(), QStringLiteral("tok-1"));

    // The period runs out: the token is gone for good, even once the period is long again.
    cache->setValidityPeriod(0);
    QCOMPARE(cache->currentToken(), QString());
    cache->setValidityPeriod(kDayMs);
    QCOMPARE(cache->currentToken(), QString());

    // An empty token counts as none.
    cache->setToken(QString());
    QCOMPARE(cache->currentToken(), QString());
    cache->setToken(QStringLiteral("tok-2"));
    QCOMPARE(cache->currentToken(), QStringLiteral("tok-2"));
}

void TaviTokenManagerTest::restartedPeriod()
{
    // A token stored again restarts the period from that moment.
    TaviTokenManager* cache = TaviTokenManager::instance();
    const qint64 periodMs = 400;
    cache->setValidityPeriod(periodMs);
    QElapsedTimer first;
    first.start();
    cache->setToken(QStringLiteral("tok-a"));
    QTRY_VERIFY(first.elapsed() >= periodMs / 2);
    QElapsedTimer second;
    second.start();
    cache->setToken(QStringLiteral("tok-b"));
    QTRY_VERIFY(first.elapsed() > periodMs + 20);
    if (second.elapsed() < periodMs)
        QCOMPARE(cache->currentToken(), QStringLiteral("tok-b"));
    QTRY_COMPARE(cache->currentToken(), QString());
    QVERIFY(second.elapsed() >= periodMs);
}

void TaviTokenManagerTest::storedFromAnotherThread_data()
{
    QTest::addColumn<bool>("readOnThread");
    QTest::newRow("read here") << false;
    QTest::newRow("read on another thread") << true;
}

void TaviTokenManagerTest::storedFromAnotherThread()
{
    QFETCH(bool, readOnThread);

    // The first instance() call happened on this thread; a service on another one stores.
    TaviTokenManager* cache = TaviTokenManager::instance();
    runOnThread([] { TaviTokenManager::instance()->setToken(QStringLiteral("from-thread")); });
    QString read;
    if (readOnThread)
        runOnThread([&read] { read = TaviTokenManager::instance()->currentToken(); });
    else
        read = cache->currentToken();
    QCOMPARE(read, QStringLiteral("from-thread"));

    // And it expires, without any event loop turning.
    cache->setValidityPeriod(0);
    runOnThread([&read] { read = TaviTokenManager::instance()->currentToken(); });
    QCOMPARE(read, QString());
    QCOMPARE(s_warnings.load(), 0);
}

void TaviTokenManagerTest::manyThreadsAtOnce()
{
    // Every read sees a token that some thread stored, never a torn or freed one.
    const int threadCount = 8;
    const int rounds = 5000;
    std::atomic<int> bad { 0 };
    std::vector<QThread*> threads;
    for (int t = 0; t < threadCount; ++t) {
        threads.push_back(QThread::create([t, &bad] {
            TaviTokenManager* cache = TaviTokenManager::instance();
            const QString mine = QStringLiteral("token-of-thread-%1-").arg(t).repeated(8);
            for (int i = 0; i < rounds; ++i) {
                if (i % 3 == 0)
                    cache->setToken(mine);
                const QString seen = cache->currentToken();
                if (!seen.isEmpty() && !seen.startsWith(QLatin1String("token-of-thread-")))
                    ++bad;
            }
        }));
    }
    for (QThread* thread : threads)
        thread->start();
    for (QThread* thread : threads) {
        thread->wait();
        delete thread;
    }
    QCOMPARE(bad.load(), 0);
    QVERIFY(
        TaviTokenManager::instance()->currentToken().startsWith(QLatin1String("token-of-thread-")));
    QCOMPARE(s_warnings.load(), 0);
}

QTEST_GUILESS_MAIN(TaviTokenManagerTest)
#include "tst_tavitokenmanager.moc"
