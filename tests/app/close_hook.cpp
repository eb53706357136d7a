// Loaded into DiscoveryTool by the close test and the screenshot script (LD_PRELOAD): once the
// window is up, it types the expression of ODT_TEST_EXPRESSION and presses Scan, then closes the
// window ODT_TEST_CLOSE_AFTER_MS later (300 by default; 0: never), the way a user would.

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
            top->activateWindow();
            edit->setFocus(Qt::MouseFocusReason);  // as a click into the entry would
            edit->setText(qEnvironmentVariable("ODT_TEST_EXPRESSION"));
            button->click();
            bool given = false;
            const int closeAfter = qEnvironmentVariableIntValue("ODT_TEST_CLOSE_AFTER_MS", &given);
            if (given && closeAfter <= 0) return;
            QTimer::singleShot(given ? closeAfter : 300, top, [top, button] {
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
