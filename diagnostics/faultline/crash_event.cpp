/*
 * Builds the JSON object of a crash event in one pass, without changing the event. Optional fields
 * go through put, and lists are collected in a local array that is then moved under its key. The
 * stack traces of exceptions and threads share one helper, so both get the same frame layout.
 * Nothing is redacted at this stage: CrashScrub::scrub has to run before toJson for its removals
 * to show in the result.
 */
#include "diagnostics/faultline/crash_event.h"

#include <cstdio>

namespace vardel {

namespace {

template <typename T>
void put(nlohmann::json& j, const char* key, const std::optional<T>& value) {
    // An absent value leaves no key at all, not a null; a present but empty string or map is still
    // written.
    if (value) j[key] = *value;
}

// The longest result is 18 characters, 0x and 16 digits, so 24 bytes hold it with its terminator.
// As text an address keeps all 64 bits, where a JSON reader that stores numbers as doubles would
// round above 2^53.
std::string hexAddress(std::uint64_t a) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(a));
    return text;
}

nlohmann::json traceJson(const CrashStackTrace& trace) {
    nlohmann::json frames = nlohmann::json::array();
    for (const auto& f : trace.frames) {
        nlohmann::json j = nlohmann::json::object();
        put(j, "function", f.function);
        put(j, "filename", f.fileName);
        put(j, "package", f.package);
        // Tests for presence, not for zero: an address of 0 that is set is written as 0x0.
        if (f.instructionAddress) j["instruction_addr"] = hexAddress(*f.instructionAddress);
        put(j, "vars", f.variables);
        frames.push_back(std::move(j));
    }
    return {{"frames", std::move(frames)}};
}

}  // namespace

nlohmann::json CrashEvent::toJson() const {
    nlohmann::json j = {{"event_id", eventID}, {"timestamp", timestamp}, {"level", level}, {"platform", platform}};
    put(j, "release", release);
    put(j, "environment", environment);
    put(j, "user", user);
    put(j, "server_name", serverName);
    put(j, "request", request);
    put(j, "extra", extra);
    put(j, "dist", distribution);
    if (message) {
        nlohmann::json m = nlohmann::json::object();
        put(m, "formatted", message->formatted);
        put(m, "message", message->templateText);
        if (!message->parameters.empty()) m["params"] = message->parameters;
        j["message"] = std::move(m);
    }
    if (!exceptions.empty()) {
        nlohmann::json values = nlohmann::json::array();
        for (const auto& e : exceptions) {
            nlohmann::json x = {{"type", e.type}};
            put(x, "value", e.value);
            if (e.mechanism) {
                nlohmann::json m = {{"type", e.mechanism->type}, {"handled", e.mechanism->handled}};
                put(m, "description", e.mechanism->description);
                put(m, "data", e.mechanism->data);
                x["mechanism"] = std::move(m);
            }
            if (e.stacktrace) x["stacktrace"] = traceJson(*e.stacktrace);
            values.push_back(std::move(x));
        }
        j["exception"] = {{"values", std::move(values)}};
    }
    // Unlike the exceptions above, the test is for presence: a set but empty list still gives
    // breadcrumbs with an empty values array.
    if (breadcrumbs) {
        nlohmann::json values = nlohmann::json::array();
        for (const auto& b : *breadcrumbs) {
            nlohmann::json x = {{"category", b.category}, {"level", b.level}};
            put(x, "message", b.message);
            put(x, "data", b.data);
            values.push_back(std::move(x));
        }
        j["breadcrumbs"] = {{"values", std::move(values)}};
    }
    if (!threads.empty()) {
        nlohmann::json values = nlohmann::json::array();
        for (const auto& t : threads) {
            nlohmann::json x = {{"id", t.id}, {"crashed", t.crashed}};
            if (t.stacktrace) x["stacktrace"] = traceJson(*t.stacktrace);
            values.push_back(std::move(x));
        }
        j["threads"] = {{"values", std::move(values)}};
    }
    if (!contexts.empty()) j["contexts"] = contexts;
    if (!debugImages.empty()) {
        nlohmann::json images = nlohmann::json::array();
        for (const auto& d : debugImages) {
            nlohmann::json x = {{"type", d.type}, {"code_id", d.codeId}, {"image_addr", hexAddress(d.imageAddress)}};
            put(x, "code_file", d.codeFile);
            images.push_back(std::move(x));
        }
        j["debug_meta"] = {{"images", std::move(images)}};
    }
    if (!tags.empty()) j["tags"] = tags;
    if (!fingerprint.empty()) j["fingerprint"] = fingerprint;
    put(j, "transaction", transaction);
    return j;
}

}  // namespace vardel
