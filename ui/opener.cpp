#include "ui/opener.h"

#include <QProcess>
#include <QTimer>
#include <memory>

#ifdef _WIN32
#include <windows.h>
// (after windows.h, whose types it uses)
#include <shellapi.h>
#endif

namespace ui {

UrlOpener processUrlOpener(const QString& program, const QStringList& arguments) {
    return [program, arguments](const QUrl& url, std::function<void(bool)> done) {
        // No parent: closing the window must not kill an opener that waits for its browser
        // (xdg-open does, for a browser that it starts itself). It deletes itself once done.
        auto* process = new QProcess;
        process->setProgram(program);
        process->setArguments(arguments + QStringList{url.toString(QUrl::FullyEncoded)});
        // Inherited, not piped: a browser it starts may outlive the window and its pipes.
        process->setProcessChannelMode(QProcess::ForwardedChannels);
        process->setStandardInputFile(QProcess::nullDevice());
        auto answer = std::make_shared<std::function<void(bool)>>(std::move(done));
        auto finish = [process, answer](bool opened) {
            if (!*answer) return;  // answered already (a crash reports twice)
            const auto call = std::move(*answer);
            *answer = nullptr;
            process->deleteLater();
            call(opened);
        };
        QObject::connect(process, &QProcess::finished, process,
                         [finish](int code, QProcess::ExitStatus status) {
                             finish(status == QProcess::NormalExit && code == 0);
                         });
        QObject::connect(process, &QProcess::errorOccurred, process,
                         [process, finish](QProcess::ProcessError error) {
                             // A crash is followed by finished; a failed start is not. On
                             // Windows a failed start is reported within start() itself: the
                             // answer still comes from the event loop.
                             if (error == QProcess::FailedToStart)
                                 QMetaObject::invokeMethod(
                                     process, [finish] { finish(false); }, Qt::QueuedConnection);
                         });
        process->start();
    };
}

#ifdef _WIN32
UrlOpener shellUrlOpener() {
    return [](const QUrl& url, std::function<void(bool)> done) {
        const std::wstring target = url.toString(QUrl::FullyEncoded).toStdWString();
        // Above 32 when the shell started something for the URL; an error code otherwise (no
        // program for https, access denied, ...).
        const auto result = reinterpret_cast<INT_PTR>(
            ShellExecuteW(nullptr, L"open", target.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
        const bool opened = result > 32;
        QTimer::singleShot(0, [done = std::move(done), opened] { done(opened); });
    };
}

UrlOpener desktopUrlOpener() { return shellUrlOpener(); }
#else
UrlOpener desktopUrlOpener() { return processUrlOpener(QStringLiteral("xdg-open")); }
#endif

}  // namespace ui
