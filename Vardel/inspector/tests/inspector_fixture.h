// A project window over a real library store with a manual clock, and the inspector's model wired
// to it the way its view wires it.
#pragma once

#include "Vardel/inspector/media_metadata_view_model.h"
#include "Vardel/store/schema/tag_entity.h"
#include "Vardel/library/tag_service.h"
#include "Vardel/window/selection_model.h"
#include "Vardel/window/tests/window_fixture.h"
#include "Vardel/window/window_write_queue.h"

#include <QUndoStack>

namespace vardel::test {

class InspectorFixture : public WindowFixture {
public:
    void SetUp() override {
        project = makeProject("Pictures");
        window = makeWindow(project->id());
    }
    void TearDown() override {
        model.reset();
        window.reset();
        drain();
    }

    TagService& tags() { return container->resolve<TagService>(services::tagService); }

    // A saved record with generation values.
    std::shared_ptr<MediaEntity> record(const std::string& path, const std::string& prompt, int steps = 20) {
        auto media = newMedia(project, path, prompt);
        media->setSteps(steps);
        media->setModel(std::string("sdxl"));
        view().save();
        return media;
    }

    std::shared_ptr<MediaMetadataViewModel> makeModel() {
        model = MediaMetadataViewModel::make(mediaService(), clock);
        model->setUndoStack(&undo);
        model->attach(*window);
        model->loadInitialSelection();
        return model;
    }

    void select(const std::shared_ptr<MediaEntity>& media) { window->selection().select(media->id(), media); }
    void selectMany(const std::vector<std::shared_ptr<MediaEntity>>& media) {
        QSet<QUuid> ids;
        for (const auto& m : media) ids.insert(m->id());
        window->selection().performBatch([&] {
            window->selection().setSelectedMedia(media.front());
            window->selection().setSelectedMediaIDs(ids);
        });
    }
    void type(MetadataField field, const std::string& text) {
        model->setText(field, text);
        model->fieldDidChange();
    }
    void advance(int ms) {
        clock->advance(FeedClock::Duration(ms));
        drain();
    }
    // Lets queued writes and their continuations run.
    void settleWrites() {
        ASSERT_TRUE(pumpUntil([&] {
            return window->writeQueue().batchWritesInFlight() == 0 && window->writeQueue().queuedUndoCount() == 0;
        }));
        QThreadPool::globalInstance()->waitForDone();
        drain();
    }
    std::optional<std::string> storedPrompt(const QUuid& id) { return stored(id)->prompt(); }

    std::shared_ptr<ProjectEntity> project;
    std::unique_ptr<ProjectWindowState> window;
    QUndoStack undo;
    std::shared_ptr<MediaMetadataViewModel> model;
};

}  // namespace vardel::test
