#include "Vardel/upscale/local_upscale_size.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace vardel {

std::string LocalUpscalerDescriptor::Source::downloadURL(const ModelFile& file) const {
    return "https://huggingface.co/" + repository + "/resolve/" + revision + "/" + file.path;
}

std::int64_t LocalUpscalerDescriptor::totalBytes() const {
    std::int64_t total = 0;
    for (const auto& f : files) total += f.size;
    return total;
}

const LocalUpscalerDescriptor& LocalUpscalerDescriptor::seedVR2_3B() {
    // The weights converted to safetensors by a community repository. The revision and the digests
    // are the pins of that repository; a value this build does not ship stays empty here and is
    // read at install from the hub's listing of the repository (the pinned commit, or the one its
    // main branch names, then kept in the pin cache), and every file is checked against it; a
    // file the listing gives no digest for is never fetched. The positive-prompt embedding that
    // comes with the release is a third file of the installation, pinned the same way from the
    // release's own repository, fetched as PyTorch saved it and installed as pos_emb.safetensors.
    static const LocalUpscalerDescriptor descriptor{
        "seedvr2-3b",
        "SeedVR2 3B",
        LocalUpscaleFamily::seedVR2_3B,
        {"numz/SeedVR2_comfyUI", ""},
        {"ByteDance-Seed/SeedVR2-3B", ""},
        {{"ema_vae_fp16.safetensors", 501'324'814, ""},
         {"seedvr2_ema_3b_fp16.safetensors", 6'783'018'808, ""},
         {"pos_emb.pt", 0, ""}},
        {"Apache-2.0", "https://huggingface.co/ByteDance-Seed/SeedVR2-3B",
         "Safetensors conversion by numz (SeedVR2_comfyUI)"},
        11'700'000'000,
    };
    return descriptor;
}

const LocalUpscalerDescriptor::Source& LocalUpscalerDescriptor::sourceOf(const ModelFile& file) const {
    const bool release = file.path.size() > 3 && file.path.ends_with(".pt");
    return release && !releaseSource.repository.empty() ? releaseSource : source;
}

std::optional<LocalUpscalerDescriptor> LocalUpscalerDescriptor::withPins(std::string_view json) const {
    const auto document = QJsonDocument::fromJson(QByteArray(json.data(), static_cast<qsizetype>(json.size())));
    if (!document.isObject()) return std::nullopt;
    const QJsonObject o = document.object();
    if (!o.value("repository").isString() || !o.value("revision").isString() || !o.value("files").isArray())
        return std::nullopt;
    LocalUpscalerDescriptor d = *this;
    d.source = {o.value("repository").toString().toStdString(), o.value("revision").toString().toStdString()};
    if (o.contains("releaseRepository") || o.contains("releaseRevision")) {
        if (!o.value("releaseRepository").isString() || !o.value("releaseRevision").isString()) return std::nullopt;
        d.releaseSource = {o.value("releaseRepository").toString().toStdString(),
                           o.value("releaseRevision").toString().toStdString()};
    } else {
        d.releaseSource = {};
    }
    d.files.clear();
    for (const auto& entry : o.value("files").toArray()) {
        const QJsonObject f = entry.toObject();
        const std::string path = f.value("path").toString().toStdString();
        const double size = f.value("size").toDouble(-1);
        const std::string digest = f.value("sha256").toString().toStdString();
        // Plain names only: a file of the table is never placed outside the upscaler's folder.
        if (path.empty() || path == "." || path == ".." || path.find('/') != std::string::npos || size < 0 ||
            size != std::floor(size) || (!digest.empty() && !isSha256Text(digest)))
            return std::nullopt;
        d.files.push_back({path, static_cast<std::int64_t>(size), asciiLower(digest)});
    }
    return d;
}

double LocalUpscaleSize::ratio(int width, int height) const {
    if (kind_ == Kind::factor) return static_cast<double>(value_);
    const double longSide = std::max(1.0, static_cast<double>(std::max(width, height)));
    return static_cast<double>(value_) / longSide;
}

std::pair<int, int> LocalUpscaleSize::outputSize(int width, int height) const {
    const double shortSide = std::max(1.0, static_cast<double>(std::min(width, height)));
    const double target = ratio(width, height) * shortSide;
    const double newShort = target - std::fmod(target, 16.0);
    // Beyond any size an upscale may have: such a request is never valid, and the numbers stay finite.
    const double limit = static_cast<double>(std::numeric_limits<int>::max() / 2);
    if (!std::isfinite(newShort) || newShort > limit || newShort < -limit) return {0, 0};
    const double scale = static_cast<double>(static_cast<std::int64_t>(newShort)) / shortSide;
    const auto side = [&](int source) {
        const double scaled = static_cast<double>(source) * scale;
        if (!std::isfinite(scaled) || scaled > limit || scaled < -limit) return 0;
        auto whole = static_cast<std::int64_t>(scaled);
        whole -= whole % 2;
        return static_cast<int>(whole);
    };
    return {side(width), side(height)};
}

bool LocalUpscaleSize::isValid(int width, int height) const {
    if (width <= 0 || height <= 0) return false;
    if (!(ratio(width, height) > 1.0)) return false;
    // A ratio this large can never stay within the longest side.
    if (ratio(width, height) > static_cast<double>(upscaleMaximumLongSide)) return false;
    const auto [w, h] = outputSize(width, height);
    return std::min(w, h) >= upscaleMinimumShortSide && std::max(w, h) <= upscaleMaximumLongSide;
}

double effectiveUpscaleScale(const LocalUpscaleSize& size, int width, int height) {
    if (size.kind() == LocalUpscaleSize::Kind::factor) return size.value();
    return static_cast<double>(size.value()) / std::max(1.0, static_cast<double>(std::max(width, height)));
}

std::string upscaleScaleText(double scale) {
    const double rounded = std::round(scale * 100.0) / 100.0;
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%g", rounded);
    return buffer;
}

}  // namespace vardel
