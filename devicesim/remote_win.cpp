// The simulator of the Windows build's tests: the same Simulator, served by the Linux devicesim
// program that the tests run beside (they run under Wine, on the Linux machine that built them).
// start() writes the options as a scenario file and starts the program through the script
// devicesim/remote-run (Wine starts a Linux program as it starts a Windows one, but
// gives it neither a process handle nor pipes); the two sides talk through files of a folder in
// /tmp, which Wine shows as Z:\tmp. stop() asks the script to end the program and waits for it.
// A test program that dies leaves nothing for long: a thread of the Simulator rewrites a file
// every second, and the script ends the program when that file is 30 s old. The port is the one
// given, or with port 0 the one that the program chose, read from its ready line.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "devicesim/sim.h"

#ifndef ODT_DEVICESIM
#error \
    "ODT_DEVICESIM and ODT_DEVICESIM_REMOTE: the Linux devicesim and remote-run (devicesim/CMakeLists.txt)"
#endif

namespace devicesim {

namespace {

std::string read_all(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

bool exists(const std::string& path) {
    return ::GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace

struct Simulator::Impl {
    Options options;
    std::string folder;  // /tmp/..., seen from Windows as Z:\tmp\...
    bool started = false;
    std::size_t devices = 0;

    // The beat that tells remote-run this program still runs: FOLDER/alive rewritten every
    // second from the start until the program has ended.
    std::thread heart;
    std::mutex mutex;
    std::condition_variable wake;
    bool beating = false;

    void start_beating() {
        beat();
        beating = true;
        heart = std::thread([this] {
            std::unique_lock lock(mutex);
            while (!wake.wait_for(lock, std::chrono::seconds(1), [this] { return !beating; })) {
                beat();
            }
        });
    }
    void stop_beating() {
        if (!heart.joinable()) return;
        {
            std::lock_guard lock(mutex);
            beating = false;
        }
        wake.notify_all();
        heart.join();
    }
    void beat() const { std::ofstream(windows_path("alive")).put('\n'); }

    std::string windows_path(const std::string& name) const {
        std::string path = "Z:" + folder + "/" + name;
        for (char& c : path) {
            if (c == '/') c = '\\';
        }
        return path;
    }
};

Simulator::Simulator(Options options) : impl_(std::make_unique<Impl>()) {
    impl_->options = std::move(options);
}

Simulator::~Simulator() {
    stop();
    impl_->stop_beating();
}

std::string Simulator::start() {
    static std::atomic<unsigned> count{0};
    Impl& s = *impl_;
    s.folder = "/tmp/odt-devicesim-" + std::to_string(::GetCurrentProcessId()) + "-" +
               std::to_string(::GetTickCount64()) + "-" + std::to_string(++count);
    if (!::CreateDirectoryA(s.windows_path("").c_str(), nullptr)) {
        return "devicesim: cannot make " + s.folder;
    }
    {
        std::ofstream scenario(s.windows_path("scenario.json"), std::ios::binary);
        scenario << scenario_text(s.options);
        if (!scenario) return "devicesim: cannot write the scenario in " + s.folder;
    }
    s.start_beating();
    std::string command = "/bin/bash " ODT_DEVICESIM_REMOTE " " + s.folder + " " ODT_DEVICESIM;
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!::CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                          &startup, &process)) {
        return "devicesim: cannot start " + command;
    }
    // A Linux program comes without handles; a Windows one (there is none here) would not.
    if (process.hProcess != nullptr) ::CloseHandle(process.hProcess);
    if (process.hThread != nullptr) ::CloseHandle(process.hThread);

    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    const std::string log = s.windows_path("log");
    while (std::chrono::steady_clock::now() < give_up) {
        const std::string text = read_all(log);
        // "devicesim: ready, N devices on port P\n"
        const auto at = text.find("devicesim: ready, ");
        const auto on_port = text.find(" on port ", at);
        if (at != std::string::npos && on_port != std::string::npos &&
            text.find('\n', on_port) != std::string::npos) {
            s.devices = std::stoul(text.substr(at + 18));
            s.options.port = static_cast<std::uint16_t>(std::stoul(text.substr(on_port + 9)));
            s.started = true;
            return "";
        }
        if (exists(s.windows_path("exited"))) {
            return text.empty() ? "devicesim: it ended before it was ready" : text;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::ofstream(s.windows_path("stop")).put('\n');
    return "devicesim: not ready after 120 s (" + s.folder + ")";
}

void Simulator::stop() {
    Impl& s = *impl_;
    if (!s.started) return;
    s.started = false;
    std::ofstream(s.windows_path("stop")).put('\n');
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!exists(s.windows_path("exited")) && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    s.stop_beating();
    for (const char* name : {"scenario.json", "log", "stop", "exited", "alive"}) {
        ::DeleteFileA(s.windows_path(name).c_str());
    }
    ::RemoveDirectoryA(s.windows_path("").c_str());
}

std::size_t Simulator::devices() const { return impl_->devices; }

std::uint16_t Simulator::port() const { return impl_->options.port; }

}  // namespace devicesim
