#include "Vardel/store/context_save.h"

#include "Vardel/support/app_logger.h"
#include "Vardel/store/object_context.h"
#include "diagnostics/faultline/failure_reports.h"

namespace vardel {

bool saveIfChanged(ObjectContext& context, std::string_view label) {
    if (!context.hasChanges()) return true;
    try {
        context.save();
        AppLogger::coreData().debug("{}: context saved", label);
        return true;
    } catch (const StoreError& e) {
        // The description can hold paths and prompts of the records being saved.
        AppLogger::coreData().error("{}: failed to save context: {}", label, priv(e.localizedDescription()));
        ReportedFailure::report(ErrorReportCategory::projectSave, e.reportedCode());
        context.rollback();
        return false;
    } catch (const std::exception& e) {
        AppLogger::coreData().error("{}: failed to save context: {}", label, priv(std::string(e.what())));
        ReportedFailure::report(ErrorReportCategory::projectSave, 0);
        context.rollback();
        return false;
    }
}

}  // namespace vardel
