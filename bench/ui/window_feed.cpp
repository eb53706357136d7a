// The real window as it looks in the middle of a run, for the README's screenshot: rows and
// progress come from this test feed instead of a scan, and nothing is sent anywhere.
//
//   window_feed [--seconds N]   prints "ready" once the window is up; quits after N s (30)

#include <QApplication>
#include <QHeaderView>
#include <QLineEdit>
#include <QTimer>
#include <QTreeView>
#include <QWidget>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "scan/scan.h"
#include "ui/main_window.h"
#include "ui/mform.h"

int main(int argc, char* argv[]) {
    int seconds = 30;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) seconds = std::atoi(argv[++i]);
    }
    QApplication app(argc, argv);
    scan::RunState state;
    // The picture shows no network of the machine it is taken on: the entry offers none.
    ui::MainWindow mainWindow(state, [] { return std::vector<netif::Interface>{}; });
    QWidget& window = mainWindow.window();
    MForm& form = mainWindow.form();

    // As if the user had typed an expression and pressed Scan: the entry in black with the hint,
    // the caption "Stop", answers arriving while the probes go on.
    auto* edit = form.findChild<QLineEdit*>(QStringLiteral("ip_edit"));
    auto* tree = form.findChild<QTreeView*>(QStringLiteral("tree"));
    window.show();
    // Without a window manager the window may never be activated and get focus events, so the
    // feed calls the entry's focus handlers itself.
    form.IPEditFocusIn();
    edit->setText(QStringLiteral("192.168.1.1-254"));
    form.IPEditFocusOut();
    form.set_scan_btn_text("Stop");
    form.append_rows({
        {"192.168.1.12", "ORV-Cam 210", "2.4.1.7", "3C:5A:37:10:2F:01"},
        {"192.168.1.31", "ORV-NVR 16", "1.9.0.12", "3C:5A:37:10:4A:9C"},
        {"192.168.1.5", "ORV-Door 3", "3.0.2.1", "3C:5A:37:11:02:E4"},
        {"192.168.1.47", "ORV-Cam 410 Pro", "2.4.1.7", "3C:5A:37:12:88:10"},
        {"192.168.1.23", "ORV-Sensor T", "1.2.0.40", "3C:5A:37:13:5D:77"},
        {"192.168.1.60", "ORV-Cam 210", "2.3.9.2", "3C:5A:37:10:2F:3B"},
        {"192.168.1.88", "ORV-Hub", "4.1.0.3", "3C:5A:37:14:00:0A"},
        {"192.168.1.74", "ORV-Cam 410 Pro", "2.4.1.7", "3C:5A:37:12:90:C2"},
        {"192.168.1.91", "ORV-Door 3", "3.0.2.1", "3C:5A:37:11:07:5F"},
    });
    form.change_schedule(95, 254);
    tree->setCurrentIndex(tree->model()->index(2, 0));

    QTimer::singleShot(300, [] {
        std::puts("ready");
        std::fflush(stdout);
    });
    QTimer::singleShot(seconds * 1000, &app, &QApplication::quit);
    const int status = QApplication::exec();
    scan::shutdown(state);
    return status;
}
