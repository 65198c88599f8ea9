#pragma once

// The records the crash-report client sends: an event with its exceptions, threads, stack frames,
// breadcrumbs, contexts, loaded images, tags and fingerprint, and the JSON form it leaves in.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vardel {

struct CrashStackFrame {
    std::optional<std::string> function;
    std::optional<std::string> fileName;
    // The path of the loaded image (library or executable) the frame belongs to.
    std::optional<std::string> package;
    std::optional<std::uint64_t> instructionAddress;
    std::optional<std::map<std::string, std::string>> variables;
};

struct CrashStackTrace {
    std::vector<CrashStackFrame> frames;
};

struct CrashMechanism {
    std::string type;
    bool handled = true;
    std::optional<std::string> description;
    std::optional<std::map<std::string, std::string>> data;
};

struct CrashException {
    std::string type;
    std::optional<std::string> value;
    std::optional<CrashMechanism> mechanism;
    std::optional<CrashStackTrace> stacktrace;
};

struct CrashThread {
    std::uint64_t id = 0;
    bool crashed = false;
    std::optional<CrashStackTrace> stacktrace;
};

struct CrashDebugImage {
    std::string type = "elf";
    std::optional<std::string> codeFile;
    // The GNU build id of the image, in hexadecimal.
    std::string codeId;
    std::uint64_t imageAddress = 0;
};

struct CrashBreadcrumb {
    std::string category;
    std::string level = "info";
    std::optional<std::string> message;
    std::optional<std::map<std::string, std::string>> data;
};

struct CrashMessage {
    std::optional<std::string> formatted;
    std::optional<std::string> templateText;
    std::vector<std::string> parameters;
};

struct CrashEvent {
    std::string eventID;
    double timestamp = 0;
    std::string level = "error";
    std::string platform = "native";
    std::optional<std::string> release;
    std::optional<std::string> environment;

    std::optional<std::map<std::string, std::string>> user;
    std::optional<std::string> serverName;
    std::optional<nlohmann::json> request;
    std::optional<nlohmann::json> extra;
    std::optional<std::string> distribution;
    std::optional<CrashMessage> message;
    std::vector<CrashException> exceptions;
    std::optional<std::vector<CrashBreadcrumb>> breadcrumbs;
    std::vector<CrashThread> threads;
    // Context name to a map of key to value.
    std::map<std::string, nlohmann::json> contexts;
    std::vector<CrashDebugImage> debugImages;
    std::map<std::string, std::string> tags;
    std::vector<std::string> fingerprint;
    std::optional<std::string> transaction;

    nlohmann::json toJson() const;
};

}  // namespace vardel
