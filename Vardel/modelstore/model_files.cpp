/*
 * Lower-cases and checks digest text, and works out which of a model's files are distinct blobs
 * and how many bytes all its files take.
 */
#include "Vardel/modelstore/model_files.h"

#include <set>

namespace vardel {

std::vector<ModelFile> CatalogueModel::blobFiles() const
{
    std::vector<ModelFile> result;
    std::set<std::string> seen;
    // The set holds lower-cased digests, so spellings that differ only in case count as one blob;
    // kept entries retain their own spelling and order.
    for (const auto& file : files)
        if (seen.insert(asciiLower(file.sha256)).second) result.push_back(file);
    return result;
}

std::int64_t CatalogueModel::totalBytes() const
{
    std::int64_t total = 0;
    for (const auto& file : files) total += file.size;
    return total;
}

std::string asciiLower(std::string s)
{
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

bool isSha256Text(const std::string& text)
{
    if (text.size() != 64) return false;
    for (char c : text) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return false;
    }
    return true;
}

}  // namespace vardel
