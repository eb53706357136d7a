// "Why is a device not listed?" through the real window: opened from the table's and the entry's
// context menus, checking imitated devices on loopback addresses, copied, closed mid-check.

#include "ui/explain_dialog.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTreeView>
#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/device.h"
#include "devicesim/sim.h"
#include "scan/scan.h"
#include "tests/support/test_port.h"
#include "tests/support/throwing_stop.h"
#include "ui/main_window.h"
#include "ui/mform.h"

using devicesim::Group;
using devicesim::Kind;
using namespace std::chrono_literals;

namespace {

// This test's own addresses (no other test binary uses them), on the program's own port.
const std::uint16_t test_port = test_support::test_port();

// A phoneName no row may show as it is: a bell, a terminal's colour escape, a right-to-left
// override, a line separator and a thousand more characters; it does not begin with "W".
const std::string hostile_name =
    "X\\u0007\\u001b[31mred\\u202eevil\\u2028" + std::string(1000, 'A');

devicesim::Options fleet() {
    devicesim::Options options;
    options.port = test_port;
    auto add = [&](const char* addresses, Group group) {
        group.addresses = addresses;
        options.groups.push_back(std::move(group));
    };
    add("127.0.44.1", Group{.kind = Kind::device});  // WB-44.1
    // 127.0.44.2 is not served: it refuses at once.
    add("127.0.44.3", Group{.kind = Kind::reply,
                            .record = "{\"phoneName\":\"" + hostile_name +
                                      "\",\"StationMode\":\"1\",\"firmware\":\"1\"}"});
    add("127.0.44.4", Group{.kind = Kind::silent});
    add("127.0.44.5", Group{.kind = Kind::reply,
                            .body = "<html><body>Not Found</body></html>",
                            .content_type = "text/html",
                            .status = 404});
    add("127.0.44.6", Group{.kind = Kind::reply, .record = "null"});
    return options;
}

struct Lines {
    std::mutex mutex;
    std::vector<std::string> lines;
    long count(const std::string& line) {
        std::lock_guard lock(mutex);
        return std::count(lines.begin(), lines.end(), line);
    }
};

// Chooses a menu's action as a keyboard does: made the current one, then Return. (A synthesised
// click on a popup menu lands on Qt 6.8's offscreen platform without triggering the action.)
void chooseMenuAction(QMenu* menu, QAction* action) {
    menu->setActiveAction(action);
    QTest::keyClick(menu, Qt::Key_Return);
}

bool hasHiddenCharacter(const QString& text) {
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (u < 0x20 || (u >= 0x7f && u < 0xa0) || (u >= 0x202a && u <= 0x202e) ||
            (u >= 0x2066 && u <= 0x2069) || u == 0x2028 || u == 0x2029 || u == 0x200e ||
            u == 0x200f)
            return true;
    }
    return false;
}

}  // namespace

class ExplainDialogTest : public QObject {
    Q_OBJECT

    std::unique_ptr<devicesim::Simulator> m_sim;
    std::unique_ptr<scan::RunState> m_state;
    std::unique_ptr<ui::MainWindow> m_window;
    MForm* m_form = nullptr;
    std::shared_ptr<Lines> m_lines;

    QLineEdit* edit() { return m_form->findChild<QLineEdit*>("ip_edit"); }
    QTreeView* tree() { return m_form->findChild<QTreeView*>("tree"); }
    QString status() { return QString::fromStdString(m_form->process_status()); }
    ExplainDialog* dialog() { return m_form->findChild<ExplainDialog*>("explain_dialog"); }
    template <typename T>
    T* part(const char* name) {
        auto* d = dialog();
        return d ? d->findChild<T*>(QString::fromLatin1(name)) : nullptr;
    }
    QString heading() { return part<QLabel>("explain_heading")->text(); }
    QString addressField() { return part<QLineEdit>("explain_address")->text(); }
    QStringList steps() {
        QStringList texts;
        auto* list = part<QListWidget>("explain_steps");
        for (int i = 0; i < list->count(); ++i) texts << list->item(i)->text();
        return texts;
    }

    // "Why is a device not listed?" from the entry's context menu, with the entry's text.
    void explainFromEntry(const QString& text) {
        edit()->setFocus();
        edit()->setText(text);
        QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(5, 5),
                                edit()->mapToGlobal(QPoint(5, 5)));
        QApplication::sendEvent(edit(), &event);
        QMenu* menu = nullptr;
        QTRY_VERIFY((menu = m_form->findChild<QMenu*>("edit_menu")) != nullptr);
        auto* action = menu->findChild<QAction*>("edit_explain_action");
        QVERIFY(action);
        chooseMenuAction(menu, action);
        QTRY_VERIFY(dialog() != nullptr);
    }
    // Opens the dialog for address and waits for its outcome.
    void checkAndWait(const QString& address) {
        explainFromEntry(address);
        if (QTest::currentTestFailed()) return;  // no dialog to look at
        QCOMPARE(addressField(), address);
        QTRY_VERIFY_WITH_TIMEOUT(part<QPushButton>("explain_copy")->isEnabled(), 20000);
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
        m_state->diagnostics = [lines = m_lines](std::string_view line) {
            std::lock_guard lock(lines->mutex);
            lines->lines.emplace_back(line);
        };
        m_window = std::make_unique<ui::MainWindow>(*m_state,
                                                    [] { return std::vector<netif::Interface>{}; });
        m_form = &m_window->form();
        probe::Settings settings;
        settings.port = test_port;
        // The silent device stays pending far beyond ctest's timeout: a close that waited for
        // its probe would hold the test until ctest ends it.
        settings.timeout = 600s;
        m_form->setExplainSettings(settings);
        m_window->window().show();
        QVERIFY(QTest::qWaitForWindowExposed(&m_window->window()));
    }
    void cleanup() {
        scan::shutdown(*m_state);
        m_window.reset();
        m_state.reset();
    }

    void tableMenuFillsTheSelectedRowsAddress() {
        m_form->append_rows({{"127.0.44.1", "WB-44.1", "1.44.1", "02:00:7f:00:2c:01"},
                             {"127.0.44.2", "WB-44.2", "1.44.2", "m"}});
        QTreeView* view = tree();
        auto* menu = m_form->findChild<QMenu*>("tree_menu");
        QVERIFY(menu);
        const QPoint pos = view->visualRect(view->model()->index(1, 0)).center();
        QContextMenuEvent event(QContextMenuEvent::Mouse, pos, view->viewport()->mapToGlobal(pos));
        QApplication::sendEvent(view->viewport(), &event);
        QTRY_VERIFY(menu->isVisible());
        auto* action = menu->findChild<QAction*>("explain_action");
        QVERIFY(action && action->isEnabled());
        chooseMenuAction(menu, action);
        QTRY_VERIFY(dialog() != nullptr);
        QCOMPARE(addressField(), QStringLiteral("127.0.44.2"));
        QTRY_VERIFY_WITH_TIMEOUT(part<QPushButton>("explain_copy")->isEnabled(), 20000);
        QCOMPARE(heading(), QStringLiteral("127.0.44.2: refused"));
        QCOMPARE(m_form->row_count(), 2u);  // the check adds no row
    }

    void entryMenuFillsOneAddressOnly_data() {
        QTest::addColumn<QString>("entry");
        QTest::addColumn<QString>("field");
        QTest::newRow("one address") << "127.0.44.2"
                                     << "127.0.44.2";
        QTest::newRow("padded") << "  127.0.44.2 "
                                << "127.0.44.2";
        QTest::newRow("a range") << "127.0.44.1-4"
                                 << "";
        QTest::newRow("a list") << "127.0.44.1,2"
                                << "";
    }
    void entryMenuFillsOneAddressOnly() {
        QFETCH(QString, entry);
        QFETCH(QString, field);
        explainFromEntry(entry);
        if (QTest::currentTestFailed()) return;  // no dialog to look at
        QCOMPARE(addressField(), field);
        if (field.isEmpty()) {
            QVERIFY(heading().isEmpty());  // nothing checked until Check
            QVERIFY(steps().isEmpty());
        }
    }

    void checkShowsTheSteps_data() {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("heading");
        QTest::addColumn<QStringList>("starts");  // each step's beginning, mark and words
        QTest::newRow("found") << "127.0.44.1"
                               << "127.0.44.1: found"
                               << QStringList{"\u2713  connected in", "\u2713  TLSv1.",
                                              "\u2713  HTTP 200, application/json, ",
                                              "\u2713  record: "};
        QTest::newRow("refused") << "127.0.44.2"
                                 << "127.0.44.2: refused" << QStringList{"\u2717  refused: "};
        QTest::newRow("not a device")
            << "127.0.44.3"
            << "127.0.44.3: HTTP 200 application/json: not a device record"
            << QStringList{"\u2713  connected in", "\u2713  TLSv1.",
                           "\u2713  HTTP 200, application/json, ",
                           "\u2717  record: not a device record: "};
        // A web server that is not a device: its status first, and "not JSON" said once.
        QTest::newRow("404 HTML") << "127.0.44.5"
                                  << "127.0.44.5: HTTP 404 text/html: not JSON"
                                  << QStringList{
                                         "\u2713  connected in", "\u2713  TLSv1.",
                                         "\u2713  HTTP 404, text/html, ",
                                         "\u2717  record: not JSON: syntax error at byte 0"};
        QTest::newRow("null record")
            << "127.0.44.6"
            << "127.0.44.6: HTTP 200 application/json: not a device record"
            << QStringList{"\u2713  connected in", "\u2713  TLSv1.",
                           "\u2713  HTTP 200, application/json, ",
                           "\u2717  record: not a device record: \"error\" is null"};
    }
    void checkShowsTheSteps() {
        QFETCH(QString, address);
        QFETCH(QString, heading);
        QFETCH(QStringList, starts);
        checkAndWait(address);
        if (QTest::currentTestFailed()) return;  // no dialog to look at
        QCOMPARE(this->heading(), heading);
        const QStringList shown = steps();
        QCOMPARE(shown.size(), starts.size());
        for (int i = 0; i < shown.size(); ++i)
            QVERIFY2(shown[i].startsWith(starts[i]), qPrintable(shown[i]));
        // No words twice in a row ("not JSON: not JSON", "is null: null").
        for (const QString& words :
             {QStringLiteral("not JSON: not JSON"), QStringLiteral("is null: null")})
            QVERIFY2(!shown.constLast().contains(words), qPrintable(shown.constLast()));
        if (address == QLatin1String("127.0.44.6"))
            QCOMPARE(shown.constLast(),
                     QStringLiteral("\u2717  record: not a device record: \"error\" is null"));
        if (shown.size() > 1) QVERIFY2(shown[1].contains("certificate CN="), qPrintable(shown[1]));
        // Nothing of the check reaches the table or the status bar.
        QCOMPARE(m_form->row_count(), 0u);
        QCOMPARE(status(), QStringLiteral("Ready"));
    }

    // The field is read as a scan reads the entry: each form of one address that a scan accepts
    // is checked as the address it stands for; anything else, a range or list too, is not one
    // address and checks nothing.
    void checkReadsTheAddressAsAScanDoes_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("heading");
        QTest::newRow("leading zero") << "127.0.44.01"
                                      << "127.0.44.1: found";
        QTest::newRow("leading zeros everywhere") << "0127.000.044.001"
                                                  << "127.0.44.1: found";
        QTest::newRow("blanks around it") << " \t127.0.44.1 \r\n"
                                          << "127.0.44.1: found";
        QTest::newRow("blanks around its numbers") << "127 . 0 .\t44. 01"
                                                   << "127.0.44.1: found";
        QTest::newRow("refused, leading zero") << "127.0.44.002"
                                               << "127.0.44.2: refused";
        QTest::newRow("a range") << "127.0.44.1-4"
                                 << "Not one IPv4 address: 127.0.44.1-4";
        QTest::newRow("a list") << "127.0.44.1,2"
                                << "Not one IPv4 address: 127.0.44.1,2";
        QTest::newRow("an octet too large") << "127.0.44.256"
                                            << "Not one IPv4 address: 127.0.44.256";
        QTest::newRow("three numbers") << " 127.0.44 "
                                       << "Not one IPv4 address: 127.0.44";
        QTest::newRow("nothing") << ""
                                 << "Not one IPv4 address: ";
    }
    void checkReadsTheAddressAsAScanDoes() {
        QFETCH(QString, typed);
        QFETCH(QString, heading);
        explainFromEntry(QString());
        if (QTest::currentTestFailed()) return;  // no dialog to look at
        part<QLineEdit>("explain_address")->setText(typed);
        QTest::mouseClick(part<QPushButton>("explain_check"), Qt::LeftButton);
        if (heading.startsWith(QStringLiteral("Not one"))) {
            QCOMPARE(part<QLabel>("explain_error")->text(), heading);
            QVERIFY(part<QLabel>("explain_error")->isVisible());
            QTest::qWait(200);  // nothing is checked: no outcome comes
            QVERIFY(!part<QPushButton>("explain_copy")->isEnabled());
            QVERIFY(steps().isEmpty());
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(part<QPushButton>("explain_copy")->isEnabled(), 20000);
            QCOMPARE(this->heading(), heading);
            QVERIFY(!part<QLabel>("explain_error")->isVisible());
        }
        QCOMPARE(addressField(), typed);  // the field keeps what was typed
    }

    // A typo after a check: the box says what is wrong, and the outcome shown stays.
    void typoKeepsTheLastOutcome() {
        checkAndWait("127.0.44.3");
        if (QTest::currentTestFailed()) return;  // no dialog to look at
        const QString before = heading();
        const QStringList stepsBefore = steps();
        const QString textBefore = dialog()->outcomeText();
        part<QLineEdit>("explain_address")->setText(QStringLiteral("127.0.44.3,"));
        QTest::mouseClick(part<QPushButton>("explain_check"), Qt::LeftButton);
        QCOMPARE(part<QLabel>("explain_error")->text(),
                 QStringLiteral("Not one IPv4 address: 127.0.44.3,"));
        QCOMPARE(heading(), before);
        QCOMPARE(steps(), stepsBefore);
        QCOMPARE(dialog()->outcomeText(), textBefore);
        QVERIFY(part<QPushButton>("explain_copy")->isEnabled());
        // A valid address checks again, and the line goes.
        part<QLineEdit>("explain_address")->setText(QStringLiteral("127.0.44.2"));
        QTest::mouseClick(part<QPushButton>("explain_check"), Qt::LeftButton);
        QVERIFY(!part<QLabel>("explain_error")->isVisible());
        QTRY_COMPARE_WITH_TIMEOUT(heading(), QStringLiteral("127.0.44.2: refused"), 20000);
    }

    void hostileNameIsShownEscapedAndCut() {
        checkAndWait("127.0.44.3");
        if (QTest::currentTestFailed()) return;  // no dialog to look at
        const QString last = steps().constLast();
        QVERIFY2(last.contains(
                     QStringLiteral("\"phoneName\" is \"X\\x07\\x1b[31mred\\u202eevil\\u2028AAA")),
                 qPrintable(last));
        QVERIFY2(last.contains(QStringLiteral("which does not begin with")), qPrintable(last));
        QVERIFY2(!hasHiddenCharacter(last), qPrintable(last));
        QVERIFY2(last.size() < 400, qPrintable(last));  // a thousand characters sent
        const QString text = dialog()->outcomeText();
        QVERIFY(!hasHiddenCharacter(QString(text).remove('\n')));
        QVERIFY(text.size() < 1200);
        QVERIFY(!hasHiddenCharacter(heading()));
    }

    void copyPutsTheOutcomeOnTheClipboard() {
        checkAndWait("127.0.44.3");
        if (QTest::currentTestFailed()) return;  // no dialog to look at
        QGuiApplication::clipboard()->clear();
        QTest::mouseClick(part<QPushButton>("explain_copy"), Qt::LeftButton);
        const QString copied = QGuiApplication::clipboard()->text();
        QCOMPARE(copied, dialog()->outcomeText());
        const QStringList lines = copied.split('\n');
        QCOMPARE(lines.value(0),
                 QStringLiteral("127.0.44.3: HTTP 200 application/json: not a device record"));
        QVERIFY(lines.value(1).startsWith(QStringLiteral("  [ok] connected in")));
        QVERIFY2(lines.value(4).startsWith(QStringLiteral("  [failed] record: not a device record: "
                                                          "\"phoneName\" is \"X\\x07\\x1b[31m")),
                 qPrintable(copied));
        QCOMPARE(lines.size(), 6);  // heading, four steps, and the text ends in a newline
        QVERIFY(lines.value(5).isEmpty());
    }

    void closingTheDialogMidCheckAbandonsIt_data() {
        QTest::addColumn<bool>("stopThrows");
        QTest::newRow("stop returns") << false;
        // As Windows' io_context::stop() did once a handle of the check's loop had been closed
        // under it: one diagnostic line, and the dialog goes all the same.
        QTest::newRow("stop throws") << true;
    }
    void closingTheDialogMidCheckAbandonsIt() {
        QFETCH(bool, stopThrows);
        explainFromEntry("127.0.44.4");
        if (QTest::currentTestFailed()) return;  // no dialog to look at
        QPointer<ExplainDialog> shown = dialog();
        QCOMPARE(heading(), QStringLiteral("Checking 127.0.44.4..."));
        QTest::qWait(300);  // the probe has connected and waits for a reply that never comes
        QVERIFY(!part<QPushButton>("explain_copy")->isEnabled());
        auto* close = [&]() -> QPushButton* {
            for (auto* button : shown->findChildren<QPushButton*>())
                if (button->text() == QStringLiteral("Close")) return button;
            return nullptr;
        }();
        QVERIFY(close);
        {
            std::optional<test_support::ThrowingStop> fault;
            if (stopThrows) fault.emplace();
            QTest::mouseClick(close, Qt::LeftButton);
            QTRY_VERIFY(shown.isNull());  // gone, its worker stopped and joined
        }
        QCOMPARE(m_lines->count(std::string("stop failed: ") + test_support::ThrowingStop::what),
                 stopThrows ? 1L : 0L);
        QTest::qWait(100);
        QCOMPARE(m_form->row_count(), 0u);
        QCOMPARE(status(), QStringLiteral("Ready"));
        // The window goes on as before: a check after it still runs.
        checkAndWait("127.0.44.1");
        if (QTest::currentTestFailed()) return;  // no dialog to look at
        QCOMPARE(heading(), QStringLiteral("127.0.44.1: found"));
    }

    void closingTheWindowMidCheckAbandonsIt() {
        explainFromEntry("127.0.44.4");
        if (QTest::currentTestFailed()) return;  // no dialog to look at
        QPointer<ExplainDialog> shown = dialog();
        QTest::qWait(300);
        QVERIFY(!shown.isNull());
        m_window.reset();  // the dialog goes with it, its probe pending for minutes
        m_form = nullptr;
        QVERIFY(shown.isNull());
        QTest::qWait(100);  // no report of the abandoned check reaches anything
    }
};

QTEST_MAIN(ExplainDialogTest)
#include "explain_dialog_test.moc"
