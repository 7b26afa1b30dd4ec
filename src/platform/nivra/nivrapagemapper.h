#pragma once

#include <QtGlobal>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include <pthread.h>

// Maps the memory of a large reply body on a thread of its own, a little ahead of the bytes
// that arrive. Fresh memory costs the kernel more than the transfer itself here (about 2 GB/s
// to map, where a loopback peer delivers 2 GB/s), so the thread that receives the body would
// spend half its time mapping; on a second core the two overlap and the body arrives about as
// fast as a client that keeps nothing. Mapping leaves the bytes as they are, so it may run
// while the receiving thread writes into the same memory.
//
// It stays at most kAhead bytes ahead of what arrived: a peer that announces a large body and
// sends little costs no more memory than it sent, plus that margin. The receiving thread maps
// what the mapper has not reached; where that thread may run on one core only, there is no
// mapper.
class NivraPageMapper
{
public:
    // Bodies below this are mapped as they arrive, by the receiving thread.
    static constexpr qint64 kMinBytes = 16 * 1024 * 1024;
    static constexpr qint64 kAhead = 64 * 1024 * 1024;

    NivraPageMapper() = default;
    ~NivraPageMapper() { stop(); }
    NivraPageMapper(const NivraPageMapper&) = delete;
    NivraPageMapper& operator=(const NivraPageMapper&) = delete;

    // Starts mapping the size bytes at data; false, with nothing started, where the system
    // cannot map ahead, the calling thread may use one core only, or no thread can be started.
    bool start(char* data, qint64 size);
    // The first bytes of the memory hold the body now.
    void arrived(qint64 bytes);
    // Ends the mapping and waits for the thread: the memory may then be moved or released.
    void stop();
    // Started and not stopped (it may have finished the whole memory).
    bool running() const { return m_started; }
    // Bytes from the start of the memory mapped so far.
    qint64 mapped() const { return m_mapped.load(std::memory_order_acquire); }

private:
    static void* threadMain(void* self);
    void run();

    char* m_data = nullptr;
    qint64 m_size = 0;
    qint64 m_told = 0; // the arrived() count the thread last heard of; receiving thread only
    std::atomic<qint64> m_mapped { 0 };
    std::mutex m_mutex;
    // Guarded by m_mutex.
    qint64 m_arrived = 0;
    bool m_stop = false;
    std::condition_variable m_wake;
    pthread_t m_thread {};
    bool m_started = false;
};
