// The settings' defaults and their TLS migration over the application's settings store, and the
// rules the service works out: versions, targeted interrupts, shown server texts, permanent
// retrieval failures, early ends and the preview bound.
#include "Vardel/comfyui/comfyui_output_error.h"
#include "Vardel/comfyui/comfyui_service.h"
#include "Vardel/comfyui/comfyui_texts.h"
#include "Vardel/app/app_settings.h"
#include "Vardel/shell/comfyui_registration.h"

#include "comfyui-client/comfyui_error.h"
#include "comfyui-client/platform_errors.h"

#include <QBuffer>
#include <QImage>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <zlib.h>

namespace vardel {
namespace {

namespace fs = std::filesystem;

// Two groups of tests work at different levels. The fixture's tests write raw keys into a settings
// store in a temporary directory and read the outcome back through the settings object layered on
// it, so what counts is which keys are present at each call. The remaining tests use no fixture:
// they pass literal inputs to the rule functions and compare the results. Most tests are tables
// run in a loop, and a case that shares the store has to clear the keys left by the one before.
class SettingsTest : public ::testing::Test {
protected:
    // The order of these members matters: each one is built from the one above it, and destruction
    // runs in reverse, so the directory outlives the store and the store outlives its readers.
    QTemporaryDir dir;
    AppSettings store{fs::path(dir.path().toStdString()) / "Vardel.json"};
    AppSettingsComfyUIDefaults defaults{store};
    ComfyUISettings settings{defaults};
};

TEST_F(SettingsTest, DefaultsFollowTheSavedHost) {
    struct Case {
        // An empty optional means the key is absent from the store, which differs from a key
        // holding an unusable value.
        std::optional<QString> host;
        std::optional<qint64> port;
        std::int64_t expectedPort;
        bool expectedTLS;
    };
    // Ports 0 and -3 are stored but not usable, so both give 8188, just like a missing port. TLS
    // is expected for the network address and the named host, but not for the loopback hosts or
    // when no host is saved.
    const Case cases[] = {
        {QStringLiteral("localhost"), std::nullopt, 8188, false},
        {QStringLiteral("127.0.0.1"), 0, 8188, false},
        {QStringLiteral("192.168.1.20"), -3, 8188, true},
        {QStringLiteral("studio.local"), 9000, 9000, true},
        {std::nullopt, std::nullopt, 8188, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host.value_or("(none)").toStdString());
        // Without these removals the last case, which sets neither key, would still read
        // studio.local and 9000 from the case before it.
        store.remove("comfyUI.host");
        store.remove("comfyUI.port");
        if (c.host) store.setString("comfyUI.host", *c.host);
        if (c.port) store.setInteger("comfyUI.port", *c.port);
        EXPECT_EQ(settings.port(), c.expectedPort);
        EXPECT_EQ(settings.useTLS(), c.expectedTLS);
        EXPECT_EQ(settings.hasHost(), c.host.has_value());
    }
    store.setString("comfyUI.host", "   ");
    EXPECT_TRUE(settings.hasHost()) << "a host of spaces counts; the endpoint refuses it";
    EXPECT_THROW(settings.savedEndpoint(), comfyui::ComfyUIEndpoint::Failure);
    store.setString("comfyUI.host", "192.168.1.20");
    // This host gives TLS true by default, as in the table, so a false result can only come from
    // the stored key.
    store.setBool("comfyUI.useTLS", false);
    EXPECT_FALSE(settings.useTLS()) << "a stored choice wins";
}

TEST_F(SettingsTest, TheTLSMigrationRunsOnceAndRemovesThePlaintextHost) {
    struct Case {
        const char* name;
        std::optional<QString> plaintextHost;
        // The value expected under comfyUI.useTLS after the migration; empty means that the
        // migration wrote no such key.
        std::optional<bool> storedTLS;
    };
    const Case cases[] = {
        {"no plaintext host", std::nullopt, false},
        {"the same plaintext host", QStringLiteral("192.168.1.20"), false},
        {"another plaintext host", QStringLiteral("192.168.1.99"), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // This also clears the migrated marker; if it survived, the second and third cases would
        // skip the migration.
        for (const auto& key : store.allKeys()) store.remove(key);
        store.setString("comfyUI.host", "192.168.1.20");
        if (c.plaintextHost) store.setString("comfyUI.plaintextHost", *c.plaintextHost);
        settings.migrateTLSDefaultIfNeeded();
        EXPECT_EQ(store.boolValue("comfyUI.useTLS"), c.storedTLS);
        EXPECT_FALSE(store.contains("comfyUI.plaintextHost"));
        EXPECT_EQ(store.boolValue("comfyUI.tlsDefaultMigrated"), true);
        // Never again: a later plaintext host and a removed choice stay as they are.
        store.remove("comfyUI.useTLS");
        // This is the state that made the second case store false, so a key that stays absent
        // shows that the marker stopped the second run.
        store.setString("comfyUI.plaintextHost", "192.168.1.20");
        settings.migrateTLSDefaultIfNeeded();
        EXPECT_FALSE(store.contains("comfyUI.useTLS"));
        EXPECT_TRUE(store.contains("comfyUI.plaintextHost"));
    }
    // A loopback host stores no choice.
    for (const auto& key : store.allKeys()) store.remove(key);
    // The derived default for localhost is already false, so there is nothing to preserve.
    store.setString("comfyUI.host", "localhost");
    settings.migrateTLSDefaultIfNeeded();
    EXPECT_FALSE(store.contains("comfyUI.useTLS"));
}

TEST(ComfyUIRulesTest, VersionComponents) {
    using Numbers = std::optional<std::vector<long long>>;
    const std::pair<const char*, Numbers> cases[] = {
        {"0.3.57", Numbers({0, 3, 57})}, {"v0.3.60", Numbers({0, 3, 60})}, {"vv1.2", Numbers({1, 2})},
        {"0.4.0-beta", Numbers({0, 4, 0})}, {"0.3.57.9", Numbers({0, 3, 57})}, {"1..2", Numbers({1, 2})},
        {"", std::nullopt}, {"abc", std::nullopt}, {"0.x", std::nullopt}, {"...", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(versionComponents(text), expected) << text;
}

TEST(ComfyUIRulesTest, ShownServerMessagesLoseTheServersPathsAndSurroundingSpace) {
    // An absolute path shrinks to its last component, even when that contains a space. In
    // "/tmp/out/." the trailing slash goes but the sentence's full stop stays, and the slash in
    // 1/2 starts no path.
    const std::pair<const char*, const char*> cases[] = {
        {"Error while deserializing header: /home/ana/ComfyUI/models/checkpoints/broken.safetensors \n",
         "Error while deserializing header: broken.safetensors"},
        {"  Allocation on device  ", "Allocation on device"},
        {"File '/opt/comfy/input/a b.png' not found.", "File 'a b.png' not found."},
        {"[Errno 2] No such file or directory: '/srv/x/y.png'", "[Errno 2] No such file or directory: 'y.png'"},
        {"Missing /tmp/out/.", "Missing out."},
        {"ratio 1/2 stays", "ratio 1/2 stays"},
        {"", ""},
    };
    for (const auto& [raw, shown] : cases) EXPECT_EQ(shownServerMessage(raw), shown) << raw;
}

TEST(ComfyUIRulesTest, PermanentRetrievalFailuresByKindAndAttempt) {
    using comfyui::ComfyUIError;
    struct Case {
        const char* name;
        // An exception_ptr lets unrelated error types share one table column.
        std::exception_ptr error;
        int firstPermanentAttempt;  // -1: never by its kind
    };
    // The first four are permanent at once. The 404 and the unknown prompt are tolerated for
    // attempts 0, 1 and 2 and become permanent from attempt 3.
    const Case cases[] = {
        {"output limits", std::make_exception_ptr(ComfyUIOutputError::tooManyOutputs(65)), 0},
        {"no space", std::make_exception_ptr(ComfyUIOutputError::notEnoughSpace(2, 1)), 0},
        {"execution failed", std::make_exception_ptr(ComfyUIError::executionFailed("x")), 0},
        {"history too large", std::make_exception_ptr(ComfyUIError::responseTooLarge()), 0},
        {"HTTP 404", std::make_exception_ptr(ComfyUIError::httpError(404)), 3},
        {"unknown prompt", std::make_exception_ptr(ComfyUIError::promptNotFound("p")), 3},
        {"HTTP 500", std::make_exception_ptr(ComfyUIError::httpError(500)), -1},
        {"pending", std::make_exception_ptr(ComfyUIError::historyIncomplete()), -1},
        {"revoked", std::make_exception_ptr(ComfyUIError::connectionRevoked()), -1},
        {"file", std::make_exception_ptr(comfyui::FileError(28, "No space left on device")), -1},
        {"transfer", std::make_exception_ptr(comfyui::UrlError(comfyui::UrlError::Code::timedOut, "t")), -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The check for a non-negative bound is needed because every attempt is >= -1, which would
        // turn "never" into "always".
        for (int attempt = 0; attempt < 12; ++attempt)
            EXPECT_EQ(permanentByKind(c.error, attempt), c.firstPermanentAttempt >= 0 && attempt >= c.firstPermanentAttempt)
                << attempt;
    }
}

TEST(ComfyUIRulesTest, OutputErrorTexts) {
    // 65 is the smallest count over the limit of 64 that the text names.
    EXPECT_EQ(ComfyUIOutputError::tooManyOutputs(65).errorDescription(),
              "The workflow produced 65 images, but Vardel accepts at most 64 per job. Reduce the batch size in the "
              "workflow.");
    EXPECT_EQ(ComfyUIOutputError::outputsTooLarge().errorDescription(),
              "The workflow's images exceed Vardel's limit of 2 GB per job (200 MB per image). Reduce the batch size "
              "or image size in the workflow.");
    EXPECT_EQ(ComfyUIOutputError::onlyPreviewOutputs().errorDescription(),
              "The workflow produced only preview images. Add a Save Image node to keep results.");
}

// A PNG whose header declares the size; its one row of pixels does not matter to the header.
std::string pngDeclaring(std::uint32_t width, std::uint32_t height) {
    // PNG stores integers with the most significant byte first. For example, 8001 is 0x1F41 and
    // becomes the bytes 00 00 1F 41.
    auto be = [](std::uint32_t v) {
        return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                           static_cast<char>(v)};
    };
    // A PNG chunk is length, type, data and checksum. The length counts the data alone, while the
    // CRC covers the type as well, hence the joined body.
    auto chunk = [&](const std::string& type, const std::string& data) {
        const std::string body = type + data;
        const auto crc = static_cast<std::uint32_t>(
            crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
        return be(static_cast<std::uint32_t>(data.size())) + body + be(crc);
    };
    // The explicit length 5 keeps the zero bytes, at which a plain C string would end. With the
    // two sizes the header data comes to 13 bytes.
    std::string ihdr = be(width) + be(height) + std::string("\x08\x02\x00\x00\x00", 5);
    return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IEND", "");
}

TEST(ComfyUIRulesTest, PreviewsDeclaringTooManyPixelsAreRefusedBeforeDecoding) {
    // A small valid picture must come through with its size intact; otherwise a function that
    // refused everything would pass the checks below.
    QImage small(4, 3, QImage::Format_RGB32);
    small.fill(Qt::red);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    small.save(&buffer, "PNG");
    const auto decoded = ComfyUIService::previewImage(bytes.toStdString());
    // This has to be an ASSERT, since the next line dereferences the result.
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->size(), QSize(4, 3));
    // 8001 by 8000 is 64,008,000 pixels. The next case declares 10,000,000,000, more than a 32-bit
    // integer can hold.
    EXPECT_FALSE(ComfyUIService::previewImage(pngDeclaring(8001, 8000)));
    EXPECT_FALSE(ComfyUIService::previewImage(pngDeclaring(100000, 100000)));
    // Bytes that form no image must give an empty result, not an exception.
    EXPECT_FALSE(ComfyUIService::previewImage("\xFF\xD8 not a picture"));
}

}  // namespace
}  // namespace vardel
