/*
 * Connects each prompt field of a form to the host's snippet library, through callbacks that hold
 * the field only weakly.
 */
#include "Vardel/genfields/views/snippet_library_host.h"

#include "Vardel/genfields/views/parameter_form.h"
#include "Vardel/genfields/views/prompt_field.h"

#include <QPointer>

namespace vardel {

// Meant to run once per form: a second call would connect every field again, and one request would
// then open the library twice. The host's open function is copied into the connection, so the host
// itself need not outlive the call.
void attachSnippetLibrary(ParameterFormView& form, const SnippetLibraryHost& host) {
    if (!host) return;
    for (const ParameterRow& row : form.rows())
        for (const TemplateParameter* p : {&row.first, row.second ? &*row.second : nullptr}) {
            PromptFieldView* field = p ? form.promptField(p->id) : nullptr;
            if (!field) continue;
            if (host.attach) host.attach(field);
            // The host may keep the callbacks longer than the field lives; text() then gives an
            // empty string and insert() does nothing.
            QPointer<PromptFieldView> guard(field);
            QObject::connect(field, &PromptFieldView::snippetLibraryRequested, field,
                             [open = host.open, guard](QWidget* anchor, const std::optional<std::string>& category) {
                                 // The field is the connection's context: it exists while this runs.
                                 const SnippetLibraryRequest request{
                                     guard.data(), anchor, category, [guard] { return guard ? guard->text() : QString(); },
                                     [guard](const QString& body, bool replacing) {
                                         if (guard) guard->insertSnippet(body, replacing);
                                     }};
                                 open(request);
                             });
        }
}

}  // namespace vardel
