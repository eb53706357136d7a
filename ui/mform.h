#pragma once

// The main frame: address entry and Scan/Stop button, device table, status bar. It is the
// window that the scan run talks to.

#include <QDateTime>
#include <QElapsedTimer>
#include <QFrame>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/change.h"
#include "netif/netif.h"
#include "scan/scan.h"
#include "ui/opener.h"
#include "ui/report.h"

class QAction;
class QCompleter;
class QGridLayout;
class QToolButton;
class QKeyEvent;
class QLabel;
class QLineEdit;
class QStandardItemModel;
class QPushButton;
class QScrollBar;
class DeviceTable;
class DeviceTableModel;
class ElidedLabel;
class StatusLabel;
class ProgressCanvas;
class RuleEdit;

// The window's content, not a form to fill in: the entry, the device table, the progress bar and
// the status bar. Every member is for the GUI thread only, except request_drain.
class MForm : public QFrame, public scan::Window {
    Q_OBJECT
  public:
    // Builds every widget into window, which gets MForm as its only cell. state outlives MForm.
    MForm(scan::RunState& state, QWidget* window);
    // Stops and joins every run of state (scan::shutdown) before the window goes away.
    ~MForm() override;

    // What the scan run needs of the window.
    std::string scan_btn_text() const override;
    void set_scan_btn_text(const std::string& caption) override;
    std::string ip_range() const override;
    std::size_t row_count() const override;
    std::string process_status() const override;
    void set_process_status(const std::string& text) override;
    void IPlistClear() override;
    void run_started() override;
    void run_ended(bool finished) override;
    void show_error(const std::string& title, const std::string& message) override;
    void show_scan_failure(const std::string& message) override;
    void append_rows(std::vector<probe::DeviceRow> rows) override;
    void change_schedule(std::size_t now, std::size_t all) override;
    void request_drain() override;  // any thread

    // Handlers, named after the widget and the event.
    void IPEditFocusIn();
    void IPEditFocusOut();
    void IPEditEnter();
    // Sorts the table by column; false, with the order unchanged, when a cell of an address-valued
    // column does not convert. The table sorts itself on a heading click (DeviceTable::sortRows,
    // which keeps each column's next direction); this is that sort, for callers of the handler.
    bool IPlistSortColumn(int column, bool descending);
    // Opens the selected device's web interface; nothing without a selected row. The table reports
    // a double-click with its row itself (DeviceTable::rowActivated); this asks it for the same.
    void IPlistOnDBClick();

    DeviceTableModel* deviceModel() const { return m_model; }

    // Seams, so that tests replace what would start a run, a browser or a file dialog.
    void setScanToggle(std::function<void()> toggle);
    // What opens a device's web interface (ui::desktopUrlOpener by default: xdg-open, on Windows
    // ShellExecuteW). When it answers that no browser opened, a box shows the address; the
    // window never waits for it.
    void setUrlOpener(ui::UrlOpener opener);
    // Where this computer's interfaces come from (none by default; the program passes
    // netif::interfaces); the entry offers their networks (netif::networks).
    void setInterfaceSource(std::function<std::vector<netif::Interface>()> source);
    // Returns the file to export to, or an empty text when the user cancelled.
    void setExportPathChooser(std::function<QString()> chooser);
    // Returns the earlier scan's file to compare with, or an empty text when the user cancelled.
    void setEarlierFileChooser(std::function<QString()> chooser);
    // Ctrl+O and the table's menu: the marks and the gone line compare the table with an
    // earlier scan's file (orvenna-discover's CSV or JSON Lines, or an export) until the next
    // run ends, which compares with the previous run again. During a run, its end compares
    // with the file. A file that cannot be read is said in a box; the table stays as it was.
    void compareWithEarlierFile();
    // What "Why is a device not listed?" checks with: the window's constants (port 443, 5 s,
    // probe::Settings' defaults) unless a test gives others, as a port of its own.
    void setExplainSettings(probe::Settings settings);
    // Returns the PDF file to write the report to, or an empty text when the user cancelled.
    void setReportPathChooser(std::function<QString()> chooser);

    // The handover report of the scan that ended last (Ctrl+P, "Export report (PDF)…"): asks
    // for a file and writes it a page per turn of the event loop, a line under the table saying
    // how far it came and where it went. Offered once a scan has ended and while none runs.
    void exportReport();
    // What the report of the scan that ended last holds, as the table shows it now.
    ui::Report report() const;
    bool reportOffered() const;
    bool writingReport() const { return m_reportJob != nullptr; }

  public slots:
    // Applies what the scan workers have handed over, at most once a frame. Called through
    // request_drain.
    void drain();

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void changeEvent(QEvent* event) override;

  private:
    void initComponent(QWidget* window);
    void initIPinput();
    void initIPlist();
    void initProcess();
    void defaultEditShow();
    void setEditColour(const char* colour);
    void openDevice(const std::string& ip);
    void showNoBrowser(const QUrl& url);
    void showExported(const QString& path, int rows, bool shownOnly);
    void offerNetworks();
    void showEditMenu(const QPoint& pos);
    // Opens the "Why is a device not listed?" dialog for address (may be empty).
    void explainAddress(const QString& address);
    void chooseNetwork(const QString& expression);
    void typeIntoEntry(QKeyEvent* event);
    void showFilter();
    void hideFilter();
    void setLightBase();
    void drainNow();
    void initGoneBar(QGridLayout* grid);
    void showGone(std::vector<probe::DeviceRow> gone, bool finished);
    void showGoneRows(std::vector<probe::DeviceRow> gone, const QString& line);
    // The addresses the last run asked to its end without a row.
    std::vector<const std::string*> silentAddresses() const;
    struct EarlierFile;
    void compareWith(const EarlierFile& file);
    // The gone list as high as its rows (up to five) in the present font.
    void fitGoneList();
    // The colours that follow the palette: the gone rows' text and the tooltips' (ui::widgets).
    void applyReadableColours();
    // The toggle, for the button and Return: what it throws is one diagnostic line, no more.
    void toggleScan();
    void writeReportPages();
    void endReport(const QString& error);
    void offerReport();

    scan::RunState& m_state;
    const QString ip_rule;

    QFrame* frm_control = nullptr;
    QFrame* frm_vedio = nullptr;  // the frame of the device table (nothing of video)
    QFrame* frm_process = nullptr;
    RuleEdit* ip_edit = nullptr;
    QPushButton* m_scanButton = nullptr;
    ElidedLabel* m_ruleHint = nullptr;
    DeviceTable* tree = nullptr;  // the device table: rows, no tree
    QScrollBar* m_scrollBar = nullptr;
    DeviceTableModel* m_model = nullptr;
    ProgressCanvas* process_bar = nullptr;
    StatusLabel* m_statusLabel = nullptr;
    QFrame* m_filterBar = nullptr;
    QLineEdit* m_filterEdit = nullptr;
    QFrame* m_messageBar = nullptr;
    QLabel* m_messageText = nullptr;
    QTimer m_messageTimer;
    QCompleter* m_completer = nullptr;
    QStandardItemModel* m_networkModel = nullptr;
    // The devices known from earlier scans whose address this scan asked to its end without an
    // answer: a line under the table, and their rows, in a muted colour, shown on request. Never
    // in the table, its counts or its export.
    QFrame* m_goneBar = nullptr;
    QLabel* m_goneText = nullptr;
    QToolButton* m_goneToggle = nullptr;
    DeviceTable* m_goneList = nullptr;
    DeviceTableModel* m_goneModel = nullptr;
    // What the scans since the window opened learned of each address (core/change.h), in memory
    // only: the marks and the gone list compare a run that has ended with it, then it learns
    // what that run asked to its end.
    probe::Baseline m_known;
    // The rows of the run that ended last are still to be learned: they stay in the table until
    // the next run starts, and are moved into m_known then rather than copied.
    bool m_rowsToLearn = false;

    // An earlier file chosen during a run, for its end; the chooser of such files.
    std::unique_ptr<EarlierFile> m_pendingEarlier;
    // The earlier file the rows are compared with, as the gone line names it.
    QString m_comparedFile;
    std::function<QString()> m_earlierChooser;

    std::function<void()> m_toggle;
    ui::UrlOpener m_opener;
    std::function<std::vector<netif::Interface>()> m_interfaces;
    probe::Settings m_explainSettings{};

    // The scan that ended last, for its report: when it started and how long it ran, the text it
    // scanned, how far it came, and the devices of the one before it that did not answer.
    QAction* m_reportAction = nullptr;
    std::function<QString()> m_reportPathChooser;
    bool m_runEnded = false;  // a run has ended since the window opened
    bool m_running = false;
    QDateTime m_runStart, m_lastRunStart, m_comparedRunStart;
    QElapsedTimer m_runClock;
    qint64 m_runMs = 0;
    std::string m_runTargets;
    bool m_runFinished = false;
    std::size_t m_progressNow = 0, m_progressAll = 0;
    std::vector<probe::DeviceRow> m_goneRows;
    struct ReportJob;
    std::unique_ptr<ReportJob> m_reportJob;

    // A busy run asks for a drain after nearly every batch, and each drain redraws the status
    // bar; batches closer together than a frame wait for the next one.
    QTimer m_drainTimer;
    QElapsedTimer m_lastDrain;
};
