#include "ui/accessible.h"

#include <QAccessible>
#include <QAccessibleValueInterface>
#include <QAccessibleWidget>
#include <QLabel>
#include <QVariant>
#include <QWidget>

#include "ui/widgets.h"

namespace {

constexpr const char* kMainWindowProperty = "odtMainWindow";

// The canvas as a progress bar: its value is the fill's right edge, 0 to 100 (percent).
class ProgressAccessible final : public QAccessibleWidget, public QAccessibleValueInterface {
  public:
    explicit ProgressAccessible(ProgressCanvas* canvas)
        : QAccessibleWidget(canvas, QAccessible::ProgressBar) {}

    void* interface_cast(QAccessible::InterfaceType type) override {
        if (type == QAccessible::ValueInterface)
            return static_cast<QAccessibleValueInterface*>(this);
        return QAccessibleWidget::interface_cast(type);
    }
    QVariant currentValue() const override {
        return static_cast<ProgressCanvas*>(widget())->fillRight();
    }
    void setCurrentValue(const QVariant&) override {}  // the run sets it, never a reader
    QVariant maximumValue() const override { return 100.0; }
    QVariant minimumValue() const override { return 0.0; }
    QVariant minimumStepSize() const override { return 0.0; }
};

// The status text as a status bar, named by what it says.
class StatusAccessible final : public QAccessibleWidget {
  public:
    explicit StatusAccessible(QLabel* label) : QAccessibleWidget(label, QAccessible::StatusBar) {}

    QString text(QAccessible::Text kind) const override {
        if (kind == QAccessible::Name) return static_cast<QLabel*>(widget())->text();
        return QAccessibleWidget::text(kind);
    }
};

QAccessibleInterface* factory(const QString& key, QObject* object) {
    // Asked once per class of the object's chain, its own first: only that once is ours.
    if (object == nullptr || !object->isWidgetType() ||
        key != QLatin1String(object->metaObject()->className()))
        return nullptr;
    auto* widget = static_cast<QWidget*>(object);
    if (auto* canvas = qobject_cast<ProgressCanvas*>(widget)) return new ProgressAccessible(canvas);
    if (auto* status = qobject_cast<StatusLabel*>(widget)) return new StatusAccessible(status);
    if (widget->isWindow() && widget->property(kMainWindowProperty).toBool())
        return new QAccessibleWidget(widget, QAccessible::Window);
    return nullptr;
}

}  // namespace

namespace ui {

void installAccessibility() {
    static const bool installed = [] {
        QAccessible::installFactory(factory);
        return true;
    }();
    static_cast<void>(installed);
}

void markMainWindow(QWidget& window) {
    installAccessibility();
    window.setProperty(kMainWindowProperty, true);
}

}  // namespace ui
