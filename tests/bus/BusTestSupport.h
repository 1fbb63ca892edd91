#pragma once
// Helpers shared by the bus tests: bounded waits and replies built the way a responder
// builds them (reply flag plus the request's reply route).

#include <windows.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "message/Message.h"

namespace bustest {

// Polls until done() or the time runs out; every wait in these tests is bounded.
inline bool waitUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

inline std::shared_ptr<Tarsel::Message> replyTo(const std::shared_ptr<Tarsel::Message>& request,
                                                const std::wstring& payload, const std::wstring& name = L"") {
    auto reply = Tarsel::createMessage(name.empty() ? request->name() : name, L"Responder", payload);
    reply->header()->flags |= Tarsel::FLAG_REPLY;
    reply->header()->replyRoute = request->header()->replyRoute;
    return reply;
}

inline std::int64_t msSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
        .count();
}

}  // namespace bustest
