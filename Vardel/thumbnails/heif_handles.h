#pragma once

// What the HEIC encoder and decoder of thumbnails share of libheif: its start, once per process,
// and owners of its objects.

#include <libheif/heif.h>

#include <memory>
#include <mutex>

namespace vardel::heif {

inline void initialiseOnce() {
    static std::once_flag once;
    // Reference counted; kept for the life of the process.
    std::call_once(once, [] { heif_init(nullptr); });
}

struct ContextDeleter {
    void operator()(heif_context* context) const { heif_context_free(context); }
};
struct ImageDeleter {
    void operator()(heif_image* image) const { heif_image_release(image); }
};
struct HandleDeleter {
    void operator()(heif_image_handle* handle) const { heif_image_handle_release(handle); }
};

using Context = std::unique_ptr<heif_context, ContextDeleter>;
using Image = std::unique_ptr<heif_image, ImageDeleter>;
using Handle = std::unique_ptr<heif_image_handle, HandleDeleter>;

}  // namespace vardel::heif
