// The decode queue of the image cache: newest asked first, a key asked again moves to the front,
// and a load whose askers all withdrew before its decode started is never decoded. One decode
// thread, held at a gate by the first decode, keeps the rest waiting while the test asks.
#include "Vardel/thumbnails/thumbnail_image_cache.h"

#include "Vardel/components/tests/test_gate.h"

#include <QCoreApplication>
#include <QImage>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

namespace vardel {
namespace {

namespace fs = std::filesystem;
using component_test::Gate;

constexpr int kWait = 60000;  // a bound for the decodes to end; nothing here is timed

class ThumbnailImageCacheQueueTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        cache.setDecodeThreads(1);
        cache.setBeforeDecode([this](const QString& key) {
            {
                std::lock_guard lock(mutex);
                decoded.push_back(key);
            }
            gate.pass();
        });
    }
    void TearDown() override { gate.open(); }

    // A real picture file named after key.
    fs::path file(const QString& key) {
        QImage image(48, 32, QImage::Format_RGB32);
        image.fill(QColor::fromHsv(static_cast<int>(qHash(key) % 360), 200, 200));
        const fs::path path = fs::path(dir.path().toStdString()) / (key.toStdString() + ".png");
        EXPECT_TRUE(image.save(QString::fromStdString(path.string())));
        return path;
    }
    void ask(const QString& key, QObject* owner) {
        cache.load(key, file(key), owner, [this, key](bool ok) { heard.push_back({key, ok}); });
    }
    std::vector<QString> decodedKeys() {
        std::lock_guard lock(mutex);
        return decoded;
    }
    // Opens the gate and waits until nothing is left to decode.
    void finish() {
        gate.open();
        ASSERT_TRUE(QTest::qWaitFor([&] { return cache.pendingLoads() == 0; }, kWait));
    }

    QTemporaryDir dir;
    ThumbnailImageCache cache{ThumbnailImageCache::defaultCostLimit, ThumbnailImageCache::defaultCountLimit};
    Gate gate;
    std::mutex mutex;
    std::vector<QString> decoded;
    std::vector<std::pair<QString, bool>> heard;
};

TEST_F(ThumbnailImageCacheQueueTest, TheNewestAskedIsDecodedFirstAndAskingAgainMovesAKeyToTheFront) {
    QObject owner;
    ask("first", &owner);  // takes the one decode thread and waits at the gate
    ASSERT_TRUE(QTest::qWaitFor([&] { return decodedKeys().size() == 1; }, kWait));
    for (const char* key : {"a", "b", "c", "d"}) ask(key, &owner);
    ask("b", &owner);  // asked again: now the newest
    EXPECT_TRUE(cache.isQueued("a"));
    EXPECT_FALSE(cache.isQueued("first"));  // running, not waiting
    finish();
    EXPECT_EQ(decodedKeys(), (std::vector<QString>{"first", "b", "d", "c", "a"}));
    // Every asker heard, b's two askers both, and every picture is in the cache.
    EXPECT_EQ(heard.size(), 6u);
    for (const auto& [key, ok] : heard) EXPECT_TRUE(ok) << key.toStdString();
    for (const char* key : {"first", "a", "b", "c", "d"}) EXPECT_NE(cache.find(key), nullptr) << key;
    EXPECT_EQ(cache.counters().decodesStarted, 5);
    EXPECT_EQ(cache.counters().loadsDropped, 0);
}

TEST_F(ThumbnailImageCacheQueueTest, ALoadEveryAskerWithdrewIsNeverDecodedAndOneStillWantedIs) {
    QObject tiles;
    QObject viewer;
    ask("running", &tiles);
    ASSERT_TRUE(QTest::qWaitFor([&] { return decodedKeys().size() == 1; }, kWait));
    ask("gone", &tiles);
    ask("shared", &tiles);
    ask("shared", &viewer);
    ask("kept", &tiles);
    {
        // An owner that is destroyed withdraws too.
        QObject brief;
        ask("orphan", &brief);
    }
    cache.withdraw("gone", &tiles);
    cache.withdraw("shared", &tiles);  // the viewer still waits for it
    cache.withdraw("running", &tiles);  // started already: decoded and kept, nobody told
    cache.withdraw("never-asked", &tiles);
    EXPECT_FALSE(cache.isQueued("gone"));
    EXPECT_TRUE(cache.isQueued("shared"));
    finish();
    EXPECT_EQ(decodedKeys(), (std::vector<QString>{"running", "kept", "shared"}));
    EXPECT_EQ(heard, (std::vector<std::pair<QString, bool>>{{"kept", true}, {"shared", true}}));
    EXPECT_EQ(cache.find("gone"), nullptr);
    EXPECT_EQ(cache.find("orphan"), nullptr);
    EXPECT_NE(cache.find("running"), nullptr);
    EXPECT_EQ(cache.counters().loadsDropped, 2);
    EXPECT_EQ(cache.counters().decodesStarted, 3);
}

TEST_F(ThumbnailImageCacheQueueTest, AFileThatCannotBeDecodedIsHeardAsAFailureAndNotKept) {
    QObject owner;
    gate.open();
    const fs::path missing = fs::path(dir.path().toStdString()) / "missing.heic";
    const fs::path zeros = fs::path(dir.path().toStdString()) / "zeros.png";
    { std::ofstream(zeros, std::ios::binary) << std::string(64, '\0'); }
    cache.load("missing", missing, &owner, [this](bool ok) { heard.push_back({"missing", ok}); });
    cache.load("zeros", zeros, &owner, [this](bool ok) { heard.push_back({"zeros", ok}); });
    ASSERT_TRUE(QTest::qWaitFor([&] { return cache.pendingLoads() == 0; }, kWait));
    EXPECT_EQ(heard, (std::vector<std::pair<QString, bool>>{{"zeros", false}, {"missing", false}}));
    EXPECT_EQ(cache.count(), 0);
}

TEST_F(ThumbnailImageCacheQueueTest, LoadsAskedAheadWaitBehindEveryPictureToBeShown) {
    QObject owner;
    ask("first", &owner);
    ASSERT_TRUE(QTest::qWaitFor([&] { return decodedKeys().size() == 1; }, kWait));
    const auto ahead = [&](const QString& key) {
        cache.load(key, file(key), &owner, [this, key](bool ok) { heard.push_back({key, ok}); },
                   ThumbnailImageCache::Priority::ahead);
    };
    ahead("near");
    ahead("far");
    ask("shown-1", &owner);
    ahead("raised");
    ahead("near");  // asked ahead again: keeps its place
    ask("shown-2", &owner);
    cache.raise("raised");  // now to be shown, the newest of them
    cache.raise("shown-1");  // to be shown already: no change
    finish();
    EXPECT_EQ(decodedKeys(), (std::vector<QString>{"first", "raised", "shown-2", "shown-1", "far", "near"}));
}

TEST_F(ThumbnailImageCacheQueueTest, ABurstDecodesTheWaitingPicturesToBeShownOnMoreThreadsAndEndsWithThem) {
    QObject owner;
    cache.setBurstThreads(3);
    const auto ahead = [&](const QString& key) {
        cache.load(key, file(key), &owner, [this, key](bool ok) { heard.push_back({key, ok}); },
                   ThumbnailImageCache::Priority::ahead);
    };
    const auto started = [&](const std::vector<QString>& keys) {
        int n = 0;
        for (const QString& k : keys) n += cache.isQueued(k) ? 0 : 1;
        return n;
    };
    // Nothing to be shown waits: a burst changes nothing.
    ahead("ahead-0");
    cache.burst();
    EXPECT_FALSE(cache.bursting());
    ASSERT_TRUE(QTest::qWaitFor([&] { return decodedKeys().size() == 1; }, kWait));  // held at the gate

    const std::vector<QString> shown{"shown-1", "shown-2", "shown-3", "shown-4", "shown-5"};
    for (const QString& k : shown) ask(k, &owner);
    ahead("ahead-1");
    ahead("ahead-2");
    QCoreApplication::processEvents();
    // One thread, held by the first decode: everything else waits.
    EXPECT_EQ(started(shown), 0);
    cache.burst();
    EXPECT_TRUE(cache.bursting());
    // Three at once now, the two newest shown ones beside the one held; the rest wait.
    EXPECT_EQ(started(shown), 2);
    EXPECT_TRUE(cache.isQueued("shown-1"));
    EXPECT_TRUE(cache.isQueued("ahead-1"));
    EXPECT_TRUE(cache.isQueued("ahead-2"));
    // A withdrawn one is never decoded, burst or not.
    cache.withdraw("shown-1", &owner);
    finish();
    EXPECT_FALSE(cache.bursting());
    const std::vector<QString> order = decodedKeys();
    ASSERT_EQ(order.size(), 7u);
    EXPECT_EQ(order.front(), "ahead-0");
    // Every shown one before those asked ahead, newest first; those decoded side by side may
    // reach the decode in either order. Once none to be shown waits, one at a time again.
    const auto between = [&](std::size_t from, std::size_t to) {
        return std::set<QString>(order.begin() + static_cast<long>(from), order.begin() + static_cast<long>(to));
    };
    EXPECT_EQ(between(1, 3), (std::set<QString>{"shown-5", "shown-4"}));
    EXPECT_EQ(between(3, 5), (std::set<QString>{"shown-3", "shown-2"}));
    EXPECT_EQ(std::vector<QString>(order.begin() + 5, order.end()), (std::vector<QString>{"ahead-2", "ahead-1"}));
    EXPECT_EQ(cache.counters().loadsDropped, 1);
}

TEST_F(ThumbnailImageCacheQueueTest, ABurstEndsWhenOnlyLoadsAskedAheadWait) {
    QObject owner;
    cache.setBurstThreads(4);
    auto gate2 = std::make_shared<Gate>();
    cache.setBeforeDecode([this, gate2](const QString& key) {
        {
            std::lock_guard lock(mutex);
            decoded.push_back(key);
        }
        gate2->pass();
    });
    ask("shown-1", &owner);
    ask("shown-2", &owner);
    for (const char* k : {"ahead-1", "ahead-2", "ahead-3"})
        cache.load(k, file(k), &owner, [this, k](bool ok) { heard.push_back({k, ok}); },
                   ThumbnailImageCache::Priority::ahead);
    cache.burst();
    // Both shown ones run; those asked ahead wait for the one thread of the cache outside a burst,
    // which the two still hold.
    EXPECT_FALSE(cache.isQueued("shown-1"));
    EXPECT_FALSE(cache.isQueued("shown-2"));
    EXPECT_FALSE(cache.bursting());
    for (const char* k : {"ahead-1", "ahead-2", "ahead-3"}) EXPECT_TRUE(cache.isQueued(k)) << k;
    gate2->open();
    ASSERT_TRUE(QTest::qWaitFor([&] { return cache.pendingLoads() == 0; }, kWait));
    EXPECT_EQ(decodedKeys().size(), 5u);
    for (const auto& [key, ok] : heard) EXPECT_TRUE(ok) << key.toStdString();
}

}  // namespace
}  // namespace vardel
