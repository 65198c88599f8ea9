// The template store over real folders: the built-ins first, the folder's files in listing order,
// what is left out and logged, and files that try to hang, exhaust or crash the loader.
#include "Vardel/generation/workflow_template_store.h"
#include "Vardel/support/testing/event_pump.h"
#include "Vardel/support/app_logger.h"

#include <QFutureWatcher>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace vardel {
namespace {

namespace fs = std::filesystem;

std::string templateText(const std::string& id, const std::string& extra = "", const std::string& node = "1") {
    return R"({"id": ")" + id + R"(", "name": "T )" + id + R"(", "description": "d", )" + extra +
           R"("parameters": [{"id": "steps", "label": "Steps", "node_id": ")" + node +
           R"(", "field_name": "steps", "type": {"int": {"min": 1, "max": 9}}, "defaultValue": 4}],
             "workflow": {"1": {"class_type": "KSampler", "inputs": {"steps": 4}}}, "isBuiltIn": false})";
}

class TemplateStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        folder = fs::path(dir.path().toStdString()) / "Vardel" / "Templates";
        fs::create_directories(folder);
    }
    void write(const std::string& name, const std::string& text) { std::ofstream(folder / name, std::ios::binary) << text; }
    std::vector<std::string> ids(const std::vector<WorkflowTemplate>& templates) {
        std::vector<std::string> out;
        for (const auto& t : templates) out.push_back(t.id);
        return out;
    }
    // Loads on a worker thread, as the application does, and returns the templates and the lines.
    std::pair<std::vector<WorkflowTemplate>, std::vector<LogLine>> load() {
        ScopedLogCapture capture;
        auto future = store.loadTemplatesInBackground();
        EXPECT_TRUE(test::pumpUntil([&] { return future.isFinished(); }));
        return {future.result(), capture.lines("ComfyUI")};
    }
    std::vector<std::string> messages(const std::vector<LogLine>& lines) {
        std::vector<std::string> out;
        for (const auto& l : lines) out.push_back(l.message);
        return out;
    }

    QTemporaryDir dir;
    fs::path folder;
    WorkflowTemplateStore store{fs::path(dir.path().toStdString()) / "Vardel" / "Templates"};
};

TEST_F(TemplateStoreTest, AMissingOrEmptyFolderGivesTheBuiltInsWithoutALine) {
    WorkflowTemplateStore missing(folder / "nowhere");
    auto future = missing.loadTemplatesInBackground();
    ASSERT_TRUE(test::pumpUntil([&] { return future.isFinished(); }));
    EXPECT_EQ(ids(future.result()), (std::vector<std::string>{"builtin.txt2img.sdxl", "builtin.txt2img.flux"}));
    EXPECT_FALSE(fs::exists(folder / "nowhere")) << "the store never makes the folder";
    write("notes.txt", templateText("user.notes"));
    write("a.JSON", templateText("user.upper"));
    write(".json", templateText("user.hidden-without-extension"));
    const auto [templates, lines] = load();
    EXPECT_EQ(ids(templates), (std::vector<std::string>{"builtin.txt2img.sdxl", "builtin.txt2img.flux"}));
    EXPECT_TRUE(lines.empty());
}

TEST_F(TemplateStoreTest, FilesLoadInListingOrderAndTheBadOnesAreLoggedAndLeftOut) {
    write("one.json", templateText("user.one"));
    write(".old.json", templateText("user.old"));
    write("dup.json", templateText("user.one"));
    write("sdxl.json", templateText("builtin.txt2img.sdxl"));
    write("node99.json", templateText("user.node99", "", "99"));
    write("nobuiltin.json", R"({"id": "x", "name": "x", "description": "", "parameters": [], "workflow": {}})");
    write("builtin-flag.json", templateText("user.flag").replace(templateText("user.flag").find("\"isBuiltIn\": false"), 18, "\"isBuiltIn\": true"));
    write("extra.json", templateText("user.extra", R"("comment": "kept for people", )"));

    // The expected order is the folder's own listing order, unsorted.
    std::vector<std::string> listed;
    for (const auto& e : fs::directory_iterator(folder)) listed.push_back(e.path().filename().string());
    std::vector<std::string> expected = {"builtin.txt2img.sdxl", "builtin.txt2img.flux"};
    std::vector<std::string> expectedLines;
    bool oneSeen = false;
    for (const auto& name : listed) {
        if (name == "one.json" || name == "dup.json") {
            if (!oneSeen) expected.push_back("user.one");
            else expectedLines.push_back("Template " + name + " skipped: its id is already used by another template");
            oneSeen = true;
        } else if (name == ".old.json") {
            expected.push_back("user.old");
        } else if (name == "sdxl.json") {
            expectedLines.push_back("Template sdxl.json skipped: its id is already used by another template");
        } else if (name == "node99.json") {
            expectedLines.push_back(
                "Template node99.json is invalid: Parameter \"steps\" refers to node 99, which the workflow does not have");
        } else if (name == "nobuiltin.json") {
            expectedLines.push_back("Failed to load template nobuiltin.json: the template has no member \"isBuiltIn\"");
        } else if (name == "builtin-flag.json") {
            expected.push_back("user.flag");
        } else if (name == "extra.json") {
            expected.push_back("user.extra");
        }
    }
    const auto [templates, lines] = load();
    EXPECT_EQ(ids(templates), expected);
    EXPECT_EQ(messages(lines), expectedLines);
    for (const auto& l : lines) EXPECT_EQ(l.level, LogLevel::error);
    const auto flag = std::find_if(templates.begin(), templates.end(), [](const auto& t) { return t.id == "user.flag"; });
    ASSERT_NE(flag, templates.end());
    EXPECT_TRUE(flag->isBuiltIn) << "isBuiltIn stays as written";

    // Nothing is cached: a file added later shows on the next load.
    write("later.json", templateText("user.later"));
    const auto againIds = ids(load().first);
    EXPECT_NE(std::find(againIds.begin(), againIds.end(), "user.later"), againIds.end());
}

TEST_F(TemplateStoreTest, HostileFilesAreRefusedWithoutHangingAndTheRestStillLoads) {
    write("good.json", templateText("user.good"));
    // 100 MB without writing them: the size alone refuses it.
    {
        const int fd = ::open((folder / "huge.json").c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, 100 * 1024 * 1024), 0);
        ::close(fd);
    }
    ASSERT_EQ(::mkfifo((folder / "fifo.json").c_str(), 0644), 0);
    fs::create_symlink("/dev/zero", folder / "zero.json");
    fs::create_symlink(folder / "good.json", folder / "link.json");
    fs::create_directory(folder / "folder.json");
    write("deep.json", std::string(1'000'000, '[') + std::string(1'000'000, ']'));
    {
        std::string nodes = R"({"id": "many", "name": "m", "description": "", "parameters": [], "isBuiltIn": false, "workflow": {)";
        for (int i = 0; i < 1'000'000; ++i) nodes += (i ? ",\"" : "\"") + std::to_string(i) + R"(":{"class_type":"a","inputs":{}})";
        write("million.json", nodes + "}}");
    }
    {
        std::string values = templateText("user.values");
        std::string list = "[";
        for (int i = 0; i < 300'000; ++i) list += i ? ",0" : "0";
        write("values.json", values.replace(values.find("\"defaultValue\": 4"), 17, "\"defaultValue\": " + list + "]"));
    }
    std::string big = templateText("user.bignumber");
    write("bignumber.json", big.replace(big.find("\"max\": 9"), 8, "\"max\": 99999999999999999999999"));
    std::string nan = templateText("user.nan");
    write("nan.json", nan.replace(nan.find("\"defaultValue\": 4"), 17, "\"defaultValue\": nan"));
    std::string inf = templateText("user.inf");
    write("inf.json", inf.replace(inf.find("\"defaultValue\": 4"), 17, "\"defaultValue\": inf"));
    std::string minAboveMax = templateText("user.minmax");
    write("minmax.json", minAboveMax.replace(minAboveMax.find("\"min\": 1, \"max\": 9"), 18, "\"min\": 9, \"max\": 1"));
    write("utf8.json", templateText("user.\xC3\x28 broken"));

    const auto [templates, lines] = load();
    auto loaded = ids(templates);
    ASSERT_EQ(loaded.size(), 4u);
    std::sort(loaded.begin() + 2, loaded.end());
    EXPECT_EQ(loaded, (std::vector<std::string>{"builtin.txt2img.sdxl", "builtin.txt2img.flux", "user.good", "user.minmax"}));
    std::map<std::string, std::string> why;
    for (const auto& line : lines) {
        const auto start = std::string("Failed to load template ").size();
        ASSERT_TRUE(line.message.starts_with("Failed to load template ")) << line.message;
        const auto colon = line.message.find(": ", start);
        why[line.message.substr(start, colon - start)] = line.message.substr(colon + 2);
    }
    EXPECT_EQ(why["huge.json"], "The file is larger than 4 MiB");
    EXPECT_EQ(why["fifo.json"], "The file is not a regular file");
    EXPECT_EQ(why["folder.json"], "The file is not a regular file");
    EXPECT_EQ(why["zero.json"], "The file is a symbolic link");
    EXPECT_EQ(why["link.json"], "The file is a symbolic link");
    EXPECT_EQ(why["deep.json"], "The file nests its values more than 64 levels deep");
    EXPECT_EQ(why["million.json"], "The file is larger than 4 MiB");
    EXPECT_EQ(why["values.json"], "The file holds more than 250000 values");
    EXPECT_NE(why["bignumber.json"].find("64-bit"), std::string::npos) << why["bignumber.json"];
    EXPECT_NE(why["nan.json"].find("parse error"), std::string::npos) << why["nan.json"];
    EXPECT_NE(why["inf.json"].find("parse error"), std::string::npos) << why["inf.json"];
    EXPECT_NE(why["utf8.json"].find("UTF-8"), std::string::npos) << why["utf8.json"];
    EXPECT_EQ(why.size(), 12u);
    const auto minmax = std::find_if(templates.begin(), templates.end(), [](const auto& t) { return t.id == "user.minmax"; });
    ASSERT_NE(minmax, templates.end());
    EXPECT_EQ(minmax->resolvedValues({}).at("steps"), 9) << "min above max: min wins";
}

TEST_F(TemplateStoreTest, ReadingOnTheGuiThreadIsFlaggedAndTheBackgroundLoadIsNot) {
    write("one.json", templateText("user.one"));
    {
        ScopedLogCapture capture;
        EXPECT_EQ(store.loadTemplates().size(), 3u);
        ASSERT_EQ(capture.lines("ComfyUI").size(), 1u);
        EXPECT_EQ(capture.lines("ComfyUI")[0].level, LogLevel::warning);
    }
    const auto [templates, lines] = load();
    EXPECT_EQ(templates.size(), 3u);
    EXPECT_TRUE(lines.empty());
}

TEST(TemplateStoreDefaultsTest, TheFolderFollowsXdgDataHome) {
    const QByteArray old = qgetenv("XDG_DATA_HOME");
    qputenv("XDG_DATA_HOME", "/srv/data");
    EXPECT_EQ(WorkflowTemplateStore::defaultUserTemplatesDirectory(), fs::path("/srv/data/Vardel/Templates"));
    if (old.isNull()) qunsetenv("XDG_DATA_HOME");
    else qputenv("XDG_DATA_HOME", old);
}

}  // namespace
}  // namespace vardel
