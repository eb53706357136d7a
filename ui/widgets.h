#pragma once

// Small widgets of the main window. GUI thread only.

#include <QColor>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPalette>
#include <QScrollBar>
#include <QWidget>

namespace ui {

// The contrast ratio of two colours as WCAG 2 defines it, 1 to 21 (their alpha ignored); text
// needs at least 4.5.
double contrastRatio(const QColor& a, const QColor& b);
// A text colour between text and base, set apart from text but still at least 4.5:1 on base (text
// itself when even text is not).
QColor mutedTextColour(const QColor& text, const QColor& base);
// The tooltip palette from, with text that reads on its background in every colour group: a tip
// is a window that is never active (Inactive), and a label draws its rich text with Text unless
// enabled (Disabled). The background stays; a text colour below 4.5:1 on it is replaced by the
// Active group's, or else by black or white, whichever reads better.
QPalette readableTipPalette(const QPalette& from);

}  // namespace ui

// A modal box over parent with one OK button and its text as plain text (a device's address or a
// file's name is never read as markup); returns once the user has dismissed it. objectName names
// it for tests; selectable text can be selected and copied.
void showPlainMessage(QWidget* parent, QMessageBox::Icon icon, const QString& title,
                      const QString& text, const QString& objectName, bool selectable = false);

// The address entry. Unfocused, it wears a thin blue ring, so that it reads as the place to type.
class RuleEdit : public QLineEdit {
    Q_OBJECT
  public:
    using QLineEdit::QLineEdit;

  protected:
    void paintEvent(QPaintEvent* event) override;
};

// The progress bar: a 100 x 20 white canvas with a green rectangle from its left edge to an
// unrounded right edge, so that 1 of 3 ends at 33.333... pixels.
class ProgressCanvas : public QWidget {
    Q_OBJECT
  public:
    explicit ProgressCanvas(QWidget* parent = nullptr);
    // The rectangle's right edge in pixels, 0 to 100; to a screen reader the progress bar's value
    // (ui/accessible.h), whose changes it is told of.
    void setFillRight(double right);
    double fillRight() const { return fill_rec.right(); }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QRectF fill_rec{0.0, 0.0, 0.0, 20.0};
};

// A one-line label that cuts its text at its end: narrower than the text, it draws the text's
// start and "…", never its end alone. It draws the text as its alignment says (right-aligned
// unless set otherwise). By default it gives up its width first (the notice): rather than push
// its neighbours aside, it is cut. With minimum texts it never asks for less than the widest of
// them, so that the window's minimum size keeps room for each.
class ElidedLabel : public QLabel {
    Q_OBJECT
  public:
    explicit ElidedLabel(const QString& text, QWidget* parent = nullptr);
    // The texts the label keeps room for, also while it shows another or none.
    void setMinimumTexts(const QStringList& texts);
    // The text as drawn at the present width.
    QString shownText() const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    int minimumTextWidth() const;

    QStringList m_minimumTexts;
};

// The status text: to a screen reader a status bar named by its text (ui/accessible.h), whose
// every change it hears of.
class StatusLabel : public ElidedLabel {
    Q_OBJECT
  public:
    using ElidedLabel::ElidedLabel;
    // Sets the text, which screen readers hear of as a name change of the status bar; on Qt 6.8
    // and later, with announce, also as an announcement of the text.
    void setStatus(const QString& text, bool announce);
};

// A scroll bar that tells when anything about it changes (range, page step, value), so that a
// scroll bar elsewhere can mirror it.
class ScrollSignaller : public QScrollBar {
    Q_OBJECT
  public:
    using QScrollBar::QScrollBar;
  signals:
    void changed();

  protected:
    void sliderChange(SliderChange change) override;
};
