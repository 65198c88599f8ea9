/*
 * Turns stored history rows into the short descriptions and file locations of finished
 * generations. Rows go from results through of, which accepts only completed rows with an output
 * path, so the later text methods can read the first path without a check. Locating a file starts
 * with a test on the path's text; fileURL stops there, while existingFileURL goes on to the disk.
 */
#include "Vardel/workspace/generate_result.h"

#include "Vardel/support/contained_path.h"
#include "Vardel/store/schema/generation_history_entity.h"
#include "Vardel/workspace/job_outcome.h"

#include <cmath>
#include <system_error>

namespace vardel {

std::optional<GenerateResult> GenerateResult::of(const GenerationHistoryEntity& entry) {
    if (entry.status() != "completed") return std::nullopt;
    auto paths = entry.outputPaths();
    if (paths.empty()) return std::nullopt;
    // Parsed once here, then used for the duration, the reuse flag and the size.
    const auto values = entryValues(entry);
    GenerateResult result;
    result.id = entry.id();
    result.createdAt = entry.createdAt();
    result.outputPaths = std::move(paths);
    result.seconds = generationSeconds(values, entry.createdAt(), entry.completedAt());
    // False for absent parameters and for an object whose values were all left out by entryValues.
    result.canReuseSettings = values && !values->empty();
    result.size = generationSizeText(values);
    return result;
}

std::vector<GenerateResult> GenerateResult::results(const std::vector<HistoryEntry>& entries, std::size_t limit) {
    std::vector<GenerateResult> out;
    for (const auto& entry : entries) {
        // The limit counts results, not rows: with a limit of 3, failed rows are passed over until
        // three results are found. A limit of 0 gives an empty list.
        if (out.size() >= limit) break;
        // Must come before the dereference below, since it also turns away null entries.
        if (!isAlive(entry)) continue;
        if (auto result = of(*entry)) out.push_back(std::move(*result));
    }
    return out;
}

QString GenerateResult::fileName() const {
    // Needs at least one output path, which of guarantees. "Generated/out-5.png" gives
    // "out-5.png".
    return QString::fromStdString(std::filesystem::path(outputPaths.front()).filename().string());
}

QString GenerateResult::subtitle() const {
    std::optional<QString> sizeText;
    if (size) sizeText = QString::fromStdString(*size);
    std::optional<QString> time;
    if (seconds) time = durationText(*seconds);
    return joinedParts({fileName(), sizeText, time});
}

std::optional<std::filesystem::path> lexicallyContainedPath(const std::filesystem::path& folder,
                                                            const std::string& relativePath) {
    if (relativePath.empty()) return std::nullopt;
    const std::filesystem::path relative(relativePath);
    // On Windows "C:out.png" and "\out.png" are not absolute, yet joining them could discard all
    // or part of folder, so root name and root directory are tested separately.
    if (relative.is_absolute() || relative.has_root_name() || relative.has_root_directory()) return std::nullopt;
    // Normalising brings any climb that remains to the front: "a/../../b" becomes "../b", while
    // "a/../b.png" becomes "b.png". Looking at the first component is then enough.
    const auto normal = relative.lexically_normal();
    if (normal.empty() || normal == ".") return std::nullopt;
    const auto first = *normal.begin();
    // The whole component is compared, so a file named "..notes" is still accepted.
    if (first == "..") return std::nullopt;
    return (folder / normal).lexically_normal();
}

std::optional<std::filesystem::path> existingContainedFile(const std::filesystem::path& folder,
                                                           const std::string& relativePath) {
    if (!lexicallyContainedPath(folder, relativePath)) return std::nullopt;
    // Dot segments are resolved by the text first; links are resolved (and refused when they lead
    // out) by the walk over the disk.
    const auto contained =
        containedURLForRelativePath(folder, std::filesystem::path(relativePath).lexically_normal().string());
    if (!contained) return std::nullopt;
    // With an error code, a failed lookup reads as "not a regular file" instead of throwing.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(*contained, ec)) return std::nullopt;
    return contained;
}

std::optional<std::filesystem::path> GenerateResult::fileURL(const std::optional<std::filesystem::path>& folder) const {
    if (!folder || outputPaths.empty()) return std::nullopt;
    return lexicallyContainedPath(*folder, outputPaths.front());
}

std::optional<std::filesystem::path> GenerateResult::existingFileURL(
    const std::optional<std::filesystem::path>& folder) const {
    if (!folder || outputPaths.empty()) return std::nullopt;
    return existingContainedFile(*folder, outputPaths.front());
}

std::optional<double> generationSeconds(const std::optional<GenerationValues>& values,
                                        const std::optional<QDateTime>& createdAt,
                                        const std::optional<QDateTime>& completedAt) {
    if (values) {
        const auto generation = values->find("generationMS");
        // The load time counts only beside an integer generation time: 38000 and 4500 give 42.5
        // seconds. A loadMS alone is ignored and the dates decide.
        if (generation != values->end() && generation->second.asInt()) {
            double ms = static_cast<double>(*generation->second.asInt());
            const auto load = values->find("loadMS");
            if (load != values->end() && load->second.asInt()) ms += static_cast<double>(*load->second.asInt());
            return ms / 1000.0;
        }
    }
    // Equal dates give 0 seconds; an end before the start gives none rather than a negative time.
    if (createdAt && completedAt && createdAt->isValid() && completedAt->isValid() && *completedAt >= *createdAt)
        return static_cast<double>(createdAt->msecsTo(*completedAt)) / 1000.0;
    return std::nullopt;
}

QString durationText(double seconds) {
    // Rounding comes before the split into minutes, so 59.6 becomes "1 min" and not "60 s". Hours
    // are not split off: 3725 seconds give "62 min 5 s".
    long long whole = std::llround(seconds);
    if (whole < 1) whole = 1;
    if (whole < 60) return QStringLiteral("%1 s").arg(whole);
    const long long minutes = whole / 60, rest = whole % 60;
    if (rest == 0) return QStringLiteral("%1 min").arg(minutes);
    return QStringLiteral("%1 min %2 s").arg(minutes).arg(rest);
}

}  // namespace vardel
