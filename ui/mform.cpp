#include "ui/mform.h"

#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QCompleter>
#include <QDateTime>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFocusEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QSaveFile>
#include <QSignalBlocker>
#include <QStandardItemModel>
#include <QSysInfo>
#include <QToolButton>
#include <QToolTip>
#include <QVBoxLayout>
#include <algorithm>
#include <cstdint>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "iprule/address.h"
#include "iprule/iprule.h"
#include "text/earlier.h"
#include "text/text.h"
#include "ui/accessible.h"
#include "ui/device_model.h"
#include "ui/device_table.h"
#include "ui/explain_dialog.h"
#include "ui/progress.h"
#include "ui/sortkey.h"
#include "ui/widgets.h"

namespace {

const char* const kNotice = "Finds Orvenna devices on your local network";

// How long the line that says where an export went stays.
constexpr int kMessageMs = 15000;

QString qs(const std::string& text) { return QString::fromStdString(text); }

// The expression of a network in the completion list, whose text also names the interface.
constexpr int kExpressionRole = Qt::UserRole + 1;

// The widest status texts a run can show (an expression names at most 65,536 addresses): the
// status label keeps room for them at any width of the window.
QStringList widestStatusTexts() {
    return {QString::fromStdString(scan::finished_status(65536)),
            QStringLiteral("99.99%. Scanned 65536 devices.")};
}

// A grid on the whole of a frame: no margin around it, no space between its cells.
QGridLayout* tightGrid(QWidget* frame) {
    auto* grid = new QGridLayout(frame);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(0);
    return grid;
}

// A report writes pages for at most this long per turn of the event loop.
constexpr qint64 kReportSliceMs = 10;

}  // namespace

// A report being written: its file (committed once the last page is painted) and its writer.
struct MForm::ReportJob {
    QString path;
    QSaveFile file;
    std::unique_ptr<ui::ReportWriter> writer;
    QTimer next;
};

MForm::MForm(scan::RunState& state, QWidget* window)
    : QFrame(window),
      m_state(state),
      ip_rule(QString::fromUtf8(iprule::ip_rule.data(),
                                static_cast<qsizetype>(iprule::ip_rule.size()))),
      m_toggle([this] { scan::deviceScan(m_state, *this); }),
      m_opener(ui::desktopUrlOpener()),
      m_interfaces([] { return std::vector<netif::Interface>{}; }) {
    setObjectName(QStringLiteral("MForm"));
    ui::installAccessibility();  // before any widget is asked for
    m_drainTimer.setSingleShot(true);
    connect(&m_drainTimer, &QTimer::timeout, this, &MForm::drainNow);
    initComponent(window);
    // Qt would hand the focus to the first focusable widget, the entry, when the window shows,
    // and the entry's focus-in would wipe the placeholder. The table takes it instead.
    tree->setFocus(Qt::OtherFocusReason);
}

MForm::~MForm() {
    m_reportJob.reset();  // a report cut short leaves no file
    // A worker hands its events to this window from its own thread; once MForm is gone that
    // would call into a destroyed object. Every run ends and is joined while the window exists.
    scan::shutdown(m_state);
}

void MForm::initComponent(QWidget* window) {
    auto* windowGrid = new QGridLayout(window);
    windowGrid->setContentsMargins(0, 0, 0, 0);
    windowGrid->addWidget(this, 0, 0);
    windowGrid->setRowStretch(0, 1);
    windowGrid->setColumnStretch(0, 1);

    auto* grid = tightGrid(this);
    grid->setColumnStretch(0, 1);
    grid->setRowStretch(1, 1);

    frm_control = new QFrame(this);
    frm_control->setObjectName(QStringLiteral("frm_control"));
    frm_vedio = new QFrame(this);
    frm_vedio->setObjectName(QStringLiteral("frm_vedio"));
    frm_vedio->setFrameShape(QFrame::Box);
    frm_vedio->setFrameShadow(QFrame::Raised);
    frm_process = new QFrame(this);
    frm_process->setObjectName(QStringLiteral("frm_process"));
    frm_process->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    grid->addWidget(frm_control, 0, 0);
    grid->addWidget(frm_vedio, 1, 0);
    grid->addWidget(frm_process, 2, 0);

    initIPinput();
    initIPlist();
    initProcess();
    setLightBase();
    applyReadableColours();

    auto* findAction = new QAction(QStringLiteral("Filter rows"), this);
    findAction->setObjectName(QStringLiteral("filter_action"));
    findAction->setShortcut(QKeySequence::Find);
    findAction->setShortcutContext(Qt::WindowShortcut);
    connect(findAction, &QAction::triggered, this, &MForm::showFilter);
    addAction(findAction);

    auto* compareAction = new QAction(QStringLiteral("Compare with an earlier scan\u2026"), this);
    compareAction->setObjectName(QStringLiteral("compare_action"));
    compareAction->setShortcut(QKeySequence::Open);
    compareAction->setShortcutContext(Qt::WindowShortcut);
    connect(compareAction, &QAction::triggered, this, [this] {
        scan::run_guarded(m_state.diagnostics, "compare", [this] { compareWithEarlierFile(); });
    });
    addAction(compareAction);
    tree->addFileAction(compareAction);
    m_earlierChooser = [this] {
        return QFileDialog::getOpenFileName(
            this, QStringLiteral("Compare with an earlier scan"), QDir::homePath(),
            QStringLiteral("Scans (*.csv *.jsonl *.json *.txt);;All files (*)"));
    };
    m_reportAction = new QAction(QStringLiteral("Export report (PDF)\u2026"), this);
    m_reportAction->setObjectName(QStringLiteral("report_action"));
    m_reportAction->setShortcut(QKeySequence::Print);
    m_reportAction->setShortcutContext(Qt::WindowShortcut);
    connect(m_reportAction, &QAction::triggered, this, &MForm::exportReport);
    addAction(m_reportAction);
    tree->addFileAction(m_reportAction);
    m_reportPathChooser = [this] {
        const QString name = QStringLiteral("orvenna-report-%1.pdf")
                                 .arg(m_runStart.toString(QStringLiteral("yyyy-MM-dd-HHmm")));
        return QFileDialog::getSaveFileName(this, QStringLiteral("Export report (PDF)"),
                                            QDir::home().filePath(name),
                                            QStringLiteral("PDF files (*.pdf);;All files (*)"));
    };
    offerReport();
}

void MForm::setLightBase() {
    // The entry's colours (black and grey, the focus ring blue) are those of a light base; under
    // a dark desktop theme the top row keeps that base, so they stay readable there too.
    QPalette light = frm_control->palette();
    light.setColor(QPalette::Window, QColor(0xef, 0xef, 0xef));
    light.setColor(QPalette::WindowText, Qt::black);
    light.setColor(QPalette::Base, Qt::white);
    light.setColor(QPalette::Text, Qt::black);
    light.setColor(QPalette::PlaceholderText, QColor("grey"));
    light.setColor(QPalette::Highlight, QColor(0x30, 0x8c, 0xc6));
    light.setColor(QPalette::HighlightedText, Qt::white);
    frm_control->setPalette(light);
    frm_control->setAutoFillBackground(true);
    // The button keeps the desktop's own look.
    m_scanButton->setPalette(QApplication::palette(m_scanButton));
    // The rule hint is grey on that base.
    QPalette hint = m_ruleHint->palette();
    hint.setColor(QPalette::WindowText, QColor("grey"));
    m_ruleHint->setPalette(hint);
}

void MForm::initIPinput() {
    auto* grid = tightGrid(frm_control);
    grid->setColumnStretch(0, 1);

    ip_edit = new RuleEdit(frm_control);
    ip_edit->setObjectName(QStringLiteral("ip_edit"));
    ip_edit->setAccessibleName(QStringLiteral("IP range"));
    ip_edit->setAccessibleDescription(ip_rule);
    auto* editRow = new QHBoxLayout;
    editRow->setContentsMargins(2, 0, 2, 0);
    editRow->addWidget(ip_edit);
    grid->addLayout(editRow, 0, 0, 1, 2);

    auto* buttonFrame = new QFrame(frm_control);
    buttonFrame->setObjectName(QStringLiteral("frm_button"));
    auto* buttonRow = new QHBoxLayout(buttonFrame);
    buttonRow->setContentsMargins(2, 2, 2, 2);
    m_scanButton = new QPushButton(QStringLiteral("Scan"), buttonFrame);
    m_scanButton->setObjectName(QStringLiteral("scan_btn"));
    // No accessible name of its own: a screen reader says its caption, "Scan" or "Stop".
    buttonRow->addWidget(m_scanButton);
    buttonRow->addStretch(1);
    grid->addWidget(buttonFrame, 1, 0);

    // Right-aligned, clear of the window's edge as the notice below it; room is kept for the
    // whole rule even while the hint is empty, so that showing it never widens the window.
    m_ruleHint = new ElidedLabel(QString(), frm_control);
    m_ruleHint->setObjectName(QStringLiteral("rule_text"));
    m_ruleHint->setContentsMargins(3, 0, 3, 0);
    m_ruleHint->setMinimumTexts({ip_rule});
    grid->addWidget(m_ruleHint, 1, 1);

    defaultEditShow();
    ip_edit->installEventFilter(this);

    // This computer's networks, offered when the untouched entry gets the focus.
    m_networkModel = new QStandardItemModel(this);
    m_completer = new QCompleter(m_networkModel, this);
    m_completer->setObjectName(QStringLiteral("network_completer"));
    m_completer->setCompletionMode(QCompleter::PopupCompletion);
    m_completer->setCompletionRole(kExpressionRole);  // shown with its interface's name
    m_completer->popup()->setObjectName(QStringLiteral("network_popup"));
    ip_edit->setCompleter(m_completer);
    connect(m_completer, qOverload<const QString&>(&QCompleter::activated), this,
            &MForm::chooseNetwork);
    ip_edit->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(ip_edit, &QWidget::customContextMenuRequested, this, &MForm::showEditMenu);
    connect(ip_edit, &QLineEdit::returnPressed, this, &MForm::IPEditEnter);
    connect(m_scanButton, &QPushButton::clicked, this, &MForm::toggleScan);
}

void MForm::initIPlist() {
    auto* grid = tightGrid(frm_vedio);
    grid->setRowStretch(0, 1);
    grid->setColumnStretch(0, 1);

    m_model = new DeviceTableModel(this);
    tree = new DeviceTable(m_model, frm_vedio);
    tree->setObjectName(QStringLiteral("tree"));
    tree->setAccessibleName(QStringLiteral("Devices found"));
    grid->addWidget(tree, 0, 0);

    // The table's own scroll bar would start below the headings; this one spans the frame's
    // full height at its right edge and mirrors the hidden one.
    auto* inner = new ScrollSignaller(Qt::Vertical, tree);
    tree->setVerticalScrollBar(inner);
    tree->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scrollBar = new QScrollBar(Qt::Vertical, frm_vedio);
    m_scrollBar->setObjectName(QStringLiteral("tree_scrollbar"));
    m_scrollBar->setRange(0, 0);
    grid->addWidget(m_scrollBar, 0, 1);
    connect(inner, &ScrollSignaller::changed, this, [this, inner] {
        const QSignalBlocker blocker(m_scrollBar);
        m_scrollBar->setRange(inner->minimum(), inner->maximum());
        m_scrollBar->setPageStep(inner->pageStep());
        m_scrollBar->setSingleStep(inner->singleStep());
        m_scrollBar->setValue(inner->value());
    });
    connect(m_scrollBar, &QScrollBar::valueChanged, inner, &QScrollBar::setValue);

    connect(tree, &DeviceTable::rowActivated, this,
            [this](int row) { openDevice(m_model->device(row).ip); });
    connect(tree, &DeviceTable::typedWhileEmpty, this, &MForm::typeIntoEntry);

    // The filter bar (Ctrl+F) under the table: hidden until asked for, Esc hides it again.
    m_filterBar = new QFrame(frm_vedio);
    m_filterBar->setObjectName(QStringLiteral("filter_bar"));
    auto* filterRow = new QHBoxLayout(m_filterBar);
    filterRow->setContentsMargins(2, 2, 2, 2);
    auto* filterLabel = new QLabel(QStringLiteral("Show rows containing:"), m_filterBar);
    filterLabel->setTextFormat(Qt::PlainText);
    m_filterEdit = new QLineEdit(m_filterBar);
    m_filterEdit->setObjectName(QStringLiteral("filter_edit"));
    m_filterEdit->setAccessibleName(QStringLiteral("Filter rows"));
    m_filterEdit->setClearButtonEnabled(true);
    filterLabel->setBuddy(m_filterEdit);
    // How many rows the filter shows, of how many: "11 of 50".
    auto* filterCount = new QLabel(m_filterBar);
    filterCount->setObjectName(QStringLiteral("filter_count"));
    filterCount->setTextFormat(Qt::PlainText);
    auto* closeFilter = new QToolButton(m_filterBar);
    closeFilter->setObjectName(QStringLiteral("filter_close"));
    closeFilter->setText(QStringLiteral("Close"));
    closeFilter->setToolTip(QStringLiteral("Show every row (Esc)"));
    filterRow->addWidget(filterLabel);
    filterRow->addWidget(m_filterEdit, 1);
    filterRow->addWidget(filterCount);
    filterRow->addWidget(closeFilter);
    grid->addWidget(m_filterBar, 1, 0, 1, 2);
    m_filterBar->hide();
    connect(m_filterEdit, &QLineEdit::textChanged, tree, &DeviceTable::setFilterText);
    connect(closeFilter, &QToolButton::clicked, this, &MForm::hideFilter);
    m_filterEdit->installEventFilter(this);
    connect(tree, &DeviceTable::shownRowsChanged, filterCount, [filterCount](int shown, int all) {
        filterCount->setText(QStringLiteral("%1 of %2").arg(shown).arg(all));
    });
    filterCount->setText(QStringLiteral("0 of 0"));

    // Where an export went: a line under the table that blocks nothing and goes by itself (the
    // status bar's texts belong to the run).
    m_messageBar = new QFrame(frm_vedio);
    m_messageBar->setObjectName(QStringLiteral("message_bar"));
    auto* messageRow = new QHBoxLayout(m_messageBar);
    messageRow->setContentsMargins(2, 2, 2, 2);
    m_messageText = new QLabel(m_messageBar);
    m_messageText->setObjectName(QStringLiteral("message_text"));
    m_messageText->setTextFormat(Qt::PlainText);
    m_messageText->setTextInteractionFlags(Qt::TextSelectableByMouse);
    auto* closeMessage = new QToolButton(m_messageBar);
    closeMessage->setObjectName(QStringLiteral("message_close"));
    closeMessage->setText(QStringLiteral("Close"));
    messageRow->addWidget(m_messageText, 1);
    messageRow->addWidget(closeMessage);
    grid->addWidget(m_messageBar, 2, 0, 1, 2);
    m_messageBar->hide();
    m_messageTimer.setSingleShot(true);
    connect(&m_messageTimer, &QTimer::timeout, m_messageBar, &QWidget::hide);
    connect(closeMessage, &QToolButton::clicked, m_messageBar, &QWidget::hide);
    initGoneBar(grid);
    connect(tree, &DeviceTable::exported, this, &MForm::showExported);
    connect(tree, &DeviceTable::explainRequested, this, &MForm::explainAddress);
}

void MForm::initGoneBar(QGridLayout* grid) {
    m_goneBar = new QFrame(frm_vedio);
    m_goneBar->setObjectName(QStringLiteral("gone_bar"));
    auto* column = new QVBoxLayout(m_goneBar);
    column->setContentsMargins(2, 2, 2, 2);
    auto* row = new QHBoxLayout;
    m_goneText = new QLabel(m_goneBar);
    m_goneText->setObjectName(QStringLiteral("gone_text"));
    m_goneText->setTextFormat(Qt::PlainText);
    m_goneToggle = new QToolButton(m_goneBar);
    m_goneToggle->setObjectName(QStringLiteral("gone_toggle"));
    m_goneToggle->setText(QStringLiteral("Show them"));
    m_goneToggle->setCheckable(true);
    row->addWidget(m_goneText, 1);
    row->addWidget(m_goneToggle);
    column->addLayout(row);
    // A table of its own, as the main one is: columns that share the width and can be resized,
    // cells cut with "…" and whole in a tooltip, sorting, Copy, Open and Export in its menu.
    m_goneModel = new DeviceTableModel(this);
    m_goneList = new DeviceTable(m_goneModel, m_goneBar);
    // Its parts are named apart from the main table's.
    for (QObject* part : m_goneList->findChildren<QObject*>())
        if (!part->objectName().isEmpty())
            part->setObjectName(QStringLiteral("gone_") + part->objectName());
    m_goneList->setObjectName(QStringLiteral("gone_list"));
    m_goneList->setAccessibleName(QStringLiteral("Devices known before that did not answer"));
    m_goneList->setFrameShape(QFrame::StyledPanel);
    m_goneList->hide();
    column->addWidget(m_goneList);
    grid->addWidget(m_goneBar, 3, 0, 1, 2);
    m_goneBar->hide();
    connect(m_goneToggle, &QToolButton::toggled, this, [this](bool shown) {
        m_goneList->setVisible(shown);
        m_goneToggle->setText(shown ? QStringLiteral("Hide them") : QStringLiteral("Show them"));
        if (shown) fitGoneList();
    });
    connect(m_goneList, &DeviceTable::rowActivated, this,
            [this](int goneRow) { openDevice(m_goneModel->device(goneRow).ip); });
    connect(m_goneList, &DeviceTable::exported, this, &MForm::showExported);
    connect(m_goneList, &DeviceTable::explainRequested, this, &MForm::explainAddress);
}

void MForm::showExported(const QString& path, int rows, bool shownOnly) {
    const QString count = rows == 1 ? QStringLiteral("1 row") : QStringLiteral("%1 rows").arg(rows);
    const QString which =
        shownOnly ? QStringLiteral("the %1 shown").arg(count) : QStringLiteral("all %1").arg(count);
    m_messageText->setText(
        QStringLiteral("Exported %1 to %2").arg(which, QDir::toNativeSeparators(path)));
    m_messageBar->show();
    m_messageTimer.start(kMessageMs);
}

void MForm::initProcess() {
    auto* grid = tightGrid(frm_process);
    grid->setColumnStretch(2, 1);

    process_bar = new ProgressCanvas(frm_process);
    process_bar->setObjectName(QStringLiteral("process_bar"));
    process_bar->setAccessibleName(QStringLiteral("Scan progress"));
    grid->addWidget(process_bar, 0, 0);

    m_statusLabel = new StatusLabel(QStringLiteral("Ready"), frm_process);
    m_statusLabel->setObjectName(QStringLiteral("process_status"));
    m_statusLabel->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    m_statusLabel->setContentsMargins(3, 0, 3, 0);
    // Room for the widest status text, so that the window's minimum size never cuts it.
    m_statusLabel->setMinimumTexts(widestStatusTexts());
    grid->addWidget(m_statusLabel, 0, 1);

    auto* notice = new ElidedLabel(QString::fromLatin1(kNotice), frm_process);
    notice->setObjectName(QStringLiteral("notice"));
    notice->setContentsMargins(3, 0, 3, 0);
    notice->setToolTip(notice->text());  // the whole line, when the window cuts it
    grid->addWidget(notice, 0, 2);
}

// --- entry ---------------------------------------------------------------------------------

void MForm::defaultEditShow() {
    ip_edit->setText(ip_rule);
    setEditColour("grey");
}

void MForm::setEditColour(const char* colour) {
    QPalette palette = ip_edit->palette();
    palette.setColor(QPalette::Text, QColor(colour));
    ip_edit->setPalette(palette);
}

void MForm::IPEditFocusIn() {
    const bool untouched = ip_edit->text() == ip_rule;
    if (untouched) ip_edit->clear();
    setEditColour("black");
    m_ruleHint->setText(ip_rule);
    if (untouched) offerNetworks();
}

void MForm::offerNetworks() {
    m_networkModel->clear();
    for (const netif::Network& network : netif::networks(m_interfaces())) {
        auto* item = new QStandardItem(qs(network.expression + "   (" + network.name + ")"));
        item->setData(qs(network.expression), kExpressionRole);
        m_networkModel->appendRow(item);
    }
    if (m_networkModel->rowCount() == 0) return;
    m_completer->setCompletionPrefix(QString());
    m_completer->complete(ip_edit->rect());
}

void MForm::showEditMenu(const QPoint& pos) {
    QMenu* menu = ip_edit->createStandardContextMenu();
    menu->setObjectName(QStringLiteral("edit_menu"));
    menu->setAttribute(Qt::WA_DeleteOnClose);
    const auto networks = netif::networks(m_interfaces());
    if (!networks.empty()) {
        menu->addSeparator();
        QMenu* sub = menu->addMenu(QStringLiteral("Scan this computer's network"));
        sub->setObjectName(QStringLiteral("networks_menu"));
        for (const netif::Network& network : networks) {
            const QString expression = qs(network.expression);
            QAction* action = sub->addAction(expression + QStringLiteral("   (") +
                                             qs(network.name) + QStringLiteral(")"));
            connect(action, &QAction::triggered, this,
                    [this, expression] { chooseNetwork(expression); });
        }
    }
    menu->addSeparator();
    QAction* explain = menu->addAction(QStringLiteral("Why is a device not listed?"));
    explain->setObjectName(QStringLiteral("edit_explain_action"));
    connect(explain, &QAction::triggered, this, [this] {
        const QString text = ip_edit->text().trimmed();
        explainAddress(iprule::is_ip(text.toStdString()) ? text : QString());
    });
    menu->popup(ip_edit->mapToGlobal(pos));
}

void MForm::explainAddress(const QString& address) {
    auto* dialog = new ExplainDialog(address, m_explainSettings, m_state.diagnostics, this);
    dialog->show();
    if (!address.isEmpty()) dialog->check();
}

void MForm::chooseNetwork(const QString& expression) {
    ip_edit->setText(expression);
    setEditColour("black");
    m_ruleHint->setText(ip_rule);
    ip_edit->setFocus(Qt::OtherFocusReason);
}

void MForm::typeIntoEntry(QKeyEvent* event) {
    ip_edit->setFocus(Qt::OtherFocusReason);
    if (m_completer->popup()->isVisible()) m_completer->popup()->hide();
    QKeyEvent copy(event->type(), event->key(), event->modifiers(), event->text(),
                   event->isAutoRepeat(), static_cast<ushort>(event->count()));
    QApplication::sendEvent(ip_edit, &copy);
}

void MForm::showFilter() {
    m_filterBar->show();
    m_filterEdit->setFocus(Qt::ShortcutFocusReason);
    m_filterEdit->selectAll();
}

void MForm::hideFilter() {
    m_filterEdit->clear();  // a hidden filter hides no row
    m_filterBar->hide();
    tree->setFocus(Qt::OtherFocusReason);
}

void MForm::IPEditFocusOut() {
    if (!ip_edit->text().isEmpty()) return;
    defaultEditShow();
    m_ruleHint->clear();
}

void MForm::IPEditEnter() { toggleScan(); }

void MForm::toggleScan() { scan::run_guarded(m_state.diagnostics, "scan or stop", m_toggle); }

bool MForm::eventFilter(QObject* watched, QEvent* event) {
    const QEvent::Type type = event->type();
    if (watched == m_filterEdit && type == QEvent::KeyPress &&
        static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
        hideFilter();
        return true;
    }
    if (watched == ip_edit && (type == QEvent::FocusIn || type == QEvent::FocusOut)) {
        // The entry's own context menu takes the focus for a moment; that is no leaving, and
        // restoring the placeholder then would put the rule text under a Paste.
        if (static_cast<QFocusEvent*>(event)->reason() != Qt::PopupFocusReason) {
            if (type == QEvent::FocusIn)
                IPEditFocusIn();
            else
                IPEditFocusOut();
        }
    }
    return QFrame::eventFilter(watched, event);
}

// --- table ---------------------------------------------------------------------------------

bool MForm::IPlistSortColumn(int column, bool descending) {
    return tree->sortRows(column, descending);
}

void MForm::IPlistOnDBClick() { tree->activateSelected(); }

void MForm::openDevice(const std::string& ip) {
    const QUrl url(qs("https://" + ip + "/api"), QUrl::StrictMode);
    if (!url.isValid()) return;
    // The opener answers from the event loop, when its program has ended; the window may be
    // gone by then.
    m_opener(url, [form = QPointer<MForm>(this), url](bool opened) {
        if (!opened && form) form->showNoBrowser(url);
    });
}

void MForm::showNoBrowser(const QUrl& url) {
    showPlainMessage(window(), QMessageBox::Warning, QStringLiteral("No web browser"),
                     QStringLiteral("No web browser could be opened. The device's web interface "
                                    "is at:\n\n%1")
                         .arg(url.toString()),
                     QStringLiteral("browser_error_box"), true);
}

// --- what the scan run needs -----------------------------------------------------------------

std::string MForm::scan_btn_text() const { return m_scanButton->text().toStdString(); }

void MForm::set_scan_btn_text(const std::string& caption) { m_scanButton->setText(qs(caption)); }

std::string MForm::ip_range() const { return ip_edit->text().toStdString(); }

std::size_t MForm::row_count() const { return m_model->rows().size(); }

std::string MForm::process_status() const { return m_statusLabel->text().toStdString(); }

void MForm::set_process_status(const std::string& text) {
    m_statusLabel->setStatus(qs(text), false);
}

void MForm::run_started() {
    m_running = true;
    m_comparedRunStart = m_lastRunStart;
    m_runStart = QDateTime::currentDateTime();
    m_runClock.start();
    m_runTargets = ip_range();
    m_progressNow = 0;
    m_progressAll = 0;
    m_goneRows.clear();
    m_comparedFile.clear();
    offerReport();
    // The last run's rows leave the table here (IPlistClear, next, would empty it anyway).
    if (std::exchange(m_rowsToLearn, false)) {
        std::vector<probe::DeviceRow> rows = m_model->takeDevices();
        m_known.reserve(rows.size(), 0);
        for (auto& row : rows) m_known.learn_device(std::move(row));
    }
    m_goneToggle->setChecked(false);
    m_goneBar->hide();
    m_goneModel->clear();
}

void MForm::run_ended(bool finished) {
    m_runEnded = true;
    m_running = false;
    m_runMs = m_runClock.isValid() ? m_runClock.elapsed() : 0;
    m_runFinished = finished;
    m_lastRunStart = m_runStart;
    offerReport();
    // The rows are compared with what earlier runs learned; then the run teaches what it asked
    // to its end: a device where a row came, no device where its probe ended without one. An
    // address that a stopped run did not ask to its end keeps what was known of it.
    const std::vector<const std::string*> silent = silentAddresses();

    // A file chosen during the run is what its rows are compared with, and names the gone line.
    const std::unique_ptr<EarlierFile> earlier = std::move(m_pendingEarlier);
    std::vector<probe::DeviceRow> gone;
    if (earlier) {
        compareWith(*earlier);
    } else if (!m_known.empty()) {
        m_model->setMarks(m_known);
        for (const std::string* ip : silent) {
            const auto [learned, before] = m_known.find(*ip);
            if (probe::is_gone(learned, true, false)) gone.push_back(*before);
        }
    }
    // The rows are learned when the next run starts (run_started); the silent addresses now.
    m_known.reserve(0, silent.size());
    for (const std::string* ip : silent) m_known.learn_no_device(*ip);
    m_rowsToLearn = true;
    if (!earlier) showGone(std::move(gone), finished);
    // The end of a run, said to a screen reader as well as shown.
    m_statusLabel->setStatus(m_statusLabel->text(), true);
}

std::vector<const std::string*> MForm::silentAddresses() const {
    std::unordered_set<std::string_view> answered;
    answered.reserve(m_model->rows().size());
    for (const auto& row : m_model->rows()) answered.insert(row.device.ip);
    std::vector<const std::string*> silent;  // asked to the end, no row
    const std::vector<std::string>& asked = m_state.IPlistNoRepeat;
    for (std::size_t i = 0; i < asked.size() && i < m_state.asked.size(); ++i)
        if (m_state.asked[i] && !answered.contains(asked[i])) silent.push_back(&asked[i]);
    return silent;
}

// An earlier scan's file as read, and how the gone line names it.
struct MForm::EarlierFile {
    text::EarlierScan scan;
    QString name;  // the file's name, escaped and cut, and its time
};

namespace {

// Reads the file at path as an earlier scan, or says in one line why it cannot be one. Reads
// 64 KiB at a time, no more than the reader's bounds allow.
std::optional<text::EarlierScan> readEarlier(const QString& path, std::string& error) {
    if (QFileInfo(path).isDir()) {
        error = "it is a directory";
        return std::nullopt;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        error = text::escape_elided(file.errorString().toStdString(), 256);
        return std::nullopt;
    }
    text::EarlierReader reader;
    QByteArray chunk(64 * 1024, Qt::Uninitialized);
    for (;;) {
        const qint64 got = file.read(chunk.data(), chunk.size());
        if (got < 0) {
            error = "it cannot be read";
            return std::nullopt;
        }
        if (got == 0) break;
        if (!reader.feed(std::string_view(chunk.constData(), static_cast<std::size_t>(got)))) {
            error = reader.error();
            return std::nullopt;
        }
    }
    auto scan = reader.finish();
    if (!scan) error = reader.error();
    return scan;
}

}  // namespace

void MForm::setEarlierFileChooser(std::function<QString()> chooser) {
    m_earlierChooser = std::move(chooser);
}

void MForm::compareWithEarlierFile() {
    const QString path = m_earlierChooser ? m_earlierChooser() : QString();
    if (path.isEmpty()) return;
    const QFileInfo info(path);
    const QString name = qs(text::escape_elided(info.fileName().toStdString(), 64));
    std::string error;
    std::optional<text::EarlierScan> scan = readEarlier(path, error);
    if (!scan) {
        showPlainMessage(window(), QMessageBox::Warning, QStringLiteral("Cannot compare"),
                         QStringLiteral("%1 cannot be compared with: %2").arg(name, qs(error)),
                         QStringLiteral("compare_error_box"));
        return;
    }
    auto file = std::make_unique<EarlierFile>();
    file->scan = std::move(*scan);
    file->name = QStringLiteral("%1 (saved %2)")
                     .arg(name, info.lastModified().toString(QStringLiteral("yyyy-MM-dd HH:mm")));
    if (m_running) {
        m_pendingEarlier = std::move(file);
        return;
    }
    m_goneToggle->setChecked(false);
    m_goneModel->clear();
    compareWith(*file);
}

void MForm::compareWith(const EarlierFile& file) {
    // The file is the whole earlier scan: an address it has no device at had none. Each row is
    // compared as the file would hold it.
    const auto& devices = file.scan.devices;
    probe::Baseline known;
    known.reserve(devices.size(), m_model->rows().size());
    for (const auto& [ip, row] : devices) known.learn_device(row);
    for (const auto& row : m_model->rows())
        if (!devices.contains(row.device.ip)) known.learn_no_device(row.device.ip);
    const text::EarlierFormat format = file.scan.format;
    m_model->setMarks(
        known, [format](const probe::DeviceRow& row) { return text::as_held_in(format, row); });
    std::vector<probe::DeviceRow> gone;
    for (const std::string* ip : silentAddresses())
        if (const auto it = devices.find(*ip); it != devices.end()) gone.push_back(it->second);
    const QString count = gone.size() == 1 ? QStringLiteral("1 device")
                                           : QStringLiteral("%1 devices").arg(gone.size());
    m_goneRows = gone;
    m_comparedFile = file.name;
    showGoneRows(std::move(gone), QStringLiteral("%1 of %2 did not answer.").arg(count, file.name));
}

void MForm::showGone(std::vector<probe::DeviceRow> gone, bool finished) {
    m_goneRows = gone;
    if (gone.empty()) return;
    const QString count = gone.size() == 1 ? QStringLiteral("1 device")
                                           : QStringLiteral("%1 devices").arg(gone.size());
    showGoneRows(std::move(gone),
                 finished ? QStringLiteral("%1 found before did not answer this time.").arg(count)
                          : QStringLiteral("%1 found before did not answer before the scan was "
                                           "stopped.")
                                .arg(count));
}

void MForm::showGoneRows(std::vector<probe::DeviceRow> gone, const QString& line) {
    // In address order, whatever order the run asked them in (each address read once).
    std::vector<std::pair<std::uint32_t, std::size_t>> order;
    order.reserve(gone.size());
    for (std::size_t i = 0; i < gone.size(); ++i)
        order.emplace_back(iprule::canonical_value(gone[i].ip).value_or(0), i);
    std::sort(order.begin(), order.end());
    std::vector<probe::DeviceRow> sorted;
    sorted.reserve(gone.size());
    for (const auto& [value, i] : order) sorted.push_back(std::move(gone[i]));
    gone = std::move(sorted);
    m_goneText->setText(line);
    m_goneToggle->setVisible(!gone.empty());
    m_goneModel->appendRows(std::move(gone));
    m_goneBar->show();
    fitGoneList();
}

void MForm::fitGoneList() {
    // As high as its rows, up to five of them, in the font of the moment; it scrolls beyond.
    const int rows = std::min(m_goneModel->rowCount(), 5);
    const int rowHeight = rows > 0 ? std::max(m_goneList->sizeHintForRow(0), 1) : 0;
    m_goneList->setFixedHeight(m_goneList->header()->sizeHint().height() + rows * rowHeight +
                               2 * m_goneList->frameWidth());
}

void MForm::applyReadableColours() {
    // Muted, as devices no longer there, but readable: at least 4.5:1 on the table's base.
    const QPalette shown = m_goneList->palette();
    m_goneModel->setTextColour(ui::mutedTextColour(shown.color(QPalette::Active, QPalette::Text),
                                                   shown.color(QPalette::Active, QPalette::Base)));
    // Tooltips are windows of their own: no widget's palette reaches them, only QToolTip's.
    QToolTip::setPalette(ui::readableTipPalette(QToolTip::palette()));
}

void MForm::changeEvent(QEvent* event) {
    QFrame::changeEvent(event);
    if (event->type() == QEvent::PaletteChange) applyReadableColours();
    if (event->type() == QEvent::FontChange && m_goneBar && m_goneBar->isVisible()) fitGoneList();
}

void MForm::IPlistClear() {
    change_schedule(0, 1);
    tree->clearRows();  // a new run's rows come in their order of arrival, sorted by nothing
}

void MForm::show_error(const std::string& title, const std::string& message) {
    showPlainMessage(window(), QMessageBox::Critical, qs(title), qs(message),
                     QStringLiteral("error_box"));
}

void MForm::show_scan_failure(const std::string& message) {
    showPlainMessage(window(), QMessageBox::Critical, QString::fromLatin1(scan::box_title),
                     qs(message), QStringLiteral("scan_failed_box"));
}

void MForm::append_rows(std::vector<probe::DeviceRow> rows) {
    m_model->appendRows(std::move(rows));
}

void MForm::change_schedule(std::size_t now, std::size_t all) {
    if (all == 0) {  // never asked for; shows the start state rather than dividing by zero
        now = 0;
        all = 1;
    }
    m_progressNow = now;
    m_progressAll = all;
    process_bar->setFillRight(ui::progress_percent(now, all));
    const QString status = qs(ui::schedule_text(now, all, row_count()));
    m_statusLabel->setStatus(status, false);
    process_bar->setAccessibleDescription(status);
}

void MForm::request_drain() { QMetaObject::invokeMethod(this, "drain", Qt::QueuedConnection); }

void MForm::drain() {
    constexpr qint64 frame_ms = 16;
    if (m_drainTimer.isActive()) return;  // the next frame's drain takes this batch too
    const qint64 since = m_lastDrain.isValid() ? m_lastDrain.elapsed() : frame_ms;
    if (since < frame_ms) {
        m_drainTimer.start(static_cast<int>(frame_ms - since));
        return;
    }
    drainNow();
}

void MForm::drainNow() {
    m_lastDrain.start();
    scan::run_guarded(m_state.diagnostics, "drain", [this] { scan::drain(m_state, *this); });
}

void MForm::setScanToggle(std::function<void()> toggle) { m_toggle = std::move(toggle); }

void MForm::setUrlOpener(ui::UrlOpener opener) { m_opener = std::move(opener); }

void MForm::setInterfaceSource(std::function<std::vector<netif::Interface>()> source) {
    m_interfaces = std::move(source);
}

void MForm::setExportPathChooser(std::function<QString()> chooser) {
    tree->setExportPathChooser(std::move(chooser));
}

void MForm::setExplainSettings(probe::Settings settings) {
    m_explainSettings = std::move(settings);
}

void MForm::setReportPathChooser(std::function<QString()> chooser) {
    m_reportPathChooser = std::move(chooser);
}

// --- the report ----------------------------------------------------------------------------

bool MForm::reportOffered() const { return m_runEnded && !m_running && !m_reportJob; }

void MForm::offerReport() {
    if (m_reportAction) m_reportAction->setEnabled(reportOffered());
}

ui::Report MForm::report() const {
    ui::Report report;
    report.title = QStringLiteral("Orvenna devices: scan report");
    report.started = m_runStart;
    report.durationMs = m_runMs;
    report.computer = QSysInfo::machineHostName();
    report.targets = m_runTargets;
    report.finished = m_runFinished && !m_running;
    report.addressesDone = m_progressNow;
    report.addresses = m_state.IPlistNoRepeat.size();
    const bool marks = m_model->marksShown();
    if (marks) report.comparison.emplace();
    for (int row = 0; row < m_model->rowCount(); ++row) {
        const auto& held = m_model->rows()[static_cast<std::size_t>(row)];
        ui::ReportRow out{held.device, {}, false};
        if (marks) {
            out.mark =
                m_model->index(row, DeviceTableModel::ChangeColumn).data().toString().toStdString();
            switch (held.mark) {
                case DeviceTableModel::Mark::added:
                    ++report.comparison->added;
                    break;
                case DeviceTableModel::Mark::changed:
                    ++report.comparison->changed;
                    break;
                case DeviceTableModel::Mark::same:
                    ++report.comparison->same;
                    break;
                default:
                    ++report.comparison->notCompared;
                    break;
            }
        }
        report.rows.push_back(std::move(out));
    }
    if (marks) {
        report.comparison->against =
            !m_comparedFile.isEmpty()
                ? m_comparedFile
                : QStringLiteral(
                      "what the earlier scans since the window opened found (the last started "
                      "%1)")
                      .arg(m_comparedRunStart.toString(QStringLiteral("yyyy-MM-dd HH:mm")));
        report.comparison->gone = m_goneRows.size();
        report.gone = m_goneRows;
    }
    ui::fillFirmware(report);
    return report;
}

void MForm::exportReport() {
    if (!reportOffered()) return;
    const QString path = m_reportPathChooser();
    if (path.isEmpty()) return;
    auto job = std::make_unique<ReportJob>();
    job->path = path;
    job->file.setFileName(path);
    if (!job->file.open(QIODevice::WriteOnly)) {
        const QString error = job->file.errorString();
        showPlainMessage(window(), QMessageBox::Warning, QStringLiteral("Report failed"),
                         QStringLiteral("The report could not be written to %1: %2")
                             .arg(QDir::toNativeSeparators(path), error),
                         QStringLiteral("report_error_box"));
        return;
    }
    job->writer =
        std::make_unique<ui::ReportWriter>(report(), &job->file, ui::reportPaperIsLetter());
    job->next.setSingleShot(true);
    connect(&job->next, &QTimer::timeout, this, &MForm::writeReportPages);
    m_reportJob = std::move(job);
    offerReport();
    writeReportPages();
}

void MForm::writeReportPages() {
    ReportJob& job = *m_reportJob;
    QElapsedTimer slice;
    slice.start();
    bool more = true;
    while (more && slice.elapsed() < kReportSliceMs) more = job.writer->writePage();
    if (more) {
        m_messageText->setText(
            job.writer->pageCount() == 0
                ? QStringLiteral("Writing the report: laying out the pages\u2026")
                : QStringLiteral("Writing the report: page %1 of %2\u2026")
                      .arg(job.writer->pagesWritten())
                      .arg(job.writer->pageCount()));
        m_messageBar->show();
        m_messageTimer.stop();
        job.next.start(0);  // the window's own events first
        return;
    }
    if (job.writer->pagesWritten() != job.writer->pageCount()) {
        endReport(QStringLiteral("the pages could not be painted"));
        return;
    }
    if (!job.file.commit()) {
        endReport(job.file.errorString());
        return;
    }
    const int pages = job.writer->pageCount();
    const QString path = job.path;
    m_reportJob.reset();
    offerReport();
    m_messageText->setText(
        QStringLiteral("Wrote the report (%1) to %2")
            .arg(pages == 1 ? QStringLiteral("1 page") : QStringLiteral("%1 pages").arg(pages),
                 QDir::toNativeSeparators(path)));
    m_messageBar->show();
    m_messageTimer.start(kMessageMs);
}

void MForm::endReport(const QString& error) {
    const QString path = m_reportJob->path;
    m_reportJob.reset();
    offerReport();
    m_messageBar->hide();
    showPlainMessage(window(), QMessageBox::Warning, QStringLiteral("Report failed"),
                     QStringLiteral("The report could not be written to %1: %2")
                         .arg(QDir::toNativeSeparators(path), error),
                     QStringLiteral("report_error_box"));
}
