/*
 * Keeps named registrations and makes their instances on demand. A resolution checks name, type
 * and thread, answers a kept singleton or runs the builder, which may come back in for its own
 * dependencies. A singleton is noted once its builder has finished, so dependencies stand before
 * their users. Shutdown and destruction walk that list backwards, which lets a service still use
 * what it was built from. The recursive mutex guards all of this state.
 */
#include "Vardel/app/service_container.h"

#include "Vardel/support/app_logger.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace vardel {

ServiceContainer::ServiceContainer() : mainThread_(std::this_thread::get_id()) {}

ServiceContainer::~ServiceContainer() { destroyAll(); }

void ServiceContainer::fail(const std::string& message) const {
    AppLogger::make("ServiceContainer").fault("{}", message);
    std::fprintf(stderr, "ServiceContainer: %s\n", message.c_str());
    // Flushed by hand, since abort() need not flush open streams.
    std::fflush(stderr);
    std::abort();
}

void ServiceContainer::add(std::string name, Entry entry) {
    std::lock_guard lock(mutex_);
    if (entries_.contains(name)) fail("the registration \"" + name + "\" is declared twice");
    entries_.emplace(std::move(name), std::move(entry));
}

// The caller must hold the mutex; the reference points into the map.
ServiceContainer::Entry& ServiceContainer::entryLocked(std::string_view name, std::type_index type) const {
    auto it = entries_.find(std::string(name));
    if (it == entries_.end()) fail("no registration is named \"" + std::string(name) + "\"");
    if (it->second.type != type)
        fail("\"" + std::string(name) + "\" yields " + it->second.type.name() + ", not " + type.name());
    return it->second;
}

void* ServiceContainer::resolveErased(std::string_view name, std::type_index type) {
    std::lock_guard lock(mutex_);
    Entry& entry = entryLocked(name, type);
    // Tested before the kept instance is returned, so the thread rule holds for made singletons
    // too.
    if (entry.isolation == ServiceIsolation::mainThread && !isMainThread())
        fail("\"" + std::string(name) + "\" belongs to the main thread and was asked for on another thread");
    if (entry.singleton && entry.instance.object) return entry.instance.object;

    const std::string key(name);
    // With x, a and b being built, a request for a reports "a -> b -> a"; x is not part of the
    // cycle.
    if (std::find(building_.begin(), building_.end(), key) != building_.end()) {
        std::string chain;
        auto start = std::find(building_.begin(), building_.end(), key);
        for (auto it = start; it != building_.end(); ++it) chain += *it + " -> ";
        fail("cycle of registrations: " + chain + key);
    }
    building_.push_back(key);
    // Takes the name off again even when the builder throws, so a later attempt is not mistaken
    // for a cycle.
    struct Pop {
        std::vector<std::string>& stack;
        ~Pop() { stack.pop_back(); }
    } pop{building_};
    // Runs with the mutex held: nested resolutions on this thread enter again, other threads wait.
    Instance made = entry.build(*this);
    if (!made.object) fail("the builder of \"" + key + "\" made nothing");
    if (!entry.singleton) return made.object;
    // Entries of an unordered_map keep their place while others are added, so entry is still it.
    entry.instance = std::move(made);
    // If a resolves b while being built, b lands here first, and a is destroyed before it.
    built_.push_back(key);
    return entry.instance.object;
}

void* ServiceContainer::builtErased(std::string_view name, std::type_index type) const {
    std::lock_guard lock(mutex_);
    const Entry& entry = entryLocked(name, type);
    // An unscoped registration gives null, having no kept instance; an unknown name still stops
    // the process.
    return entry.singleton ? entry.instance.object : nullptr;
}

bool ServiceContainer::isRegistered(std::string_view name) const {
    std::lock_guard lock(mutex_);
    return entries_.contains(std::string(name));
}

bool ServiceContainer::isBuilt(std::string_view name) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(std::string(name));
    return it != entries_.end() && it->second.singleton && it->second.instance.object;
}

std::vector<std::string> ServiceContainer::buildOrder() const {
    std::lock_guard lock(mutex_);
    return built_;
}

void ServiceContainer::shutDownBuiltServices() {
    std::lock_guard lock(mutex_);
    // A copy, because a shutdown routine may resolve something new and grow built_ during the
    // walk.
    const std::vector<std::string> order = built_;
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
        Entry& entry = entries_.at(*it);
        if (!entry.shutdown || entry.shutDown || !entry.instance.object) continue;
        // Set before the call, so a routine that asks for shutdown again does not run twice.
        entry.shutDown = true;
        entry.shutdown(entry.instance.object);
    }
}

void ServiceContainer::destroyAll() {
    std::unique_lock lock(mutex_);
    // Reads the end of the list afresh each round, so a singleton made while the lock was released
    // is destroyed as well. A second call finds the list empty and does nothing.
    while (!built_.empty()) {
        const std::string name = built_.back();
        built_.pop_back();
        Entry& entry = entries_.at(name);
        // Released outside the entry first, so that a destructor asking isBuilt() sees it gone.
        std::shared_ptr<void> owner = std::move(entry.instance.owner);
        entry.instance = {};
        // Destroyed outside the lock: a destructor that waits for its service's threads (a scan's
        // back-fill pass) must let them resolve the neighbours they still use. Those must be made
        // before the service (its builder resolves them), so that they are still there.
        lock.unlock();
        owner.reset();
        lock.lock();
    }
}

}  // namespace vardel
