#include "LocalWorker/worker/error_kind.h"

#include <cstdlib>
#include <cxxabi.h>
#include <memory>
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

}  // namespace lumagen
