#pragma once

// The prompt library: reusable pieces of prompt text. Lists and searches snippets, creates and
// edits them, and puts a deleted snippet back from its snapshot. Runs on the GUI thread against the
// main context (label "Core Data").

#include "Vardel/store/engine/predicate.h"

#include <QDateTime>
#include <QUuid>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vardel {

class ObjectContext;
class PromptSnippetEntity;

class PromptLibraryService {
public:
    // A copy of one snippet that stays valid after the snippet is deleted.
    struct SnippetSnapshot {
        QUuid id;
        std::string title;
        std::string body;
        std::optional<std::string> category;
        std::optional<std::string> targetField;
        std::optional<QDateTime> createdAt;
        std::optional<QDateTime> updatedAt;
        std::int32_t usageCount = 0;

        static SnippetSnapshot of(const PromptSnippetEntity& snippet);
        friend bool operator==(const SnippetSnapshot&, const SnippetSnapshot&) = default;
    };

    explicit PromptLibraryService(ObjectContext& context) : context_(context) {}

    ObjectContext& context() const { return context_; }

    // Most used first, then most recently updated; of one category (exact match) when given.
    std::vector<std::shared_ptr<PromptSnippetEntity>> snippets(const std::optional<std::string>& category = std::nullopt);
    // Snippets whose title or body contains the text, ignoring case and diacritics.
    std::vector<std::shared_ptr<PromptSnippetEntity>> search(std::string_view text,
                                                             const std::optional<std::string>& category = std::nullopt);

    // The new snippet, or none when its save failed.
    std::shared_ptr<PromptSnippetEntity> createSnippet(std::string_view title, std::string_view body,
                                                       const std::optional<std::string>& category = std::nullopt);
    // False when the save failed; the stored title, body and date are then put back.
    bool updateSnippet(const std::shared_ptr<PromptSnippetEntity>& snippet, std::string_view title,
                       std::string_view body);
    // The snippet with the snapshot's id and values; the existing one when it is still there, none
    // when the save failed.
    std::shared_ptr<PromptSnippetEntity> restore(const SnippetSnapshot& snapshot);

private:
    std::vector<std::shared_ptr<PromptSnippetEntity>> fetchSorted(std::optional<Predicate> predicate);

    ObjectContext& context_;
};

}  // namespace vardel
