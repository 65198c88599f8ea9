/*
 * Keeps at most one NameSheet open, in step with the prompts of two models. refresh() turns the
 * current prompt into texts, a commit callback and a cancel callback, and compares the prompt's
 * identity with the one already on show. The sheet calls back into the model, and the model's
 * change signal leads to another refresh() one event-loop turn later, which closes or replaces the
 * sheet. The collections are asked first, so their prompt wins when both models have one.
 */
#include "Vardel/sidebar/views/name_prompt_presenter.h"

#include "Vardel/sidebar/views/name_sheet.h"
#include "Vardel/window/collections_model.h"
#include "Vardel/window/project_window_state.h"
#include "Vardel/window/saved_view_session.h"

#include <QTimer>

namespace vardel {

NamePromptPresenter::NamePromptPresenter(ProjectWindowState& window, QWidget* host)
    : QObject(host), window_(window), host_(host) {
    // Prompts change inside the models' own calls: the sheet follows on the next turn.
    auto later = [this] { QTimer::singleShot(0, this, &NamePromptPresenter::refresh); };
    connect(&window.collections(), &CollectionsModel::changed, this, later);
    connect(&window.savedViews(), &SavedViewSession::shownChange, this, later);
    connect(&window, &ProjectWindowState::changed, this, later);
}

NamePromptPresenter::~NamePromptPresenter() { close(); }

NameSheet* NamePromptPresenter::sheet() const { return sheet_.data(); }

void NamePromptPresenter::close() {
    if (!sheet_) return;
    auto* sheet = sheet_.data();
    // The members are cleared before hide(), so code that runs while the sheet disappears already
    // finds no sheet here.
    sheet_ = nullptr;
    shownIdentity_.clear();
    sheet->hide();
    // deleteLater() lets calls still on the stack inside the sheet return before it is destroyed.
    sheet->deleteLater();
}

void NamePromptPresenter::refresh() {
    if (!host_) return;
    auto& collections = window_.collections();
    auto& views = window_.savedViews();
    QString identity;
    NameSheet::Texts texts;
    QString initial;
    std::function<bool(const QString&)> commit;
    std::function<void()> cancel;
    if (const auto& prompt = collections.prompt()) {
        // The prefix keeps the two models apart: equal identities from both would otherwise count
        // as the same prompt below.
        identity = QStringLiteral("collection-") + prompt->identity();
        if (const auto* rename = std::get_if<CollectionPrompt::Rename>(&prompt->value)) {
            texts = {QStringLiteral("Rename Collection"), QStringLiteral("Rename"), std::nullopt, {}};
            initial = QString::fromStdString(rename->currentName);
        } else {
            texts = {QStringLiteral("New Collection"), QStringLiteral("Create"), std::nullopt, {}};
        }
        texts.failureMessage = QStringLiteral("The collection could not be saved. Try again.");
        // The callback outlives this call, while prompt refers into the model and may change, so
        // it keeps its own copy.
        const CollectionPrompt asked = *prompt;
        commit = [&collections, asked](const QString& name) { return collections.commitPrompt(asked, name); };
        cancel = [&collections] { collections.setPrompt(std::nullopt); };
    } else if (const auto& prompt = views.prompt()) {
        identity = QStringLiteral("view-") + prompt->identity();
        texts.failureMessage = QStringLiteral("The view could not be saved. Try again.");
        if (const auto* rename = prompt->rename()) {
            texts.title = QStringLiteral("Rename View");
            texts.confirmLabel = QStringLiteral("Rename");
            initial = QString::fromStdString(rename->currentName);
            const QUuid id = rename->id;
            commit = [&views, id](const QString& name) {
                return views.rename(id, name);
            };
        } else {
            texts.title = QStringLiteral("Save as View");
            texts.confirmLabel = QStringLiteral("Save");
            texts.hint = QStringLiteral("The search, filters and sort are saved. The view lists matching items as they appear.");
            commit = [this, &views](const QString& name) {
                const auto id = views.save(name);
                // Returning false makes the sheet show its failure text; no view is opened then.
                if (!id) return false;
                window_.openSavedView(*id);
                return true;
            };
        }
        cancel = [&views] { views.cancelPrompt(); };
    }
    // The same prompt is still on show: its sheet, with whatever has been typed, is left alone.
    // With no prompt and no sheet both strings are empty, which also ends here.
    if (identity == shownIdentity_) return;
    close();
    // Neither model has a prompt, so closing the old sheet was all there was to do.
    if (identity.isEmpty()) return;
    shownIdentity_ = identity;
    sheet_ = new NameSheet(texts, initial, commit, cancel, host_->window());
    sheet_->setWindowModality(Qt::WindowModal);
    sheet_->open();
}

}  // namespace vardel

#include "moc_name_prompt_presenter.cpp"
