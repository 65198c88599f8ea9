#pragma once

// Quick previews of media files in one shared preview window that always shows the files of the
// window the user works in. Each project window keeps a QuickLookBridge that hands out its list of
// files to preview (its selection); toggle() opens the preview for the active window or closes it.
// The preview follows its window: a change of the window's selection reloads it, another project
// window becoming active switches it to that window's files, and closing the window closes it.

#include <QImage>
#include <QObject>
#include <QPointer>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QLabel;
class QMovie;
class QStackedLayout;

namespace vardel {

class SettingsReader;
class VideoPlayback;
class VideoSurface;
class PreviewWindow;

using PreviewList = std::function<std::vector<std::filesystem::path>()>;

class QuickLookBridge : public QObject {
    Q_OBJECT
public:
    // window: the project window (the bridge is its child); previewFiles: its files, in order.
    QuickLookBridge(QWidget* window, PreviewList previewFiles);
    ~QuickLookBridge() override;

    // The window's files changed (or how to get them): the list is fetched anew when asked, and a
    // preview fed by this bridge reloads at once.
    void update(PreviewList previewFiles = {});

    QWidget* window() const { return window_; }
    // The cached list, fetched on first use.
    int count();
    // None for a negative index or one past the end.
    std::optional<std::filesystem::path> item(int index);
    void dropCache() { cached_.reset(); }

private:
    QPointer<QWidget> window_;
    PreviewList previewFiles_;
    std::optional<std::vector<std::filesystem::path>> cached_;
};

class QuickLookCoordinator {
public:
    // Closes a visible preview; otherwise opens it for the active window (the focus window's
    // top-level widget) when that window has a bridge.
    static void toggle();
    // The bridge of a window: the first live one registered for exactly that window.
    static QuickLookBridge* bridgeFor(QWidget* window);
    // The shared preview window; made on first use.
    static PreviewWindow& panel();
    static bool panelExists();
    // The settings the preview's players take their volume from (the shell's); none gives full
    // volume.
    static void setSettings(std::shared_ptr<const SettingsReader> settings);
    static std::shared_ptr<const SettingsReader> settings();
    // Decodes a still that Qt has no reader for (HEIC, TIFF, WebP without the plugin); the program
    // installs libvips' at its start, from outside the widget kit. None leaves such files unreadable.
    using StillDecoder = std::function<std::optional<QImage>(const std::filesystem::path& file)>;
    static void setStillDecoder(StillDecoder decoder);
    static const StillDecoder& stillDecoder();

private:
    friend class QuickLookBridge;
    static void registerBridge(QuickLookBridge* bridge);
    static void unregisterBridge(QuickLookBridge* bridge);
};

// The preview: the current file large (a still or animated image, a video, an audio file), its
// name and place in the list. Left and Right move through the list; Space and Escape close it.
class PreviewWindow : public QWidget {
    Q_OBJECT
public:
    explicit PreviewWindow(QWidget* parent = nullptr);
    ~PreviewWindow() override;

    // Shows the files of a bridge from the first (or, on a reload, the same place where possible).
    void setSource(QuickLookBridge* bridge);
    QuickLookBridge* source() const { return source_; }
    void reload();
    void showIndex(int index);
    int currentIndex() const { return index_; }
    std::optional<std::filesystem::path> currentFile() const;

    enum class Shown { nothing, image, animation, video, audio, unreadable };
    Shown shown() const { return shown_; }
    QLabel* titleLabel() const { return title_; }
    VideoPlayback* playback() const { return playback_; }
    VideoSurface* videoSurface() const { return video_; }
    QMovie* movie() const { return movie_; }
    const QImage& image() const { return image_; }

Q_SIGNALS:
    void currentChanged(int index);
    // The current file is on screen (its picture decoded, its player made, or found unreadable).
    void contentReady();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void present(int index);
    void showImage(QImage image);

    QPointer<QuickLookBridge> source_;
    int index_ = -1;
    std::uint64_t serial_ = 0;
    Shown shown_ = Shown::nothing;
    QLabel* title_;
    QWidget* picture_;
    QLabel* message_;
    VideoSurface* video_;
    QStackedLayout* stack_;
    VideoPlayback* playback_;
    QMovie* movie_ = nullptr;
    QImage image_;
};

}  // namespace vardel
