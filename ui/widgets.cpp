#include "ui/widgets.h"

#include <QFontMetrics>
#include <QPainter>
#include <algorithm>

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
