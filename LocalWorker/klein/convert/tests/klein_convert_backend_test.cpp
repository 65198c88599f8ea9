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

TEST_F(KleinConvertBackend, TheWorkerChecksTheReleaseAgainstThePinsTheRequestCarries) {
  const KleinOfficialRelease written =
      KleinReleaseWriter::write(fullSize(), KleinArchitecture::production(KleinVariant::klein9B), 1, KleinVariant::klein9B, true);
  // The listing the program read from the hub: every required file's size and digest (a sparse
  // weight file has no digest of its own here; the validation does not hash weights).
  nlohmann::json pins = {{"revision", std::string(40, '9')}, {"files", nlohmann::json::object()}};
  for (const auto& f : written.requiredFiles)
    pins["files"][f.path] = {{"size", f.byteCount}, {"sha256", f.sha256.empty() ? std::string(64, '0') : f.sha256}};
  const std::map<std::string, std::string> environment = {{"HOME", root_.string()}, {"TMPDIR", root_.string()}};
  const auto validate = [&](const nlohmann::json& withPins) {
    testing::LumagenProcess worker(environment);
    auto line = request("validate", fullSize(), root_ / "out" / "klein-9b");
    if (!withPins.is_null()) line["pins"] = withPins;
    worker.sendLine(line);
    worker.waitForExit();
    const auto events = worker.eventsOf("c");
    return events.empty() ? nlohmann::json() : events.back();
  };
  EXPECT_EQ(validate(pins)["event"], "validated");

  // The chat template changed after the download, keeping its size: the hub's digest refuses it,
  // where the build alone knows no digest to compare.
  const fs::path chat = fullSize() / "tokenizer/chat_template.jinja";
  std::string text = testing::readFile(chat);
  ASSERT_FALSE(text.empty());
  text.back() = text.back() == 'x' ? 'y' : 'x';
  testing::writeFile(chat, text);
  const auto refused = validate(pins);
  EXPECT_EQ(refused["event"], "error") << refused.dump();
  EXPECT_EQ(refused["code"], "hash_mismatch") << refused.dump();
  EXPECT_NE(refused["message"].get<std::string>().find("tokenizer/chat_template.jinja differs from the official release"),
            std::string::npos)
      << refused.dump();
  EXPECT_EQ(validate(nullptr)["event"], "validated");

  // A weight file of another size than the hub lists is refused by its size.
  pins["files"]["vae/diffusion_pytorch_model.safetensors"]["size"] =
      pins["files"]["vae/diffusion_pytorch_model.safetensors"]["size"].get<int64_t>() + 1;
  pins["files"]["tokenizer/chat_template.jinja"]["sha256"] = KleinHashing::sha256HexOfFile(chat);
  const auto resized = validate(pins);
  EXPECT_EQ(resized["code"], "size_mismatch") << resized.dump();
}

}  // namespace
}  // namespace lumagen

#endif
