/*
 * Answers the telemetry service's questions about the library on a best-effort basis. Each reader
 * starts a background task on the store, computes its answer from the context handed to that task
 * and gives it to deliver, which queues the callback. Failed reads do not reach the caller as
 * exceptions: a count becomes an empty optional or zero, and the finer details of a project stay
 * at their empty values.
 */
#include "Vardel/telemetry/library_readers.h"

#include "Vardel/store/schema/library_store.h"
#include "Vardel/store/engine/managed_object.h"
#include "Vardel/store/schema/media_entity.h"
#include "Vardel/store/engine/object_context.h"
#include "Vardel/store/schema/project_entity.h"
#include "Vardel/store/engine/store_error.h"
#include "Vardel/support/thread_handover.h"

#include <QPointer>

namespace vardel {

namespace {

template <typename T>
void deliver(QObject* guard, std::function<void(T)> done, T value) {
    // The pointer is tested again when the queued call runs, so done is not called if guard was
    // destroyed after posting. The lambda is mutable because it moves value out of its own
    // capture.
    QPointer<QObject> g(guard);
    postQueued(guard, [g, done = std::move(done), value = std::move(value)]() mutable {
        if (g) done(std::move(value));
    });
}

FetchRequest request(std::string entity, std::optional<Predicate> predicate = std::nullopt) {
    FetchRequest r;
    r.entityName = std::move(entity);
    r.predicate = std::move(predicate);
    return r;
}

// Keeps a failed count apart from a count of 0; each caller decides what a missing number means.
std::optional<std::int64_t> tryCount(ObjectContext& context, const FetchRequest& r) {
    try {
        return context.count(r);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool nonEmpty(const Value& v) {
    const auto* s = std::get_if<std::string>(&v);
    return s && !s->empty();
}

// Matches the stored platform text exactly, including case: "Automatic1111" gives a1111, while
// "automatic1111" gives nothing. These spellings are separate from the raw values used in events.
std::optional<TelemetryMetadataSource> sourceOf(const std::string& platform) {
    static const std::pair<const char*, TelemetryMetadataSource> names[] = {
        {"Automatic1111", TelemetryMetadataSource::a1111}, {"ComfyUI", TelemetryMetadataSource::comfyUI},
        {"InvokeAI", TelemetryMetadataSource::invokeAI},   {"Fooocus", TelemetryMetadataSource::fooocus},
        {"SwarmUI", TelemetryMetadataSource::swarmUI},     {"Midjourney", TelemetryMetadataSource::midjourney},
        {"Runway", TelemetryMetadataSource::runway}};
    for (const auto& [name, source] : names)
        if (platform == name) return source;
    return std::nullopt;
}

}  // namespace

std::optional<TelemetryService::ProjectStatistics> readProjectStatistics(ObjectContext& context, const QUuid& project) {
    try {
        if (!context.objectWithId(ProjectEntity::entityName, project)) return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // Every query below starts from this predicate, which confines it to the media of the one
    // project.
    const Predicate base = Predicate::compare("project", CompareOp::equal, uuidBlob(project));
    TelemetryService::ProjectStatistics s;
    // The media count is the one required figure. A project without media still yields statistics
    // with a count of 0, but a failed count ends the read; later failures only leave their own
    // field empty.
    const auto count = tryCount(context, request("MediaEntity", base));
    if (!count) return std::nullopt;
    s.mediaCount = *count;
    try {
        for (const auto& [value, n] : context.countsGroupedBy(request("MediaEntity", base), "sourcePlatform"))
            if (const auto* text = std::get_if<std::string>(&value))
                if (auto source = sourceOf(*text)) s.sources.insert(*source);
    } catch (const std::exception&) {
    }
    // Generation metadata: a recognised platform or a prompt.
    for (const char* key : {"sourcePlatform", "prompt"}) {
        if (s.hasMetadata) break;
        // The handler sits inside the loop so that a failure on sourcePlatform still lets prompt
        // be tried.
        try {
            auto r = request("MediaEntity", Predicate::andOf({base, Predicate::notOf(Predicate::isNull(key)),
                                                              Predicate::compare(key, CompareOp::notEqual, std::string())}));
            // The predicate already drops null and empty values, so a single row is enough to
            // prove that metadata exists.
            r.fetchLimit = 1;
            for (const auto& row : context.fetchValues(r, {key}))
                if (!row.empty() && nonEmpty(row[0])) s.hasMetadata = true;
        } catch (const std::exception&) {
        }
    }
    try {
        // Whatever is not exactly "video" or "audio", a null type included, counts as an image. A
        // project without media has no groups and so no kinds.
        for (const auto& [value, n] : context.countsGroupedBy(request("MediaEntity", base), "mediaType")) {
            const auto* text = std::get_if<std::string>(&value);
            if (text && *text == "video") s.kinds.insert(MediaKind::video);
            else if (text && *text == "audio") s.kinds.insert(MediaKind::audio);
            else s.kinds.insert(MediaKind::image);
        }
    } catch (const std::exception&) {
        s.kinds.clear();
    }
    try {
        // The store compares "contains" without case; the suffix is checked here.
        const auto r = request("MediaEntity", Predicate::andOf({base, Predicate::compare("relativePath", CompareOp::contains,
                                                                                       std::string(".gif"), caseInsensitive)}));
        context.forEachText(r, "relativePath", [&](std::string_view path) {
            // Once a match is found the remaining callbacks return at once. The length test also
            // protects the subtraction below, which would wrap around for a path shorter than four
            // characters.
            if (s.hasGIFs || path.size() < 4) return;
            // "a/B.GIF" gives the tail ".gif" and sets the flag; "x.gif.png" passes the store's
            // filter but ends in ".png" and is ignored.
            std::string tail(path.substr(path.size() - 4));
            for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (tail == ".gif") s.hasGIFs = true;
        });
    } catch (const std::exception&) {
    }
    return s;
}

TelemetryService::Readers libraryTelemetryReaders(std::shared_ptr<LibraryStore> store, QObject* guard) {
    TelemetryService::Readers r;
    r.countProjects = [store, guard](std::function<void(std::optional<std::int64_t>)> done) {
        store->performBackgroundTask([guard, done](ObjectContext& context) {
            deliver<std::optional<std::int64_t>>(guard, done, tryCount(context, request("ProjectEntity")));
        });
    };
    r.snapshotCounts = [store, guard](std::function<void(std::int64_t, std::int64_t)> done) {
        store->performBackgroundTask([guard, done](ObjectContext& context) {
            // Here a failed count is reported as 0, unlike in countProjects, which passes the
            // empty optional on. The two counts travel as a pair because deliver carries a single
            // value.
            const std::pair<std::int64_t, std::int64_t> counts{tryCount(context, request("ProjectEntity")).value_or(0),
                                                               tryCount(context, request("MediaEntity")).value_or(0)};
            deliver<std::pair<std::int64_t, std::int64_t>>(
                guard, [done](std::pair<std::int64_t, std::int64_t> c) { done(c.first, c.second); }, counts);
        });
    };
    r.projectStatistics = [store, guard](const QUuid& project,
                                         std::function<void(std::optional<TelemetryService::ProjectStatistics>)> done) {
        store->performBackgroundTask([guard, done, project](ObjectContext& context) {
            deliver<std::optional<TelemetryService::ProjectStatistics>>(guard, done, readProjectStatistics(context, project));
        });
    };
    return r;
}

}  // namespace vardel
