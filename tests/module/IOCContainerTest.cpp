/*
 * These tests cover Plinth::IOCContainer, keyed by type and registration name. An instance
 * registration returns the same shared object on every resolve, while registerType builds a new
 * object on each resolve. Registering again replaces and releases the old instance. With no name
 * given, resolve picks the name that sorts first. Exceptions thrown by constructors reach the
 * caller, and destroying the container releases what it held.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "module/IOCContainer.h"

namespace Plinth {
namespace {

struct Service {
    virtual ~Service() = default;
};
struct OtherService {
    virtual ~OtherService() = default;
};
// made counts the constructor calls, so the test can tell how many objects resolve built.
struct Resolvable {
    Resolvable() { ++made; }
    static int made;
};
int Resolvable::made = 0;

// Its constructor always throws, so resolving it tests how errors come out of a factory.
struct Throwing {
    Throwing() { throw std::runtime_error("cannot make"); }
};

TEST(IOCContainer, InstanceRegistrationResolvesTheSameObject) {
    IOCContainer container;
    auto service = std::make_shared<Service>();
    container.registerInstance<Service>(service);
    EXPECT_TRUE(container.isRegistered<Service>());
    EXPECT_EQ(service, container.resolve<Service>());
    EXPECT_EQ(container.resolve<Service>(), container.resolve<Service>());
}

// made is reset after registration, so only the two resolves count. They must give two distinct
// objects.
TEST(IOCContainer, ResolvableTypeMakesANewObjectEachTime) {
    IOCContainer container;
    container.registerType<Resolvable>();
    Resolvable::made = 0;
    const auto first = container.resolve<Resolvable>();
    const auto second = container.resolve<Resolvable>();
    ASSERT_TRUE(first && second);
    EXPECT_NE(first, second);
    EXPECT_EQ(2, Resolvable::made);
}

// A use count of 2 means the test and the container each hold the first instance. It falls to 1
// once that instance is replaced.
TEST(IOCContainer, RegisteringAgainReplacesAndReleasesThePreviousInstance) {
    IOCContainer container;
    auto first = std::make_shared<Service>();
    auto second = std::make_shared<Service>();
    container.registerInstance<Service>(first);
    EXPECT_EQ(2, first.use_count());
    container.registerInstance<Service>(second);
    EXPECT_EQ(1, first.use_count()) << "the container no longer holds the replaced instance";
    EXPECT_EQ(second, container.resolve<Service>());
}

// unregister removes the registration, and a second unregister with nothing registered is
// harmless.
TEST(IOCContainer, UnregisteredTypeResolvesToNull) {
    IOCContainer container;
    EXPECT_EQ(nullptr, container.resolve<Service>());
    EXPECT_FALSE(container.isRegistered<Service>());

    container.registerInstance<Service>(std::make_shared<Service>());
    container.unregister<Service>();
    EXPECT_FALSE(container.isRegistered<Service>());
    EXPECT_EQ(nullptr, container.resolve<Service>());
    container.unregister<Service>();  // nothing registered: nothing happens
}

// With no name given, resolve picks the smallest name, so "A" wins over "B" whatever order they
// were registered in. Names are matched exactly, so "b" is not registered.
TEST(IOCContainer, ResolutionUsesTheNameThatSortsFirst) {
    IOCContainer container;
    auto b = std::make_shared<Service>();
    auto a = std::make_shared<Service>();
    container.registerInstance<Service>(L"B", b);
    container.registerInstance<Service>(L"A", a);
    EXPECT_EQ(a, container.resolve<Service>());
    // Plain code-unit order: upper case sorts before lower case.
    container.registerInstance<Service>(L"a", std::make_shared<Service>());
    EXPECT_EQ(a, container.resolve<Service>());
    EXPECT_TRUE(container.isRegistered<Service>(L"B"));
    EXPECT_FALSE(container.isRegistered<Service>(L"b"));
}

// Registrations of one type do not affect another: removing Service leaves OtherService and
// Resolvable as they were.
TEST(IOCContainer, TypesAreKeptApart) {
    IOCContainer container;
    auto service = std::make_shared<Service>();
    auto other = std::make_shared<OtherService>();
    container.registerInstance<Service>(service);
    container.registerInstance<OtherService>(other);
    container.registerType<Resolvable>();
    EXPECT_EQ(service, container.resolve<Service>());
    EXPECT_EQ(other, container.resolve<OtherService>());
    container.unregister<Service>();
    EXPECT_EQ(other, container.resolve<OtherService>());
    EXPECT_NE(nullptr, container.resolve<Resolvable>());
}

// resolve does not catch the constructor's exception.
TEST(IOCContainer, FactoryExceptionReachesTheCaller) {
    IOCContainer container;
    container.registerType<Throwing>();
    EXPECT_THROW(container.resolve<Throwing>(), std::runtime_error);
}

// The test's shared_ptr is the only owner left after the container goes out of scope.
TEST(IOCContainer, ReleasesItsInstancesWhenDestroyed) {
    auto service = std::make_shared<Service>();
    {
        IOCContainer container;
        container.registerInstance<Service>(service);
        EXPECT_EQ(2, service.use_count());
    }
    EXPECT_EQ(1, service.use_count());
}

}  // namespace
}  // namespace Plinth
