#pragma once
// The names the update module serves, publishes and watches.

namespace Tarsel::UpdateTopics {

constexpr const wchar_t kRefreshState[] = L"Core.Update.RefreshState";
constexpr const wchar_t kChangeState[] = L"Core.Update.ChangeState";
constexpr const wchar_t kPersonalize[] = L"Core.Update.Personalize";
constexpr const wchar_t kRunUpdate[] = L"Core.Update.RunUpdate";
constexpr const wchar_t kUpdateProgress[] = L"Core.Update.UpdateProgress";
constexpr const wchar_t kRefreshUpdateProgress[] = L"Core.Update.RefreshUpdateProgress";
constexpr const wchar_t kState[] = L"Core.Update.State";
constexpr const wchar_t kUpdateResults[] = L"Core.Update.UpdateResults";

// The only sender whose progress reports are processed (exact, case-sensitive).
constexpr const wchar_t kProgressSender[] = L"UpdateMsgrBridge";

}  // namespace Tarsel::UpdateTopics
