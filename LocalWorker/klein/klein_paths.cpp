#include "LocalWorker/klein/klein_paths.h"

#include <string>

#include "LocalWorker/klein/klein_types.h"

namespace lumagen {

namespace {

[[noreturn]] void fail(const std::string& message) { throw KleinTransformerError::invalidInput(message); }

}  // namespace

void KleinGenerationPaths::validateOutput(const std::filesystem::path& output,
                                          const std::optional<std::filesystem::path>& model) {
  const std::string text = output.string();
  if (text.empty() || text.front() != '/') fail("absolute physical path required");
  for (const auto& component : output)
    if (component == "..") fail("absolute physical path required");

  // Every prefix "/a", "/a/b", ... in order; one that is a symbolic link ends the check. Queries that
  // fail (no such entry) count as no link.
  std::string prefix;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) {
      prefix += "/" + text.substr(start, end - start);
      std::error_code ec;
      if (std::filesystem::is_symlink(std::filesystem::symlink_status(prefix, ec)) && !ec) {
        fail("symbolic link in output path: " + prefix);
      }
    }
    start = end + 1;
  }

  if (model) {
    std::error_code ec;
    auto resolved = std::filesystem::weakly_canonical(*model, ec);
    if (ec) resolved = *model;
    std::string m = resolved.lexically_normal().string();
    while (m.size() > 1 && m.back() == '/') m.pop_back();
    std::string o = output.lexically_normal().string();
    while (o.size() > 1 && o.back() == '/') o.pop_back();
    if (o == m || o.starts_with(m + "/")) fail("output is inside model");
  }

  std::error_code ec;
  if (std::filesystem::exists(std::filesystem::symlink_status(output, ec))) fail("output already exists: " + text);
}

}  // namespace lumagen
