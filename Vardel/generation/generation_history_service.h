#pragma once

// The generation history: one library row per ended generation job, linked to its project (and
// deleted with it). Runs on the GUI thread against the main context.

#include "Vardel/store/schema/generation_record.h"

#include <QUuid>

#include <memory>
#include <vector>

namespace vardel {

class GenerationHistoryEntity;
class ObjectContext;
class ProjectEntity;

class GenerationHistoryService {
public:
    explicit GenerationHistoryService(ObjectContext& context) : context_(context) {}

    ObjectContext& context() const { return context_; }

    // Inserts a row into the record's project and saves (label "Core Data"). A project that is not
    // there gets nothing but an error line on the "ComfyUI" logger.
    void record(const GenerationRecord& record);
    // The project's rows, newest first; empty when the fetch fails.
    std::vector<std::shared_ptr<GenerationHistoryEntity>> entries(const ProjectEntity& project);
    // Deletes the rows that belong to this context and are not deleted yet, and saves; nothing
    // (no save) when none is left.
    void deleteEntries(const std::vector<std::shared_ptr<GenerationHistoryEntity>>& rows);

private:
    ObjectContext& context_;
};

}  // namespace vardel
