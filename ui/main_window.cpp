#include "ui/main_window.h"

#include <QAction>
#include <QBuffer>
#include <QImageReader>
#include <QPixmap>
#include <QWidget>
#include <utility>

#include "resources/icon_data.h"
#include "ui/accessible.h"
#include "ui/mform.h"

namespace ui {

QByteArray iconFile() { return QByteArray::fromBase64(QByteArray(resources::ico_base_data)); }

QList<QImage> iconImages() {
    QByteArray ico = iconFile();
    QBuffer buffer(&ico);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "ico");
    QList<QImage> images;
    const int count = reader.imageCount();
    for (int i = 0; i < count; ++i) {
        if (!reader.jumpToImage(i)) break;
        QImage image = reader.read();
        if (!image.isNull()) images.push_back(std::move(image));
    }
    return images;
}

QIcon appIcon() {
    QIcon icon;
    for (const QImage& image : iconImages()) icon.addPixmap(QPixmap::fromImage(image));
    return icon;
}

void prepareMainWindow(QWidget& window) {
    markMainWindow(window);  // a window to a screen reader, not a plain panel
    window.setWindowTitle(QString::fromLatin1(window_title));
    window.setWindowIcon(appIcon());
    // Like "800x480+200+100": the inside is 800 x 480, the outer corner at (200, 100).
    window.resize(800, 480);
    window.move(200, 100);
    // Ctrl+Q quits, as closing the window does.
    auto* quit = new QAction(QStringLiteral("Quit"), &window);
    quit->setObjectName(QStringLiteral("quit_action"));
    quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));  // every desktop's, not only some
    quit->setShortcutContext(Qt::WindowShortcut);
    QObject::connect(quit, &QAction::triggered, &window, &QWidget::close);
    window.addAction(quit);
}

MainWindow::MainWindow(scan::RunState& state, InterfaceSource interfaces) {
    prepareMainWindow(m_window);
    m_form = new MForm(state, &m_window);
    m_form->setInterfaceSource(std::move(interfaces));
}

}  // namespace ui
