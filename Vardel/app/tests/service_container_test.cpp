// The container's rules with small services of the test's own: lazy and single making under
// concurrent first use, views of one singleton, cycles and main-thread registrations stopping the
// process, destruction in reverse order and shutdown only of what was made.
#include "Vardel/app/service_container.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace vardel {
namespace {

using Iso = ServiceIsolation;

// Collects events in the order they happen. Recorders write to it from their destructors too, so a
// journal must outlive every recorder that refers to it.
struct Journal {
    std::vector<std::string> events;
};

// Logs its own making and destruction under its name, which lets a test read the lifetimes of
// several services as one sequence.
struct Recorder {
    Recorder(Journal& journal, std::string name) : journal(journal), name(std::move(name)) {
        // The parameter was moved from in the initializer list, so the text must come from the
        // member; plain `name` here would mean the emptied parameter.
        journal.events.push_back("make " + this->name);
    }
    ~Recorder() { journal.events.push_back("destroy " + name); }
    Journal& journal;
    std::string name;
};

// The interface under which a test asks for a service whose concrete type is Speaker.
class Speaking {
public:
    virtual ~Speaking() = default;
    virtual std::string word() const = 0;
};
struct Speaker : Speaking {
    std::string word() const override { return "hello"; }
};

TEST(ServiceContainerTest, ASingletonIsMadeOnFirstUseAndOnlyOnce) {
    ServiceContainer c;
    int made = 0;
    c.addSingleton<Speaker>("speaker", Iso::any, [&](ServiceContainer&) {
        ++made;
        return std::make_shared<Speaker>();
    });
    // The view makes nothing of its own: its builder hands back a reference to the object the
    // container keeps under "speaker". The lambda's `c` is the container passed in and hides the
    // outer one.
    c.addUnscoped<Speaking>("speaking", Iso::any, [](ServiceContainer& c) -> Speaking& {
        return c.resolve<Speaker>("speaker");
    });
    // Registering runs no builder, and neither isBuilt nor builtInstance may trigger one, so the
    // count has to be zero before the first resolve.
    EXPECT_EQ(made, 0);
    EXPECT_FALSE(c.isBuilt("speaker"));
    EXPECT_EQ(c.builtInstance<Speaker>("speaker"), nullptr);
    Speaking& first = c.resolve<Speaking>("speaking");
    Speaking& second = c.resolve<Speaking>("speaking");
    EXPECT_EQ(&first, &second);
    // The cast brings both sides to the base type, so this compares the identity of one object
    // reached through the view and directly.
    EXPECT_EQ(&first, static_cast<Speaking*>(&c.resolve<Speaker>("speaker")));
    EXPECT_EQ(first.word(), "hello");
    EXPECT_EQ(made, 1);
    // Only the singleton is recorded. The view was resolved twice and still has no entry.
    EXPECT_EQ(c.buildOrder(), std::vector<std::string>{"speaker"});
}

TEST(ServiceContainerTest, ConcurrentFirstResolutionsShareOneInstance) {
    ServiceContainer c;
    // Atomic because builders run on the worker threads: if two did run at once, the count must
    // still be reliable enough to show it.
    std::atomic<int> made{0};
    c.addSingleton<Speaker>("speaker", Iso::any, [&](ServiceContainer&) {
        ++made;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // widen the window for a second maker
        return std::make_shared<Speaker>();
    });
    // Sized before the threads start, so each thread writes only its own slot and the vector never
    // reallocates; no lock is needed.
    std::vector<Speaker*> seen(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { seen[i] = &c.resolve<Speaker>("speaker"); });
    // Joining comes before any read of `seen`, which makes the threads' writes visible here.
    for (auto& t : threads) t.join();
    EXPECT_EQ(made.load(), 1);
    for (Speaker* s : seen) EXPECT_EQ(s, seen.front());
}

TEST(ServiceContainerTest, InstancesGoInTheReverseOrderOfTheirMaking) {
    // Declared outside the inner block because the container's destruction at the end of that
    // block still writes to it.
    Journal journal;
    {
        ServiceContainer c;
        c.addSingleton<Recorder>("a", Iso::any, [&](ServiceContainer&) { return std::make_shared<Recorder>(journal, "a"); });
        c.addSingleton<Recorder>("b", Iso::any, [&](ServiceContainer& c) {
            c.resolve<Recorder>("a");  // b needs a, so a is made first
            return std::make_shared<Recorder>(journal, "b");
        });
        c.addSingleton<Recorder>("c", Iso::any, [&](ServiceContainer&) { return std::make_shared<Recorder>(journal, "c"); });
        c.addSingleton<Recorder>("never", Iso::any,
                                 [&](ServiceContainer&) { return std::make_shared<Recorder>(journal, "never"); });
        // Making starts with "c", which is registered after "a" and "b", so an order that merely
        // followed the registrations would fail the check below.
        c.resolve<Recorder>("c");
        c.resolve<Recorder>("b");
        // Resolving "b" enters its builder first, but "a" is finished inside that builder, so "a"
        // is recorded ahead of "b".
        EXPECT_EQ(c.buildOrder(), (std::vector<std::string>{"c", "a", "b"}));
    }
    // Made as c, a, b and destroyed as b, a, c: "b" goes before the "a" it needed. "never" was not
    // resolved, so it leaves neither a make nor a destroy event.
    EXPECT_EQ(journal.events, (std::vector<std::string>{"make c", "make a", "make b", "destroy b", "destroy a",
                                                        "destroy c"}));
}

// A service whose destructor waits for a thread of its own that still asks the container for a
// neighbour (a scan service waiting for its back-fill pass, which re-keys thumbnails): destruction
// must not hold the container while that thread asks.
struct WaitsForItsThread {
    WaitsForItsThread(ServiceContainer& container, bool& finished) : container(container), finished(finished) {}
    ~WaitsForItsThread() {
        // Shared with the detached thread, so the promise stays valid for whichever of the two
        // finishes last, even when the wait below gives up first.
        auto done = std::make_shared<std::promise<void>>();
        auto ended = done->get_future();
        std::thread([&c = container, done] {
            // The neighbour was made before the waiter, so under reverse destruction it still
            // exists while the waiter's destructor runs.
            c.resolve<Speaking>("neighbour");
            done->set_value();
        }).detach();
        // The limit turns a deadlock into a false result that the test can report, instead of a
        // test run that hangs forever.
        finished = ended.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    }
    ServiceContainer& container;
    bool& finished;
};

TEST(ServiceContainerTest, ADestructorWaitingForAThreadThatResolvesANeighbourEnds) {
    // Lives outside the block because the waiter's destructor writes it while the container is
    // being destroyed.
    bool finished = false;
    {
        ServiceContainer c;
        c.addSingleton<Speaking>("neighbour", Iso::any, [](ServiceContainer&) { return std::make_shared<Speaker>(); });
        c.addSingleton<WaitsForItsThread>("waiter", Iso::any, [&](ServiceContainer& c) {
            // Resolved only for the order: this puts the neighbour ahead of the waiter in the
            // making, and therefore behind it in the destruction.
            c.resolve<Speaking>("neighbour");
            return std::make_shared<WaitsForItsThread>(c, finished);
        });
        c.resolve<WaitsForItsThread>("waiter");
    }
    EXPECT_TRUE(finished);
}

TEST(ServiceContainerTest, ShutdownRunsOnceForMadeSingletonsOnlyInReverseOrder) {
    ServiceContainer c;
    std::vector<std::string> stopped;
    // The three registrations share one type and differ only by name. Each shutdown hook copies
    // the `name` pointer, which refers to a string literal and so stays valid after the loop.
    for (const char* name : {"worker", "upscaler", "unused"})
        c.addSingleton<Speaker>(
            name, Iso::any, [](ServiceContainer&) { return std::make_shared<Speaker>(); },
            [&stopped, name](Speaker&) { stopped.push_back(name); });
    c.resolve<Speaker>("worker");
    c.resolve<Speaker>("upscaler");
    c.shutDownBuiltServices();
    // The repeat must add nothing; hooks that ran again would leave four entries instead of two.
    c.shutDownBuiltServices();
    EXPECT_EQ(stopped, (std::vector<std::string>{"upscaler", "worker"}));
    // Shutting down must not make a service just to stop it.
    EXPECT_FALSE(c.isBuilt("unused"));
}

using ServiceContainerDeathTest = ::testing::Test;

// EXPECT_DEATH runs its block in a child process and matches the text against that child's error
// output, so the test process itself survives. GoogleTest runs suites whose names end in DeathTest
// ahead of the others, here before the tests that start threads.
TEST_F(ServiceContainerDeathTest, ACycleStopsTheProcessWithTheChainOfNames) {
    EXPECT_DEATH(
        {
            ServiceContainer c;
            c.addSingleton<Speaker>("modelStore", Iso::any, [](ServiceContainer& c) {
                // While "modelStore" is still being made, its builder asks for "generation", whose
                // builder asks for "modelStore" again. The expected chain therefore begins and
                // ends with the same name.
                c.resolve<Speaker>("generation");
                return std::make_shared<Speaker>();
            });
            c.addSingleton<Speaker>("generation", Iso::any, [](ServiceContainer& c) {
                c.resolve<Speaker>("modelStore");
                return std::make_shared<Speaker>();
            });
            c.resolve<Speaker>("modelStore");
        },
        "cycle of registrations: modelStore -> generation -> modelStore");
}

TEST_F(ServiceContainerDeathTest, AMainThreadRegistrationAskedForOnAnotherThreadStopsTheProcess) {
    // Directly, and through the builder of a registration that may run anywhere.
    EXPECT_DEATH(
        {
            ServiceContainer c;
            c.addSingleton<Speaker>("windowBound", Iso::mainThread,
                                    [](ServiceContainer&) { return std::make_shared<Speaker>(); });
            std::thread([&] { c.resolve<Speaker>("windowBound"); }).join();
        },
        "\"windowBound\" belongs to the main thread");
    // "localModelStore" itself may be made on any thread, but its builder runs on the thread that
    // asked. The nested resolve is what breaks the rule, so the message names "localModelUse".
    EXPECT_DEATH(
        {
            ServiceContainer c;
            c.addSingleton<Speaker>("localModelUse", Iso::mainThread,
                                    [](ServiceContainer&) { return std::make_shared<Speaker>(); });
            c.addSingleton<Speaker>("localModelStore", Iso::any, [](ServiceContainer& c) {
                c.resolve<Speaker>("localModelUse");
                return std::make_shared<Speaker>();
            });
            std::thread([&] { c.resolve<Speaker>("localModelStore"); }).join();
        },
        "\"localModelUse\" belongs to the main thread");
}

TEST_F(ServiceContainerDeathTest, UnknownNamesWrongTypesAndDoubleDeclarationsStopTheProcess) {
    EXPECT_DEATH(
        {
            ServiceContainer c;
            c.resolve<Speaker>("missing");
        },
        "no registration is named \"missing\"");
    // The name exists but was registered for Speaker, so asking for Journal must stop on the type
    // rather than hand out a wrongly typed reference.
    EXPECT_DEATH(
        {
            ServiceContainer c;
            c.addSingleton<Speaker>("speaker", Iso::any, [](ServiceContainer&) { return std::make_shared<Speaker>(); });
            c.resolve<Journal>("speaker");
        },
        "\"speaker\" yields");
    // Nothing is resolved here: the second pass of the loop already stops the process at
    // registration.
    EXPECT_DEATH(
        {
            ServiceContainer c;
            for (int i = 0; i < 2; ++i)
                c.addSingleton<Speaker>("speaker", Iso::any,
                                        [](ServiceContainer&) { return std::make_shared<Speaker>(); });
        },
        "declared twice");
}

TEST(ServiceContainerTest, ALazyDependencyIsResolvedOnFirstRead) {
    ServiceContainer c;
    int made = 0;
    c.addSingleton<Speaker>("speaker", Iso::any, [&](ServiceContainer&) {
        ++made;
        return std::make_shared<Speaker>();
    });
    // Constructing the handle resolves nothing, and ifBuilt only looks, so the count is still zero
    // after both.
    LazyService<Speaker> lazy(c, "speaker");
    EXPECT_EQ(lazy.ifBuilt(), nullptr);
    EXPECT_EQ(made, 0);
    // The arrow is the first real read and makes the speaker. The comparison that follows then
    // finds the container's own instance, and the count stays at one.
    EXPECT_EQ(lazy->word(), "hello");
    EXPECT_EQ(lazy.ifBuilt(), &c.resolve<Speaker>("speaker"));
    EXPECT_EQ(made, 1);
}

}  // namespace
}  // namespace vardel
