// How long the window takes to write the handover report of a large scan, and how long the
// event loop waits meanwhile: a scan of 65,536 addresses that found 2,000 devices (or --rows N),
// marked against a first scan of the same addresses, written through MForm::exportReport as
// Ctrl+P writes it (a page per slice of the event loop).
//
//   report_bench [--rows N] [--products N] [--out FILE]   (2,000 devices of 15 products)

#include <time.h>

#include <QApplication>
#include <QBuffer>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "scan/scan.h"
#include "ui/main_window.h"
#include "ui/mform.h"

namespace {

qint64 threadCpuNs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::vector<probe::DeviceRow> devices(std::size_t count, std::size_t products, bool second) {
    static const char* const versions[] = {"2.10.0", "2.4.1", "2.4.0", "1.9"};
    std::vector<probe::DeviceRow> rows;
    for (std::size_t i = 0; i < count; ++i) {
        char mac[18];
        std::snprintf(mac, sizeof mac, "02:00:00:00:%02zx:%02zx", (i >> 8) & 0xff, i & 0xff);
        std::string version = versions[(i / 7) % 4];
        if (second && i % 10 == 3) version = "2.11.0";  // a tenth changed
        rows.push_back({"10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1),
                        "W" + std::string(1, static_cast<char>('A' + i % products % 5)) + " Pump " +
                            std::to_string(i % products / 5),
                        version, mac});
    }
    return rows;
}

}  // namespace

int main(int argc, char** argv) {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    std::size_t rows = 2000, products = 15;
    QString out =
        QStringLiteral("/tmp/odt-report-bench-%1.pdf").arg(QCoreApplication::applicationPid());
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--rows") == 0 && i + 1 < argc)
            rows = std::strtoull(argv[++i], nullptr, 10);
        else if (std::strcmp(argv[i], "--products") == 0 && i + 1 < argc)
            products = std::max<std::size_t>(1, std::strtoull(argv[++i], nullptr, 10));
        else if (std::strcmp(argv[i], "--out") == 0 && i + 1 < argc)
            out = QString::fromLocal8Bit(argv[++i]);
    }
    QApplication app(argc, argv);
    scan::RunState state;
    ui::MainWindow window(state, [] { return std::vector<netif::Interface>{}; });
    window.window().show();
    MForm& form = window.form();
    form.setScanToggle([] {});
    form.findChild<QLineEdit*>(QStringLiteral("ip_edit"))->setText(QStringLiteral("10.0.0.0/16"));

    for (int c = 0; c < 256; ++c)
        for (int d = 0; d < 256; ++d)
            state.IPlistNoRepeat.push_back("10.0." + std::to_string(c) + "." + std::to_string(d));
    for (const bool second : {false, true}) {
        form.run_started();
        form.IPlistClear();
        form.append_rows(devices(rows, products, second));
        form.change_schedule(state.IPlistNoRepeat.size(), state.IPlistNoRepeat.size());
        form.run_ended(true);
    }
    app.processEvents();

    QElapsedTimer snapshot;
    snapshot.start();
    const ui::Report report = form.report();
    const double snapshotMs = static_cast<double>(snapshot.nsecsElapsed()) / 1e6;
    QBuffer scratch;
    scratch.open(QIODevice::WriteOnly);
    QElapsedTimer layout;
    layout.start();
    const ui::ReportWriter writer(report, &scratch, false);
    const double layoutMs = static_cast<double>(layout.nsecsElapsed()) / 1e6;

    // The longest turn of the event loop while the report is written, from a 1 ms timer.
    qint64 longestGapNs = 0, lastTick = 0, longestCpuNs = 0, lastCpu = 0;
    QElapsedTimer clock;
    QTimer ticker;
    ticker.setInterval(1);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed(), cpu = threadCpuNs();
        if (now - lastTick > longestGapNs) {
            longestGapNs = now - lastTick;
            longestCpuNs = cpu - lastCpu;
        }
        lastTick = now;
        lastCpu = cpu;
    });
    form.setReportPathChooser([out] { return out; });
    QFile::remove(out);
    clock.start();
    const qint64 cpuStart = threadCpuNs();
    lastCpu = cpuStart;  // the turn that takes the snapshot and lays the pages out counts too
    ticker.start();
    QTimer::singleShot(0, &form, [&form] { form.exportReport(); });
    while (!QFileInfo::exists(out) || form.writingReport())
        app.processEvents(QEventLoop::WaitForMoreEvents);
    const double totalMs = static_cast<double>(clock.nsecsElapsed()) / 1e6;
    const double cpuMs = static_cast<double>(threadCpuNs() - cpuStart) / 1e6;
    ticker.stop();

    std::printf("report of %zu devices (%zu addresses, marked): %s\n", report.rows.size(),
                state.IPlistNoRepeat.size(), qPrintable(out));
    std::printf("  snapshot (MForm::report): %.1f ms; the writer made (sorted, chart): %.1f ms\n",
                snapshotMs, layoutMs);
    std::printf("  written in %.0f ms wall clock, %.0f ms CPU of the GUI thread; %lld bytes\n",
                totalMs, cpuMs, static_cast<long long>(QFileInfo(out).size()));
    std::printf("  longest event-loop turn: %.1f ms wall clock (%.1f ms CPU)\n",
                static_cast<double>(longestGapNs) / 1e6, static_cast<double>(longestCpuNs) / 1e6);
    return 0;
}
