// The end of the program: calls still queued when the event loop has ended hold what they captured,
// here the last reference to an object with a QObject in it that has an event of its own waiting (as
// a background load's result holds the library and its notifier). They are dropped before the application object goes, and the
// application object then ends; otherwise its own end deletes them under its lock of the posted
// events, the QObject asks for that lock as it goes, and the program never ends.
#include "Vardel/shell/vardel_main.h"

#include <QCoreApplication>
#include <QObject>
#include <QPointer>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include <unistd.h>

namespace vardel {
namespace {

struct HeldByACall {
    QObject notifier;
};

// In the child of a death test: queues a call that holds the only reference, drops what is posted
// as the program does at its end, then ends the application object as the program's return does.
// A child that hangs is ended by its alarm, which fails the expectation.
[[noreturn]] void endTheApplicationWithACallQueued() {
    ::alarm(20);
    auto held = std::make_shared<HeldByACall>();
    QPointer<QObject> notifier(&held->notifier);
    QMetaObject::invokeMethod(QCoreApplication::instance(), [held] {}, Qt::QueuedConnection);
    // And the QObject has an event of its own waiting (a queued signal, say).
    QMetaObject::invokeMethod(&held->notifier, [] {}, Qt::QueuedConnection);
    held.reset();
    dropPostedEvents();
    if (notifier) std::_Exit(3);  // the call, and what it holds, is still there
    // The test program's application object, ended here and never again: the child exits at once.
    QCoreApplication::instance()->~QCoreApplication();
    std::_Exit(0);
}

TEST(ProgramEndTest, ACallStillQueuedWithAnObjectInItDoesNotHoldUpTheEnd) {
    EXPECT_EXIT(endTheApplicationWithACallQueued(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vardel
