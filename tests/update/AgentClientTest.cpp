#include <gtest/gtest.h>

#include <objbase.h>

#include <stdexcept>

#include "support/CapturingLog.h"
#include "update/UpdateTestSupport.h"
#include "update/VlUpdateAgentHandle.h"

namespace Tarsel {
namespace {

using ETWLogging::LOG_ERROR;
using ETWLogging::LOG_INFORMATION;
using ETWLogging::LOG_NORMAL;

constexpr HRESULT kAgentFailure = static_cast<HRESULT>(0x80004005);

class AgentClientTest : public ::testing::Test {
  protected:
    // trustTestRoot runs before COM is entered; a failed CoInitializeEx aborts the test through
    // the ASSERT.
    void SetUp() override {
        updatetest::trustTestRoot();
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    }
    // Balances the CoInitializeEx of SetUp for the test thread.
    void TearDown() override { CoUninitialize(); }

    // Collects every log line written during the test; has() matches level, function name and
    // text, and dump() is appended to failure messages.
    testsupport::LogCapture log;
    updatetest::AgentStandIn agent;
};

// The agent is created on the first getUpdateMgr and reused by the second (still one live object);
// leaving the scope destroys the handle and the count drops to 0.
TEST_F(AgentClientTest, CreatesTheVerifiedAgentOnceAndReleasesIt) {
    {
        VlUpdateAgentHandle handle;
        ASSERT_EQ(MODULE_STATUS_SUCCESS, handle.getUpdateMgr()) << log.dump();
        EXPECT_EQ(1, agent.liveObjects());
        EXPECT_EQ(MODULE_STATUS_SUCCESS, handle.getUpdateMgr());
        EXPECT_EQ(1, agent.liveObjects()) << "a handle reuses its agent";
    }
    EXPECT_EQ(0, agent.liveObjects()) << "the handle released its agent";
}

// A failed CreateInstance surfaces through getUpdateSetting: the status is UNSUCCESSFUL, setting
// keeps its -1, and both getUpdateMgr and getUpdateSetting log an error, the first with the
// HRESULT in hex.
TEST_F(AgentClientTest, AgentThatCannotBeCreatedIsAFailedStep) {
    agent.script(L"CreateInstance", kAgentFailure);
    VlUpdateAgentHandle handle;
    std::int32_t setting = -1;
    EXPECT_EQ(MODULE_STATUS_UNSUCCESSFUL, handle.getUpdateSetting(setting));
    EXPECT_EQ(-1, setting);
    EXPECT_TRUE(log.has(LOG_ERROR, L"Tarsel::VlUpdateAgentHandle::getUpdateMgr",
                        L"Failed to create IID_IVlUpdateAgent instance - error 0x80004005"));
    EXPECT_TRUE(log.has(LOG_ERROR, L"Tarsel::VlUpdateAgentHandle::getUpdateSetting",
                        L"Error: It was not possible to get the Update setting"));
}

// With nothing stored, the setting falls back to 3 and an information line reports the default; a
// stored value wins over it.
TEST_F(AgentClientTest, ReadsTheStoredSettingOrTheDefault) {
    VlUpdateAgentHandle handle;
    std::int32_t setting = -1;
    ASSERT_EQ(MODULE_STATUS_SUCCESS, handle.getUpdateSetting(setting));
    EXPECT_EQ(3, setting);
    EXPECT_TRUE(log.has(LOG_INFORMATION, L"Tarsel::VlUpdateAgentHandle::getUpdateSetting",
                        L"Setting default 'Setting: 3'"));

    // The trailing blank in "2 " is accepted, matching toInt32 in DecimalText, which stops at the
    // first non-digit.
    agent.setProperty(L"default", L"autochk", L"2 ");
    ASSERT_EQ(MODULE_STATUS_SUCCESS, handle.getUpdateSetting(setting));
    EXPECT_EQ(2, setting);

    // S_FALSE, or any failure, from GetProperty means "no value".
    agent.script(L"GetProperty", S_FALSE, false);
    ASSERT_EQ(MODULE_STATUS_SUCCESS, handle.getUpdateSetting(setting));
    EXPECT_EQ(3, setting);
    agent.script(L"GetProperty", kAgentFailure, false);
    ASSERT_EQ(MODULE_STATUS_SUCCESS, handle.getUpdateSetting(setting));
    EXPECT_EQ(3, setting);
}

// A stored text that does not parse escapes as an exception instead of a status: "x2" has no
// leading digits (invalid_argument), and 4294967296 is 2^32, past the int32 range (out_of_range);
// setting stays -1 in both cases.
TEST_F(AgentClientTest, AStoredSettingThatIsNoNumberThrows) {
    agent.setProperty(L"default", L"autochk", L"x2");
    VlUpdateAgentHandle handle;
    std::int32_t setting = -1;
    EXPECT_THROW(handle.getUpdateSetting(setting), std::invalid_argument);
    agent.setProperty(L"default", L"autochk", L"4294967296");
    EXPECT_THROW(handle.getUpdateSetting(setting), std::out_of_range);
    EXPECT_EQ(-1, setting);
}

// Worked mapping of requests to the stored value: "state" is matched without regard to case
// ("OFF", "On"); off always stores 0 and ignores "option"; on without an option stores 3; a
// numeric option is stored as given, 0 and -4 included; a string option "2" is ignored and gives
// 3.
TEST_F(AgentClientTest, ChangeStateStoresTheSetting) {
    struct Case {
        const wchar_t* request;
        const wchar_t* stored;
        bool enable;
    };
    const Case cases[] = {
        {L"{\"state\":\"OFF\",\"option\":2}", L"0", false},
        {L"{\"state\":\"on\"}", L"3", true},
        {L"{\"state\":\"On\",\"option\":1}", L"1", true},
        {L"{\"state\":\"on\",\"option\":0}", L"0", true},
        {L"{\"state\":\"off\"}", L"0", false},
        {L"{\"state\":\"on\",\"option\":-4}", L"-4", true},
        {L"{\"state\":\"on\",\"option\":\"2\"}", L"3", true},
    };
    for (const Case& c : cases) {
        VlUpdateAgentHandle handle;
        // enable starts as the opposite of the expected value, so a match proves changeState wrote
        // it.
        bool enable = !c.enable;
        std::int32_t option = 99;
        ASSERT_EQ(MODULE_STATUS_SUCCESS, handle.changeState(c.request, enable, option))
            << testsupport::narrow(c.request) << log.dump();
        EXPECT_EQ(c.enable, enable);
        EXPECT_EQ(std::wstring(c.stored), agent.property(L"default", L"autochk").value_or(L"<none>"))
            << testsupport::narrow(c.request);
    }
    // The "off" cases write '0' through setProperty, which logs the package, property name and
    // value.
    EXPECT_TRUE(log.has(LOG_NORMAL, L"Tarsel::VlUpdateAgentHandle::setProperty",
                        L"Setting PackageID: 'default', PropertName: 'autochk', PropertyValue: '0'"));
}

// Only an unknown state word gets its own "Invalid 'state'" line; a missing state, truncated JSON
// and a non-string state all log the whole request as unparsable. In every case changeState adds a
// line quoting the request.
TEST_F(AgentClientTest, ChangeStateRefusesBadRequests) {
    struct Case {
        const wchar_t* request;
        const wchar_t* line;
        const wchar_t* function;
    };
    const Case cases[] = {
        {L"{\"state\":\"maybe\"}", L"Invalid 'state': maybe",
         L"Tarsel::VlUpdateAgentHandle::parsingChangeState"},
        {L"{\"option\":1}", L"Failed to parse Json: {\"option\":1}",
         L"Tarsel::VlUpdateAgentHandle::parsingChangeState"},
        {L"{\"state\":", L"Failed to parse Json: {\"state\":",
         L"Tarsel::VlUpdateAgentHandle::parsingChangeState"},
        {L"{\"state\":true}", L"Failed to parse Json: {\"state\":true}",
         L"Tarsel::VlUpdateAgentHandle::parsingChangeState"},
    };
    for (const Case& c : cases) {
        // Cleared each round, so has() only sees the lines of the current case.
        log.clear();
        VlUpdateAgentHandle handle;
        bool enable = false;
        std::int32_t option = 0;
        EXPECT_EQ(MODULE_STATUS_UNSUCCESSFUL, handle.changeState(c.request, enable, option));
        EXPECT_TRUE(log.has(LOG_ERROR, c.function, c.line));
        EXPECT_TRUE(log.has(LOG_ERROR, L"Tarsel::VlUpdateAgentHandle::changeState",
                            std::wstring(L"Error parsing the change state request '") + c.request + L"'"));
    }
    EXPECT_FALSE(agent.property(L"default", L"autochk").has_value()) << "nothing was stored";
}

// S_FALSE from SetProperty counts as a refused store for changeState, unlike StartUpdate, which
// accepts S_FALSE.
TEST_F(AgentClientTest, ChangeStateReportsARefusedStore) {
    agent.script(L"SetProperty", S_FALSE);
    VlUpdateAgentHandle handle;
    bool enable = false;
    std::int32_t option = 0;
    EXPECT_EQ(MODULE_STATUS_UNSUCCESSFUL, handle.changeState(L"{\"state\":\"on\"}", enable, option));
    EXPECT_TRUE(log.has(LOG_ERROR, L"Tarsel::VlUpdateAgentHandle::changeState",
                        L"Error applying the change of state"));
}

// Products are joined with ';' after each entry, and only the ends of the whole list are trimmed:
// [" A"] gives " A;" then "A;", while ["A ", " B"] gives "A ; B;" with its inner blanks kept. Each
// request becomes an Install on the "default" package.
TEST_F(AgentClientTest, PersonalizeSendsTheAppIdList) {
    struct Case {
        const wchar_t* request;
        const wchar_t* list;
    };
    const Case cases[] = {
        {L"{\"products\":[\"A\",\"B\"]}", L"A;B;"},
        {L"{\"products\":[\" A\"]}", L"A;"},
        {L"{\"products\":[\"A \",\" B\"]}", L"A ; B;"},
    };
    for (const Case& c : cases) {
        VlUpdateAgentHandle handle;
        EXPECT_EQ(MODULE_STATUS_SUCCESS, handle.personalize(c.request)) << log.dump();
    }
    const auto requests = agent.requests();
    ASSERT_EQ(3u, requests.size());
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(L"Install", requests[i].method);
        EXPECT_EQ(L"default", requests[i].package);
        EXPECT_EQ(cases[i].list, requests[i].appIdList);
    }
}

// An empty array, or one that holds only an empty string, is reported as "Empty products"; a
// non-string entry, a non-array value, a missing key and non-JSON text are reported as parse
// failures. No Install is sent in any case.
TEST_F(AgentClientTest, PersonalizeRefusesBadProductLists) {
    struct Case {
        const wchar_t* request;
        const wchar_t* line;
    };
    const Case cases[] = {
        {L"{\"products\":[]}", L"Empty products"},
        {L"{\"products\":[\"\"]}", L"Empty products"},
        {L"{\"products\":[\"A\",5]}", L"Failed to parse Json: {\"products\":[\"A\",5]}"},
        {L"{\"products\":\"A\"}", L"Failed to parse Json: {\"products\":\"A\"}"},
        {L"{}", L"Failed to parse Json: {}"},
        {L"not json", L"Failed to parse Json: not json"},
    };
    for (const Case& c : cases) {
        log.clear();
        VlUpdateAgentHandle handle;
        EXPECT_EQ(MODULE_STATUS_UNSUCCESSFUL, handle.personalize(c.request));
        EXPECT_TRUE(log.has(LOG_ERROR, L"Tarsel::VlUpdateAgentHandle::parsingAppIDList", c.line));
        EXPECT_TRUE(log.has(LOG_ERROR, L"Tarsel::VlUpdateAgentHandle::personalize",
                            std::wstring(L"Error parsing the App ID list \"") + c.request + L"\""));
    }
    EXPECT_TRUE(agent.requests().empty());
}

// S_FALSE from Install is logged as another running instance and a failing HRESULT is logged with
// its hex code, both at information level; personalize fails in both cases and logs its own error.
TEST_F(AgentClientTest, InstallReportsAnotherRunningInstanceAndFailures) {
    agent.script(L"Install", S_FALSE, false);
    VlUpdateAgentHandle handle;
    EXPECT_EQ(MODULE_STATUS_UNSUCCESSFUL, handle.personalize(L"{\"products\":[\"A\"]}"));
    EXPECT_TRUE(log.has(LOG_INFORMATION, L"Tarsel::VlUpdateAgentHandle::install",
                        L"Another instance of update manager has already beening running"));
    EXPECT_TRUE(log.has(LOG_ERROR, L"Tarsel::VlUpdateAgentHandle::personalize", L"Error installing."));

    agent.script(L"Install", kAgentFailure, false);
    EXPECT_EQ(MODULE_STATUS_UNSUCCESSFUL, handle.personalize(L"{\"products\":[\"A\"]}"));
    EXPECT_TRUE(log.has(LOG_INFORMATION, L"Tarsel::VlUpdateAgentHandle::install",
                        L"Failed to call Install error is 0x80004005"));
}

// The package name is trimmed, and an empty or all-blank name becomes "default": "" and "  " give
// "default", and " product " gives "product".
TEST_F(AgentClientTest, StartUpdateUsesTheDefaultPackageForABlankName) {
    VlUpdateAgentHandle handle;
    for (const wchar_t* given : {L"", L"  ", L" product "}) {
        std::wstring package = given;
        EXPECT_EQ(MODULE_STATUS_SUCCESS, handle.startUpdate(package));
    }
    const auto requests = agent.requests();
    ASSERT_EQ(3u, requests.size());
    EXPECT_EQ(L"default", requests[0].package);
    EXPECT_EQ(L"default", requests[1].package);
    EXPECT_EQ(L"product", requests[2].package);
    EXPECT_EQ(L"StartUpdate", requests[0].method);
    EXPECT_TRUE(log.has(LOG_NORMAL, L"Tarsel::VlUpdateAgentHandle::startUpdate", L"Start update"));
}

// S_FALSE from StartUpdate is still a success, while a failing HRESULT fails the call and is
// logged in hex.
TEST_F(AgentClientTest, StartUpdateTreatsOnlyFailuresAsFailures) {
    VlUpdateAgentHandle handle;
    std::wstring package;
    agent.script(L"StartUpdate", S_FALSE, false);
    EXPECT_EQ(MODULE_STATUS_SUCCESS, handle.startUpdate(package));
    agent.script(L"StartUpdate", kAgentFailure, false);
    package.clear();
    EXPECT_EQ(MODULE_STATUS_UNSUCCESSFUL, handle.startUpdate(package));
    EXPECT_TRUE(log.has(LOG_INFORMATION, L"Tarsel::VlUpdateAgentHandle::startUpdate",
                        L"Failed to Start update error is 0x80004005"));
}

}  // namespace
}  // namespace Tarsel
