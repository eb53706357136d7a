#include "ui/widgets.h"

#include <QAccessible>
#include <QFontMetrics>
#if QT_VERSION >= QT_VERSION_CHECK(6, 8, 0)
#include <QAccessibleAnnouncementEvent>
#endif
#include <QPainter>
#include <algorithm>
#include <cmath>

void showPlainMessage(QWidget* parent, QMessageBox::Icon icon, const QString& title,
                      const QString& text, const QString& objectName, bool selectable) {
    QMessageBox box(icon, title, text, QMessageBox::Ok, parent);
    box.setObjectName(objectName);
    box.setTextFormat(Qt::PlainText);
    if (selectable) {
        box.setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    }
    box.exec();
}

void RuleEdit::paintEvent(QPaintEvent* event) {
    QLineEdit::paintEvent(event);
    if (hasFocus()) return;
    QPainter painter(this);
    painter.setPen(QColor("blue"));
    painter.drawRect(rect().adjusted(0, 0, -1, -1));
}

ProgressCanvas::ProgressCanvas(QWidget* parent) : QWidget(parent) {
    setFixedSize(100, 20);
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void ProgressCanvas::setFillRight(double right) {
    if (right == fill_rec.right()) return;
    fill_rec.setRight(right);
    update();
    QAccessibleValueChangeEvent event(this, right);
    QAccessible::updateAccessibility(&event);
}

void ProgressCanvas::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), QColor("white"));
    // Antialiased, so that a fractional edge shows as a partly green pixel.
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillRect(fill_rec, QColor("green"));
}

ElidedLabel::ElidedLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {
    setTextFormat(Qt::PlainText);
    setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

void ElidedLabel::setMinimumTexts(const QStringList& texts) {
    m_minimumTexts = texts;
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    updateGeometry();
}

int ElidedLabel::minimumTextWidth() const {
    int width = 0;  // measured when asked: the font may change after the texts are set
    for (const QString& text : m_minimumTexts)
        width = std::max(width, fontMetrics().horizontalAdvance(text));
    return width;
}

QString ElidedLabel::shownText() const {
    return fontMetrics().elidedText(text(), Qt::ElideRight, contentsRect().width());
}

QSize ElidedLabel::sizeHint() const {
    const QMargins m = contentsMargins();
    const int width = std::max(fontMetrics().horizontalAdvance(text()), minimumTextWidth());
    return {width + m.left() + m.right(), fontMetrics().height() + m.top() + m.bottom()};
}

QSize ElidedLabel::minimumSizeHint() const {
    const QMargins m = contentsMargins();
    const int width = m_minimumTexts.isEmpty() ? 0 : minimumTextWidth() + m.left() + m.right();
    return {width, sizeHint().height()};
}

void ElidedLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setPen(palette().color(QPalette::WindowText));
    painter.drawText(contentsRect(), static_cast<int>(alignment()), shownText());
}

void ScrollSignaller::sliderChange(SliderChange change) {
    QScrollBar::sliderChange(change);
    emit changed();
}

void StatusLabel::setStatus(const QString& text, bool announce) {
    setText(text);  // QLabel tells of the name change itself (it has no accessible name of its own)
#if QT_VERSION >= QT_VERSION_CHECK(6, 8, 0)
    if (announce) {
        QAccessibleAnnouncementEvent event(this, text);
        QAccessible::updateAccessibility(&event);
    }
#else
    static_cast<void>(announce);
#endif
}

namespace ui {
namespace {

double luminance(const QColor& colour) {
    const auto channel = [](double c) {
        return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    const QColor rgb = colour.toRgb();
    return 0.2126 * channel(rgb.redF()) + 0.7152 * channel(rgb.greenF()) +
           0.0722 * channel(rgb.blueF());
}

QColor mixed(const QColor& a, const QColor& b, double bShare) {
    const QColor x = a.toRgb(), y = b.toRgb();
    const auto mix = [bShare](double p, double q) { return p + (q - p) * bShare; };
    return QColor::fromRgbF(static_cast<float>(mix(x.redF(), y.redF())),
                            static_cast<float>(mix(x.greenF(), y.greenF())),
                            static_cast<float>(mix(x.blueF(), y.blueF())));
}

constexpr double kReadable = 4.5;

}  // namespace

double contrastRatio(const QColor& a, const QColor& b) {
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QColor mutedTextColour(const QColor& text, const QColor& base) {
    // Four tenths of the way to the base, less while that reads below 4.5:1.
    for (int share = 4; share > 0; --share) {
        const QColor colour = mixed(text, base, share / 10.0);
        if (contrastRatio(colour, base) >= kReadable) return colour;
    }
    return text.toRgb();
}

QPalette readableTipPalette(const QPalette& from) {
    QPalette tips = from;
    for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        const QColor base = from.color(group, QPalette::ToolTipBase);
        QColor text = from.color(group, QPalette::ToolTipText);
        if (contrastRatio(text, base) < kReadable)
            text = from.color(QPalette::Active, QPalette::ToolTipText);
        if (contrastRatio(text, base) < kReadable)
            text = contrastRatio(Qt::black, base) >= contrastRatio(Qt::white, base)
                       ? QColor(Qt::black)
                       : QColor(Qt::white);
        for (const auto role : {QPalette::ToolTipText, QPalette::WindowText, QPalette::Text})
            tips.setColor(group, role, text);
        tips.setColor(group, QPalette::Window, base);
    }
    return tips;
}

}  // namespace ui
