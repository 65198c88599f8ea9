#include "Vardel/components/component_accessibility.h"

#include "Vardel/components/item_view_accessibility.h"
#include "Vardel/components/steppers.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QLineEdit>

#include <mutex>

namespace vardel {

namespace {

// One adjustable element: its label, value and hint, and increase and decrease actions (other
// directions are ignored).
class AdjustableAccessible : public QAccessibleWidget {
public:
    using QAccessibleWidget::QAccessibleWidget;
    QString text(QAccessible::Text t) const override {
        switch (t) {
        case QAccessible::Name: return name();
        case QAccessible::Value: return value();
        case QAccessible::Description: return hint();
        default: return QAccessibleWidget::text(t);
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

// A stepper field: its text field stays editable; the field as a whole can be stepped.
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

QAccessibleInterface* componentFactory(const QString&, QObject* object) {
    if (!object || !object->isWidgetType()) return nullptr;
    if (auto* stepper = qobject_cast<BarStepper*>(object)) return new BarStepperAccessible(stepper);
    if (auto* field = qobject_cast<StepperField*>(object)) return new StepperFieldAccessible(field);
    // The application's own buttons; their value is read when asked, so it may be set at any time.
    if (auto* button = qobject_cast<QAbstractButton*>(object);
        button && (QLatin1String(object->metaObject()->className()).startsWith(QLatin1String("vardel::")) ||
                   button->property(kAccessibleValueProperty).isValid()))
        return new ValuedButtonAccessible(button);
    return nullptr;
}

}  // namespace

void installComponentAccessibility() {
    static std::once_flag once;
    std::call_once(once, [] { QAccessible::installFactory(componentFactory); });
    installItemViewAccessibility();
}

}  // namespace vardel
