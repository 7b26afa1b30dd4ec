#include "nivraconnectionpool.h"

#include <QSocketNotifier>
#include <QThreadStorage>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <vector>

namespace {

void initCurlOnce()
{
    // libcurl's global state must be set up once before any handle exists; it is left in
    // place until the process ends, as other users in the process may share it.
    static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    Q_UNUSED(initialised)
}

} // namespace

struct NivraConnectionPool::SocketWatch
{
    QSocketNotifier* read = nullptr;
    QSocketNotifier* write = nullptr;
    // A connection the pool opened, whose closing it learns of (onCloseSocket).
    bool connection = false;
    // Whether libcurl watches the socket for reading.
    bool wantRead = false;
};

std::shared_ptr<NivraConnectionPool> NivraConnectionPool::forCurrentThread()
{
    // Qt drops a thread's entry when the thread ends (the main thread's with the application
    // object), while its event dispatcher still exists.
    static QThreadStorage<std::shared_ptr<NivraConnectionPool>> pools;
    if (!pools.hasLocalData())
        pools.setLocalData(std::make_shared<NivraConnectionPool>());
    return pools.localData();
}

NivraConnectionPool::NivraConnectionPool()
{
    initCurlOnce();
    m_curlTimer.setSingleShot(true);
    QObject::connect(&m_curlTimer, &QTimer::timeout, &m_context, [this] { timerFired(); });
    m_nowTimer.setSingleShot(true);
    m_nowTimer.setInterval(0);
    QObject::connect(&m_nowTimer, &QTimer::timeout, &m_context, [this] { timerFired(); });
    m_idleTimer.setSingleShot(true);
    QObject::connect(&m_idleTimer, &QTimer::timeout, &m_context, [this] {
        if (m_clients == 0)
            closeAll();
    });
    // Paused transfers go on once the loop is back from the sockets; libcurl reads and sends
    // for them again no earlier than the next pass.
    m_resumeTimer.setSingleShot(true);
    m_resumeTimer.setInterval(0);
    QObject::connect(&m_resumeTimer, &QTimer::timeout, &m_context, [this] { resumePaused(); });
}

NivraConnectionPool::~NivraConnectionPool()
{
    m_idleTimer.stop();
    closeAll();
}

bool NivraConnectionPool::ensureMulti()
{
    if (m_multi)
        return true;
    m_multi = curl_multi_init();
    if (!m_multi)
        return false;
    curl_multi_setopt(m_multi, CURLMOPT_SOCKETFUNCTION, &NivraConnectionPool::onSocket);
    curl_multi_setopt(m_multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(m_multi, CURLMOPT_TIMERFUNCTION, &NivraConnectionPool::onTimer);
    curl_multi_setopt(m_multi, CURLMOPT_TIMERDATA, this);
    // The multi handle already shares connections, DNS answers and the CA store among its
    // transfers; TLS sessions are kept per transfer unless shared, and resuming one makes the
    // extra connections of concurrent jobs cheaper.
    m_share = curl_share_init();
    if (m_share)
        curl_share_setopt(m_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    return true;
}

void NivraConnectionPool::closeAll()
{
    m_curlTimer.stop();
    m_nowTimer.stop();
    m_dueNs = -1;
    m_resumeTimer.stop();
    m_paused.clear();
    m_ended.clear();
    // Closing the cached connections calls onSocket, which still finds the table intact.
    if (m_multi)
        curl_multi_cleanup(m_multi);
    m_multi = nullptr;
    if (m_share)
        curl_share_cleanup(m_share);
    m_share = nullptr;
    for (auto& entry : m_sockets) {
        delete entry.second->read;
        delete entry.second->write;
        delete entry.second;
    }
    m_sockets.clear();
}

void NivraConnectionPool::attach()
{
    ++m_clients;
    m_idleTimer.stop();
}

void NivraConnectionPool::detach()
{
    if (--m_clients == 0 && m_multi)
        m_idleTimer.start(kIdleCloseMs);
}

bool NivraConnectionPool::add(CURL* easy, Client* owner, quint64 id, const QByteArray& origin)
{
    if (!ensureMulti())
        return false;
    if (m_share)
        curl_easy_setopt(easy, CURLOPT_SHARE, m_share);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &NivraConnectionPool::onOpenSocket);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &NivraConnectionPool::onCloseSocket);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
    Origin& to = m_origins[origin];
    bool startNow = false;
    if (to.running >= kTransfersPerOrigin) {
        to.waiting.push_back(easy);
    } else {
        // libcurl's "due now" is taken here, by the kick below, rather than by a pass of the
        // event loop of its own.
        m_kicking = !m_inCurl;
        const bool started = startHandle(easy);
        m_kicking = false;
        if (!started) {
            if (to.running == 0 && to.waiting.empty())
                m_origins.erase(origin);
            return false;
        }
        ++to.running;
        startNow = true;
    }
    m_owners[id] = owner;
    m_ids[easy] = id;
    m_originOf[easy] = origin;
    if (startNow)
        kick();
    return true;
}

bool NivraConnectionPool::startHandle(CURL* easy)
{
    return curl_multi_add_handle(m_multi, easy) == CURLM_OK;
}

void NivraConnectionPool::kick()
{
    // The new transfer goes out at once, on a kept connection its request is written now.
    // Whatever ends meanwhile is only noted: it is reported from the event loop, so nothing
    // is reported before the manager's request() returns.
    // Within libcurl (m_kicking was false) the zero timer was armed as usual.
    if (m_inCurl || m_dueNs < 0 || m_dueNs > steadyNs())
        return;
    m_dueNs = -1;
    m_inCurl = true;
    int running = 0;
    curl_multi_socket_action(m_multi, CURL_SOCKET_TIMEOUT, 0, &running);
    m_inCurl = false;
    collectEnded();
    if (!m_ended.empty())
        m_nowTimer.start();
}

void NivraConnectionPool::collectEnded()
{
    int left = 0;
    while (m_multi) {
        CURLMsg* message = curl_multi_info_read(m_multi, &left);
        if (!message)
            break;
        if (message->msg == CURLMSG_DONE)
            m_ended.emplace_back(message->easy_handle, message->data.result);
    }
}

qint64 NivraConnectionPool::steadyNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void NivraConnectionPool::timerFired()
{
    // A timer armed for an earlier deadline than libcurl's present one fires early: it is
    // armed again for what is left. One for a deadline libcurl dropped does nothing, but for
    // reporting what ended during a kick.
    if (m_dueNs >= 0 && m_dueNs <= steadyNs()) {
        m_dueNs = -1;
        socketAction(CURL_SOCKET_TIMEOUT, 0);
        return;
    }
    if (m_dueNs >= 0 && (!m_curlTimer.isActive() || m_armedNs > m_dueNs))
        armFor(m_dueNs - steadyNs());
    if (!m_ended.empty())
        dispatch();
}

void NivraConnectionPool::armFor(qint64 leftNs)
{
    const qint64 ms
        = std::min<qint64>((leftNs + 999999) / 1000000, std::numeric_limits<int>::max());
    m_curlTimer.start(int(ms));
    m_armedNs = steadyNs() + ms * 1000000;
}

void NivraConnectionPool::remove(CURL* easy, quint64 id)
{
    if (m_ids.erase(easy) == 0)
        return;
    m_owners.erase(id);
    m_paused.erase(std::remove(m_paused.begin(), m_paused.end(), easy), m_paused.end());
    m_ended.erase(std::remove_if(m_ended.begin(), m_ended.end(),
                      [easy](const std::pair<CURL*, CURLcode>& e) { return e.first == easy; }),
        m_ended.end());
    const auto origin = m_originOf.find(easy);
    const QByteArray key = origin->second;
    m_originOf.erase(origin);
    Origin& from = m_origins[key];
    const auto waiting = std::find(from.waiting.begin(), from.waiting.end(), easy);
    if (waiting != from.waiting.end()) {
        from.waiting.erase(waiting);
    } else {
        curl_multi_remove_handle(m_multi, easy);
        --from.running;
        startWaiting(key);
    }
    if (from.running == 0 && from.waiting.empty())
        m_origins.erase(key);
}

void NivraConnectionPool::startWaiting(const QByteArray& origin)
{
    Origin& to = m_origins[origin];
    while (to.running < kTransfersPerOrigin && !to.waiting.empty()) {
        CURL* easy = to.waiting.front();
        to.waiting.pop_front();
        if (startHandle(easy)) {
            ++to.running;
            const auto id = m_ids.find(easy);
            const auto owner = id == m_ids.end() ? m_owners.end() : m_owners.find(id->second);
            if (owner != m_owners.end())
                owner->second->started(id->second);
            continue;
        }
        // libcurl refused it now: the transfer ends as a request that could not start.
        const auto id = m_ids.find(easy);
        const auto owner = id == m_ids.end() ? m_owners.end() : m_owners.find(id->second);
        if (owner != m_owners.end()) {
            // Counted as running so that its removal from the report keeps the count right.
            ++to.running;
            m_ended.emplace_back(easy, CURLE_OUT_OF_MEMORY);
        }
    }
}

bool NivraConnectionPool::isWaiting(CURL* easy) const
{
    const auto origin = m_originOf.find(easy);
    if (origin == m_originOf.end())
        return false;
    const auto to = m_origins.find(origin->second);
    return to != m_origins.end()
        && std::find(to->second.waiting.begin(), to->second.waiting.end(), easy)
        != to->second.waiting.end();
}

bool NivraConnectionPool::mayMove(CURL* easy)
{
    if (m_movedBytes < kBytesPerPass)
        return true;
    if (std::find(m_paused.begin(), m_paused.end(), easy) == m_paused.end())
        m_paused.push_back(easy);
    m_resumeTimer.start();
    return false;
}

void NivraConnectionPool::resumePaused()
{
    // Counted from here: a transfer that never meets the limit is still paused once for every
    // kBytesPerPass it moves, which costs a pass each time, and nothing more.
    m_movedBytes = 0;
    std::vector<CURL*> paused;
    paused.swap(m_paused);
    for (CURL* easy : paused) {
        const auto it = m_ids.find(easy);
        if (it == m_ids.end())
            continue; // ended by an earlier report
        const quint64 id = it->second;
        // Hands over what libcurl held back, then lets the transfer read and send again. A
        // failure there is not noted by libcurl, so the transfer ends here.
        m_inCurl = true;
        const CURLcode result = curl_easy_pause(easy, CURLPAUSE_CONT);
        m_inCurl = false;
        if (result != CURLE_OK) {
            const auto owner = m_owners.find(id);
            if (owner != m_owners.end())
                owner->second->finish(id, result);
        }
    }
    dispatch();
}

NivraTrust& NivraConnectionPool::trust()
{
    if (!m_trust)
        m_trust = std::make_unique<NivraTrust>();
    return *m_trust;
}

void NivraConnectionPool::socketAction(curl_socket_t socket, int events)
{
    int running = 0;
    m_inCurl = true;
    curl_multi_socket_action(m_multi, socket, events, &running);
    m_inCurl = false;
    dispatch();
}

void NivraConnectionPool::dispatch()
{
    // Progress of every transfer first, then the finished ones. Each report may start, abort
    // or destroy transfers of any manager, so every step looks its transfer up again by id.
    std::vector<quint64> ids;
    ids.reserve(m_owners.size());
    for (const auto& entry : m_owners)
        ids.push_back(entry.first);
    for (const quint64 id : ids) {
        const auto it = m_owners.find(id);
        if (it != m_owners.end())
            it->second->emitProgress(id);
    }

    // Copied out first: removing handles and the slots' own calls invalidate the messages.
    collectEnded();
    std::vector<std::pair<quint64, CURLcode>> done;
    for (const auto& ended : m_ended) {
        const auto it = m_ids.find(ended.first);
        if (it != m_ids.end())
            done.emplace_back(it->second, ended.second);
    }
    m_ended.clear();
    for (const auto& entry : done) {
        const auto it = m_owners.find(entry.first);
        if (it != m_owners.end())
            it->second->finish(entry.first, entry.second);
    }
}

int NivraConnectionPool::onSocket(CURL*, curl_socket_t socket, int what, void* userp, void* socketp)
{
    auto* self = static_cast<NivraConnectionPool*>(userp);
    auto* watch = static_cast<SocketWatch*>(socketp);
    if (what == CURL_POLL_REMOVE) {
        // libcurl stops watching a kept-alive connection after every transfer and watches it
        // again for the next, usually at once; turning a notifier off and on each time wakes
        // the event loop twice a request. So a connection's read notifier stays on while it is
        // idle, and goes off only when something arrives meanwhile (most often the peer
        // closing it) or when it closes. Notifiers are kept for the socket's number: a new
        // pair for every request would cost a deferred delete, and a wake-up, each time.
        if (watch) {
            watch->wantRead = false;
            if (watch->write)
                watch->write->setEnabled(false);
            if (watch->read && !watch->connection)
                watch->read->setEnabled(false);
            curl_multi_assign(self->m_multi, socket, nullptr);
        }
        return 0;
    }
    if (!watch) {
        watch = self->watchFor(socket);
        curl_multi_assign(self->m_multi, socket, watch);
    }
    const bool wantRead = what == CURL_POLL_IN || what == CURL_POLL_INOUT;
    const bool wantWrite = what == CURL_POLL_OUT || what == CURL_POLL_INOUT;
    watch->wantRead = wantRead;
    if (wantRead && !watch->read) {
        watch->read = new QSocketNotifier(qintptr(socket), QSocketNotifier::Read, &self->m_context);
        QObject::connect(
            watch->read, &QSocketNotifier::activated, &self->m_context, [self, watch, socket] {
                if (!watch->wantRead) {
                    watch->read->setEnabled(false); // an idle connection
                    return;
                }
                self->socketAction(socket, CURL_CSELECT_IN);
            });
    }
    if (wantWrite && !watch->write) {
        watch->write
            = new QSocketNotifier(qintptr(socket), QSocketNotifier::Write, &self->m_context);
        QObject::connect(watch->write, &QSocketNotifier::activated, &self->m_context,
            [self, socket] { self->socketAction(socket, CURL_CSELECT_OUT); });
    }
    if (watch->read && (wantRead || !watch->connection))
        watch->read->setEnabled(wantRead);
    if (watch->write)
        watch->write->setEnabled(wantWrite);
    return 0;
}

NivraConnectionPool::SocketWatch* NivraConnectionPool::watchFor(curl_socket_t socket)
{
    SocketWatch*& watch = m_sockets[socket];
    if (!watch)
        watch = new SocketWatch;
    return watch;
}

curl_socket_t NivraConnectionPool::onOpenSocket(
    void* clientp, curlsocktype purpose, curl_sockaddr* address)
{
    if (purpose != CURLSOCKTYPE_IPCXN)
        return CURL_SOCKET_BAD;
    // Not inherited by the programs the host starts.
    const curl_socket_t socket
        = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (socket != CURL_SOCKET_BAD) {
        SocketWatch* watch = static_cast<NivraConnectionPool*>(clientp)->watchFor(socket);
        watch->connection = true;
        watch->wantRead = false;
    }
    return socket;
}

int NivraConnectionPool::onCloseSocket(void* clientp, curl_socket_t socket)
{
    auto* self = static_cast<NivraConnectionPool*>(clientp);
    const auto it = self->m_sockets.find(socket);
    if (it != self->m_sockets.end()) {
        SocketWatch* watch = it->second;
        for (QSocketNotifier* n : { watch->read, watch->write }) {
            if (n)
                n->setEnabled(false);
        }
        watch->connection = false;
        watch->wantRead = false;
    }
    return ::close(socket);
}

int NivraConnectionPool::onTimer(CURLM*, long timeoutMs, void* userp)
{
    // libcurl moves its deadline two or three times a request (due now, a minute away, none);
    // restarting a timer each time costs more than the request's own work. So the deadline is
    // kept here, and a timer is armed again only for a deadline earlier than the one it is
    // armed for; a timer for a dropped or later deadline fires to no effect or is armed anew.
    auto* self = static_cast<NivraConnectionPool*>(userp);
    if (timeoutMs < 0) {
        self->m_dueNs = -1;
        return 0;
    }
    const qint64 now = steadyNs();
    self->m_dueNs = now + qint64(timeoutMs) * 1000000;
    if (timeoutMs == 0) {
        if (!self->m_kicking && !self->m_nowTimer.isActive())
            self->m_nowTimer.start();
    } else if (!self->m_curlTimer.isActive() || self->m_armedNs > self->m_dueNs) {
        self->armFor(self->m_dueNs - now);
    }
    return 0;
}
