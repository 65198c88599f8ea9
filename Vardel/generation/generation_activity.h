#pragma once

// Tells a project window when its project starts or stops having a current generation job (one
// that is queued, loading its model or running, of any backend), so the toolbar's task item is
// shown or hidden; ordinary progress of a job does not disturb the window.

#include "Vardel/generation/generation_job.h"

#include <QObject>
#include <QPointer>
#include <QUuid>

#include <vector>

namespace vardel {

class GenerationService;

class GenerationActivity : public QObject {
    Q_OBJECT
public:
    GenerationActivity(GenerationService& service, const QUuid& projectID, QObject* parent = nullptr);

    static bool hasCurrentJob(const std::vector<GenerationJob>& jobs, const QUuid& projectID);

    GenerationService* generationService() const { return service_; }
    const QUuid& projectID() const { return projectID_; }

signals:
    // The answer of hasCurrentJob for this project flipped; read it afresh from the service.
    void changed();

private:
    QPointer<GenerationService> service_;
    QUuid projectID_;
    bool last_ = false;
};

}  // namespace vardel
