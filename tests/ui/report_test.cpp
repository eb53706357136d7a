// The handover report: written by the real window (Ctrl+P, the context menu) and read back with
// poppler's pdftotext, pdffonts and pdftoppm, the programs of the machine the tests run on
// (under Wine, the Linux ones, through host-run).

#include <QAction>
#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QProcess>
#include <QRegularExpression>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QtTest>
#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

#include "scan/scan.h"
#include "ui/device_model.h"
#include "ui/main_window.h"
#include "ui/mform.h"
#include "ui/report.h"

#ifndef ODT_HOST_RUN
#error "ODT_HOST_RUN: tests/ui/host-run"
#endif

namespace {

// A folder that this program and the machine's own programs both see: under Wine, one in /tmp
// (Z:\tmp).
class HostDir {
  public:
    // The counter keeps folders apart when one process makes several in the same tick; on Windows
    // the folder sits under /tmp so the host's programs reach it at its Unix path while this
    // program uses the Z: view of the same place.
    HostDir() {
        static std::atomic<int> count{0};
#ifdef _WIN32
        m_unix = QStringLiteral("/tmp/odt-report-%1-%2-%3")
                     .arg(::GetCurrentProcessId())
                     .arg(::GetTickCount64())
                     .arg(++count);
        m_local = QStringLiteral("Z:") + m_unix;
        QDir().mkpath(m_local);
#else
        // QTemporaryDir makes a unique folder and removes it when destroyed, so here both views
        // are the same path.
        m_dir.emplace(QDir::tempPath() + QStringLiteral("/odt-report-XXXXXX"));
        m_unix = m_local = m_dir->path();
        ++count;
#endif
    }
    // Only the Windows folder is removed by hand; elsewhere the QTemporaryDir member removes its
    // own.
    ~HostDir() {
#ifdef _WIN32
        QDir(m_local).removeRecursively();
#endif
    }
    // local is the path this program opens, unix the path handed to the host's programs; both join
    // folder and name with a slash.
    QString local(const QString& name) const { return m_local + QLatin1Char('/') + name; }
    QString unix(const QString& name) const { return m_unix + QLatin1Char('/') + name; }

  private:
    QString m_local, m_unix;
    // Constructed only off Windows, so it stays empty there.
    std::optional<QTemporaryDir> m_dir;
};

// Runs one of the machine's programs on files of dir; its exit status, -1 if it did not end.
int host(const HostDir& dir, const QStringList& command) {
#ifdef _WIN32
    // Runs are numbered across the whole process, each in its own folder; with the slots run in
    // their declared order, smallTableReadsBack is the first test to call host, so its pdftotext
    // is run 1 and its pdffonts run 2, whose output it reads from run-2/out.
    static int runs = 0;
    const QString run = QStringLiteral("run-%1").arg(++runs);
    QDir().mkpath(dir.local(run));
    // The host-run script gets the run folder and then the command's words, joined by single
    // blanks with no quoting, so no word may contain a blank.
    QByteArray line = "/bin/bash " ODT_HOST_RUN " " + dir.unix(run).toUtf8();
    for (const QString& word : command) line += ' ' + word.toUtf8();
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    // A program that fails to start gives -1, the same as one that never ends.
    if (!::CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                          &startup, &process))
        return -1;
    // A Linux program comes without a process handle, and Wine then leaves in hThread a value
    // that is no handle of that program (0x104 here: closing it closed one of Qt's own, and the
    // program's threads failed at its end). Only a Windows program's handles are closed.
    if (process.hProcess != nullptr) {
        ::CloseHandle(process.hProcess);
        ::CloseHandle(process.hThread);
    }
    // The script leaves the exit status in the run folder's status file; it is polled every 50 ms
    // for up to 120 s, and a file that never appears or cannot be opened gives -1.
    QFile status(dir.local(run + QStringLiteral("/status")));
    QElapsedTimer waited;
    waited.start();
    while (!status.exists() && waited.elapsed() < 120000) QThread::msleep(50);
    if (!status.open(QIODevice::ReadOnly)) return -1;
    return status.readAll().trimmed().toInt();
#else
    // dir is needed only on the Windows path.
    static_cast<void>(dir);
    QProcess process;
    // The first word is the program and the rest its arguments, run directly without a shell.
    process.start(command.front(), command.mid(1));
    if (!process.waitForFinished(120000)) return -1;
    // A crash or kill counts as -1, so only a normal exit reports its code.
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
#endif
}

QString readText(const QString& path) {
    QFile file(path);
    // An unopenable file reads as empty text, which the callers' checks then fail on.
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(file.readAll());
}

// The report's text, page by page (pdftotext keeps the layout's columns).
QStringList pdfPages(const HostDir& dir, const QString& pdf) {
    // The text goes into a .txt beside the PDF; any nonzero status gives no pages.
    if (host(dir, {QStringLiteral("pdftotext"), QStringLiteral("-layout"), dir.unix(pdf),
                   dir.unix(pdf + QStringLiteral(".txt"))}) != 0)
        return {};
    // pdftotext puts a form feed after each page, so splitting on it leaves a blank last piece,
    // removed next.
    QStringList pages = readText(dir.local(pdf + QStringLiteral(".txt"))).split(QLatin1Char('\f'));
    if (!pages.isEmpty() && pages.back().trimmed().isEmpty()) pages.removeLast();
    return pages;
}

std::vector<probe::DeviceRow> fleet(std::size_t count) {
    // Three products, four versions each in shares that the chart must show.
    static const char* const versions[] = {"2.10.0", "2.4.1", "2.4.0", "1.9"};
    std::vector<probe::DeviceRow> rows;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t product = i % 3;
        // Each group of three rows shares a version, and of every ten groups five get 2.10.0,
        // three 2.4.1, one 2.4.0 and one 1.9; i = 15 is in group 5, so 2.4.1.
        const std::size_t version = (i / 3) % 10 < 5   ? 0
                                    : (i / 3) % 10 < 8 ? 1
                                    : (i / 3) % 10 < 9 ? 2
                                                       : 3;
        char mac[18];
        // Two hex bytes of i keep the MACs unique for up to 65536 rows.
        std::snprintf(mac, sizeof mac, "02:00:00:00:%02zx:%02zx", (i >> 8) & 0xff, i & 0xff);
        rows.push_back({"10.0." + std::to_string(i / 250 * 3) + "." + std::to_string(i % 250 + 1),
                        "W" + std::string(1, static_cast<char>('A' + product)) + " Pump",
                        versions[version], mac});
    }
    return rows;
}

}  // namespace

class ReportTest : public QObject {
    Q_OBJECT

  private slots:
    void init();
    void cleanup();

    void firmwareIsCountedNewestFirst();
    void offeredOnlyOnceAScanHasEnded();
    void smallTableReadsBack();
    void largeTableReadsBack();
    void stoppedScanSaysSo();
    void anUnwritableFileIsSaidAndLeavesNothing();
    void nothingIsDrawnPastTheMargins_data();
    void nothingIsDrawnPastTheMargins();

  private:
    // Looks a widget up by object name among the form's descendants and aborts the whole run if it
    // is missing, since every test depends on these names.
    template <typename T>
    T* child(const char* name) {
        auto* widget = m_form->findChild<T*>(QString::fromLatin1(name));
        if (!widget) qFatal("no child %s", name);
        return widget;
    }
    void scanOnce(std::vector<probe::DeviceRow> rows, std::vector<std::string> addresses,
                  bool finished = true);
    // Ctrl+P, the file chosen: true once the window says where the report went.
    bool pressCtrlP(const QString& path, int waitMs = 60000);

    // The form was given this state, so the window, which owns the form, is destroyed before it in
    // both init and cleanup.
    std::unique_ptr<scan::RunState> m_state;
    std::unique_ptr<QWidget> m_window;
    MForm* m_form = nullptr;
    // How many times the path chooser was called, to prove Ctrl+P asked for no file while the
    // report was not offered.
    int m_chosen = 0;
};

void ReportTest::init() {
    // The window, and with it the form, goes before the state the form was given, in case a failed
    // test left both behind.
    m_window.reset();
    m_state.reset();
    m_state = std::make_unique<scan::RunState>();
    m_window = std::make_unique<QWidget>();
    ui::prepareMainWindow(*m_window);
    // Parented to the window, so destroying the window destroys the form.
    m_form = new MForm(*m_state, m_window.get());
    m_form->setScanToggle([] {});
    m_chosen = 0;
    m_window->show();
    // Key clicks reach the window's shortcuts only once it is active.
    QVERIFY(QTest::qWaitForWindowActive(m_window.get()));
}

void ReportTest::cleanup() {
    // The scan's state is shut down first, while the form that uses it still exists.
    scan::shutdown(*m_state);
    m_window.reset();
    m_state.reset();
}

// Acts out a scan's life without any network: address list, targets text, start, rows, asked flags
// and schedule, then the end. With three addresses and finished false, asked becomes true, false,
// false and the schedule reads 1 of 3.
void ReportTest::scanOnce(std::vector<probe::DeviceRow> rows, std::vector<std::string> addresses,
                          bool finished) {
    m_state->IPlistNoRepeat = std::move(addresses);
    // This targets text is what the report prints on its first page.
    child<QLineEdit>("ip_edit")->setText(QStringLiteral("10.0.0-255.0-255; 192.168.1.9,10,100"));
    m_form->run_started();
    m_form->IPlistClear();
    const std::size_t all = m_state->IPlistNoRepeat.size();
    m_form->append_rows(std::move(rows));
    // Every address asked to its end, or the first third of them when the scan was stopped.
    m_state->asked.assign(all, finished);
    for (std::size_t i = 0; i < all / 3; ++i) m_state->asked[i] = true;
    m_form->change_schedule(finished ? all : all / 3, all);
    m_form->run_ended(finished);
}

bool ReportTest::pressCtrlP(const QString& path, int waitMs) {
    // Counts each call and returns the given path as if it had been picked in the dialog.
    m_form->setReportPathChooser([this, path] {
        ++m_chosen;
        return path;
    });
    QTest::keyClick(m_window.get(), Qt::Key_P, Qt::ControlModifier);
    auto* message = child<QLabel>("message_text");
    QElapsedTimer waited;
    waited.start();
    // Polls every 20 ms until the message says the report was written or waitMs passes; a short
    // wait is used where nothing should be written.
    while (!message->text().startsWith(QStringLiteral("Wrote the report")) &&
           waited.elapsed() < waitMs)
        QTest::qWait(20);
    // Success needs both the message and the file on disk.
    return message->text().startsWith(QStringLiteral("Wrote the report")) && QFile::exists(path);
}

void ReportTest::firmwareIsCountedNewestFirst() {
    // Rows are built by hand and only the firmware counting runs, with no window or PDF involved.
    ui::Report report;
    // Versions are compared part by part as numbers, so 2.10.0 is newer than 2.4.1 although it
    // sorts lower as text; n/a cannot be read as a version.
    for (const auto& [name, version] : std::vector<std::pair<std::string, std::string>>{
             {"A", "2.4.1"}, {"A", "2.10.0"}, {"A", "n/a"}, {"A", "2.10.0"}, {"B", "1.0"}})
        report.rows.push_back({{"10.0.0.1", name, version, "m"}, {}, false});
    ui::fillFirmware(report);
    // Products A and B; A has three versions, 2.10.0 counted twice.
    QCOMPARE(report.firmware.size(), 2u);
    const auto& a = report.firmware[0];
    QCOMPARE(a.product, std::string("A"));
    QCOMPARE(a.versions.size(), 3u);
    QCOMPARE(a.versions[0].version, std::string("2.10.0"));
    QCOMPARE(a.versions[0].devices, 2u);
    QVERIFY(!a.versions[0].older);
    QCOMPARE(a.versions[1].version, std::string("2.4.1"));
    QVERIFY(a.versions[1].older);
    QCOMPARE(a.versions[2].version, std::string("n/a"));  // unreadable: last, never older
    QVERIFY(!a.versions[2].older);
    // The row on 2.4.1 is marked older; rows on A's newest version, on n/a and on B's only version
    // are not.
    QVERIFY(report.rows[0].older);
    QVERIFY(!report.rows[1].older && !report.rows[2].older && !report.rows[4].older);
}

void ReportTest::offeredOnlyOnceAScanHasEnded() {
    HostDir dir;
    const QString path = dir.local(QStringLiteral("early.pdf"));
    auto* action = child<QAction>("report_action");
    QCOMPARE(action->text(), QStringLiteral("Export report (PDF)\u2026"));
    // QKeySequence::Print is the standard print sequence, Ctrl+P, the key pressCtrlP sends.
    QCOMPARE(action->shortcut(), QKeySequence(QKeySequence::Print));
    QVERIFY(!action->isEnabled());  // before any scan
    // A 300 ms wait is enough to see that nothing happens; the chooser must not even be called.
    QVERIFY(!pressCtrlP(path, 300));
    QCOMPARE(m_chosen, 0);

    m_state->IPlistNoRepeat = {"10.0.0.1", "10.0.0.2"};
    m_form->run_started();
    m_form->IPlistClear();
    m_form->append_rows({{"10.0.0.1", "WA Pump", "1.0", "m"}});
    QVERIFY(!action->isEnabled());  // while a scan runs
    // The table's menu shows the item, disabled; closing it leaves it so.
    auto* table = child<QWidget>("tree");
    auto* menu = child<QMenu>("tree_menu");
    QVERIFY(menu->actions().contains(action));
    // Emits the table's context-menu signal directly, as a right-click at (5, 5) would.
    QMetaObject::invokeMethod(table, "customContextMenuRequested", Q_ARG(QPoint, QPoint(5, 5)));
    QTRY_VERIFY(menu->isVisible());
    QVERIFY(!action->isEnabled());
    menu->hide();
    QVERIFY(!action->isEnabled());
    QVERIFY(!pressCtrlP(path, 300));
    QCOMPARE(m_chosen, 0);

    // The scan ends with both addresses asked, after which the item is enabled.
    m_form->change_schedule(2, 2);
    m_form->run_ended(true);
    QVERIFY(action->isEnabled());
    // The context menu's item writes it too.
    m_form->setReportPathChooser([path] { return path; });
    action->trigger();
    // Two pages: the first page and one page of devices.
    QTRY_VERIFY(child<QLabel>("message_text")->text().startsWith("Wrote the report (2 pages)"));
    QVERIFY(QFile::exists(path));
    // Cancelling the dialog writes nothing.
    QFile::remove(path);
    // A chooser returning an empty path is how a cancelled dialog shows.
    m_form->setReportPathChooser([] { return QString(); });
    action->trigger();
    // Gives any write a moment before checking that no file appeared.
    QTest::qWait(50);
    QVERIFY(!QFile::exists(path));
}

void ReportTest::smallTableReadsBack() {
    HostDir dir;
    const std::vector<std::string> addresses{"192.168.1.9", "192.168.1.10", "192.168.1.100",
                                             "10.0.0.1",    "10.0.0.2",     "10.0.0.3"};
    scanOnce({{"192.168.1.10", "WA Pump", "2.4.1", "02:00:00:00:00:a0"},
              {"192.168.1.9", "WA Pump", "2.10.0", "02:00:00:00:00:a1"},
              {"192.168.1.100", "WB Heat", "1.0", "02:00:00:00:00:a2"},
              {"10.0.0.1", "WB Heat", "1.0", "02:00:00:00:00:a3"},
              {"10.0.0.3", "WC Old", "0.9", "gone-mac"}},
             addresses);
    // Far longer than a column, so the table must cut it before -END.
    const std::string longName = "W-" + std::string(300, 'x') + "-END";
    scanOnce({{"192.168.1.10", "WA Pump", "2.4.1", "02:00:00:00:00:a0"},
              {"192.168.1.9", "WA Pump", "2.10.0", "02:00:00:00:00:a1"},
              {"192.168.1.100", "WB Heat", "1.1", "02:00:00:00:00:a2"},
              {"10.0.0.1", "WB Heat", "1.0", "02:00:00:00:00:a3"},
              {"10.0.0.2", "W\xE2\x80\xAEtxt.exe\x07 " + longName, "1.0", "AA:BB"}},
             addresses);
    QVERIFY(pressCtrlP(dir.local(QStringLiteral("small.pdf"))));

    const QStringList pages = pdfPages(dir, QStringLiteral("small.pdf"));
    QCOMPARE(pages.size(), 2);  // the first page, then the devices
    const QString all = pages.join(QLatin1Char('\n'));
    const QString first = pages[0];
    QVERIFY(first.contains(QStringLiteral("Orvenna devices: scan report")));
    // The computer line must carry this machine's host name.
    QVERIFY(first.contains(QStringLiteral("Computer: ") + QSysInfo::machineHostName()));
    QVERIFY(first.contains(QStringLiteral("Targets: 10.0.0-255.0-255; 192.168.1.9,10,100")));
    QVERIFY(first.contains(QStringLiteral("The scan finished: 6 of 6 addresses asked.")));
    QVERIFY2(first.contains(QStringLiteral("Devices found: 5")), qPrintable(first));
    QVERIFY2(first.contains(QStringLiteral("1 new, 1 changed, 3 as before, 1 gone")),
             qPrintable(first));
    // The chart: each product's versions, newest first, the devices beside each bar.
    QVERIFY(first.contains(QStringLiteral("WA Pump: 2 devices, 2 versions")));
    // Allows any spacing between a version and its count and across the line break, since
    // pdftotext rebuilds the layout with blanks.
    const QRegularExpression pump(QStringLiteral("2\\.10\\.0\\s+1\\s*\\n\\s*2\\.4\\.1\\s+1 older"));
    QVERIFY2(pump.match(first).hasMatch(), qPrintable(first));
    QVERIFY(QRegularExpression(QStringLiteral("1\\.1\\s+1\\s*\\n\\s*1\\.0\\s+1 older"))
                .match(first)
                .hasMatch());

    // The devices by address, with their marks and the older sign.
    const QString devices = pages[1];
    const QStringList order{"10.0.0.1", "10.0.0.2", "192.168.1.9", "192.168.1.10", "192.168.1.100"};
    qsizetype at = 0;
    for (const QString& ip : order) {
        const qsizetype found = devices.indexOf(
            QRegularExpression(QStringLiteral("\\b%1\\b").arg(QRegularExpression::escape(ip))), at);
        // Each address must be found past the one before; only the first may sit at 0.
        QVERIFY2(found > at || (at == 0 && found >= 0), qPrintable(ip));
        at = found;
    }
    const auto lineOf = [&devices](const QString& ip) {
        for (const QString& line : devices.split(QLatin1Char('\n')))
            if (line.contains(QRegularExpression(
                    QStringLiteral("\\s%1\\s").arg(QRegularExpression::escape(ip)))))
                return line;
        return QString();
    };
    QVERIFY2(lineOf("192.168.1.10").contains(QStringLiteral("= as before")) &&
                 lineOf("192.168.1.10").contains(QStringLiteral("older")),
             qPrintable(devices));
    // Each text in its own column: the older sign, then the MAC.
    QVERIFY2(lineOf("192.168.1.10")
                 .contains(QRegularExpression(
                     QStringLiteral("192\\.168\\.1\\.10\\s+WA Pump\\s+2\\.4\\.1\\s+older\\s+"
                                    "02:00:00:00:00:a0"))),
             qPrintable(lineOf("192.168.1.10")));
    QVERIFY(lineOf("192.168.1.9")
                .contains(QRegularExpression(QStringLiteral("2\\.10\\.0\\s+02:00:00:00:00:a1"))));
    QVERIFY(lineOf("192.168.1.9").contains(QStringLiteral("= as before")));
    QVERIFY(!lineOf("192.168.1.9").contains(QStringLiteral("older")));
    QVERIFY(lineOf("192.168.1.100").contains(QStringLiteral("~ changed")));
    QVERIFY(lineOf("10.0.0.2").contains(QStringLiteral("+ new")));
    QVERIFY(lineOf("10.0.0.1").contains(QStringLiteral("older")));
    // A device's text as the table shows it: escaped, and cut with "…", never raw.
    QVERIFY2(all.contains(QStringLiteral("W\\u202etxt.exe\\x07")), qPrintable(devices));
    QVERIFY(!all.contains(QChar(0x202e)));
    QVERIFY(!all.contains(QChar(0x07)));
    QVERIFY(all.contains(QChar(0x2026)));
    QVERIFY(!all.contains(QStringLiteral("-END")));
    // The gone device after the devices.
    const qsizetype gone = devices.indexOf(QStringLiteral("Not found this time (1)"));
    // The gone list follows the last present device in address order, with the gone device's
    // address and MAC under its heading.
    QVERIFY(gone > devices.indexOf(QStringLiteral("192.168.1.100")));
    QVERIFY(devices.indexOf(QStringLiteral("gone-mac")) > gone);
    QVERIFY(devices.indexOf(QStringLiteral("10.0.0.3")) > gone);
    QVERIFY(pages[0].contains(QStringLiteral("Page 1 of 2")));
    QVERIFY(pages[1].contains(QStringLiteral("Page 2 of 2")));

    // The report's own font, built in or the system's, on every platform.
    QCOMPARE(host(dir, {QStringLiteral("pdffonts"), dir.unix(QStringLiteral("small.pdf"))}), 0);
#ifdef _WIN32
    // host keeps only the status; pdffonts' listing is read from the out file the script left in
    // run 2's folder.
    const QString fonts = readText(dir.local(QStringLiteral("run-2/out")));
#else
    // Off Windows host discards the output, so pdffonts runs once more to capture its listing.
    QProcess pdffonts;
    pdffonts.start(QStringLiteral("pdffonts"), {dir.unix(QStringLiteral("small.pdf"))});
    QVERIFY(pdffonts.waitForFinished(60000));
    const QString fonts = QString::fromUtf8(pdffonts.readAllStandardOutput());
#endif
    // The blank after the name tells the regular face apart from the bold one checked next.
    QVERIFY2(fonts.contains(QRegularExpression(QStringLiteral("DejaVuSans\\s"))),
             qPrintable(fonts));
    QVERIFY2(fonts.contains(QStringLiteral("DejaVuSans-Bold")), qPrintable(fonts));
}

void ReportTest::largeTableReadsBack() {
    HostDir dir;
    std::vector<std::string> addresses;
    for (int c = 0; c < 256; ++c)
        for (int d = 0; d < 256; ++d)
            addresses.push_back("10.0." + std::to_string(c) + "." + std::to_string(d));
    const auto rows = fleet(2000);
    scanOnce(rows, addresses);
    QVERIFY(pressCtrlP(dir.local(QStringLiteral("large.pdf"))));
    const QStringList pages = pdfPages(dir, QStringLiteral("large.pdf"));
    // The 2000 rows must spread over more than 20 pages, so the checks below cross many page
    // breaks.
    QVERIFY(pages.size() > 20);
    const QString first = pages[0];
    // Counts are printed with thousands separators.
    QVERIFY(first.contains(QStringLiteral("The scan finished: 65,536 of 65,536 addresses asked.")));
    QVERIFY(first.contains(QStringLiteral("Devices found: 2,000")));
    // init gave a fresh state, so this first scan has nothing to compare with.
    QVERIFY(first.contains(QStringLiteral("Not compared with an earlier scan.")));
    // 667, 667 and 666 devices per product; of each ten, five 2.10.0, three 2.4.1, one 2.4.0,
    // one 1.9.
    std::map<std::string, std::map<std::string, int>> counts;
    for (const auto& row : rows) ++counts[row.product][row.version];
    for (const auto& [product, versions] : counts) {
        // For each product, the heading and then its four versions newest first, each with the
        // count taken from the rows and the older mark on all but 2.10.0.
        QString pattern = QRegularExpression::escape(QString::fromStdString(product)) +
                          QStringLiteral(": [0-9]+ devices, 4 versions\\s*\\n");
        for (const char* version : {"2.10.0", "2.4.1", "2.4.0", "1.9"}) {
            pattern += QStringLiteral("\\s*%1\\s+%2%3\\s*\\n")
                           .arg(QRegularExpression::escape(QString::fromLatin1(version)))
                           .arg(versions.at(version))
                           .arg(std::string_view(version) == "2.10.0" ? "" : " older");
        }
        QVERIFY2(QRegularExpression(pattern).match(first).hasMatch(),
                 qPrintable(pattern + "\n" + first));
    }
    // Every address, once, in address order; the headings and the page's number on each page.
    QString devices;
    // Every page after the first repeats the column headings and carries its number, the index
    // plus one, of the total.
    for (int page = 1; page < pages.size(); ++page) {
        QVERIFY2(pages[page].contains(QRegularExpression(
                     QStringLiteral("IP\\s+Product Name\\s+Version\\s+Firmware\\s+MAC"))),
                 qPrintable(QString::number(page)));
        QVERIFY(
            pages[page].contains(QStringLiteral("Page %1 of %2").arg(page + 1).arg(pages.size())));
        devices += pages[page];
    }
    // The first page is left out of the gathered text, so only table rows are counted; their order
    // must match the rows, which fleet makes in address order.
    const QRegularExpression address(QStringLiteral("\\b10\\.0\\.\\d+\\.\\d+\\b"));
    QStringList found;
    for (auto match = address.globalMatch(devices); match.hasNext();)
        found << match.next().captured();
    QCOMPARE(found.size(), 2000);
    for (int i = 0; i < 2000; ++i)
        QCOMPARE(found[i], QString::fromStdString(rows[static_cast<std::size_t>(i)].ip));
}

void ReportTest::stoppedScanSaysSo() {
    HostDir dir;
    // One device, three addresses, stopped: only the first address counts as asked.
    scanOnce({{"10.0.0.1", "WA Pump", "1.0", "m"}}, {"10.0.0.1", "10.0.0.2", "10.0.0.3"}, false);
    QVERIFY(pressCtrlP(dir.local(QStringLiteral("stopped.pdf"))));
    const QStringList pages = pdfPages(dir, QStringLiteral("stopped.pdf"));
    QVERIFY(!pages.isEmpty());
    // simplified folds line breaks and runs of blanks into single blanks, so the long sentence
    // matches however the page wrapped it.
    const QString text = pages.join(QLatin1Char('\n')).simplified();
    QVERIFY2(text.contains(QStringLiteral("The scan was not finished: it was stopped after 1 of 3 "
                                          "addresses. Devices at the addresses not asked are "
                                          "missing from this report.")),
             qPrintable(text));
    // Every page must carry the mark, not only the first.
    for (const QString& page : pages) QVERIFY(page.contains(QStringLiteral("(scan not finished)")));
}

void ReportTest::anUnwritableFileIsSaidAndLeavesNothing() {
    HostDir dir;
    scanOnce({{"10.0.0.1", "WA Pump", "1.0", "m"}}, {"10.0.0.1"});
    // The folder does not exist, so opening the file fails.
    const QString path = dir.local(QStringLiteral("no-such-folder/report.pdf"));
    m_form->setReportPathChooser([path] { return path; });
    QString title, text;
    // This zero-delay timer fires once an event loop runs, here the modal error box's loop inside
    // trigger; it records the box's title and text and accepts it so trigger returns. With no
    // modal box, title stays empty and the check after fails.
    QTimer::singleShot(0, this, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box) return;
        QCOMPARE(box->objectName(), QStringLiteral("report_error_box"));
        title = box->windowTitle();
        text = box->text();
        box->accept();
    });
    child<QAction>("report_action")->trigger();
    QCOMPARE(title, QStringLiteral("Report failed"));
    QVERIFY2(text.startsWith(QStringLiteral("The report could not be written to ") +
                             QDir::toNativeSeparators(path) + QStringLiteral(": ")),
             qPrintable(text));
    // No partial file may be left behind.
    QVERIFY(!QFile::exists(path));
    QVERIFY(child<QAction>("report_action")->isEnabled());  // and may be tried again
}

void ReportTest::nothingIsDrawnPastTheMargins_data() {
    // One run per paper size: A4, then Letter.
    QTest::addColumn<bool>("letter");
    QTest::newRow("A4") << false;
    QTest::newRow("Letter") << true;
}

void ReportTest::nothingIsDrawnPastTheMargins() {
    QFETCH(bool, letter);
    HostDir dir;
    // Long texts in every column, a chart of many versions and products, and gone devices.
    ui::Report report;
    // Oversized fields: a 200-character computer name, 3000 characters of targets, and rows whose
    // name, version and MAC grow with i; i = 6 gives a name of W, 240 N and 6, and i = 9 a version
    // of 0. and 120 nines.
    report.title = QStringLiteral("Orvenna devices: scan report");
    report.started = QDateTime::currentDateTime();
    report.computer = QString(200, QLatin1Char('c'));
    report.targets = std::string(3000, '1');
    // 100 of 300 addresses done, as for a stopped scan.
    report.addresses = 300;
    report.addressesDone = 100;
    report.comparison = ui::ReportComparison{QStringLiteral("the previous scan"), 1, 2, 3, 4, 5};
    for (int i = 0; i < 150; ++i) {
        const std::string n = std::to_string(i);
        report.rows.push_back(
            {{"10.0.0." + n, "W" + std::string(static_cast<std::size_t>(i % 7 * 40), 'N') + n,
              std::to_string(i % 9) + "." + std::string(static_cast<std::size_t>(i % 5 * 30), '9'),
              std::string(static_cast<std::size_t>(i % 4 * 50), 'M') + n},
             i % 2 ? "~ changed" : "+ new",
             false});
        // Each row also adds a gone device with a 200-character product and a 90-character MAC.
        report.gone.push_back({"10.1.0." + n, std::string(200, 'G'), "1.0", std::string(90, 'g')});
    }
    ui::fillFirmware(report);
    QFile file(dir.local(QStringLiteral("margins.pdf")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    // writeReport writes straight to the file, without the window, and returns the page count.
    const int pages = ui::writeReport(report, &file, letter);
    file.close();
    QVERIFY(pages > 3);

    // Pages are rendered in grey at 50 dpi, where one mm is 50 / 25.4, about 1.97 pixels.
    constexpr int dpi = 50;
    QCOMPARE(host(dir, {QStringLiteral("pdftoppm"), QStringLiteral("-r"), QString::number(dpi),
                        QStringLiteral("-gray"), dir.unix(QStringLiteral("margins.pdf")),
                        dir.unix(QStringLiteral("page"))}),
             0);
    const double mm = dpi / 25.4;
    // The box drawn on, less a pixel of anti-aliasing.
    const double left = ui::ReportPage::kMarginMm * mm - 1, top = left;
    const double right = (ui::ReportPage::kWidthMm - ui::ReportPage::kMarginMm) * mm + 1;
    const double bottom = (ui::ReportPage::kHeightMm - ui::ReportPage::kMarginMm) * mm + 1;
    const QStringList files =
        QDir(dir.local(QString()))
            .entryList({QStringLiteral("page-*.pgm")}, QDir::Files, QDir::Name);
    QCOMPARE(files.size(), pages);
    for (const QString& name : files) {
        QImage image(dir.local(name));
        QVERIFY2(!image.isNull(), qPrintable(name));
        // A4 at 50 dpi is about 413 by 585 pixels and Letter about 425 by 550; a 2-pixel slack
        // allows for rounding.
        const QSizeF paper = letter ? QSizeF(215.9, 279.4) : QSizeF(210, 297);
        QVERIFY(qAbs(image.width() - paper.width() * mm) < 2);
        QVERIFY(qAbs(image.height() - paper.height() * mm) < 2);
        int inked = 0, inkedNearRight = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                // Grey above 250 is taken as paper; anything darker is ink and must lie inside the
                // box.
                if (qGray(image.pixel(x, y)) > 250) continue;
                const bool inside = x >= left && x <= right && y >= top && y <= bottom;
                QVERIFY2(inside,
                         qPrintable(QStringLiteral("%1: ink at %2,%3").arg(name).arg(x).arg(y)));
                ++inked;
                // Ink within 6 mm, about 11.8 pixels, of the box's right edge.
                if (x > right - 6 * mm) ++inkedNearRight;
            }
        }
        QVERIFY2(inked > 0, qPrintable(name));
        // The page is used to its right margin (the footer's page number, the table's last
        // column): the check above is no check of an empty page.
        QVERIFY2(inkedNearRight > 0, qPrintable(name));
    }
}

// Builds the application object and runs the slots in their declared order, each _data slot
// feeding its test one run per row; the moc include below is needed because the class is declared
// in this file.
QTEST_MAIN(ReportTest)
#include "report_test.moc"
