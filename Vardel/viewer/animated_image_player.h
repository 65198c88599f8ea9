#pragma once

// Plays an animated GIF or WebP frame by frame with the file's own delays and loop count. The
// frames are decoded off the GUI thread (at most the size asked for, and at most a bounded number
// of pixels over all frames); until they arrive the still that the viewer already shows stays.
// Every start or stop raises a generation, so frames of an earlier file never show.

#include <QImage>
#include <QObject>
#include <QTimer>

#include <filesystem>
#include <optional>
#include <vector>

namespace vardel {

struct AnimationFrames {
    std::vector<QImage> frames;
    std::vector<int> delaysMs;
    int loopCount = 0;  // 0 = for ever
};

// The frames of an animated file with their longest side at most maxPixelSize; none when the file
// cannot be read. Reads the file: not on the GUI thread.
std::optional<AnimationFrames> loadAnimationFrames(const std::filesystem::path& file, int maxPixelSize);

class AnimatedImagePlayer : public QObject {
    Q_OBJECT
public:
    explicit AnimatedImagePlayer(QObject* parent = nullptr);

    // Starts the file unless it already plays; firstFrame shows until the frames are decoded.
    void play(const std::filesystem::path& file, const QImage& firstFrame, int maxPixelSize);
    void stop();

    const std::optional<std::filesystem::path>& playingURL() const { return playingURL_; }
    int run() const { return run_; }
    const QImage& currentFrame() const { return current_; }
    int framesShown() const { return framesShown_; }
    bool hasFrames() const { return !frames_.frames.empty(); }

Q_SIGNALS:
    void frameChanged();

private:
    void framesArrived(int run, std::optional<AnimationFrames> frames);
    void advance();

    std::optional<std::filesystem::path> playingURL_;
    int run_ = 0;
    AnimationFrames frames_;
    std::size_t index_ = 0;
    int loopsDone_ = 0;
    int framesShown_ = 0;
    QImage current_;
    QTimer timer_;
};

}  // namespace vardel
