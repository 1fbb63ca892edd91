/*
 * Declares an interface only: every operation is pure virtual, so a concrete client supplies the
 * bus traffic and the text conversion, and callers reach it through the shared pointer from
 * makeSettingsManager. Single-name calls report one bool, batch calls report per name through a
 * ResultMap, and subscriptions pair a callback with an optional property name.
 */
#pragma once
// The settings service as the rest of the library sees it: named properties kept by the
// platform's settings manager, read and written over the bus. Values travel as text;
// the typed overloads convert. Every operation returns true on success; timeouts are
// milliseconds handed unchanged to the bus request.

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

namespace Tarsel {

// The class has no data members, so a client and its state come entirely from the derived class.
class SettingsManager {
  public:
    using PropertyMap = std::unordered_map<std::wstring, std::wstring>;
    using ResultMap = std::unordered_map<std::wstring, bool>;
    using NameList = std::vector<std::wstring>;
    using NameCallback = std::function<void(const std::wstring& name)>;
    using NameValueCallback = std::function<void(const std::wstring& name, const std::wstring& value)>;

    // The virtual destructor makes releasing a derived client through a SettingsManager pointer,
    // as the factory's shared_ptr may do, run the derived destructor.
    virtual ~SettingsManager() = default;

    // Persistent setters. The two 32-bit unsigned overloads behave identically.
    virtual bool setProperty(const std::wstring& name, double value, const std::uint64_t& timeoutMs) = 0;
    virtual bool setProperty(const std::wstring& name, unsigned int value,
                             const std::uint64_t& timeoutMs) = 0;
    virtual bool setProperty(const std::wstring& name, std::uint64_t value,
                             const std::uint64_t& timeoutMs) = 0;
    // unsigned long and unsigned int are distinct types in C++, so without this overload a call
    // with an unsigned long would be ambiguous among the integer overloads.
    virtual bool setProperty(const std::wstring& name, unsigned long value,
                             const std::uint64_t& timeoutMs) = 0;
    virtual bool setProperty(const std::wstring& name, std::int64_t value,
                             const std::uint64_t& timeoutMs) = 0;
    virtual bool setProperty(const std::wstring& name, std::int32_t value,
                             const std::uint64_t& timeoutMs) = 0;
    // A bool argument matches this overload exactly; without it, bool would be promoted to int and
    // land on the int32 overload.
    virtual bool setProperty(const std::wstring& name, bool value, const std::uint64_t& timeoutMs) = 0;
    // A wide string literal binds here; without this overload the pointer would convert to bool by
    // a standard conversion and beat the user-defined conversion to std::wstring.
    virtual bool setProperty(const std::wstring& name, const wchar_t* value,
                             const std::uint64_t& timeoutMs) = 0;
    virtual bool setProperty(const std::wstring& name, const std::wstring& value,
                             const std::uint64_t& timeoutMs) = 0;
    // Each key of the returned map is a property name paired with its own success flag, so a batch
    // write is checked per name and not by one bool.
    virtual ResultMap setProperties(const PropertyMap& properties, const std::uint64_t& timeoutMs) = 0;

    // Volatile setters: the same value types, stored by the settings manager as volatile.
    virtual bool setVolatileProperty(const std::wstring& name, double value,
                                     const std::uint64_t& timeoutMs) = 0;
    virtual bool setVolatileProperty(const std::wstring& name, unsigned int value,
                                     const std::uint64_t& timeoutMs) = 0;
    virtual bool setVolatileProperty(const std::wstring& name, std::uint64_t value,
                                     const std::uint64_t& timeoutMs) = 0;
    virtual bool setVolatileProperty(const std::wstring& name, unsigned long value,
                                     const std::uint64_t& timeoutMs) = 0;
    virtual bool setVolatileProperty(const std::wstring& name, std::int64_t value,
                                     const std::uint64_t& timeoutMs) = 0;
    virtual bool setVolatileProperty(const std::wstring& name, std::int32_t value,
                                     const std::uint64_t& timeoutMs) = 0;
    virtual bool setVolatileProperty(const std::wstring& name, bool value,
                                     const std::uint64_t& timeoutMs) = 0;
    // As with the persistent setters, this keeps literals from silently choosing the bool
    // overload.
    virtual bool setVolatileProperty(const std::wstring& name, const wchar_t* value,
                                     const std::uint64_t& timeoutMs) = 0;
    virtual bool setVolatileProperty(const std::wstring& name, const std::wstring& value,
                                     const std::uint64_t& timeoutMs) = 0;
    virtual ResultMap setVolatileProperties(const PropertyMap& properties,
                                            const std::uint64_t& timeoutMs) = 0;

    // Getters: true when the property was found and its text converts to the type.
    virtual bool getProperty(const std::wstring& name, double& value, const std::uint64_t& timeoutMs) = 0;
    // The value comes back through the reference; the interface states nothing about its contents
    // after a false result.
    virtual bool getProperty(const std::wstring& name, unsigned int& value,
                             const std::uint64_t& timeoutMs) = 0;
    virtual bool getProperty(const std::wstring& name, std::uint64_t& value,
                             const std::uint64_t& timeoutMs) = 0;
    virtual bool getProperty(const std::wstring& name, unsigned long& value,
                             const std::uint64_t& timeoutMs) = 0;
    virtual bool getProperty(const std::wstring& name, std::int64_t& value,
                             const std::uint64_t& timeoutMs) = 0;
    virtual bool getProperty(const std::wstring& name, std::int32_t& value,
                             const std::uint64_t& timeoutMs) = 0;
    virtual bool getProperty(const std::wstring& name, bool& value, const std::uint64_t& timeoutMs) = 0;
    // Text comes back in a string the caller owns; there is no const wchar_t* counterpart to the
    // setter.
    virtual bool getProperty(const std::wstring& name, std::wstring& value,
                             const std::uint64_t& timeoutMs) = 0;
    // Results go into the values out-map, while the ResultMap gives a flag per requested name;
    // check the flag before reading the value.
    virtual ResultMap getProperties(const NameList& names, PropertyMap& values,
                                    const std::uint64_t& timeoutMs) = 0;
    // Prefix reads give one bool for the whole request, not one per prefix, and put the matching
    // properties into values.
    virtual bool getPropertiesByPrefix(const NameList& prefixes, PropertyMap& values,
                                       const std::uint64_t& timeoutMs) = 0;
    virtual bool getPropertiesByPrefix(const std::wstring& prefix, PropertyMap& values,
                                       const std::uint64_t& timeoutMs) = 0;

    virtual bool removeProperty(const std::wstring& name, const std::uint64_t& timeoutMs) = 0;
    virtual ResultMap removeProperties(const NameList& names, const std::uint64_t& timeoutMs) = 0;
    // The return types differ: the list form of removePropertiesByPrefix gives a ResultMap per
    // prefix, while the single-prefix form gives one bool.
    virtual ResultMap removePropertiesByPrefix(const NameList& prefixes, const std::uint64_t& timeoutMs) = 0;
    virtual bool removePropertiesByPrefix(const std::wstring& prefix, const std::uint64_t& timeoutMs) = 0;

    // Change notifications; true when the bus accepted the subscription.
    virtual bool subscribePropertySet(NameCallback callback, const std::wstring& name) = 0;
    // Without a name, the subscription is not tied to one property; the callback still receives
    // the name concerned.
    virtual bool subscribePropertySet(NameCallback callback) = 0;
    // Unlike PropertySet callbacks, NotifySet callbacks receive the value as well as the name.
    virtual bool subscribeNotifySet(NameValueCallback callback, const std::wstring& name) = 0;
    // Only NotifySet and NotifyDelete have unsubscribe calls, keyed by the name given when
    // subscribing; PropertySet and PropertyRemoved have no counterpart here.
    virtual bool unsubscribeNotifySet(const std::wstring& name) = 0;
    virtual bool subscribeNotifyDelete(NameCallback callback, const std::wstring& name) = 0;
    virtual bool unsubscribeNotifyDelete(const std::wstring& name) = 0;
    virtual bool subscribePropertyRemoved(NameCallback callback, const std::wstring& name) = 0;
    // The callback is a std::function taken by value, so a temporary lambda can be passed
    // directly.
    virtual bool subscribePropertyRemoved(NameCallback callback) = 0;
};

}  // namespace Tarsel
