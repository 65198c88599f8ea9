/*
 * Gathers the facts about the running process into a TelemetryEnvironment and derives the store
 * environment and run context from such a record. current() feeds detect() with the real
 * environment variables, the process's arguments and a compile-time debug flag, while detect()
 * itself works only on what it is given. The remaining functions keep no state: they convert the
 * enumerations to and from text, or apply a fixed order of precedence to a record.
 */
#include "diagnostics/beaconry/telemetry_environment.h"

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace vardel {

namespace {

#ifdef VARDEL_DIAGNOSTICS_DEBUG_BUILD
constexpr bool builtForDebugging = true;
#else
constexpr bool builtForDebugging = false;
#endif

std::vector<std::string> processArguments() {
    // If the file cannot be opened the stream yields nothing, and the result is an empty list
    // rather than an error.
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> out;
    std::string current;
    for (char c : all) {
        // Each argument ends with a NUL byte, so an empty argument is kept as an empty string:
        // "a", NUL, NUL, "b", NUL gives three entries.
        if (c == '\0') {
            out.push_back(current);
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    // Keeps a last argument that has no terminating NUL.
    if (!current.empty()) out.push_back(current);
    return out;
}

}  // namespace

std::string_view rawValue(TelemetryRunContext context) {
    // There is no default label, so compilers can warn about an enumerator without a case; the
    // final return covers values outside the enumeration.
    switch (context) {
    case TelemetryRunContext::production: return "production";
    case TelemetryRunContext::testFlight: return "testFlight";
    case TelemetryRunContext::unknown: return "unknown";
    case TelemetryRunContext::debug: return "debug";
    case TelemetryRunContext::testsOrPreview: return "testsOrPreview";
    }
    return "unknown";
}

std::string_view rawValue(TelemetryStoreEnvironment environment) {
    switch (environment) {
    case TelemetryStoreEnvironment::production: return "production";
    case TelemetryStoreEnvironment::sandbox: return "sandbox";
    case TelemetryStoreEnvironment::xcode: return "xcode";
    case TelemetryStoreEnvironment::direct: return "direct";
    case TelemetryStoreEnvironment::unknown: return "unknown";
    }
    return "unknown";
}

// Searches through rawValue, so the spellings exist in one place. The match is exact: "testflight"
// gives nothing. A new enumerator must be added to this list as well, or its text will not be
// recognised.
std::optional<TelemetryRunContext> telemetryRunContextFromRaw(std::string_view raw) {
    for (auto c : {TelemetryRunContext::production, TelemetryRunContext::testFlight, TelemetryRunContext::unknown,
                   TelemetryRunContext::debug, TelemetryRunContext::testsOrPreview})
        if (rawValue(c) == raw) return c;
    return std::nullopt;
}

std::optional<TelemetryStoreEnvironment> telemetryStoreEnvironmentFromRaw(std::string_view raw) {
    // The text "unknown" yields an enumerator here, whereas unrecognised text yields an empty
    // optional.
    for (auto e : {TelemetryStoreEnvironment::production, TelemetryStoreEnvironment::sandbox,
                   TelemetryStoreEnvironment::xcode, TelemetryStoreEnvironment::direct,
                   TelemetryStoreEnvironment::unknown})
        if (rawValue(e) == raw) return e;
    return std::nullopt;
}

// Leaves both store queries empty, which the core treats as queries without an answer.
TelemetryEnvironment TelemetryEnvironment::detect(const std::function<const char*(const char*)>& getenv,
                                                  const std::vector<std::string>& arguments, bool debugBuild) {
    TelemetryEnvironment e;
    e.isDebugBuild = debugBuild;
    e.isRunningTests = getenv("VARDEL_TEST_RUN") != nullptr;
    // No interface previews on this platform.
    e.isPreview = false;
    // No store receipt either: every build counts as one distributed without a store.
    e.receipt = TelemetryReceiptKind::production;
    for (const auto& a : arguments)
        if (a == "-TelemetryTestMode") e.hasTestModeLaunchArgument = true;
    return e;
}

TelemetryEnvironment TelemetryEnvironment::current() {
    return detect([](const char* name) { return static_cast<const char*>(std::getenv(name)); }, processArguments(),
                  builtForDebugging);
}

TelemetryStoreEnvironment initialStoreEnvironment(TelemetryDistribution distribution,
                                                  const TelemetryEnvironment& environment) {
    // Comes before the receipt, so even a directly distributed debug build reports xcode. The core
    // relies on that value to skip its store query.
    if (environment.isRunningTests || environment.isPreview || environment.isDebugBuild)
        return TelemetryStoreEnvironment::xcode;
    switch (environment.receipt) {
    case TelemetryReceiptKind::production:
        return distribution == TelemetryDistribution::direct ? TelemetryStoreEnvironment::direct
                                                             : TelemetryStoreEnvironment::production;
    case TelemetryReceiptKind::testFlight:
        // Direct distribution outweighs the receipt: a testFlight receipt gives sandbox only for
        // an appStore distribution.
        return distribution == TelemetryDistribution::direct ? TelemetryStoreEnvironment::direct
                                                             : TelemetryStoreEnvironment::sandbox;
    // Neither distribution can be named until the store has answered.
    case TelemetryReceiptKind::needsStoreCheck: return TelemetryStoreEnvironment::unknown;
    }
    return TelemetryStoreEnvironment::unknown;
}

TelemetryRunContext derivedRunContext(const TelemetryEnvironment& environment) {
    // Tests outrank debug, so a debug build run with VARDEL_TEST_RUN set reports testsOrPreview.
    if (environment.isRunningTests || environment.isPreview) return TelemetryRunContext::testsOrPreview;
    if (environment.isDebugBuild) return TelemetryRunContext::debug;
    switch (environment.receipt) {
    case TelemetryReceiptKind::production: return TelemetryRunContext::production;
    case TelemetryReceiptKind::testFlight: return TelemetryRunContext::testFlight;
    // The core reports this value while its verification is pending, and keeps it if no answer
    // comes.
    case TelemetryReceiptKind::needsStoreCheck: return TelemetryRunContext::unknown;
    }
    return TelemetryRunContext::unknown;
}

}  // namespace vardel
