#pragma once

// The templates the generation panel offers: the two built-ins, then every valid template file
// (name ending exactly in ".json") of the user's templates folder, in the folder's listing order.
// The folder is only read, never made or watched: each load reads it again. A file that cannot be
// read, does not decode, names a node or input its graph lacks, or repeats an id already loaded is
// left out with an error line on the "ComfyUI" logger.
//
// Only regular files are read (a symbolic link, a FIFO or a device named x.json is refused without
// opening it for reading in a way that could block), at most maximumFileBytes of them, and no
// deeper than maximumNesting levels nor with more than maximumValues JSON values.

#include "Vardel/generation/workflow_template.h"
#include "Vardel/json/json_nesting.h"

#include <QFuture>

#include <filesystem>
#include <vector>

namespace vardel {

class WorkflowTemplateStore {
public:
    static constexpr std::size_t maximumFileBytes = 4 * 1024 * 1024;
    static constexpr int maximumNesting = maximumJSONNesting;
    static constexpr std::size_t maximumValues = 250'000;

    explicit WorkflowTemplateStore(std::filesystem::path userTemplatesDirectory)
        : userTemplatesDirectory_(std::move(userTemplatesDirectory)) {}

    // $XDG_DATA_HOME/Vardel/Templates (~/.local/share/Vardel/Templates); empty without a home.
    static std::filesystem::path defaultUserTemplatesDirectory();

    const std::filesystem::path& userTemplatesDirectory() const { return userTemplatesDirectory_; }

    // Reads the folder on the calling thread. Never throws. Called on the GUI thread it logs a
    // warning: the GUI uses loadTemplatesInBackground().
    std::vector<WorkflowTemplate> loadTemplates() const;
    // The same on a worker thread.
    QFuture<std::vector<WorkflowTemplate>> loadTemplatesInBackground() const;

    // One template file, decoded; throws TemplateDecodingError or std::system_error.
    static WorkflowTemplate readTemplateFile(int directoryFd, const std::string& fileName);

private:
    std::filesystem::path userTemplatesDirectory_;
};

}  // namespace vardel
