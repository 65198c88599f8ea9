#include "diagnostics/faultline/crash_scrub.h"

#include <gtest/gtest.h>

#include <chrono>

namespace vardel {
namespace {

using CrashScrub::redact;

const std::vector<std::string> macPaths = {"/Users/someone", "/Users/someone/Library/Containers/x/Data"};
const std::vector<std::string> linuxPaths = {"/home/ann"};

struct RedactCase {
    std::string input;
    std::string output;
};

void expectAll(const std::vector<RedactCase>& cases, const std::vector<std::string>& paths) {
    for (const auto& c : cases) EXPECT_EQ(redact(c.input, paths), c.output) << c.input;
}

TEST(CrashRedact, HomesAndTheFoldersBelowThem) {
    expectAll({
        // The longer known path goes first; of the path below the home only its last component stays.
        {"open /Users/someone/Library/Containers/x/Data/tmp/y.png failed", "open ~/y.png failed"},
        {"/Users/other/Pictures/a.png", "~/a.png"},
        {"/home/builder/x", "~/x"},
        {"/Users/someone", "~"},
        {"at /Users/someone/", "at ~/"},
    }, macPaths);
    expectAll({
        {"/home/ann/Projects/ClientX/shoot 1.png", "~/shoot 1.png"},
        {"/home/ann/Projects/ClientX/shoot.png", "~/shoot.png"},
        {"cannot read /home/bob/Work/secret/a.jpg: gone", "cannot read ~/a.jpg: gone"},
        {"/media/ann/USB Drive/x.png", "~/USB Drive/x.png"},
        {"/media/ann/Backup/2024/clients/x.png", "~/x.png"},
        {"/run/media/ann/Backup/clients/x.png", "~/x.png"},
        {"~/Projects/ClientX/render.png", "~/render.png"},
        {"\"/home/ann/a/b.png\"", "\"~/b.png\""},
        // A known path is a folder: it is not a part of a longer name.
        {"/home/anna/x/y.png", "~/y.png"},
        {"/usr/lib/x86_64-linux-gnu/libQt6Core.so.6", "/usr/lib/x86_64-linux-gnu/libQt6Core.so.6"},
        {"/lib/x86_64-linux-gnu/libc.so.6", "/lib/x86_64-linux-gnu/libc.so.6"},
        {"/usr/lib/x86_64-linux-gnu/libvips-cpp.so.42.14.1", "/usr/lib/x86_64-linux-gnu/libvips-cpp.so.42.14.1"},
    }, linuxPaths);
}

TEST(CrashRedact, UrlsAddressesAndHosts) {
    expectAll({
        {"fetch https://example.com/a?b=c failed", "fetch <url> failed"},
        {"(see http://x.org/y) and", "(see <url>) and"},
        {"[ws://10.0.0.1:8188/ws]", "[<url>]"},
        {"'file:///home/ann/a.png'", "'<url>'"},
        {"/var/tmp/a.png", "/var/tmp/a.png"},
        {"connect 192.0.2.10:8188 refused", "connect <host> refused"},
        {"[2001:db8::1]:8188", "<host>"},
        {"2001:db8:0:0:0:0:0:1", "<host>"},
        {"version 1.2.3.4", "version <host>"},
        {"mybox:8188", "<host>"},
        {"mybox:81", "mybox:81"},
        {"mybox:818", "mybox:818"},
        {"ImageLoader.json:1234", "ImageLoader.json:1234"},
        {"x.png:12", "x.png:12"},
        {"libfoo.dylib", "libfoo.dylib"},
        {"a.png", "a.png"},
        {"Bundle.main", "Bundle.main"},
        {"Model.Config:8080", "<host>"},
        {"Studio.Box.local", "<host>"},
        {"Studio.lan", "<host>"},
        {"Studio.home", "<host>"},
        {"Studio.internal", "<host>"},
        {"notes.docx", "<host>"},
        {"Foo-Bar.Baz", "<host>"},
        {"a.b", "a.b"},
        {"comfy.example.org", "<host>"},
        {"render.cpp:42", "render.cpp:42"},
        {"thumbnail_store.cpp", "thumbnail_store.cpp"},
    }, {});
}

TEST(CrashRedact, AccessTokens) {
    expectAll({
        {"token hf_AbCdEfGhIjKlMnOpQrStUv rejected", "token <token> rejected"},
        {"Authorization: Bearer eyJhbGciOi.JIUzI1NiJ9.x-y_z", "Authorization: Bearer <token>"},
        {"bearer abcdef123456", "bearer <token>"},
        {"key sk-proj-ABCDEFGHIJKLMNOPQRSTU", "key <token>"},
        {"ghp_ABCDEFGHIJKLMNOPQRSTUVWX", "<token>"},
        {"hf_", "hf_"},
    }, {});
}

TEST(CrashRedact, InvalidUtf8IsReplacedAndHugeTextsEndQuickly) {
    const std::string bad = "open /home/zo\xFF" "e/a/b.png";
    const std::string out = redact(bad, {});
    EXPECT_EQ(out, "open ~/b.png");
    EXPECT_EQ(redact("caf\xC3 ok", {}), "caf\xEF\xBF\xBD ok");
    EXPECT_EQ(redact("\xED\xA0\x80", {}), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");

    // Ten megabytes of text that every pattern starts to match: the result is bounded and ends.
    std::string huge;
    while (huge.size() < 10 * 1024 * 1024) huge += "Ab0.Cd-9/x:1 hf_ 1.2.";
    const std::string redacted = redact(huge, {"/x"});
    EXPECT_LE(redacted.size(), CrashScrub::maxRedactedBytes);
    EXPECT_FALSE(redacted.empty());
    std::string lonely(10 * 1024 * 1024, 'a');
    EXPECT_EQ(redact(lonely, {}), std::string(CrashScrub::maxRedactedBytes, 'a'));
}

TEST(CrashLooksLikeCodeSymbol, Table) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"Bundle.main", true}, {"a.png", true},     {"libc.so", true},   {"notes.docx", false},
        {"main", false},       {"", false},         {"...", false},      {"Studio.local", false},
        {"Foo-Bar.Baz", false}, {"Foo_Bar.Baz", true}, {"foo.Bar", false}, {"A.B.C", true},
        {"x.CPP", true},
    };
    for (const auto& [text, code] : cases) EXPECT_EQ(CrashScrub::looksLikeCodeSymbol(text), code) << text;
}

CrashEvent fullEvent() {
    CrashEvent e;
    e.eventID = "0123";
    e.user = std::map<std::string, std::string>{{"id", "ann"}};
    e.serverName = "anns-laptop";
    e.request = nlohmann::json{{"url", "http://x"}};
    e.extra = nlohmann::json{{"k", "v"}};
    e.distribution = "7";
    e.message = CrashMessage{"open /home/ann/p/q.png", "open %s", {"/home/ann/p/q.png"}};
    CrashException x;
    x.type = "SIGSEGV";
    x.value = "at comfy.example.org";
    x.mechanism = CrashMechanism{"signalhandler", false, "see /home/ann/a/b.png", std::map<std::string, std::string>{{"k", "v"}}};
    x.stacktrace = CrashStackTrace{{CrashStackFrame{"f", "/home/ann/src/a.cpp", "/home/ann/bin/vardel", 0x10,
                                                    std::map<std::string, std::string>{{"secret", "1"}}}}};
    e.exceptions.push_back(x);
    e.breadcrumbs = std::vector<CrashBreadcrumb>{
        {"app", "info", "saved /home/ann/x/y.png", std::map<std::string, std::string>{{"k", "v"}}},
        {"App", "info", "kept?", std::nullopt},
        {"http", "info", "GET https://x", std::nullopt}};
    e.threads.push_back(CrashThread{1, true, CrashStackTrace{{CrashStackFrame{"g", "/home/ann/g.cpp", "/home/ann/lib/libx.so", 0x20, std::map<std::string, std::string>{{"v", "1"}}}}}});
    e.contexts["os"] = {{"name", "Linux"}, {"kernel", "6.1 on anns.example.org"}};
    e.contexts["device"] = {{"arch", "x86_64"}, {"memory", 16}};
    e.contexts["app"] = {{"device_app_hash", "abc"}, {"app_name", "Vardel"}, {"nested", {{"p", "/home/ann/x"}}}};
    e.contexts["culture"] = {{"locale", "de_DE"}};
    e.contexts["gpu"] = {{"name", "x"}};
    e.debugImages.push_back(CrashDebugImage{"elf", "/home/ann/bin/vardel", "abcd", 0x1000});
    e.tags = {{"category", "project_save"}, {"distribution", "direct"}, {"hostname", "anns"}};
    e.fingerprint = {"{{ default }}", "/home/ann/p/x.png"};
    e.transaction = "load https://x/y";
    return e;
}

TEST(CrashScrubEvent, RemovesIdentifyingFieldsFiltersAndRedacts) {
    const CrashEvent s = CrashScrub::scrub(fullEvent(), {"/home/ann"});
    EXPECT_FALSE(s.user);
    EXPECT_FALSE(s.serverName);
    EXPECT_FALSE(s.request);
    EXPECT_FALSE(s.extra);
    EXPECT_FALSE(s.distribution);
    ASSERT_TRUE(s.message);
    EXPECT_EQ(s.message->formatted, "open ~/q.png");
    EXPECT_FALSE(s.message->templateText);
    EXPECT_TRUE(s.message->parameters.empty());
    ASSERT_EQ(s.exceptions.size(), 1u);
    EXPECT_EQ(s.exceptions[0].value, "at <host>");
    EXPECT_FALSE(s.exceptions[0].mechanism->data);
    EXPECT_EQ(s.exceptions[0].mechanism->description, "see ~/b.png");
    const auto& frame = s.exceptions[0].stacktrace->frames[0];
    EXPECT_EQ(frame.fileName, "~/a.cpp");
    EXPECT_EQ(frame.package, "~/vardel");
    EXPECT_FALSE(frame.variables);
    EXPECT_EQ(frame.function, "f");
    const auto& threadFrame = s.threads[0].stacktrace->frames[0];
    EXPECT_EQ(threadFrame.fileName, "~/g.cpp");
    EXPECT_EQ(threadFrame.package, "~/libx.so");
    EXPECT_FALSE(threadFrame.variables);
    ASSERT_TRUE(s.breadcrumbs);
    ASSERT_EQ(s.breadcrumbs->size(), 1u);
    EXPECT_EQ((*s.breadcrumbs)[0].message, "saved ~/y.png");
    EXPECT_FALSE((*s.breadcrumbs)[0].data);
    ASSERT_EQ(s.contexts.size(), 3u);
    EXPECT_EQ(s.contexts.count("culture"), 0u);
    EXPECT_EQ(s.contexts.at("os").at("kernel"), "6.1 on <host>");
    EXPECT_EQ(s.contexts.at("device").at("memory"), 16);
    EXPECT_FALSE(s.contexts.at("app").contains("device_app_hash"));
    EXPECT_EQ(s.contexts.at("app").at("app_name"), "Vardel");
    // Nested maps are not descended.
    EXPECT_EQ(s.contexts.at("app").at("nested").at("p"), "/home/ann/x");
    EXPECT_EQ(s.debugImages[0].codeFile, "~/vardel");
    EXPECT_EQ(s.tags, (std::map<std::string, std::string>{{"category", "project_save"}, {"distribution", "direct"}}));
    EXPECT_EQ(s.fingerprint, (std::vector<std::string>{"{{ default }}", "~/x.png"}));
    EXPECT_EQ(s.transaction, "load <url>");
}

TEST(CrashScrubEvent, AnEventWithoutBreadcrumbsKeepsNone) {
    CrashEvent e;
    const CrashEvent s = CrashScrub::scrub(e, {});
    ASSERT_TRUE(s.breadcrumbs);
    EXPECT_TRUE(s.breadcrumbs->empty());
    EXPECT_FALSE(s.message);
}

TEST(CrashScrubBreadcrumb, KeepsOnlyTheAppCategoryExactly) {
    for (const char* category : {"App", "APP", "http", "", "app "})
        EXPECT_FALSE(CrashScrub::scrub(CrashBreadcrumb{category, "info", "m", std::nullopt}, {})) << category;
    const auto kept = CrashScrub::scrub(
        CrashBreadcrumb{"app", "info", "open /home/ann/x/y.png", std::map<std::string, std::string>{{"a", "b"}}},
        {"/home/ann"});
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->message, "open ~/y.png");
    EXPECT_FALSE(kept->data);
    const auto silent = CrashScrub::scrub(CrashBreadcrumb{"app", "info", std::nullopt, std::nullopt}, {});
    ASSERT_TRUE(silent);
    EXPECT_FALSE(silent->message);
}

}  // namespace
}  // namespace vardel
