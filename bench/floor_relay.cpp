// The floor: the least a relay with a traffic log can do per byte on this
// machine, as a product slot of the benchmark kit. One thread, one client,
// no framework: it connects to the proxy, asks for the tunnel, drops the
// answer (like `quorvel-relay --stdio`, so the kit runs it with no preamble)
// and relays both ways. With --log FILE each chunk, once sent, goes to the
// file in one pwritev (a "CLIENT> "/"SERVER> " prefix, the chunk, a line end),
// in line on the same thread: what the kernel's three copies cost (socket to
// user, user to socket, user to page cache) with no hand-off at all.
// With --splice the bytes never enter user space: splice() from the socket
// into a pipe, tee() into a second pipe for the log, splice() on into the
// other socket and from the second pipe into the file.
//
//   floor-relay --listen PORT --proxy 127.0.0.1:PORT --to HOST:PORT [--log FILE] [--splice]
//
// Loopback only: a proxy elsewhere is refused. Not a product: no time-outs,
// no recovery; any failure ends the run with a message.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr size_t ChunkBytes = 1 << 20;

[[noreturn]] void die(const char *what)
{
    std::fprintf(stderr, "floor-relay: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

[[noreturn]] void usage(const char *why)
{
    std::fprintf(stderr,
                 "floor-relay: %s\nusage: floor-relay --listen PORT --proxy 127.0.0.1:PORT --to HOST:PORT "
                 "[--log FILE] [--splice]\n",
                 why);
    std::exit(2);
}

sockaddr_in loopbackAddress(std::string_view hostPort)
{
    const size_t colon = hostPort.rfind(':');
    if (colon == std::string_view::npos)
        usage("the proxy is HOST:PORT");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    const std::string host(hostPort.substr(0, colon));
    if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1 || (ntohl(addr.sin_addr.s_addr) >> 24) != 127)
        usage("the proxy must be a 127.x.x.x address");
    addr.sin_port = htons(static_cast<uint16_t>(std::atoi(std::string(hostPort.substr(colon + 1)).c_str())));
    return addr;
}

void setNonBlocking(int fd)
{
    if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) < 0)
        die("fcntl");
}

// One direction of the relay: from `from` to `to`, each chunk logged with `prefix`.
struct Direction {
    int from = -1;
    int to = -1;
    const char *prefix = "";
    bool ended = false; // end of stream read and passed on
    // Plain: the chunk in user space, what of it has been sent.
    std::vector<char> buffer;
    size_t length = 0;
    size_t sent = 0;
    // Splice: the chunk in a pipe (and its copy for the log in a second one).
    std::array<int, 2> pipe{-1, -1};
    std::array<int, 2> logPipe{-1, -1};
    size_t inPipe = 0;
    // The chunk read last, whole: its entry, once it has all been sent.
    size_t chunk = 0;

    bool pending() const { return length > sent || inPipe > 0; }
};

class Floor {
public:
    Floor(int logFd, bool splice) : m_log(logFd), m_splice(splice) {}

    void relay(int client, int proxy)
    {
        m_dirs[0].from = client, m_dirs[0].to = proxy, m_dirs[0].prefix = "CLIENT> ";
        m_dirs[1].from = proxy, m_dirs[1].to = client, m_dirs[1].prefix = "SERVER> ";
        for (Direction &d : m_dirs) {
            if (m_splice) {
                if (pipe2(d.pipe.data(), O_NONBLOCK) < 0 || pipe2(d.logPipe.data(), O_NONBLOCK) < 0)
                    die("pipe2");
                fcntl(d.pipe[1], F_SETPIPE_SZ, static_cast<int>(ChunkBytes));
                fcntl(d.logPipe[1], F_SETPIPE_SZ, static_cast<int>(ChunkBytes));
            } else {
                d.buffer.resize(ChunkBytes);
            }
        }
        while (!m_dirs[0].ended || !m_dirs[1].ended) {
            std::array<pollfd, 2> fds{pollfd{client, 0, 0}, pollfd{proxy, 0, 0}};
            for (int i = 0; i < 2; ++i) {
                Direction &d = m_dirs[i];
                if (d.ended)
                    continue;
                if (d.pending())
                    fds[1 - i].events |= POLLOUT;
                else
                    fds[i].events |= POLLIN;
            }
            if (poll(fds.data(), fds.size(), -1) < 0)
                die("poll");
            for (int i = 0; i < 2; ++i) {
                Direction &d = m_dirs[i];
                if (d.ended)
                    continue;
                if (!d.pending() && fds[i].revents)
                    readChunk(d);
                if (d.pending())
                    sendChunk(d);
            }
        }
    }

private:
    void readChunk(Direction &d)
    {
        ssize_t n;
        if (m_splice) {
            n = splice(d.from, nullptr, d.pipe[1], nullptr, ChunkBytes, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        } else {
            n = read(d.from, d.buffer.data(), d.buffer.size());
        }
        if (n < 0 && errno == EAGAIN)
            return;
        if (n < 0)
            die("read");
        if (n == 0) {
            shutdown(d.to, SHUT_WR);
            d.ended = true;
            return;
        }
        d.chunk = static_cast<size_t>(n);
        if (m_splice) {
            d.inPipe = static_cast<size_t>(n);
            if (m_log >= 0 && tee(d.pipe[0], d.logPipe[1], d.inPipe, 0) != n)
                die("tee");
        } else {
            d.length = static_cast<size_t>(n);
            d.sent = 0;
        }
    }

    void sendChunk(Direction &d)
    {
        while (d.pending()) {
            ssize_t n;
            if (m_splice) {
                n = splice(d.pipe[0], nullptr, d.to, nullptr, d.inPipe, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
            } else {
                n = send(d.to, d.buffer.data() + d.sent, d.length - d.sent, MSG_NOSIGNAL);
            }
            if (n < 0 && errno == EAGAIN)
                return;
            if (n < 0)
                die("send");
            if (m_splice)
                d.inPipe -= static_cast<size_t>(n);
            else
                d.sent += static_cast<size_t>(n);
        }
        if (m_log >= 0)
            logChunk(d, d.chunk);
    }

    // The chunk has left: its entry follows it.
    void logChunk(Direction &d, size_t chunk)
    {
        static constexpr char lineEnd[] = "\n";
        const size_t prefixLength = std::strlen(d.prefix);
        if (!m_splice) {
            std::array<iovec, 3> parts{iovec{const_cast<char *>(d.prefix), prefixLength},
                                       iovec{d.buffer.data(), chunk}, iovec{const_cast<char *>(lineEnd), 1}};
            if (pwritev(m_log, parts.data(), parts.size(), m_offset) != static_cast<ssize_t>(prefixLength + chunk + 1))
                die("pwritev");
            m_offset += static_cast<off_t>(prefixLength + chunk + 1);
            return;
        }
        if (pwrite(m_log, d.prefix, prefixLength, m_offset) != static_cast<ssize_t>(prefixLength))
            die("pwrite");
        m_offset += static_cast<off_t>(prefixLength);
        for (size_t left = chunk; left > 0;) {
            const ssize_t n = splice(d.logPipe[0], nullptr, m_log, &m_offset, left, 0);
            if (n <= 0)
                die("splice into the log");
            left -= static_cast<size_t>(n);
        }
        if (pwrite(m_log, lineEnd, 1, m_offset) != 1)
            die("pwrite");
        m_offset += 1;
    }

    int m_log;
    bool m_splice;
    off_t m_offset = 0;
    std::array<Direction, 2> m_dirs;
};

} // namespace

int main(int argc, char **argv)
{
    int listenPort = -1;
    std::string proxy, to, logPath;
    bool splice = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        auto value = [&] {
            if (i + 1 >= argc)
                usage("an option lacks its value");
            return std::string(argv[++i]);
        };
        if (arg == "--listen")
            listenPort = std::atoi(value().c_str());
        else if (arg == "--proxy")
            proxy = value();
        else if (arg == "--to")
            to = value();
        else if (arg == "--log")
            logPath = value();
        else if (arg == "--splice")
            splice = true;
        else
            usage("unknown option");
    }
    if (listenPort <= 0 || proxy.empty() || to.empty() || to.find_first_of("\r\n") != std::string::npos)
        usage("--listen, --proxy and --to are needed");
    const sockaddr_in proxyAddr = loopbackAddress(proxy);

    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in here{};
    here.sin_family = AF_INET;
    here.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    here.sin_port = htons(static_cast<uint16_t>(listenPort));
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr *>(&here), sizeof here) < 0 || listen(listener, 1) < 0)
        die("listen");
    const int logFd = logPath.empty() ? -1 : open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (!logPath.empty() && logFd < 0)
        die("the log");

    const int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0)
        die("accept");
    close(listener);
    const int proxyFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (proxyFd < 0 || connect(proxyFd, reinterpret_cast<const sockaddr *>(&proxyAddr), sizeof proxyAddr) < 0)
        die("connect to the proxy");
    for (int fd : {client, proxyFd})
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    const std::string request = "CONNECT " + to + " HTTP/1.0\r\n\r\n";
    if (write(proxyFd, request.data(), request.size()) != static_cast<ssize_t>(request.size()))
        die("the request");
    // The answer, a byte at a time so that nothing after its empty line is taken.
    std::string answer;
    for (char c; answer.size() < 8192 && !answer.ends_with("\r\n\r\n");) {
        if (read(proxyFd, &c, 1) != 1)
            die("the answer");
        answer += c;
    }
    if (!answer.starts_with("HTTP/1.") || answer.find(" 200") != 8)
        usage("the proxy refused the tunnel");
    setNonBlocking(client);
    setNonBlocking(proxyFd);
    Floor(logFd, splice).relay(client, proxyFd);
    return 0;
}
