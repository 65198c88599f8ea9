// The worker's real conversion backend over the converter: in process on a full-size sparse release
// (real headers, data left a hole), and through the lumagen binary.

#include <gtest/gtest.h>

#if LUMAGEN_WITH_CONVERT_BACKEND

#include "LocalWorker/klein/convert/klein_source_snapshot.h"
#include "LocalWorker/klein/convert/klein_tokenizer_rewrite.h"
#include "LocalWorker/klein/convert/tests/klein_convert_fixture.h"
#include "LocalWorker/worker/convert_backend.h"
#include "LocalWorker/worker/tests/lumagen_process.h"

namespace fs = std::filesystem;

namespace lumagen {
namespace {

class KleinConvertBackend : public KleinConversionFixture {
public:
  fs::path fullSize() const { return root_ / "klein-9b-release"; }
  // The released klein 9B's layout; its sizes and digests are whatever was written.
  void writeFullSize() const {
    KleinReleaseWriter::write(fullSize(), KleinArchitecture::production(KleinVariant::klein9B), 1, KleinVariant::klein9B, true);
  }
  nlohmann::json request(const std::string& mode, const fs::path& from, const fs::path& to) const {
    return {{"type", "convert"}, {"version", 2}, {"jobID", "c"}, {"family", "flux2-klein-9b"},
            {"sourceDirectory", from.string()}, {"destinationDirectory", to.string()}, {"mode", mode}};
  }
};

TEST_F(KleinConvertBackend, InspectsAReleasedLayoutAndPredictsItsOutput) {
  writeFullSize();
  const auto backend = makeKleinConvertBackend();
  const auto [family, bytes] = backend->inspect(fullSize(), [] { return false; });
  EXPECT_EQ(family, "flux2-klein-9b");
  int64_t weights = 0, expected = 0;
  for (const auto& f : KleinOfficialRelease::klein9B().weightFiles())
    weights += static_cast<int64_t>(fs::file_size(fullSize() / f.path));
  EXPECT_EQ(bytes, weights);
  const auto layouts = KleinConverter::makeComponentLayouts(
      KleinComponentPlan::plans(KleinArchitecture::production(KleinVariant::klein9B)), KleinVariant::klein9B);
  for (const auto& l : layouts) {
    expected += static_cast<int64_t>(l.index.size());
    for (const auto& s : l.shards) expected += s.fileByteCount;
  }
  expected += static_cast<int64_t>(fs::file_size(fullSize() / "tokenizer/tokenizer.json")) - 4 +
              static_cast<int64_t>(fs::file_size(fullSize() / "tokenizer/chat_template.jinja")) + 376;
  EXPECT_EQ(backend->requiredBytes("flux2-klein-9b"), expected);

  const std::vector<std::pair<std::string, std::string>> refused = {
      {"flux2-klein-4b", "unsupported FLUX.2 Klein variant: FLUX.2 Klein 4B: no conversion pins"},
      {"sd15", "unsupported FLUX.2 Klein variant: sd15"}};
  for (const auto& [name, text] : refused) {
    try {
      backend->requiredBytes(name);
      ADD_FAILURE() << name;
    } catch (const KleinConversionError& e) {
      EXPECT_EQ(std::string(e.what()), text);
    }
  }
}

TEST_F(KleinConvertBackend, TheWorkerValidatesWithTheConverterAndRefusesOtherReleases) {
  writeFullSize();
  const std::map<std::string, std::string> environment = {{"HOME", root_.string()}, {"TMPDIR", root_.string()}};
  {
    testing::LumagenProcess worker(environment);
    worker.sendLine(request("validate", fullSize(), root_ / "out" / "klein-9b"));
    EXPECT_EQ(worker.waitForExit(), 0);
    const auto events = worker.eventsOf("c");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["event"], "validated");
    EXPECT_EQ(events[0]["variant"], "flux2-klein-9b");
    const auto backend = makeKleinConvertBackend();
    backend->inspect(fullSize(), [] { return false; });
    EXPECT_EQ(events[0]["requiredBytes"].get<int64_t>(), backend->requiredBytes("flux2-klein-9b"));
  }
  {
    // The tiny release is no official one: the built-in pins refuse it.
    testing::LumagenProcess worker(environment);
    worker.sendLine(request("convert", source(), output()));
    EXPECT_EQ(worker.waitForExit(), 1);
    const auto events = worker.eventsOf("c");
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["event"], "error");
    EXPECT_EQ(events.back()["code"], "unsupported_variant");
    EXPECT_EQ(events.back()["message"],
              "unsupported FLUX.2 Klein variant: a transformer with 2 double and 3 single blocks, 2 heads and joint attention width 192");
    EXPECT_FALSE(fs::exists(output()));
  }
}

}  // namespace
}  // namespace lumagen

#endif
