// ThreadSanitizer sees the synchronisation of the code it instruments and of the C library's
// primitives it intercepts. Qt 5.15's QMutex is neither: QMutexLocker calls QMutex::lock and
// unlock inside Qt's own library, which is not instrumented and waits on a futex of its own. So
// that a QMutex orders the critical sections of the plug-in (the token cache, nivra's
// transfers) for the sanitizer as it does on the machine, the ThreadSanitizer build of this
// test defines those three functions itself: each calls Qt's own and tells the sanitizer about
// the acquire (after locking) or the release (before unlocking). Nothing is hidden from the
// sanitizer: it sees every access of the plug-in's code, now with the lock's order between them.

#include <QMutex>

#include <cstdio>
#include <cstdlib>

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
