#pragma once

// What the window's own widgets are to a screen reader, through Qt's accessibility interfaces
// (AT-SPI, UI Automation, NSAccessibility alike). GUI thread only.

class QWidget;

namespace ui {

// Once per program, before the window's widgets are first asked for (MForm and
// prepareMainWindow call it): the progress canvas is a progress bar with its value, the status
// text a status bar named by its text, and the main window a window, not a plain panel.
void installAccessibility();

// Marks window as the program's main window for installAccessibility's roles.
void markMainWindow(QWidget& window);

}  // namespace ui
