#pragma once

// The device table's view: what a user does with the rows once they are there (sort by a heading,
// open, copy, export, the context menu and its shortcuts) and how the columns share the width.
// MForm builds it into its middle row; the table sorts on a heading click by itself and says which
// row the user asked to open, and MForm's handlers of the heading and the double-click forward to
// it. GUI thread only.

#include <QIdentityProxyModel>
#include <QPersistentModelIndex>
#include <QSortFilterProxyModel>
#include <QString>
#include <QTreeView>
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <utility>

class QAction;
class QHelpEvent;
class QMenu;
class DeviceTableModel;

// Shows the rows whose cells contain a text (as received, ASCII letters in either case); every
// row while the text is empty.
class DeviceFilter : public QSortFilterProxyModel {
    Q_OBJECT
  public:
    using QSortFilterProxyModel::QSortFilterProxyModel;
    void setText(const QString& text);

  protected:
    bool filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const override;

  private:
    std::string m_text;
};

// The table's columns in the order they are drawn: the change mark's first while the rows carry
// marks, then the four device columns; a column not drawn is not there at all. Screen readers
// move through a view's cells in its model's column order, hidden columns included, so the drawn
// order is the model's own, not only the heading's. Its source keeps DeviceTableModel's columns
// (a DeviceFilter), each change of which covers the device columns or the change column alone.
class DrawnColumns : public QIdentityProxyModel {
    Q_OBJECT
  public:
    using QIdentityProxyModel::QIdentityProxyModel;
    // Inserts the change column at 0, or removes it.
    void setChangeShown(bool shown);
    bool changeShown() const { return m_changeShown; }
    // Where DeviceTableModel's column is drawn, -1 while it is not; and which column is drawn at
    // drawn, -1 for none.
    int drawnColumn(int column) const;
    int modelColumn(int drawn) const;

    int columnCount(const QModelIndex& parent = {}) const override;
    QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
    QModelIndex sibling(int row, int column, const QModelIndex& index) const override;
    QModelIndex mapToSource(const QModelIndex& index) const override;
    QModelIndex mapFromSource(const QModelIndex& index) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;

  private:
    bool m_changeShown = false;
};

class DeviceTable : public QTreeView {
    Q_OBJECT
  public:
    DeviceTable(DeviceTableModel* model, QWidget* parent);

    // The model row (in DeviceTableModel) of the selected row, if any.
    std::optional<int> selectedRow() const;
    // Says that the selected row was asked to be opened (rowActivated); nothing without one.
    void activateSelected();

    // Sorts the rows by column; false, with the order unchanged, when a cell of an address-valued
    // column does not convert. The heading's arrow shows the last sort that sorted.
    bool sortRows(int column, bool descending);
    // The direction the next click on column's heading sorts in: ascending first, and every click
    // that sorted flips it; each column keeps its own.
    bool nextSortDescending(int column) const;
    // Removes every row. The rows of a new run come in their order of arrival, sorted by nothing:
    // the heading shows no arrow (the next clicks keep their directions).
    void clearRows();
    // Shows only the rows whose cells contain text; all of them for an empty text. The selected
    // device stays selected while it is shown, and is selected again once it shows again.
    void setFilterText(const QString& text);
    // The rows shown, of all the rows of the run.
    int shownRowCount() const;
    // The view's column (and heading section) that draws DeviceTableModel's column, -1 while it
    // is not drawn.
    int drawnColumn(int column) const { return m_columns->drawnColumn(column); }

    // Returns the file to export to, or an empty text when the user cancelled.
    void setExportPathChooser(std::function<QString()> chooser);
    // Offers action in the context menu after the export items, whether or not a row is there;
    // its owner keeps it enabled or not.
    void addFileAction(QAction* action);

  signals:
    // The user asked to open the device of model row `row`, the selected one: a double-click with
    // the first button anywhere on the table (rows, empty area, headings), Return/Enter, or the
    // context menu.
    void rowActivated(int row);
    // A printable key typed while the table holds no row: it is meant for the address entry.
    void typedWhileEmpty(QKeyEvent* event);
    // The rows shown or all the rows changed in number: shown of all.
    void shownRowsChanged(int shown, int all);
    // rows rows were written to the CSV file path: every row of the run, or the shown ones.
    void exported(const QString& path, int rows, bool shownOnly);
    // "Why is a device not listed?": ip is the selected row's address, or empty.
    void explainRequested(const QString& ip);

  protected:
    bool viewportEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

  private:
    void applyColumnWidths();
    void onSectionResized(int column, int size);
    void onHeadingClicked(int column);
    void onHeadingDoubleClicked(int column);
    bool showCutCellTip(QHelpEvent* event);
    void rememberSelection();
    void restoreSelection();
    void reportShownRows();
    void showSortIndicator();
    void showMenu(const QPoint& pos);
    void updateSortActions();
    void copySelectedIp();
    void copySelectedRow();
    void exportCsv(bool shownOnly);

    DeviceTableModel* m_model;
    DeviceFilter* m_filter;
    DrawnColumns* m_columns;  // in front of m_filter: the view's model
    QMenu* m_menu = nullptr;
    QAction* m_openAction = nullptr;
    QAction* m_copyIpAction = nullptr;
    QAction* m_copyRowAction = nullptr;
    QAction* m_exportAction = nullptr;
    QAction* m_exportShownAction = nullptr;
    QAction* m_fileActionsEnd = nullptr;  // the separator after the file items
    QMenu* m_sortMenu = nullptr;
    std::array<QAction*, 5> m_sortActions{};  // by column: the device columns, then Change
    std::function<QString()> m_exportPathChooser;
    QString m_exportTitle;  // of the file dialog: which rows go

    // The widths the user gave columns by hand (a dragged border, a fitted column): they stick,
    // and the other columns share the rest.
    std::array<std::optional<int>, 4> m_widthsByHand{};
    bool m_layingOut = false;  // the sections are being resized by applyColumnWidths
    // The device the user selected, in the model: it may be filtered out for a while.
    QPersistentModelIndex m_selected;
    bool m_restoring = false;  // the selection is being changed by restoreSelection

    std::array<bool, 5> m_nextDescending{};  // the device columns and the change column
    std::optional<std::pair<int, Qt::SortOrder>> m_lastSort;  // what the heading's arrow shows
};
