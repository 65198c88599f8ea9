#pragma once

// The program's telemetry service in the service container: registered under "telemetryService"
// (as the windows' feature recording) and "generationTelemetry" (as the generation service's),
// sending through the analytics facade; and its launch classification and monthly snapshot once
// the program has finished launching.

namespace vardel {

class ServiceContainer;

void registerTelemetryService(ServiceContainer& container);
void telemetryLaunched(ServiceContainer& container);

}  // namespace vardel
