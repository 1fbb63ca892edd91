/*
 * Loads, validates and installs the signed trust catalog. Loading checks that the file exists and
 * passes verifyCatalogSignature, reads it whole under a shared byte-range lock, parses it into
 * sections with parseCatalog, then turns those into TrustLists with deriveTrustLists. sections_,
 * lists_ and loaded_ are replaced together, and only after every step succeeds. All member state
 * is guarded by lock_, and the *Locked helpers expect the caller to hold it exclusively.
 * installCandidate validates a candidate as a separate TrustCatalog, compares versions, copies it
 * over this catalog's file and reloads from there.
 */
#include "dll/TrustCatalog.h"

#include <algorithm>
#include <climits>
#include <mutex>

#include "dll/SignatureCheck.h"
#include "wrappers/UniqueHandle.h"

namespace Tarsel {
namespace {

// Encoding types passed to CertGetSubjectCertificateFromStore when the signer's certificate is
// looked up in the signature's own store.
constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// Strips only leading and trailing spaces and tabs, so "  [VER] \t" gives "[VER]" and a line of
// nothing but blanks becomes empty.
std::string trimBlanks(const std::string& line) {
    const std::size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos) {
        return std::string();
    }
    const std::size_t last = line.find_last_not_of(" \t");
    return line.substr(first, last - first + 1);
}

// rfind starting at position 0 can only match at index 0, so this tests a prefix without scanning
// the rest of the text.
bool startsWith(const std::string& text, const char* prefix) {
    return text.rfind(prefix, 0) == 0;
}

std::wstring widen(const std::string& text) {
    // One character per byte, as the catalog is read.
    std::wstring wide;
    wide.reserve(text.size());
    for (const char c : text) {
        // The unsigned char cast keeps bytes 0x80 to 0xFF from sign-extending, so byte 0xE9
        // becomes U+00E9; no code page conversion is done.
        wide.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
    }
    return wide;
}

// Accepts 1 to 10 ASCII digits with no sign, and leading zeros are allowed. Ten digits can exceed
// 32 bits, so the sum is kept in 64 bits and checked at the end: "4294967295" passes and
// "4294967296" fails. On failure, value is left untouched.
bool parseDecimal(const std::string& text, std::uint32_t& value) {
    if (text.empty() || text.size() > 10) {
        return false;
    }
    unsigned long long parsed = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        parsed = parsed * 10 + static_cast<unsigned>(c - '0');
    }
    if (parsed > UINT32_MAX) {
        return false;
    }
    value = static_cast<std::uint32_t>(parsed);
    return true;
}

// A byte-range lock over the whole file, held until destruction. LockFileEx without
// LOCKFILE_FAIL_IMMEDIATELY waits until the range is free.
class FileRangeLock {
  public:
    // Offset 0 with MAXDWORD in both length halves is the largest 64-bit range, so the lock covers
    // the file whatever its size. An exclusive lock shuts out every other holder, while a shared
    // lock shuts out only exclusive ones. A failed lock leaves locked_ false, and the destructor
    // then unlocks nothing.
    FileRangeLock(HANDLE file, bool exclusive) : file_(file) {
        OVERLAPPED at = {};
        locked_ =
            ::LockFileEx(file_, exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0, 0, MAXDWORD, MAXDWORD, &at) != FALSE;
    }
    ~FileRangeLock() {
        if (locked_) {
            OVERLAPPED at = {};
            ::UnlockFileEx(file_, 0, MAXDWORD, MAXDWORD, &at);
        }
    }
    FileRangeLock(const FileRangeLock&) = delete;
    FileRangeLock& operator=(const FileRangeLock&) = delete;
    bool locked() const noexcept { return locked_; }

  private:
    HANDLE file_;
    bool locked_ = false;
};

// Read access that lets others read, write and delete, so the catalog can be opened while another
// process replaces it; FileRangeLock does the coordinating. Callers test the result before using
// it.
Plinth::UniqueFile openShared(const std::wstring& path) {
    return Plinth::UniqueFile(::CreateFileW(path.c_str(), GENERIC_READ,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
}

// True only for an existing entry that is not a directory; any failure of the attribute lookup
// counts as missing.
bool fileExists(const std::wstring& path) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// Files of unreadable size or above kMaxCatalogSize (4 MiB) are refused. That cap also keeps each
// request within a DWORD. The reads loop because ReadFile may return fewer bytes than were asked
// for.
bool readWhole(HANDLE file, std::string& text) {
    LARGE_INTEGER size = {};
    if (!::GetFileSizeEx(file, &size) || size.QuadPart < 0 ||
        static_cast<unsigned long long>(size.QuadPart) > kMaxCatalogSize) {
        return false;
    }
    text.assign(static_cast<std::size_t>(size.QuadPart), '\0');
    std::size_t done = 0;
    while (done < text.size()) {
        DWORD read = 0;
        if (!::ReadFile(file, text.data() + done, static_cast<DWORD>(text.size() - done), &read, nullptr)) {
            return false;
        }
        if (read == 0) {
            break;  // shorter than its size said: keep what is there
        }
        done += read;
    }
    text.resize(done);
    return true;
}

// Creates the folder and every missing parent.
bool createFolderTree(const std::wstring& folder) {
    if (folder.empty()) {
        return false;
    }
    const DWORD attributes = ::GetFileAttributesW(folder.c_str());
    // An existing entry succeeds only if it is a folder; a file with that name fails the whole
    // tree.
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    }
    // The parent is created first. Recursion stops at a path with no separator, at a leading
    // separator, or at a drive root whose slash follows ':'. Example: "C:\A\B" recurses to "C:\A",
    // which stops at "C:", so "C:\A" is created, then "C:\A\B".
    const std::size_t slash = folder.find_last_of(L"\\/");
    if (slash != std::wstring::npos && slash > 0 && folder[slash - 1] != L':') {
        if (!createFolderTree(folder.substr(0, slash))) {
            return false;
        }
    }
    // ERROR_ALREADY_EXISTS counts as success, so a folder created concurrently after the attribute
    // check does not fail the tree.
    return ::CreateDirectoryW(folder.c_str(), nullptr) != FALSE || ::GetLastError() == ERROR_ALREADY_EXISTS;
}

}  // namespace

// sections is cleared first, so after a failure it holds whatever was parsed before the bad line.
// A final line without LF is still processed. Example: "[VER]\r\n9\r\nx" gives {"VER": ["9",
// "x"]}; whether VER is valid is left to deriveTrustLists.
bool parseCatalog(const std::string& text, CatalogSections& sections) {
    sections.clear();
    std::string current;
    bool inSection = false;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        std::size_t lineEnd = end;
        if (end == std::string::npos) {
            end = lineEnd = text.size();
        } else if (lineEnd > start && text[lineEnd - 1] == '\r') {
            --lineEnd;  // text mode: CR before LF
        }
        // The limit is measured on the raw line before trimming, so surrounding blanks count
        // towards kMaxCatalogLine.
        if (lineEnd - start > kMaxCatalogLine) {
            return false;
        }
        const std::string line = trimBlanks(text.substr(start, lineEnd - start));
        start = end + 1;
        if (line.empty() || startsWith(line, "/*") || startsWith(line, "//") || startsWith(line, "*/")) {
            continue;
        }
        // The section name is the trimmed text between the brackets, so "[ SHA ]" is section
        // "SHA". A repeated name appends to the existing vector through operator[].
        if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
            current = trimBlanks(line.substr(1, line.size() - 2));
            if (current.empty()) {
                return false;
            }
            inSection = true;
        } else if (inSection) {
            sections[current].push_back(line);
        }
    }
    return true;
}

// Builds into a local TrustLists and moves it into lists only after every check passes. VER is
// required; ORG, SER and SHA are optional, and an absent one leaves its list empty. Section names
// are case-sensitive map keys, and sections with other names are ignored.
bool deriveTrustLists(const CatalogSections& sections, TrustLists& lists) {
    TrustLists derived;
    const auto version = sections.find("VER");
    if (version == sections.end() || version->second.size() != 1 ||
        !parseDecimal(version->second.front(), derived.version)) {
        return false;
    }
    if (const auto org = sections.find("ORG"); org != sections.end()) {
        for (const std::string& name : org->second) {
            derived.publishers.push_back(widen(name));
        }
    }
    if (const auto ser = sections.find("SER"); ser != sections.end()) {
        for (const std::string& serial : ser->second) {
            derived.blockedSerials.push_back(widen(serial));
        }
    }
    if (const auto sha = sections.find("SHA"); sha != sections.end()) {
        for (const std::string& text : sha->second) {
            Thumbprint root{};
            // A single malformed thumbprint rejects the whole catalog rather than being skipped.
            if (!parseThumbprint(widen(text), root)) {
                return false;
            }
            derived.roots.push_back(root);
        }
    }
    lists = std::move(derived);
    return true;
}

bool verifyCatalogSignature(const wchar_t* path, Plinth::TrustAPI& api, const Thumbprint& signer) noexcept {
    try {
        Plinth::EmbeddedSignature signature;
        if (path == nullptr || api.QueryEmbeddedSignature(path, signature) != ERROR_SUCCESS ||
            !signature.message) {
            return false;
        }
        DWORD signers = 0;
        DWORD size = sizeof(signers);
        // Anything but exactly one signer is refused, so a second signer cannot ride along with
        // the pinned one.
        if (!::CryptMsgGetParam(signature.message.get(), CMSG_SIGNER_COUNT_PARAM, 0, &signers, &size) ||
            signers != 1) {
            return false;
        }
        size = 0;
        // The first call passes a null buffer to learn the required size; the second fills a
        // buffer of that size.
        if (!::CryptMsgGetParam(signature.message.get(), CMSG_SIGNER_INFO_PARAM, 0, nullptr, &size)) {
            return false;
        }
        std::vector<BYTE> buffer(size);
        if (!::CryptMsgGetParam(signature.message.get(), CMSG_SIGNER_INFO_PARAM, 0, buffer.data(), &size)) {
            return false;
        }
        // info points into buffer, so the Issuer and SerialNumber blobs copied into wanted stay
        // valid only while buffer lives.
        const auto* info = reinterpret_cast<const CMSG_SIGNER_INFO*>(buffer.data());
        CERT_INFO wanted = {};
        wanted.Issuer = info->Issuer;
        wanted.SerialNumber = info->SerialNumber;
        const Plinth::UniqueCertContext certificate(
            ::CertGetSubjectCertificateFromStore(signature.store.get(), kEncoding, &wanted));
        Thumbprint thumbprint{};
        // The certificate found by issuer and serial must have exactly the thumbprint passed in as
        // signer; on a mismatch, no hash work is done.
        if (!certificateThumbprint(certificate.get(), thumbprint) || thumbprint != signer) {
            return false;
        }
        return api.VerifyFileHash(path) == 0;
    } catch (...) {
        return false;
    }
}

// path_, api_ and signer_ are const and set only here, so path() can return path_ without taking
// lock_.
TrustCatalog::TrustCatalog(std::wstring path, std::shared_ptr<Plinth::TrustAPI> api, const Thumbprint& signer)
    : path_(path.empty() ? defaultPath() : std::move(path)),
      api_(api ? std::move(api) : Plinth::TrustAPI::System()),
      signer_(signer) {}

TrustCatalog::~TrustCatalog() {
    std::unique_lock<std::shared_mutex> guard(lock_);
    resetLocked();
}

// A function-local static, built on first call at the default path with the system API and the
// default signer thumbprint; C++ makes that first construction thread-safe.
TrustCatalog& TrustCatalog::process() {
    static TrustCatalog catalog;
    return catalog;
}

// Only the drive letter and colon of the Windows folder are kept. "C:\" is used when the call
// fails, returns too long a path, or the path has no drive letter. Example: "D:\Windows" gives
// "D:\Program Files\...\trusted.js".
std::wstring TrustCatalog::defaultPath() {
    wchar_t windows[MAX_PATH + 1] = {};
    const UINT length = ::GetWindowsDirectoryW(windows, MAX_PATH);
    std::wstring root = L"C:\\";
    if (length >= 2 && length <= MAX_PATH && windows[1] == L':') {
        root = std::wstring(windows, 2) + L"\\";
    }
    return root + L"Program Files\\Common Files\\Vantrel\\Platform\\Core\\trusted.js";
}

bool TrustCatalog::isLoaded() const noexcept {
    std::shared_lock<std::shared_mutex> guard(lock_);
    return loaded_;
}

// Exceptions from locking or loading, such as allocation failures, become false.
bool TrustCatalog::load() noexcept {
    try {
        std::unique_lock<std::shared_mutex> guard(lock_);
        return loadLocked();
    } catch (...) {
        return false;
    }
}

void TrustCatalog::reset() noexcept {
    std::unique_lock<std::shared_mutex> guard(lock_);
    resetLocked();
}

// Reset and load happen under one exclusive hold, so no reader sees the state between them; a
// failed load leaves the catalog unloaded.
bool TrustCatalog::reload() noexcept {
    try {
        std::unique_lock<std::shared_mutex> guard(lock_);
        resetLocked();
        return loadLocked();
    } catch (...) {
        return false;
    }
}

std::uint32_t TrustCatalog::version() const noexcept {
    std::shared_lock<std::shared_mutex> guard(lock_);
    return loaded_ ? lists_.version : 0;
}

// A copy made under the shared lock, which the caller can keep using after the lock is released.
CatalogSections TrustCatalog::sections() const {
    std::shared_lock<std::shared_mutex> guard(lock_);
    return sections_;
}

// Caller holds lock_ exclusively. The order is: existence, signature, read, parse, derive. Members
// are assigned only after all of these succeed, so a failure changes nothing.
bool TrustCatalog::loadLocked() {
    if (loaded_) {
        return true;
    }
    if (!fileExists(path_) || !verifyCatalogSignature(path_.c_str(), *api_, signer_)) {
        return false;
    }
    std::string text;
    {
        // This scope ends before parsing, so other processes are held off only during the read.
        // rangeLock is declared after file, so it unlocks before the handle closes.
        const Plinth::UniqueFile file = openShared(path_);
        if (!file) {
            return false;
        }
        const FileRangeLock rangeLock(file.get(), false);
        if (!rangeLock.locked() || !readWhole(file.get(), text)) {
            return false;
        }
    }
    CatalogSections sections;
    TrustLists lists;
    if (!parseCatalog(text, sections) || !deriveTrustLists(sections, lists)) {
        return false;
    }
    sections_ = std::move(sections);
    lists_ = std::move(lists);
    loaded_ = true;
    return true;
}

void TrustCatalog::resetLocked() noexcept {
    lists_ = TrustLists();
    sections_.clear();
    loaded_ = false;
}

// The candidate is checked by a temporary TrustCatalog that shares api_ and signer_, before this
// catalog's lock is taken, so readers are not blocked meanwhile. Example: with version 9 loaded, a
// candidate of 9 fails and one of 10 proceeds; when nothing is loaded, any version from 8 up
// proceeds.
bool TrustCatalog::installCandidate(const wchar_t* candidatePath) noexcept {
    if (candidatePath == nullptr || *candidatePath == L'\0') {
        return false;
    }
    try {
        TrustCatalog candidate(candidatePath, api_, signer_);
        if (!candidate.load()) {
            return false;
        }
        const std::uint32_t candidateVersion = candidate.version();
        if (candidateVersion < 8) {
            return false;  // the built-in lists are version 7
        }
        std::unique_lock<std::shared_mutex> guard(lock_);
        // Checked under the exclusive lock so two installers cannot both pass it.
        if (loaded_ && lists_.version >= candidateVersion) {
            return false;
        }
        if (!replaceFileLocked(candidatePath)) {
            return false;
        }
        ::GlobalAddAtomW(kCatalogUpdateAtom);
        // The state is rebuilt from the installed file, which loadLocked checks again for
        // signature and content.
        resetLocked();
        return loadLocked();
    } catch (...) {
        return false;
    }
}

// Copies the candidate to trusted.tmp beside the catalog, then swaps it in: ReplaceFileW when a
// catalog exists, MoveFileW when none does. When the current file opens, an exclusive range lock
// is taken on it and kept until return.
bool TrustCatalog::replaceFileLocked(const std::wstring& candidatePath) {
    const bool exists = fileExists(path_);
    Plinth::UniqueFile current;
    std::unique_ptr<FileRangeLock> rangeLock;
    if (exists) {
        current = openShared(path_);
        if (current) {
            rangeLock = std::make_unique<FileRangeLock>(current.get(), true);
        }
    }
    const std::size_t slash = path_.find_last_of(L"\\/");
    const std::wstring folder = slash == std::wstring::npos ? std::wstring() : path_.substr(0, slash);
    // A path_ with no separator has no folder and fails here; otherwise any missing folders are
    // created.
    if (folder.empty() || !createFolderTree(folder)) {
        return false;
    }
    const std::wstring temporary = folder + L"\\trusted.tmp";
    // FALSE lets CopyFileW overwrite a trusted.tmp left from an earlier attempt.
    if (!::CopyFileW(candidatePath.c_str(), temporary.c_str(), FALSE)) {
        ::DeleteFileW(temporary.c_str());
        return false;
    }
    const BOOL replaced = exists ? ::ReplaceFileW(path_.c_str(), temporary.c_str(), nullptr,
                                                  REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr)
                                 : ::MoveFileW(temporary.c_str(), path_.c_str());
    if (!replaced) {
        // The old catalog stays active until the restart completes the replacement.
        ::MoveFileExW(temporary.c_str(), path_.c_str(),
                      MOVEFILE_DELAY_UNTIL_REBOOT | MOVEFILE_REPLACE_EXISTING);
        return false;
    }
    return true;
}

}  // namespace Tarsel
