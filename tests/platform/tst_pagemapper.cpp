// nivra's page mapper on real anonymous memory: it maps ahead of the bytes that arrived and no
// further, leaves the bytes that are written meanwhile as they are, and stops at once.
#include "platform/nivra/nivrapagemapper.h"

#include <QtTest>

#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace {

constexpr qint64 kMiB = 1024 * 1024;

// Anonymous memory of its own, never backed up front.
class Region
{
public:
    explicit Region(qint64 size) : m_size(size)
    {
        void* p = mmap(nullptr, size_t(size), PROT_READ | PROT_WRITE,
            MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        m_data = p == MAP_FAILED ? nullptr : static_cast<char*>(p);
    }
    ~Region()
    {
        if (m_data)
            munmap(m_data, size_t(m_size));
    }
    char* data() const { return m_data; }

    // Bytes of the region the kernel holds pages for.
    qint64 resident() const
    {
        const size_t page = size_t(sysconf(_SC_PAGESIZE));
        std::vector<unsigned char> pages((size_t(m_size) + page - 1) / page);
        if (mincore(m_data, size_t(m_size), pages.data()) != 0)
            return -1;
        qint64 count = 0;
        for (unsigned char p : pages)
            count += p & 1;
        return count * qint64(page);
    }

private:
    char* m_data = nullptr;
    qint64 m_size = 0;
};

bool kernelMapsAhead()
{
#ifdef MADV_POPULATE_WRITE
    Region probe(2 * kMiB);
    return probe.data() && madvise(probe.data(), size_t(2 * kMiB), MADV_POPULATE_WRITE) == 0;
#else
    return false;
#endif
}

} // namespace

class TestPageMapper : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void staysWithinItsMarginOfWhatArrived();
    void bytesWrittenMeanwhileKept();
    void stopsAtOnceAndStartsAgain();
    void smallOrNoMemoryNotStarted();
    void notStartedOnOneCore();
};

void TestPageMapper::initTestCase()
{
    if (!kernelMapsAhead())
        QSKIP("this kernel cannot map memory ahead (MADV_POPULATE_WRITE)");
    cpu_set_t cores;
    QCOMPARE(sched_getaffinity(0, sizeof cores, &cores), 0);
    if (CPU_COUNT(&cores) < 2)
        QSKIP("the mapper needs a second core, and this test has one");
}

void TestPageMapper::staysWithinItsMarginOfWhatArrived()
{
    // A peer that announces 1 GiB and sends little: what is mapped follows what arrived.
    const qint64 size = 1024 * kMiB;
    Region region(size);
    QVERIFY(region.data());
    NivraPageMapper mapper;
    QVERIFY(mapper.start(region.data(), size));
    QTRY_COMPARE(mapper.mapped(), NivraPageMapper::kAhead);
    // Told in steps of 8 MiB or more.
    mapper.arrived(4 * kMiB);
    mapper.arrived(32 * kMiB);
    QTRY_COMPARE(mapper.mapped(), 32 * kMiB + NivraPageMapper::kAhead);
    mapper.stop();
    QCOMPARE(mapper.mapped(), 32 * kMiB + NivraPageMapper::kAhead);
    QCOMPARE(region.resident(), 32 * kMiB + NivraPageMapper::kAhead);
}

void TestPageMapper::bytesWrittenMeanwhileKept()
{
    // The receiving thread writes as fast as it can while the mapper maps the same memory.
    const qint64 size = 256 * kMiB;
    Region region(size);
    QVERIFY(region.data());
    QByteArray chunk(32 * 1024, Qt::Uninitialized);
    for (int i = 0; i < chunk.size(); ++i)
        chunk[i] = char(i * 7 + 3);
    NivraPageMapper mapper;
    QVERIFY(mapper.start(region.data(), size));
    for (qint64 offset = 0; offset < size; offset += chunk.size()) {
        memcpy(region.data() + offset, chunk.constData(), size_t(chunk.size()));
        mapper.arrived(offset + chunk.size());
    }
    mapper.stop();
    for (qint64 offset = 0; offset < size; offset += chunk.size()) {
        if (memcmp(region.data() + offset, chunk.constData(), size_t(chunk.size())) != 0)
            QFAIL(qPrintable(QStringLiteral("the bytes differ at %1").arg(offset)));
    }
}

void TestPageMapper::stopsAtOnceAndStartsAgain()
{
    const qint64 size = 1024 * kMiB;
    Region region(size);
    QVERIFY(region.data());
    NivraPageMapper mapper;
    // Stopped while it maps, and while it waits for bytes; either way joined at once.
    QVERIFY(mapper.start(region.data(), size));
    mapper.stop();
    QVERIFY(!mapper.running());
    QVERIFY(mapper.mapped() <= NivraPageMapper::kAhead);
    QVERIFY(mapper.start(region.data(), size));
    QTRY_COMPARE(mapper.mapped(), NivraPageMapper::kAhead);
    mapper.stop();
    QVERIFY(!mapper.running());
    // All of it, once everything arrived; a second stop changes nothing.
    QVERIFY(mapper.start(region.data(), 128 * kMiB));
    mapper.arrived(128 * kMiB);
    QTRY_COMPARE(mapper.mapped(), 128 * kMiB);
    mapper.stop();
    mapper.stop();
    QCOMPARE(mapper.mapped(), 128 * kMiB);
}

void TestPageMapper::smallOrNoMemoryNotStarted()
{
    Region region(NivraPageMapper::kMinBytes);
    QVERIFY(region.data());
    NivraPageMapper mapper;
    QVERIFY(!mapper.start(region.data(), NivraPageMapper::kMinBytes - 1));
    QVERIFY(!mapper.start(nullptr, 64 * kMiB));
    QVERIFY(!mapper.running());
    QVERIFY(mapper.start(region.data(), NivraPageMapper::kMinBytes));
    QVERIFY(!mapper.start(region.data(), NivraPageMapper::kMinBytes)); // already running
    mapper.stop();
}

void TestPageMapper::notStartedOnOneCore()
{
    // A thread bound to one core: the mapper could only take turns with it.
    cpu_set_t all;
    QCOMPARE(sched_getaffinity(0, sizeof all, &all), 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &all)) {
            CPU_SET(cpu, &one);
            break;
        }
    }
    QCOMPARE(sched_setaffinity(0, sizeof one, &one), 0);
    Region region(NivraPageMapper::kMinBytes);
    NivraPageMapper mapper;
    const bool started = mapper.start(region.data(), NivraPageMapper::kMinBytes);
    mapper.stop();
    QCOMPARE(sched_setaffinity(0, sizeof all, &all), 0);
    QVERIFY(region.data());
    QVERIFY(!started);
}

QTEST_GUILESS_MAIN(TestPageMapper)
#include "tst_pagemapper.moc"
