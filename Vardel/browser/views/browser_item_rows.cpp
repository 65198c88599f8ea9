/*
 * Translates between view rows and media ids, using counts that takeRows must refresh whenever the
 * model changes.
 */
#include "Vardel/browser/views/browser_item_rows.h"

#include "Vardel/browser/media_grid_view_model.h"
#include "Vardel/window/project_window_state.h"

namespace vardel {

BrowserItemRows::BrowserItemRows(MediaGridViewModel& model, ProjectWindowState& window)
    : model_(model), window_(&window) {}

void BrowserItemRows::takeRows() {
    folders_ = model_.subfolderGroups();
    mediaCount_ = static_cast<int>(model_.shownOrder().size());
}

// With 3 folders, row 5 is media index 2; folder rows and rows past the end give a null id.
QUuid BrowserItemRows::mediaID(int row) const {
    const int i = row - folderCount();
    if (i < 0 || i >= mediaCount_) return {};
    return model_.shownOrder()[static_cast<std::size_t>(i)];
}

std::optional<int> BrowserItemRows::mediaRow(const QUuid& id) const {
    const auto p = model_.position(id);
    if (!p || *p >= mediaCount_) return std::nullopt;
    return *p + folderCount();
}

}  // namespace vardel
