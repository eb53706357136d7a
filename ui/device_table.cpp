#include "ui/device_table.h"

#include <QAction>
#include <QClipboard>
#include <QDir>
#include <QEvent>
#include <QFileDialog>
#include <QGuiApplication>
#include <QHeaderView>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QSaveFile>
#include <QStyleOptionViewItem>
#include <QToolTip>
#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "text/text.h"
#include "ui/device_model.h"
#include "ui/widgets.h"

namespace {

constexpr std::array<int, 4> kInitialWidths{100, 100, 100, 200};
constexpr int kInitialTableWidth = 500;
// The change column, while it is shown, takes this much before the device columns share the rest.
constexpr int kChangeWidth = 100;

QString qs(const std::string& text) { return QString::fromStdString(text); }

bool contains(std::string_view text, std::string_view part) {
    return std::search(text.begin(), text.end(), part.begin(), part.end(), [](char a, char b) {
               return text::ascii_lower(a) == text::ascii_lower(b);
           }) != text.end();
}

}  // namespace

void DeviceFilter::setText(const QString& text) {
    std::string wanted = text.toStdString();
    if (wanted == m_text) return;
    m_text = std::move(wanted);
    invalidateRowsFilter();
}

bool DeviceFilter::filterAcceptsRow(int sourceRow, const QModelIndex&) const {
    if (m_text.empty()) return true;
    const auto* model = static_cast<const DeviceTableModel*>(sourceModel());
    const probe::DeviceRow& device = model->device(sourceRow);
    for (int column = 0; column < DeviceTableModel::ColumnCount; ++column)
        if (contains(DeviceTableModel::cell(device, column), m_text)) return true;
    // A row of older firmware by its word; while marks are shown, their words too ("new").
    if (model->olderFirmware(sourceRow) && contains(DeviceTableModel::kOlderWord, m_text))
        return true;
    return model->marksShown() &&
           contains(
               DeviceTableModel::markWord(model->rows()[static_cast<std::size_t>(sourceRow)].mark),
               m_text);
}

void DrawnColumns::setChangeShown(bool shown) {
    if (shown == m_changeShown) return;
    if (shown) {
        beginInsertColumns({}, 0, 0);
        m_changeShown = true;
        endInsertColumns();
    } else {
        beginRemoveColumns({}, 0, 0);
        m_changeShown = false;
        endRemoveColumns();
    }
}

int DrawnColumns::drawnColumn(int column) const {
    if (column < 0 || column >= DeviceTableModel::AllColumns) return -1;
    if (column == DeviceTableModel::ChangeColumn) return m_changeShown ? 0 : -1;
    return m_changeShown ? column + 1 : column;
}

int DrawnColumns::modelColumn(int drawn) const {
    if (drawn < 0 || drawn >= columnCount()) return -1;
    if (!m_changeShown) return drawn;
    return drawn == 0 ? DeviceTableModel::ChangeColumn : drawn - 1;
}

int DrawnColumns::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : DeviceTableModel::ColumnCount + (m_changeShown ? 1 : 0);
}

QModelIndex DrawnColumns::index(int row, int column, const QModelIndex& parent) const {
    return hasIndex(row, column, parent) ? createIndex(row, column) : QModelIndex();
}

QModelIndex DrawnColumns::sibling(int row, int column, const QModelIndex& index) const {
    return this->index(row, column, index.parent());
}

QModelIndex DrawnColumns::mapToSource(const QModelIndex& index) const {
    if (!index.isValid() || sourceModel() == nullptr) return {};
    return sourceModel()->index(index.row(), modelColumn(index.column()));
}

QModelIndex DrawnColumns::mapFromSource(const QModelIndex& index) const {
    const int drawn = index.isValid() ? drawnColumn(index.column()) : -1;
    return drawn < 0 ? QModelIndex() : createIndex(index.row(), drawn);
}

QVariant DrawnColumns::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || sourceModel() == nullptr)
        return QIdentityProxyModel::headerData(section, orientation, role);
    const int column = modelColumn(section);
    return column < 0 ? QVariant() : sourceModel()->headerData(column, orientation, role);
}

DeviceTable::DeviceTable(DeviceTableModel* model, QWidget* parent)
    : QTreeView(parent),
      m_model(model),
      m_filter(new DeviceFilter(this)),
      m_columns(new DrawnColumns(this)) {
    // The filter keeps the model's order: the model sorts itself (sortRows).
    m_filter->setSourceModel(m_model);
    m_columns->setSourceModel(m_filter);
    setModel(m_columns);
    setRootIsDecorated(false);
    setItemsExpandable(false);
    setUniformRowHeights(true);  // keeps 65,536 rows cheap to lay out
    setSelectionMode(QAbstractItemView::SingleSelection);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setAllColumnsShowFocus(true);
    setFrameShape(QFrame::NoFrame);

    QHeaderView* heading = header();
    heading->setObjectName(QStringLiteral("tree_header"));
    heading->setStretchLastSection(false);
    heading->setSectionsMovable(false);
    heading->setSectionsClickable(true);
    heading->setDefaultAlignment(Qt::AlignCenter);
    heading->setSectionResizeMode(QHeaderView::Interactive);
    for (int column = 0; column < DeviceTableModel::ColumnCount; ++column)
        heading->resizeSection(column, kInitialWidths[static_cast<std::size_t>(column)]);
    // The change column comes first, and only while the rows carry marks.
    connect(m_model, &QAbstractItemModel::headerDataChanged, this, [this] {
        const bool shown = m_model->marksShown();
        if (m_columns->changeShown() == shown) return;
        m_columns->setChangeShown(shown);
        if (shown)
            header()->resizeSection(drawnColumn(DeviceTableModel::ChangeColumn), kChangeWidth);
        applyColumnWidths();
        showSortIndicator();
    });
    // The heading's sections are the drawn columns; the table's own functions take the model's.
    connect(heading, &QHeaderView::sectionClicked, this,
            [this](int section) { onHeadingClicked(m_columns->modelColumn(section)); });
    connect(heading, &QHeaderView::sectionDoubleClicked, this,
            [this](int section) { onHeadingDoubleClicked(m_columns->modelColumn(section)); });
    // A double-click on a border between headings fits the column to its contents (QTreeView
    // does, as QHeaderView reports it); a drag resizes it. Either width sticks.
    connect(heading, &QHeaderView::sectionResized, this, [this](int section, int, int size) {
        onSectionResized(m_columns->modelColumn(section), size);
    });

    connect(selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &DeviceTable::rememberSelection);
    for (QAbstractItemModel* rows :
         {static_cast<QAbstractItemModel*>(m_model), static_cast<QAbstractItemModel*>(m_filter)}) {
        connect(rows, &QAbstractItemModel::rowsInserted, this, &DeviceTable::reportShownRows);
        connect(rows, &QAbstractItemModel::rowsRemoved, this, &DeviceTable::reportShownRows);
        connect(rows, &QAbstractItemModel::modelReset, this, &DeviceTable::reportShownRows);
        connect(rows, &QAbstractItemModel::layoutChanged, this, &DeviceTable::reportShownRows);
    }

    m_openAction = new QAction(QStringLiteral("Open web interface"), this);
    m_openAction->setObjectName(QStringLiteral("open_action"));
    m_openAction->setShortcuts({QKeySequence(Qt::Key_Return), QKeySequence(Qt::Key_Enter)});
    connect(m_openAction, &QAction::triggered, this, &DeviceTable::activateSelected);
    m_copyIpAction = new QAction(QStringLiteral("Copy IP"), this);
    m_copyIpAction->setObjectName(QStringLiteral("copy_ip_action"));
    connect(m_copyIpAction, &QAction::triggered, this, &DeviceTable::copySelectedIp);
    m_copyRowAction = new QAction(QStringLiteral("Copy row as tab-separated text"), this);
    m_copyRowAction->setObjectName(QStringLiteral("copy_row_action"));
    m_copyRowAction->setShortcut(QKeySequence::Copy);
    connect(m_copyRowAction, &QAction::triggered, this, &DeviceTable::copySelectedRow);
    m_exportAction = new QAction(QStringLiteral("Export all rows as CSV..."), this);
    m_exportAction->setObjectName(QStringLiteral("export_action"));
    connect(m_exportAction, &QAction::triggered, this, [this] { exportCsv(false); });
    // Offered while a filter hides rows.
    m_exportShownAction = new QAction(QStringLiteral("Export shown rows as CSV..."), this);
    m_exportShownAction->setObjectName(QStringLiteral("export_shown_action"));
    m_exportShownAction->setVisible(false);
    connect(m_exportShownAction, &QAction::triggered, this, [this] { exportCsv(true); });
    for (QAction* action :
         {m_openAction, m_copyIpAction, m_copyRowAction, m_exportAction, m_exportShownAction}) {
        action->setShortcutContext(Qt::WidgetWithChildrenShortcut);
        addAction(action);
    }

    m_menu = new QMenu(this);
    m_menu->setObjectName(QStringLiteral("tree_menu"));
    m_menu->addAction(m_openAction);
    m_menu->addSeparator();
    m_menu->addAction(m_copyIpAction);
    m_menu->addAction(m_copyRowAction);
    m_menu->addSeparator();
    m_menu->addAction(m_exportAction);
    m_menu->addAction(m_exportShownAction);
    m_fileActionsEnd = m_menu->addSeparator();
    // Sorting from the keyboard (the menu key, Shift+F10): each item sorts as a click on its
    // column's heading does, in the direction that click would take.
    m_sortMenu = m_menu->addMenu(QStringLiteral("Sort by"));
    m_sortMenu->setObjectName(QStringLiteral("sort_menu"));
    for (int column = 0; column < DeviceTableModel::AllColumns; ++column) {
        QAction* sort = m_sortMenu->addAction(QString());
        sort->setObjectName(QStringLiteral("sort_action_%1").arg(column));
        connect(sort, &QAction::triggered, this, [this, column] { onHeadingClicked(column); });
        m_sortActions[static_cast<std::size_t>(column)] = sort;
    }
    m_menu->addSeparator();
    QAction* explain = m_menu->addAction(QStringLiteral("Why is a device not listed?"));
    explain->setObjectName(QStringLiteral("explain_action"));
    connect(explain, &QAction::triggered, this, [this] {
        const auto row = selectedRow();
        emit explainRequested(row ? qs(m_model->device(*row).ip) : QString());
    });
    // The menu disables what needs a row while it shows; the shortcuts must work again after.
    // (Only its own: an item the window added keeps the state the window gives it.)
    connect(m_menu, &QMenu::aboutToHide, this, [this] {
        for (QAction* action :
             {m_openAction, m_copyIpAction, m_copyRowAction, m_exportAction, m_exportShownAction})
            action->setEnabled(true);
    });
    setContextMenuPolicy(Qt::CustomContextMenu);
    connect(this, &QWidget::customContextMenuRequested, this, &DeviceTable::showMenu);

    m_exportPathChooser = [this] {
        return QFileDialog::getSaveFileName(this, m_exportTitle,
                                            QDir::home().filePath(QStringLiteral("devices.csv")),
                                            QStringLiteral("CSV files (*.csv);;All files (*)"));
    };
}

void DeviceTable::addFileAction(QAction* action) { m_menu->insertAction(m_fileActionsEnd, action); }

void DeviceTable::setExportPathChooser(std::function<QString()> chooser) {
    m_exportPathChooser = std::move(chooser);
}

std::optional<int> DeviceTable::selectedRow() const {
    const QModelIndexList rows = selectionModel()->selectedRows();
    if (rows.isEmpty()) return std::nullopt;
    return m_filter->mapToSource(m_columns->mapToSource(rows.front())).row();
}

void DeviceTable::activateSelected() {
    if (const auto row = selectedRow()) emit rowActivated(*row);
}

void DeviceTable::setFilterText(const QString& text) {
    m_restoring = true;  // what the filter does to the selection is not the user's choice
    m_filter->setText(text);
    m_restoring = false;
    m_exportShownAction->setVisible(!text.isEmpty());
    restoreSelection();
    reportShownRows();
}

int DeviceTable::shownRowCount() const { return m_filter->rowCount(); }

void DeviceTable::rememberSelection() {
    if (m_restoring) return;
    const QModelIndexList rows = selectionModel()->selectedRows();
    // Its address cell, drawn whether or not marks are.
    m_selected =
        rows.isEmpty()
            ? QPersistentModelIndex()
            : QPersistentModelIndex(m_filter->mapToSource(m_columns->mapToSource(rows.front()))
                                        .siblingAtColumn(DeviceTableModel::IpColumn));
}

void DeviceTable::restoreSelection() {
    m_restoring = true;
    const QModelIndex shown = m_columns->mapFromSource(m_filter->mapFromSource(m_selected));
    if (shown.isValid()) {
        selectionModel()->setCurrentIndex(
            shown, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        scrollTo(shown);
    } else {
        selectionModel()->clear();
    }
    m_restoring = false;
}

void DeviceTable::reportShownRows() {
    emit shownRowsChanged(m_filter->rowCount(), m_model->rowCount());
}

bool DeviceTable::sortRows(int column, bool descending) {
    if (!m_model->sortByColumn(column, descending)) return false;
    m_lastSort = {column, descending ? Qt::DescendingOrder : Qt::AscendingOrder};
    showSortIndicator();
    return true;
}

bool DeviceTable::nextSortDescending(int column) const {
    return m_nextDescending.at(static_cast<std::size_t>(column));
}

void DeviceTable::clearRows() {
    m_model->clear();
    m_lastSort.reset();
    showSortIndicator();
}

void DeviceTable::onHeadingDoubleClicked(int column) {
    // The second of two quick clicks on a heading arrives as a double-click: it sorts as every
    // click does, and, as a double-click anywhere on the table, opens the selected device.
    onHeadingClicked(column);
    activateSelected();
}

void DeviceTable::onHeadingClicked(int column) {
    if (column < 0 || column >= DeviceTableModel::AllColumns) return;
    auto& descending = m_nextDescending[static_cast<std::size_t>(column)];
    if (sortRows(column, descending)) descending = !descending;
    // The heading shows the order the rows are in now (the header itself would flip the arrow
    // on every click, also on one that sorted nothing); the next click sorts the other way.
    showSortIndicator();
}

void DeviceTable::showSortIndicator() {
    QHeaderView* heading = header();
    const int section = m_lastSort ? drawnColumn(m_lastSort->first) : -1;
    heading->setSortIndicatorShown(section >= 0);
    if (section >= 0) heading->setSortIndicator(section, m_lastSort->second);
}

void DeviceTable::mousePressEvent(QMouseEvent* event) {
    // A click on no row keeps the selection: it may be the first click of a double-click that
    // opens the selected row.
    if (!indexAt(event->position().toPoint()).isValid()) {
        setFocus(Qt::MouseFocusReason);
        event->accept();
        return;
    }
    QTreeView::mousePressEvent(event);
}

void DeviceTable::keyPressEvent(QKeyEvent* event) {
    const QString typed = event->text();
    const bool printable =
        !typed.isEmpty() && typed.at(0).isPrint() &&
        !(event->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier));
    if (printable && m_model->rowCount() == 0) {
        emit typedWhileEmpty(event);
        return;
    }
    QTreeView::keyPressEvent(event);
}

bool DeviceTable::viewportEvent(QEvent* event) {
    switch (event->type()) {
        case QEvent::MouseButtonDblClick:
            if (static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) activateSelected();
            break;
        case QEvent::Resize:
            applyColumnWidths();
            break;
        case QEvent::ToolTip:
            if (showCutCellTip(static_cast<QHelpEvent*>(event))) return true;
            break;
        default:
            break;
    }
    return QTreeView::viewportEvent(event);
}

bool DeviceTable::showCutCellTip(QHelpEvent* event) {
    const QModelIndex index = indexAt(event->pos());
    if (!index.isValid()) return false;
    const QRect cell = visualRect(index);
    QStyleOptionViewItem option;
    initViewItemOption(&option);
    option.rect = cell;
    // The delegate cuts the text with "…" when it needs more than the cell: then the tooltip
    // holds the whole text. A cell shown whole keeps the model's tooltip (none, or the rest of a
    // text cut at kShownWidth).
    if (itemDelegateForIndex(index)->sizeHint(option, index).width() <= cell.width()) return false;
    QToolTip::showText(event->globalPos(),
                       index.data(DeviceTableModel::WholeTextTipRole).toString(), viewport(), cell);
    return true;
}

void DeviceTable::applyColumnWidths() {
    // The columns not sized by hand take an equal share of the width beyond their initial widths
    // and the widths set by hand (with none set by hand: beyond the initial 500 pixels), the last
    // of them what the division leaves over.
    int taken = 0;
    int sharing = 0;
    int last = -1;
    for (int column = 0; column < DeviceTableModel::ColumnCount; ++column) {
        const auto c = static_cast<std::size_t>(column);
        taken += m_widthsByHand[c].value_or(kInitialWidths[c]);
        if (!m_widthsByHand[c]) ++sharing, last = column;
    }
    const int change = m_columns->changeShown() ? kChangeWidth : 0;
    const int extra = sharing > 0 ? std::max(0, viewport()->width() - change - taken) : 0;
    m_layingOut = true;
    QHeaderView* heading = header();
    for (int column = 0; column < DeviceTableModel::ColumnCount; ++column) {
        const auto c = static_cast<std::size_t>(column);
        int width = m_widthsByHand[c].value_or(kInitialWidths[c] + (sharing ? extra / sharing : 0));
        if (column == last) width += extra % sharing;
        heading->resizeSection(drawnColumn(column), width);
    }
    m_layingOut = false;
}

void DeviceTable::onSectionResized(int column, int size) {
    if (m_layingOut || column < 0 || column >= DeviceTableModel::ColumnCount) return;  // not Change
    m_widthsByHand[static_cast<std::size_t>(column)] = size;
    applyColumnWidths();
}

void DeviceTable::showMenu(const QPoint& pos) {
    const QModelIndex index = indexAt(pos);
    if (index.isValid()) setCurrentIndex(index);
    const bool hasRow = selectedRow().has_value();
    m_openAction->setEnabled(hasRow);
    m_copyIpAction->setEnabled(hasRow);
    m_copyRowAction->setEnabled(hasRow);
    m_exportAction->setEnabled(m_model->rowCount() > 0);  // every row, shown or filtered out
    m_exportShownAction->setEnabled(m_filter->rowCount() > 0);
    updateSortActions();
    m_menu->popup(viewport()->mapToGlobal(pos));
}

void DeviceTable::updateSortActions() {
    // In the order of the headings (a column not drawn last, unseen), each naming the direction
    // its next sort takes.
    QList<QAction*> ordered;
    for (int drawn = 0; drawn < m_columns->columnCount(); ++drawn)
        ordered << m_sortActions[static_cast<std::size_t>(m_columns->modelColumn(drawn))];
    for (int column = 0; column < DeviceTableModel::AllColumns; ++column) {
        QAction* sort = m_sortActions[static_cast<std::size_t>(column)];
        sort->setText(m_model->headerData(column, Qt::Horizontal).toString() +
                      (nextSortDescending(column) ? QStringLiteral(", descending")
                                                  : QStringLiteral(", ascending")));
        sort->setVisible(drawnColumn(column) >= 0);
        if (!sort->isVisible()) ordered << sort;
    }
    for (QAction* sort : ordered) m_sortMenu->removeAction(sort);
    m_sortMenu->addActions(ordered);
}

void DeviceTable::copySelectedIp() {
    if (const auto row = selectedRow())
        QGuiApplication::clipboard()->setText(qs(m_model->device(*row).ip));
}

void DeviceTable::copySelectedRow() {
    if (const auto row = selectedRow())
        QGuiApplication::clipboard()->setText(qs(text::tsv_line(m_model->device(*row))));
}

void DeviceTable::exportCsv(bool shownOnly) {
    m_exportTitle = shownOnly ? QStringLiteral("Export shown rows as CSV")
                              : QStringLiteral("Export all rows as CSV");
    const QString path = m_exportPathChooser();
    if (path.isEmpty()) return;
    std::string csv = std::string(text::utf8_bom) + text::csv_header();  // for Excel, see text.h
    // While marks are shown, each record ends with the row's mark against the last scan.
    const bool marks = m_model->marksShown();
    const auto withMark = [marks](std::string line, DeviceTableModel::Mark mark) {
        if (!marks) return line;
        line.insert(line.size() - 2, "," + text::csv_cell(DeviceTableModel::markWord(mark)));
        return line;
    };
    if (marks) csv.insert(csv.size() - 2, ",change");  // before the heading's CRLF
    int rows = 0;
    if (shownOnly) {
        for (int row = 0; row < m_filter->rowCount(); ++row, ++rows) {
            const auto& shown = m_model->rows()[static_cast<std::size_t>(
                m_filter->mapToSource(m_filter->index(row, 0)).row())];
            csv += withMark(text::csv_line(shown.device), shown.mark);
        }
    } else {
        for (const auto& row : m_model->rows())
            csv += withMark(text::csv_line(row.device), row.mark), ++rows;
    }
    QSaveFile file(path);
    if (file.open(QIODevice::WriteOnly) &&
        file.write(csv.data(), static_cast<qint64>(csv.size())) ==
            static_cast<qint64>(csv.size()) &&
        file.commit()) {
        emit exported(path, rows, shownOnly);
        return;
    }
    showPlainMessage(window(), QMessageBox::Warning, QStringLiteral("Export failed"),
                     QStringLiteral("The rows could not be written to %1: %2")
                         .arg(QDir::toNativeSeparators(path), file.errorString()),
                     QStringLiteral("export_error_box"));
}
