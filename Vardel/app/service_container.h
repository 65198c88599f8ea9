#pragma once

// The composition root: every long-lived service of the application is made in one place, a named
// registration of this container, on first use, once.
//
//   container.addSingleton<MediaService>("mediaService", ServiceIsolation::mainThread,
//                                        [](ServiceContainer& c) { return std::make_shared<MediaService>(...); });
//   MediaService& media = container.resolve<MediaService>("mediaService");
//
// A singleton's builder runs on its first resolution; later resolutions answer the kept instance.
// An unscoped registration runs its builder on every resolution; the application uses them to
// hand out a singleton under one of its interfaces. Builders may resolve other registrations.
// Resolutions are serialised under one recursive lock, so a singleton is made once even when two
// threads ask at the same moment. A builder that (through others) asks for itself is a cycle: the
// process stops with the chain of names. A registration bound to the main thread stops the process
// when it is resolved from any other thread. Instances are destroyed in the reverse order of their
// making when the container ends, which must happen before the application object goes.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <typeindex>
#include <unordered_map>
#include <vector>

namespace vardel {

enum class ServiceIsolation { any, mainThread };

class ServiceContainer {
public:
    template <typename T>
    using Builder = std::function<std::shared_ptr<T>(ServiceContainer&)>;
    template <typename T>
    using ViewBuilder = std::function<T&(ServiceContainer&)>;
    // Run by shutDownBuiltServices() for a singleton that was made.
    template <typename T>
    using Shutdown = std::function<void(T&)>;

    // The thread that makes the container is its main thread.
    ServiceContainer();
    // Destroys the singletons in the reverse order of their making.
    ~ServiceContainer();
    ServiceContainer(const ServiceContainer&) = delete;
    ServiceContainer& operator=(const ServiceContainer&) = delete;

    template <typename T>
    void addSingleton(std::string name, ServiceIsolation isolation, Builder<T> builder, Shutdown<T> shutdown = {}) {
        Entry entry;
        entry.type = typeid(T);
        entry.isolation = isolation;
        entry.singleton = true;
        entry.build = [builder = std::move(builder)](ServiceContainer& c) -> Instance {
            std::shared_ptr<T> made = builder(c);
            T* raw = made.get();
            return {std::static_pointer_cast<void>(std::move(made)), raw};
        };
        if (shutdown)
            entry.shutdown = [shutdown = std::move(shutdown)](void* object) { shutdown(*static_cast<T*>(object)); };
        add(std::move(name), std::move(entry));
    }

    template <typename T>
    void addUnscoped(std::string name, ServiceIsolation isolation, ViewBuilder<T> builder) {
        Entry entry;
        entry.type = typeid(T);
        entry.isolation = isolation;
        entry.singleton = false;
        entry.build = [builder = std::move(builder)](ServiceContainer& c) -> Instance {
            T& object = builder(c);
            return {nullptr, &object};
        };
        add(std::move(name), std::move(entry));
    }

    // The instance of the registration, made when needed. Stops the process for an unknown name,
    // a type other than the registered one, a cycle, or a main-thread registration asked for on
    // another thread.
    template <typename T>
    T& resolve(std::string_view name) {
        return *static_cast<T*>(resolveErased(name, typeid(T)));
    }

    // The made instance of a singleton, or null when it was never made; never makes anything.
    template <typename T>
    T* builtInstance(std::string_view name) const {
        return static_cast<T*>(builtErased(name, typeid(T)));
    }

    bool isRegistered(std::string_view name) const;
    bool isBuilt(std::string_view name) const;
    // Names of the singletons made so far, in the order their builders finished.
    std::vector<std::string> buildOrder() const;

    // Runs the shutdown routine of every singleton that was made, in the reverse order of making,
    // once; singletons never made are left unmade.
    void shutDownBuiltServices();
    // Destroys every made singleton, in the reverse order of making (the destructor does it too).
    void destroyAll();

    bool isMainThread() const { return std::this_thread::get_id() == mainThread_; }

private:
    struct Instance {
        std::shared_ptr<void> owner;  // null for an unscoped view
        void* object = nullptr;
    };
    struct Entry {
        std::type_index type = typeid(void);
        ServiceIsolation isolation = ServiceIsolation::any;
        bool singleton = true;
        std::function<Instance(ServiceContainer&)> build;
        std::function<void(void*)> shutdown;
        Instance instance;
        bool shutDown = false;
    };

    void add(std::string name, Entry entry);
    void* resolveErased(std::string_view name, std::type_index type);
    void* builtErased(std::string_view name, std::type_index type) const;
    Entry& entryLocked(std::string_view name, std::type_index type) const;
    [[noreturn]] void fail(const std::string& message) const;

    mutable std::recursive_mutex mutex_;
    std::thread::id mainThread_;
    mutable std::unordered_map<std::string, Entry> entries_;
    std::vector<std::string> building_;
    std::vector<std::string> built_;
};

// A dependency that is resolved the first time it is read, not when its owner is made: for
// dependencies that would otherwise form a cycle, and for services the owner may never need.
template <typename T>
class LazyService {
public:
    LazyService(ServiceContainer& container, std::string name) : container_(&container), name_(std::move(name)) {}

    T& get() {
        if (!object_) object_ = &container_->resolve<T>(name_);
        return *object_;
    }
    T* operator->() { return &get(); }
    T& operator*() { return get(); }
    // The instance when it was made, without making it.
    T* ifBuilt() const { return object_ ? object_ : container_->builtInstance<T>(name_); }
    const std::string& name() const { return name_; }

private:
    ServiceContainer* container_;
    std::string name_;
    T* object_ = nullptr;
};

}  // namespace vardel
