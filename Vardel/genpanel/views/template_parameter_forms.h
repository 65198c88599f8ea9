#pragma once

// The ComfyUI form's parameter forms, made and updated through plain values. The form widgets'
// own header and the panel's view model cannot meet in one translation unit (each brings its own
// declarations of the seed modes and the model-list kinds), so the panel reaches them only here.

#include "Vardel/generation/workflow_template.h"
#include "Vardel/genfields/views/snippet_library_host.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <set>
#include <vector>

class QWidget;

namespace vardel {

enum class ModelListKind;

QWidget* makeParameterForm(std::vector<TemplateParameter> parameters, GenerationValues values,
                           std::function<void(const GenerationValues&)> onEdit, std::function<void()> onRefreshModelLists,
                           SnippetLibraryHost snippets = {});
// Values only when they differ from the form's, so typing keeps its caret.
void updateParameterForm(QWidget* form, const GenerationValues& values, const TemplateMessages& errors,
                         std::shared_ptr<const ServerModelLists> lists, const std::set<ModelListKind>& failedLists);

}  // namespace vardel
