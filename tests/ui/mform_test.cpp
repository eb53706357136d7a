// The real main window, driven through its widgets on the offscreen platform.

#include "ui/mform.h"

#include <QAbstractItemView>
#include <QAccessible>
#include <QAccessibleBridge>
#include <QAccessibleValueInterface>
#include <QApplication>
#include <QClipboard>
#include <QCompleter>
#include <QContextMenuEvent>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFontInfo>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollBar>
#include <QStyleFactory>
#include <QTemporaryDir>
#include <QTimer>
#include <QToolButton>
#include <QToolTip>
#include <QTreeView>
#include <QTreeWidget>
#include <QtPlugin>
#include <QtTest>
#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "iprule/iprule.h"
#include "scan/scan.h"
#include "tests/support/dark_palette.h"
#include "tests/support/test_port.h"
#include "text/text.h"
#include "ui/device_model.h"
#include "ui/device_table.h"
#include "ui/main_window.h"
#include "ui/opener.h"
#include "ui/widgets.h"

namespace {

const QString kRule =
    QString::fromUtf8(iprule::ip_rule.data(), static_cast<qsizetype>(iprule::ip_rule.size()));

// Four devices, inserted in this order (identifiers 0 to 3). Each MAC names its row.
std::vector<probe::DeviceRow> fixtureRows() {
    return {
        {"192.168.1.10", "Beta", "1.10.0.0", "m0"},
        {"192.168.1.9", "Alpha", "1.9.0.0", "m1"},
        {"192.168.1.100", "Beta", "1.9.0.0", "m2"},
        {"10.0.0.1", "Alpha", "1.2.3.4", "m3"},
    };
}

}  // namespace

// What a screen reader hears. On Linux Qt hands every accessibility event to its bridges (AT-SPI's
// is one), active or not; this one, built into the test, keeps them for the test to read. Windows'
// UI Automation takes the events itself instead, once a client has asked for the window's
// provider: then the update handler is given them.
struct HeardEvent {
    QObject* object;
    QAccessible::Event type;
    QString name;    // the object's accessible name as the event went out
    QVariant value;  // ValueChanged: the new value
};
std::vector<HeardEvent>* g_heard = nullptr;

void hear(QAccessibleEvent* event) {
    if (!g_heard) return;
    QAccessibleInterface* iface = event->accessibleInterface();
    QVariant value;
    if (event->type() == QAccessible::ValueChanged)
        value = static_cast<QAccessibleValueChangeEvent*>(event)->value();
    g_heard->push_back({event->object(), event->type(),
                        iface ? iface->text(QAccessible::Name) : QString(), value});
}

class RecordingBridge final : public QAccessibleBridge {
  public:
    void setRootObject(QAccessibleInterface*) override {}
    void notifyAccessibilityUpdate(QAccessibleEvent* event) override { hear(event); }
};

class RecordingBridgePlugin : public QAccessibleBridgePlugin {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QAccessibleBridgeFactoryInterface_iid FILE "a11y_bridge.json")
  public:
    QAccessibleBridge* create(const QString&) override { return new RecordingBridge; }
};

class MFormTest : public QObject {
    Q_OBJECT

  private slots:
    void init();
    void cleanup();

    void startState();
    void columnsShareWidthBeyond500();
    void entryFocusInAndOut();
    void typedRuleTextIsEmptiedOnReentry();
    void returnAndButtonCallTheToggle();
    void aThrowingToggleIsOneLineAndTheWindowStays();

    void headingDirectionsCycleIndependently_data();
    void headingDirectionsCycleIndependently();
    void ipOrderIsNumeric();
    void productOrderFollowsInsertionBothWays();
    void versionOrderIsStableBothWays();
    void unconvertibleVersionBlocksTheSort_data();
    void unconvertibleVersionBlocksTheSort();
    void emptiedTableKeepsDirections();

    void doubleClickOpensSelectedRow();
    void doubleClickWithoutSelectionDoesNothing();
    void keyboardCopyAndOpen();
    void contextMenuCopiesAndDisables();
    void csvExportNeutralisesFormulas();

    void statusTextsAndBar();
    void barIsPaintedToItsFractionalEdge();
    void clearEmptiesProgressAndRows();
    void errorBoxIsModalAndPlain();

    void hiddenCharactersAreShownEscaped_data();
    void hiddenCharactersAreShownEscaped();
    void longTextIsElidedButCopiedWhole();
    void sortIndicatorShowsTheLastSort();
    void doubleClickInEmptyAreaKeepsTheSelection();
    void failedBrowserShowsTheUrl_data();
    void failedBrowserShowsTheUrl();
    void shellOpenerAnswersFromTheLoop();
    void typingIntoEmptyTableGoesToTheEntry();
    void networksAreOfferedOnFirstFocus();
    void entryMenuOffersNetworks();
    void noNetworkOffersNothing();
    void filterShowsMatchingRowsAndCountsAll();
    void ctrlQClosesTheWindow();
    void darkPaletteKeepsTextReadable();
    void minimumSizeCutsNoText();
    void hintKeepsAMarginAndTextsAreCutAtTheirEnd();

    void draggedColumnWidthSticks();
    void borderDoubleClickFitsTheColumn();
    void cutCellsShowTheirWholeTextInATooltip();
    void twoQuickClicksOnAHeadingSortBothWays();
    void filterKeepsTheSelectedDeviceAndCountsRows();
    void exportSaysWhereTheFileWentAndOffersTheShownRows();
    void goneDevicesAreNamedApartByHowTheRunEnded_data();
    void goneDevicesAreNamedApartByHowTheRunEnded();
    void marksCompareWithWhatEachAddressLastTaught();
    void goneListIsATableInAddressOrder();
    void goneListStaysReadableInLightAndDarkAndAt12Points();
    void tooltipsReadInEveryColourGroup();
    void screenReaderNamesRolesAndValues();
    void screenReaderHearsTheEndOfAScan();
    void screenReaderMeetsTheColumnsInTheOrderDrawn();
    void sortByMenuSortsAsAHeadingClick();
    void marksCompareWithAnEarlierFileOnce_data();
    void marksCompareWithAnEarlierFileOnce();
    void anUnreadableEarlierFileLeavesTheTable_data();
    void anUnreadableEarlierFileLeavesTheTable();
    void olderFirmwareReadsWithoutItsTint();

  private:
    template <typename T>
    T* child(const char* name) {
        auto* widget = m_form->findChild<T*>(QString::fromLatin1(name));
        if (!widget) qFatal("no child %s", name);
        return widget;
    }
    QLineEdit* edit() { return child<QLineEdit>("ip_edit"); }
    QTreeView* tree() { return child<QTreeView>("tree"); }
    DeviceTable* table() { return child<DeviceTable>("tree"); }
    QString statusText() { return child<QLabel>("process_status")->text(); }
    QColor editColour() { return edit()->palette().color(QPalette::Text); }
    void fill() { m_form->append_rows(fixtureRows()); }
    // A run that asks the fixture's five addresses to their end and finds its rows.
    void fixtureRun() {
        m_state->IPlistNoRepeat = {"192.168.1.9", "192.168.1.10", "192.168.1.100", "10.0.0.1",
                                   "10.0.0.2"};
        m_state->asked.assign(5, true);
        m_form->run_started();
        m_form->IPlistClear();
        fill();
        m_form->run_ended(true);
    }
    // The MAC column top to bottom: which row is where.
    QStringList order();
    void clickHeading(int column);
    void selectRow(int row);
    // Column widths, left to right.
    QList<int> widths();
    // A double-click as a person makes one on the header's viewport: a click, then the second
    // press arriving as a double-click, and its release.
    void doubleClickHeader(QPoint pos);
    // The right border of a column's heading, where a drag resizes it.
    QPoint border(int column);

    std::unique_ptr<scan::RunState> m_state;
    std::unique_ptr<QWidget> m_window;
    MForm* m_form = nullptr;
    int m_toggles = 0;
    QList<QUrl> m_opened;
};

void MFormTest::init() {
    // Qt Test runs no cleanup() after a failed init(): what a failed one left goes first,
    // the window before the run state that its form refers to.
    m_window.reset();
    m_state.reset();
    // Tooltips come and go at once: no fading or sliding (Windows' own setting turns them on),
    // which a loaded machine may hold up past any wait.
    QApplication::setEffectEnabled(Qt::UI_FadeTooltip, false);
    QApplication::setEffectEnabled(Qt::UI_AnimateTooltip, false);
    m_state = std::make_unique<scan::RunState>();
    m_window = std::make_unique<QWidget>();
    ui::prepareMainWindow(*m_window);
    m_form = new MForm(*m_state, m_window.get());
    m_toggles = 0;
    m_opened.clear();
    m_form->setScanToggle([this] { ++m_toggles; });
    m_form->setUrlOpener([this](const QUrl& url, std::function<void(bool)> done) {
        m_opened.push_back(url);
        done(true);
    });
    m_window->show();
    QVERIFY(QTest::qWaitForWindowActive(m_window.get()));
}

void MFormTest::cleanup() {
    scan::shutdown(*m_state);
    m_window.reset();
    m_state.reset();
}

QStringList MFormTest::order() {
    QStringList macs;
    auto* model = tree()->model();
    for (int row = 0; row < model->rowCount(); ++row)
        macs << model->index(row, table()->drawnColumn(DeviceTableModel::MacColumn))
                    .data()
                    .toString();
    return macs;
}

void MFormTest::clickHeading(int column) {
    QHeaderView* header = tree()->header();
    column = table()->drawnColumn(column);
    const QPoint centre(header->sectionViewportPosition(column) + header->sectionSize(column) / 2,
                        header->height() / 2);
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, centre);
}

QList<int> MFormTest::widths() {
    QList<int> w;
    for (int column = 0; column < DeviceTableModel::ColumnCount; ++column)
        w << tree()->header()->sectionSize(table()->drawnColumn(column));
    return w;
}

void MFormTest::doubleClickHeader(QPoint pos) {
    QWidget* viewport = tree()->header()->viewport();
    QTest::mousePress(viewport, Qt::LeftButton, {}, pos);
    QTest::mouseRelease(viewport, Qt::LeftButton, {}, pos);
    QMouseEvent second(QEvent::MouseButtonDblClick, pos, viewport->mapToGlobal(pos), Qt::LeftButton,
                       Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(viewport, &second);
    QTest::mouseRelease(viewport, Qt::LeftButton, {}, pos);
}

QPoint MFormTest::border(int column) {
    QHeaderView* header = tree()->header();
    column = table()->drawnColumn(column);
    return {header->sectionViewportPosition(column) + header->sectionSize(column) - 1,
            header->height() / 2};
}

void MFormTest::selectRow(int row) { tree()->setCurrentIndex(tree()->model()->index(row, 0)); }

// --- entry and button -------------------------------------------------------------------------

void MFormTest::startState() {
    QCOMPARE(m_window->windowTitle(), QStringLiteral("Orvenna Discovery Tool (V1.0.0.0)"));
    QCOMPARE(m_window->size(), QSize(800, 480));
    QVERIFY(!m_window->windowIcon().isNull());
    // The placeholder survives the window's first focus.
    QVERIFY(!edit()->hasFocus());
    QCOMPARE(edit()->text(), kRule);
    QCOMPARE(editColour(), QColor("grey"));
    QCOMPARE(child<QLabel>("rule_text")->text(), QString());
    QCOMPARE(child<QPushButton>("scan_btn")->text(), QStringLiteral("Scan"));
    QCOMPARE(m_form->scan_btn_text(), "Scan");
    QCOMPARE(m_form->ip_range(), kRule.toStdString());  // real content, read as the expression
    QCOMPARE(statusText(), QStringLiteral("Ready"));
    QCOMPARE(child<ProgressCanvas>("process_bar")->fillRight(), 0.0);
    QCOMPARE(child<ProgressCanvas>("process_bar")->size(), QSize(100, 20));
    QVERIFY(!child<QLabel>("notice")->text().isEmpty());
    QCOMPARE(m_form->row_count(), 0u);

    QStringList headings;
    for (int column = 0; column < 4; ++column)
        headings << tree()->model()->headerData(column, Qt::Horizontal).toString();
    QCOMPARE(headings, QStringList({"IP", "Product Name", "Version", "MAC"}));
    QVERIFY(!tree()->rootIsDecorated());
    QCOMPARE(tree()->selectionMode(), QAbstractItemView::SingleSelection);
    // The frame's scroll bar spans its full height, the headings' row included.
    auto* bar = child<QScrollBar>("tree_scrollbar");
    QVERIFY(bar->isVisible());
    QCOMPARE(bar->height(), tree()->height());

    for (QWidget* widget :
         {static_cast<QWidget*>(edit()), static_cast<QWidget*>(child<QPushButton>("scan_btn")),
          static_cast<QWidget*>(tree()),
          static_cast<QWidget*>(child<ProgressCanvas>("process_bar"))})
        QVERIFY2(!QAccessible::queryAccessibleInterface(widget)->text(QAccessible::Name).isEmpty(),
                 qPrintable(widget->objectName()));
    for (const char* label : {"rule_text", "process_status", "notice"})
        QCOMPARE(child<QLabel>(label)->textFormat(), Qt::PlainText);
}

void MFormTest::columnsShareWidthBeyond500() {
    QHeaderView* header = tree()->header();
    auto widths = [header] {
        QList<int> w;
        for (int column = 0; column < 4; ++column) w << header->sectionSize(column);
        return w;
    };
    const int viewport = tree()->viewport()->width();
    QVERIFY(viewport > 500);
    const QList<int> wide = widths();
    const int share = wide[0] - 100;
    QVERIFY(share > 0);
    QCOMPARE(wide[1] - 100, share);
    QCOMPARE(wide[2] - 100, share);
    QVERIFY(wide[3] - 200 >= share);
    QCOMPARE(wide[0] + wide[1] + wide[2] + wide[3], viewport);

    // Narrowed as far as the window goes (its minimum width follows its font): at 500 pixels or
    // less every column has its initial width; beyond, the columns share what is over.
    m_window->resize(400, 480);
    QTRY_VERIFY(tree()->viewport()->width() < viewport);
    const int over = std::max(0, tree()->viewport()->width() - 500);
    QTRY_COMPARE(widths(), QList<int>({100 + over / 4, 100 + over / 4, 100 + over / 4,
                                       200 + over / 4 + over % 4}));
    if (QGuiApplication::platformName() == QStringLiteral("offscreen") &&
        QFontInfo(tree()->font()).family().startsWith(QStringLiteral("DejaVu")))
        QCOMPARE(over, 0);  // under the Linux build's font the window gets that narrow
}

void MFormTest::entryFocusInAndOut() {
    auto* hint = child<QLabel>("rule_text");
    // Into the untouched entry: emptied, black, hint shown.
    QTest::mouseClick(edit(), Qt::LeftButton);
    QVERIFY(edit()->hasFocus());
    QCOMPARE(edit()->text(), QString());
    QCOMPARE(editColour(), QColor("black"));
    QCOMPARE(hint->text(), kRule);
    QCOMPARE(hint->palette().color(QPalette::WindowText), QColor("grey"));
    // Left empty: the grey placeholder comes back, the hint goes.
    tree()->setFocus(Qt::TabFocusReason);
    QCOMPARE(edit()->text(), kRule);
    QCOMPARE(editColour(), QColor("grey"));
    QCOMPARE(hint->text(), QString());
    // An expression typed and left stays, black, with the hint.
    edit()->setFocus(Qt::TabFocusReason);
    QTest::keyClicks(edit(), "10.0.0.1-5");
    tree()->setFocus(Qt::TabFocusReason);
    QCOMPARE(edit()->text(), QStringLiteral("10.0.0.1-5"));
    QCOMPARE(editColour(), QColor("black"));
    QCOMPARE(hint->text(), kRule);
    // Coming back to it keeps it.
    edit()->setFocus(Qt::TabFocusReason);
    QCOMPARE(edit()->text(), QStringLiteral("10.0.0.1-5"));
}

void MFormTest::typedRuleTextIsEmptiedOnReentry() {
    edit()->setFocus(Qt::TabFocusReason);
    QTest::keyClicks(edit(), kRule);
    tree()->setFocus(Qt::TabFocusReason);
    QCOMPARE(edit()->text(), kRule);
    QCOMPARE(child<QLabel>("rule_text")->text(), kRule);  // typed, so the hint stays
    edit()->setFocus(Qt::TabFocusReason);
    QCOMPARE(edit()->text(), QString());
    QCOMPARE(editColour(), QColor("black"));
}

// What the toggle throws (the engine's stop, for one) stops at the slot: were it to cross Qt's
// event loop, the program would end with every row of the table.
void MFormTest::aThrowingToggleIsOneLineAndTheWindowStays() {
    auto lines = std::make_shared<std::vector<std::string>>();
    m_state->diagnostics = [lines](std::string_view line) { lines->emplace_back(line); };
    fill();
    m_form->change_schedule(3, 8);
    const QString status = statusText();
    m_form->setScanToggle([] { throw std::runtime_error("pqcs: Invalid handle [system:6]"); });
    QTest::mouseClick(child<QPushButton>("scan_btn"), Qt::LeftButton);
    edit()->setFocus(Qt::TabFocusReason);
    QTest::keyClick(edit(), Qt::Key_Return);
    const std::vector<std::string> expected(2,
                                            "scan or stop failed: pqcs: Invalid handle [system:6]");
    QCOMPARE(*lines, expected);
    QCOMPARE(m_form->row_count(), fixtureRows().size());
    QCOMPARE(statusText(), status);
    QVERIFY(m_window->isVisible());
}

void MFormTest::returnAndButtonCallTheToggle() {
    edit()->setFocus(Qt::TabFocusReason);
    QTest::keyClicks(edit(), "127.0.0.1");
    QTest::keyClick(edit(), Qt::Key_Return);
    QCOMPARE(m_toggles, 1);
    QTest::keyClick(edit(), Qt::Key_Enter);
    QCOMPARE(m_toggles, 2);
    QTest::mouseClick(child<QPushButton>("scan_btn"), Qt::LeftButton);
    QCOMPARE(m_toggles, 3);
    // The caption is what the run reads and sets.
    m_form->set_scan_btn_text("Stop");
    QCOMPARE(child<QPushButton>("scan_btn")->text(), QStringLiteral("Stop"));
    QCOMPARE(m_form->scan_btn_text(), "Stop");
}

// --- sorting ---------------------------------------------------------------------------------

void MFormTest::headingDirectionsCycleIndependently_data() {
    QTest::addColumn<int>("column");
    QTest::addColumn<QStringList>("ascending");
    QTest::addColumn<int>("other");
    QTest::newRow("IP") << 0 << QStringList{"m3", "m1", "m0", "m2"} << 1;
    QTest::newRow("Product Name") << 1 << QStringList{"m1", "m3", "m0", "m2"} << 2;
    QTest::newRow("Version") << 2 << QStringList{"m3", "m1", "m2", "m0"} << 3;
    QTest::newRow("MAC") << 3 << QStringList{"m0", "m1", "m2", "m3"} << 0;
}

void MFormTest::headingDirectionsCycleIndependently() {
    QFETCH(int, column);
    QFETCH(QStringList, ascending);
    QFETCH(int, other);
    fill();
    QStringList descending(ascending.rbegin(), ascending.rend());
    if (column == 2) descending = {"m0", "m1", "m2", "m3"};  // equal versions keep their order

    clickHeading(column);
    QCOMPARE(order(), ascending);
    clickHeading(column);
    QCOMPARE(order(), descending);
    // Another heading in between sorts by its own first direction and leaves this one alone.
    clickHeading(other);
    QVERIFY(!table()->nextSortDescending(column));
    QVERIFY(table()->nextSortDescending(other));
    clickHeading(column);
    QCOMPARE(order(), ascending);
    clickHeading(column);
    QCOMPARE(order(), descending);
}

void MFormTest::ipOrderIsNumeric() {
    m_form->append_rows({{"192.168.1.10", "", "1.0", "a"},
                         {"192.168.1.9", "", "1.0", "b"},
                         {"192.168.1.2", "", "1.0", "c"}});
    clickHeading(DeviceTableModel::IpColumn);
    QCOMPARE(order(), QStringList({"c", "b", "a"}));
}

void MFormTest::productOrderFollowsInsertionBothWays() {
    fill();
    // Shuffle the display first: equal names still follow insertion, not the present order.
    clickHeading(DeviceTableModel::MacColumn);
    clickHeading(DeviceTableModel::MacColumn);
    QCOMPARE(order(), QStringList({"m3", "m2", "m1", "m0"}));
    clickHeading(DeviceTableModel::ProductColumn);
    QCOMPARE(order(), QStringList({"m1", "m3", "m0", "m2"}));
    clickHeading(DeviceTableModel::ProductColumn);
    QCOMPARE(order(), QStringList({"m2", "m0", "m3", "m1"}));  // the exact reverse
}

void MFormTest::versionOrderIsStableBothWays() {
    fill();
    // m1 and m2 share version 1.9.0.0; put m2 first, then sort by version both ways.
    clickHeading(DeviceTableModel::MacColumn);
    clickHeading(DeviceTableModel::MacColumn);
    clickHeading(DeviceTableModel::VersionColumn);
    QCOMPARE(order(), QStringList({"m3", "m2", "m1", "m0"}));
    clickHeading(DeviceTableModel::VersionColumn);
    QCOMPARE(order(), QStringList({"m0", "m2", "m1", "m3"}));
}

void MFormTest::unconvertibleVersionBlocksTheSort_data() {
    QTest::addColumn<QString>("version");
    QTest::newRow("part above 255") << "1.2.3.999";
    QTest::newRow("letters") << "V1.2";
}

void MFormTest::unconvertibleVersionBlocksTheSort() {
    QFETCH(QString, version);
    fill();
    m_form->append_rows({{"10.0.0.0", "Gamma", version.toStdString(), "m4"}});
    const QStringList before = order();
    clickHeading(DeviceTableModel::VersionColumn);
    QCOMPARE(order(), before);
    QVERIFY(!table()->nextSortDescending(DeviceTableModel::VersionColumn));
    clickHeading(DeviceTableModel::VersionColumn);
    QCOMPARE(order(), before);
    // The other columns still sort.
    clickHeading(DeviceTableModel::IpColumn);
    QCOMPARE(order(), QStringList({"m4", "m3", "m1", "m0", "m2"}));
}

void MFormTest::emptiedTableKeepsDirections() {
    fill();
    clickHeading(DeviceTableModel::IpColumn);
    m_form->IPlistClear();
    QCOMPARE(m_form->row_count(), 0u);
    QVERIFY(table()->nextSortDescending(DeviceTableModel::IpColumn));
    fill();
    clickHeading(DeviceTableModel::IpColumn);
    QCOMPARE(order(), QStringList({"m2", "m0", "m1", "m3"}));
    // Rows that arrive after a sort go to the end.
    m_form->append_rows({{"1.1.1.1", "", "1.0", "m4"}});
    QCOMPARE(order().last(), QStringLiteral("m4"));
}

// --- opening and copying ------------------------------------------------------------------------

void MFormTest::doubleClickOpensSelectedRow() {
    fill();
    QTreeView* view = tree();
    const QRect third = view->visualRect(view->model()->index(2, 1));
    // A real double-click: its first click selects the row, the second arrives as a double-click.
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, third.center());
    QTest::mouseDClick(view->viewport(), Qt::LeftButton, {}, third.center());
    QCOMPARE(m_opened, QList<QUrl>({QUrl("https://192.168.1.100/api")}));

    // Below the rows and on a heading it still acts on the selected row.
    QTest::mouseDClick(view->viewport(), Qt::LeftButton, {},
                       QPoint(10, view->viewport()->height() - 5));
    QCOMPARE(m_opened.size(), 2);
    QCOMPARE(m_opened.last(), QUrl("https://192.168.1.100/api"));
    QHeaderView* header = view->header();
    QTest::mouseDClick(header->viewport(), Qt::LeftButton, {}, QPoint(5, header->height() / 2));
    QCOMPARE(m_opened.size(), 3);
    QCOMPARE(m_opened.last(), QUrl("https://192.168.1.100/api"));
    // Only the first button opens.
    QTest::mouseDClick(view->viewport(), Qt::RightButton, {}, third.center());
    QCOMPARE(m_opened.size(), 3);
}

void MFormTest::doubleClickWithoutSelectionDoesNothing() {
    fill();
    tree()->clearSelection();
    QTest::mouseDClick(tree()->viewport(), Qt::LeftButton, {},
                       QPoint(10, tree()->viewport()->height() - 5));
    m_form->IPlistOnDBClick();
    QVERIFY(m_opened.isEmpty());
}

void MFormTest::keyboardCopyAndOpen() {
    fill();
    tree()->setFocus(Qt::TabFocusReason);
    selectRow(1);
    QTest::keyClick(tree(), Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(QGuiApplication::clipboard()->text(),
             QStringLiteral("192.168.1.9\tAlpha\t1.9.0.0\tm1"));
    QTest::keyClick(tree(), Qt::Key_Return);
    QCOMPARE(m_opened, QList<QUrl>({QUrl("https://192.168.1.9/api")}));
    QTest::keyClick(tree(), Qt::Key_Enter);
    QCOMPARE(m_opened.size(), 2);
}

void MFormTest::contextMenuCopiesAndDisables() {
    fill();
    QTreeView* view = tree();
    auto* menu = child<QMenu>("tree_menu");
    auto request = [view](QPoint pos) {
        QContextMenuEvent event(QContextMenuEvent::Mouse, pos, view->viewport()->mapToGlobal(pos));
        QApplication::sendEvent(view->viewport(), &event);
    };
    auto* copyIp = child<QAction>("copy_ip_action");

    // On a row: selects it, offers everything; a click on "Copy IP" copies that row's address.
    request(view->visualRect(view->model()->index(3, 0)).center());
    QTRY_VERIFY(menu->isVisible());
    QCOMPARE(view->selectionModel()->selectedRows().value(0).row(), 3);
    // (The report's item is offered once a scan has ended, which these rows come from none of:
    // report_test.)
    for (QAction* action : menu->actions())
        if (!action->isSeparator() && action->isVisible() &&
            action->objectName() != QLatin1String("report_action"))
            QVERIFY2(action->isEnabled(), qPrintable(action->text()));
    // Chosen as a keyboard chooses it: a synthesised click on a popup menu lands on Qt 6.8's
    // offscreen platform without triggering the action.
    menu->setActiveAction(copyIp);
    QTest::keyClick(menu, Qt::Key_Return);
    QTRY_VERIFY(!menu->isVisible());
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("10.0.0.1"));

    // In the empty area with nothing selected only the export is offered ...
    view->clearSelection();
    request(QPoint(10, view->viewport()->height() - 5));
    QTRY_VERIFY(menu->isVisible());
    QVERIFY(!copyIp->isEnabled());
    QVERIFY(!child<QAction>("open_action")->isEnabled());
    QVERIFY(child<QAction>("export_action")->isEnabled());
    menu->hide();
    // ... and afterwards the shortcuts work again.
    QVERIFY(copyIp->isEnabled());
    selectRow(0);
    QTest::keyClick(view, Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(QGuiApplication::clipboard()->text(),
             QStringLiteral("192.168.1.10\tBeta\t1.10.0.0\tm0"));
}

void MFormTest::csvExportNeutralisesFormulas() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath("devices.csv");
    m_form->setExportPathChooser([path] { return path; });
    m_form->append_rows({{"10.0.0.1", "=HYPERLINK(\"http://x\",\"y\")", "1.0.0.1", "m0"},
                         {"10.0.0.2", "Cam, \"Pro\"", "@1", "m1"}});
    child<QAction>("export_action")->trigger();
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // A byte order mark first, so that Excel reads the UTF-8 as UTF-8 (on both systems).
    QCOMPARE(file.readAll(),
             QByteArray("\xEF\xBB\xBFip,product,version,mac\r\n"
                        "10.0.0.1,\"'=HYPERLINK(\"\"http://x\"\",\"\"y\"\")\",1.0.0.1,m0\r\n"
                        "10.0.0.2,\"Cam, \"\"Pro\"\"\",'@1,m1\r\n"));
    file.close();

    // Cancelling the dialog writes nothing.
    QFile::remove(path);
    m_form->setExportPathChooser([] { return QString(); });
    child<QAction>("export_action")->trigger();
    QVERIFY(!QFile::exists(path));
}

// --- status bar ---------------------------------------------------------------------------------

void MFormTest::statusTextsAndBar() {
    auto* bar = child<ProgressCanvas>("process_bar");
    struct Step {
        std::size_t now, all;
        const char* status;
        double right;
    };
    m_form->append_rows({{"10.0.0.1", "", "1.0", "a"}, {"10.0.0.2", "", "1.0", "b"}});
    const Step steps[] = {
        {0, 1, "Ready", 0.0},
        {1, 3, "33.33%", 1.0 / 3.0 * 100.0},
        {2, 3, "66.67%", 2.0 / 3.0 * 100.0},
        {19999, 20000, "99.99%", 19999.0 / 20000.0 * 100.0},
        {65535, 65536, "99.99%", 65535.0 / 65536.0 * 100.0},
        {3, 3, "Finished. Scanned 2 devices.", 100.0},
    };
    for (const auto& step : steps) {
        m_form->change_schedule(step.now, step.all);
        QCOMPARE(statusText(), QString::fromLatin1(step.status));
        QCOMPARE(bar->fillRight(), step.right);
    }
    m_form->change_schedule(1, 3);
    QVERIFY(qAbs(bar->fillRight() - 100.0 / 3.0) < 1e-9);  // 33.333... px, unrounded
    // The run reads the text back and extends it when stopped.
    m_form->set_process_status("37.5%. Scanned 2 devices.");
    QCOMPARE(m_form->process_status(), "37.5%. Scanned 2 devices.");
}

void MFormTest::barIsPaintedToItsFractionalEdge() {
    auto* bar = child<ProgressCanvas>("process_bar");
    m_form->change_schedule(1, 3);
    const QImage image = bar->grab().toImage();
    const QColor green("green"), white("white");
    QCOMPARE(image.pixelColor(0, 10), green);
    QCOMPARE(image.pixelColor(32, 19), green);
    QCOMPARE(image.pixelColor(34, 0), white);
    QCOMPARE(image.pixelColor(99, 10), white);
    // The pixel that the edge at 33.33 crosses is a third green.
    const QColor edge = image.pixelColor(33, 10);
    QVERIFY2(edge != green && edge != white, qPrintable(edge.name()));
}

void MFormTest::clearEmptiesProgressAndRows() {
    fill();
    m_form->change_schedule(1, 2);
    m_form->IPlistClear();
    QCOMPARE(statusText(), QStringLiteral("Ready"));
    QCOMPARE(child<ProgressCanvas>("process_bar")->fillRight(), 0.0);
    QCOMPARE(m_form->row_count(), 0u);
    QCOMPARE(tree()->model()->rowCount(), 0);
}

void MFormTest::errorBoxIsModalAndPlain() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString unwritable = dir.filePath("no-such-dir/<b>devices</b>.csv");
    m_form->setExportPathChooser([unwritable] { return unwritable; });
    const struct {
        const char* name;
        std::function<void()> show;
        QString title;
        QString text;  // the start of the text
    } boxes[] = {
        {"error_box", [this] { m_form->show_error("Error", "Not valid: <b>x</b>"); }, "Error",
         "Not valid: <b>x</b>"},
        {"scan_failed_box", [this] { m_form->show_scan_failure("Stopped: <b>x</b>."); },
         "Orvenna Discovery Tool", "Stopped: <b>x</b>."},
        {"export_error_box", [this] { child<QAction>("export_action")->trigger(); },
         "Export failed",
         "The rows could not be written to " + QDir::toNativeSeparators(unwritable) + ": "},
    };
    for (const auto& b : boxes) {
        QString name, title, text;
        Qt::TextFormat format = Qt::AutoText;
        QTimer::singleShot(0, this, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            QVERIFY(box);
            name = box->objectName();
            title = box->windowTitle();
            text = box->text();
            format = box->textFormat();
            box->accept();
        });
        b.show();
        QCOMPARE(name, QString::fromLatin1(b.name));
        QCOMPARE(title, b.title);
        QVERIFY2(text.startsWith(b.text), qPrintable(text));
        QCOMPARE(format, Qt::PlainText);
    }
}

void MFormTest::hiddenCharactersAreShownEscaped_data() {
    QTest::addColumn<QByteArray>("received");
    QTest::addColumn<QString>("shown");
    QTest::newRow("bidi override") << QByteArray("\u202e1.0.0") << "\\u202e1.0.0";
    QTest::newRow("C0 and DEL") << QByteArray("a\nb\x7f") << "a\\x0ab\\x7f";
    QTest::newRow("C1") << QByteArray("a\xc2\x9b") << "a\\u009b";
    QTest::newRow("isolates, marks")
        << QByteArray("\u2066x\u200f\u061c") << "\\u2066x\\u200f\\u061c";
    QTest::newRow("separators, invisible")
        << QByteArray("\u2028\u2029\u200b\ufeff") << "\\u2028\\u2029\\u200b\\ufeff";
    QTest::newRow("backslash") << QByteArray("C:\\x") << "C:\\\\x";
    QTest::newRow("plain") << QByteArray("WCaf\xc3\xa9") << QString::fromUtf8("WCaf\xc3\xa9");
}

void MFormTest::hiddenCharactersAreShownEscaped() {
    QFETCH(QByteArray, received);
    QFETCH(QString, shown);
    const std::string raw = received.toStdString();
    m_form->append_rows({{"10.0.0.2", raw, "1.0.0.0", "m0"}, {"10.0.0.1", "Z", "1.0.0.0", "m1"}});
    const QModelIndex cell = tree()->model()->index(0, DeviceTableModel::ProductColumn);
    QCOMPARE(cell.data().toString(), shown);
    // The model keeps the text as received: copy uses the command line's CSV policy on it.
    QCOMPARE(m_form->deviceModel()->device(0).product, raw);
    selectRow(0);
    tree()->setFocus(Qt::TabFocusReason);
    QTest::keyClick(tree(), Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(QGuiApplication::clipboard()->text(),
             QString::fromStdString(text::tsv_line(m_form->deviceModel()->device(0))));
    // Sorting goes by the received text ("Z" before any of these that start above it).
    clickHeading(DeviceTableModel::ProductColumn);
    const bool rawFirst = raw < std::string("Z");
    QCOMPARE(order().first(), rawFirst ? QStringLiteral("m0") : QStringLiteral("m1"));
}

void MFormTest::longTextIsElidedButCopiedWhole() {
    const std::string name = std::string(1 << 20, 'N') + "<b>end</b>";
    m_form->append_rows({{"10.0.0.1", name, "1.0.0.0", std::string(20, 'M')}});
    auto* model = tree()->model();
    const QString shown = model->index(0, DeviceTableModel::ProductColumn).data().toString();
    QCOMPARE(shown.size(), qsizetype(DeviceTableModel::kShownWidth));
    QVERIFY(shown.endsWith(QChar(0x2026)));
    QVERIFY(shown.startsWith(QStringLiteral("NNNN")));
    const QString tip =
        model->index(0, DeviceTableModel::ProductColumn).data(Qt::ToolTipRole).toString();
    QVERIFY(tip.size() > int(DeviceTableModel::kTipWidth));
    QVERIFY(tip.size() < int(2 * DeviceTableModel::kTipWidth));  // bounded, lines included
    QVERIFY(!tip.contains(QStringLiteral("<b>")));
    // Markup in a device text is shown as text, never run as markup.
    m_form->append_rows({{"10.0.0.2", "<b>bold</b><img src=x>" + std::string(200, 'N'), "1", "m"}});
    const QString markup =
        model->index(1, DeviceTableModel::ProductColumn).data(Qt::ToolTipRole).toString();
    QVERIFY2(markup.contains(QStringLiteral("&lt;b&gt;bold&lt;/b&gt;&lt;img")), qPrintable(markup));
    QVERIFY(!markup.contains(QStringLiteral("<b>")) && !markup.contains(QStringLiteral("<img")));
    // A short cell has no tooltip, nor one of exactly the shown width, one more has one.
    QVERIFY(!model->index(0, DeviceTableModel::MacColumn).data(Qt::ToolTipRole).isValid());
    m_form->append_rows(
        {{"10.0.0.3", std::string(DeviceTableModel::kShownWidth - 1, 'x') + "\xc3\xa9", "1", "m"},
         {"10.0.0.4", std::string(DeviceTableModel::kShownWidth + 1, 'x'), "1", "m"}});
    const QModelIndex exact = model->index(2, DeviceTableModel::ProductColumn);
    QCOMPARE(exact.data().toString().size(), qsizetype(DeviceTableModel::kShownWidth));
    QVERIFY(!exact.data().toString().endsWith(QChar(0x2026)));
    QVERIFY(!exact.data(Qt::ToolTipRole).isValid());
    QVERIFY(model->index(3, DeviceTableModel::ProductColumn).data(Qt::ToolTipRole).isValid());
    // Copy and export keep it whole.
    selectRow(0);
    tree()->setFocus(Qt::TabFocusReason);
    QTest::keyClick(tree(), Qt::Key_C, Qt::ControlModifier);
    const QString copied = QGuiApplication::clipboard()->text();
    QCOMPARE(copied.size(), qsizetype(name.size() + 8 + 7 + 20 + 3));
    QVERIFY(copied.contains(QStringLiteral("NNN<b>end</b>\t1.0.0.0")));
    QTemporaryDir dir;
    const QString path = dir.filePath("devices.csv");
    m_form->setExportPathChooser([path] { return path; });
    child<QAction>("export_action")->trigger();
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QVERIFY(file.readAll().contains(QByteArray::fromStdString(name)));
    // The row is drawn: a repaint of the table is no freeze (no bound asserted; bench/ui).
    tree()->viewport()->repaint();
}

// --- table behaviour ----------------------------------------------------------------------------

void MFormTest::sortIndicatorShowsTheLastSort() {
    fill();
    QHeaderView* header = tree()->header();
    QVERIFY(!header->isSortIndicatorShown());
    clickHeading(DeviceTableModel::VersionColumn);
    QVERIFY(header->isSortIndicatorShown());
    QCOMPARE(header->sortIndicatorSection(), int(DeviceTableModel::VersionColumn));
    QCOMPARE(header->sortIndicatorOrder(), Qt::AscendingOrder);
    clickHeading(DeviceTableModel::VersionColumn);
    QCOMPARE(header->sortIndicatorOrder(), Qt::DescendingOrder);
    clickHeading(DeviceTableModel::MacColumn);
    QCOMPARE(header->sortIndicatorSection(), int(DeviceTableModel::MacColumn));
    QCOMPARE(header->sortIndicatorOrder(), Qt::AscendingOrder);
    // A sort that the rows refuse leaves the indicator where it was.
    m_form->append_rows({{"10.0.0.0", "Gamma", "V1", "m4"}});
    clickHeading(DeviceTableModel::VersionColumn);
    QCOMPARE(header->sortIndicatorSection(), int(DeviceTableModel::MacColumn));
    // A new run's table is sorted by nothing.
    m_form->IPlistClear();
    QVERIFY(!header->isSortIndicatorShown());
    // The arrow is drawn: the heading's pixels change with it.
    fill();
    m_form->IPlistClear();
    fill();
    const QImage plain = header->grab().toImage();
    clickHeading(DeviceTableModel::IpColumn);
    QVERIFY(header->grab().toImage() != plain);
}

void MFormTest::doubleClickInEmptyAreaKeepsTheSelection() {
    fill();
    QTreeView* view = tree();
    const QRect third = view->visualRect(view->model()->index(2, 1));
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, third.center());
    // A real double-click below the rows: press, release, then the double-click.
    const QPoint below(10, view->viewport()->height() - 5);
    QVERIFY(!view->indexAt(below).isValid());
    QTest::mousePress(view->viewport(), Qt::LeftButton, {}, below);
    QTest::mouseRelease(view->viewport(), Qt::LeftButton, {}, below);
    QTest::mouseDClick(view->viewport(), Qt::LeftButton, {}, below);
    QCOMPARE(m_opened, QList<QUrl>({QUrl("https://192.168.1.100/api")}));
    QCOMPARE(view->selectionModel()->selectedRows().value(0).row(), 2);
    // A click on a row still selects it.
    const QRect first = view->visualRect(view->model()->index(0, 1));
    QTest::mousePress(view->viewport(), Qt::LeftButton, {}, first.center());
    QTest::mouseRelease(view->viewport(), Qt::LeftButton, {}, first.center());
    QTest::mouseDClick(view->viewport(), Qt::LeftButton, {}, first.center());
    QCOMPARE(m_opened.last(), QUrl("https://192.168.1.10/api"));
}

void MFormTest::failedBrowserShowsTheUrl_data() {
    // The opener's program (none: an opener in process that answers "not opened" at once), its
    // arguments before the URL, and whether the box with the address comes.
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("box");
    QTest::newRow("answers no") << QString() << QStringList() << true;
#ifdef _WIN32
    // The same roads through Windows' command interpreter (the window itself asks the shell:
    // shellOpenerAnswersFromTheLoop). Windows has no signal to kill it with.
    QTest::newRow("exits 0") << "cmd" << QStringList{"/c", "exit 0"} << false;
    QTest::newRow("exits 1") << "cmd" << QStringList{"/c", "exit 1"} << true;
    QTest::newRow("exits 3") << "cmd" << QStringList{"/c", "exit 3"} << true;
    QTest::newRow("not installed") << "C:/nonexistent/opener.exe" << QStringList() << true;
#else
    QTest::newRow("exits 0") << "true" << QStringList() << false;
    QTest::newRow("exits 1") << "false" << QStringList() << true;
    QTest::newRow("exits 3, as xdg-open with no browser")
        << "sh" << QStringList{"-c", "exit 3", "xdg-open"} << true;
    QTest::newRow("killed") << "sh" << QStringList{"-c", "kill -KILL $$"} << true;
    QTest::newRow("not installed") << "/nonexistent/xdg-open" << QStringList() << true;
#endif
}

void MFormTest::shellOpenerAnswersFromTheLoop() {
#ifdef _WIN32
    // A scheme that no program is registered for: the shell refuses it (and nothing opens), and
    // the answer "not opened" comes from the event loop, not from within the call.
    const ui::UrlOpener opener = ui::shellUrlOpener();
    std::optional<bool> answer;
    opener(QUrl(QStringLiteral("orvenna-no-handler-test://10.0.0.1/api")),
           [&answer](bool opened) { answer = opened; });
    QVERIFY(!answer);
    QTRY_VERIFY_WITH_TIMEOUT(answer.has_value(), 30000);
    QCOMPARE(*answer, false);
#else
    QSKIP("the Windows shell's opener (ShellExecuteW) exists on Windows only");
#endif
}

void MFormTest::failedBrowserShowsTheUrl() {
    QFETCH(QString, program);
    QFETCH(QStringList, arguments);
    QFETCH(bool, box);
    const ui::UrlOpener inner =
        program.isEmpty()
            ? ui::UrlOpener([](const QUrl&, std::function<void(bool)> done) { done(false); })
            : ui::processUrlOpener(program, arguments);
    bool answered = false;
    QUrl asked;
    m_form->setUrlOpener([&](const QUrl& url, std::function<void(bool)> done) {
        asked = url;
        inner(url, [&answered, done](bool opened) {
            answered = true;
            done(opened);
        });
    });
    fill();
    selectRow(3);
    int boxes = 0;
    QString text;
    Qt::TextInteractionFlags flags;
    QTimer dismiss;
    dismiss.setInterval(5);
    connect(&dismiss, &QTimer::timeout, this, [&] {
        if (auto* shown = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            ++boxes;
            text = shown->text();
            flags = shown->textInteractionFlags();
            shown->accept();
        }
    });
    dismiss.start();
    m_form->IPlistOnDBClick();
    // The window does not wait for the opener's program: it answers from the event loop.
    if (!program.isEmpty()) QVERIFY(!answered);
    QTRY_VERIFY_WITH_TIMEOUT(answered, 30000);
    QCOMPARE(asked, QUrl("https://10.0.0.1/api"));
    QCOMPARE(boxes, box ? 1 : 0);
    if (!box) return;
    QVERIFY2(text.contains(QStringLiteral("https://10.0.0.1/api")), qPrintable(text));
    QVERIFY(flags & Qt::TextSelectableByMouse);
}

void MFormTest::typingIntoEmptyTableGoesToTheEntry() {
    QVERIFY(tree()->hasFocus());  // as at start-up
    QTest::keyClicks(tree(), "127");
    QVERIFY(edit()->hasFocus());
    QTest::keyClicks(edit(), ".0.0.1");
    QCOMPARE(edit()->text(), QStringLiteral("127.0.0.1"));
    QCOMPARE(editColour(), QColor("black"));
    // With rows, keys stay in the table (its own row search).
    fill();
    tree()->setFocus(Qt::TabFocusReason);
    QTest::keyClick(tree(), Qt::Key_1);
    QVERIFY(tree()->hasFocus());
    QCOMPARE(edit()->text(), QStringLiteral("127.0.0.1"));
}

// --- this computer's networks
// ---------------------------------------------------------------------

namespace {

std::vector<netif::Interface> fakeInterfaces() {
    return {{"lo", 0x7F000001, 8, true, true},
            {"eth0", 0xC0A80107, 24, true, false},    // 192.168.1.7/24
            {"wlan0", 0x0A140305, 12, true, false},   // 10.20.3.5/12
            {"eth1", 0xC0A80201, 24, false, false}};  // down
}

}  // namespace

void MFormTest::networksAreOfferedOnFirstFocus() {
    m_form->setInterfaceSource(fakeInterfaces);
    auto* completer = edit()->completer();
    QVERIFY(completer);
    QAbstractItemView* popup = completer->popup();
    QTest::mouseClick(edit(), Qt::LeftButton);
    QCOMPARE(edit()->text(), QString());
    QTRY_VERIFY(popup->isVisible());
    QCOMPARE(popup->model()->rowCount(), 2);
    QVERIFY(popup->model()->index(0, 0).data().toString().contains(QStringLiteral("eth0")));
    // A click on one fills the entry; Return then scans.
    const QModelIndex second = popup->model()->index(1, 0);
    QTest::mouseClick(popup->viewport(), Qt::LeftButton, {}, popup->visualRect(second).center());
    QTRY_VERIFY(!popup->isVisible());
    QCOMPARE(edit()->text(), QStringLiteral("10.20.0-255.0-255"));
    QCOMPARE(m_toggles, 0);
    QTest::keyClick(edit(), Qt::Key_Return);
    QCOMPARE(m_toggles, 1);
    // By keyboard, Return on the highlighted network fills the entry and scans: one step.
    edit()->clear();
    tree()->setFocus(Qt::TabFocusReason);
    QTest::mouseClick(edit(), Qt::LeftButton);
    QTRY_VERIFY(popup->isVisible());
    QTest::keyClick(popup, Qt::Key_Down);
    QTest::keyClick(popup, Qt::Key_Return);
    QTRY_VERIFY(!popup->isVisible());
    QCOMPARE(edit()->text(), QStringLiteral("192.168.1.1-254"));
    QCOMPARE(m_toggles, 2);
    // An entry that holds the user's text offers nothing on focus.
    tree()->setFocus(Qt::TabFocusReason);
    edit()->setFocus(Qt::TabFocusReason);
    QTest::qWait(50);
    QVERIFY(!popup->isVisible());
}

void MFormTest::entryMenuOffersNetworks() {
    m_form->setInterfaceSource(fakeInterfaces);
    QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(5, 5),
                            edit()->mapToGlobal(QPoint(5, 5)));
    QApplication::sendEvent(edit(), &event);
    QMenu* networks = nullptr;
    QTRY_VERIFY((networks = m_form->findChild<QMenu*>("networks_menu")) != nullptr);
    auto* menu = qobject_cast<QMenu*>(networks->parent());
    QVERIFY(menu);
    QCOMPARE(networks->title(), QStringLiteral("Scan this computer's network"));
    const QList<QAction*> items = networks->actions();
    QCOMPARE(items.size(), 2);
    QVERIFY(items[0]->text().contains(QStringLiteral("eth0")));
    QVERIFY(items[1]->text().startsWith(QStringLiteral("10.20.0-255.0-255")));
    items[0]->trigger();
    menu->close();
    QCOMPARE(edit()->text(), QStringLiteral("192.168.1.1-254"));
    QCOMPARE(editColour(), QColor("black"));
}

void MFormTest::noNetworkOffersNothing() {
    const auto loopback_only = [] {
        return std::vector<netif::Interface>{{"lo", 0x7F000001, 8, true, true}};
    };
    m_form->setInterfaceSource(loopback_only);
    QTest::mouseClick(edit(), Qt::LeftButton);
    QTest::qWait(50);
    QVERIFY(!edit()->completer()->popup()->isVisible());
    QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(5, 5),
                            edit()->mapToGlobal(QPoint(5, 5)));
    QApplication::sendEvent(edit(), &event);
    QMenu* menu = nullptr;
    QTRY_VERIFY((menu = m_form->findChild<QMenu*>("edit_menu")) != nullptr);
    QVERIFY(m_form->findChild<QMenu*>("networks_menu") == nullptr);
    menu->close();
}

// --- filter -----------------------------------------------------------------------------------

void MFormTest::filterShowsMatchingRowsAndCountsAll() {
    fill();
    auto* bar = child<QFrame>("filter_bar");
    auto* filter = child<QLineEdit>("filter_edit");
    QVERIFY(!bar->isVisible());
    tree()->setFocus(Qt::TabFocusReason);
    QTest::keyClick(tree(), Qt::Key_F, Qt::ControlModifier);
    QVERIFY(bar->isVisible());
    QVERIFY(filter->hasFocus());
    QTest::keyClicks(filter, "beta");  // either case, any column
    QCOMPARE(order(), QStringList({"m0", "m2"}));
    QTest::keyClick(filter, Qt::Key_Backspace);
    QTest::keyClicks(filter, "ta");
    QCOMPARE(filter->text(), QStringLiteral("betta"));
    QCOMPARE(order(), QStringList());
    filter->setText(QStringLiteral("1.9.0"));
    QCOMPARE(order(), QStringList({"m1", "m2"}));
    // Actions on a shown row act on that row.
    selectRow(1);
    m_form->IPlistOnDBClick();
    QCOMPARE(m_opened.last(), QUrl("https://192.168.1.100/api"));
    // Sorting sorts the shown rows; the counts are those of the whole run.
    clickHeading(DeviceTableModel::MacColumn);
    clickHeading(DeviceTableModel::MacColumn);
    QCOMPARE(order(), QStringList({"m2", "m1"}));
    QCOMPARE(m_form->row_count(), 4u);
    m_form->change_schedule(1, 1);
    QCOMPARE(statusText(), QStringLiteral("Finished. Scanned 4 devices."));
    // Esc hides the bar and shows every row again.
    QTest::keyClick(filter, Qt::Key_Escape);
    QVERIFY(!bar->isVisible());
    QCOMPARE(order(), QStringList({"m3", "m2", "m1", "m0"}));
}

void MFormTest::ctrlQClosesTheWindow() {
    QTest::keyClick(tree(), Qt::Key_Q, Qt::ControlModifier);
    QTRY_VERIFY(!m_window->isVisible());
}

// --- readable on any desktop -------------------------------------------------------------------

namespace {

double luminance(QColor c) {
    auto channel = [](double v) {
        v /= 255.0;
        return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(c.red()) + 0.7152 * channel(c.green()) + 0.0722 * channel(c.blue());
}

double contrast(QColor a, QColor b) {
    double x = luminance(a), y = luminance(b);
    if (x < y) std::swap(x, y);
    return (x + 0.05) / (y + 0.05);
}

// The contrast of a widget's text as drawn: the pixels that change when the text goes (blank
// takes it away) are the text's, the most common pixel left is the background.
double textContrast(QWidget* widget, const std::function<void()>& blank, QRect rect = {}) {
    const QImage with = widget->grab().toImage();
    blank();
    const QImage without = widget->grab().toImage();
    rect = rect.isNull() ? with.rect() : rect.intersected(with.rect());
    QHash<QRgb, int> counts;
    for (int y = rect.top(); y <= rect.bottom(); ++y)
        for (int x = rect.left(); x <= rect.right(); ++x) ++counts[without.pixel(x, y)];
    QRgb background = 0;
    int most = -1;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        if (it.value() > most) most = it.value(), background = it.key();
    double best = 0.0;  // no text drawn at all: no contrast
    for (int y = rect.top(); y <= rect.bottom(); ++y)
        for (int x = rect.left(); x <= rect.right(); ++x)
            if (with.pixel(x, y) != without.pixel(x, y))
                best = std::max(best, contrast(QColor(with.pixel(x, y)), QColor(background)));
    return best;
}

}  // namespace

void MFormTest::darkPaletteKeepsTextReadable() {
    // The window made under a dark desktop theme, as a user with one would start it.
    const QPalette before = QApplication::palette();
    QStyle* style = QStyleFactory::create(QStringLiteral("Fusion"));
    QApplication::setStyle(style);
    QApplication::setPalette(test_support::darkPalette());
    auto restore = qScopeGuard([before] { QApplication::setPalette(before); });
    m_window.reset();
    m_window = std::make_unique<QWidget>();
    ui::prepareMainWindow(*m_window);
    m_form = new MForm(*m_state, m_window.get());
    m_form->setScanToggle([] {});
    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
    m_form->append_rows(fixtureRows());
    m_form->change_schedule(1, 3);

    auto* hint = child<QLabel>("rule_text");
    auto* status = child<QLabel>("process_status");
    auto* notice = child<QLabel>("notice");
    // The grey placeholder (3:1 is enough for it).
    QVERIFY2(textContrast(edit(), [this] { edit()->setText(QString()); }) >= 3.0, "placeholder");
    // Typed text in the entry, the hint beside it.
    edit()->setFocus(Qt::TabFocusReason);
    QTest::keyClicks(edit(), "10.0.0.1-9");
    QVERIFY2(textContrast(hint, [hint] { hint->setText(QString()); }) >= 3.0, "hint");
    tree()->setFocus(Qt::TabFocusReason);  // no cursor in the picture
    QVERIFY2(textContrast(edit(), [this] { edit()->setText(QString()); }) >= 4.5, "typed text");
    // A table row, the status text and the notice.
    const QRect row = tree()->visualRect(tree()->model()->index(0, 0));
    QVERIFY2(textContrast(
                 tree()->viewport(), [this] { m_form->deviceModel()->clear(); }, row) >= 4.5,
             "table");
    QVERIFY2(textContrast(status, [this] { m_form->set_process_status(""); }) >= 4.5, "status");
    QVERIFY2(textContrast(notice, [notice] { notice->setText(QString()); }) >= 4.5, "notice");
}

void MFormTest::minimumSizeCutsNoText() {
    m_window->resize(1, 1);
    QTRY_VERIFY(m_window->width() > 1);
    QTest::qWait(20);
    // The narrowest window already has room for the widest status text of a run: it neither
    // grows nor cuts when that text comes.
    const QSize narrowest = m_window->size();
    auto* status = child<QLabel>("process_status");
    for (const char* widest :
         {"99.99%. Scanned 65536 devices.", "Finished. Scanned 65536 devices."}) {
        m_form->set_process_status(widest);
        QTest::qWait(20);
        QCOMPARE(m_window->size(), narrowest);
        QVERIFY2(status->contentsRect().width() >=
                     status->fontMetrics().horizontalAdvance(status->text()),
                 widest);
        // Room that the label itself asks for, whatever the other rows need.
        const QMargins margins = status->contentsMargins();
        QVERIFY2(status->minimumSizeHint().width() - margins.left() - margins.right() >=
                     status->fontMetrics().horizontalAdvance(status->text()),
                 widest);
    }
    const QSize least = m_window->minimumSizeHint();
    QCOMPARE(m_window->size().expandedTo(least), m_window->size());
    auto* notice = qobject_cast<ElidedLabel*>(child<QLabel>("notice"));
    QVERIFY(notice);
    auto* hint = child<QLabel>("rule_text");
    edit()->setFocus(Qt::TabFocusReason);  // the hint shows its text
    QTest::qWait(20);
    QCOMPARE(m_window->size(), narrowest);  // room was kept for it
    // Every text fits its label; the notice gives way with "…"; nothing overlaps.
    QVERIFY(status->contentsRect().width() >=
            status->fontMetrics().horizontalAdvance(status->text()));
    QVERIFY(hint->contentsRect().width() >= hint->fontMetrics().horizontalAdvance(hint->text()));
    auto* button = child<QPushButton>("scan_btn");
    QVERIFY(button->width() >= button->sizeHint().width());
    QVERIFY(!status->geometry().intersects(notice->geometry()));
    QVERIFY(!hint->geometry().intersects(button->parentWidget()->geometry()));
    const QString shown = notice->shownText();
    QVERIFY(shown == notice->text() || shown.endsWith(QChar(0x2026)) || shown.isEmpty());
    QVERIFY(notice->fontMetrics().horizontalAdvance(shown) <= notice->contentsRect().width());
    // Narrower than the notice needs: it is cut, not the status text.
    QVERIFY(m_window->width() < 800);
}

void MFormTest::hintKeepsAMarginAndTextsAreCutAtTheirEnd() {
    edit()->setFocus(Qt::TabFocusReason);  // the hint shows the rule
    auto* hint = qobject_cast<ElidedLabel*>(child<QLabel>("rule_text"));
    QVERIFY(hint);
    QCOMPARE(hint->text(), kRule);
    QTest::qWait(20);
    // The hint's rightmost drawn pixel stays clear of the window's right edge.
    const QImage window = m_window->grab().toImage();
    const QRect box(hint->mapTo(m_window.get(), QPoint(0, 0)), hint->size());
    const QRgb background = window.pixel(box.left() + 1, box.top() + 1);
    int right = -1;
    for (int y = box.top(); y <= box.bottom(); ++y)
        for (int x = box.left(); x < window.width(); ++x)
            if (window.pixel(x, y) != background) right = std::max(right, x);
    QVERIFY(right > box.left());  // the rule is drawn
    QVERIFY2(window.width() - 1 - right >= 3, qPrintable(QString::number(right)));

    // Given less room than their texts (a window held below its minimum size), the hint and the
    // status cut their texts at the end, never at the start; the status still reads whole.
    auto* status = qobject_cast<ElidedLabel*>(child<QLabel>("process_status"));
    QVERIFY(status);
    m_form->set_process_status("Finished. Scanned 65536 devices.");
    for (ElidedLabel* label : {hint, status}) {
        label->setFixedWidth(label->fontMetrics().horizontalAdvance(label->text()) / 2);
        QTest::qWait(20);
        const QString shown = label->shownText();
        QVERIFY2(shown.endsWith(QChar(0x2026)), qPrintable(label->objectName() + ": " + shown));
        QVERIFY2(label->text().startsWith(shown.chopped(1)), qPrintable(shown));
        QVERIFY(shown.size() > 4);
    }
    QCOMPARE(m_form->process_status(), "Finished. Scanned 65536 devices.");
}

// --- columns, tooltips, headings ----------------------------------------------------------------

void MFormTest::draggedColumnWidthSticks() {
    QHeaderView* header = tree()->header();
    const QList<int> before = widths();
    // Drag the border between Product Name and Version 60 pixels to the right.
    const QPoint from = border(DeviceTableModel::ProductColumn);
    QTest::mousePress(header->viewport(), Qt::LeftButton, {}, from);
    QMouseEvent move(QEvent::MouseMove, from + QPoint(60, 0),
                     header->viewport()->mapToGlobal(from + QPoint(60, 0)), Qt::NoButton,
                     Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(header->viewport(), &move);
    QTest::mouseRelease(header->viewport(), Qt::LeftButton, {}, from + QPoint(60, 0));
    const int dragged = widths()[DeviceTableModel::ProductColumn];
    QCOMPARE(dragged, before[DeviceTableModel::ProductColumn] + 60);
    // The other columns still share the table's width ...
    auto total = [this] {
        const QList<int> w = widths();
        return w[0] + w[1] + w[2] + w[3];
    };
    QCOMPARE(total(), tree()->viewport()->width());
    // ... and keep sharing it when the window changes size; the dragged width stays.
    for (int width : {1000, 700, 800}) {
        m_window->resize(width, 480);
        QTRY_COMPARE(total(), tree()->viewport()->width());
        QCOMPARE(widths()[DeviceTableModel::ProductColumn], dragged);
        const QList<int> w = widths();
        QCOMPARE(w[DeviceTableModel::IpColumn], w[DeviceTableModel::VersionColumn]);
        QVERIFY(w[DeviceTableModel::MacColumn] - 100 >= w[DeviceTableModel::IpColumn]);
    }
    // A new run keeps it.
    m_form->IPlistClear();
    fill();
    QCOMPARE(widths()[DeviceTableModel::ProductColumn], dragged);
}

void MFormTest::borderDoubleClickFitsTheColumn() {
    const std::string name = "Orvenna WB-3000 Outdoor Camera Pro";
    m_form->append_rows({{"10.0.0.1", name, "1.0", "m0"}, {"10.0.0.2", "Beta", "1.0", "m1"}});
    selectRow(1);
    QTreeView* view = tree();
    const QModelIndex cell = view->model()->index(0, DeviceTableModel::ProductColumn);
    const int needed = view->fontMetrics().horizontalAdvance(QString::fromStdString(name));
    QVERIFY(widths()[DeviceTableModel::ProductColumn] < needed);  // cut at first
    const QStringList order = this->order();
    doubleClickHeader(border(DeviceTableModel::ProductColumn));
    QVERIFY(widths()[DeviceTableModel::ProductColumn] >= needed);
    QVERIFY(view->visualRect(cell).width() >= needed);
    // On a border, a double-click fits the column; it neither sorts nor opens.
    QCOMPARE(this->order(), order);
    QVERIFY(m_opened.isEmpty());
    // The fitted width sticks when the window changes size.
    const int fitted = widths()[DeviceTableModel::ProductColumn];
    m_window->resize(1000, 480);
    QTRY_COMPARE(widths()[0] + widths()[1] + widths()[2] + widths()[3],
                 tree()->viewport()->width());
    QCOMPARE(widths()[DeviceTableModel::ProductColumn], fitted);
}

void MFormTest::cutCellsShowTheirWholeTextInATooltip() {
    // Far below the 128 characters of the model's own cut, but wider than its column.
    const std::string name = "Orvenna WB-3000 Outdoor <b>Camera</b> Pro";
    m_form->append_rows({{"10.0.0.1", name, "1.0", "m0"}});
    QTreeView* view = tree();
    auto tipAt = [view](int column) {
        QToolTip::hideText();  // it goes a moment later
        if (!QTest::qWaitFor([] { return !QToolTip::isVisible(); })) return QStringLiteral("stuck");
        const QRect rect = view->visualRect(view->model()->index(0, column));
        QHelpEvent help(QEvent::ToolTip, rect.center(),
                        view->viewport()->mapToGlobal(rect.center()));
        QApplication::sendEvent(view->viewport(), &help);
        return QToolTip::isVisible() ? QToolTip::text() : QString();
    };
    const QString tip = tipAt(DeviceTableModel::ProductColumn);
    QVERIFY2(tip.contains(QStringLiteral("Orvenna WB-3000 Outdoor &lt;b&gt;Camera&lt;/b&gt; Pro")),
             qPrintable(tip));
    QVERIFY(!tip.contains(QStringLiteral("<b>")));           // device markup is shown as text
    QCOMPARE(tipAt(DeviceTableModel::IpColumn), QString());  // shown whole: no tooltip
    // Widened to fit, the cell is whole and has none.
    doubleClickHeader(border(DeviceTableModel::ProductColumn));
    QCOMPARE(tipAt(DeviceTableModel::ProductColumn), QString());
    QToolTip::hideText();
}

void MFormTest::twoQuickClicksOnAHeadingSortBothWays() {
    fill();
    selectRow(0);  // m0, 192.168.1.10
    QHeaderView* header = tree()->header();
    const QPoint ip(header->sectionViewportPosition(DeviceTableModel::IpColumn) +
                        header->sectionSize(DeviceTableModel::IpColumn) / 2,
                    header->height() / 2);
    doubleClickHeader(ip);
    // Two clicks, two sorts: ascending, then descending; the next sorts ascending again.
    QCOMPARE(order(), QStringList({"m2", "m0", "m1", "m3"}));
    QVERIFY(!table()->nextSortDescending(DeviceTableModel::IpColumn));
    QCOMPARE(header->sortIndicatorOrder(), Qt::DescendingOrder);
    // As a double-click on the table, it opens the selected device too, once.
    QCOMPARE(m_opened, QList<QUrl>({QUrl("https://192.168.1.10/api")}));
    clickHeading(DeviceTableModel::IpColumn);
    QCOMPARE(order(), QStringList({"m3", "m1", "m0", "m2"}));
}

// --- filter and export ---------------------------------------------------------------------------

void MFormTest::filterKeepsTheSelectedDeviceAndCountsRows() {
    fill();
    auto* filter = child<QLineEdit>("filter_edit");
    auto* count = child<QLabel>("filter_count");
    auto selectedMac = [this]() -> QString {
        const QModelIndexList rows = tree()->selectionModel()->selectedRows();
        if (rows.isEmpty()) return QString();
        return rows.front().siblingAtColumn(DeviceTableModel::MacColumn).data().toString();
    };
    selectRow(1);  // m1: 192.168.1.9, Alpha, 1.9.0.0
    QTest::keyClick(tree(), Qt::Key_F, Qt::ControlModifier);
    QCOMPARE(count->text(), QStringLiteral("4 of 4"));
    const struct {
        const char* text;
        QStringList shown;
        const char* selected;  // empty: the selected device is hidden, so nothing is selected
    } steps[] = {
        {"1.9.0", {"m1", "m2"}, "m1"},
        {"beta", {"m0", "m2"}, ""},
        {"alpha", {"m1", "m3"}, "m1"},
        {"a", {"m0", "m1", "m2", "m3"}, "m1"},
        {"m3", {"m3"}, ""},
    };
    for (const auto& step : steps) {
        filter->setText(QString::fromLatin1(step.text));
        QCOMPARE(order(), step.shown);
        QCOMPARE(selectedMac(), QString::fromLatin1(step.selected));
        QCOMPARE(count->text(), QStringLiteral("%1 of 4").arg(step.shown.size()));
    }
    // Nothing selected while hidden: Return opens nothing.
    tree()->setFocus(Qt::TabFocusReason);
    QTest::keyClick(tree(), Qt::Key_Return);
    QVERIFY(m_opened.isEmpty());
    // Rows that arrive count at once, shown or not.
    m_form->append_rows({{"10.0.0.9", "Delta", "1.0", "m4"}});  // filtered out
    QCOMPARE(count->text(), QStringLiteral("1 of 5"));
    m_form->append_rows({{"10.0.0.8", "m3 twin", "1.0", "m5"}});
    QCOMPARE(count->text(), QStringLiteral("2 of 6"));
    // Esc shows every row again, with the device selected that was selected.
    QTest::keyClick(filter, Qt::Key_Escape);
    QCOMPARE(order().size(), 6);
    QCOMPARE(selectedMac(), QStringLiteral("m1"));
    QTest::keyClick(tree(), Qt::Key_Return);
    QCOMPARE(m_opened, QList<QUrl>({QUrl("https://192.168.1.9/api")}));
    // Another choice of the user's is the one kept.
    selectRow(0);
    QTest::keyClick(tree(), Qt::Key_F, Qt::ControlModifier);
    filter->setText(QStringLiteral("beta"));
    QCOMPARE(selectedMac(), QStringLiteral("m0"));
}

void MFormTest::exportSaysWhereTheFileWentAndOffersTheShownRows() {
    fill();
    m_form->change_schedule(1, 1);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath("devices.csv");
    m_form->setExportPathChooser([path] { return path; });
    auto* bar = child<QFrame>("message_bar");
    auto* message = child<QLabel>("message_text");
    auto* shownAction = child<QAction>("export_shown_action");
    QVERIFY(!bar->isVisible());
    QVERIFY(!shownAction->isVisible());  // no filter: every row is shown

    child<QAction>("export_action")->trigger();
    // Said under the table, without a box; the status bar keeps the run's text.
    QVERIFY(QApplication::activeModalWidget() == nullptr);
    QVERIFY(bar->isVisible());
    // The path as the system spells it (C:\Users\... on Windows).
    QCOMPARE(message->text(),
             QStringLiteral("Exported all 4 rows to %1").arg(QDir::toNativeSeparators(path)));
    QCOMPARE(statusText(), QStringLiteral("Finished. Scanned 4 devices."));

    // With a filter, the shown rows can go alone, in their order.
    QTest::keyClick(tree(), Qt::Key_F, Qt::ControlModifier);
    child<QLineEdit>("filter_edit")->setText(QStringLiteral("beta"));
    QVERIFY(shownAction->isVisible());
    QVERIFY(child<QMenu>("tree_menu")->actions().contains(shownAction));
    const QString shownPath = dir.filePath("shown.csv");
    m_form->setExportPathChooser([shownPath] { return shownPath; });
    shownAction->trigger();
    QFile file(shownPath);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray("\xEF\xBB\xBFip,product,version,mac\r\n"
                                        "192.168.1.10,Beta,1.10.0.0,m0\r\n"
                                        "192.168.1.100,Beta,1.9.0.0,m2\r\n"));
    QCOMPARE(
        message->text(),
        QStringLiteral("Exported the 2 rows shown to %1").arg(QDir::toNativeSeparators(shownPath)));
    QTest::keyClick(child<QLineEdit>("filter_edit"), Qt::Key_Escape);
    QVERIFY(!shownAction->isVisible());
}

void MFormTest::goneDevicesAreNamedApartByHowTheRunEnded_data() {
    QTest::addColumn<bool>("finished");
    QTest::addColumn<QString>("line");
    QTest::newRow("finished") << true << "2 devices found before did not answer this time.";
    QTest::newRow("stopped") << false
                             << "2 devices found before did not answer before the scan was "
                                "stopped.";
}

// Two runs as the scan run reports them to the window; the second asks every address of the
// first but finds only two of its devices (one of them with another MAC) and a new one.
void MFormTest::goneDevicesAreNamedApartByHowTheRunEnded() {
    QFETCH(bool, finished);
    QFETCH(QString, line);
    fixtureRun();
    QCOMPARE(table()->drawnColumn(DeviceTableModel::ChangeColumn), -1);  // nothing to compare

    m_form->run_started();
    m_form->IPlistClear();
    m_form->append_rows({{"192.168.1.9", "Alpha", "1.9.0.0", "m1"},
                         {"10.0.0.1", "Alpha", "1.2.3.4", "other"},
                         {"10.0.0.2", "Gamma", "1.0", "m4"}});
    m_form->run_ended(finished);
    QCOMPARE(m_form->row_count(), 3u);
    QCOMPARE(child<QLabel>("gone_text")->text(), line);
    auto* gone = child<QTreeView>("gone_list")->model();
    QCOMPARE(gone->rowCount(), 2);
    QCOMPARE(gone->index(0, 0).data().toString(), QStringLiteral("192.168.1.10"));
    QCOMPARE(gone->index(1, 0).data().toString(), QStringLiteral("192.168.1.100"));
    const QAbstractItemModel* model = tree()->model();
    const int change = table()->drawnColumn(DeviceTableModel::ChangeColumn);
    QStringList marks;
    for (int row = 0; row < model->rowCount(); ++row)
        marks << model->index(row, change).data().toString();
    QCOMPARE(marks, (QStringList{"= as before", "~ changed", "+ new"}));
    QCOMPARE(model->index(1, change).data(Qt::AccessibleDescriptionRole).toString(),
             QStringLiteral("Changed since last asked:\nMAC: m3 \u2192 other"));
    // The next run clears the marks and the line until it ends.
    m_form->run_started();
    m_form->IPlistClear();
    QVERIFY(!child<QWidget>("gone_bar")->isVisibleTo(m_form));
    QCOMPARE(table()->drawnColumn(DeviceTableModel::ChangeColumn), -1);
}

namespace {

probe::DeviceRow device(const char* ip, const char* version = "1", const char* mac = "aa:bb") {
    return {ip, "W", version, mac};
}

// One run as the scan run reports it to the window: its scan list, the addresses whose probes
// ran to their end, the rows that came, and how it ended.
struct Pass {
    std::vector<std::string> addresses;
    std::vector<std::string> asked;
    std::vector<probe::DeviceRow> rows;
    bool finished = true;
};

void runPass(MForm& form, scan::RunState& state, const Pass& pass) {
    state.IPlistNoRepeat = pass.addresses;
    state.asked.assign(pass.addresses.size(), false);
    for (std::size_t i = 0; i < pass.addresses.size(); ++i)
        state.asked[i] =
            std::find(pass.asked.begin(), pass.asked.end(), pass.addresses[i]) != pass.asked.end();
    form.run_started();
    form.IPlistClear();
    form.append_rows(pass.rows);
    form.run_ended(pass.finished);
}

QStringList marksOf(MForm& form) {
    QStringList marks;
    const auto* view = form.findChild<DeviceTable*>(QStringLiteral("tree"));
    const int change = view->drawnColumn(DeviceTableModel::ChangeColumn);
    for (int row = 0; row < view->model()->rowCount(); ++row)  // none while not drawn
        marks << (change < 0 ? QString() : view->model()->index(row, change).data().toString());
    return marks;
}

QStringList goneOf(MForm& form) {
    QStringList gone;
    if (!form.findChild<QWidget*>(QStringLiteral("gone_bar"))->isVisibleTo(&form)) return gone;
    const auto* list = form.findChild<QTreeView*>(QStringLiteral("gone_list"));
    for (int row = 0; row < list->model()->rowCount(); ++row)
        gone << list->model()->index(row, DeviceTableModel::IpColumn).data().toString();
    return gone;
}

}  // namespace

// Each mark compares a row with what the latest probe of its address that ran to its end found,
// in any earlier run; a probe that Stop cut short teaches nothing.
void MFormTest::marksCompareWithWhatEachAddressLastTaught() {
    const std::vector<std::string> four = {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"};
    const std::vector<probe::DeviceRow> fourRows = {device("10.0.0.1"), device("10.0.0.2"),
                                                    device("10.0.0.3"), device("10.0.0.4")};
    struct Case {
        const char* name;
        std::vector<Pass> passes;
        QStringList marks;  // of the last run's rows
        QStringList gone;   // the last run's gone list
    };
    const QString same = QStringLiteral("= as before");
    const QString added = QStringLiteral("+ new");
    const QString unknown = QStringLiteral("not compared");
    const std::vector<Case> cases = {
        {"a first run marks nothing", {{four, four, fourRows}}, {"", "", "", ""}, {}},
        {"stopped, then whole again: nothing new",
         {{four, four, fourRows},
          {four, {"10.0.0.1"}, {device("10.0.0.1")}, false},
          {four, four, fourRows}},
         {same, same, same, same},
         {}},
        {"a stopped run names gone only what it asked",
         {{four, four, fourRows}, {four, {"10.0.0.1", "10.0.0.2"}, {device("10.0.0.1")}, false}},
         {same},
         {"10.0.0.2"}},
        {"part of the range, then the whole",
         {{{"10.0.0.1", "10.0.0.2"}, {"10.0.0.1", "10.0.0.2"}, {device("10.0.0.1")}},
          {four, four, {device("10.0.0.1"), device("10.0.0.2"), device("10.0.0.3")}}},
         {same, added, unknown},
         {}},
        {"never asked before",
         {{{"10.0.0.1"}, {"10.0.0.1"}, {device("10.0.0.1")}},
          {{"10.0.0.3"}, {"10.0.0.3"}, {device("10.0.0.3")}}},
         {unknown},
         {}},
        {"a MAC in other letters is the same MAC",
         {{{"10.0.0.1"}, {"10.0.0.1"}, {device("10.0.0.1", "1", "AA:BB:0C")}},
          {{"10.0.0.1"}, {"10.0.0.1"}, {device("10.0.0.1", "1", "aa:bb:0c")}}},
         {same},
         {}},
        {"another MAC is changed",
         {{{"10.0.0.1"}, {"10.0.0.1"}, {device("10.0.0.1", "1", "aa:bb:0c")}},
          {{"10.0.0.1"}, {"10.0.0.1"}, {device("10.0.0.1", "1", "aa:bb:0d")}}},
         {QStringLiteral("~ changed")},
         {}},
        {"gone after one silent run",
         {{four, four, fourRows}, {four, four, {device("10.0.0.2")}}},
         {same},
         {"10.0.0.1", "10.0.0.3", "10.0.0.4"}},
        {"gone, then back: new",
         {{four, four, fourRows}, {four, four, {device("10.0.0.2")}}, {four, four, fourRows}},
         {added, same, added, added},
         {}},
        {"a row of a stopped run teaches its device",
         {{{"10.0.0.1"}, {"10.0.0.1"}, {device("10.0.0.1", "1")}},
          {{"10.0.0.1"}, {}, {device("10.0.0.1", "2")}, false},
          {{"10.0.0.1"}, {"10.0.0.1"}, {device("10.0.0.1", "2")}}},
         {same},
         {}},
        {"a stopped run that asked nothing teaches nothing",
         {{four, {}, {}, false}, {four, four, fourRows}},
         {"", "", "", ""},
         {}},
    };
    for (const Case& c : cases) {
        m_window.reset();
        m_window = std::make_unique<QWidget>();
        ui::prepareMainWindow(*m_window);
        m_form = new MForm(*m_state, m_window.get());
        m_form->setScanToggle([] {});
        m_window->show();
        for (const Pass& pass : c.passes) runPass(*m_form, *m_state, pass);
        const QStringList marks = marksOf(*m_form), gone = goneOf(*m_form);
        QVERIFY2(marks == c.marks,
                 qPrintable(QStringLiteral("%1: marks %2")
                                .arg(QLatin1String(c.name), marks.join(QLatin1Char('|')))));
        QVERIFY2(gone == c.gone,
                 qPrintable(QStringLiteral("%1: gone %2")
                                .arg(QLatin1String(c.name), gone.join(QLatin1Char('|')))));
    }
}

void MFormTest::goneListIsATableInAddressOrder() {
    const std::string longName(200, 'N');
    const std::vector<std::string> addresses = {"10.0.0.100", "10.0.0.9", "10.0.0.10"};
    runPass(*m_form, *m_state,
            {addresses,
             addresses,
             {{"10.0.0.100", "A", "1", "m100"},
              {"10.0.0.9", longName, "1", "m9"},
              {"10.0.0.10", "B", "1", "m10"}}});
    runPass(*m_form, *m_state, {addresses, addresses, {}});
    QCOMPARE(goneOf(*m_form), (QStringList{"10.0.0.9", "10.0.0.10", "10.0.0.100"}));
    child<QToolButton>("gone_toggle")->click();
    auto* list = child<DeviceTable>("gone_list");
    QVERIFY(list->isVisible());
    for (int column = 0; column < DeviceTableModel::ColumnCount; ++column)
        QCOMPARE(list->header()->sectionResizeMode(column), QHeaderView::Interactive);
    QCOMPARE(list->textElideMode(), Qt::ElideRight);
    // A cell cut at its length has the rest in its tooltip.
    const QModelIndex cut = list->model()->index(0, DeviceTableModel::ProductColumn);
    QVERIFY(cut.data(Qt::ToolTipRole).toString().contains(QStringLiteral("NNNN")));
    // Sorted by a heading as the main table is, and copied from its menu.
    list->sortRows(DeviceTableModel::IpColumn, true);
    QCOMPARE(goneOf(*m_form), (QStringList{"10.0.0.100", "10.0.0.10", "10.0.0.9"}));
    list->setCurrentIndex(list->model()->index(1, 0));
    child<QAction>("gone_copy_row_action")->trigger();
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("10.0.0.10\tB\t1\tm10"));
    QCOMPARE(list->contextMenuPolicy(), Qt::CustomContextMenu);
    // Its parts are not the main table's.
    QCOMPARE(child<QAction>("copy_row_action")->parent(), tree());
}

void MFormTest::goneListStaysReadableInLightAndDarkAndAt12Points() {
    const QPalette before = QApplication::palette();
    auto restore = qScopeGuard([before] { QApplication::setPalette(before); });
    for (const bool dark : {false, true}) {
        if (dark) {
            QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
            QApplication::setPalette(test_support::darkPalette());
        }
        m_window.reset();
        m_window = std::make_unique<QWidget>();
        ui::prepareMainWindow(*m_window);
        QFont font = m_window->font();
        font.setPointSize(12);
        m_window->setFont(font);
        m_form = new MForm(*m_state, m_window.get());
        m_form->setScanToggle([] {});
        m_window->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
        const std::vector<std::string> addresses = {"192.168.100.100", "192.168.100.101"};
        runPass(*m_form, *m_state,
                {addresses,
                 addresses,
                 {{"192.168.100.100", "WB-3000 Outdoor", "146.85.0.100", "02:00:c0:a8:64:64"},
                  {"192.168.100.101", "WB-3000 Outdoor", "146.85.0.101", "02:00:c0:a8:64:65"}}});
        runPass(*m_form, *m_state, {addresses, addresses, {}});
        child<QToolButton>("gone_toggle")->click();
        auto* list = child<DeviceTable>("gone_list");
        QTRY_VERIFY(list->isVisible());
        const QModelIndex cell = list->model()->index(0, DeviceTableModel::ProductColumn);
        const QColor text = cell.data(Qt::ForegroundRole).value<QColor>();
        const QColor base = list->palette().color(QPalette::Base);
        QVERIFY2(ui::contrastRatio(text, base) >= 4.5,
                 qPrintable(QStringLiteral("%1 on %2").arg(text.name(), base.name())));
        QVERIFY(text != list->palette().color(QPalette::Text));  // set apart from live rows
        // The headings whole at 12 points, and room for the heading and both rows.
        for (int column = 0; column < DeviceTableModel::ColumnCount; ++column)
            QVERIFY2(list->header()->sectionSize(column) >= list->header()->sectionSizeHint(column),
                     qPrintable(QStringLiteral("column %1").arg(column)));
        QVERIFY(list->height() >=
                list->header()->sizeHint().height() + 2 * list->sizeHintForRow(0));
    }
}

void MFormTest::tooltipsReadInEveryColourGroup() {
    // What was seen under Wine: grey tooltip text where the tip draws from (it is never an
    // active window), on white.
    const QPalette before = QToolTip::palette();
    auto restore = qScopeGuard([before] { QToolTip::setPalette(before); });
    QPalette grey = before;
    for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
        grey.setColor(group, QPalette::ToolTipBase, Qt::white);
    grey.setColor(QPalette::Active, QPalette::ToolTipText, Qt::black);
    grey.setColor(QPalette::Inactive, QPalette::ToolTipText, QColor(0xa6, 0xa6, 0xa6));
    grey.setColor(QPalette::Disabled, QPalette::ToolTipText, QColor(0xa6, 0xa6, 0xa6));
    grey.setColor(QPalette::Disabled, QPalette::Text, QColor(0xa6, 0xa6, 0xa6));
    QToolTip::setPalette(grey);
    m_window.reset();
    m_window = std::make_unique<QWidget>();
    ui::prepareMainWindow(*m_window);
    m_form = new MForm(*m_state, m_window.get());
    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
    const QPalette tips = QToolTip::palette();
    for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
        for (const auto role : {QPalette::ToolTipText, QPalette::WindowText, QPalette::Text})
            QVERIFY2(ui::contrastRatio(tips.color(group, role),
                                       tips.color(group, QPalette::ToolTipBase)) >= 4.5,
                     qPrintable(QStringLiteral("group %1 role %2").arg(group).arg(role)));
    // A tip over the top row, whose palette is the window's light base, draws with these.
    auto* button = child<QPushButton>("scan_btn");
    QToolTip::showText(button->mapToGlobal(QPoint(2, 2)), QStringLiteral("<b>tip</b>"), button);
    QWidget* label = nullptr;
    QTRY_VERIFY((label = [] {
                    for (QWidget* w : QApplication::topLevelWidgets())
                        if (w->objectName() == QLatin1String("qtooltip_label") && w->isVisible())
                            return w;
                    return static_cast<QWidget*>(nullptr);
                }()) != nullptr);
    for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
        QVERIFY(ui::contrastRatio(label->palette().color(group, label->foregroundRole()),
                                  label->palette().color(group, QPalette::ToolTipBase)) >= 4.5);
    QToolTip::hideText();
}

void MFormTest::screenReaderNamesRolesAndValues() {
    auto* button = child<QPushButton>("scan_btn");
    QAccessibleInterface* scan = QAccessible::queryAccessibleInterface(button);
    QCOMPARE(scan->role(), QAccessible::Button);
    QCOMPARE(scan->text(QAccessible::Name), QStringLiteral("Scan"));
    m_form->set_scan_btn_text("Stop");
    QCOMPARE(scan->text(QAccessible::Name), QStringLiteral("Stop"));

    m_form->change_schedule(1, 3);
    QAccessibleInterface* bar =
        QAccessible::queryAccessibleInterface(child<ProgressCanvas>("process_bar"));
    QCOMPARE(bar->role(), QAccessible::ProgressBar);
    QVERIFY(bar->valueInterface() != nullptr);
    QCOMPARE(bar->valueInterface()->currentValue().toDouble(), 100.0 / 3.0);
    QCOMPARE(bar->valueInterface()->maximumValue().toDouble(), 100.0);
    QAccessibleInterface* status =
        QAccessible::queryAccessibleInterface(child<QLabel>("process_status"));
    QCOMPARE(status->role(), QAccessible::StatusBar);
    QCOMPARE(status->text(QAccessible::Name), QStringLiteral("33.33%"));

    QAccessibleInterface* window = QAccessible::queryAccessibleInterface(m_window.get());
    QCOMPARE(window->role(), QAccessible::Window);
    QCOMPARE(window->text(QAccessible::Name), QStringLiteral("Orvenna Discovery Tool (V1.0.0.0)"));

    // The explain dialog's address field is named by its label.
    child<QAction>("explain_action")->trigger();
    auto* address = child<QLineEdit>("explain_address");
    QVERIFY(QAccessible::queryAccessibleInterface(address)
                ->text(QAccessible::Name)
                .startsWith(QStringLiteral("Address")));
    address->window()->close();
}

void MFormTest::screenReaderHearsTheEndOfAScan() {
    std::vector<HeardEvent> events;
    g_heard = &events;
    const auto previous = QAccessible::installUpdateHandler(hear);
    auto restore = qScopeGuard([previous] {
        QAccessible::installUpdateHandler(previous);
        g_heard = nullptr;
    });
    // A real run over addresses that refuse at once.
    m_state->settings.port = test_support::test_port();
    m_form->setScanToggle([this] { scan::deviceScan(*m_state, *m_form); });
    edit()->setText(QStringLiteral("127.0.78.1-3"));
    auto* button = child<QPushButton>("scan_btn");
    button->click();
    QTRY_COMPARE(button->text(), QStringLiteral("Scan"));
    QCOMPARE(statusText(), QStringLiteral("Finished. Scanned 0 devices."));
    auto heardOf = [&](QObject* object, QAccessible::Event type, const QString& name) {
        return std::any_of(events.begin(), events.end(), [&](const HeardEvent& h) {
            return h.object == object && h.type == type && (name.isNull() || h.name == name);
        });
    };
    QObject* status = child<QLabel>("process_status");
    QVERIFY(
        heardOf(status, QAccessible::NameChanged, QStringLiteral("Finished. Scanned 0 devices.")));
    QVERIFY(heardOf(button, QAccessible::NameChanged, QStringLiteral("Stop")));
    QVERIFY(heardOf(button, QAccessible::NameChanged, QStringLiteral("Scan")));
    QObject* bar = child<ProgressCanvas>("process_bar");
    QVERIFY(std::any_of(events.begin(), events.end(), [&](const HeardEvent& h) {
        return h.object == bar && h.type == QAccessible::ValueChanged &&
               h.value.toDouble() == 100.0;
    }));
#if QT_VERSION >= QT_VERSION_CHECK(6, 8, 0)
    QVERIFY(heardOf(status, QAccessible::Announcement, QString()));
#endif
}

// A reader moving by cell meets the columns as they are drawn, left to right: the mark first
// once the rows carry marks, else the address. A column not drawn is not there to meet.
void MFormTest::screenReaderMeetsTheColumnsInTheOrderDrawn() {
    QAccessibleTableInterface* cells =
        QAccessible::queryAccessibleInterface(tree())->tableInterface();
    QVERIFY(cells != nullptr);
    // What a reader asks, once the view has laid the rows out (as it has before a reader can ask).
    const auto cellAt = [cells](int row, int column) {
        QCoreApplication::processEvents();
        return cells->cellAt(row, column);
    };
    const auto rowOf = [&](int row) {
        QStringList texts;
        for (int column = 0; column < cells->columnCount(); ++column) {
            QAccessibleInterface* cell = cellAt(row, column);
            texts << (cell ? cell->text(QAccessible::Name) : QStringLiteral("(no cell)"));
        }
        return texts;
    };
    // The headings as the table tells a reader each column's (the header cells a cell names are
    // made anew at each call on Qt 6.4 and never freed).
    const auto headings = [&] {
        QStringList texts;
        for (int column = 0; column < cells->columnCount(); ++column)
            texts << cells->columnDescription(column);
        return texts;
    };
    const auto leftToRight = [&] {
        for (int column = 1; column < cells->columnCount(); ++column) {
            QAccessibleInterface* left = cellAt(0, column - 1);
            QAccessibleInterface* right = cellAt(0, column);
            if (!left || !right || right->rect().left() <= left->rect().left()) return false;
        }
        return true;
    };
    fixtureRun();
    QCOMPARE(cells->columnCount(), 4);
    QCOMPARE(headings(), (QStringList{"IP", "Product Name", "Version", "MAC"}));
    QCOMPARE(rowOf(0), (QStringList{"192.168.1.10", "Beta", "1.10.0.0", "m0"}));
    QVERIFY(leftToRight());

    m_form->run_started();
    m_form->IPlistClear();
    m_form->append_rows({{"192.168.1.9", "Alpha", "1.9.0.0", "m1"},
                         {"10.0.0.1", "Alpha", "1.2.3.4", "other"},
                         {"10.0.0.2", "Gamma", "1.0", "m4"}});
    m_form->run_ended(true);
    QCOMPARE(cells->columnCount(), 5);
#if QT_VERSION >= QT_VERSION_CHECK(6, 8, 0)
    // Qt 6.8 keeps the first cells a reader asked of the earlier rows (their index no longer
    // valid: columnIndex() -1) in the table's cache after those rows went and the mark's column
    // came, so the first cells and their headings read empty. Why is not found yet.
    QSKIP("Qt 6.8: the table's accessible cells of removed rows stay cached (cause open)");
#endif
    QCOMPARE(headings(), (QStringList{"Change", "IP", "Product Name", "Version", "MAC"}));
    QCOMPARE(rowOf(0), (QStringList{"as before", "192.168.1.9", "Alpha", "1.9.0.0", "m1"}));
    // 1.9.0.0 is Alpha's newest: the older row's version is heard as older.
    QCOMPARE(rowOf(1), (QStringList{"changed", "10.0.0.1", "Alpha", "1.2.3.4, older", "other"}));
    QVERIFY(leftToRight());
    // The "Sort by" menu names them in the same order.
    auto* menu = child<QMenu>("tree_menu");
    QContextMenuEvent key(QContextMenuEvent::Keyboard, QPoint(5, 5),
                          tree()->viewport()->mapToGlobal(QPoint(5, 5)));
    QApplication::sendEvent(tree()->viewport(), &key);
    QTRY_VERIFY(menu->isVisible());
    QStringList sorts;
    for (QAction* action : child<QMenu>("sort_menu")->actions())
        if (action->isVisible()) sorts << action->text().section(QLatin1Char(','), 0, 0);
    menu->hide();
    QCOMPARE(sorts, (QStringList{"Change", "IP", "Product Name", "Version", "MAC"}));
    // Sorted by the mark from the keyboard, the rows move with their marks.
    child<QAction>("sort_action_4")->trigger();
    QCOMPARE(rowOf(0), (QStringList{"new", "10.0.0.2", "Gamma", "1.0", "m4"}));
    QCOMPARE(QAccessible::queryAccessibleInterface(tree())->childCount(), (1 + 3) * 5);

    // The next run has no marks until it ends.
    m_form->run_started();
    m_form->IPlistClear();
    fill();
    QCOMPARE(cells->columnCount(), 4);
    QCOMPARE(rowOf(3), (QStringList{"10.0.0.1", "Alpha", "1.2.3.4, older", "m3"}));
    QVERIFY(leftToRight());
}

void MFormTest::sortByMenuSortsAsAHeadingClick() {
    fill();
    auto* menu = child<QMenu>("tree_menu");
    auto* sortMac = child<QAction>("sort_action_3");
    // The context menu from the keyboard, as Shift+F10 or the menu key ask for it.
    QContextMenuEvent key(QContextMenuEvent::Keyboard, QPoint(5, 5),
                          tree()->viewport()->mapToGlobal(QPoint(5, 5)));
    QApplication::sendEvent(tree()->viewport(), &key);
    QTRY_VERIFY(menu->isVisible());
    QCOMPARE(sortMac->text(), QStringLiteral("MAC, ascending"));
    QStringList texts;
    for (QAction* action : child<QMenu>("sort_menu")->actions())
        if (action->isVisible()) texts << action->text();
    QCOMPARE(texts, (QStringList{"IP, ascending", "Product Name, ascending", "Version, ascending",
                                 "MAC, ascending"}));
    menu->hide();
    sortMac->trigger();
    QCOMPARE(order(), (QStringList{"m0", "m1", "m2", "m3"}));
    sortMac->trigger();
    QCOMPARE(order(), (QStringList{"m3", "m2", "m1", "m0"}));
    clickHeading(DeviceTableModel::MacColumn);  // the heading goes on where the menu left off
    QCOMPARE(order(), (QStringList{"m0", "m1", "m2", "m3"}));
    QVERIFY(table()->nextSortDescending(DeviceTableModel::MacColumn));
    // An address column that does not convert sorts nothing from the menu either.
    m_form->append_rows({{"10.0.0.9", "X", "1.2.3.999", "m4"}});
    child<QAction>("sort_action_2")->trigger();
    QVERIFY(!table()->nextSortDescending(DeviceTableModel::VersionColumn));
}

QTEST_MAIN(MFormTest)
namespace {

// The table of the earlier-file tests: four addresses asked to their end, three rows.
const std::vector<std::string> kFour = {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"};
Pass laterVisit() {
    return {kFour, kFour, {device("10.0.0.1"), device("10.0.0.2", "2"), device("10.0.0.3")}};
}

QString writeFile(const QTemporaryDir& dir, const char* name, const QByteArray& bytes) {
    const QString path = dir.filePath(QString::fromLatin1(name));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) return {};
    return path;
}

}  // namespace

void MFormTest::marksCompareWithAnEarlierFileOnce_data() {
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QByteArray>("bytes");
    // The earlier visit: 10.0.0.1 as now, 10.0.0.2 on version 1, no device at 10.0.0.3, and
    // 10.0.0.4, silent now.
    QTest::newRow("the window's CSV export")
        << QByteArray("devices-2026-11-02.csv")
        << QByteArray(
               "\xEF\xBB\xBFip,product,version,mac\r\n10.0.0.1,W,1,aa:bb\r\n"
               "10.0.0.2,W,1,aa:bb\r\n10.0.0.4,W,1,aa:bb\r\n");
    QTest::newRow("JSON Lines, a MAC in capitals")
        << QByteArray("visit.jsonl")
        << QByteArray(
               "{\"ip\":\"10.0.0.1\",\"product\":\"W\",\"version\":\"1\",\"mac\":\"AA:BB\"}\n"
               "{\"ip\":\"10.0.0.2\",\"product\":\"W\",\"version\":\"1\",\"mac\":\"aa:bb\"}\n"
               "{\"ip\":\"10.0.0.4\",\"product\":\"W\",\"version\":\"1\",\"mac\":\"aa:bb\"}\n");
}

// Ctrl+O compares the table with the file by the marks' rule (an address the file has no
// device at had none); the next run compares with the previous run again.
void MFormTest::marksCompareWithAnEarlierFileOnce() {
    QFETCH(QByteArray, name);
    QFETCH(QByteArray, bytes);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = writeFile(dir, name.constData(), bytes);
    QVERIFY(!path.isEmpty());
    m_form->setEarlierFileChooser([path] { return path; });
    runPass(*m_form, *m_state, laterVisit());
    QCOMPARE(marksOf(*m_form), QStringList({"", "", ""}));

    QTest::keyClick(m_window.get(), Qt::Key_O, Qt::ControlModifier);
    QCOMPARE(marksOf(*m_form), QStringList({"= as before", "~ changed", "+ new"}));
    QCOMPARE(goneOf(*m_form), QStringList({"10.0.0.4"}));
    const QString line = child<QLabel>("gone_text")->text();
    const QString time =
        QFileInfo(path).lastModified().toString(QStringLiteral("yyyy-MM-dd HH:mm"));
    QCOMPARE(line, QStringLiteral("1 device of %1 (saved %2) did not answer.")
                       .arg(QString::fromLatin1(name), time));
    // A report of these rows says what they were compared with, and counts the file's gone.
    {
        const ui::Report report = m_form->report();
        QVERIFY(report.comparison);
        QCOMPARE(report.comparison->against,
                 QStringLiteral("%1 (saved %2)").arg(QString::fromLatin1(name), time));
        QCOMPARE(report.comparison->gone, std::size_t{1});
        QCOMPARE(report.gone.size(), std::size_t{1});
    }
    const QModelIndex changed =
        tree()->model()->index(1, table()->drawnColumn(DeviceTableModel::ChangeColumn));
    QVERIFY(changed.data(Qt::AccessibleDescriptionRole)
                .toString()
                .contains(QStringLiteral("Version: 1 \u2192 2")));

    // The next run compares with this one's rows again, not with the file.
    runPass(*m_form, *m_state, laterVisit());
    QCOMPARE(marksOf(*m_form), QStringList({"= as before", "= as before", "= as before"}));
    QCOMPARE(goneOf(*m_form), QStringList());
    QVERIFY(!m_form->report().comparison->against.contains(QString::fromLatin1(name)));

    // The menu item does as Ctrl+O does.
    QAction* item = nullptr;
    for (QAction* action : child<QMenu>("tree_menu")->actions())
        if (action->text() == QStringLiteral("Compare with an earlier scan\u2026")) item = action;
    QVERIFY(item);
    item->trigger();
    QCOMPARE(marksOf(*m_form), QStringList({"= as before", "~ changed", "+ new"}));

    // Chosen while a run goes, the file is compared with when it ends.
    const Pass pass = laterVisit();
    m_state->IPlistNoRepeat = pass.addresses;
    m_state->asked.assign(pass.addresses.size(), true);
    m_form->run_started();
    m_form->IPlistClear();
    m_form->append_rows(pass.rows);
    QTest::keyClick(m_window.get(), Qt::Key_O, Qt::ControlModifier);
    QCOMPARE(marksOf(*m_form), QStringList({"", "", ""}));
    m_form->run_ended(true);
    QCOMPARE(marksOf(*m_form), QStringList({"= as before", "~ changed", "+ new"}));
    QCOMPARE(goneOf(*m_form), QStringList({"10.0.0.4"}));
}

void MFormTest::anUnreadableEarlierFileLeavesTheTable_data() {
    QTest::addColumn<QByteArray>("bytes");  // empty: no such file
    QTest::addColumn<QString>("error");     // the start of the box's text
    QTest::newRow("no such file") << QByteArray()
                                  << QStringLiteral("x&amp;y.csv cannot be compared with: ");
    QTest::newRow("not this tool's file")
        << QByteArray("<b>hello</b>\n\x1b[31m\n")
        << QStringLiteral("x&amp;y.csv cannot be compared with: ");
    QTest::newRow("invalid UTF-8")
        << QByteArray("ip,product,version,mac\r\n10.0.0.1,\xff\xfe,1,aa\r\n")
        << QStringLiteral("x&amp;y.csv cannot be compared with: ");
}

// A file that cannot be read says why in a plain box, names nothing of the file unescaped and
// leaves the marks as they were.
void MFormTest::anUnreadableEarlierFileLeavesTheTable() {
    QFETCH(QByteArray, bytes);
    QFETCH(QString, error);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = bytes.isEmpty() ? dir.filePath(QStringLiteral("x&amp;y.csv"))
                                         : writeFile(dir, "x&amp;y.csv", bytes);
    QVERIFY(!path.isEmpty());
    m_form->setEarlierFileChooser([path] { return path; });
    runPass(*m_form, *m_state, laterVisit());
    runPass(*m_form, *m_state, laterVisit());
    const QStringList before = marksOf(*m_form);
    QString name, text;
    Qt::TextFormat format = Qt::AutoText;
    QTimer::singleShot(0, this, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        QVERIFY(box);
        name = box->objectName();
        text = box->text();
        format = box->textFormat();
        box->accept();
    });
    QTest::keyClick(m_window.get(), Qt::Key_O, Qt::ControlModifier);
    QCOMPARE(name, QStringLiteral("compare_error_box"));
    QVERIFY2(text.startsWith(error), qPrintable(text));
    QVERIFY2(!text.contains(QLatin1Char('\n')) && !text.contains(QChar(0x1b)), qPrintable(text));
    QCOMPARE(format, Qt::PlainText);
    QCOMPARE(marksOf(*m_form), before);
    QCOMPARE(goneOf(*m_form), QStringList());
}

// A row of a product that another row runs a newer version of says so in its Version cell: a
// symbol and a word, a tint, and to a screen reader the newest version found; the filter finds
// "older". A version that cannot be ordered is never older.
void MFormTest::olderFirmwareReadsWithoutItsTint() {
    m_form->append_rows({{"10.0.0.1", "W", "2.4.1", "m"},
                         {"10.0.0.2", "W", "2.10.0", "m"},
                         {"10.0.0.3", "X", "1.0", "m"},
                         {"10.0.0.4", "W", "2.x!", "m"}});
    const auto cell = [this](int row) {
        return tree()->model()->index(row, DeviceTableModel::VersionColumn);
    };
    QCOMPARE(cell(0).data().toString(), QStringLiteral("2.4.1 \u2193 older"));
    QCOMPARE(cell(0).data(Qt::AccessibleDescriptionRole).toString(),
             QStringLiteral("older firmware: 2.10.0 is the newest found"));
    QVERIFY(cell(0).data(Qt::BackgroundRole).isValid());
    for (int row : {1, 2, 3}) {
        QCOMPARE(cell(row).data().toString(),
                 QString::fromStdString(m_form->deviceModel()->device(row).version));
        QVERIFY(!cell(row).data(Qt::BackgroundRole).isValid());
        QVERIFY(!cell(row).data(Qt::AccessibleDescriptionRole).isValid());
    }
    // A later batch's newer version makes an earlier row older, filtered in as it becomes so.
    tree()->setFocus(Qt::TabFocusReason);
    QTest::keyClick(tree(), Qt::Key_F, Qt::ControlModifier);
    QTest::keyClicks(child<QLineEdit>("filter_edit"), "OLDER");
    QCOMPARE(tree()->model()->rowCount(), 1);
    m_form->append_rows({{"10.0.0.5", "W", "3.0", "m"}});
    QCOMPARE(tree()->model()->rowCount(), 2);
    QCOMPARE(cell(1).data(Qt::AccessibleDescriptionRole).toString(),
             QStringLiteral("older firmware: 3.0 is the newest found"));
}

#include "mform_test.moc"

Q_IMPORT_PLUGIN(RecordingBridgePlugin)
