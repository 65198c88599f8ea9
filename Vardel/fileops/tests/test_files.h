#pragma once

// Small helpers of the file-operation tests: whole files written and read, and futures awaited on
// the GUI thread while its events are delivered.

#include <QCoreApplication>
#include <QFuture>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace vardel::testing {

inline void writeFile(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << text;
}

inline std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

template <typename T>
T await(QFuture<T> future) {
    while (!future.isFinished()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QCoreApplication::processEvents();
    return future.result();
}

inline void await(QFuture<void> future) {
    while (!future.isFinished()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QCoreApplication::processEvents();
}

}  // namespace vardel::testing
