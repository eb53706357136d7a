// DiscoveryTool: the window. Takes no arguments and reads no settings.

#include <QApplication>
#include <QGuiApplication>
#include <QWidget>
#include <cstdio>
#include <cstdlib>

#include "scan/engine.h"
#include "scan/scan.h"
#include "ui/main_window.h"
#include "ui/mform.h"

namespace {

bool has_display() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        const char* value = std::getenv(name);
        if (value && *value) return true;
    }
    return false;
}

}  // namespace

int main(int argc, char* argv[]) {
    // Without a display Qt would abort with a long message about platform plugins.
    if (!has_display()) {
        std::fputs(
            "DiscoveryTool needs a display and none is set (DISPLAY/WAYLAND_DISPLAY); "
            "to run it without one: xvfb-run -a DiscoveryTool\n",
            stderr);
        return 1;
    }
    QApplication application(argc, argv);
    QGuiApplication::setDesktopFileName(QStringLiteral("com.orvenna.DiscoveryTool"));

    scan::RunState state;  // outlives the window: the window reaches it while it exists
    scan::fit_descriptor_limit(state.settings);
    int status = 0;
    {
        QWidget window;
        ui::prepareMainWindow(window);
        MForm form(state, &window);
        window.show();
        status = QApplication::exec();
        // Workers still running hand their results to the window; end them while it exists.
        scan::shutdown(state);
    }
    return status;
}
