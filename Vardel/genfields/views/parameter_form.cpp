/*
 * Turns a list of template parameters into input fields and keeps them in step with one set of
 * values. rebuild() makes the fields, alone or in pairs, and records them in fields_ by parameter
 * id. An edit travels from the control through a callback to ParameterFormView::store(), which
 * updates values_, refreshes the fields and emits valuesEdited(); a seed row does the same with a
 * whole set of values. Values, errors and server lists set from outside refresh the fields without
 * that signal.
 */
#include "Vardel/genfields/views/parameter_form.h"

#include "Vardel/components/pickers.h"
#include "Vardel/components/shared_colors.h"
#include "Vardel/components/steppers.h"
#include "Vardel/components/text_inputs.h"
#include "Vardel/components/text_styles.h"
#include "Vardel/genfields/views/prompt_field.h"
#include "Vardel/genfields/views/seed_row.h"

#include <QBoxLayout>
#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QResizeEvent>

#include <algorithm>

namespace vardel {

namespace {

using Kind = ParameterType::Kind;

QString qs(const std::string& text) { return QString::fromStdString(text); }

std::optional<QString> errorFor(const TemplateMessages& errors, const std::string& id) {
    const auto found = errors.find(id);
    if (found == errors.end()) return std::nullopt;
    return qs(found->second);
}

std::optional<QString> helpFor(const TemplateParameter& p) {
    if (const auto help = parameterHelp(p)) return qs(*help);
    return std::nullopt;
}

QVBoxLayout* fieldColumn(QWidget* owner) {
    auto* column = new QVBoxLayout(owner);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    return column;
}

// Every field but the prompt and the seed: a label over one control.
class FormField : public QWidget {
public:
    // The field keeps its own copy of the parameter. store stays empty until makeField() sets it
    // after construction, so a constructor must not call it: an empty std::function throws.
    explicit FormField(const TemplateParameter& p) : parameter(p) {
        column = fieldColumn(this);
        label = new FieldLabel(qs(p.label));
        column->addWidget(label);
    }
    virtual void refresh(const GenerationValues& values, const ServerModelLists& lists,
                         const std::set<ModelListKind>& failed) = 0;
    TemplateParameter parameter;
    QVBoxLayout* column;
    FieldLabel* label;
    std::function<void(const comfyui::AnyCodableValue&)> store;
};

class NumberField final : public FormField {
public:
    explicit NumberField(const TemplateParameter& p) : FormField(p) {
        label->setInfo(qs(numberLabelInfo(p)));
        stepper = new StepperField(qs(p.label), {}, qs(formNumberText(numberDefault(p))), qs(rangeText(p)));
        column->addWidget(stepper);
        reserveRoomForNumbers();
        // A range that cannot be stepped (its minimum above its maximum) offers no steps.
        stepper->setCanDecrement(hasSteppableRange(p));
        stepper->setCanIncrement(hasSteppableRange(p));
        QObject::connect(stepper, &StepperField::textEdited, this, [this](const QString& text) { store(comfyui::AnyCodableValue(text.toStdString())); });
        QObject::connect(stepper, &StepperField::stepRequested, this, [this](int delta) {
            // current is set by the first refresh(), which rebuild() runs while the form is being
            // constructed. When steppedValue() gives nothing, the step is dropped and the value
            // stays.
            if (const auto next = steppedValue(parameter, *current, delta)) store(*next);
        });
    }
    void refresh(const GenerationValues& values, const ServerModelLists&, const std::set<ModelListKind>&) override {
        // This is the form's own values_, which is assigned to in place and lives as long as the
        // form, so the pointer stays good between refreshes and a step starts from the latest
        // values.
        current = &values;
        const QString text = qs(numberFieldText(parameter, values));
        if (stepper->text() != text) stepper->setText(text);
    }
    // The line edit keeps room for the field's usual numbers (the texts of its range's ends and its
    // default, 4 to 6 characters) beside the buttons, so a pair of steppers stacks before one of
    // them would cut "1024" short.
    void reserveRoomForNumbers() {
        const auto length = [](double value) { return static_cast<int>(formNumberText(value).size()); };
        const ParameterType& type = parameter.type;
        // Texts of 2, 1 and 5 characters for the default, minimum and maximum reserve room for 5.
        // The clamp raises a longest text of 1 to 4 and holds one of 12 to 6.
        int characters = length(numberDefault(parameter));
        if (type.kind() == Kind::int_)
            characters = std::max({characters, length(double(type.intMin())), length(double(type.intMax()))});
        else if (type.kind() == Kind::double_)
            characters = std::max({characters, length(type.doubleMin()), length(type.doubleMax())});
        characters = std::clamp(characters, 4, 6);
        QLineEdit* edit = stepper->lineEdit();
        const QMargins margins = edit->textMargins();
        // QLineEdit keeps 2 pixels on each side of its text for the cursor.
        edit->setMinimumWidth(edit->fontMetrics().horizontalAdvance(QString(characters, QLatin1Char('0'))) +
                              margins.left() + margins.right() + 4 + 1);
    }
    StepperField* stepper;
    const GenerationValues* current = nullptr;

protected:
    // The stepper takes the value colour of the look it was made in; a later look needs it again.
    void changeEvent(QEvent* event) override {
        FormField::changeEvent(event);
        if (event->type() != QEvent::PaletteChange && event->type() != QEvent::ApplicationPaletteChange) return;
        QPalette p = stepper->lineEdit()->palette();
        p.setColor(QPalette::Text, SharedColors::valueText(palette()));
        stepper->lineEdit()->setPalette(p);
    }
};

class TextOrPickerField final : public FormField {
public:
    // Both the text line and the menu are built up front and refresh() shows one of them, because
    // a model-list field can change between the two as lists arrive or go away.
    explicit TextOrPickerField(const TemplateParameter& p) : FormField(p) {
        label->setInfo(helpFor(p));
        edit = new QLineEdit;
        edit->setFrame(false);
        edit->setAccessibleName(qs(p.label));
        surface = new InputSurfaceFrame(edit);
        column->addWidget(surface);
        picker = new FillingPopUpPicker(qs(p.label), {}, QVariant());
        column->addWidget(picker);
        refreshLink = new QPushButton(QStringLiteral("Couldn\u2019t load models \u2014 Refresh"));
        refreshLink->setFlat(true);
        refreshLink->setCursor(Qt::PointingHandCursor);
        refreshLink->setFont(textFont(TextStyle::caption2));
        refreshLink->setToolTip(QStringLiteral("Reload the model lists from ComfyUI"));
        refreshLink->setAccessibleDescription(QStringLiteral("Reloads the model lists"));
        refreshLink->setStyleSheet(QStringLiteral("QPushButton { color: palette(link); text-align: left; padding: 0; border: none; }"));
        column->addWidget(refreshLink, 0, Qt::AlignLeft);
        cutNote = new QLabel;
        cutNote->setFont(textFont(TextStyle::caption2));
        cutNote->setForegroundRole(QPalette::PlaceholderText);
        cutNote->setWordWrap(true);
        cutNote->setVisible(false);
        column->addWidget(cutNote);
        // textEdited fires for the user's typing and not for setText(), so a refresh does not come
        // back as an edit.
        QObject::connect(edit, &QLineEdit::textEdited, this, [this](const QString& text) { store(comfyui::AnyCodableValue(text.toStdString())); });
        QObject::connect(picker, &FillingPopUpPicker::selectionChosen, this,
                         [this](const QVariant& value) { store(comfyui::AnyCodableValue(value.toString().toStdString())); });
        QObject::connect(refreshLink, &QPushButton::clicked, this, [this] {
            if (refreshLists) refreshLists();
        });
    }
    void refresh(const GenerationValues& values, const ServerModelLists& lists,
                 const std::set<ModelListKind>& failed) override {
        const std::vector<std::string>* options = nullptr;
        const bool fromServer = parameter.type.isModelList();
        // A selection uses its own choices even when there are none. A model list without names
        // leaves options null, so the text line appears and a name can be typed by hand.
        if (parameter.type.kind() == Kind::selection) options = &parameter.type.choices();
        else if (fromServer && !lists.names(parameter.type).empty()) options = &lists.names(parameter.type);
        const bool isList = options != nullptr;
        const QString text = qs(fieldText(parameter, values));
        surface->setVisible(!isList);
        picker->setVisible(isList);
        const auto kind = ServerModelLists::kindOf(parameter.type);
        // The link needs the text line to be showing, a type that belongs to a server list, and
        // that list among the failed ones. A list that is merely empty brings up no link.
        refreshLink->setVisible(!isList && kind && failed.count(*kind));
        const auto note = fromServer ? lists.cutNote(parameter.type) : std::nullopt;
        cutNote->setVisible(isList && note.has_value());
        if (note) cutNote->setText(qs(*note + "."));
        if (isList) {
            // A server's list is shared and replaced whole: the same one fills the menu once.
            const ServerModelLists* source = fromServer ? &lists : nullptr;
            // The address can stand for the contents because a replacement list exists before
            // setServerLists() releases the old one, so the two differ. Fixed choices have no
            // source and are filled in on each refresh.
            if (!fromServer || source != filledFrom) {
                std::vector<PickerOption> pickerOptions;
                pickerOptions.reserve(options->size());
                for (const std::string& option : *options) {
                    const QString title = qs(option);
                    pickerOptions.push_back({title, title});
                }
                picker->setOptions(std::move(pickerOptions), std::nullopt);
                filledFrom = source;
            }
            // Done even when the menu was not refilled, since the value can change while the
            // options stay.
            picker->setSelection(text);
        } else {
            filledFrom = nullptr;
            // Each keystroke comes back here through store(). setText() moves the cursor to the
            // end, so writing an equal text would disturb someone typing in the middle.
            if (edit->text() != text) edit->setText(text);
        }
    }
    QLineEdit* edit;
    InputSurfaceFrame* surface;
    FillingPopUpPicker* picker;
    QPushButton* refreshLink;
    // Under a menu that shows only the first of the server's names: how many it lists.
    QLabel* cutNote;
    std::function<void()> refreshLists;
    // The lists the menu was last filled from (the form keeps them alive while they are current).
    const ServerModelLists* filledFrom = nullptr;
};

}  // namespace

// ---- paired rows ----

PairedFieldRow::PairedFieldRow(QWidget* first, QWidget* second, QWidget* parent)
    : QWidget(parent), first_(first), second_(second) {
    layout_ = new QBoxLayout(QBoxLayout::LeftToRight, this);
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(kSpacing);
    for (QWidget* field : {first_, second_}) {
        // Ignored shares the width equally and keeps the fields' size hints out of the row's
        // minimum width. Otherwise those hints could hold the row too wide for arrange() ever to
        // stack the fields.
        field->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        layout_->addWidget(field, 1, Qt::AlignTop);
    }
}

// A field needs kIdealFieldWidth or its minimum size hint, whichever is larger. Needs of 140 and
// 160 give a limit of 300 plus kSpacing; one pixel less and the fields are stacked.
int PairedFieldRow::sideBySideWidth() const {
    const auto need = [](QWidget* w) { return std::max(kIdealFieldWidth, w->minimumSizeHint().width()); };
    return need(first_) + kSpacing + need(second_);
}

bool PairedFieldRow::isSideBySide() const { return layout_->direction() == QBoxLayout::LeftToRight; }

void PairedFieldRow::arrange(int width) {
    const bool side = width >= sideBySideWidth();
    const auto direction = side ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom;
    // A resize that does not cross the limit ends here, leaving the layout alone.
    if (layout_->direction() == direction) return;
    layout_->setDirection(direction);
    for (QWidget* field : {first_, second_})
        field->setSizePolicy(side ? QSizePolicy::Ignored : QSizePolicy::Preferred, QSizePolicy::Preferred);
    // Stacking changes the row's height, so the parent layout has to ask for its size again.
    updateGeometry();
}

void PairedFieldRow::resizeEvent(QResizeEvent* event) {
    arrange(event->size().width());
    QWidget::resizeEvent(event);
}

// ---- the form ----

ParameterFormView::ParameterFormView(std::vector<TemplateParameter> parameters, GenerationValues values, QWidget* parent)
    : QWidget(parent), parameters_(std::move(parameters)), values_(std::move(values)),
      random_(systemSeedRandomSource()) {
    column_ = new QVBoxLayout(this);
    column_->setContentsMargins(0, 0, 0, 0);
    column_->setSpacing(16);
    // rebuild() needs the column, the parameters, the values and the random source in place, so it
    // runs last.
    rebuild();
}

ParameterFormView::~ParameterFormView() = default;

// Makes the widget for one parameter and wires its edits to the form. The callbacks capture the id
// by value, so they do not depend on how long p lives.
QWidget* ParameterFormView::makeField(const TemplateParameter& p) {
    switch (p.type.kind()) {
    case Kind::text: {
        auto* field = new PromptFieldView(p, qs(fieldText(p, values_)), errorFor(errors_, p.id));
        connect(field, &PromptFieldView::textEdited, this, [this, id = p.id](const QString& text) { store(id, comfyui::AnyCodableValue(text.toStdString())); });
        return field;
    }
    case Kind::seed: {
        auto* row = new SeedRow(p, values_);
        row->setRandomSource(random_);
        connect(row, &SeedRow::valuesEdited, this, [this](const GenerationValues& edited) {
            // The row reports a whole set of values, which replaces values_ instead of changing
            // one id through store().
            values_ = edited;
            refreshFields();
            emit valuesEdited(values_);
        });
        return row;
    }
    case Kind::int_:
    case Kind::double_: {
        auto* field = new NumberField(p);
        field->store = [this, id = p.id](const comfyui::AnyCodableValue& value) { store(id, value); };
        return field;
    }
    default: {
        auto* field = new TextOrPickerField(p);
        field->store = [this, id = p.id](const comfyui::AnyCodableValue& value) { store(id, value); };
        // refreshLists_ is looked up at the click, so a function set after the form was built
        // works too; without one the click does nothing.
        field->refreshLists = [this] {
            if (refreshLists_) refreshLists_();
        };
        return field;
    }
    }
}

// Ids must be unique: a second field with the same id would take the first one's place in fields_,
// and the first would no longer be refreshed. Rows are added to column_ without removing earlier
// ones, so this is for a single run per form.
void ParameterFormView::rebuild() {
    rows_ = parameterRows(orderedParameters(parameters_));
    for (const ParameterRow& row : rows_) {
        QWidget* first = makeField(row.first);
        fields_[row.first.id] = first;
        if (row.second) {
            QWidget* second = makeField(*row.second);
            fields_[row.second->id] = second;
            column_->addWidget(new PairedFieldRow(first, second));
        } else {
            column_->addWidget(first);
        }
    }
    refreshFields();
}

void ParameterFormView::refreshFields() {
    for (const auto& [id, widget] : fields_) {
        const auto error = errorFor(errors_, id);
        // FormField has no Q_OBJECT, so it is found with dynamic_cast where the other two use
        // qobject_cast. The three branches cover what makeField() returns; a new kind of widget
        // needs its own branch to stay current.
        if (auto* field = dynamic_cast<FormField*>(widget)) {
            field->refresh(values_, *lists_, failed_);
            field->label->setError(error);
        } else if (auto* prompt = qobject_cast<PromptFieldView*>(widget)) {
            prompt->setText(qs(fieldText(prompt->parameter(), values_)));
            prompt->setValidationError(error);
        } else if (auto* seed = qobject_cast<SeedRow*>(widget)) {
            seed->setValues(values_);
            seed->setValidationError(error);
        }
    }
}

void ParameterFormView::store(const std::string& id, const comfyui::AnyCodableValue& value) {
    values_.insert_or_assign(id, value);
    refreshFields();
    // The signal goes out last, so a listener that reads the form finds the values and the fields
    // in agreement.
    emit valuesEdited(values_);
}

// Emits nothing, so an owner can answer valuesEdited() by setting values without starting a loop.
void ParameterFormView::setValues(GenerationValues values) {
    values_ = std::move(values);
    refreshFields();
}

void ParameterFormView::setValidationErrors(TemplateMessages errors) {
    errors_ = std::move(errors);
    refreshFields();
}

void ParameterFormView::setServerLists(std::shared_ptr<const ServerModelLists> lists,
                                       std::set<ModelListKind> failedLists) {
    // refreshFields() dereferences lists_, so null becomes an empty set of lists. That is a new
    // object each time, and the check below compares pointers, not names, so passing null twice
    // refreshes twice.
    if (!lists) lists = std::make_shared<const ServerModelLists>();
    if (lists == lists_ && failedLists == failed_) return;
    lists_ = std::move(lists);
    failed_ = std::move(failedLists);
    refreshFields();
}

void ParameterFormView::setServerLists(ServerModelLists lists, std::set<ModelListKind> failedLists) {
    setServerLists(std::make_shared<const ServerModelLists>(std::move(lists)), std::move(failedLists));
}

void ParameterFormView::setOnRefreshModelLists(std::function<void()> refresh) { refreshLists_ = std::move(refresh); }

void ParameterFormView::setSeedRandomSource(SeedRandomSource random) {
    random_ = std::move(random);
    // Rows that exist already hold the source they were given in makeField(), so each needs the
    // new one.
    for (const auto& [id, widget] : fields_)
        if (auto* seed = qobject_cast<SeedRow*>(widget)) seed->setRandomSource(random_);
}

// Gives the field itself, not the PairedFieldRow around it, or null for an unknown id.
QWidget* ParameterFormView::fieldFor(const std::string& parameterID) const {
    const auto found = fields_.find(parameterID);
    return found == fields_.end() ? nullptr : found->second;
}

PromptFieldView* ParameterFormView::promptField(const std::string& parameterID) const {
    // qobject_cast passes null through, so an unknown id and a field of another kind both give
    // null; seedRow() works the same way.
    return qobject_cast<PromptFieldView*>(fieldFor(parameterID));
}

SeedRow* ParameterFormView::seedRow(const std::string& parameterID) const {
    return qobject_cast<SeedRow*>(fieldFor(parameterID));
}

std::vector<PairedFieldRow*> ParameterFormView::pairedRows() const {
    std::vector<PairedFieldRow*> rows;
    // Paired rows are direct children because column_ belongs to the form; the fields inside a
    // pair are children of their row and are not visited.
    for (QObject* child : children())
        if (auto* row = qobject_cast<PairedFieldRow*>(child)) rows.push_back(row);
    return rows;
}

}  // namespace vardel

#include "moc_parameter_form.cpp"
