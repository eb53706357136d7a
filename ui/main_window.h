#pragma once

// The program's one window: its title, icon and place on the screen. GUI thread only.

#include <QByteArray>
#include <QIcon>
#include <QImage>
#include <QList>
#include <QWidget>
#include <functional>
#include <vector>

#include "netif/netif.h"
#include "scan/scan.h"

class MForm;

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

// The window as the program starts it: the top-level widget made ready by prepareMainWindow,
// the MForm of a run state built into it, and where the networks that the entry offers come
// from. The program, its benchmarks and the tests of the whole window all start it here, so that
// they run and measure the window that ships (the state fits its runs to the open-file limit
// itself). Not shown yet: the caller shows it.
class MainWindow {
  public:
    using InterfaceSource = std::function<std::vector<netif::Interface>()>;

    // state outlives the window, which ends and joins its runs as it goes (~MForm). interfaces:
    // this computer's own (netif::interfaces) unless a test or the screenshot's feed passes a
    // list of its own.
    explicit MainWindow(scan::RunState& state, InterfaceSource interfaces = netif::interfaces);
    MainWindow(const MainWindow&) = delete;
    MainWindow& operator=(const MainWindow&) = delete;

    QWidget& window() { return m_window; }
    MForm& form() { return *m_form; }

  private:
    QWidget m_window;
    MForm* m_form;  // a child of m_window
};

}  // namespace ui
