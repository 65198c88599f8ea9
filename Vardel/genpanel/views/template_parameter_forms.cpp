/*
 * Builds a ParameterFormView and hands it out as a plain QWidget, which the caller later passes
 * back to have new values, errors and model lists put into it.
 */
#include "Vardel/genpanel/views/template_parameter_forms.h"

#include "Vardel/genfields/views/parameter_form.h"

#include <QObject>

namespace vardel {

QWidget* makeParameterForm(std::vector<TemplateParameter> parameters, GenerationValues values,
                           std::function<void(const GenerationValues&)> onEdit, std::function<void()> onRefreshModelLists,
                           SnippetLibraryHost snippets) {
    // Made without a parent, so the caller has to place or delete it.
    auto* form = new ParameterFormView(std::move(parameters), std::move(values));
    attachSnippetLibrary(*form, snippets);
    form->setOnRefreshModelLists(std::move(onRefreshModelLists));
    // The form is also the connection's context, so the captured callback goes with it; an empty
    // onEdit would throw at the first edit.
    QObject::connect(form, &ParameterFormView::valuesEdited, form,
                     [onEdit = std::move(onEdit)](const GenerationValues& edited) { onEdit(edited); });
    return form;
}

void updateParameterForm(QWidget* widget, const GenerationValues& values, const TemplateMessages& errors,
                         std::shared_ptr<const ServerModelLists> lists, const std::set<ModelListKind>& failedLists) {
    auto* form = qobject_cast<ParameterFormView*>(widget);
    if (!form) return;
    if (form->values() != values) form->setValues(values);
    form->setValidationErrors(errors);
    form->setServerLists(std::move(lists), failedLists);
}

}  // namespace vardel
