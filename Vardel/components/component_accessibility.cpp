#include "Vardel/components/component_accessibility.h"

#include "Vardel/components/item_view_accessibility.h"
#include "Vardel/components/steppers.h"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QLineEdit>

#include <mutex>

namespace vardel {

namespace {

// An element that reports the keyboard focus only while its own widget holds it. QWidget::hasFocus()
// is also true of a widget that hands its focus on to a proxy (a scroll area's viewport to the
// area, a field's frame to the line edit in it), so the stock element of such a widget says
// focused beside the element of the proxy; a screen reader must hear the proxy alone.
class OwnFocusAccessible : public QAccessibleWidget {
public:
    using QAccessibleWidget::QAccessibleWidget;
    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        if (QApplication::focusWidget() != widget()) s.focused = false;
        return s;
    }
    // Itself, or the element of the descendant that holds the focus.
    QAccessibleInterface* focusChild() const override {
        QWidget* focus = QApplication::focusWidget();
        if (focus == widget()) return QAccessible::queryAccessibleInterface(widget());
        return focus && widget()->isAncestorOf(focus) ? QAccessible::queryAccessibleInterface(focus) : nullptr;
    }
};

// One adjustable element: its label, value and hint, and increase and decrease actions (other
// directions are ignored).
class AdjustableAccessible : public OwnFocusAccessible {
public:
    using OwnFocusAccessible::OwnFocusAccessible;
    QString text(QAccessible::Text t) const override {
        switch (t) {
        case QAccessible::Name: return name();
        case QAccessible::Value: return value();
        case QAccessible::Description: return hint();
        default: return OwnFocusAccessible::text(t);
        }
    }
    QStringList actionNames() const override {
        return {QAccessibleActionInterface::increaseAction(), QAccessibleActionInterface::decreaseAction()};
    }
    void doAction(const QString& action) override {
        if (action == QAccessibleActionInterface::increaseAction()) step(1);
        else if (action == QAccessibleActionInterface::decreaseAction()) step(-1);
    }

protected:
    virtual QString name() const = 0;
    virtual QString value() const = 0;
    virtual QString hint() const = 0;
    virtual void step(int delta) = 0;
};

// A bar stepper: its buttons are not separate elements.
class BarStepperAccessible final : public AdjustableAccessible, public QAccessibleValueInterface {
public:
    explicit BarStepperAccessible(BarStepper* stepper) : AdjustableAccessible(stepper, QAccessible::SpinBox) {}
    BarStepper* stepper() const { return static_cast<BarStepper*>(widget()); }

    void* interface_cast(QAccessible::InterfaceType type) override {
        if (type == QAccessible::ValueInterface) return static_cast<QAccessibleValueInterface*>(this);
        return AdjustableAccessible::interface_cast(type);
    }
    int childCount() const override { return 0; }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QVariant currentValue() const override { return QVariant::fromValue<qlonglong>(stepper()->value()); }
    void setCurrentValue(const QVariant& value) override { stepper()->setValue(value.toLongLong()); }
    QVariant maximumValue() const override { return QVariant::fromValue<qlonglong>(stepper()->maximum()); }
    QVariant minimumValue() const override { return QVariant::fromValue<qlonglong>(stepper()->minimum()); }
    QVariant minimumStepSize() const override { return 1; }

protected:
    QString name() const override { return stepper()->label(); }
    QString value() const override { return stepper()->valueText(); }
    QString hint() const override { return stepper()->accessibilityHint().value_or(QString()); }
    void step(int delta) override { stepper()->step(delta); }
};

// A stepper field: its text field stays editable; the field as a whole can be stepped. The text
// field, which the field's focus goes to, is the element that reports the focus, as a text field
// of the form does; the field around it does not as well.
class StepperFieldAccessible final : public AdjustableAccessible {
public:
    explicit StepperFieldAccessible(StepperField* field) : AdjustableAccessible(field, QAccessible::SpinBox) {}
    StepperField* field() const { return static_cast<StepperField*>(widget()); }

protected:
    QString name() const override { return field()->label(); }
    QString value() const override { return field()->text(); }
    QString hint() const override { return field()->accessibilityHint().value_or(QString()); }
    void step(int delta) override { field()->requestStep(delta); }
};

// A button that also reports a value (a section header's "Expanded", a badge's count).
class ValuedButtonAccessible final : public QAccessibleWidget {
public:
    explicit ValuedButtonAccessible(QAbstractButton* button) : QAccessibleWidget(button, QAccessible::Button) {}
    QAbstractButton* button() const { return static_cast<QAbstractButton*>(widget()); }
    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Value) return widget()->property(kAccessibleValueProperty).toString();
        if (t == QAccessible::Description) return widget()->accessibleDescription();
        if (t == QAccessible::Name) {
            const QString name = widget()->accessibleName();
            return name.isEmpty() ? button()->text() : name;
        }
        return QAccessibleWidget::text(t);
    }
    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        if (button()->isDown()) s.pressed = true;
        if (button()->isCheckable()) {
            s.checkable = true;
            s.checked = button()->isChecked();
        }
        return s;
    }
    QStringList actionNames() const override { return {QAccessibleActionInterface::pressAction()}; }
    void doAction(const QString& name) override {
        if (name == QAccessibleActionInterface::pressAction() && button()->isEnabled()) button()->click();
    }
};

QAccessibleInterface* componentFactory(const QString& className, QObject* object) {
    if (!object || !object->isWidgetType()) return nullptr;
    if (auto* stepper = qobject_cast<BarStepper*>(object)) return new BarStepperAccessible(stepper);
    if (auto* field = qobject_cast<StepperField*>(object)) return new StepperFieldAccessible(field);
    // The application's own buttons; their value is read when asked, so it may be set at any time.
    if (auto* button = qobject_cast<QAbstractButton*>(object);
        button && (QLatin1String(object->metaObject()->className()).startsWith(QLatin1String("vardel::")) ||
                   button->property(kAccessibleValueProperty).isValid()))
        return new ValuedButtonAccessible(button);
    // A scroll area's viewport (a text editor's, a scroll area's) that no factory knew a subclass
    // of: the plain element Qt would make, but the viewport hands its focus to the area around it,
    // whose element reports it. The area is asked through its class, so none is found while it
    // is being destroyed.
    if (className == QLatin1String("QWidget"))
        if (auto* area = qobject_cast<QAbstractScrollArea*>(object->parent()); area && area->viewport() == object)
            return new OwnFocusAccessible(static_cast<QWidget*>(object));
    return nullptr;
}

}  // namespace

void installComponentAccessibility() {
    static std::once_flag once;
    std::call_once(once, [] { QAccessible::installFactory(componentFactory); });
    installItemViewAccessibility();
}

}  // namespace vardel
