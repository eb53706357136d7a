#pragma once

// The device table's view: what a user does with the rows once they are there (open, copy,
// export, the context menu and its shortcuts) and how the columns share the width. MForm builds
// it into its middle row and keeps the handlers of the heading and the double-click. GUI thread
// only.

#include <QString>
#include <QTreeView>
#include <functional>
#include <optional>

class QAction;
class QMenu;
class DeviceTableModel;

class DeviceTable : public QTreeView {
    Q_OBJECT
  public:
    DeviceTable(DeviceTableModel* model, QWidget* parent);

    // The model row of the selected row, if any.
    std::optional<int> selectedRow() const;

    // Returns the file to export to, or an empty text when the user cancelled.
    void setExportPathChooser(std::function<QString()> chooser);

  signals:
    // The user asked to open the selected device: a double-click with the first button anywhere
    // on the table (rows, empty area, headings), Return/Enter, or the context menu.
    void openRequested();

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    bool viewportEvent(QEvent* event) override;

  private:
    void applyColumnWidths();
    void showMenu(const QPoint& pos);
    void copySelectedIp();
    void copySelectedRow();
    void exportCsv();

    DeviceTableModel* m_model;
    QMenu* m_menu = nullptr;
    QAction* m_openAction = nullptr;
    QAction* m_copyIpAction = nullptr;
    QAction* m_copyRowAction = nullptr;
    QAction* m_exportAction = nullptr;
    std::function<QString()> m_exportPathChooser;
};
