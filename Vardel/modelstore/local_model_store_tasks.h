#pragma once

// What the model store's source files share: futures that are already decided, hops back to the
// GUI thread, work on the store's pools that keeps its own exceptions, the conversions between the
// catalogue's files and the storage's, the hub and digest checks of the two imports, and the
// record of the running download. Private to the store's library.

#include "Vardel/modelstore/local_model_store.h"
#include "Vardel/support/queued_continuation.h"
#include "Vardel/support/thread_handover.h"

#include <QCoreApplication>
#include <QPromise>
#include <QtConcurrent>

#include <exception>
#include <stop_token>
#include <type_traits>

namespace vardel {

namespace store_tasks {

template <typename T>
inline QFuture<T> failedFuture(std::exception_ptr error)
{
    QPromise<T> promise;
    promise.start();
    promise.setException(std::move(error));
    promise.finish();
    return promise.future();
}

inline QFuture<void> finishedFuture()
{
    QPromise<void> promise;
    promise.start();
    promise.finish();
    return promise.future();
}

// Runs f on the GUI thread later, unless receiver is gone by then. Safe to call from any thread
// while receiver is alive.
template <typename F>
void postTo(QObject* receiver, F&& f)
{
    postQueued(
        QCoreApplication::instance(),
        [guard = QPointer<QObject>(receiver), f = std::forward<F>(f)]() mutable {
            if (guard) f();
        });
}

// QtConcurrent::run, but the future carries the task's own exception (QtConcurrent would wrap one
// that is not a QException, and its text with it). What the task made is handed over under the
// future (futureToken): a continuation attached once the task has ended runs on the thread that
// attaches it, not on the pool thread, and reads the result or the exception there.
template <typename F>
auto runOn(QThreadPool* pool, F f) -> QFuture<std::invoke_result_t<F>>
{
    using R = std::invoke_result_t<F>;
    handOver(pool);
    return handingOver([&] {
        return QtConcurrent::run(pool, [pool, f = std::move(f)](QPromise<R>& promise) mutable {
            takeOver(pool);
            try {
                if constexpr (std::is_void_v<R>)
                    f();
                else
                    promise.addResult(f());
            } catch (...) {
                promise.setException(std::current_exception());
            }
            handOver(futureToken(promise.future()));
        });
    });
}

inline ModelFile toModelFile(const LocalModelFile& file) { return {file.path, file.size, file.sha256}; }
inline LocalModelFile toLocalFile(const ModelFile& file) { return {file.path, file.size, file.sha256}; }

// The storage's record of an imported model as the store publishes it.
inline ImportedModelInfo toInfo(const ImportedRecord& record)
{
    ImportedModelInfo info;
    for (const auto& file : record.files) info.files.push_back(toLocalFile(file));
    info.contentDigest = record.contentDigest;
    info.libraryRevision = record.libraryRevision;
    info.importedAt = record.importedAt;
    return info;
}

// The hub gave no answer that could check anything: offline, a refusal (401, 403), or no connection.
inline bool hubDidNotAnswer(const HubPinError& error)
{
    using R = HubPinError::Reason;
    return error.reason() == R::offline || error.reason() == R::refused || error.reason() == R::unreachable;
}

// The SHA-256 of the first candidate whose bytes have gitBlobID (and size); none when none has.
std::optional<std::string> sha256OfGitBlob(const std::vector<std::filesystem::path>& candidates,
                                           const std::string& gitBlobID, std::int64_t size);

// The storage's entry of a catalogue model with pins (a git blob id stands for a SHA-256 not
// known yet); fromHub: the pins were read from the hub and are recorded in its manifest.
inline CatalogueModel catalogueModelFrom(const std::string& id, const HubPins& pins, bool fromHub)
{
    CatalogueModel model;
    model.id = id;
    model.repository = pins.repository;
    model.revision = pins.revision;
    for (const auto& f : pins.files) model.files.push_back({f.path, f.size, f.key()});
    if (fromHub) model.hubPins = HubPinCache::encode(pins);
    return model;
}

}  // namespace store_tasks

struct LocalModelStore::DownloadRun {
    std::string modelID;
    std::stop_source stop;
    QFuture<void> finished;
    std::shared_ptr<QPromise<void>> done = std::make_shared<QPromise<void>>();
    QFuture<void> work;
};

}  // namespace vardel
