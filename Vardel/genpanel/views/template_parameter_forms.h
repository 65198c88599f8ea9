#pragma once

// The ComfyUI form's parameter forms, made and updated through plain values. The form widgets'
// own header and the panel's view model cannot meet in one translation unit (each brings its own
// declarations of the seed modes and the model-list kinds), so the panel reaches them only here.

#include "Vardel/generation/workflow_template.h"

#include <QString>

#include <functional>
#include <optional>
#include <string>
#include <set>
#include <vector>

class QWidget;

namespace vardel {

enum class ModelListKind;

// What a prompt field's snippet button asks of the panel: open the field's library at the anchor for
// the category, with the field's text and its insertion at the caret remembered when it opened.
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

QWidget* makeParameterForm(std::vector<TemplateParameter> parameters, GenerationValues values,
                           std::function<void(const GenerationValues&)> onEdit, std::function<void()> onRefreshModelLists,
                           SnippetLibraryHost snippets = {});
// Values only when they differ from the form's, so typing keeps its caret.
void updateParameterForm(QWidget* form, const GenerationValues& values, const TemplateMessages& errors,
                         const ServerModelLists& lists, const std::set<ModelListKind>& failedLists);

}  // namespace vardel
