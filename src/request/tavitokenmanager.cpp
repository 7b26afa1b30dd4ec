/*
 * Keeps one access token for the whole process and hands it out until its validity runs out. The
 * object is made at the first instance() call, under a lock that later calls skip. setToken()
 * restarts the clock that currentToken() reads, and both hold the object's mutex, so a token is
 * never judged by another token's time.
 */
#include "tavitokenmanager.h"

#include <QMutexLocker>

#include <atomic>

namespace {
constexpr qint64 kValidityMs = 24 * 60 * 60 * 1000;

std::atomic<TaviTokenManager*> s_instance { nullptr };

QMutex& creationMutex()
{
    static QMutex mutex;
    return mutex;
}
} // namespace

TaviTokenManager* TaviTokenManager::instance()
{
    QMutex& mutex = creationMutex();
    if (TaviTokenManager* existing = s_instance.load(std::memory_order_acquire)) {
        return existing;
    }
    QMutexLocker lock(&mutex);
    // Looked at again under the lock: another thread may have created the object since the first
    // look.
    if (!s_instance.load(std::memory_order_relaxed)) {
        // Lives until the process ends, like the host's own singletons.
        s_instance.store(new TaviTokenManager, std::memory_order_release);
    }
    return s_instance.load(std::memory_order_relaxed);
}

TaviTokenManager::TaviTokenManager() : QObject(nullptr), validityMs(kValidityMs) { }

QString TaviTokenManager::currentToken()
{
    QMutexLocker lock(&mutex);
    // Expiry is noticed only here, when the token is asked for; an age equal to the validity
    // already counts as expired.
    if (!storedAt.isValid() || storedAt.elapsed() >= validityMs) {
        cachedToken.clear();
    }
    return cachedToken;
}

void TaviTokenManager::setToken(const QString& token)
{
    QMutexLocker lock(&mutex);
    cachedToken = token;
    storedAt.start();
}

void TaviTokenManager::setValidityPeriod(qint64 ms)
{
    QMutexLocker lock(&mutex);
    validityMs = ms;
}
