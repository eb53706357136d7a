// How the window copes with a run that finds 65,536 devices: time until every row is on screen,
// the longest stall of the event loop while they arrive, each column's sort, and peak memory.
//
// Rows travel the way a run hands them over: a producer thread appends each finished probe to a
// mutex-guarded queue and posts one wake-up when the queue turns non-empty; the GUI thread takes
// the whole batch at once and applies it with MForm::append_rows and MForm::change_schedule.
//
//   ui_bench [--paced ROWS_PER_SECOND]     (default: the producer runs flat out)
//   ui_bench --long-names                  100 devices, each with a name of 1 MiB
//   ui_bench [--rows N] [--marks]          N rows (65,536); with --marks the rows come as a
//                                          second run, after a first of the same addresses that
//                                          ended, and are marked against it when the run ends

#include <sys/resource.h>
#include <time.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QScrollBar>
#include <QTimer>
#include <QTreeView>
#include <QWidget>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "iprule/iprule.h"
#include "scan/scan.h"
#include "ui/device_model.h"
#include "ui/main_window.h"
#include "ui/mform.h"

namespace {

constexpr std::size_t kTotal = 65536;
// --long-names: this many rows, each with a product name of kLongName bytes.
constexpr std::size_t kLongRows = 100;
constexpr std::size_t kLongName = 1 << 20;
std::size_t g_total = kTotal;
bool g_long = false;
bool g_marks = false;

long peakRssKib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

qint64 threadCpuNs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

long currentRssKib() {
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return resident * 4;
}

// Rows as a scan of 10.0.0-255.0-255 might find them: answers arrive in no address order, and
// versions and names repeat.
probe::DeviceRow makeRow(std::size_t i) {
    const std::size_t host = (i * 40503u) % kTotal;  // a permutation of 0..65535
    static const char* const products[] = {"ORV-Cam 210",  "ORV-NVR 16", "ORV-Door 3",
                                           "ORV-Sensor T", "ORV-Hub",    "ORV-Cam 410 Pro"};
    char mac[18];
    std::snprintf(mac, sizeof mac, "3C:5A:%02X:%02X:%02X:%02X", unsigned((i >> 24) & 0xff),
                  unsigned((i >> 16) & 0xff), unsigned((i >> 8) & 0xff), unsigned(i & 0xff));
    std::string product = products[i % 6];
    if (g_long) product += std::string(kLongName, static_cast<char>('a' + i % 26));
    return {
        "10.0." + std::to_string(host / 256) + "." + std::to_string(host % 256), std::move(product),
        std::to_string(1 + i % 3) + "." + std::to_string(i % 11) + ".0." + std::to_string(i % 200),
        mac};
}

// The hand-off between the producer thread and the GUI thread.
class Feed : public QObject {
  public:
    Feed(MForm& form) : m_form(form) {}

    // Producer thread.
    void push(probe::DeviceRow row, std::size_t finished) {
        bool wake = false;
        {
            std::lock_guard lock(m_mutex);
            wake = m_rows.empty();
            m_rows.push_back(std::move(row));
            m_finished = finished;
        }
        if (wake)
            QMetaObject::invokeMethod(
                this, [this] { drain(); }, Qt::QueuedConnection);
    }

    std::size_t batches = 0;
    std::size_t largestBatch = 0;
    qint64 lastAppendNs = 0;
    qint64 longestDrainNs = 0;

  private:
    void drain() {
        std::vector<probe::DeviceRow> rows;
        std::size_t finished = 0;
        {
            std::lock_guard lock(m_mutex);
            rows.swap(m_rows);
            finished = m_finished;
        }
        ++batches;
        const qint64 drainStart = clock.nsecsElapsed();
        largestBatch = std::max(largestBatch, rows.size());
        m_form.append_rows(std::move(rows));
        m_form.change_schedule(finished, g_total);
        lastAppendNs = clock.nsecsElapsed();
        longestDrainNs = std::max(longestDrainNs, lastAppendNs - drainStart);
    }

    MForm& m_form;
    std::mutex m_mutex;
    std::vector<probe::DeviceRow> m_rows;
    std::size_t m_finished = 0;

  public:
    QElapsedTimer clock;
};

// Remembers when the table's viewport was last painted.
class PaintWatch : public QObject {
  public:
    PaintWatch(QElapsedTimer& clock) : m_clock(clock) {}
    qint64 lastPaintNs = 0;

  protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) lastPaintNs = m_clock.nsecsElapsed();
        return false;
    }

  private:
    QElapsedTimer& m_clock;
};

void settle(int ms) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

}  // namespace

int main(int argc, char* argv[]) {
    double pacedRate = 0.0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--paced") == 0 && i + 1 < argc) pacedRate = std::atof(argv[++i]);
        if (std::strcmp(argv[i], "--long-names") == 0) g_long = true;
        if (std::strcmp(argv[i], "--rows") == 0 && i + 1 < argc)
            g_total = std::clamp<std::size_t>(std::strtoul(argv[++i], nullptr, 10), 1, kTotal);
        if (std::strcmp(argv[i], "--marks") == 0) g_marks = true;
    }
    if (g_long) g_total = kLongRows;
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

    scan::RunState state;
    ui::MainWindow mainWindow(state);  // the window that ships
    MForm& form = mainWindow.form();
    mainWindow.window().show();
    settle(200);
    const long rssBefore = currentRssKib();

    // --marks: a first run of the same addresses has ended. The second (the one measured) finds a
    // tenth of them changed, a tenth new in place of others that are gone.
    const auto secondRow = [](std::size_t i) {
        if (!g_marks) return makeRow(i);
        if (i % 10 == 2) return makeRow(i + kTotal / 2);
        probe::DeviceRow row = makeRow(i);
        if (i % 10 == 1) row.version += ".1";
        return row;
    };
    if (g_marks) {
        // Both runs ask the addresses of both to their end, as runs that finish do.
        std::vector<std::string> asked;
        for (std::size_t i = 0; i < g_total; ++i) {
            asked.push_back(makeRow(i).ip);
            if (i % 10 == 2) asked.push_back(makeRow(i + kTotal / 2).ip);
        }
        state.IPlistNoRepeat = iprule::distinct(asked);
        state.asked.assign(state.IPlistNoRepeat.size(), true);
        form.run_started();
        form.IPlistClear();
        std::vector<probe::DeviceRow> first;
        for (std::size_t i = 0; i < g_total; ++i) first.push_back(makeRow(i));
        form.append_rows(std::move(first));
        form.run_ended(true);
        form.run_started();
        form.IPlistClear();
        settle(100);
    }

    Feed feed(form);
    PaintWatch paints(feed.clock);
    auto* view = form.findChild<QTreeView*>(QStringLiteral("tree"));
    view->viewport()->installEventFilter(&paints);

    // The stall probe: a 1 ms timer; the longest gap between its ticks is the longest time the
    // event loop was busy with something else.
    // Wall-clock gaps include time the thread was preempted, which on a busy machine says more
    // about the machine; the GUI thread's own CPU time between ticks is the work of one turn.
    qint64 lastTick = 0, longestGapNs = 0, lastCpu = 0, longestCpuNs = 0;
    std::size_t rowsAtLongestGap = 0;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    ticker.setInterval(1);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const qint64 now = feed.clock.nsecsElapsed();
        if (now - lastTick > longestGapNs) {
            longestGapNs = now - lastTick;
            rowsAtLongestGap = form.row_count();
        }
        lastTick = now;
        const qint64 cpu = threadCpuNs();
        if (lastCpu != 0) longestCpuNs = std::max(longestCpuNs, cpu - lastCpu);
        lastCpu = cpu;
    });

    feed.clock.start();
    ticker.start();
    std::thread producer([&] {
        const auto start = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < g_total; ++i) {
            if (pacedRate > 0.0) {
                std::this_thread::sleep_until(
                    start + std::chrono::duration<double>(static_cast<double>(i) / pacedRate));
            }
            feed.push(secondRow(i), i + 1);
        }
    });
    while (form.row_count() < g_total || paints.lastPaintNs <= feed.lastAppendNs)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    const qint64 shownNs = paints.lastPaintNs;
    double markMs = 0.0, markCpuMs = 0.0;
    if (g_marks) {
        // The run ends: every row is marked and the gone ones listed, in one turn of the loop.
        QTimer::singleShot(0, [&] {
            QElapsedTimer t;
            t.start();
            const qint64 cpuStart = threadCpuNs();
            form.run_ended(true);
            markMs = t.nsecsElapsed() / 1e6;
            markCpuMs = (threadCpuNs() - cpuStart) / 1e6;
        });
        settle(200);
    }
    ticker.stop();
    producer.join();

    std::printf("rows: %zu in %zu batches (largest %zu)%s\n", form.row_count(), feed.batches,
                feed.largestBatch, pacedRate > 0 ? " paced" : " flat out");
    std::printf("status: %s\n", form.process_status().c_str());
    std::printf("longest drain (append + progress): %.1f ms\n", feed.longestDrainNs / 1e6);
    std::printf("all rows on screen after: %.1f ms\n", shownNs / 1e6);
    std::printf(
        "longest event-loop stall: %.1f ms wall clock (with %zu rows in the table), "
        "%.1f ms of GUI-thread CPU time\n",
        longestGapNs / 1e6, rowsAtLongestGap, longestCpuNs / 1e6);
    if (g_marks)
        std::printf("marking the rows at the run's end: %.1f ms (CPU %.1f ms)\n", markMs,
                    markCpuMs);

    if (g_long) {
        // What a user does next with such rows: repaint, scroll, hover a cut name.
        double worstPaintMs = 0.0, worstTipMs = 0.0;
        for (int i = 0; i < 20; ++i) {
            QElapsedTimer t;
            t.start();
            const qint64 before = feed.clock.nsecsElapsed();
            view->verticalScrollBar()->setValue(i % 2 ? 0 : view->verticalScrollBar()->maximum());
            view->viewport()->update();
            while (paints.lastPaintNs <= before) QCoreApplication::processEvents();
            worstPaintMs = std::max(worstPaintMs, t.nsecsElapsed() / 1e6);
            t.restart();
            const auto tip = view->model()
                                 ->index(i, DeviceTableModel::ProductColumn)
                                 .data(Qt::ToolTipRole)
                                 .toString();
            worstTipMs = std::max(worstTipMs, t.nsecsElapsed() / 1e6);
            if (tip.isEmpty()) std::printf("no tooltip on row %d\n", i);
        }
        std::printf("scroll and repaint, worst of 20: %.1f ms; tooltip text, worst: %.2f ms\n",
                    worstPaintMs, worstTipMs);
        std::printf("RSS before the rows: %.1f MiB, peak RSS: %.1f MiB\n", rssBefore / 1024.0,
                    peakRssKib() / 1024.0);
        scan::shutdown(state);
        return 0;
    }

    static const char* const names[] = {"IP", "Product Name", "Version", "MAC", "Change"};
    const int columns = g_marks ? DeviceTableModel::AllColumns : DeviceTableModel::ColumnCount;
    for (int column = 0; column < columns; ++column) {
        for (bool descending : {false, true}) {
            QElapsedTimer t;
            t.start();
            const qint64 cpuStart = threadCpuNs();
            form.IPlistSortColumn(column, descending);
            const double sortMs = t.nsecsElapsed() / 1e6;
            const double sortCpuMs = (threadCpuNs() - cpuStart) / 1e6;
            // Until the view has laid out and painted the new order.
            const qint64 before = feed.clock.nsecsElapsed();
            view->viewport()->update();
            while (paints.lastPaintNs <= before) QCoreApplication::processEvents();
            std::printf("sort %-12s %-10s %6.1f ms (CPU %5.1f ms), %6.1f ms with the repaint\n",
                        names[column], descending ? "descending" : "ascending", sortMs, sortCpuMs,
                        t.nsecsElapsed() / 1e6);
        }
    }
    std::printf("RSS before the rows: %.1f MiB, peak RSS: %.1f MiB\n", rssBefore / 1024.0,
                peakRssKib() / 1024.0);
    scan::shutdown(state);
    return 0;
}
