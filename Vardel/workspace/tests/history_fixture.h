// A real in-memory library with two projects and their generation history, rows written through
// the history service the way the generation service writes them.
#pragma once

#include "Vardel/generation/generation_history_service.h"
#include "Vardel/store/schema/generation_history_entity.h"
#include "Vardel/store/schema/library_store.h"
#include "Vardel/store/engine/object_context.h"
#include "Vardel/store/schema/project_entity.h"
#include "Vardel/support/testing/event_pump.h"

#include <QCoreApplication>
#include <QTimeZone>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vardel::test {

// Builds an in-memory library with two saved projects and gives tests a short way to put history
// rows into it. A test fills in the fields of a Row that matter to it, and addRow copies them into
// a GenerationRecord, passes that to the history service and fetches the stored entity back by its
// job id. The service and the tests share the library's view context, so a row is there to read as
// soon as addRow returns.
struct Row {
    std::optional<QDateTime> createdAt;
    std::string status = "completed";
    std::optional<std::string> prompt = std::string("a lighthouse at dusk");
    std::string templateName = "Z-Image Turbo";
    std::string provider = "Local";
    std::vector<std::string> outputs = {"Generated/lighthouse-0001.png"};
    std::optional<std::map<std::string, AnyCodableValue>> parameters;
    std::optional<std::string> error;
    std::optional<QDateTime> completedAt;
    std::optional<QUuid> jobID;
};

class HistoryFixture : public ::testing::Test {
protected:
    HistoryFixture() {
        // Both projects are saved here because addRow needs their ids, and rows go to the first
        // one unless an owner is named.
        auto& context = library->viewContext();
        auto a = context.insert<ProjectEntity>();
        a->setName("Portraits");
        auto b = context.insert<ProjectEntity>();
        b->setName("Landscapes");
        context.save();
        project = a;
        other = b;
    }

    ObjectContext& context() { return library->viewContext(); }

    // Writes one row of the project (or of another) and returns it; the row's id is the job's.
    std::shared_ptr<GenerationHistoryEntity> addRow(const Row& row, const std::shared_ptr<ProjectEntity>& owner = nullptr) {
        GenerationRecord record;
        record.projectID = (owner ? owner : project)->id();
        // A fresh id keeps rows apart when the test names none; it also serves as the lookup key
        // after the write.
        record.jobID = row.jobID.value_or(QUuid::createUuid());
        record.createdAt = row.createdAt.value_or(QDateTime::currentDateTime());
        record.completedAt = row.completedAt;
        record.templateName = row.templateName;
        record.provider = row.provider;
        record.promptSummary = row.prompt;
        record.resolvedValues = row.parameters;
        record.outputPaths = row.outputs;
        record.status = row.status;
        record.errorMessage = row.error;
        history.record(record);
        auto e = std::static_pointer_cast<GenerationHistoryEntity>(
            context().objectWithId(GenerationHistoryEntity::entityName, *record.jobID));
        // A fatal assertion needs a void function, so this records the failure and the steps below
        // check for null themselves.
        EXPECT_TRUE(e) << "row not written";
        // The store requires a creation date; a row whose stored date cannot be read has none.
        if (e && !row.createdAt) {
            e->setValue(GenerationHistoryEntity::aCreatedAt, Value(std::string("unknown")));
            context().save();
        }
        return e;
    }

    static QDateTime at(int y, int m, int d, int h = 12, int mi = 0, const QTimeZone& zone = berlin()) {
        return QDateTime(QDate(y, m, d), QTime(h, mi), zone);
    }
    static QTimeZone berlin() { return QTimeZone(QByteArrayLiteral("Europe/Berlin")); }

    std::shared_ptr<LibraryStore> library = LibraryStore::openInMemory();
    // Must stay below library: members are built in declaration order, and this one takes the
    // library's context.
    GenerationHistoryService history{library->viewContext()};
    std::shared_ptr<ProjectEntity> project;
    std::shared_ptr<ProjectEntity> other;
};

}  // namespace vardel::test
