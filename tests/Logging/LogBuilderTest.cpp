/*
 * Tests the default log builder by swapping in recording back ends. SetUp saves the process-wide
 * maker table and installs makers that build file-kind or ETW-kind recorders and answer the
 * stored-mechanism query from fixture fields. TearDown releases any back end still held and
 * restores the saved table. Every recorder writes into the one global Record, which SetUp resets,
 * so each test can count constructions, destructions and initialisation calls. The tests cover
 * mechanism choice, which kind is made, the fallback from InitializeEx to Initialize, reference
 * counts and refused arguments.
 */
#include <gtest/gtest.h>

#include "Logging/LogBuilder.h"
#include "Logging/LoggingBase.h"

namespace ETWLogging {
namespace {

// Back ends that record how the builder treated them.
struct Record {
    // Counts rise in the constructor, destructor and initialisers and are reset only in SetUp, so
    // a test that creates twice sees running totals.
    int made = 0;
    int destroyed = 0;
    int initializeCalls = 0;
    int initializeExCalls = 0;
    // Return codes the recorders hand back; zero lets that initialisation succeed, while a nonzero
    // code such as ERROR_INVALID_PARAMETER makes that path fail.
    DWORD initializeResult = 0;
    DWORD initializeExResult = 0;
    std::wstring lastKind;
    std::wstring appName;
    // Separates a null application name from an empty one, since appName holds empty text in both
    // cases.
    bool appNameGiven = false;
};
// A single global, because the maker lambdas capture nothing and the recorders still need a place
// the tests can read.
Record r;

template <class Interface>
class RecordingBackEnd : public CLoggingBase<Interface> {
  public:
    // The kind text is the only thing that tells a test which maker ran.
    explicit RecordingBackEnd(std::wstring kind) {
        ++r.made;
        r.lastKind = std::move(kind);
    }
    ~RecordingBackEnd() override { ++r.destroyed; }
    // Ignores its arguments; the only effects are the call count and the scripted result.
    DWORD Initialize(const wchar_t*, HMODULE, const wchar_t*, LoggingConfigListenerIf*) override {
        ++r.initializeCalls;
        return r.initializeResult;
    }
    DWORD Open() override { return 0; }
    void GetConfigKeyName(std::wstring&) override {}
    void GetGroupName(std::wstring&) override {}
    DWORD Close() override { return 0; }
    DWORD WriteText(const wchar_t*, const wchar_t*, std::uint32_t, LogSeverity, const wchar_t*) override {
        return 0;
    }
    void SetMaxEntries(std::uint32_t) override {}
    std::uint32_t GetMaxEntries() override { return 0; }
    void SetMaxSize(std::uint32_t) override {}
    std::uint32_t GetMaxSize() override { return 0; }
};

// ETW-kind recorder; it inherits Initialize, so a test can see whether the builder tried
// InitializeEx first and then fell back.
class RecordingBackEndEx final : public RecordingBackEnd<CLoggingIf_ex> {
  public:
    RecordingBackEndEx() : RecordingBackEnd<CLoggingIf_ex>(L"etw") {}
    DWORD InitializeEx(const wchar_t* appName, const wchar_t*, HMODULE, const wchar_t*,
                       LoggingConfigListenerIf*) override {
        ++r.initializeExCalls;
        // A null name is recorded as empty text with appNameGiven false, which
        // CreateLoggerPassesNoApplicationName checks.
        r.appNameGiven = appName != nullptr;
        r.appName = appName ? appName : L"";
        return r.initializeExResult;
    }
    DWORD WriteTextEx(LogSeverity, const wchar_t*, const wchar_t*, std::uint32_t, const wchar_t*) override {
        return 0;
    }
    DWORD WriteV(LogSeverity, const wchar_t*, const wchar_t*, std::uint32_t, const wchar_t*,
                 va_list) override {
        return 0;
    }
    DWORD WriteF(LogSeverity, const wchar_t*, const wchar_t*, std::uint32_t, const wchar_t*, ...) override {
        return 0;
    }
};

// Answers the mechanism query with a fixed number, asserts the value asked for is "Logging
// Mechanism", and always reports status 0.
class FixedSource final : public IMechanismSource {
  public:
    explicit FixedSource(DWORD value) : value_(value) {}
    LONG QueryDWORDValue(const wchar_t* name, DWORD& value) override {
        EXPECT_STREQ(L"Logging Mechanism", name);
        value = value_;
        return 0;
    }

  private:
    DWORD value_;
};

class LogBuilderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        r = Record();
        // Saved before replacement so TearDown can put back the table the rest of the process
        // uses.
        saved_ = GetLogBackEndMakers();
        LogBackEndMakers makers;
        makers.fileLog = [] { return new RecordingBackEnd<CLoggingIf>(L"file"); };
        makers.etwLog = [] { return new RecordingBackEndEx(); };
        // Captures this, so the answer follows stored_ and storedReadable_ as tests change them
        // after SetUp; returning false acts as an unreadable stored setting.
        makers.storedMechanism = [this](DWORD& mechanism) {
            mechanism = stored_;
            return storedReadable_;
        };
        SetLogBackEndMakers(makers);
    }
    void TearDown() override {
        // A test that already released and nulled backEnd_ is skipped here, so nothing is released
        // twice.
        if (backEnd_ != nullptr) {
            backEnd_->Release();
        }
        SetLogBackEndMakers(saved_);
    }
    // The defaults give a group, no host, no override and no source; the application name is
    // always "App" and the module null.
    bool create(const wchar_t* group = L"UpdateModule", const wchar_t* host = nullptr,
                std::uint32_t override = 0, IMechanismSource* source = nullptr) {
        return CDefaultLogBuilder::Instance().CreateLoggerEx(L"App", group, nullptr, host, override,
                                                             &backEnd_, source);
    }

    DWORD stored_ = 0;
    bool storedReadable_ = true;
    // Out parameter for the builder, which refuses to fill it while it is non-null.
    CLoggingIf* backEnd_ = nullptr;

  private:
    LogBackEndMakers saved_;
};

TEST_F(LogBuilderTest, MechanismChoice) {
    struct Case {
        std::uint32_t override;
        int sourceValue;  // -1: no source
        DWORD stored;
        bool storedReadable;
        std::uint32_t expected;
    };
    const Case cases[] = {
        {0, -1, 0, false, 0},  // key cannot be opened: ETW
        {0, -1, 0, true, 0},   // no value: ETW
        {0, -1, 1, true, 1},   // stored 1: file log
        {0, -1, 2, true, 2},   // stored 2: ETW
        {1, -1, 2, true, 1},   // the override wins
        {2, -1, 1, true, 1},   // an override other than 1 does not count
        {0, 1, 0, true, 1},    // a source is read instead of the registry
        {0, 2, 1, true, 2},
    };
    for (const Case& c : cases) {
        stored_ = c.stored;
        storedReadable_ = c.storedReadable;
        // Built for every row; for rows with -1 the cast value is never read, because the source
        // pointer passed is null.
        FixedSource source(static_cast<DWORD>(c.sourceValue));
        EXPECT_EQ(c.expected, CDefaultLogBuilder::ChooseMechanism(
                                  c.override, c.sourceValue < 0 ? nullptr : &source, GetLogBackEndMakers()));
    }
}

TEST_F(LogBuilderTest, MakesTheFileLogForMechanismOneAndEtwOtherwise) {
    stored_ = 1;
    // Stored number 1 selects the file-kind maker, which is initialised through Initialize.
    ASSERT_TRUE(create());
    EXPECT_EQ(L"file", r.lastKind);
    EXPECT_EQ(1, r.initializeCalls);
    // Released and nulled here so the second create sees an empty out pointer and TearDown does
    // not release it again.
    backEnd_->Release();
    backEnd_ = nullptr;

    stored_ = 2;
    ASSERT_TRUE(create());
    EXPECT_EQ(L"etw", r.lastKind);
    // The ETW kind goes through InitializeEx and receives the application name passed to create.
    EXPECT_EQ(1, r.initializeExCalls);
    EXPECT_EQ(L"App", r.appName);
}

TEST_F(LogBuilderTest, HandsOutTheBackEndWithOneReference) {
    ASSERT_TRUE(create());
    // AddRef returning 2 shows the caller received exactly one reference; the matching Release
    // returns 1 and nothing is destroyed.
    EXPECT_EQ(2u, backEnd_->AddRef());
    EXPECT_EQ(1u, backEnd_->Release());
    EXPECT_EQ(0, r.destroyed);
}

TEST_F(LogBuilderTest, FallsBackToInitializeWhenInitializeExFails) {
    // The stored value stays 0, so the ETW kind is made; its failing InitializeEx is followed by
    // one successful Initialize.
    r.initializeExResult = ERROR_INVALID_PARAMETER;
    ASSERT_TRUE(create());
    EXPECT_EQ(1, r.initializeExCalls);
    EXPECT_EQ(1, r.initializeCalls);
}

TEST_F(LogBuilderTest, AFailedInitialisationDestroysTheBackEnd) {
    r.initializeExResult = ERROR_INVALID_PARAMETER;
    r.initializeResult = ERROR_INVALID_PARAMETER;
    // With both initialisers failing, the builder destroys the one object it made and leaves the
    // out pointer null.
    EXPECT_FALSE(create());
    EXPECT_EQ(nullptr, backEnd_);
    EXPECT_EQ(1, r.made);
    EXPECT_EQ(1, r.destroyed);
}

TEST_F(LogBuilderTest, RefusesEmptyTextsAndAnOccupiedOutPointer) {
    // An empty group or an empty host is refused before any maker runs, whereas nullptr for both
    // is accepted.
    EXPECT_FALSE(create(L""));
    EXPECT_FALSE(create(L"group", L""));
    EXPECT_EQ(0, r.made);
    EXPECT_TRUE(create(nullptr, nullptr)) << "absent texts are fine";
    CLoggingIf* const first = backEnd_;
    // The second create finds backEnd_ occupied, fails, leaves the pointer as it was and builds
    // nothing new.
    EXPECT_FALSE(create());
    EXPECT_EQ(first, backEnd_);
    EXPECT_EQ(1, r.made);
}

TEST_F(LogBuilderTest, CreateLoggerPassesNoApplicationName) {
    // CreateLogger has no application-name argument, so InitializeEx receives nullptr.
    ASSERT_TRUE(CDefaultLogBuilder::Instance().CreateLogger(L"g", nullptr, nullptr, 0, &backEnd_, nullptr));
    EXPECT_FALSE(r.appNameGiven);
}

TEST_F(LogBuilderTest, AKindWithoutAMakerCreatesNothing) {
    LogBackEndMakers none;
    // With an empty maker table there is no maker for the chosen kind, so create fails and leaves
    // the out pointer untouched.
    SetLogBackEndMakers(none);
    EXPECT_FALSE(create());
    EXPECT_EQ(nullptr, backEnd_);
}

}  // namespace
}  // namespace ETWLogging
