/*
 * Binds the bus library and wraps its handles so that each one is released by its owner's
 * destructor. BusLibrary loads the DLL and asks CreateObject for the function table at
 * kBusVersion. It marks itself unusable if any needed entry is missing. BusConnection and
 * BusSubscription call through that table, and each holds a reference to the object below it, so a
 * subscription must go before its connection and a connection before the library. newMessageHeader
 * and copyReceivedHeader build the headers passed to Publish and to direct deliveries.
 */
#include "Bus.h"

#include <cstring>

namespace anvil {

using Tarsel::MessageHeader;
using Tarsel::ModuleStatus;

BusLibrary::BusLibrary(const std::wstring& path) {
    library_.reset(::LoadLibraryW(path.c_str()));
    // failure_ is set at the first failing step and the later steps are skipped, so it names one
    // reason. ok() stays false because functions_ is still null.
    if (!library_) {
        failure_ = L"cannot load " + path + L" (error " + std::to_wstring(::GetLastError()) + L")";
        return;
    }
    const auto createObject = bindExport<BusCreateObjectFn>(library_.get(), "CreateObject");
    if (createObject == nullptr) {
        failure_ = path + L" has no CreateObject export";
        return;
    }
    using GetVersionStrFn = const char* (*)();
    // GetVersionStr is optional: a missing export or a null return leaves version_ empty rather
    // than failing the load.
    if (const auto getVersionStr = bindExport<GetVersionStrFn>(library_.get(), "GetVersionStr")) {
        const char* text = getVersionStr();
        version_ = text == nullptr ? "" : text;
    }
    functions_ = createObject(kBusVersion);
    if (functions_ == nullptr) {
        failure_ = path + L" refused bus version " + std::to_wstring(kBusVersion);
        return;
    }
    const MessageBusFunctions& f = *functions_;
    // A table with any null entry is dropped by putting functions_ back to null, so ok() is true
    // only when every function used later is present.
    if (!f.Create || !f.Release || !f.Publish || !f.Subscribe || !f.SubscribeFilter || !f.Unsubscribe) {
        functions_ = nullptr;
        failure_ = path + L" returned an incomplete function table";
    }
}

BusConnection::BusConnection(const MessageBusFunctions& functions) : functions_(functions) {
    MessageBusHandle handle = nullptr;
    status_ = functions_.Create(&handle);
    // On failure Create may still have written a handle. It is released here and handle_ stays
    // null, so ok() is false and status() keeps the bus's code.
    if (status_ == Tarsel::MODULE_STATUS_SUCCESS) {
        handle_ = handle;
    } else if (handle != nullptr) {
        functions_.Release(handle);
    }
}

BusConnection::~BusConnection() {
    if (handle_ != nullptr) {
        functions_.Release(handle_);
    }
}

ModuleStatus BusConnection::publish(const std::wstring& name, const std::wstring& sender,
                                    const std::wstring& payload) const {
    // Without a handle nothing is sent, and INVALID_STATE is returned instead of calling Publish.
    if (handle_ == nullptr) {
        return Tarsel::MODULE_STATUS_INVALID_STATE;
    }
    MessageHeader header = newMessageHeader(name.size(), sender.size(), payload.size());
    return functions_.Publish(handle_, &header, name.c_str(), sender.c_str(), payload.c_str());
}

BusSubscription::BusSubscription(const BusConnection& connection, void* context,
                                 SubscriptionCallback callback, const std::wstring& nameOrPattern,
                                 bool filter)
    : connection_(connection) {
    // On a failed connection id_ stays 0, so ok() is false and the destructor makes no Unsubscribe
    // call.
    if (!connection_.ok()) {
        return;
    }
    const MessageBusFunctions& f = connection_.functions();
    // filter picks SubscribeFilter (pattern) or Subscribe (exact name); a returned id of 0 is
    // treated as failure.
    id_ = (filter ? f.SubscribeFilter : f.Subscribe)(connection_.handle(), context, callback,
                                                     nameOrPattern.c_str());
}

BusSubscription::~BusSubscription() {
    if (id_ != 0) {
        connection_.functions().Unsubscribe(connection_.handle(), id_);
    }
}

MessageHeader newMessageHeader(std::size_t nameLength, std::size_t senderLength,
                               std::size_t payloadLength) noexcept {
    MessageHeader header;
    // Zeroing first leaves every field not set below at 0. Example: name 5, sender 3 and payload 0
    // code units give totalSize = kMessageHeaderV2Size + 2 * (5 + 3 + 0 + 3) =
    // kMessageHeaderV2Size + 22 bytes, at two bytes per UTF-16 unit.
    std::memset(&header, 0, sizeof(header));
    header.kind = Tarsel::kMessageHeaderKind;
    // The header, the three texts and their terminators, in bytes.
    header.totalSize = static_cast<std::uint32_t>(Tarsel::kMessageHeaderV2Size +
                                                  2 * (nameLength + senderLength + payloadLength + 3));
    header.version = Tarsel::kMessageHeaderVersion;
    header.extensionTag = Tarsel::kMessageHeaderExtensionTag;
    header.extensionSize = Tarsel::kMessageHeaderExtensionSize;
    return header;
}

MessageHeader copyReceivedHeader(const MessageHeader* header, std::size_t nameLength,
                                 std::size_t senderLength, std::size_t payloadLength) noexcept {
    // A delivery without a header falls back to a fresh one built from the lengths; when a header
    // is present the lengths are unused.
    if (header == nullptr) {
        return newMessageHeader(nameLength, senderLength, payloadLength);
    }
    MessageHeader copy;
    std::memset(&copy, 0, sizeof(copy));
    // Only a header whose version equals kMessageHeaderVersion is copied at V2 size; any other
    // version copies just the V1 prefix, and the zeroed rest stays 0.
    const std::size_t size = header->version == Tarsel::kMessageHeaderVersion ? Tarsel::kMessageHeaderV2Size
                                                                              : Tarsel::kMessageHeaderV1Size;
    std::memcpy(&copy, header, size);
    return copy;
}

}  // namespace anvil
