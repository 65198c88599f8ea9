#pragma once

// What a form's prompt fields ask of the window that keeps the snippet libraries: each field gets
// the library state it keeps for its life when the form is made, and its Snippets button asks the
// host to open that library with the field's text and its insertion at the caret.

#include "Vardel/generation/workflow_template.h"

#include <QString>

#include <functional>
#include <optional>
#include <string>

class QWidget;

namespace vardel {

class ParameterFormView;

// Open the field's library at the anchor for the category, with the field's text and its insertion
// at the caret remembered when it opened.
struct SnippetLibraryRequest {
    QWidget* field = nullptr;  // the prompt field
    QWidget* anchor = nullptr;
    std::optional<std::string> category;
    std::function<QString()> text;
    std::function<void(const QString& body, bool replacing)> insert;
};
struct SnippetLibraryHost {
    // Called once for every prompt field a form makes: the host gives the field the library state
    // it keeps for its life.
    std::function<void(QWidget* field)> attach;
    std::function<void(const SnippetLibraryRequest&)> open;
    explicit operator bool() const { return static_cast<bool>(open); }
};

// Hands every prompt field of the form to the host; a host without a library leaves them alone.
void attachSnippetLibrary(ParameterFormView& form, const SnippetLibraryHost& host);

}  // namespace vardel
