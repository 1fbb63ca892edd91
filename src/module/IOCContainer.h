#pragma once
// A small service container: factories stored by service type and registration name.
// Resolution uses the registration whose name sorts first. The container has no lock:
// it is filled on the host's thread before request handlers start resolving.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <utility>

namespace Plinth {

inline const std::wstring kUnnamedRegistration = L"Unnamed registration";

class IOCFactoryInterface {
  public:
    virtual ~IOCFactoryInterface() = default;
    virtual const std::type_info& type() const = 0;
    virtual const std::wstring& name() const = 0;
    virtual std::shared_ptr<void> resolve() = 0;
};

template <class T>
class IOCBaseFactory : public IOCFactoryInterface {
  public:
    explicit IOCBaseFactory(std::wstring name) : name_(std::move(name)) {}
    const std::type_info& type() const override { return typeid(T); }
    const std::wstring& name() const override { return name_; }
    std::shared_ptr<void> resolve() override { return create(); }
    virtual std::shared_ptr<T> create() = 0;

  private:
    std::wstring name_;
};

template <class T>
class IOCInstanceReturningFactory : public IOCBaseFactory<T> {
  public:
    IOCInstanceReturningFactory(std::wstring name, std::shared_ptr<T> instance)
        : IOCBaseFactory<T>(std::move(name)), instance_(std::move(instance)) {}
    std::shared_ptr<T> create() override { return instance_; }

  private:
    std::shared_ptr<T> instance_;
};

class IOCContainer;

// Resolves constructor dependencies recursively through the same container.
struct IOCRecursiveResolve {};

template <class T, class ResolvePolicy = IOCRecursiveResolve,
          class CreateFn = std::function<std::shared_ptr<T>()>>
class IOCDelegateFactory : public IOCBaseFactory<T> {
  public:
    IOCDelegateFactory(std::wstring name, IOCContainer* container, CreateFn createFn)
        : IOCBaseFactory<T>(std::move(name)), container_(container), createFn_(std::move(createFn)) {}
    std::shared_ptr<T> create() override { return createFn_(); }

  protected:
    IOCContainer* container_;  // not owned: the container owns this factory

  private:
    CreateFn createFn_;
};

// Makes a new Impl for every resolution.
template <class T, class Impl>
class IOCResolvableFactory : public IOCDelegateFactory<T> {
  public:
    IOCResolvableFactory(std::wstring name, IOCContainer* container)
        : IOCDelegateFactory<T>(std::move(name), container,
                                []() -> std::shared_ptr<T> { return std::make_shared<Impl>(); }) {}
};

class IOCContainer {
  public:
    IOCContainer() = default;
    virtual ~IOCContainer() = default;
    IOCContainer(const IOCContainer&) = delete;
    IOCContainer& operator=(const IOCContainer&) = delete;

    template <class T>
    bool isRegistered(const std::wstring& name = kUnnamedRegistration) const {
        const auto type = services_.find(key<T>());
        return type != services_.end() && type->second.count(name) != 0;
    }

    template <class T>
    void unregister(const std::wstring& name = kUnnamedRegistration) {
        const auto type = services_.find(key<T>());
        if (type != services_.end()) {
            type->second.erase(name);  // the type entry stays, possibly empty
        }
    }

    template <class T>
    void registerInstance(const std::wstring& name, std::shared_ptr<T> instance) {
        store<T>(name, std::make_shared<IOCInstanceReturningFactory<T>>(name, std::move(instance)));
    }

    template <class T>
    void registerInstance(std::shared_ptr<T> instance) {
        registerInstance<T>(kUnnamedRegistration, std::move(instance));
    }

    template <class T, class Impl = T>
    void registerType() {
        store<T>(kUnnamedRegistration,
                 std::make_shared<IOCResolvableFactory<T, Impl>>(kUnnamedRegistration, this));
    }

    // Null when T has no registration. A factory's exception passes to the caller.
    template <class T>
    std::shared_ptr<T> resolve() const {
        const auto type = services_.find(key<T>());
        if (type == services_.end() || type->second.empty()) {
            return nullptr;
        }
        // Work on a copy so a factory that registers through this container cannot
        // invalidate the map being read.
        const Registrations registrations = type->second;
        return std::static_pointer_cast<T>(registrations.begin()->second->resolve());
    }

  private:
    // Ordered by plain code-unit comparison, case-sensitive.
    using Registrations = std::map<std::wstring, std::shared_ptr<IOCFactoryInterface>>;

    template <class T>
    static std::type_index key() {
        return std::type_index(typeid(T));
    }

    template <class T>
    void store(const std::wstring& name, std::shared_ptr<IOCFactoryInterface> factory) {
        unregister<T>(name);
        services_[key<T>()][name] = std::move(factory);
    }

    std::map<std::type_index, Registrations> services_;
};

}  // namespace Plinth
