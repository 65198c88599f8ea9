// Writes a tree of camera-sized pictures for measuring the program on pictures whose thumbnails
// are as costly to decode as real ones: gradients, grain and a few translucent shapes, at
// 1024 x 1024, 1536 x 1024 and 2048 x 1536; most are JPEGs, one in 50 a PNG carrying an
// Automatic1111 "parameters" text. Every picture differs (its colours, shapes and grain come
// from its number), so no two files share contents.
//
//   bash scripts/bench/photo-tree.sh DIR [COUNT=10000] [FOLDERS=10] [THREADS=4]
#include <QColor>
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QString>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

// Each step (adding, xor with a right shift, multiplying by an odd number) can be undone, so
// different inputs give different results and neighbouring picture numbers start from unrelated
// states.
std::uint64_t mix(std::uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

QImage picture(int n) {
    static const QSize sizes[] = {{1024, 1024}, {1536, 1024}, {2048, 1536}, {1024, 1536}};
    std::uint64_t r = mix(static_cast<std::uint64_t>(n) + 1);
    // Gives 0 to bound - 1 and advances `r`; bound must be above zero. Each draw depends on those
    // before it, so an added or removed call changes everything drawn later in the picture.
    const auto next = [&r](int bound) {
        r = mix(r);
        return static_cast<int>(r % static_cast<std::uint64_t>(bound));
    };
    const QSize size = sizes[next(4)];
    QImage image(size, QImage::Format_RGB32);
    {
        // The block ends the painter before the grain loop writes to the pixels directly.
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        QLinearGradient g(0, 0, next(size.width()), size.height());
        g.setColorAt(0, QColor::fromHsv(next(360), 60 + next(150), 80 + next(170)));
        g.setColorAt(1, QColor::fromHsv(next(360), 60 + next(150), 80 + next(170)));
        p.fillRect(image.rect(), g);
        const int shapes = 3 + next(6);
        for (int i = 0; i < shapes; ++i) {
            p.setPen(Qt::NoPen);
            p.setBrush(QColor::fromHsv(next(360), 80 + next(170), 60 + next(190), 90 + next(150)));
            // Boxes may start outside the picture and are cut at its edge: for a width of 1536,
            // the left side lies in -256 to 1279 and the box is 192 to 959 wide.
            const QRect box(next(size.width()) - size.width() / 6, next(size.height()) - size.height() / 6,
                            size.width() / 8 + next(size.width() / 2), size.height() / 8 + next(size.height() / 2));
            if (next(2) == 0) p.drawEllipse(box);
            else p.drawRoundedRect(box, next(60), next(60));
        }
    }
    // Grain: a little noise on every pixel, as a camera or a diffusion model leaves.
    for (int y = 0; y < size.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < size.width(); ++x) {
            r = r * 6364136223846793005ULL + 1442695040888963407ULL;
            // Taken from the high bits, because the low bits of such a multiply-and-add sequence
            // repeat after a few steps. Four bits less 8 give -8 to 7, added alike to red, green
            // and blue, so the grain changes brightness more than hue; 250 + 7 is held at 255.
            const int d = static_cast<int>((r >> 59) & 15) - 8;
            const QRgb c = line[x];
            const auto clamp = [](int v) { return v < 0 ? 0 : (v > 255 ? 255 : v); };
            line[x] = qRgb(clamp(qRed(c) + d), clamp(qGreen(c) + d), clamp(qBlue(c) + d));
        }
    }
    return image;
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Takes Qt's own options out of argc and argv, so the positions read below count only the
    // program's arguments. The platform must be set before this line, which loads it.
    QGuiApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: photo-tree DIR [COUNT] [FOLDERS] [THREADS]\n");
        return 2;
    }
    const QString root = QString::fromLocal8Bit(argv[1]);
    const int count = argc > 2 ? std::atoi(argv[2]) : 10000;
    // At least 1, since the folder is chosen by n % folders; text that is no number reads as 0.
    const int folders = argc > 3 ? std::max(1, std::atoi(argv[3])) : 10;
    const int threads = argc > 4 ? std::max(1, std::atoi(argv[4])) : 4;
    for (int f = 0; f < folders; ++f) QDir().mkpath(root + QStringLiteral("/folder-%1").arg(f, 3, 10, QLatin1Char('0')));
    std::atomic<int> next{0};
    std::atomic<int> failed{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&] {
            // The shared counter gives each number to one worker, and a picture depends on its
            // number alone, so the thread count does not change the files.
            for (int n = next++; n < count; n = next++) {
                QImage image = picture(n);
                const QString folder = root + QStringLiteral("/folder-%1").arg(n % folders, 3, 10, QLatin1Char('0'));
                bool ok;
                // With the default 10 folders, every multiple of 50 falls into folder-000, so the
                // PNGs all gather there.
                if (n % 50 == 0) {
                    image.setText(QStringLiteral("parameters"),
                                  QStringLiteral("a lighthouse on a cliff at dusk, picture %1\nNegative prompt: blurry\n"
                                                 "Steps: 28, Sampler: DPM++ 2M Karras, CFG scale: 6.5, Seed: %2, "
                                                 "Size: %3x%4, Model: sdxl_base")
                                      .arg(n)
                                      .arg(1000 + n)
                                      .arg(image.width())
                                      .arg(image.height()));
                    // The 3 is on Qt's quality scale of 0 to 100, where a low value asks for a
                    // small, strongly compressed PNG.
                    ok = image.save(folder + QStringLiteral("/picture-%1.png").arg(n, 6, 10, QLatin1Char('0')), "PNG", 3);
                } else {
                    ok = image.save(folder + QStringLiteral("/picture-%1.jpg").arg(n, 6, 10, QLatin1Char('0')), "JPEG", 82);
                }
                if (!ok) ++failed;
            }
        });
    // The workers use `next`, `failed` and `root` by reference, so they must end before main
    // returns.
    for (auto& w : workers) w.join();
    std::printf("%d pictures under %s, %d failed\n", count, argv[1], failed.load());
    return failed == 0 ? 0 : 1;
}
