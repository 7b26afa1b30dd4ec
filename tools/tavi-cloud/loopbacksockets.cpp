#include "loopbacksockets.h"

#include <httplib.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>

namespace {

// Calls visit with every open descriptor of this process until it returns false.
template <typename Visit> void forEachDescriptor(Visit visit)
{
    DIR* dir = opendir("/proc/self/fd");
    if (!dir)
        return;
    while (dirent* entry = readdir(dir)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (!end || *end || end == entry->d_name)
            continue;
        if (!visit(int(fd)))
            break;
    }
    closedir(dir);
}

// The local port of an IPv4 socket, -1 for any other descriptor.
int localPort(int fd)
{
    sockaddr_storage local {};
    socklen_t length = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0
        || local.ss_family != AF_INET)
        return -1;
    return ntohs(reinterpret_cast<const sockaddr_in*>(&local)->sin_port);
}

// The peer's port of a connected IPv4 socket, -1 for any other descriptor.
int peerPort(int fd)
{
    sockaddr_storage peer {};
    socklen_t length = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0
        || peer.ss_family != AF_INET)
        return -1;
    return ntohs(reinterpret_cast<const sockaddr_in*>(&peer)->sin_port);
}

} // namespace

// For plain HTTP the connection is found by its two port numbers.
int connectionSocket(const httplib::Request& req)
{
    if (req.ssl)
        return SSL_get_fd(req.ssl);
    int found = -1;
    forEachDescriptor([&](int fd) {
        const int local = localPort(fd);
        if (local < 0 || local != req.local_port || peerPort(fd) != req.remote_port)
            return true;
        found = fd;
        return false;
    });
    return found;
}

// The HTTP library listens with a backlog of 5, fixed when it was built: a burst of clients
// (the benchmark's 50 jobs at once) then loses connection attempts and waits a second for the
// kernel's retry. Listening again on the bound socket only raises the backlog.
void widenBacklog(int port)
{
    forEachDescriptor([&](int fd) {
        int listening = 0;
        socklen_t length = sizeof listening;
        if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) == 0 && listening
            && localPort(fd) == port)
            ::listen(fd, SOMAXCONN);
        return true;
    });
}

// So that threads waiting on idle keep-alive connections return at once when the service
// stops.
void shutdownConnections(const std::vector<int>& ports)
{
    forEachDescriptor([&](int fd) {
        const int local = localPort(fd);
        sockaddr_storage peer {};
        socklen_t length = sizeof peer;
        if (local < 0 || getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0)
            return true;
        for (int p : ports) {
            if (p == local)
                ::shutdown(fd, SHUT_RDWR);
        }
        return true;
    });
}
