#include "ui/widgets.h"

#include <QPainter>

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

void ScrollSignaller::sliderChange(SliderChange change) {
    QScrollBar::sliderChange(change);
    emit changed();
}
