#include "ui/mform.h"

#include <QAction>
#include <QClipboard>
#include <QDesktopServices>
#include <QDir>
#include <QEvent>
#include <QFileDialog>
#include <QFocusEvent>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QSaveFile>
#include <QSignalBlocker>
#include <QTreeView>
#include <algorithm>
#include <string_view>
#include <utility>

#include "iprule/iprule.h"
#include "text/text.h"
#include "ui/device_model.h"
#include "ui/progress.h"
#include "ui/widgets.h"

namespace {

constexpr std::array<int, 4> kInitialWidths{100, 100, 100, 200};
constexpr int kInitialTableWidth = 500;

const char* const kNotice = "Finds Orvenna devices on your local network";

QString qs(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

MForm::MForm(scan::RunState& state, QWidget* window)
    : QFrame(window),
      m_state(state),
      ip_rule(QString::fromUtf8(iprule::ip_rule.data(),
                                static_cast<qsizetype>(iprule::ip_rule.size()))),
      m_toggle([this] { scan::deviceScan(m_state, *this); }),
      m_opener([](const QUrl& url) { QDesktopServices::openUrl(url); }),
      m_exportPathChooser([this] {
          return QFileDialog::getSaveFileName(this, QStringLiteral("Export all rows as CSV"),
                                              QDir::home().filePath(QStringLiteral("devices.csv")),
                                              QStringLiteral("CSV files (*.csv);;All files (*)"));
      }) {
    setObjectName(QStringLiteral("MForm"));
    m_drainTimer.setSingleShot(true);
    connect(&m_drainTimer, &QTimer::timeout, this, &MForm::drainNow);
    initComponent(window);
    // Qt would hand the focus to the first focusable widget, the entry, when the window shows,
    // and the entry's focus-in would wipe the placeholder. The table takes it instead.
    tree->setFocus(Qt::OtherFocusReason);
}

MForm::~MForm() = default;

void MForm::initComponent(QWidget* window) {
    auto* windowGrid = new QGridLayout(window);
    windowGrid->setContentsMargins(0, 0, 0, 0);
    windowGrid->addWidget(this, 0, 0);
    windowGrid->setRowStretch(0, 1);
    windowGrid->setColumnStretch(0, 1);

    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(0);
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
}

void MForm::initIPinput() {
    auto* grid = new QGridLayout(frm_control);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(0);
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
    m_scanButton->setAccessibleName(QStringLiteral("Scan or stop"));
    buttonRow->addWidget(m_scanButton);
    buttonRow->addStretch(1);
    grid->addWidget(buttonFrame, 1, 0);

    m_ruleHint = new QLabel(frm_control);
    m_ruleHint->setObjectName(QStringLiteral("rule_text"));
    m_ruleHint->setTextFormat(Qt::PlainText);
    m_ruleHint->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    QPalette hintPalette = m_ruleHint->palette();
    hintPalette.setColor(QPalette::WindowText, QColor("grey"));
    m_ruleHint->setPalette(hintPalette);
    grid->addWidget(m_ruleHint, 1, 1);

    defaultEditShow();
    ip_edit->installEventFilter(this);
    connect(ip_edit, &QLineEdit::returnPressed, this, &MForm::IPEditEnter);
    connect(m_scanButton, &QPushButton::clicked, this, [this] { m_toggle(); });
}

void MForm::initIPlist() {
    auto* grid = new QGridLayout(frm_vedio);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(0);
    grid->setRowStretch(0, 1);
    grid->setColumnStretch(0, 1);

    m_model = new DeviceTableModel(this);
    tree = new QTreeView(frm_vedio);
    tree->setObjectName(QStringLiteral("tree"));
    tree->setAccessibleName(QStringLiteral("Devices found"));
    tree->setModel(m_model);
    tree->setRootIsDecorated(false);
    tree->setItemsExpandable(false);
    tree->setUniformRowHeights(true);  // keeps 65,536 rows cheap to lay out
    tree->setSelectionMode(QAbstractItemView::SingleSelection);
    tree->setSelectionBehavior(QAbstractItemView::SelectRows);
    tree->setEditTriggers(QAbstractItemView::NoEditTriggers);
    tree->setAllColumnsShowFocus(true);
    tree->setFrameShape(QFrame::NoFrame);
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

    QHeaderView* header = tree->header();
    header->setObjectName(QStringLiteral("tree_header"));
    header->setStretchLastSection(false);
    header->setSectionsMovable(false);
    header->setSectionsClickable(true);
    header->setDefaultAlignment(Qt::AlignCenter);
    header->setSectionResizeMode(QHeaderView::Interactive);
    for (int column = 0; column < DeviceTableModel::ColumnCount; ++column)
        header->resizeSection(column, kInitialWidths[static_cast<std::size_t>(column)]);
    connect(header, &QHeaderView::sectionClicked, this, &MForm::onHeadingClicked);

    tree->viewport()->installEventFilter(this);
    header->viewport()->installEventFilter(this);

    m_openAction = new QAction(QStringLiteral("Open web interface"), tree);
    m_openAction->setObjectName(QStringLiteral("open_action"));
    m_openAction->setShortcuts({QKeySequence(Qt::Key_Return), QKeySequence(Qt::Key_Enter)});
    connect(m_openAction, &QAction::triggered, this, &MForm::IPlistOnDBClick);
    m_copyIpAction = new QAction(QStringLiteral("Copy IP"), tree);
    m_copyIpAction->setObjectName(QStringLiteral("copy_ip_action"));
    connect(m_copyIpAction, &QAction::triggered, this, &MForm::copySelectedIp);
    m_copyRowAction = new QAction(QStringLiteral("Copy row as tab-separated text"), tree);
    m_copyRowAction->setObjectName(QStringLiteral("copy_row_action"));
    m_copyRowAction->setShortcut(QKeySequence::Copy);
    connect(m_copyRowAction, &QAction::triggered, this, &MForm::copySelectedRow);
    m_exportAction = new QAction(QStringLiteral("Export all rows as CSV..."), tree);
    m_exportAction->setObjectName(QStringLiteral("export_action"));
    connect(m_exportAction, &QAction::triggered, this, &MForm::exportCsv);
    for (QAction* action : {m_openAction, m_copyIpAction, m_copyRowAction, m_exportAction}) {
        action->setShortcutContext(Qt::WidgetWithChildrenShortcut);
        tree->addAction(action);
    }

    m_treeMenu = new QMenu(tree);
    m_treeMenu->setObjectName(QStringLiteral("tree_menu"));
    m_treeMenu->addAction(m_openAction);
    m_treeMenu->addSeparator();
    m_treeMenu->addAction(m_copyIpAction);
    m_treeMenu->addAction(m_copyRowAction);
    m_treeMenu->addSeparator();
    m_treeMenu->addAction(m_exportAction);
    // The menu disables what needs a row while it shows; the shortcuts must work again after.
    connect(m_treeMenu, &QMenu::aboutToHide, this, [this] {
        for (QAction* action : m_treeMenu->actions()) action->setEnabled(true);
    });
    tree->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(tree, &QWidget::customContextMenuRequested, this, &MForm::showTableMenu);
}

void MForm::initProcess() {
    auto* grid = new QGridLayout(frm_process);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(0);
    grid->setColumnStretch(2, 1);

    process_bar = new ProgressCanvas(frm_process);
    process_bar->setObjectName(QStringLiteral("process_bar"));
    process_bar->setAccessibleName(QStringLiteral("Scan progress"));
    grid->addWidget(process_bar, 0, 0);

    m_statusLabel = new QLabel(QStringLiteral("Ready"), frm_process);
    m_statusLabel->setObjectName(QStringLiteral("process_status"));
    m_statusLabel->setTextFormat(Qt::PlainText);
    grid->addWidget(m_statusLabel, 0, 1);

    auto* notice = new QLabel(QString::fromLatin1(kNotice), frm_process);
    notice->setObjectName(QStringLiteral("notice"));
    notice->setTextFormat(Qt::PlainText);
    notice->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    notice->setContentsMargins(3, 0, 3, 0);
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
    if (ip_edit->text() == ip_rule) ip_edit->clear();
    setEditColour("black");
    m_ruleHint->setText(ip_rule);
}

void MForm::IPEditFocusOut() {
    if (!ip_edit->text().isEmpty()) return;
    defaultEditShow();
    m_ruleHint->clear();
}

void MForm::IPEditEnter() { m_toggle(); }

bool MForm::eventFilter(QObject* watched, QEvent* event) {
    const QEvent::Type type = event->type();
    if (watched == ip_edit && (type == QEvent::FocusIn || type == QEvent::FocusOut)) {
        // The entry's own context menu takes the focus for a moment; that is no leaving, and
        // restoring the placeholder then would put the rule text under a Paste.
        if (static_cast<QFocusEvent*>(event)->reason() != Qt::PopupFocusReason) {
            if (type == QEvent::FocusIn)
                IPEditFocusIn();
            else
                IPEditFocusOut();
        }
    } else if (type == QEvent::MouseButtonDblClick &&
               (watched == tree->viewport() || watched == tree->header()->viewport())) {
        if (static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) IPlistOnDBClick();
    } else if (type == QEvent::Resize && watched == tree->viewport()) {
        applyColumnWidths();
    }
    return QFrame::eventFilter(watched, event);
}

// --- table ---------------------------------------------------------------------------------

void MForm::applyColumnWidths() {
    // Every column takes an equal share of the width beyond the initial 500 pixels.
    const int extra = std::max(0, tree->viewport()->width() - kInitialTableWidth);
    QHeaderView* header = tree->header();
    for (int column = 0; column < DeviceTableModel::ColumnCount; ++column) {
        int width = kInitialWidths[static_cast<std::size_t>(column)] + extra / 4;
        if (column == DeviceTableModel::ColumnCount - 1) width += extra % 4;
        header->resizeSection(column, width);
    }
}

void MForm::onHeadingClicked(int column) {
    if (column < 0 || column >= DeviceTableModel::ColumnCount) return;
    auto& descending = m_nextDescending[static_cast<std::size_t>(column)];
    if (IPlistSortColumn(column, descending)) descending = !descending;
}

bool MForm::IPlistSortColumn(int column, bool descending) {
    return m_model->sortByColumn(column, descending);
}

bool MForm::nextSortDescending(int column) const {
    return m_nextDescending.at(static_cast<std::size_t>(column));
}

std::optional<int> MForm::selectedRow() const {
    const QModelIndexList rows = tree->selectionModel()->selectedRows();
    if (rows.isEmpty()) return std::nullopt;
    return rows.front().row();
}

void MForm::IPlistOnDBClick() {
    const auto row = selectedRow();
    if (!row) return;
    const QUrl url(qs("https://" + m_model->device(*row).ip + "/api"), QUrl::StrictMode);
    if (url.isValid()) m_opener(url);
}

void MForm::showTableMenu(const QPoint& pos) {
    const QModelIndex index = tree->indexAt(pos);
    if (index.isValid()) tree->setCurrentIndex(index);
    const bool hasRow = selectedRow().has_value();
    m_openAction->setEnabled(hasRow);
    m_copyIpAction->setEnabled(hasRow);
    m_copyRowAction->setEnabled(hasRow);
    m_exportAction->setEnabled(m_model->rowCount() > 0);
    m_treeMenu->popup(tree->viewport()->mapToGlobal(pos));
}

void MForm::copySelectedIp() {
    if (const auto row = selectedRow())
        QGuiApplication::clipboard()->setText(qs(m_model->device(*row).ip));
}

void MForm::copySelectedRow() {
    if (const auto row = selectedRow())
        QGuiApplication::clipboard()->setText(qs(text::tsv_line(m_model->device(*row))));
}

void MForm::exportCsv() {
    const QString path = m_exportPathChooser();
    if (path.isEmpty()) return;
    std::string csv = text::csv_header();
    for (const auto& row : m_model->rows()) csv += text::csv_line(row.device);
    QSaveFile file(path);
    if (file.open(QIODevice::WriteOnly) &&
        file.write(csv.data(), static_cast<qint64>(csv.size())) ==
            static_cast<qint64>(csv.size()) &&
        file.commit())
        return;
    QMessageBox box(QMessageBox::Warning, QStringLiteral("Export failed"),
                    QStringLiteral("The rows could not be written to %1: %2")
                        .arg(QDir::toNativeSeparators(path), file.errorString()),
                    QMessageBox::Ok, window());
    box.setObjectName(QStringLiteral("export_error_box"));
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

// --- what the scan run needs -----------------------------------------------------------------

std::string MForm::scan_btn_text() const { return m_scanButton->text().toStdString(); }

void MForm::set_scan_btn_text(const std::string& caption) { m_scanButton->setText(qs(caption)); }

std::string MForm::ip_range() const { return ip_edit->text().toStdString(); }

std::size_t MForm::row_count() const { return m_model->rows().size(); }

std::string MForm::process_status() const { return m_statusLabel->text().toStdString(); }

void MForm::set_process_status(const std::string& text) { m_statusLabel->setText(qs(text)); }

void MForm::IPlistClear() {
    change_schedule(0, 1);
    m_model->clear();
}

void MForm::show_error(const std::string& title, const std::string& message) {
    QMessageBox box(QMessageBox::Critical, qs(title), qs(message), QMessageBox::Ok, window());
    box.setObjectName(QStringLiteral("error_box"));
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

void MForm::show_scan_failure(const std::string& message) {
    QMessageBox box(QMessageBox::Critical, QStringLiteral("Orvenna Discovery Tool"), qs(message),
                    QMessageBox::Ok, window());
    box.setObjectName(QStringLiteral("scan_failed_box"));
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

void MForm::append_rows(std::vector<probe::DeviceRow> rows) {
    m_model->appendRows(std::move(rows));
}

void MForm::change_schedule(std::size_t now, std::size_t all) {
    if (all == 0) {  // never asked for; shows the start state rather than dividing by zero
        now = 0;
        all = 1;
    }
    process_bar->setFillRight(ui::progress_percent(now, all));
    const QString status = qs(ui::schedule_text(now, all, row_count()));
    m_statusLabel->setText(status);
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
    scan::drain(m_state, *this);
}

void MForm::setScanToggle(std::function<void()> toggle) { m_toggle = std::move(toggle); }

void MForm::setUrlOpener(std::function<void(const QUrl&)> opener) { m_opener = std::move(opener); }

void MForm::setExportPathChooser(std::function<QString()> chooser) {
    m_exportPathChooser = std::move(chooser);
}
