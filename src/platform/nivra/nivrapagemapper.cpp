#include "nivrapagemapper.h"

#ifdef Q_OS_LINUX
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <system_error>

namespace {

// One madvise call: about a millisecond of the kernel's time, so stop() waits no longer.
constexpr qint64 kStep = 2 * 1024 * 1024;
// The receiving thread wakes a waiting mapper once this much more has arrived.
constexpr qint64 kTellEvery = 8 * 1024 * 1024;

} // namespace

bool NivraPageMapper::start(char* data, qint64 size)
{
#if defined(Q_OS_LINUX) && defined(MADV_POPULATE_WRITE)
    if (running() || !data || size < kMinBytes)
        return false;
    m_data = data;
    m_size = size;
    m_told = 0;
    m_arrived.store(0, std::memory_order_relaxed);
    m_mapped.store(0, std::memory_order_relaxed);
    m_stop.store(false, std::memory_order_relaxed);
    try {
        m_thread = std::thread([this] { run(); });
    } catch (const std::system_error&) {
        return false; // the receiving thread maps as the bytes arrive, as for a small body
    }
    return true;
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
        m_arrived.store(bytes, std::memory_order_relaxed);
    }
    m_wake.notify_one();
}

void NivraPageMapper::stop()
{
    if (!running())
        return;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop.store(true, std::memory_order_relaxed);
    }
    m_wake.notify_one();
    m_thread.join();
}

void NivraPageMapper::run()
{
#if defined(Q_OS_LINUX) && defined(MADV_POPULATE_WRITE)
#ifdef SCHED_IDLE
    // Only on a core nothing else wants: where the receiving thread shares its core, the
    // mapper must not take the core in the middle of a pass of the event loop. That thread
    // then maps what the mapper has not reached itself, as for a small body.
    const sched_param idle {};
    pthread_setschedparam(pthread_self(), SCHED_IDLE, &idle);
#endif
    static const quintptr page = quintptr(sysconf(_SC_PAGESIZE));
    const quintptr start = quintptr(m_data);
    const quintptr end = (start + quintptr(m_size)) & ~(page - 1);
    quintptr from = (start + page - 1) & ~(page - 1);
    while (from < end) {
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_wake.wait(lock, [&] {
                return m_stop.load(std::memory_order_relaxed)
                    || from < start + quintptr(m_arrived.load(std::memory_order_relaxed) + kAhead);
            });
            if (m_stop.load(std::memory_order_relaxed))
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
