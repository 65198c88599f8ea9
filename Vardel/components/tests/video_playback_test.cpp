#include "Vardel/components/video_playback.h"
#include "Vardel/support/testing/qt_printers.h"

#include "Vardel/app/base/component_settings.h"
#include "Vardel/components/video_surface.h"

#include "media_files.h"

#include <fstream>
#include <QAudioDevice>
#include <QMediaDevices>
#include <QMediaPlayer>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "test_gate.h"
#include <QVideoFrame>
#include <QVideoSink>

#include <gtest/gtest.h>

#include <mutex>

namespace vardel {
namespace {
namespace video_playback_test {

namespace fs = std::filesystem;
using component_test::makeClip;
using component_test::makeTone;

constexpr int kWait = 60000;

using component_test::Gate;

// Settings in a real QSettings file of the test's own.
class StoredSettings {
public:
    StoredSettings() : settings_(dir_.filePath("settings.ini"), QSettings::IniFormat) {}
    void set(const QString& key, const QVariant& value) {
        settings_.setValue(key, value);
        settings_.sync();
    }
    std::shared_ptr<QSettingsReader> reader() { return std::make_shared<QSettingsReader>(settings_); }

private:
    QTemporaryDir dir_;
    QSettings settings_;
};

fs::path mediaPlayerSource(MediaPlayer* player) {
    auto* qt = dynamic_cast<QtMediaPlayer*>(player);
    return qt ? fs::path(qt->mediaPlayer()->source().toLocalFile().toStdString()) : fs::path();
}

struct VolumeCase {
    const char* name;
    QVariant muted;   // invalid: not stored
    QVariant volume;  // invalid: not stored
    double expected;
};

class PlayerVolumeTest : public ::testing::TestWithParam<VolumeCase> {};

TEST_P(PlayerVolumeTest, StoredSettingsGiveTheVolume) {
    StoredSettings stored;
    if (GetParam().muted.isValid()) stored.set("video.isMuted", GetParam().muted);
    if (GetParam().volume.isValid()) stored.set("video.volume", GetParam().volume);
    // Read back through a second QSettings of the same file, as stored values are.
    EXPECT_DOUBLE_EQ(playerVolume(*stored.reader()), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, PlayerVolumeTest,
    ::testing::Values(VolumeCase{"NothingStored", {}, {}, 1.0},
                      VolumeCase{"StoredZeroPlaysSilent", false, 0.0, 0.0},
                      VolumeCase{"StoredVolume", false, 0.4, 0.4},
                      VolumeCase{"VolumeWithoutMuteKey", {}, 0.25, 0.25},
                      VolumeCase{"NegativeIsInvalid", false, -0.5, 1.0},
                      VolumeCase{"TextIsInvalid", false, QString("loud"), 1.0},
                      VolumeCase{"AboveOnePlaysAtOne", false, 3.0, 1.0},
                      VolumeCase{"MutedWhateverTheVolume", true, 0.7, 0.0},
                      VolumeCase{"MutedAsStoredText", QString("true"), 0.7, 0.0},
                      VolumeCase{"MutedWithoutVolume", true, {}, 0.0},
                      VolumeCase{"NotMutedAsText", QString("false"), 0.6, 0.6}),
    [](const auto& info) { return std::string(info.param.name); });

class VideoPlaybackTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }
    fs::path path(const std::string& name) const { return fs::path(dir.path().toStdString()) / name; }

    QTemporaryDir dir;
    StoredSettings stored;
};

TEST_F(VideoPlaybackTest, AClipPlaysLoopsAndShowsItsFrames) {
    const fs::path clip = path("clip.mp4");
    ASSERT_TRUE(makeClip(clip, 0.5));
    stored.set("video.volume", 0.3);
    VideoPlayback playback(stored.reader());
    VideoSurface surface;
    surface.resize(96, 64);
    playback.setVideoSink(surface.sink());
    int configured = 0;
    playback.load(
        clip, false, [] {}, [] { FAIL() << "the clip was found unplayable"; }, [&](MediaPlayer&) { ++configured; });
    EXPECT_TRUE(playback.isChecking());
    EXPECT_EQ(playback.player(), nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return playback.player() != nullptr; }, kWait));
    EXPECT_EQ(configured, 1);
    EXPECT_FALSE(playback.cantOpen());
    EXPECT_DOUBLE_EQ(playback.player()->volume(), 0.3);
    EXPECT_EQ(dynamic_cast<QtMediaPlayer*>(playback.player())->hasAudioOutput(), !QMediaDevices::audioOutputs().isEmpty());
    // At its end the clip starts again and keeps playing.
    ASSERT_TRUE(QTest::qWaitFor([&] { return playback.player()->loops() >= 1; }, kWait));
    EXPECT_TRUE(playback.player()->isPlaying());
    ASSERT_TRUE(QTest::qWaitFor([&] { return surface.framesShown() > 0; }, kWait));
    const QImage frame = surface.currentFrame();
    ASSERT_FALSE(frame.isNull());
    EXPECT_GT(qRed(frame.pixel(frame.width() / 4, frame.height() / 2)), 150);
    EXPECT_GT(qBlue(frame.pixel(frame.width() * 3 / 4, frame.height() / 2)), 150);
    playback.stop();
    EXPECT_EQ(playback.player(), nullptr);
}

// A surface makes its sink (and so starts Qt's media backend) only when a player starts: a window
// that plays nothing never waits for the backend.
TEST_F(VideoPlaybackTest, ASurfaceGivesItsSinkOnlyWhenAPlayerStartsAndThenShowsTheClip) {
    const fs::path clip = path("surface.mp4");
    ASSERT_TRUE(makeClip(clip, 0.5));
    VideoPlayback playback(stored.reader());
    VideoSurface surface;
    surface.resize(96, 64);
    playback.setVideoSurface(&surface);
    EXPECT_FALSE(surface.hasSink());
    playback.load(clip, false, [] {}, [] { FAIL() << "the clip was found unplayable"; }, [](MediaPlayer&) {});
    EXPECT_FALSE(surface.hasSink());  // still checking the file
    ASSERT_TRUE(QTest::qWaitFor([&] { return playback.player() != nullptr; }, kWait));
    EXPECT_TRUE(surface.hasSink());
    ASSERT_TRUE(QTest::qWaitFor([&] { return surface.framesShown() > 0; }, kWait));
    playback.stop();

    // A file that cannot be played makes none.
    VideoSurface unused;
    VideoPlayback refused(stored.reader());
    refused.setVideoSurface(&unused);
    const fs::path text = path("not-a-clip.mp4");
    { std::ofstream(text) << "plain text"; }
    bool unplayable = false;
    refused.load(text, false, [] {}, [&] { unplayable = true; }, [](MediaPlayer&) {});
    ASSERT_TRUE(QTest::qWaitFor([&] { return unplayable; }, kWait));
    EXPECT_FALSE(unused.hasSink());
}

TEST_F(VideoPlaybackTest, ASinkHandedOverWhilePlayingStillGetsFrames) {
    const fs::path clip = path("late.mp4");
    ASSERT_TRUE(makeClip(clip, 1.0));
    VideoPlayback playback(stored.reader());
    VideoSurface surface;
    playback.load(clip, false, [] {}, [] {}, [&](MediaPlayer& player) { player.setVideoSink(surface.sink()); });
    ASSERT_TRUE(QTest::qWaitFor([&] { return surface.framesShown() > 0; }, kWait));
    EXPECT_TRUE(playback.player()->isPlaying());
}

TEST_F(VideoPlaybackTest, ANewerLoadWinsAndTheOlderCheckIsDropped) {
    const fs::path first = path("first.mp4"), second = path("second.mp4");
    ASSERT_TRUE(makeClip(first));
    ASSERT_TRUE(makeClip(second));
    Gate gate;
    VideoPlayback playback(stored.reader());
    playback.setPlayabilityCheck([&gate, first](const fs::path& file) {
        if (file == first) gate.pass();
        return isPlayableVideo(file);
    });
    int firstConfigured = 0;
    playback.load(first, false, [] {}, [] {}, [&](MediaPlayer&) { ++firstConfigured; });
    playback.load(second, false, [] {}, [] {}, [](MediaPlayer&) {});
    ASSERT_TRUE(QTest::qWaitFor([&] { return playback.player() != nullptr; }, kWait));
    EXPECT_EQ(mediaPlayerSource(playback.player()), second);
    MediaPlayer* shown = playback.player();
    gate.open();
    QTest::qWait(200);
    EXPECT_EQ(playback.player(), shown);
    EXPECT_EQ(mediaPlayerSource(playback.player()), second);
    EXPECT_EQ(firstConfigured, 0);
}

TEST_F(VideoPlaybackTest, StopWhileCheckingLeavesIdle) {
    const fs::path clip = path("stop.mp4");
    ASSERT_TRUE(makeClip(clip));
    Gate gate;
    VideoPlayback playback(stored.reader());
    playback.setPlayabilityCheck([&gate](const fs::path& file) {
        gate.pass();
        return isPlayableVideo(file);
    });
    bool unplayable = false;
    playback.load(clip, false, [] {}, [&] { unplayable = true; }, [](MediaPlayer&) {});
    playback.stop();
    EXPECT_FALSE(playback.isChecking());
    gate.open();
    QTest::qWait(200);
    EXPECT_EQ(playback.player(), nullptr);
    EXPECT_FALSE(playback.cantOpen());
    EXPECT_FALSE(unplayable);
}

struct UnplayableCase {
    const char* name;
    const char* file;
    bool isAudio;
};

class UnplayableTest : public VideoPlaybackTest, public ::testing::WithParamInterface<UnplayableCase> {};

TEST_P(UnplayableTest, EndsInCantOpen) {
    const fs::path file = path(GetParam().file);
    if (file.filename() == "notes.mp4") {
        component_test::writeText(file, "just some text\n");
    } else if (file.extension() == ".wav") {
        ASSERT_TRUE(makeTone(file));
    }
    VideoPlayback playback(stored.reader());
    QSignalSpy cantOpen(&playback, &VideoPlayback::cantOpenChanged);
    int unplayable = 0;
    playback.load(file, GetParam().isAudio, [] {}, [&] {
        EXPECT_TRUE(playback.cantOpen());  // set before the action runs
        ++unplayable;
    }, [](MediaPlayer&) { FAIL() << "a player was made"; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return !playback.isChecking(); }, kWait));
    EXPECT_TRUE(playback.cantOpen());
    EXPECT_EQ(unplayable, 1);
    EXPECT_EQ(playback.player(), nullptr);
    // A new load clears the state before it checks again.
    playback.load(file, GetParam().isAudio, [] {}, [] {}, [](MediaPlayer&) {});
    EXPECT_FALSE(playback.cantOpen());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !playback.isChecking(); }, kWait));
    EXPECT_TRUE(playback.cantOpen());
}

INSTANTIATE_TEST_SUITE_P(Files, UnplayableTest,
                         ::testing::Values(UnplayableCase{"TextNamedMp4", "notes.mp4", false},
                                           UnplayableCase{"TextNamedMp4AsAudio", "notes.mp4", true},
                                           UnplayableCase{"AudioWithTheVideoCheck", "tone.wav", false},
                                           UnplayableCase{"MissingFile", "missing.mp4", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(VideoPlaybackTest, AnAudioFilePlaysWithTheAudioCheck) {
    const fs::path tone = path("tone.wav");
    ASSERT_TRUE(makeTone(tone));
    stored.set("video.isMuted", true);
    VideoPlayback playback(stored.reader());
    playback.load(tone, true, [] {}, [] { FAIL() << "found unplayable"; }, [](MediaPlayer&) {});
    ASSERT_TRUE(QTest::qWaitFor([&] { return playback.player() != nullptr; }, kWait));
    EXPECT_DOUBLE_EQ(playback.player()->volume(), 0.0);
    EXPECT_FALSE(playback.cantOpen());
}

// A player whose item is failed from the start: the failure that only a fake can inject reliably.
class FailedPlayer final : public MediaPlayer {
public:
    void play() override {
        playing_ = true;
        Q_EMIT failed("unsupported");
    }
    void pause() override { playing_ = false; }
    bool isPlaying() const override { return playing_; }
    void clearSource() override { source_ = false; }
    bool hasSource() const override { return source_; }
    void setVolume(double v) override { volume_ = v; }
    double volume() const override { return volume_; }
    void setVideoSink(QVideoSink*) override {}
    int loops() const override { return 0; }

private:
    bool playing_ = false;
    bool source_ = true;
    double volume_ = 1;
};

TEST_F(VideoPlaybackTest, AnItemFailedFromTheStartIsReportedAfterConfigureOnce) {
    const fs::path clip = path("failing.mp4");
    ASSERT_TRUE(makeClip(clip));
    VideoPlayback playback(stored.reader());
    playback.setMakePlayer([](const fs::path&) { return std::make_unique<FailedPlayer>(); });
    std::vector<std::string> order;
    playback.load(
        clip, false,
        [&] {
            EXPECT_TRUE(playback.cantOpen());
            EXPECT_EQ(playback.player(), nullptr);
            order.push_back("failed");
        },
        [] {}, [&](MediaPlayer&) { order.push_back("configure"); });
    ASSERT_TRUE(QTest::qWaitFor([&] { return playback.cantOpen(); }, kWait));
    QTest::qWait(50);
    EXPECT_EQ(order, (std::vector<std::string>{"configure", "failed"}));
}

TEST_F(VideoPlaybackTest, FramesWithoutPixelsAreIgnored) {
    VideoSurface surface;
    surface.resize(40, 30);
    surface.sink()->setVideoFrame(QVideoFrame());
    surface.sink()->setVideoFrame(QVideoFrame(QVideoFrameFormat(QSize(0, 0), QVideoFrameFormat::Format_ARGB8888)));
    EXPECT_EQ(surface.framesShown(), 0);
    EXPECT_TRUE(surface.currentFrame().isNull());
    EXPECT_FALSE(surface.grab().isNull());
    EXPECT_TRUE(VideoSurface::fittedRect(QSizeF(0, 0), QRectF(0, 0, 40, 30)).isNull());
    EXPECT_EQ(VideoSurface::fittedRect(QSizeF(200, 100), QRectF(0, 0, 40, 40)), QRectF(0, 10, 40, 20));
}

}  // namespace video_playback_test
}  // namespace
}  // namespace vardel
