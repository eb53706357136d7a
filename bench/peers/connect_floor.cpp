// The floor under a refused address: the kernel's cost of a non-blocking connect that is
// refused, swept over consecutive loopback addresses with a bounded number in flight on one
// epoll loop. No TLS, no coroutines, no allocation per address. Prints one JSON object.
//
//   connect_floor --port PORT [--from 127.1.0.0] [--count 65536] [--in-flight 500]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

double now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

}  // namespace

int main(int argc, char** argv) {
    long port = 0;
    std::string from = "127.1.0.0";
    long count = 65536;
    long in_flight = 500;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--port") {
            port = std::strtol(argv[i + 1], nullptr, 10);
        } else if (flag == "--from") {
            from = argv[i + 1];
        } else if (flag == "--count") {
            count = std::strtol(argv[i + 1], nullptr, 10);
        } else if (flag == "--in-flight") {
            in_flight = std::strtol(argv[i + 1], nullptr, 10);
        }
    }
    in_addr first{};
    if (port < 1 || port > 65535 || inet_pton(AF_INET, from.c_str(), &first) != 1 ||
        (ntohl(first.s_addr) >> 24) != 127) {
        std::fprintf(stderr,
                     "usage: connect_floor --port PORT [--from 127.x.y.z] [--count N] "
                     "[--in-flight N]\n");
        return 2;
    }
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);

    const int epoll = epoll_create1(EPOLL_CLOEXEC);
    const double start = now();
    long started = 0;
    long open = 0;
    long refused = 0;
    long other = 0;
    const std::uint32_t base = ntohl(first.s_addr);
    const auto finish = [&](int fd, int error) {
        (error == ECONNREFUSED ? refused : other) += 1;
        close(fd);
    };
    epoll_event events[512];
    while (started < count || open > 0) {
        while (started < count && open < in_flight) {
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (fd < 0) {
                std::perror("socket");
                return 1;
            }
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(static_cast<std::uint16_t>(port));
            to.sin_addr.s_addr = htonl(base + static_cast<std::uint32_t>(started));
            ++started;
            if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
                finish(fd, 0);
            } else if (errno != EINPROGRESS) {
                finish(fd, errno);
            } else {
                epoll_event wanted{};
                wanted.events = EPOLLOUT;
                wanted.data.fd = fd;
                epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &wanted);
                ++open;
            }
        }
        if (open == 0) continue;
        const int n = epoll_wait(epoll, events, 512, -1);
        for (int i = 0; i < n; ++i) {
            int error = 0;
            socklen_t length = sizeof error;
            getsockopt(events[i].data.fd, SOL_SOCKET, SO_ERROR, &error, &length);
            finish(events[i].data.fd, error);
            --open;
        }
    }
    const double wall = now() - start;
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
    std::printf(
        "{\"addresses\": %ld, \"refused\": %ld, \"other\": %ld, \"wall_s\": %.4f, "
        "\"cpu_s\": %.4f}\n",
        count, refused, other, wall, cpu);
    return 0;
}
