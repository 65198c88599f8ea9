#pragma once

// Per-project bookkeeping of background passes: at most one pass per project, work requested
// while it runs joins it, and a token tells a pass whether it is still the pass of record. No
// lock of its own: the owner serialises every access.

#include "Vardel/scanning/path_queue.h"

#include <QFuture>
#include <QUuid>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vardel {

template <typename Pending>
class ProjectPassQueue {
public:
    using Task = QFuture<void>;

    bool hasPass(const QUuid& project) const { return passes_.count(project) != 0; }
    std::optional<QUuid> token(const QUuid& project) const {
        auto it = passes_.find(project);
        if (it == passes_.end()) return std::nullopt;
        return it->second.token;
    }
    const Pending* pending(const QUuid& project) const {
        auto it = passes_.find(project);
        return it == passes_.end() ? nullptr : &it->second.pending;
    }

    // Adds work to the project's pass, or creates a pass and calls start with its token. Returns
    // the task of the pass that will handle the work.
    Task enqueue(const QUuid& project, const std::function<void(Pending&)>& add,
                 const std::function<Task(const QUuid& token)>& start) {
        auto it = passes_.find(project);
        if (it != passes_.end()) {
            add(it->second.pending);
            return it->second.task.value_or(Task());
        }
        Pass pass;
        pass.token = QUuid::createUuid();
        add(pass.pending);
        const QUuid token = pass.token;
        passes_[project] = std::move(pass);
        Task task = start(token);
        it = passes_.find(project);
        if (it != passes_.end() && it->second.token == token) it->second.task = task;
        return task;
    }

    Pending* pendingFor(const QUuid& project, const QUuid& token) {
        auto it = passes_.find(project);
        if (it == passes_.end() || it->second.token != token) return nullptr;
        return &it->second.pending;
    }

    void finish(const QUuid& project, const QUuid& token) {
        auto it = passes_.find(project);
        if (it != passes_.end() && it->second.token == token) passes_.erase(it);
    }

    // Drops the work waiting for every pass, on the calling thread (a pass whose thread runs at
    // a low priority then has little left to free when it ends).
    void clearAllPending() {
        for (auto& [project, pass] : passes_) pass.pending = Pending();
    }

private:
    struct Pass {
        QUuid token;
        std::optional<Task> task;
        Pending pending;
    };
    std::map<QUuid, Pass> passes_;
};

// The operations over queues of relative paths used by the scan service's passes.
class PathPassQueue : public ProjectPassQueue<PathQueue> {
public:
    Task enqueue(const QUuid& project, const std::vector<std::string>& paths,
                 const std::function<Task(const QUuid& token)>& start) {
        return ProjectPassQueue<PathQueue>::enqueue(project, [&](PathQueue& q) { q.append(paths); }, start);
    }
    // The next batch, or none when the token is stale or nothing is pending.
    std::optional<std::vector<std::string>> takeNext(const QUuid& project, const QUuid& token, long batchSize) {
        PathQueue* q = pendingFor(project, token);
        if (!q || q->isEmpty()) return std::nullopt;
        return q->take(batchSize);
    }
    // True when it did nothing because no pass with that token exists.
    bool clearPending(const QUuid& project, const QUuid& token) {
        PathQueue* q = pendingFor(project, token);
        if (!q) return true;
        *q = PathQueue();
        return false;
    }
};

}  // namespace vardel
