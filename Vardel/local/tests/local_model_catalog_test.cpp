// The model catalogue: aspect ratios and size texts, the imported-model record with its legacy
// date key, the content digest, blob files, the importable family, and the pin table shipped with
// the program, replaced by a test's, and refused when malformed; a development build's table read
// from a file, used only when it is whole.

#include "Vardel/local/local_model_catalog.h"
#include "Vardel/support/testing/fifo_guard.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace vardel {
namespace {

using AR = ImageSize::AspectRatio;

TEST(LocalModelCatalog, NearestRatiosLabelsAndSizeTexts) {
    // A zero width or height falls back to square here, whereas closestAspectRatio below returns
    // nothing for it.
    const std::vector<std::tuple<int, int, AR>> nearest = {
        {1024, 1024, AR::square},      {864, 1152, AR::portrait},      {832, 1248, AR::portrait2x3},
        {720, 1280, AR::portrait9x16}, {1152, 864, AR::landscape},     {1248, 832, AR::landscape3x2},
        {1280, 720, AR::landscape16x9}, {0, 100, AR::square},          {100, 0, AR::square}};
    for (const auto& [w, h, ratio] : nearest) EXPECT_EQ(nearestAspectRatio(w, h), ratio) << w << "x" << h;

    EXPECT_EQ((ImageSize{1024, 1024}.aspectLabel()), "1024 \xC3\x97 1024 (1:1)");
    EXPECT_EQ((ImageSize{832, 1248}.aspectLabel()), "832 \xC3\x97 1248 (2:3)");

    // The literals are split after \x97 because a hex escape takes in all the hex digits that
    // follow, so the digits of 1024 would become part of it. The separator is the multiplication
    // sign without spaces, and a doubled one counts as one. A missing side or a third number is
    // refused. Signs are accepted, so -16 comes through and parsing does not vouch for a usable
    // size.
    const std::vector<std::pair<std::string, std::optional<ImageSize>>> texts = {
        {"1024\xC3\x97" "1024", ImageSize{1024, 1024}},
        {"1024\xC3\x97\xC3\x97" "1024", ImageSize{1024, 1024}},
        {"1024 \xC3\x97 1024", std::nullopt},
        {"1024x1024", std::nullopt},
        {"\xC3\x97" "1024", std::nullopt},
        {"1024\xC3\x97", std::nullopt},
        {"1\xC3\x97" "2\xC3\x97" "3", std::nullopt},
        {"+16\xC3\x97-16", ImageSize{16, -16}},
    };
    for (const auto& [text, size] : texts) EXPECT_EQ(ImageSize::parsing(text), size) << text;

    const std::vector<AR> all(std::begin(allAspectRatios), std::end(allAspectRatios));
    EXPECT_EQ(closestAspectRatio(1000, 1030, all), AR::square);
    // The answer comes from the candidates passed in: a square size gets portrait when square is
    // not offered.
    EXPECT_EQ(closestAspectRatio(1000, 1000, {AR::portrait, AR::landscape}), AR::portrait);
    EXPECT_EQ(closestAspectRatio(0, 100, all), std::nullopt);
}

TEST(LocalModelCatalog, ImportedRecordsReadTheOlderDateKeyAndWriteTheNewOne) {
    // The record carries its date under acknowledgedAt alone, the key that toJSON no longer
    // writes.
    const QByteArray legacy = R"({"files":[{"path":"a","size":1,"sha256":"00"}],"contentDigest":"d",)"
                              R"("libraryRevision":"r","acknowledgedAt":"2025-03-01T10:00:00Z"})";
    auto info = ImportedModelInfo::fromJSON(legacy);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->importedAt, QDateTime::fromString("2025-03-01T10:00:00Z", Qt::ISODate));
    const QByteArray written = info->toJSON();
    EXPECT_TRUE(written.contains("\"importedAt\":\"2025-03-01T10:00:00Z\""));
    EXPECT_FALSE(written.contains("acknowledgedAt"));
    // The members come out in a fixed order, files first and then contentDigest, not sorted by
    // name.
    EXPECT_TRUE(written.startsWith("{\"files\":[{\"path\":\"a\",\"size\":1,\"sha256\":\"00\"}],\"contentDigest\""));
    EXPECT_EQ(ImportedModelInfo::fromJSON(written), info);

    // A null importedAt counts as absent, so the record can still be read through the older key.
    // With neither key holding a date, as in the next case, there is no record.
    QByteArray nullDate = legacy;
    nullDate.replace("\"acknowledgedAt\"", "\"importedAt\":null,\"acknowledgedAt\"");
    EXPECT_TRUE(ImportedModelInfo::fromJSON(nullDate));
    QByteArray neither = legacy;
    neither.replace("\"acknowledgedAt\":\"2025-03-01T10:00:00Z\"", "\"other\":1");
    EXPECT_FALSE(ImportedModelInfo::fromJSON(neither));
    // A record with a member nested a million levels deep is no record.
    QByteArray deep = legacy;
    // The brackets balance and the other members stay valid, so the depth alone causes the
    // refusal.
    deep.replace("\"libraryRevision\"", QByteArray::fromStdString("\"x\":" + std::string(1'000'000, '[') + std::string(1'000'000, ']') + ",\"libraryRevision\""));
    EXPECT_FALSE(ImportedModelInfo::fromJSON(deep));
}

TEST(LocalModelCatalog, TheContentDigestFollowsPathsAndDigestsButNotOrderOrSizes) {
    // The files are listed against path order on purpose. The digest is taken over one line for
    // each file, path and then digest, sorted first, which is why swapping them changes nothing
    // while another path or file digest does. The fixed value at the end pins that line format: a
    // new separator or sort order would no longer match a contentDigest already stored in a
    // record.
    const std::vector<LocalModelFile> files = {{"b/x", 10, "bb"}, {"a/y", 20, "aa"}};
    const std::string digest = ImportedModelInfo::contentDigestOf(files);
    EXPECT_EQ(digest.size(), 64u);
    EXPECT_EQ(ImportedModelInfo::contentDigestOf({files[1], files[0]}), digest);
    EXPECT_EQ(ImportedModelInfo::contentDigestOf({{"b/x", 999, "bb"}, {"a/y", 1, "aa"}}), digest);
    EXPECT_NE(ImportedModelInfo::contentDigestOf({{"b/z", 10, "bb"}, {"a/y", 20, "aa"}}), digest);
    EXPECT_NE(ImportedModelInfo::contentDigestOf({{"b/x", 10, "bc"}, {"a/y", 20, "aa"}}), digest);
    // sha256("a/y aa\nb/x bb\n")
    EXPECT_EQ(digest, "9520b996692ec228507b7c50c71d38bf7c8f4920c3374e8d7cf51d9927b3128a");
}

TEST(LocalModelCatalog, BuiltInsFollowTheShippedPinTableUntilATestReplacesIt) {
    // The current table is shared by the whole process, so the test first goes back to the shipped
    // one, whatever ran before it. A null pointer stands for the shipped table.
    LocalModelPinTable::replaceCurrent(nullptr);
    const auto& catalog = LocalModelDescriptor::catalog();
    ASSERT_EQ(catalog.size(), 3u);
    // The order matters as well as the ids: other tests here pick models by index, such as
    // catalog()[1] for z-image-turbo-q4.
    EXPECT_EQ(catalog[0].id, "flux2-klein-4b-q4");
    EXPECT_EQ(catalog[1].id, "z-image-turbo-q4");
    EXPECT_EQ(catalog[2].id, "z-image-base-q4");
    for (const auto& model : catalog) {
        EXPECT_FALSE(model.isImported());
        EXPECT_EQ(model.controls.sizes.size(), 17u);
        EXPECT_EQ(model.license.name, "Apache-2.0");
        // Not every pin ships: the rest is read from the hub, so the model downloads by its repository.
        EXPECT_FALSE(model.hasShippedPins()) << model.id;
        EXPECT_TRUE(model.isDownloadable()) << model.downloadRefusal();
        // The slash shows an owner/name repository, which a model without shipped pins needs for
        // its download.
        EXPECT_NE(model.catalogOrigin()->source.repository.find('/'), std::string::npos) << model.id;
    }
    EXPECT_TRUE(catalog[2].controls.guidance);
    EXPECT_EQ(catalog[2].controls.minimumSteps, 28);

    // A complete table makes a model downloadable, with its hub address.
    std::string files;
    // Every catalogue path gets the same size of 5 and the same digest of 64 capital A, so the
    // checks below can show lower-casing, the sum over paths and the sharing of blobs. The first
    // entry has no comma before it.
    for (const auto& path : catalogFilePaths()) {
        if (!files.empty()) files += ",";
        files += "\"" + path + "\":{\"size\":5,\"sha256\":\"" + std::string(64, 'A') + "\"}";
    }
    // Two files share a digest: one blob for both.
    const QByteArray table = QByteArray::fromStdString(
        R"({"hubBaseURL":"https://hub.example/","models":{"z-image-turbo-q4":{"repository":"org/name",)"
        R"("revision":")" + std::string(40, 'a') + R"(","files":{)" + files + "}}}}");
    // The table takes effect for the catalogue at once, so catalog() is asked again below.
    LocalModelPinTable::replaceCurrent(std::make_shared<LocalModelPinTable>(LocalModelPinTable::parse(table)));
    const auto& replaced = LocalModelDescriptor::catalog();
    // A replacement table stands alone: nothing is filled in from the shipped one for a model it
    // does not name. A development table behaves differently and keeps the shipped entries of the
    // others.
    EXPECT_FALSE(replaced[0].isDownloadable()) << "a table without the model names no repository for it";
    EXPECT_NE(replaced[0].downloadRefusal().find("names no repository"), std::string::npos);
    ASSERT_TRUE(replaced[1].hasShippedPins());
    ASSERT_TRUE(replaced[1].isDownloadable()) << replaced[1].downloadRefusal();
    const auto* origin = replaced[1].catalogOrigin();
    EXPECT_EQ(origin->files[0].sha256, std::string(64, 'a')) << "digests are kept in lower case";
    // The base address ends in a slash and the result still has a single one before org. The path
    // after the revision is the catalogue path, so index 4 has to stay tokenizer/tokenizer.json.
    EXPECT_EQ(origin->source.downloadURL(origin->files[4]),
              "https://hub.example/org/name/resolve/" + std::string(40, 'a') + "/tokenizer/tokenizer.json");
    // The total counts paths: eleven files of 5 bytes give 55. The equal digests make them a
    // single blob, so blobFiles has one entry.
    EXPECT_EQ(replaced[1].totalBytes(), 55);
    EXPECT_EQ(replaced[1].blobFiles().size(), 1u);
    // Later tests in this process expect the shipped table again.
    LocalModelPinTable::replaceCurrent(nullptr);
}

TEST(LocalModelCatalog, AMalformedPinTableIsRefusedWithAClearText) {
    // Each pair holds a table and a fragment of the message it must give, so the wording around
    // the fragment may change.
    const std::vector<std::pair<QByteArray, std::string>> bad = {
        {"[]", "not a JSON object"},
        {R"({"models":{"m":{}}})", "no repository"},
        {R"({"models":{"m":{"repository":"a/b","revision":"ABC"}}})", "40 lower-case hex digits"},
        {R"({"hubBaseURL":"http://plain/","models":{}})", "https address"},
        {R"({"models":{"m":{"repository":"a/b","files":{"vae/0.safetensors":{"size":"1"}}}}})", "needs a size"},
        {QByteArray::fromStdString(R"({"models":{},"note":)" + std::string(1'000'000, '[') +
                                   std::string(1'000'000, ']') + "}"),
         "The model pin table nests its values more than 64 levels deep"},
    };
    for (const auto& [json, text] : bad) {
        try {
            LocalModelPinTable::parse(json);
            // This line is reached when parse did not throw. The failure does not end the test, so
            // the remaining tables are still tried.
            ADD_FAILURE() << json.toStdString();
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what();
        }
    }
}

// The pins of one catalogue model in a development table, every file pinned unless left out.
std::string developmentModel(const std::string& id, const std::string& leftOut = {}, const std::string& extra = {}) {
    // The size of a file is the length of its path, which is never zero and tells the files apart.
    // A path equal to leftOut is skipped, which makes a partial table, and extra is a finished
    // JSON member added after the others.
    std::string files;
    for (const auto& path : catalogFilePaths()) {
        if (path == leftOut) continue;
        if (!files.empty()) files += ",";
        files += "\"" + path + "\":{\"size\":" + std::to_string(path.size()) + ",\"sha256\":\"" + std::string(64, 'c') + "\"}";
    }
    if (!extra.empty()) files += "," + extra;
    return "\"" + id + "\":{\"repository\":\"dev/" + id + "\",\"revision\":\"" + std::string(40, 'b') + "\",\"files\":{" +
           files + "}}";
}

// Gives each test the shipped table and a folder of its own, and puts both back afterwards. The
// table is process-wide, so a development table left in place would reach the tests that follow.
class DevelopmentPinTable : public ::testing::Test {
protected:
    void SetUp() override {
        LocalModelPinTable::replaceCurrent(nullptr);
        // The process id keeps test processes that run at the same time out of each other's
        // folder.
        folder_ = std::filesystem::temp_directory_path() / ("vardel-pins-" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder_);
    }
    void TearDown() override {
        LocalModelPinTable::replaceCurrent(nullptr);
        std::filesystem::remove_all(folder_);
    }
    std::filesystem::path write(const std::string& name, const std::string& text) {
        // The unnamed stream closes at the end of this statement, so the text is in the file
        // before the path is returned. Writing a name again replaces the old content, which the
        // loop over refused tables relies on.
        std::ofstream(folder_ / name, std::ios::binary) << text;
        return folder_ / name;
    }
    std::filesystem::path folder_;
};

TEST_F(DevelopmentPinTable, AWholeTableReplacesOnlyTheModelsItNames) {
    const auto certificate = write("loopback.pem", "certificates");
    // The certificate has to exist and be named by an absolute path, or the table is refused, as
    // the next test shows.
    const auto file = write("pins.json", "{\"version\":1,\"loopbackCertificate\":\"" + certificate.string() +
                                             "\",\"models\":{" + developmentModel("z-image-turbo-q4") + "}}");
    // An empty text means the table was accepted; otherwise the text is the reason for the
    // refusal.
    ASSERT_EQ(LocalModelPinTable::useDevelopmentTable(file), "");
    const auto table = LocalModelPinTable::current();
    EXPECT_EQ(table->loopbackCertificate, certificate);
    EXPECT_EQ(table->hubBaseURL, LocalModelPinTable::shipped().hubBaseURL) << "no hub address given: the shipped one";
    const auto& catalog = LocalModelDescriptor::catalog();
    ASSERT_TRUE(catalog[1].hasShippedPins());
    EXPECT_EQ(catalog[1].catalogOrigin()->source.repository, "dev/z-image-turbo-q4");
    EXPECT_EQ(catalog[1].catalogOrigin()->files.size(), catalogFilePaths().size());
    // The shipped terms stay; the models the table does not name keep their shipped pins.
    EXPECT_EQ(catalog[1].license.termsURL, "https://huggingface.co/Tongyi-MAI/Z-Image-Turbo");
    // Of the three models only catalog()[1] is named in the table, so the other two still have no
    // complete pins and keep their shipped source.
    EXPECT_FALSE(catalog[0].hasShippedPins());
    EXPECT_EQ(catalog[0].catalogOrigin()->source, LocalModelPinTable::shipped().entry("flux2-klein-4b-q4")->source);
    EXPECT_FALSE(catalog[2].hasShippedPins());
}

TEST_F(DevelopmentPinTable, AMalformedOrPartialTableIsRefusedWithItsReasonAndChangesNothing) {
    const std::string zImage = "z-image-turbo-q4";
    const std::string noRevision = "\"" + zImage + "\":{\"repository\":\"a/b\",\"files\":{}}";
    std::string badDigest = developmentModel(zImage);
    // The digest keeps its length of 64 and ends in g, so it fails for a character that is not hex
    // and not for its length.
    badDigest.replace(badDigest.find(std::string(64, 'c')), 64, std::string(63, 'c') + "g");
    std::string zeroSize = developmentModel(zImage);
    // The offset of 7 skips the text "size": with its quotes and colon. Two characters are
    // replaced, so the first catalogue path must have a length of two digits, or the JSON around
    // it would break.
    zeroSize.replace(zeroSize.find("\"size\":") + 7, 2, "0");
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"not json", "not a JSON object"},
        {"{\"models\":{}}", "names no model"},
        {"{\"models\":{" + developmentModel("sdxl-turbo") + "}}", "not a catalogue model"},
        {"{\"models\":{" + noRevision + "}}", "no revision"},
        {"{\"models\":{" + developmentModel(zImage, "vae/0.safetensors") + "}}", "leave out vae/0.safetensors"},
        {"{\"models\":{" + developmentModel(zImage, {}, "\"../../etc/passwd\":{\"size\":1,\"sha256\":\"" +
                                                           std::string(64, 'c') + "\"}") + "}}",
         "not a file of the catalogue"},
        {"{\"models\":{" + badDigest + "}}", "64 hex digits"},
        {"{\"models\":{" + zeroSize + "}}", "has no size"},
        // A whole model beside a partial one: the whole table is refused.
        {"{\"models\":{" + developmentModel(zImage) + "," + developmentModel("z-image-base-q4", "tokenizer/tokenizer.json") +
             "}}",
         "z-image-base-q4 leave out tokenizer/tokenizer.json"},
        {"{\"hubBaseURL\":\"http://127.0.0.1/\",\"models\":{" + developmentModel(zImage) + "}}", "https address"},
        {"{\"loopbackCertificate\":\"relative.pem\",\"models\":{" + developmentModel(zImage) + "}}", "not an absolute path"},
        {"{\"loopbackCertificate\":\"" + (folder_ / "missing.pem").string() + "\",\"models\":{" + developmentModel(zImage) +
             "}}",
         "not a readable file"},
    };
    for (const auto& [json, reason] : cases) {
        // The pointers are compared, not the contents: a refused table must leave the very same
        // table object in place.
        const auto before = LocalModelPinTable::current();
        const std::string refusal = LocalModelPinTable::useDevelopmentTable(write("pins.json", json));
        EXPECT_NE(refusal.find(reason), std::string::npos) << json << "\n  gave: " << refusal;
        EXPECT_EQ(LocalModelPinTable::current(), before) << json;
        // The catalogue is checked as well as the table, since it is what callers read.
        EXPECT_FALSE(LocalModelDescriptor::catalog()[1].hasShippedPins()) << json;
    }
    EXPECT_NE(LocalModelPinTable::useDevelopmentTable(folder_ / "absent.json").find("cannot be read"), std::string::npos);
    EXPECT_NE(LocalModelPinTable::useDevelopmentTable(folder_).find("cannot be read"), std::string::npos) << "a folder";
    // A FIFO is refused without waiting for a writer.
    const std::filesystem::path fifo = folder_ / "pins.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opening a FIFO for reading normally blocks until something opens it for writing, so the kind
    // of file has to be known before a blocking read.
    EXPECT_NE(test::callBesideFifo(fifo, [&] { return LocalModelPinTable::useDevelopmentTable(fifo); })
                  .find("is not a regular file"),
              std::string::npos);
    // 1,048,577 spaces are one byte more than 1 MiB, and the reason names the size, not the
    // missing JSON.
    EXPECT_NE(LocalModelPinTable::useDevelopmentTable(write("big.json", std::string((1 << 20) + 1, ' '))).find("1 MiB"),
              std::string::npos);
    // After all the refusals the current table is the shipped object itself, not a copy of it.
    EXPECT_EQ(LocalModelPinTable::current().get(), &LocalModelPinTable::shipped());
}

TEST(LocalModelCatalog, TheImportableFamilyIsFoundByItsIDOnly) {
    // A built-in model's id is not an importable family, even though both are FLUX.2 Klein models.
    EXPECT_EQ(ImportableModelFamily::familyWithID("flux2-klein-4b-q4"), nullptr);
    const auto* family = ImportableModelFamily::familyWithID("flux2-klein-9b-imported");
    ASSERT_NE(family, nullptr);
    EXPECT_EQ(family->displayName, "FLUX.2 Klein 9B");
    EXPECT_EQ(family->family, LocalModelFamily::flux2Klein9B);
    EXPECT_EQ(family->measuredPeakMemoryBytes, 17'000'000'000);
    // The imported 9B family offers the same controls as the built-in flux2-klein-4b-q4, so a
    // change to one has to be made to both.
    EXPECT_EQ(family->controls, LocalModelDescriptor::catalog()[0].controls);
}

}  // namespace
}  // namespace vardel
