// A plain HTTP/1.1 server on loopback that costs as little as a server can, for timing clients
// against a peer that is never the bound: a PUT's body is dropped by the kernel without a copy
// (MSG_TRUNC), a GET of /body/N is answered with N bytes from memory (a memory file handed to
// sendfile, no copy either), the whole body offered to the kernel in one call, as a fast server
// writes it. The body is random bytes, made once at start.
//   bench_sink --journal FILE [--max-bytes B]
// Prints "port=N" when it listens, then serves until killed.
//   bench_sink --probe PORT --bytes B
// The sink's own rate: the fastest client there can be (a body sent from memory without a copy,
// a body received and dropped by the kernel) uploads B bytes to the sink on PORT and downloads
// B bytes from it; prints "up_mb_s=U down_mb_s=D". A client measured beside it is far from the
// sink's bound when the probe's rate is a multiple of that client's. Every request appends a line
// to the journal:
//   method=PUT path=P bytes=N wall_us=W cpu_us=C
// wall_us runs from the request head's arrival to the body's last byte (a PUT) or to the last
// byte acknowledged by the client's kernel (a GET); cpu_us is this server's own CPU time for it
// (the connection's thread), so bytes / cpu_us is the rate this server could sustain.

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

int g_body = -1; // memory file of the body bytes
uint64_t g_bodySize = 0;
std::mutex g_journalMutex;
FILE* g_journal = nullptr;

double nowUs(clockid_t clock)
{
    timespec t {};
    clock_gettime(clock, &t);
    return double(t.tv_sec) * 1e6 + double(t.tv_nsec) / 1e3;
}

// A memory file of `size` random bytes no compressor can shrink (splitmix64), made fast enough
// for gigabytes; -1 when it cannot be made.
int makeBody(uint64_t size)
{
    const int fd = memfd_create("bench-body", 0);
    if (fd < 0) {
        return -1;
    }
    uint64_t state = uint64_t(nowUs(CLOCK_REALTIME)) ^ 0x9e3779b97f4a7c15ull;
    std::vector<uint64_t> chunk(1 << 17);
    for (uint64_t written = 0; written < size;) {
        for (uint64_t& word : chunk) {
            uint64_t z = (state += 0x9e3779b97f4a7c15ull);
            z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
            z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
            word = z ^ (z >> 31);
        }
        const size_t n = size_t(std::min<uint64_t>(size - written, chunk.size() * 8));
        if (::write(fd, chunk.data(), n) != ssize_t(n)) {
            ::close(fd);
            return -1;
        }
        written += n;
    }
    return fd;
}

bool sendAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= size_t(n);
    }
    return true;
}

// The first `size` bytes of the body, offered to the kernel in one call (and again only for
// what a signal or a full socket buffer left over).
bool sendBody(int fd, uint64_t size)
{
    off_t offset = 0;
    while (uint64_t(offset) < size) {
        const ssize_t n = ::sendfile(fd, g_body, &offset, size_t(size - uint64_t(offset)));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
    }
    return true;
}

void journal(
    const std::string& method, const std::string& path, uint64_t bytes, double wallUs, double cpuUs)
{
    std::lock_guard<std::mutex> lock(g_journalMutex);
    std::fprintf(g_journal, "method=%s path=%s bytes=%llu wall_us=%.0f cpu_us=%.0f\n",
        method.c_str(), path.c_str(), static_cast<unsigned long long>(bytes), wallUs, cpuUs);
    std::fflush(g_journal);
}

// A header's value (case-insensitive name) in head, or empty.
std::string headerValue(const std::string& head, const char* name)
{
    const size_t length = std::strlen(name);
    size_t at = head.find("\r\n");
    while (at != std::string::npos && at + 2 < head.size()) {
        const size_t line = at + 2;
        const size_t end = head.find("\r\n", line);
        if (end == std::string::npos) {
            break;
        }
        if (end - line > length && head[line + length] == ':'
            && strncasecmp(head.data() + line, name, length) == 0) {
            size_t v = line + length + 1;
            while (v < end && head[v] == ' ') {
                ++v;
            }
            return head.substr(v, end - v);
        }
        at = end;
    }
    return {};
}

void serve(int fd)
{
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::vector<char> buffer(1 << 16);
    std::string pending;
    for (;;) {
        // The head: up to the blank line.
        size_t headEnd;
        while ((headEnd = pending.find("\r\n\r\n")) == std::string::npos) {
            const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0 || pending.size() > 65536) {
                ::close(fd);
                return;
            }
            pending.append(buffer.data(), size_t(n));
        }
        const double wall0 = nowUs(CLOCK_MONOTONIC);
        const double cpu0 = nowUs(CLOCK_THREAD_CPUTIME_ID);
        const std::string head = pending.substr(0, headEnd + 2);
        pending.erase(0, headEnd + 4);
        const size_t sp1 = head.find(' ');
        const size_t sp2 = head.find(' ', sp1 + 1);
        if (sp1 == std::string::npos || sp2 == std::string::npos) {
            ::close(fd);
            return;
        }
        const std::string method = head.substr(0, sp1);
        const std::string target = head.substr(sp1 + 1, sp2 - sp1 - 1);
        const std::string path = target.substr(0, target.find('?'));
        const uint64_t length
            = std::strtoull(headerValue(head, "Content-Length").c_str(), nullptr, 10);

        // The request's body, whatever the method: dropped by the kernel, never copied here.
        uint64_t received = std::min<uint64_t>(length, pending.size());
        pending.erase(0, size_t(received));
        while (received < length) {
            const ssize_t n = ::recv(fd, buffer.data(),
                size_t(std::min<uint64_t>(uint64_t(1) << 30, length - received)), MSG_TRUNC);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                ::close(fd);
                return;
            }
            received += uint64_t(n);
        }

        if (method == "GET" && path.rfind("/body/", 0) == 0) {
            const uint64_t size = std::strtoull(path.c_str() + 6, nullptr, 10);
            if (size > g_bodySize) {
                static const char tooLarge[]
                    = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
                sendAll(fd, tooLarge, sizeof tooLarge - 1);
                continue;
            }
            char reply[160];
            const int n = std::snprintf(reply, sizeof reply,
                "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                "Content-Length: %llu\r\n\r\n",
                static_cast<unsigned long long>(size));
            if (!sendAll(fd, reply, size_t(n)) || !sendBody(fd, size)) {
                ::close(fd);
                return;
            }
            // Done when the client's kernel has acknowledged every byte.
            int unsent = 0;
            while (ioctl(fd, SIOCOUTQ, &unsent) == 0 && unsent > 0) {
                usleep(50);
            }
            journal(method, path, size, nowUs(CLOCK_MONOTONIC) - wall0,
                nowUs(CLOCK_THREAD_CPUTIME_ID) - cpu0);
            continue;
        }
        const double wall = nowUs(CLOCK_MONOTONIC) - wall0;
        const double cpu = nowUs(CLOCK_THREAD_CPUTIME_ID) - cpu0;
        static const char ok[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nETag: \"bench\"\r\n\r\n";
        if (!sendAll(fd, ok, sizeof ok - 1)) {
            ::close(fd);
            return;
        }
        journal(method, path, received, wall, cpu);
    }
}

} // namespace

int main(int argc, char** argv)
{
    const char* journalPath = nullptr;
    uint64_t maxBytes = uint64_t(64) << 20;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--journal") == 0) {
            journalPath = argv[i + 1];
        } else if (std::strcmp(argv[i], "--max-bytes") == 0) {
            maxBytes = std::strtoull(argv[i + 1], nullptr, 10);
        }
    }
    if (!journalPath) {
        std::fprintf(stderr, "usage: bench_sink --journal FILE [--max-bytes B]\n");
        return 2;
    }
    g_journal = std::fopen(journalPath, "a");
    if (!g_journal) {
        std::perror(journalPath);
        return 1;
    }
    g_bodySize = maxBytes;
    g_body = makeBody(maxBytes);
    if (g_body < 0) {
        std::perror("bench_sink: the body");
        return 1;
    }

    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || ::listen(listener, 64) != 0
        || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        std::perror("bench_sink");
        return 1;
    }
    std::printf("port=%d\n", ntohs(address.sin_port));
    std::fflush(stdout);
    for (;;) {
        const int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0) {
            if (errno == EINTR) {
                continue;
            }
            std::perror("accept");
            return 1;
        }
        std::thread(serve, fd).detach();
    }
}
