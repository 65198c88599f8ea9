// Scans for refresh-coordinator tests that stay open until the test finishes them, so that
// requests can arrive while one runs.
#pragma once

#include "Vardel/watching/project_refresh_coordinator.h"
#include "Vardel/support/testing/event_pump.h"

#include <QPromise>

#include <memory>
#include <vector>

namespace vardel::test {

struct HeldScan {
    ScanScope scope;
    std::shared_ptr<ScanControl> control;
    std::shared_ptr<QPromise<ScanOutcome>> promise;
    std::shared_ptr<CancellationToken> cancellation;
};

class HeldScans {
public:
    // The coordinator's scan dependency: records each scan and leaves it running.
    decltype(ProjectRefreshCoordinator::Dependencies::scan) starter() {
        return [this](const QUuid&, const ScanScope& scope, const std::shared_ptr<ScanControl>& control) {
            auto promise = std::make_shared<QPromise<ScanOutcome>>();
            promise->start();
            auto cancellation = std::make_shared<CancellationToken>();
            scans_.push_back({scope, control, promise, cancellation});
            return ScanTask{promise->future(), cancellation};
        };
    }

    // Ends scan `index` with `outcome` and lets its continuations run.
    void finish(std::size_t index, ScanOutcome outcome) {
        scans_[index].promise->addResult(outcome);
        scans_[index].promise->finish();
        pumpFor(50);
    }

    std::size_t size() const { return scans_.size(); }
    bool empty() const { return scans_.empty(); }
    HeldScan& operator[](std::size_t index) { return scans_[index]; }
    HeldScan& back() { return scans_.back(); }

private:
    std::vector<HeldScan> scans_;
};

}  // namespace vardel::test
