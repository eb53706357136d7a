// Scan and Stop through the real window, against imitated devices on loopback addresses.

#include <QAccessible>
#include <QAction>
#include <QDir>
#include <QFile>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMap>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QTreeView>
#include <QTreeWidget>
#include <algorithm>
#include <memory>
#include <mutex>
#include <set>

#include "core/device.h"
#include "devicesim/sim.h"
#include "scan/scan.h"
#include "tests/support/test_port.h"
#include "tests/support/throwing_stop.h"
#include "ui/device_model.h"
#include "ui/device_table.h"
#include "ui/main_window.h"
#include "ui/mform.h"
#include "ui/widgets.h"

using devicesim::Group;
using devicesim::Kind;
using test_support::ThrowingStop;
using namespace std::chrono_literals;

namespace {

// This test's own addresses (no other test binary uses them), on the program's own port.
const std::uint16_t test_port = test_support::test_port();

// The fleet: every address of 127.0.8.0/24 that a test names, and what lives there.
devicesim::Options fleet() {
    devicesim::Options options;
    options.port = test_port;
    auto add = [&](const char* addresses, Group group) {
        group.addresses = addresses;
        options.groups.push_back(std::move(group));
    };
    add("127.0.8.1-3", Group{.kind = Kind::device});  // derived records: WB-8.x
    add("127.0.8.4", Group{.kind = Kind::device, .name = "WBxB", .station_mode = "2"});
    add("127.0.8.5", Group{.kind = Kind::reply,
                           .record = R"({"phoneName":"W-nomac","StationMode":"1","firmware":5})"});
    add("127.0.8.6", Group{.kind = Kind::reply, .record = "{}"});
    add("127.0.8.7", Group{.kind = Kind::reply,
                           .record = R"({"phoneName":"Xother","StationMode":"1","firmware":"1"})"});
    // 127.0.8.8 and 127.0.8.22 are not served: they refuse at once.
    add("127.0.8.20-21", Group{.kind = Kind::device});
    add("127.0.8.23-27", Group{.kind = Kind::silent});
    add("127.0.8.30-39", Group{.kind = Kind::slow, .interval = 50ms});
    return options;
}

struct Lines {
    std::mutex mutex;
    std::vector<std::string> lines;
    std::vector<std::string> snapshot() {
        std::lock_guard lock(mutex);
        return lines;
    }
    long count(const std::string& line) {
        auto all = snapshot();
        return std::count(all.begin(), all.end(), line);
    }
};

std::set<std::vector<std::string>> rowsOf(const MForm& form) {
    std::set<std::vector<std::string>> rows;
    const auto* model = form.deviceModel();
    for (int i = 0; i < model->rowCount(); ++i) {
        const auto& row = model->device(i);
        rows.insert({row.ip, row.product, row.version, row.mac});
    }
    return rows;
}

}  // namespace

class WindowRunTest : public QObject {
    Q_OBJECT

    std::unique_ptr<devicesim::Simulator> m_sim;
    std::unique_ptr<scan::RunState> m_state;
    std::unique_ptr<ui::MainWindow> m_window;
    MForm* m_form = nullptr;
    std::shared_ptr<Lines> m_lines;
    QTemporaryDir m_temp;

    QLineEdit* edit() { return m_form->findChild<QLineEdit*>("ip_edit"); }
    QPushButton* button() { return m_form->findChild<QPushButton*>("scan_btn"); }
    QString caption() { return button()->text(); }
    QString status() { return QString::fromStdString(m_form->process_status()); }

    void type(const QString& expression) {
        edit()->setFocus();
        edit()->setText(expression);
    }
    void scanAndWait(const QString& expression) {
        type(expression);
        QTest::mouseClick(button(), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(caption(), QStringLiteral("Scan"), 20000);
    }
    void clickHeading(int column) {
        auto* table = m_form->findChild<DeviceTable*>("tree");
        QHeaderView* header = table->header();
        column = table->drawnColumn(column);
        const QPoint centre(
            header->sectionViewportPosition(column) + header->sectionSize(column) / 2,
            header->height() / 2);
        QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, centre);
    }
    // Each shown row's address and the word of its mark.
    // The cell of a row's column as the table draws it.
    // Devices on the test's port, started; none when they could not start.
    static std::unique_ptr<devicesim::Simulator> simulate(std::vector<Group> groups) {
        auto sim = std::make_unique<devicesim::Simulator>(
            devicesim::Options{.port = test_port, .groups = std::move(groups)});
        const auto error = sim->start();
        return error.empty() ? std::move(sim) : nullptr;
    }
    static QModelIndex cell(DeviceTable* table, int row, int column) {
        return table->model()->index(row, table->drawnColumn(column));
    }
    static QMap<QString, QString> marks(DeviceTable* table) {
        QMap<QString, QString> found;
        for (int row = 0; row < table->model()->rowCount(); ++row)
            found.insert(cell(table, row, DeviceTableModel::IpColumn).data().toString(),
                         cell(table, row, DeviceTableModel::ChangeColumn)
                             .data(Qt::AccessibleTextRole)
                             .toString());
        return found;
    }
    static QModelIndex cellOf(DeviceTable* table, const QString& ip, int column) {
        for (int row = 0; row < table->model()->rowCount(); ++row)
            if (cell(table, row, DeviceTableModel::IpColumn).data().toString() == ip)
                return cell(table, row, column);
        return {};
    }
    static void exportAll(QTreeView* table) {
        auto* action = table->findChild<QAction*>("export_action");
        QVERIFY(action);
        action->trigger();
    }
    // The exported file's records, without the byte order mark.
    static QStringList csvLines(const QString& path) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) return {};
        QString text = QString::fromUtf8(file.readAll());
        if (text.startsWith(QChar(0xfeff))) text.remove(0, 1);
        return text.split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
    }
    // Answers the next modal box, keeping its title and text.
    void answerNextBox(QString* title, QString* text, std::size_t* rowsAtBox = nullptr) {
        QTimer::singleShot(0, this, [=, this] {
            QTRY_VERIFY(QApplication::activeModalWidget() != nullptr);
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            QVERIFY(box);
            *title = box->windowTitle();
            *text = box->text();
            if (rowsAtBox) *rowsAtBox = m_form->row_count();
            box->accept();
        });
    }

  private slots:
    void initTestCase() {
        m_sim = std::make_unique<devicesim::Simulator>(fleet());
        const auto error = m_sim->start();
        QVERIFY2(error.empty(), error.c_str());
    }
    void cleanupTestCase() { m_sim.reset(); }

    void init() {
        // Qt Test runs no cleanup() after a failed init(): what a failed one left goes first,
        // the window before the run state that its form refers to.
        m_window.reset();
        m_state.reset();
        m_lines = std::make_shared<Lines>();
        m_state = std::make_unique<scan::RunState>();
        m_state->settings.port = test_port;
        m_state->settings.timeout = 30s;  // silent devices stay pending for as long as a test runs
        m_state->diagnostics = [lines = m_lines](std::string_view line) {
            std::lock_guard lock(lines->mutex);
            lines->lines.emplace_back(line);
        };
        // The program's window, offering no network of this computer's.
        m_window = std::make_unique<ui::MainWindow>(*m_state,
                                                    [] { return std::vector<netif::Interface>{}; });
        m_form = &m_window->form();
        m_window->window().show();
        QVERIFY(QTest::qWaitForWindowExposed(&m_window->window()));
    }
    void cleanup() {
        scan::shutdown(*m_state);
        m_window.reset();
        m_state.reset();
    }

    void mixedFleetIsListedAndCounted() {
        scanAndWait("127.0.8.1-8");
        const std::set<std::vector<std::string>> expected{
            {"127.0.8.1", "WB-8.1", "1.8.1", "02:00:7f:00:08:01"},
            {"127.0.8.2", "WB-8.2", "1.8.2", "02:00:7f:00:08:02"},
            {"127.0.8.3", "WB-8.3", "1.8.3", "02:00:7f:00:08:03"},
            {"127.0.8.4", "WDMxDM", "1.8.4", "02:00:7f:00:08:04"},
            {"127.0.8.5", "W-nomac", "5", "None"},
        };
        QCOMPARE(rowsOf(*m_form), expected);
        QCOMPARE(status(), QStringLiteral("Finished. Scanned 5 devices."));
        QCOMPARE(m_state->finish_cnt, 8u);
        QCOMPARE(m_lines->count("bad resp json"), 1L);
        const auto lines = m_lines->snapshot();
        QCOMPARE(QString::fromStdString(lines.front()), QStringLiteral("ip_range= 127.0.8.1-8"));
        const auto& summary = lines.back();
        QVERIFY2(summary.rfind("task complete, take time=", 0) == 0, summary.c_str());
        QVERIFY2(summary.find(", treeview_cnt= 5, ip_cnt=8") != std::string::npos, summary.c_str());
        auto* bar = m_form->findChild<ProgressCanvas*>("process_bar");
        QVERIFY(bar);
        QCOMPARE(bar->fillRight(), 100.0);
    }

    void stopKeepsThePercentageWithTheRowCount() {
        type("127.0.8.20-27");  // two devices, one refusal, five that never answer
        QTest::mouseClick(button(), Qt::LeftButton);
        QCOMPARE(caption(), QStringLiteral("Stop"));
        QTRY_COMPARE_WITH_TIMEOUT(m_state->finish_cnt, 3u, 10000);
        QCOMPARE(m_form->row_count(), 2u);
        QTest::mouseClick(button(), Qt::LeftButton);
        QCOMPARE(caption(), QStringLiteral("Scan"));
        QCOMPARE(status(), QStringLiteral("37.5%. Scanned 2 devices."));
        QTest::qWait(200);
        QCOMPARE(status(), QStringLiteral("37.5%. Scanned 2 devices."));
        QCOMPARE(m_form->row_count(), 2u);
        QCOMPARE(m_lines->snapshot().size(), 1u);  // no summary line for a stopped run
    }

    void stopBeforeAnyProbeFinishedKeepsReady() {
        type("127.0.8.23-27");
        QTest::keyClick(edit(), Qt::Key_Return);
        QCOMPARE(caption(), QStringLiteral("Stop"));
        QTest::keyClick(edit(), Qt::Key_Return);  // Return stops like the button
        QCOMPARE(caption(), QStringLiteral("Scan"));
        QCOMPARE(status(), QStringLiteral("Ready"));
    }

    void placeholderIsAnInvalidExpression() {
        QString title, text;
        answerNextBox(&title, &text);
        QTest::mouseClick(button(), Qt::LeftButton);  // the entry still shows the rule text
        QCOMPARE(title, QStringLiteral("Orvenna Discovery Tool"));
        QCOMPARE(text, QStringLiteral("Invalid IP !\nIP rule: 192.168.1,3,7,5-10.2-10,15-200\n\n"
                                      "Type the addresses to scan in place of the rule."));
        QCOMPARE(caption(), QStringLiteral("Scan"));
    }

    // Under the box's own text: the part that is wrong, escaped, and what was expected.
    void invalidTextIsNamedInTheBox_data() {
        QTest::addColumn<QString>("entry");
        QTest::addColumn<QString>("named");
        const QString expected = QStringLiteral(
            "\nExpected: an IP-rule expression as above, a CIDR block (192.168.1.0/24) or a range "
            "of whole addresses (10.0.0.250-10.0.1.5); several of them separated by spaces or "
            "semicolons.");
        QTest::newRow("stray comma") << "127.33.0.1-5,"
                                     << "Not a target: \"127.33.0.1-5,\"" + expected;
        QTest::newRow("one bad of several") << "127.0.8.1; 127.0.8.0/24 example.com"
                                            << "Not a target: \"example.com\"" + expected;
        QTest::newRow("a file is never read") << "@/etc/hostname"
                                              << "Not a target: \"@/etc/hostname\"" + expected;
        QTest::newRow("escaped") << "127.0.8.1\x1b[2J"
                                 << "Not a target: \"127.0.8.1\\x1b[2J\"" + expected;
        QTest::newRow("the command line's bound")
            << "127.0.0.0/15"
            << "the targets name 131070 addresses, more than 65536: the window scans at most "
               "65536 at a time (orvenna-discover --max-addresses scans more).";
    }
    void invalidTextIsNamedInTheBox() {
        QFETCH(QString, entry);
        QFETCH(QString, named);
        QString title, text;
        answerNextBox(&title, &text);
        type(entry);
        QTest::keyClick(edit(), Qt::Key_Return);
        QTRY_VERIFY(!text.isEmpty());
        QCOMPARE(text, "Invalid IP !\nIP rule: 192.168.1,3,7,5-10.2-10,15-200\n\n" + named);
        QCOMPARE(caption(), QStringLiteral("Scan"));
        QVERIFY(m_state->th == nullptr);  // nothing probed
    }

    // A typo and Return after a long scan: the box, and nothing of the scan is lost.
    void typoKeepsTheRowsTheStatusAndTheCaption() {
        scanAndWait("127.0.8.1-3");
        QCOMPARE(m_form->row_count(), 3u);
        auto* table = m_form->findChild<QTreeView*>("tree");
        clickHeading(DeviceTableModel::IpColumn);
        QVERIFY(table->header()->isSortIndicatorShown());
        const auto rowsBefore = rowsOf(*m_form);
        const QString statusBefore = status();
        QString title, text;
        std::size_t rowsAtBox = 99;
        answerNextBox(&title, &text, &rowsAtBox);
        type("127.33.0.1-5,");
        QTest::keyClick(edit(), Qt::Key_Return);
        QTRY_VERIFY(!text.isEmpty());
        QVERIFY2(text.startsWith(
                     QStringLiteral("Invalid IP !\nIP rule: 192.168.1,3,7,5-10.2-10,15-200")),
                 qPrintable(text));
        QCOMPARE(rowsAtBox, 3u);
        QCOMPARE(rowsOf(*m_form), rowsBefore);
        QCOMPARE(status(), statusBefore);
        QCOMPARE(caption(), QStringLiteral("Scan"));
        QVERIFY(table->header()->isSortIndicatorShown());  // the rows keep their order too
        QCOMPARE(m_state->total_cnt, 3u);
        QCOMPARE(m_state->finish_cnt, 3u);
        QCOMPARE(m_form->findChild<ProgressCanvas*>("process_bar")->fillRight(), 100.0);
    }

    // What people paste: each form scans the addresses orvenna-discover scans given the same
    // text, and finds the same devices there.
    void pastedTargetsScanWhatTheCommandLineScans_data() {
        QTest::addColumn<QString>("entry");
        QTest::newRow("CIDR") << "127.0.8.0/29";
        QTest::newRow("range of whole addresses") << "127.0.8.5-127.0.8.1";
        QTest::newRow("range with blanks") << " 127.0.8.20 - 127.0.8.22 ";
        QTest::newRow("several, by semicolons and spaces")
            << "127.0.8.1;127.0.8.4  127.0.8.20/31; 127.0.8.2";
        QTest::newRow("an expression with blanks among others") << "127.0.8.1, 3 ; 127.0.8.6/32";
        QTest::newRow("repeats") << "127.0.8.2-127.0.8.2;127.0.8.2 127.0.8.0/30";
        QTest::newRow("an expression alone, as always") << "127.0.8.1-3,1";
    }
    void pastedTargetsScanWhatTheCommandLineScans() {
        QFETCH(QString, entry);
        const auto discover = [&](const QStringList& arguments) {
            QProcess process;
            process.start(
                QCoreApplication::applicationDirPath() + QStringLiteral("/orvenna-discover"),
                arguments);
            [&] {
                QVERIFY2(process.waitForFinished(30000), qPrintable(process.errorString()));
                QCOMPARE(process.exitCode(), 0);
            }();
            QStringList lines = QString::fromUtf8(process.readAllStandardOutput())
                                    .split(QRegularExpression("\r?\n"), Qt::SkipEmptyParts);
            return lines;
        };
        const QStringList listed = discover({"--list", entry});
        QVERIFY(!listed.isEmpty());
        QStringList cliRows =
            discover({"--port", QString::number(test_port), "--format", "csv", "--quiet", entry});
        QVERIFY(!cliRows.isEmpty());
        cliRows.removeFirst();  // the heading

        scanAndWait(entry);
        QStringList scanned;
        for (const auto& address : m_state->IPlistNoRepeat)
            scanned << QString::fromStdString(address);
        QCOMPARE(scanned, listed);
        QCOMPARE(m_state->total_cnt, std::size_t(listed.size()));
        QSet<QString> windowIps, cliIps;
        for (const auto& row : rowsOf(*m_form)) windowIps << QString::fromStdString(row[0]);
        for (const QString& row : cliRows) cliIps << row.section(',', 0, 0);
        QCOMPARE(windowIps, cliIps);
        QCOMPARE(status(), QStringLiteral("Finished. Scanned %1 devices.").arg(cliIps.size()));
    }

    // Two runs of the same addresses, the devices changed in between: each row says how it
    // compares with the last scan, the one that did not answer is apart and uncounted, and the
    // marks go with their rows through a sort, a filter and an export.
    void marksShowWhatChangedSinceTheLastScan() {
        auto* table = m_form->findChild<DeviceTable*>("tree");
        auto* gone = m_form->findChild<QWidget*>("gone_bar");
        QVERIFY(table && gone);
        const QString path = QDir(m_temp.path()).filePath(QStringLiteral("devices.csv"));
        m_form->setExportPathChooser([path] { return path; });

        // The first run: nothing to compare with, no marks.
        auto sim = simulate({Group{.addresses = "127.0.8.50-51"},
                             Group{.addresses = "127.0.8.52", .firmware = "1.0"},
                             Group{.addresses = "127.0.8.53"}});
        QVERIFY(sim);
        scanAndWait("127.0.8.50-54");
        QCOMPARE(m_form->row_count(), 4u);
        QCOMPARE(table->drawnColumn(DeviceTableModel::ChangeColumn), -1);
        QVERIFY(!gone->isVisible());
        exportAll(table);
        QCOMPARE(csvLines(path).value(0), QStringLiteral("ip,product,version,mac"));

        // The second: .52 has another firmware, .53 is gone, .54 is new.
        sim.reset();
        sim = simulate({Group{.addresses = "127.0.8.50-51"},
                        Group{.addresses = "127.0.8.52", .firmware = "2.0"},
                        Group{.addresses = "127.0.8.54"}});
        QVERIFY(sim);
        scanAndWait("127.0.8.50-54");
        const QMap<QString, QString> expected{{"127.0.8.50", "as before"},
                                              {"127.0.8.51", "as before"},
                                              {"127.0.8.52", "changed"},
                                              {"127.0.8.54", "new"}};
        QCOMPARE(marks(table), expected);
        QCOMPARE(m_form->row_count(), 4u);  // the gone one is not counted
        QCOMPARE(status(), QStringLiteral("Finished. Scanned 4 devices."));
        QCOMPARE(table->drawnColumn(DeviceTableModel::ChangeColumn), 0);  // drawn first
        // Each mark carries a word and a symbol, not a colour alone; a change says which cell.
        const QModelIndex changed = cellOf(table, "127.0.8.52", DeviceTableModel::ChangeColumn);
        QCOMPARE(changed.data().toString(), QStringLiteral("~ changed"));
        QCOMPARE(cellOf(table, "127.0.8.54", DeviceTableModel::ChangeColumn).data().toString(),
                 QStringLiteral("+ new"));
        const QString why = changed.data(Qt::AccessibleDescriptionRole).toString();
        QVERIFY2(why.contains(QStringLiteral("Version: 1.0 \u2192 2.0")), qPrintable(why));
        QVERIFY2(!why.contains(QStringLiteral("Product Name")), qPrintable(why));
        QVERIFY(changed.data(Qt::ToolTipRole).toString().contains(QStringLiteral("2.0")));

        // The gone one: apart, under the table, its row shown on request.
        QVERIFY(gone->isVisible());
        QCOMPARE(m_form->findChild<QLabel*>("gone_text")->text(),
                 QStringLiteral("1 device found before did not answer this time."));
        auto* goneList = m_form->findChild<QTreeView*>("gone_list");
        QVERIFY(!goneList->isVisible());
        QTest::mouseClick(m_form->findChild<QToolButton*>("gone_toggle"), Qt::LeftButton);
        QVERIFY(goneList->isVisible());
        QCOMPARE(goneList->model()->rowCount(), 1);
        QCOMPARE(goneList->model()->index(0, 0).data().toString(), QStringLiteral("127.0.8.53"));

        // A sort moves the marks with their rows.
        clickHeading(DeviceTableModel::IpColumn);
        clickHeading(DeviceTableModel::IpColumn);  // descending
        QCOMPARE(marks(table), expected);
        QCOMPARE(cell(table, 0, DeviceTableModel::IpColumn).data().toString(),
                 QStringLiteral("127.0.8.54"));
        clickHeading(DeviceTableModel::ChangeColumn);
        QCOMPARE(cell(table, 0, DeviceTableModel::IpColumn).data().toString(),
                 QStringLiteral("127.0.8.54"));
        QCOMPARE(cell(table, 1, DeviceTableModel::IpColumn).data().toString(),
                 QStringLiteral("127.0.8.52"));

        // A filter keeps them, and finds them by their words.
        QTest::keyClick(table, Qt::Key_F, Qt::ControlModifier);
        auto* filter = m_form->findChild<QLineEdit*>("filter_edit");
        filter->setText(QStringLiteral("changed"));
        QCOMPARE(marks(table), (QMap<QString, QString>{{"127.0.8.52", "changed"}}));
        filter->setText(QStringLiteral("127.0.8.5"));
        QCOMPARE(marks(table), expected);

        // The export gains the change column while marks are shown; the gone one is not in it.
        exportAll(table);
        const QStringList lines = csvLines(path);
        QCOMPARE(lines.value(0), QStringLiteral("ip,product,version,mac,change"));
        QCOMPARE(lines.size(), 5);
        QVERIFY(lines.filter(QStringLiteral("127.0.8.52,")).value(0).endsWith(",changed"));
        QVERIFY(lines.filter(QStringLiteral("127.0.8.53")).isEmpty());

        // A device whose address this run did not ask is not gone: a narrower scan.
        m_form->findChild<QToolButton*>("filter_close")->click();
        scanAndWait("127.0.8.50-52");
        QCOMPARE(marks(table), (QMap<QString, QString>{{"127.0.8.50", "as before"},
                                                       {"127.0.8.51", "as before"},
                                                       {"127.0.8.52", "as before"}}));
        QVERIFY(!gone->isVisible());
    }

    // Stop cuts probes short: they teach nothing. Devices that a stopped scan did not ask to
    // the end are neither gone then nor new in the next scan.
    void aStoppedScanTeachesOnlyWhatItAsked() {
        auto* table = m_form->findChild<DeviceTable*>("tree");
        auto* gone = m_form->findChild<QWidget*>("gone_bar");
        auto sim = simulate({Group{.addresses = "127.0.8.60-63"}});
        QVERIFY(sim);
        scanAndWait("127.0.8.60-63");
        QCOMPARE(m_form->row_count(), 4u);

        // .62 and .63 hold their probes until Stop.
        sim.reset();
        sim = simulate({Group{.addresses = "127.0.8.60-61"},
                        Group{.addresses = "127.0.8.62-63", .kind = Kind::silent}});
        QVERIFY(sim);
        type(QStringLiteral("127.0.8.60-63"));
        QTest::mouseClick(button(), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(m_state->finish_cnt, std::size_t(2), 20000);
        QTest::mouseClick(button(), Qt::LeftButton);  // Stop
        QCOMPARE(caption(), QStringLiteral("Scan"));
        QCOMPARE(marks(table), (QMap<QString, QString>{{"127.0.8.60", "as before"},
                                                       {"127.0.8.61", "as before"}}));
        QVERIFY(!gone->isVisible());

        sim.reset();
        sim = simulate({Group{.addresses = "127.0.8.60-63"}});
        QVERIFY(sim);
        scanAndWait("127.0.8.60-63");
        QCOMPARE(marks(table), (QMap<QString, QString>{{"127.0.8.60", "as before"},
                                                       {"127.0.8.61", "as before"},
                                                       {"127.0.8.62", "as before"},
                                                       {"127.0.8.63", "as before"}}));
        QVERIFY(!gone->isVisible());
    }

    void addressNamedTwiceIsProbedOnce() {
        scanAndWait("127.0.8.1, 1,001");
        QCOMPARE(m_state->total_cnt, 1u);
        QCOMPARE(m_form->row_count(), 1u);
        QVERIFY(m_lines->snapshot().back().find("ip_cnt=1") != std::string::npos);
    }

    void restartRightAfterStopHoldsNothingOfTheFirstRun() {
        type("127.0.8.20-27");
        QTest::mouseClick(button(), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(m_form->row_count(), 2u, 10000);
        QTest::mouseClick(button(), Qt::LeftButton);  // Stop
        scanAndWait("127.0.8.1-3");
        QCOMPARE(rowsOf(*m_form).size(), 3u);
        for (const auto& row : rowsOf(*m_form)) QVERIFY(row[0] <= "127.0.8.3");
        QCOMPARE(m_state->finish_cnt, 3u);
        QCOMPARE(status(), QStringLiteral("Finished. Scanned 3 devices."));
    }

    void wholeScanByKeyboardAlone() {
        QList<QUrl> opened;
        m_form->setUrlOpener([&](const QUrl& url, std::function<void(bool)> done) {
            opened << url;
            done(true);
        });
        auto tabTo = [&](QWidget* target) {
            for (int i = 0; i < 6 && QApplication::focusWidget() != target; ++i) {
                QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            }
            return QApplication::focusWidget() == target;
        };
        QVERIFY(tabTo(edit()));
        QVERIFY(edit()->text().isEmpty());  // the placeholder made way for typing
        QTest::keyClicks(edit(), "127.0.8.1-3");
        QTest::keyClick(edit(), Qt::Key_Return);
        QTRY_COMPARE_WITH_TIMEOUT(caption(), QStringLiteral("Scan"), 20000);
        QCOMPARE(m_form->row_count(), 3u);

        auto* table = m_form->findChild<QTreeView*>("tree");
        QVERIFY(tabTo(table));
        QTest::keyClick(table, Qt::Key_Down);
        QTest::keyClick(table, Qt::Key_Down);
        QTest::keyClick(table, Qt::Key_Return);
        QCOMPARE(opened.size(), 1);
        QVERIFY(opened[0].toString().startsWith("https://127.0.8."));
        QVERIFY(opened[0].toString().endsWith("/api"));

        // What a screen reader announces for each part of that path.
        QCOMPARE(edit()->accessibleName(), QStringLiteral("IP range"));
        // The button is named by its caption.
        QCOMPARE(QAccessible::queryAccessibleInterface(button())->text(QAccessible::Name),
                 QStringLiteral("Scan"));
        QCOMPARE(table->accessibleName(), QStringLiteral("Devices found"));
        QCOMPARE(m_form->findChild<QWidget*>("process_bar")->accessibleName(),
                 QStringLiteral("Scan progress"));
    }

    void destroyingTheWindowMidRunEndsItsRunsFirst() {
        // Probes that time out a moment after the window is gone: their progress would reach a
        // destroyed window unless it ended its runs before going away.
        m_state->settings.timeout = 1s;
        type("127.0.8.23-27");
        QTest::mouseClick(button(), Qt::LeftButton);
        QCOMPARE(caption(), QStringLiteral("Stop"));
        QVERIFY(m_state->th != nullptr);
        m_window.reset();  // no scan::shutdown first
        m_form = nullptr;
        QTest::qWait(2500);               // past the deadline, with the run state still alive
        QVERIFY(m_state->th == nullptr);  // stopped and joined by the window itself
        QCOMPARE(m_state->finish_cnt, 0u);
    }

    // A stop that throws (on Windows io_context::stop() did, "pqcs: Invalid handle", once a
    // handle of the run's loop had been closed under it) is one diagnostic line: the window stays
    // with its rows and status, Scan works again, and closing the window mid-run ends nothing
    // but the window.
    void throwingStopLeavesTheWindowWithItsRows() {
        const std::string stopFailed = std::string("stop failed: ") + ThrowingStop::what;
        type("127.0.8.20-27");  // two devices, one refusal, five that never answer
        QTest::mouseClick(button(), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(m_state->finish_cnt, 3u, 10000);
        QCOMPARE(m_form->row_count(), 2u);
        {
            const ThrowingStop fault;
            QTest::mouseClick(button(), Qt::LeftButton);  // Stop
        }
        QCOMPARE(caption(), QStringLiteral("Scan"));
        QCOMPARE(status(), QStringLiteral("37.5%. Scanned 2 devices."));
        QCOMPARE(m_lines->count(stopFailed), 1L);
        QTest::qWait(200);
        QVERIFY(m_window->window().isVisible());
        QCOMPARE(rowsOf(*m_form).size(), 2u);
        QCOMPARE(status(), QStringLiteral("37.5%. Scanned 2 devices."));
        QCOMPARE(m_lines->snapshot().size(), 2u);  // ip_range and that line: nothing of the run

        scanAndWait("127.0.8.1-3");
        QCOMPARE(m_form->row_count(), 3u);

        type("127.0.8.23-27");
        QTest::mouseClick(button(), Qt::LeftButton);
        QCOMPARE(caption(), QStringLiteral("Stop"));
        {
            const ThrowingStop fault;
            m_window.reset();
            m_form = nullptr;
        }
        QCOMPARE(m_lines->count(stopFailed), 2L);
        QVERIFY(m_state->th == nullptr);
    }

    // Each cycle makes a run's loop while the last one's goes on its worker thread: on Windows a
    // handle closed twice by a loop's teardown was then another loop's, and a later Stop threw.
    // The last visit's export, edited as an earlier visit would have left it, compared with a
    // scan of the simulator: by Ctrl+O once, then the next scan against the one before.
    void anEarlierExportIsComparedOnceByCtrlO() {
        scanAndWait("127.0.8.1-8");
        const QString path = QDir(m_temp.path()).filePath(QStringLiteral("visit.csv"));
        m_form->setExportPathChooser([path] { return path; });
        auto* table = m_form->findChild<DeviceTable*>("tree");
        exportAll(table);
        QStringList lines = csvLines(path);
        QCOMPARE(lines.size(), 6);  // the heading and five devices
        QStringList earlier;
        for (const QString& line : lines) {
            if (line.startsWith(QStringLiteral("127.0.8.3,"))) continue;  // no device then
            earlier << (line.startsWith(QStringLiteral("127.0.8.2,"))
                            ? QStringLiteral("127.0.8.2,WB-8.2,0.9,02:00:7f:00:08:02")
                            : line);
        }
        earlier << QStringLiteral("127.0.8.8,WB-8.8,1.0,None");  // refuses now
        {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write(earlier.join(QStringLiteral("\r\n")).toUtf8() + "\r\n");
        }
        m_form->setEarlierFileChooser([path] { return path; });
        QTest::keyClick(&m_window->window(), Qt::Key_O, Qt::ControlModifier);
        const QMap<QString, QString> againstFile{{"127.0.8.1", "as before"},
                                                 {"127.0.8.2", "changed"},
                                                 {"127.0.8.3", "new"},
                                                 {"127.0.8.4", "as before"},
                                                 {"127.0.8.5", "as before"}};
        QCOMPARE(marks(table), againstFile);
        auto* gone = m_form->findChild<QLabel*>("gone_text");
        QVERIFY(gone->isVisibleTo(m_form));
        QVERIFY2(gone->text().startsWith(QStringLiteral("1 device of visit.csv (saved ")),
                 qPrintable(gone->text()));
        auto* goneList = m_form->findChild<QTreeView*>("gone_list");
        QCOMPARE(goneList->model()->rowCount(), 1);
        QCOMPARE(goneList->model()->index(0, DeviceTableModel::IpColumn).data().toString(),
                 QStringLiteral("127.0.8.8"));

        scanAndWait("127.0.8.1-8");
        for (const QString& mark : marks(table)) QCOMPARE(mark, QStringLiteral("as before"));
        QCOMPARE(marks(table).size(), 5);
        QVERIFY(!gone->isVisibleTo(m_form));
    }

    void quickScanStopCyclesLeaveNothingStale() {
        type("127.0.8.1-39");
        for (int i = 0; i < 200; ++i) {
            QTest::mouseClick(button(), Qt::LeftButton);  // Scan
            if (i % 3 == 0) QCoreApplication::processEvents();
            QTest::mouseClick(button(), Qt::LeftButton);  // Stop
            QCOMPARE(caption(), QStringLiteral("Scan"));
        }
        scanAndWait("127.0.8.4");
        QCOMPARE(m_form->row_count(), 1u);
        QCOMPARE(m_state->finish_cnt, 1u);
        QCOMPARE(status(), QStringLiteral("Finished. Scanned 1 devices."));
    }
};

QTEST_MAIN(WindowRunTest)
#include "window_run_test.moc"
