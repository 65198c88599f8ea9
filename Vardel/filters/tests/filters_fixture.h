// A project window over a real store file with a manual clock, and helpers that write media with
// the values the filter panel counts.
#pragma once

#include "Vardel/store/schema/tag_entity.h"
#include "Vardel/store/engine/sqlite_database.h"
#include "Vardel/window/tests/window_fixture.h"

#include <QSemaphore>

// Records are written with designated initializers that name only the values a test cares about.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vardel::test {

class FiltersFixture : public WindowFixture {
public:
    void SetUp() override {
        project = makeProject("Pictures");
        window = makeWindow(project->id());
    }
    void TearDown() override {
        window.reset();
        drain();
    }

    struct Facets {
        std::int16_t rating = 0;
        std::optional<std::string> label;
        std::string platform = "ComfyUI";
        std::optional<std::string> model;
        std::optional<std::string> sampler;
        std::optional<std::string> type = std::string("image");
    };
    // A media record of the project with those values, not yet saved.
    std::shared_ptr<MediaEntity> media(const std::string& path, const Facets& f) {
        auto m = newMedia(project, path);
        m->setRating(f.rating);
        m->setColorLabel(f.label);
        m->setSourcePlatform(f.platform);
        m->setModel(f.model);
        m->setSampler(f.sampler);
        m->setMediaType(f.type);
        return m;
    }
    // A tag record of exactly that name (the tag service would fold case variants into one).
    std::shared_ptr<TagEntity> tag(const std::string& name) {
        auto t = view().insert<TagEntity>();
        t->setName(name);
        return t;
    }
    // Saves the main context and lets the store's notification reach the change feed now.
    void saveAndDeliver() {
        view().save();
        drain();
    }
    void advance(int ms) {
        clock->advance(FeedClock::Duration(ms));
        drain();
    }
    // Lets every running background load end and its apply step run.
    void settle() {
        QThreadPool::globalInstance()->waitForDone();
        drain();
    }

    std::shared_ptr<ProjectEntity> project;
    std::unique_ptr<ProjectWindowState> window;
};

// A count that waits until released, so that a test can make requests while one runs.
struct Gate {
    QSemaphore started;
    QSemaphore open;
    void wait() {
        started.release();
        open.acquire();
    }
    bool awaitStart() { return started.tryAcquire(1, 10000); }
    void release(int n = 1) { open.release(n); }
};

}  // namespace vardel::test
