// The library fetch of a window's query: every text goes into the SQL as a bound value, and the
// rows are the ones the query means, on a real store file.

#include "Vardel/browsing/browsing_query.h"
#include "Vardel/store/engine/entity_description.h"
#include "Vardel/store/engine/predicate.h"
#include "Vardel/support/text_folding.h"
#include "Vardel/window/tests/window_fixture.h"

#include <algorithm>

namespace vardel {
namespace {

using BrowsingQueries::MediaRow;

std::vector<std::string> sortedPaths(const std::vector<MediaRow>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.relativePath);
    std::sort(out.begin(), out.end());
    return out;
}

class BrowsingQuerySqlTest : public test::WindowFixture {
protected:
    void SetUp() override {
        project = makeProject("P");
        other = makeProject("Other");
        for (const auto& [path, prompt] : std::vector<std::pair<std::string, std::string>>{
                 {"root.png", "plain"},
                 {"a/in-a.png", "a cat"},
                 {"a/deep/in-deep.png", "a dog"},
                 {"ab/in-ab.png", "ab"},
                 {"pct.png", "100% sure"},
                 {"under.png", "snake_case"},
                 {"quote.png", "it's"},
                 {"slash.png", "back\\slash"},
                 {"likeish.png", "100x sure snakeXcase its backslash"},
             })
            newMedia(project, path, prompt);
        newMedia(other, "a/elsewhere.png", "a cat");
        view().save();
        window = makeWindow(project->id());
    }

    std::vector<std::string> grid() {
        return sortedPaths(BrowsingQueries::gridRows(window->queryModel().current(), *project, view()));
    }
    std::vector<std::string> list() {
        return sortedPaths(BrowsingQueries::listRows(window->queryModel().current(), *project, view()));
    }
    void search(const std::string& text) {
        window->setSearchText(text);
        clock->advance(std::chrono::milliseconds(200));
    }

    std::shared_ptr<ProjectEntity> project;
    std::shared_ptr<ProjectEntity> other;
    std::unique_ptr<ProjectWindowState> window;
};

TEST_F(BrowsingQuerySqlTest, TheSearchTextIsABoundValueNeverPartOfTheStatement) {
    const std::string hostile = "x'); DROP TABLE media; --%_\\";
    window->setSearchText(hostile);
    clock->advance(std::chrono::milliseconds(200));
    const FetchRequest request = window->queryModel().current().fetchRequest(*project, true);
    ASSERT_TRUE(request.predicate);
    const SqlFragment sql = request.predicate->toSql(MediaEntity::description());
    EXPECT_EQ(sql.sql.find("DROP"), std::string::npos) << sql.sql;
    EXPECT_EQ(sql.sql.find('%'), std::string::npos) << sql.sql;
    const bool bound = std::any_of(sql.parameters.begin(), sql.parameters.end(), [&](const Value& v) {
        const auto* s = std::get_if<std::string>(&v);
        return s && *s == lowercased(hostile);
    });
    EXPECT_TRUE(bound) << "the lower-cased text is one parameter";
    EXPECT_TRUE(grid().empty());
    EXPECT_EQ(view().count(FetchRequest{std::string(MediaEntity::entityName), std::nullopt, {}, 0, 0}), 10);
}

TEST_F(BrowsingQuerySqlTest, FoldersAndTheRoot) {
    EXPECT_EQ(list(), (std::vector<std::string>{"likeish.png", "pct.png", "quote.png", "root.png", "slash.png",
                                                "under.png"}))
        << "the root's own files only";
    EXPECT_EQ(grid().size(), 9u) << "the whole project, not the other project's file";

    window->showSubfolder("a");
    EXPECT_EQ(grid(), (std::vector<std::string>{"a/deep/in-deep.png", "a/in-a.png"}))
        << "\"a\" holds its subtree but not the sibling \"ab\"";
    EXPECT_EQ(list(), std::vector<std::string>{"a/in-a.png"});
    window->showSubfolder("ab");
    EXPECT_EQ(grid(), std::vector<std::string>{"ab/in-ab.png"});

    // A search covers the whole project, whatever folder is selected.
    search("a ");
    EXPECT_EQ(grid(), (std::vector<std::string>{"a/deep/in-deep.png", "a/in-a.png"}));
}

TEST_F(BrowsingQuerySqlTest, HostileSearchTextsAreMatchedLiterally) {
    struct Case {
        std::string text;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"100%", {"pct.png"}},
        {"%", {"pct.png"}},
        {"snake_case", {"under.png"}},
        {"_", {"under.png"}},
        {"it's", {"quote.png"}},
        {"'", {"quote.png"}},
        {"back\\slash", {"slash.png"}},
        {"\\", {"slash.png"}},
        {"A CAT", {"a/in-a.png"}},
        {std::string("a\0cat", 5), {}},
        {std::string(1, '\0'), {}},
        {std::string(100 * 1024, 'a'), {}},
        {"\"", {}},
        {"*", {}},
    };
    for (const auto& c : cases) {
        search(c.text);
        EXPECT_EQ(grid(), c.expected) << "search of " << c.text.size() << " bytes: " << c.text.substr(0, 20);
    }
}

}  // namespace
}  // namespace vardel
