#pragma once

// What kind of run this is, captured once per process, and the two rules that turn those facts
// into the store-environment parameter and the run context.
//
// On Linux there is no store and no receipt: the receipt is always `production` and both store
// queries answer nothing, so a release build distributed directly reports the store environment
// "direct". The queries stay fields of the record so that tests can put answers of their own in
// their place.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vardel {

enum class TelemetryReceiptKind { production, testFlight, needsStoreCheck };
enum class TelemetryRunContext { production, testFlight, unknown, debug, testsOrPreview };
enum class TelemetryStoreEnvironment { production, sandbox, xcode, direct, unknown };
enum class TelemetryDistribution { appStore, direct };

std::string_view rawValue(TelemetryRunContext context);
std::string_view rawValue(TelemetryStoreEnvironment environment);
std::optional<TelemetryRunContext> telemetryRunContextFromRaw(std::string_view raw);
std::optional<TelemetryStoreEnvironment> telemetryStoreEnvironmentFromRaw(std::string_view raw);

struct TelemetryEnvironment {
    bool isDebugBuild = false;
    bool isRunningTests = false;
    bool isPreview = false;
    TelemetryReceiptKind receipt = TelemetryReceiptKind::production;
    // Both may be called from any thread and may block; empty means the store cannot be asked.
    std::function<std::optional<bool>()> sandboxCheck;
    std::function<std::optional<TelemetryStoreEnvironment>()> appTransactionEnvironment;
    bool hasTestModeLaunchArgument = false;

    // The record of the running process: a debug build when the library was built in the Debug
    // configuration, a test run when the environment holds
    // "VARDEL_TEST_RUN" (any value), the launch argument "-TelemetryTestMode" read from
    // /proc/self/cmdline.
    static TelemetryEnvironment current();
    // The same detection over a given environment lookup and argument list.
    static TelemetryEnvironment detect(const std::function<const char*(const char*)>& getenv,
                                       const std::vector<std::string>& arguments, bool debugBuild);
};

// First matching: tests, previews or debug builds "xcode"; otherwise by receipt and distribution.
TelemetryStoreEnvironment initialStoreEnvironment(TelemetryDistribution distribution,
                                                  const TelemetryEnvironment& environment);
// The run context of an environment for which no store verification has answered.
TelemetryRunContext derivedRunContext(const TelemetryEnvironment& environment);

}  // namespace vardel
