// A whole class B through the real window, offscreen: 65,536 loopback addresses of which 4,096
// are imitated devices and the rest refuse. Reports the wall time, the longest event-loop stall,
// the peak RSS and whether every device was listed.
//
// The window always probes port 443, so the devices listen there: run as root.

#include <sys/resource.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QTimer>
#include <cstdio>
#include <set>

#include "scan/scan.h"
#include "ui/device_model.h"
#include "ui/main_window.h"
#include "ui/mform.h"

int main(int argc, char* argv[]) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);

    const QString expression = QStringLiteral("127.2.0-255.0-255");
    // The devices run in a process of their own, so that the figures are the window's alone.
    QProcess sim;
    sim.setProcessChannelMode(QProcess::MergedChannels);
    sim.start(QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("devicesim")),
              {QStringLiteral("127.2.0-15.0-255")});  // port 443, as the window uses
    if (!sim.waitForReadyRead(30000) || !sim.readAll().contains("ready")) {
        std::fprintf(stderr, "bench_window_scan: devicesim did not start (port 443 needs root)\n");
        return 1;
    }

    scan::RunState state;
    state.diagnostics = [](std::string_view) {};
    int status = 0;
    {
        ui::MainWindow mainWindow(state);  // the window that ships
        MForm& form = mainWindow.form();
        mainWindow.window().show();

        // The event loop's pulse: a timer that should fire every 5 ms; the longest gap beyond
        // that is the longest time the window could not react.
        QElapsedTimer pulse;
        qint64 longestStall = 0;
        QTimer ticker;
        ticker.setTimerType(Qt::PreciseTimer);
        QObject::connect(&ticker, &QTimer::timeout, [&] {
            if (pulse.isValid())
                longestStall = std::max(longestStall, pulse.restart() - 5);
            else
                pulse.start();
        });

        auto* edit = form.findChild<QLineEdit*>(QStringLiteral("ip_edit"));
        auto* button = form.findChild<QPushButton*>(QStringLiteral("scan_btn"));
        QElapsedTimer wall;
        QTimer::singleShot(100, [&] {
            edit->setText(expression);
            ticker.start(5);
            wall.start();
            button->click();
        });
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, [&] {
            if (wall.isValid() && button->text() == QStringLiteral("Scan")) QApplication::quit();
        });
        poll.start(10);
        QApplication::exec();
        const double seconds = static_cast<double>(wall.elapsed()) / 1000.0;
        scan::shutdown(state);

        const auto* model = form.deviceModel();
        std::set<std::string> listed;
        for (int i = 0; i < model->rowCount(); ++i) listed.insert(model->device(i).ip);
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        const bool all = listed.size() == 4096 && model->rowCount() == 4096;

        std::printf("addresses           65536\n");
        std::printf("devices listed      %d of 4096%s\n", model->rowCount(),
                    all ? "" : "  MISSING");
        std::printf("wall time           %.2f s\n", seconds);
        std::printf("longest stall       %lld ms   (goal < 50 ms)\n",
                    static_cast<long long>(longestStall));
        std::printf("peak RSS            %.1f MB   (goal < 150 MB)\n",
                    static_cast<double>(usage.ru_maxrss) / 1024.0);
        std::printf("status              %s\n", form.process_status().c_str());
        status = all ? 0 : 1;
    }
    sim.terminate();
    sim.waitForFinished();
    return status;
}
