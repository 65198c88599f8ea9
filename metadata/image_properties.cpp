/*
 * Opens a file with a libvips loader and copies size and orientation from the image header into a
 * JSON map. The loader is chosen first, then built as an operation, and the image is taken from
 * its output. Failures to find, create or build a loader clear the libvips error buffer and give
 * nothing.
 */
#include "metadata/image_properties.h"

#include "metadata/bounded_file.h"
#include "metadata/vips_startup.h"

#include <vips/vips.h>

#include <mutex>

namespace provenix {

std::optional<ImagePropertyMap> readImageProperties(const std::filesystem::path& path, const char* loader) {
    if (!isRegularFile(path) || !startVips()) {
        return std::nullopt;
    }
    if (loader != nullptr && vips_type_find("VipsOperation", loader) == 0) {
        loader = nullptr;  // not in this build of libvips
    }
    if (loader == nullptr) {
        loader = vips_foreign_find_load(path.c_str());
    }
    if (loader == nullptr) {
        vips_error_clear();
        return std::nullopt;
    }
    VipsOperation* operation = vips_operation_new(loader);
    if (operation == nullptr) {
        vips_error_clear();
        return std::nullopt;
    }
    // Sequential access asks for top-to-bottom reading; the final nullptr ends the argument list.
    g_object_set(operation, "filename", path.c_str(), "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
    // Built directly, not through vips_cache_operation_build: the header is read now and nothing
    // stays cached under the file name.
    if (vips_object_build(VIPS_OBJECT(operation)) != 0) {
        // A failed build can leave outputs behind, so they are released before the operation.
        vips_object_unref_outputs(VIPS_OBJECT(operation));
        g_object_unref(operation);
        vips_error_clear();
        return std::nullopt;
    }
    VipsImage* image = nullptr;
    // g_object_get adds a reference of its own, which keeps the image alive after the operation is
    // released below and is dropped at the end.
    g_object_get(operation, "out", &image, nullptr);
    vips_object_unref_outputs(VIPS_OBJECT(operation));
    g_object_unref(operation);
    if (image == nullptr) {
        return std::nullopt;
    }
    ImagePropertyMap properties = ImagePropertyMap::object();
    properties[kImagePropertyPixelWidth] = vips_image_get_width(image);
    properties[kImagePropertyPixelHeight] = vips_image_get_height(image);
    int orientation = 0;
    if (vips_image_get_typeof(image, VIPS_META_ORIENTATION) != 0 &&
        vips_image_get_int(image, VIPS_META_ORIENTATION, &orientation) == 0) {
        properties[kImagePropertyOrientation] = orientation;
    }
    g_object_unref(image);
    return properties;
}

}  // namespace provenix
