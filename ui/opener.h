#pragma once

// Opening a device's web interface in the desktop's web browser, and learning whether it opened.
// GUI thread only.

#include <QString>
#include <QStringList>
#include <QUrl>
#include <functional>

namespace ui {

// Opens url and calls done once, later, with whether it opened. It never waits: done comes
// from the event loop.
using UrlOpener = std::function<void(const QUrl& url, std::function<void(bool opened)> done)>;

// An opener that runs program with arguments and the URL (the desktop's opener: xdg-open) and
// takes its exit as the answer: opened only when it ran and exited with status 0; not when it
// could not be started, crashed, was killed or exited with another status. The program's output
// goes where the window's own goes, and it reads nothing. A program still running when the
// window closes is left to finish: it may be waiting for the browser it started.
UrlOpener processUrlOpener(const QString& program, const QStringList& arguments = {});

// An opener that hands the URL to the Windows shell (ShellExecuteW "open": the default browser)
// and takes the shell's answer: opened when it accepted the URL. The answer comes from the event
// loop, after the call. Windows only.
UrlOpener shellUrlOpener();

// The window's own: processUrlOpener("xdg-open") on Linux, shellUrlOpener() on Windows.
UrlOpener desktopUrlOpener();

}  // namespace ui
