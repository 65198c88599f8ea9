#include "LocalWorker/worker/error_kind.h"

#include <cstdlib>
#include <cxxabi.h>
#include <memory>
#include <new>
#include <string_view>
#include <typeinfo>

namespace lumagen {

std::string errorKindName(const std::exception& error) {
    const char* mangled = typeid(error).name();
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
    std::string name = status == 0 && demangled ? demangled.get() : mangled;
    if (auto bracket = name.find('<'); bracket != std::string::npos) name.erase(bracket);
    if (auto colon = name.rfind("::"); colon != std::string::npos) name.erase(0, colon + 2);
    return name;
}

std::string errorReport(const std::exception& error) { return errorKindName(error) + ": " + error.what(); }

namespace {

// libtorch is not included here: its allocation failures are known by their kind name and by the
// text of its CPU allocator ("DefaultCPUAllocator: can't allocate memory: you tried to allocate …",
// "DefaultCPUAllocator: not enough memory: …" in older releases).
bool isAllocationFailure(const std::exception& error) {
    if (dynamic_cast<const std::bad_alloc*>(&error)) return true;
    if (errorKindName(error) == "OutOfMemoryError") return true;
    const std::string_view text = error.what();
    for (std::string_view marker : {"DefaultCPUAllocator: can't allocate memory", "DefaultCPUAllocator: not enough memory"})
        if (text.find(marker) != std::string_view::npos) return true;
    return false;
}

}  // namespace

std::optional<std::string> errorCode(const std::exception& error) {
    if (isAllocationFailure(error)) return std::string(outOfMemoryErrorCode);
    return std::nullopt;
}

}  // namespace lumagen
