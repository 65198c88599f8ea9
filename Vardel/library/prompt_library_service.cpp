#include "Vardel/library/prompt_library_service.h"

#include "Vardel/store/engine/context_save.h"
#include "Vardel/store/engine/fetch_request.h"
#include "Vardel/store/engine/object_context.h"
#include "Vardel/store/schema/prompt_snippet_entity.h"

namespace vardel {

namespace {
constexpr std::string_view saveLabel = "Core Data";
}

PromptLibraryService::SnippetSnapshot PromptLibraryService::SnippetSnapshot::of(const PromptSnippetEntity& snippet) {
    return SnippetSnapshot{snippet.id(),          snippet.title(),     snippet.body(),
                           snippet.category(),    snippet.targetField(), snippet.createdAt(),
                           snippet.updatedAt(),   snippet.usageCount()};
}

std::vector<std::shared_ptr<PromptSnippetEntity>> PromptLibraryService::fetchSorted(std::optional<Predicate> predicate) {
    FetchRequest request;
    request.predicate = std::move(predicate);
    request.sortDescriptors = {{"usageCount", false}, {"updatedAt", false}};
    try {
        return context_.fetch<PromptSnippetEntity>(request);
    } catch (const std::exception&) {
        return {};
    }
}

std::vector<std::shared_ptr<PromptSnippetEntity>> PromptLibraryService::snippets(const std::optional<std::string>& category) {
    if (!category) return fetchSorted(std::nullopt);
    return fetchSorted(Predicate::compare("category", CompareOp::equal, *category));
}

std::vector<std::shared_ptr<PromptSnippetEntity>> PromptLibraryService::search(std::string_view text,
                                                                               const std::optional<std::string>& category) {
    const std::string needle(text);
    Predicate matches = Predicate::orOf({Predicate::compare("title", CompareOp::contains, needle, caseDiacriticInsensitive),
                                         Predicate::compare("body", CompareOp::contains, needle, caseDiacriticInsensitive)});
    if (!category) return fetchSorted(std::move(matches));
    return fetchSorted(
        Predicate::andOf({std::move(matches), Predicate::compare("category", CompareOp::equal, *category)}));
}

std::shared_ptr<PromptSnippetEntity> PromptLibraryService::createSnippet(std::string_view title, std::string_view body,
                                                                         const std::optional<std::string>& category) {
    auto snippet = context_.insert<PromptSnippetEntity>();
    snippet->setTitle(title);
    snippet->setBody(body);
    snippet->setCategory(category);
    if (!saveIfChanged(context_, saveLabel)) {
        context_.deleteObject(snippet);
        return nullptr;
    }
    return snippet;
}

bool PromptLibraryService::updateSnippet(const std::shared_ptr<PromptSnippetEntity>& snippet, std::string_view title,
                                         std::string_view body) {
    const SnippetSnapshot old = SnippetSnapshot::of(*snippet);
    snippet->setTitle(title);
    snippet->setBody(body);
    snippet->setUpdatedAt(QDateTime::currentDateTimeUtc());
    if (!saveIfChanged(context_, saveLabel)) {
        snippet->setTitle(old.title);
        snippet->setBody(old.body);
        snippet->setUpdatedAt(old.updatedAt);
        return false;
    }
    return true;
}

std::shared_ptr<PromptSnippetEntity> PromptLibraryService::restore(const SnippetSnapshot& snapshot) {
    // A snippet that is still there (an undo that arrives twice) is not made a second time.
    if (auto existing = context_.objectWithId(PromptSnippetEntity::entityName, snapshot.id);
        existing && existing->entity().name == PromptSnippetEntity::entityName)
        return std::static_pointer_cast<PromptSnippetEntity>(existing);
    auto snippet = context_.insert<PromptSnippetEntity>();
    snippet->setId(snapshot.id);
    snippet->setTitle(snapshot.title);
    snippet->setBody(snapshot.body);
    snippet->setCategory(snapshot.category);
    snippet->setTargetField(snapshot.targetField);
    snippet->setCreatedAt(snapshot.createdAt);
    snippet->setUpdatedAt(snapshot.updatedAt);
    snippet->setUsageCount(snapshot.usageCount);
    if (!saveIfChanged(context_, saveLabel)) {
        context_.deleteObject(snippet);
        return nullptr;
    }
    return snippet;
}

}  // namespace vardel
