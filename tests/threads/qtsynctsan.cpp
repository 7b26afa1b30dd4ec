// ThreadSanitizer sees the synchronisation of the code it instruments and of the C library's
// primitives it intercepts. Qt 5.15's is neither: QMutexLocker calls QMutex::lock and unlock
// inside Qt's own library, which is not instrumented and waits on a futex of its own, and
// QThreadPool hands a function to its thread through a queue guarded the same way. So that these
// order the plug-in's work for the sanitizer as they do on the machine (the token and settings
// caches, nivra's transfers, large buffers freed on the pool), the ThreadSanitizer build of
// this test defines those functions itself: each calls Qt's own and tells the sanitizer about
// the acquire (after locking; as the pool's thread starts the function) or the release (before
// unlocking; before handing the function over). Nothing is hidden from the sanitizer: it sees
// every access of the plug-in's code, now with Qt's order between them.

#include <QMutex>
#include <QThreadPool>

#include <cstdio>
#include <cstdlib>
#include <functional>

#include <dlfcn.h>

extern "C" {
void __tsan_acquire(void* address);
void __tsan_release(void* address);
}

namespace {

template <typename Function> Function qtOwn(const char* symbol)
{
    return reinterpret_cast<Function>(dlvsym(RTLD_NEXT, symbol, "Qt_5"));
}

} // namespace

void QMutex::lock() QT_MUTEX_LOCK_NOEXCEPT
{
    static const auto own = qtOwn<void (*)(QMutex*)>("_ZN6QMutex4lockEv");
    own(this);
    __tsan_acquire(this);
}

bool QMutex::tryLock(int timeout) QT_MUTEX_LOCK_NOEXCEPT
{
    static const auto own = qtOwn<bool (*)(QMutex*, int)>("_ZN6QMutex7tryLockEi");
    const bool locked = own(this, timeout);
    if (locked) {
        __tsan_acquire(this);
    }
    return locked;
}

void QMutex::unlock() noexcept
{
    static const auto own = qtOwn<void (*)(QMutex*)>("_ZN6QMutex6unlockEv");
    __tsan_release(this);
    own(this);
}

void QThreadPool::start(std::function<void()> functionToRun, int priority)
{
    static const auto own = qtOwn<void (*)(QThreadPool*, std::function<void()>, int)>(
        "_ZN11QThreadPool5startESt8functionIFvvEEi");
    // The hand-off of its own for each function. The wrapper holds only the pointer, which fits
    // in std::function's own storage: the pool's thread reads it from memory Qt moved it into,
    // before the acquire, without touching anything this thread wrote.
    auto* handoff = new std::function<void()>(std::move(functionToRun));
    __tsan_release(handoff);
    own(
        this,
        [handoff] {
            __tsan_acquire(handoff);
            (*handoff)();
            delete handoff;
        },
        priority);
}
