/*
 * A MessageBus double that records each call as a Call with its operation name, string arguments,
 * timeout and message address, then answers with a configured status. Every override funnels into
 * record, which appends the call and then picks the result from result and failAtCall. Tests read
 * calls afterwards to check what was forwarded and in what order. Handlers and reply outputs are
 * ignored, so no handler is ever invoked and no reply is ever filled.
 */
#pragma once
// A MessageBus that records what reaches it, for tests of code that only forwards to a bus.

#include <memory>
#include <string>
#include <vector>

#include "bus/MessageBus.h"

namespace testsupport {

class RecordingBus final : public Tarsel::MessageBus {
  public:
    // Fields an operation does not use keep their defaults: subscribe calls leave timeoutMs 0 and
    // message null, and publish leaves both strings empty.
    struct Call {
        std::string operation;
        std::wstring first;   // name, pattern or alias
        std::wstring second;  // alias when given
        std::uint64_t timeoutMs = 0;
        // Only the address is kept, for identity checks. The Call holds no shared_ptr, so the
        // message may already be destroyed when a test reads this.
        const void* message = nullptr;
    };

    // Every call answers `result`, or only the call with index failAtCall when that is set.
    Tarsel::ModuleStatus result = Tarsel::MODULE_STATUS_SUCCESS;
    // Zero-based index into calls. At -1 the setting is off and every call answers result.
    int failAtCall = -1;
    std::vector<Call> calls;

    Tarsel::ModuleStatus publish(const std::shared_ptr<Tarsel::Message>& m) override {
        return record({"publish", {}, {}, 0, m.get()});
    }
    Tarsel::ModuleStatus publish2(const std::shared_ptr<Tarsel::Message>& m) override {
        return record({"publish2", {}, {}, 0, m.get()});
    }
    Tarsel::ModuleStatus request(const std::shared_ptr<Tarsel::Message>& m, Tarsel::ReplyHandler,
                                 const std::uint64_t& t) override {
        // Each request overload records its own operation name, so a test can tell the handler
        // form from the reply form.
        return record({"request(handler)", {}, {}, t, m.get()});
    }
    Tarsel::ModuleStatus request(const std::shared_ptr<Tarsel::Message>& m, std::shared_ptr<Tarsel::Reply>&,
                                 const std::uint64_t& t) override {
        return record({"request(reply)", {}, {}, t, m.get()});
    }
    Tarsel::ModuleStatus request2(const std::shared_ptr<Tarsel::Message>& m, Tarsel::ReplyHandler,
                                  const std::uint64_t& t) override {
        return record({"request2(handler)", {}, {}, t, m.get()});
    }
    Tarsel::ModuleStatus request2(const std::shared_ptr<Tarsel::Message>& m, std::shared_ptr<Tarsel::Reply>&,
                                  const std::uint64_t& t) override {
        return record({"request2(reply)", {}, {}, t, m.get()});
    }
    Tarsel::ModuleStatus subscribe(const std::wstring& n, const std::wstring& a,
                                   Tarsel::MessageHandler) override {
        // Both subscribe overloads record "subscribe". The form without an alias leaves second
        // empty.
        return record({"subscribe", n, a});
    }
    Tarsel::ModuleStatus subscribe(const std::wstring& n, Tarsel::MessageHandler) override {
        return record({"subscribe", n, {}});
    }
    Tarsel::ModuleStatus subscribeSession(const std::wstring& n, const std::wstring& a,
                                          Tarsel::MessageHandler) override {
        return record({"subscribeSession", n, a});
    }
    Tarsel::ModuleStatus subscribeSession(const std::wstring& n, Tarsel::MessageHandler) override {
        return record({"subscribeSession", n, {}});
    }
    Tarsel::ModuleStatus subscribeFilter(const std::wstring& p, const std::wstring& a,
                                         Tarsel::MessageHandler) override {
        return record({"subscribeFilter", p, a});
    }
    Tarsel::ModuleStatus subscribeFilter(const std::wstring& p, Tarsel::MessageHandler) override {
        return record({"subscribeFilter", p, {}});
    }
    Tarsel::ModuleStatus subscribeFilterSession(const std::wstring& p, const std::wstring& a,
                                                Tarsel::MessageHandler) override {
        return record({"subscribeFilterSession", p, a});
    }
    Tarsel::ModuleStatus subscribeFilterSession(const std::wstring& p, Tarsel::MessageHandler) override {
        return record({"subscribeFilterSession", p, {}});
    }
    Tarsel::ModuleStatus unsubscribe(const std::wstring& a) override {
        // The alias to unsubscribe goes into first, not second.
        return record({"unsubscribe", a, {}});
    }

  private:
    Tarsel::ModuleStatus record(Call call) {
        // The call is appended before the result is chosen, so calls.size() - 1 is this call's own
        // index.
        calls.push_back(std::move(call));
        if (failAtCall >= 0) {
            // Example: with failAtCall 2 and result set to an error, the third call gets the error
            // and every other call gets success.
            return static_cast<int>(calls.size()) - 1 == failAtCall ? result : Tarsel::MODULE_STATUS_SUCCESS;
        }
        // With failAtCall off, every call answers result, which is success by default.
        return result;
    }
};

}  // namespace testsupport
