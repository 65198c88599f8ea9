#include "Vardel/genpanel/views/template_parameter_forms.h"

#include "Vardel/genfields/views/parameter_form.h"
#include "Vardel/genfields/views/prompt_field.h"

#include <QPointer>

#include <QObject>

namespace vardel {

QWidget* makeParameterForm(std::vector<TemplateParameter> parameters, GenerationValues values,
                           std::function<void(const GenerationValues&)> onEdit, std::function<void()> onRefreshModelLists,
                           SnippetLibraryHost snippets) {
    const std::vector<TemplateParameter> listed = parameters;
    auto* form = new ParameterFormView(std::move(parameters), std::move(values));
    if (snippets)
        for (const TemplateParameter& p : listed) {
            PromptFieldView* field = form->promptField(p.id);
            if (!field) continue;
            if (snippets.attach) snippets.attach(field);
            QPointer<PromptFieldView> guard(field);
            QObject::connect(field, &PromptFieldView::snippetLibraryRequested, field,
                             [open = snippets.open, guard](QWidget* anchor, const std::optional<std::string>& category) {
                                 // The field is the connection's context: it exists while this runs.
                                 const SnippetLibraryRequest request{
                                     guard.data(), anchor, category, [guard] { return guard ? guard->text() : QString(); },
                                     [guard](const QString& body, bool replacing) {
                                         if (guard) guard->insertSnippet(body, replacing);
                                     }};
                                 open(request);
                             });
        }
    form->setOnRefreshModelLists(std::move(onRefreshModelLists));
    QObject::connect(form, &ParameterFormView::valuesEdited, form,
                     [onEdit = std::move(onEdit)](const GenerationValues& edited) { onEdit(edited); });
    return form;
}

void updateParameterForm(QWidget* widget, const GenerationValues& values, const TemplateMessages& errors,
                         const ServerModelLists& lists, const std::set<ModelListKind>& failedLists) {
    auto* form = qobject_cast<ParameterFormView*>(widget);
    if (!form) return;
    if (form->values() != values) form->setValues(values);
    form->setValidationErrors(errors);
    form->setServerLists(lists, failedLists);
}

}  // namespace vardel
