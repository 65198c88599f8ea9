/*
 * Checks how a model source manifest, a JSON document that maps file digests to download
 * addresses, is parsed, combined with the hub address and fetched with a cache behind it. The
 * parsing and candidate tests call static functions on data held in memory and need neither disk
 * nor network. The fetch tests publish a document through a local nginx, ask for the manifest of a
 * run, and then compare the result, the cache file and the captured log lines. Expected results
 * are keyed by lower-case digests, because parsing lowers them.
 */
#include "Vardel/modelstore/local_model_sources.h"

#include "Vardel/support/app_logger.h"
#include "modelstore_test_support.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vardel {
namespace {

const std::string digestA(64, 'a');
const std::string digestB = std::string(63, 'b') + "c";

// Goes through text on purpose, so a document built here meets the same parser as bytes from a
// server. Malformed text cannot be built this way, which is why the document-level cases pass raw
// bytes instead.
std::optional<ModelSourceManifest> parse(const nlohmann::json& document)
{
    return LocalModelSources::parseManifest(document.dump());
}

TEST(LocalModelSourcesParse, DocumentLevelRules)
{
    struct Case {
        const char* name;
        std::string bytes;
        bool accepted;
    };
    // A version counts by its numeric value, so 1.0 passes as 1 while 1.5 and the text "1" fail.
    // Unknown keys are ignored, but that does not excuse the last case: it is well-formed JSON
    // with both required keys and is turned down for its depth alone. Code that recursed once per
    // level could run out of stack there.
    const std::vector<Case> cases = {
        {"version 1, no files", R"({"version":1,"files":{}})", true},
        {"version 1.0", R"({"version":1.0,"files":{}})", true},
        {"other top-level keys", R"({"version":1,"files":{},"note":"x"})", true},
        {"version 2", R"({"version":2,"files":{}})", false},
        {"version 1.5", R"({"version":1.5,"files":{}})", false},
        {"version as text", R"({"version":"1","files":{}})", false},
        {"no version", R"({"files":{}})", false},
        {"no files", R"({"version":1})", false},
        {"files as a list", R"({"version":1,"files":[]})", false},
        {"not JSON", "version 1", false},
        {"top level a list", R"([{"version":1,"files":{}}])", false},
        {"empty", "", false},
        {"a member nested a million levels deep",
         R"({"version":1,"files":{},"note":)" + std::string(1'000'000, '[') + std::string(1'000'000, ']') + "}", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto manifest = LocalModelSources::parseManifest(c.bytes);
        EXPECT_EQ(manifest.has_value(), c.accepted);
        // The accepted documents all have an empty "files", so an accepted manifest is present but
        // empty. Callers must keep that apart from no manifest at all.
        if (manifest) {
            EXPECT_TRUE(manifest->empty());
        }
    }
}

TEST(LocalModelSourcesParse, MemberRules)
{
    // Ten usable addresses, m0 to m9, against a limit of eight for a digest: m0 to m7 are expected
    // back, in order.
    std::vector<std::string> ten;
    for (int i = 0; i < 10; ++i) ten.push_back("https://m" + std::to_string(i) + ".example/f");
    // Eight unusable addresses with a good one in ninth place. The limit is applied before the
    // addresses are checked, so the good one is never reached and the digest is dropped rather
    // than kept with an empty list.
    std::vector<std::string> badFirstEight(8, "http://plain.example/f");
    badFirstEight[3] = "not a url";
    badFirstEight.push_back("https://good.example/f");
    // Faults are judged at two levels. A bad digest, a value that is not a list or a list holding
    // a non-string drops the whole entry, even if it also holds a good address. A list made up of
    // strings loses just its bad addresses, as the entry for '4' shows, where one of three
    // remains. No bad entry makes the manifest itself fail.
    nlohmann::json files = {
        {std::string(64, 'A'), {"https://upper.example/f"}},                      // upper case: kept lower
        {std::string(63, 'd'), {"https://short.example/f"}},                      // 63 digits
        {std::string(65, 'e'), {"https://long.example/f"}},                       // 65 digits
        {std::string(63, 'f') + "g", {"https://nonhex.example/f"}},               // not hexadecimal
        {digestB, ten},                                                           // first 8 kept
        {std::string(64, '1'), badFirstEight},                                    // nothing usable in the first 8
        {std::string(64, '2'), {"https://ok.example/f", 3}},                      // not all strings
        {std::string(64, '3'), "https://text.example/f"},                         // not a list
        {std::string(64, '4'), {"http://plain.example/f", "https://tls.example/f", "https:///nohost"}},
        {std::string(64, '5'), nlohmann::json::array()},                          // empty list
    };
    const auto manifest = parse({{"version", 1}, {"files", files}});
    ASSERT_TRUE(manifest.has_value());
    // Three of the ten entries survive. Comparing the whole map also proves that the dropped
    // digests have no key left with an empty list.
    const ModelSourceManifest expected = {
        {digestA, {"https://upper.example/f"}},
        {digestB, std::vector<std::string>(ten.begin(), ten.begin() + 8)},
        {std::string(64, '4'), {"https://tls.example/f"}},
    };
    EXPECT_EQ(*manifest, expected);
}

TEST(LocalModelSourcesParse, AtMost256DigestsAreKept)
{
    nlohmann::json files = nlohmann::json::object();
    for (int i = 0; i < 300; ++i) {
        // Room for 64 digits and the terminating zero. The padding in "%064x" makes each number a
        // valid digest of full length, so 44 of the 300 entries are lost to the limit and none to
        // the digest check.
        char name[65];
        std::snprintf(name, sizeof name, "%064x", i);
        files[name] = {"https://m.example/" + std::to_string(i)};
    }
    // Too many digests shorten the manifest instead of making it unusable. Just the count is
    // checked, not which digests stay.
    const auto manifest = parse({{"version", 1}, {"files", files}});
    ASSERT_TRUE(manifest.has_value());
    EXPECT_EQ(manifest->size(), 256u);
}

TEST(LocalModelSourcesCandidates, MirrorsFirstHubLastDuplicatesOnce)
{
    // The digest is in upper case here and in lower case in the manifest, so the lookup has to
    // ignore case for any mirror to be found.
    const ModelFile file{"transformer/model.safetensors", 10, std::string(64, 'A')};
    const std::string hub = "https://huggingface.co/org/repo/resolve/rev/transformer/model.safetensors";
    // The hub address stands second among the mirrors and the first mirror is repeated at the end.
    // Each address keeps its first place, so four entries become three and the hub is not appended
    // again.
    const ModelSourceManifest manifest = {
        {digestA, {"https://mirror-1.example/a", hub, "https://mirror-2.example/a", "https://mirror-1.example/a"}}};
    struct Case {
        const char* name;
        std::optional<std::string> hubURL;
        std::optional<ModelSourceManifest> manifest;
        std::vector<std::string> expected;
    };
    // An absent hub address stands for an imported model. With no mirrors either, the result is an
    // empty list and not an error. A manifest without the digest gives the same result as no
    // manifest.
    const std::vector<Case> cases = {
        {"mirrors then hub, hub in its mirror place", hub, manifest,
         {"https://mirror-1.example/a", hub, "https://mirror-2.example/a"}},
        {"no manifest: the hub alone", hub, std::nullopt, {hub}},
        {"no entry for the digest", hub, ModelSourceManifest{{digestB, {"https://x.example/b"}}}, {hub}},
        {"imported model without mirrors", std::nullopt, std::nullopt, {}},
        {"imported model with mirrors", std::nullopt, manifest,
         {"https://mirror-1.example/a", hub, "https://mirror-2.example/a"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(LocalModelSources::candidateURLs(file, c.hubURL, c.manifest), c.expected);
    }
}

// Gives each test its own nginx and its own cache path in a temporary folder, so no cached
// manifest carries over from one test to the next.
class LocalModelSourcesFetch : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip in SetUp keeps the test body from running, so the tests can use nginx_ without
        // checking it.
        nginx_ = std::make_unique<test::NginxServer>(folder_.root() / "nginx");
        if (!nginx_->running()) GTEST_SKIP() << "nginx could not be started on the loopback address";
    }
    std::filesystem::path cache() const { return folder_.root() / "LocalModels" / "sources" / "v1.json"; }
    // The local nginx is reached over plain HTTP, which is refused unless this switch is set.
    // Tests of the refusal must therefore build their own object and not use this helper.
    LocalModelSources sources(const std::string& server) const
    {
        LocalModelSources::Configuration config;
        config.allowLoopbackHTTP = true;
        return LocalModelSources(server, cache(), config);
    }
    // Drops the last character of the server's root address, so that a test can append a path
    // beginning with a slash without doubling it.
    std::string base() const
    {
        const auto url = nginx_->url("");
        return url.substr(0, url.size() - 1);
    }
    void publish(const std::string& bytes) const { test::writeFile(nginx_->root() / "models" / "v1.json", bytes); }

    // Members are destroyed in reverse order, so the server goes before the folder it works in.
    // Keep folder_ declared first; SetUp also needs it to place nginx.
    test::TemporaryFolder folder_;
    std::unique_ptr<test::NginxServer> nginx_;
};

TEST_F(LocalModelSourcesFetch, GoodManifestIsParsedAndCachedByteForByte)
{
    // The odd spacing and the final newline would be lost if the manifest were written out again
    // from its parsed form, so the comparison below shows that the received bytes themselves are
    // cached.
    const std::string document = "{ \"version\": 1,\n  \"files\": { \"" + digestA + "\": [\"https://m.example/a\"] } }\n";
    publish(document);
    // The trailing slash must not lead to a double slash in the manifest address.
    const auto s = sources(base() + "/");
    ASSERT_EQ(s.manifestURL(), base() + "/models/v1.json");
    const auto manifest = s.manifestForRun();
    ASSERT_TRUE(manifest.has_value());
    EXPECT_EQ(manifest->at(digestA), std::vector<std::string>{"https://m.example/a"});
    EXPECT_EQ(test::readFile(cache()), document);
    // Only the cache file is left in its folder: the temporary name was renamed over it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(cache().parent_path()), {}), 1);
}

TEST_F(LocalModelSourcesFetch, EmptyManifestIsCachedToo)
{
    publish(R"({"version":1,"files":{}})");
    const auto manifest = sources(base()).manifestForRun();
    ASSERT_TRUE(manifest.has_value());
    EXPECT_TRUE(manifest->empty());
    EXPECT_EQ(test::readFile(cache()), R"({"version":1,"files":{}})");
}

TEST_F(LocalModelSourcesFetch, UnusableOrUnavailableManifestFallsBackToTheCache)
{
    // The cache names digestB and none of the served documents does, so finding it in the result
    // proves that the cache was used.
    const std::string cached = "{\"version\":1,\"files\":{\"" + digestB + "\":[\"https://cached.example/b\"]}}";
    // The text around the padding is 33 bytes long, 31 before and 2 after. With limit - 32 bytes
    // of padding the document is limit + 1 bytes, the smallest size that must be refused. It would
    // parse if it were read.
    const std::string oversized = "{\"version\":1,\"files\":{},\"pad\":\"" +
                                  std::string(LocalModelSources::manifestByteLimit - 32, 'x') + "\"}";
    ASSERT_EQ(oversized.size(), static_cast<std::size_t>(LocalModelSources::manifestByteLimit + 1));
    struct Case {
        const char* name;
        std::optional<std::string> served;  // none: nothing at the path (404)
        bool serverDown;
        LogLevel level;
        std::string logged;
    };
    // The level tells the cases apart: a missing or unusable document is logged as an error, while
    // a failed connection or an oversized answer is logged as information.
    const std::vector<Case> cases = {
        {"version 2", R"({"version":2,"files":{}})", false, LogLevel::error,
         "Model source manifest unusable; using cached or bundled sources"},
        {"version as text", R"({"version":"1","files":{}})", false, LogLevel::error,
         "Model source manifest unusable; using cached or bundled sources"},
        {"not found", std::nullopt, false, LogLevel::error,
         "Model source manifest unusable; using cached or bundled sources"},
        {"one byte over 1 MiB", oversized, false, LogLevel::info, "Model source manifest unavailable ("},
        {"server down", std::nullopt, true, LogLevel::info, "Model source manifest unavailable ("},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both files are reset for each case. Removing the published document also makes the "not
        // found" case real, and it is no error when there was nothing to remove.
        test::writeFile(cache(), cached);
        std::filesystem::remove(nginx_->root() / "models" / "v1.json");
        if (c.served) publish(*c.served);
        // A free port has no listener, so the connection fails although nginx keeps running for
        // the other cases.
        const std::string server = c.serverDown ? "http://127.0.0.1:" + std::to_string(test::freeLoopbackPort()) : base();
        ScopedLogCapture capture;
        const auto manifest = sources(server).manifestForRun();
        ASSERT_TRUE(manifest.has_value());
        EXPECT_EQ(manifest->at(digestB), std::vector<std::string>{"https://cached.example/b"});
        // A refused document must not overwrite the last good cache, or the next run would have
        // nothing to fall back to.
        EXPECT_EQ(test::readFile(cache()), cached);
        const auto lines = capture.lines("Generation");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, c.level);
        // Matches the beginning of the message only, since the text inside the brackets depends on
        // the failure.
        EXPECT_EQ(lines[0].message.rfind(c.logged, 0), 0u) << lines[0].message;
    }
}

TEST_F(LocalModelSourcesFetch, WithoutCacheOrServerTheHubIsUsedAlone)
{
    // The server has nothing and no cache exists: no manifest.
    EXPECT_FALSE(sources(base()).manifestForRun().has_value());
    // No asset server: nothing is fetched and a cache from an earlier server is not used.
    test::writeFile(cache(), "{\"version\":1,\"files\":{\"" + digestB + "\":[\"https://old.example/b\"]}}");
    const auto none = sources("");
    EXPECT_FALSE(none.manifestURL().has_value());
    EXPECT_FALSE(none.manifestForRun().has_value());
}

TEST_F(LocalModelSourcesFetch, OnlyHTTPSIsFetchedWithoutTheTestSwitch)
{
    // A valid manifest is on offer, so the scheme of the address is the one thing that can stop
    // the fetch.
    publish(R"({"version":1,"files":{}})");
    // Uses the default configuration, in which plain HTTP is refused even for the loopback
    // address.
    LocalModelSources strict(base(), cache());
    ScopedLogCapture capture;
    EXPECT_FALSE(strict.fetchManifest(base() + "/models/v1.json").has_value());
    EXPECT_FALSE(std::filesystem::exists(cache()));
    ASSERT_EQ(capture.lines("Generation").size(), 1u);
    EXPECT_EQ(capture.lines("Generation")[0].message,
              "Model source manifest unavailable (only https addresses are fetched); using cached or bundled sources");
}

}  // namespace
}  // namespace vardel
