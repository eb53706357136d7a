#pragma once

// The command line (orvenna-discover) run by a test through the shell, under limits the command
// names (prlimit). POSIX only.

#include <fcntl.h>
#include <sys/resource.h>

#include <cstdio>
#include <string>

namespace scan_test {

// Runs command in a shell, its standard output into data_file: returns what it wrote to standard
// error, then "exit=" with the status the shell saw (128 + N for signal N). The descriptors of
// this process (a simulator's sockets among them) are not handed down, so that a limit on
// descriptors is the program's own.
inline std::string run_shell(const std::string& command, const std::string& data_file) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    const int last = limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > 65536
                         ? 65536
                         : static_cast<int>(limit.rlim_cur);
    for (int fd = 3; fd < last; ++fd) {
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
    FILE* pipe = ::popen((command + " 2>&1 >" + data_file + "; echo exit=$?").c_str(), "r");
    if (pipe == nullptr) return "";
    std::string out;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    ::pclose(pipe);
    return out;
}

inline std::string file_text(const std::string& name) {
    std::string text;
    if (FILE* file = std::fopen(name.c_str(), "r")) {
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
        std::fclose(file);
    }
    return text;
}

}  // namespace scan_test
