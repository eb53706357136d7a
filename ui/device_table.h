#pragma once

// The device table's view: what a user does with the rows once they are there (open, copy,
// export, the context menu and its shortcuts) and how the columns share the width. MForm builds
// it into its middle row and keeps the handlers of the heading and the double-click. GUI thread
// only.

#include <QSortFilterProxyModel>
#include <QString>
#include <QTreeView>
#include <functional>
#include <optional>
#include <string>

class QAction;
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

class DeviceTable : public QTreeView {
    Q_OBJECT
  public:
    DeviceTable(DeviceTableModel* model, QWidget* parent);

    // The model row (in DeviceTableModel) of the selected row, if any.
    std::optional<int> selectedRow() const;
    // Shows only the rows whose cells contain text; all of them for an empty text.
    void setFilterText(const QString& text);

    // Returns the file to export to, or an empty text when the user cancelled.
    void setExportPathChooser(std::function<QString()> chooser);

  signals:
    // The user asked to open the selected device: a double-click with the first button anywhere
    // on the table (rows, empty area, headings), Return/Enter, or the context menu.
    void openRequested();
    // A printable key typed while the table holds no row: it is meant for the address entry.
    void typedWhileEmpty(QKeyEvent* event);

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    bool viewportEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

  private:
    void applyColumnWidths();
    void showMenu(const QPoint& pos);
    void copySelectedIp();
    void copySelectedRow();
    void exportCsv();

    DeviceTableModel* m_model;
    DeviceFilter* m_filter;
    QMenu* m_menu = nullptr;
    QAction* m_openAction = nullptr;
    QAction* m_copyIpAction = nullptr;
    QAction* m_copyRowAction = nullptr;
    QAction* m_exportAction = nullptr;
    std::function<QString()> m_exportPathChooser;
};
