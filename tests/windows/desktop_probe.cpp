// A Windows program for the test of scripts/wine-run's display rule: it joins Wine's desktop and
// holds it, or makes a window on it.
//
//   desktop_probe hold SECONDS   joins the desktop, prints "joined" and stays SECONDS seconds
//   desktop_probe window         makes a top-level window (not shown): exit status 0 when it
//                                could, 1 when the desktop has no graphics driver for it
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "hold") == 0) {
        if (GetDesktopWindow() == nullptr) {
            std::puts("no desktop");
            return 1;
        }
        std::puts("joined");
        std::fflush(stdout);
        Sleep(static_cast<DWORD>(std::atoi(argv[2])) * 1000);
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "window") == 0) {
        HWND window =
            CreateWindowExW(0, L"STATIC", L"desktop probe", WS_OVERLAPPEDWINDOW, 0, 0, 200, 100,
                            nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
        if (window == nullptr) {
            std::puts("no window");
            return 1;
        }
        DestroyWindow(window);
        std::puts("window");
        return 0;
    }
    std::fputs("usage: desktop_probe hold SECONDS | window\n", stderr);
    return 2;
}
