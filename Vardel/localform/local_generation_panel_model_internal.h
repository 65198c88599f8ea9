#pragma once

// What the local generation panel model's source files share: the values a model's form starts
// with, typed reads of the form's values, and the hop of a finished future back to a receiver's
// thread. For the panel model's sources only.

#include "Vardel/localform/local_generation_panel_model.h"
#include "Vardel/support/queued_continuation.h"

#include <cstdint>
#include <string>
#include <utility>

namespace vardel::local_panel_internal {

inline const std::string ellipsis = "\xE2\x80\xA6";

// A model's starting values: a random seed, drawn anew with each generation.
inline GenerationValues defaultValues() {
    return {{"seed", comfyui::AnyCodableValue(local_form::randomSeed())},
            {"seed_mode", comfyui::AnyCodableValue("random")}};
}

// The value of key when it is of that type; null otherwise.
inline const std::string* stringValue(const GenerationValues& values, const std::string& key) {
    const auto it = values.find(key);
    return it == values.end() ? nullptr : it->second.asString();
}

inline const std::int64_t* intValue(const GenerationValues& values, const std::string& key) {
    const auto it = values.find(key);
    return it == values.end() ? nullptr : it->second.asInt();
}

inline const double* doubleValue(const GenerationValues& values, const std::string& key) {
    const auto it = values.find(key);
    return it == values.end() ? nullptr : it->second.asDouble();
}

// Runs the continuation with the finished work on the receiver's thread while the receiver lives
// (the application object outlives every model).
template <typename T, typename F>
QFuture<void> whenFinished(QFuture<T> work, QObject* receiver, F&& continuation) {
    return thenQueued(work, receiver, [continuation = std::forward<F>(continuation)](QFuture<T> finished) mutable {
        continuation(finished);
    });
}

}  // namespace vardel::local_panel_internal
