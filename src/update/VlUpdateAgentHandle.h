#pragma once
// The update module's client of the platform's update agent. One handle serves one
// request on one thread: the agent object is created on first use (through the verifying
// instance creation) and released with the handle. Texts cross as COM strings made and
// freed per call.

#include <wrl/client.h>

#include <cstdint>
#include <string>

#include "module/ModuleStatus.h"
#include "update/IVlUpdateAgent.h"

namespace Tarsel {

class VlUpdateAgentHandle {
  public:
    VlUpdateAgentHandle() = default;
    virtual ~VlUpdateAgentHandle() = default;
    VlUpdateAgentHandle(const VlUpdateAgentHandle&) = delete;
    VlUpdateAgentHandle& operator=(const VlUpdateAgentHandle&) = delete;

    // The "autochk" setting of package "default"; 3 when the agent has none. A stored text
    // that is not a decimal number throws std::invalid_argument / std::out_of_range.
    virtual ModuleStatus getUpdateSetting(std::int32_t& setting);
    // Parses {"state":"on"|"off","option":n} and stores the new setting with the agent.
    virtual ModuleStatus changeState(const std::wstring& request, bool& enable, std::int32_t& option);
    // Installs the products of {"products":[...]} in package "default".
    virtual ModuleStatus personalize(const std::wstring& request);
    // Starts an update of the (trimmed) package; an empty one means "default".
    virtual ModuleStatus startUpdate(std::wstring& package);

    ModuleStatus getUpdateMgr();
    ModuleStatus getAgentProperty(const std::wstring& name, std::wstring& value, const std::wstring& package);
    ModuleStatus setProperty(const std::wstring& name, const std::wstring& valueText,
                             const std::wstring& package);
    ModuleStatus parsingChangeState(const std::wstring& request, bool& enable, std::int32_t& option);
    ModuleStatus parsingAppIDList(const std::wstring& request, std::wstring& list);
    ModuleStatus install(const std::wstring& list, const std::wstring& package);

  private:
    Microsoft::WRL::ComPtr<IVlUpdateAgent> agent_;
};

}  // namespace Tarsel
