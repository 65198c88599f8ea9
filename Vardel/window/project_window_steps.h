// Small helpers that the project window's step files (edits, folders, drops, ratings, trash, revert)
// share.
#pragma once

#include <QtCore/QFuture>

#include <string>

namespace vardel::project_window_steps {

// A future that has already finished, for a step with nothing left to wait for.
inline QFuture<void> doneFuture() { return QtFuture::makeReadyFuture(); }

// The last component of a slash-separated path (the whole path when it has no slash).
inline std::string lastComponent(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace vardel::project_window_steps
