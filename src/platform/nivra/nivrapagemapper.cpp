#include "nivrapagemapper.h"

#ifdef Q_OS_LINUX
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <climits>

namespace {

// One madvise call: about a millisecond of the kernel's time, so stop() waits no longer.
constexpr qint64 kStep = 2 * 1024 * 1024;
// The receiving thread wakes a waiting mapper once this much more has arrived.
constexpr qint64 kTellEvery = 8 * 1024 * 1024;
// The mapper's stack: a few frames of its own, where the default would take 8 MiB of the
// address space of a 32-bit host.
constexpr size_t kStackBytes = 64 * 1024;

} // namespace

bool NivraPageMapper::start(char* data, qint64 size)
{
#if defined(Q_OS_LINUX) && defined(MADV_POPULATE_WRITE)
    if (running() || !data || size < kMinBytes)
        return false;
    // On the receiving thread's only core the two would take turns, and the mapper would
    // take that core in the middle of a pass of the event loop.
    cpu_set_t cores;
    CPU_ZERO(&cores);
    if (sched_getaffinity(0, sizeof cores, &cores) != 0 || CPU_COUNT(&cores) < 2)
        return false;
    m_data = data;
    m_size = size;
    m_told = 0;
    m_arrived = 0;
    m_stop = false;
    m_mapped.store(0, std::memory_order_relaxed);
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0)
        return false;
    pthread_attr_setstacksize(&attributes, std::max<size_t>(kStackBytes, PTHREAD_STACK_MIN));
    // Without a thread the receiving thread maps as the bytes arrive, as for a small body.
    m_started = pthread_create(&m_thread, &attributes, &NivraPageMapper::threadMain, this) == 0;
    pthread_attr_destroy(&attributes);
    return m_started;
#else
    Q_UNUSED(data)
    Q_UNUSED(size)
    return false;
#endif
}

void NivraPageMapper::arrived(qint64 bytes)
{
    if (!running() || bytes - m_told < kTellEvery)
        return;
    m_told = bytes;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_arrived = bytes;
    }
    m_wake.notify_one();
}

void NivraPageMapper::stop()
{
    if (!running())
        return;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_one();
    pthread_join(m_thread, nullptr);
    m_started = false;
}

void* NivraPageMapper::threadMain(void* self)
{
    static_cast<NivraPageMapper*>(self)->run();
    return nullptr;
}

void NivraPageMapper::run()
{
#if defined(Q_OS_LINUX) && defined(MADV_POPULATE_WRITE)
    static const quintptr page = quintptr(sysconf(_SC_PAGESIZE));
    const quintptr start = quintptr(m_data);
    const quintptr end = (start + quintptr(m_size)) & ~(page - 1);
    quintptr from = (start + page - 1) & ~(page - 1);
    while (from < end) {
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_wake.wait(lock, [&] {
                return m_stop || from < start + quintptr(m_arrived + kAhead);
            });
            if (m_stop)
                return;
        }
        const quintptr to = std::min<quintptr>(end, from + quintptr(kStep));
        // A kernel without the advice says so at once; the receiving thread's own writes then
        // fault the pages, as before.
        if (madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE) != 0)
            return;
        from = to;
        m_mapped.store(qint64(to - start), std::memory_order_release);
    }
#endif
}
