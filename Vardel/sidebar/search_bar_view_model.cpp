#include "Vardel/sidebar/search_bar_view_model.h"

#include "Vardel/store/schema/media_entity.h"
#include "Vardel/window/project_window_state.h"
#include "Vardel/window/selection_model.h"

namespace vardel {

SearchBarViewModel::SearchBarViewModel(QObject* parent) : QObject(parent) {
    debounce_.setSingleShot(true);
    debounce_.setInterval(debounceMilliseconds);
    connect(&debounce_, &QTimer::timeout, this, [this] { searchTextSettled(searchText_); });
    // The window announces a change before it makes it: its text is read on the next turn.
    copyBack_.setSingleShot(true);
    copyBack_.setInterval(0);
    connect(&copyBack_, &QTimer::timeout, this, &SearchBarViewModel::windowSettled);
}

SearchBarViewModel::~SearchBarViewModel() = default;

void SearchBarViewModel::attach(ProjectWindowState* window) {
    if (window_ || !window) return;
    window_ = window;
    searchText_ = QString::fromStdString(window->searchText());
    lastWindowText_ = searchText_;
    Q_EMIT searchTextChanged();
    connect(window, &ProjectWindowState::changed, this, &SearchBarViewModel::windowChanged);
    // The current text passes the pause like typed text.
    debounce_.start();
}

void SearchBarViewModel::setSearchText(const QString& text) {
    if (text == searchText_) return;
    searchText_ = text;
    Q_EMIT searchTextChanged();
    if (window_) debounce_.start();
}

void SearchBarViewModel::windowChanged() { copyBack_.start(); }

void SearchBarViewModel::windowSettled() {
    if (!window_) return;
    const QString windowText = QString::fromStdString(window_->searchText());
    // Copied back only when the window's text itself changed and differs from the field.
    if (windowText == lastWindowText_) return;
    lastWindowText_ = windowText;
    if (windowText == searchText_) return;
    searchText_ = windowText;
    Q_EMIT searchTextChanged();
    debounce_.start();
}

void SearchBarViewModel::searchTextSettled(const QString& text) {
    if (!window_) return;
    const std::string value = text.toStdString();
    if (value != window_->searchText()) {
        auto& selection = window_->selection();
        if (!value.empty() && selection.selectedMedia()) {
            if (!returnPoint_)
                returnPoint_ = ReturnPoint{selection.selectedMedia(), window_->selectedSubfolder(),
                                           window_->libraryScope(), window_->savedViews().openID()};
            window_->closeOpenMedia();
        }
        lastWindowText_ = text;
        window_->setSearchText(value);
    }
    if (value.empty()) restoreReturnPoint();
}

void SearchBarViewModel::settleNow() {
    if (!debounce_.isActive()) return;
    debounce_.stop();
    searchTextSettled(searchText_);
}

void SearchBarViewModel::restoreReturnPoint() {
    if (!returnPoint_ || !window_) return;
    const ReturnPoint point = std::move(*returnPoint_);
    returnPoint_.reset();
    auto& selection = window_->selection();
    const auto& media = point.media;
    if (!media || media->isDeleted() || media->managedObjectContext() == nullptr) return;
    if (selection.selectedMedia()) return;
    if (window_->selectedSubfolder() != point.subfolder) return;
    if (window_->libraryScope() != point.scope) return;
    if (window_->savedViews().openID() != point.savedViewID) return;
    const auto& ids = selection.selectedMediaIDs();
    if (!ids.isEmpty() && !(ids.size() == 1 && ids.contains(media->id()))) return;
    window_->queryModel().hostQueryDidChange();
    selection.select(media->id());
    // The remembered item becomes the single, open selection, shown in its folder.
    window_->setPendingSelectedMediaID(media->id());
    selection.select(media->id(), media);
    window_->showFolder(*media);
}

}  // namespace vardel

#include "moc_search_bar_view_model.cpp"
