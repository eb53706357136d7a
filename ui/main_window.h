#pragma once

// The program's one window: its title, icon and place on the screen. GUI thread only.

#include <QByteArray>
#include <QIcon>
#include <QImage>
#include <QList>

class QWidget;

namespace ui {

inline constexpr const char* window_title = "Orvenna Discovery Tool (V1.0.0.0)";

// The ICO file that the program carries in itself, decoded from its base64 text.
QByteArray iconFile();
// Its images in the file's own order (48, 32, 24 and 16 pixels: largest first), read from
// memory: no icon file is ever written.
QList<QImage> iconImages();
// The window icon with every size of the ICO.
QIcon appIcon();

// Title, icon, 800 x 480 at (200, 100), and Ctrl+Q to close it.
void prepareMainWindow(QWidget& window);

}  // namespace ui
