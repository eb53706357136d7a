#include "ui/explain_dialog.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMetaObject>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>
#include <exception>
#include <string>
#include <vector>

#include "iprule/iprule.h"
#include "scan/engine.h"
#include "scan/scan.h"
#include "text/outcome.h"
#include "text/text.h"

namespace {

QString qs(const std::string& text) { return QString::fromStdString(text); }

// The worker's reports, handed to the dialog on the GUI thread; a dialog gone by then is never
// reached (QPointer).
class Relay final : public scan::Events {
  public:
    explicit Relay(ExplainDialog* dialog) : dialog_(dialog) {}
    void on_row(probe::DeviceRow) override {}
    void on_bad_resp_json() override {}
    void on_progress(std::size_t, std::size_t) override {}
    void on_outcome(const probe::Outcome& outcome) override {
        QMetaObject::invokeMethod(
            dialog_.data(),
            [dialog = dialog_, outcome] {
                if (dialog) dialog->showOutcome(outcome);
            },
            Qt::QueuedConnection);
    }
    void on_complete(double) override {}
    void on_failed(std::string reason) override {
        QMetaObject::invokeMethod(
            dialog_.data(),
            [dialog = dialog_, reason] {
                if (dialog) dialog->showFailure(qs(reason));
            },
            Qt::QueuedConnection);
    }

  private:
    QPointer<ExplainDialog> dialog_;
};

}  // namespace

ExplainDialog::ExplainDialog(const QString& address, probe::Settings settings,
                             std::function<void(std::string_view)> diagnostics, QWidget* parent)
    : QDialog(parent), m_settings(std::move(settings)), m_diagnostics(std::move(diagnostics)) {
    m_settings.explain = true;
    setObjectName(QStringLiteral("explain_dialog"));
    setWindowTitle(QStringLiteral("Why is a device not listed?"));
    setAttribute(Qt::WA_DeleteOnClose);

    auto* layout = new QVBoxLayout(this);
    auto* row = new QHBoxLayout;
    auto* label = new QLabel(QStringLiteral("&Address:"), this);
    row->addWidget(label);
    m_address = new QLineEdit(address, this);
    m_address->setObjectName(QStringLiteral("explain_address"));
    label->setBuddy(m_address);  // Alt+A, and the field's name to a screen reader
    m_address->setPlaceholderText(QStringLiteral("192.168.1.20"));
    row->addWidget(m_address, 1);
    m_check = new QPushButton(QStringLiteral("Check"), this);
    m_check->setObjectName(QStringLiteral("explain_check"));
    m_check->setDefault(true);
    row->addWidget(m_check);
    layout->addLayout(row);
    // What is wrong with a typed address, under it: the last outcome stays as it was.
    m_error = new QLabel(this);
    m_error->setObjectName(QStringLiteral("explain_error"));
    m_error->setTextFormat(Qt::PlainText);
    m_error->hide();
    layout->addWidget(m_error);
    m_heading = new QLabel(this);
    m_heading->setObjectName(QStringLiteral("explain_heading"));
    m_heading->setTextFormat(Qt::PlainText);
    layout->addWidget(m_heading);
    m_steps = new QListWidget(this);
    m_steps->setObjectName(QStringLiteral("explain_steps"));
    m_steps->setWordWrap(true);
    layout->addWidget(m_steps, 1);
    m_copy = new QPushButton(QStringLiteral("Copy as text"), this);
    m_copy->setObjectName(QStringLiteral("explain_copy"));
    m_copy->setEnabled(false);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(m_copy);
    auto* close = new QPushButton(QStringLiteral("Close"), this);
    buttons->addWidget(close);
    layout->addLayout(buttons);
    resize(560, 300);

    connect(m_check, &QPushButton::clicked, this, &ExplainDialog::check);
    connect(m_address, &QLineEdit::returnPressed, this, &ExplainDialog::check);
    connect(m_copy, &QPushButton::clicked, this,
            [this] { QGuiApplication::clipboard()->setText(m_text); });
    connect(close, &QPushButton::clicked, this, &QDialog::close);
}

ExplainDialog::~ExplainDialog() { abandon(); }

void ExplainDialog::abandon() {
    if (!m_worker) return;
    scan::run_guarded(m_diagnostics, "stop", [this] { m_worker->stop(); });
    m_worker.reset();  // joins: at once, its probe abandoned
}

QString ExplainDialog::outcomeText() const { return m_text; }

void ExplainDialog::check() {
    // The field is read as a scan reads its entry: one address, blanks around its numbers and
    // leading zeros allowed ("127.0.0.05"), probed as the scan probes it ("127.0.0.5"). A typo
    // costs nothing: the last outcome, or the check under way, stays.
    const std::string typed = m_address->text().toStdString();
    if (!iprule::is_ip(typed)) {
        m_error->setText(QStringLiteral("Not one IPv4 address: ") +
                         qs(text::escape_elided(std::string(iprule::trim(typed)), 64)));
        m_error->show();
        return;
    }
    m_error->hide();
    abandon();  // a check under way
    m_steps->clear();
    m_text.clear();
    m_copy->setEnabled(false);
    const std::string address = iprule::scan_list(typed).front();
    m_heading->setText(QStringLiteral("Checking ") + qs(address) + QStringLiteral("..."));
    try {
        m_worker = std::make_unique<scan::Worker>(std::vector<std::string>{address}, m_settings,
                                                  std::make_shared<Relay>(this));
    } catch (const std::exception& e) {
        showFailure(QString::fromUtf8(e.what()));
    }
}

void ExplainDialog::showOutcome(const probe::Outcome& outcome) {
    m_heading->setText(qs(text::outcome_heading(outcome)));
    m_steps->clear();
    for (const text::OutcomeStep& step : text::outcome_steps(outcome)) {
        auto* item = new QListWidgetItem(
            (step.passed ? QStringLiteral("\u2713  ") : QStringLiteral("\u2717  ")) +
            qs(step.text));
        item->setData(Qt::UserRole, step.passed);
        m_steps->addItem(item);
    }
    m_text = qs(text::outcome_text(outcome));
    m_copy->setEnabled(true);
}

void ExplainDialog::showFailure(const QString& reason) {
    m_heading->setText(QStringLiteral("The check could not run: ") + reason);
}
