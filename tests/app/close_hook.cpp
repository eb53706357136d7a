// Loaded into DiscoveryTool by the close test (LD_PRELOAD): once the window is up, it types the
// expression of ODT_TEST_EXPRESSION, presses Scan, and closes the window while the run is under
// way, the way a user would.

#include <QApplication>
#include <QCoreApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include <cstdio>

namespace {

void closeMidRun() {
    QTimer::singleShot(200, [] {
        for (QWidget* top : QApplication::topLevelWidgets()) {
            auto* edit = top->findChild<QLineEdit*>(QStringLiteral("ip_edit"));
            auto* button = top->findChild<QPushButton*>(QStringLiteral("scan_btn"));
            if (edit == nullptr || button == nullptr) continue;
            edit->setText(qEnvironmentVariable("ODT_TEST_EXPRESSION"));
            button->click();
            QTimer::singleShot(300, top, [top, button] {
                std::fprintf(stderr, "close-hook: closing, caption %s\n",
                             qPrintable(button->text()));
                std::fflush(stderr);
                top->close();
            });
            return;
        }
        std::fprintf(stderr, "close-hook: no window found\n");
    });
}

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(closeMidRun)
