// Raw values of the toolbar's items.
#include "Vardel/support/toolbar_item_id.h"

namespace vardel {

const std::vector<ToolbarItemID>& allToolbarItemIDs() {
    static const std::vector<ToolbarItemID> all = [] {
        std::vector<ToolbarItemID> v;
        // The upper bound names the last enumerator, so v holds values 0 to 14 in declaration
        // order. An item declared after generationProgress stays out of the list until this bound
        // is moved.
        for (int i = 0; i <= static_cast<int>(ToolbarItemID::generationProgress); ++i)
            v.push_back(static_cast<ToolbarItemID>(i));
        return v;
    }();
    return all;
}

std::string_view rawValue(ToolbarItemID item) {
    // Indexed by the enumerator's number, so the order must follow the enum: exportItem is 10 and
    // reads "export".
    static constexpr std::string_view raw[] = {"back",        "originalSize", "quickLook", "rating", "colorLabel",
                                               "collections", "trash",        "layout",    "sort",   "share",
                                               "export",      "more",         "inspector", "section", "generationProgress"};
    return raw[static_cast<int>(item)];
}

std::optional<ToolbarItemID> toolbarItemIDFromRaw(std::string_view raw) {
    for (ToolbarItemID item : allToolbarItemIDs())
        if (rawValue(item) == raw) return item;
    return std::nullopt;
}

}  // namespace vardel
