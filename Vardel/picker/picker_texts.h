#pragma once

// The texts of the start window's alerts and confirmations.

#include "Vardel/scanning/scan_failure.h"
#include "Vardel/library/project_service_failures.h"

#include <QString>

#include <optional>

namespace vardel {

// Names longer than this are cut and end in "…" in alerts.
inline constexpr int alertNameLimit = 60;
QString cappedAlertName(const QString& name);

// "This will remove "name" from Vardel. Your files will not be deleted."
QString removeProjectMessage(const QString& projectName);
// ""name" could not be removed and is still in Vardel. ..."
QString removalFailedMessage(const QString& projectName);

QString scanFailureTitle(std::optional<ScanFailure> failure);
QString scanFailureMessage(std::optional<ScanFailure> failure);
QString creationFailureMessage(std::optional<ProjectCreationFailure::Case> failure);
QString relinkFailureMessage(const std::optional<RelinkFailure>& failure);

}  // namespace vardel
