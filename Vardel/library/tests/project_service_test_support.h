#pragma once

// Shared pieces of the data-service tests: waiting for a future while the GUI thread's events run,
// and saves that the store refuses.

#include "Vardel/store/engine/object_context.h"
#include "Vardel/store/engine/sqlite_database.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFuture>
#include <QThread>

#include <gtest/gtest.h>

#include <string>

namespace vardel::test {

// Runs the event loop until the future finished. The deadline only keeps a broken test from
// hanging the run; nothing depends on how long the work takes.
template <typename T>
bool waitFor(const QFuture<T>& future) {
    QDeadlineTimer deadline(120'000);
    while (!future.isFinished() && !deadline.hasExpired()) {
        QCoreApplication::processEvents();
        QThread::msleep(1);
    }
    return future.isFinished();
}

template <typename Predicate>
bool waitUntil(Predicate done) {
    QDeadlineTimer deadline(120'000);
    while (!done() && !deadline.hasExpired()) {
        QCoreApplication::processEvents();
        QThread::msleep(1);
    }
    return done();
}

// Makes the context's connection refuse one kind of write to one table (INSERT, UPDATE or
// DELETE), as a full disk or a broken store would, until the object goes.
class RefusedWrites {
public:
    RefusedWrites(ObjectContext& context, std::string table, std::string operation)
        : context_(context), name_("refuse_" + operation + "_" + table) {
        context_.connection().execute("CREATE TEMP TRIGGER " + name_ + " BEFORE " + operation + " ON " + table +
                                      " BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");
    }
    ~RefusedWrites() { context_.connection().execute("DROP TRIGGER IF EXISTS temp." + name_); }
    RefusedWrites(const RefusedWrites&) = delete;
    RefusedWrites& operator=(const RefusedWrites&) = delete;

private:
    ObjectContext& context_;
    std::string name_;
};

}  // namespace vardel::test
