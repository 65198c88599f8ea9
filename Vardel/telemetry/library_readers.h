#pragma once

// The telemetry service's reads of the library: counts of projects and media and the description
// of one project, each on a background context of its own on the thread pool, answered on the
// thread of guard (and not at all once guard is gone). Counts are count queries; the kinds and
// generators are grouped counts of one attribute; nothing is saved.

#include "Vardel/telemetry/telemetry_service.h"

#include <memory>

namespace vardel {

class LibraryStore;

TelemetryService::Readers libraryTelemetryReaders(std::shared_ptr<LibraryStore> store, QObject* guard);

// The statistics of one project, read on the calling thread's context; none when the project is
// not there or its media cannot be counted.
std::optional<TelemetryService::ProjectStatistics> readProjectStatistics(class ObjectContext& context, const QUuid& project);

}  // namespace vardel
