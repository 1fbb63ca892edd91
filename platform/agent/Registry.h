#pragma once
// Small registry helpers for the agent stand-in: an owning key handle and typed value access
// that returns Win32 codes. Reads loop on ERROR_MORE_DATA and refuse values of another type.

#include <windows.h>

#include <string>
#include <vector>

namespace agentstandin {

class UniqueHKey {
  public:
    UniqueHKey() = default;
    explicit UniqueHKey(HKEY key) : key_(key) {}
    ~UniqueHKey() { reset(); }
    UniqueHKey(UniqueHKey&& other) noexcept : key_(other.key_) { other.key_ = nullptr; }
    UniqueHKey& operator=(UniqueHKey&& other) noexcept {
        if (this != &other) {
            reset();
            key_ = other.key_;
            other.key_ = nullptr;
        }
        return *this;
    }
    UniqueHKey(const UniqueHKey&) = delete;
    UniqueHKey& operator=(const UniqueHKey&) = delete;

    HKEY get() const { return key_; }
    HKEY* put() {
        reset();
        return &key_;
    }
    void reset() {
        if (key_ != nullptr) {
            RegCloseKey(key_);
            key_ = nullptr;
        }
    }

  private:
    HKEY key_ = nullptr;
};

// Both "no such key" and "no such value" forms.
inline bool isNotFound(LSTATUS status) {
    return status == ERROR_FILE_NOT_FOUND || status == ERROR_PATH_NOT_FOUND;
}

LSTATUS openKey(HKEY parent, const std::wstring& path, REGSAM access, UniqueHKey& key);
LSTATUS createKey(HKEY parent, const std::wstring& path, REGSAM access, UniqueHKey& key,
                  DWORD* disposition = nullptr);

// A REG_SZ (or REG_EXPAND_SZ, unexpanded) value; one terminating null is dropped, embedded
// nulls are kept. ERROR_INVALID_DATA for a value of another type.
LSTATUS readString(HKEY key, const wchar_t* name, std::wstring& value);
LSTATUS writeString(HKEY key, const wchar_t* name, const std::wstring& value);
LSTATUS readDword(HKEY key, const wchar_t* name, DWORD& value);
LSTATUS writeDword(HKEY key, const wchar_t* name, DWORD value);

LSTATUS enumValueNames(HKEY key, std::vector<std::wstring>& names);
LSTATUS enumSubkeyNames(HKEY key, std::vector<std::wstring>& names);

}  // namespace agentstandin
