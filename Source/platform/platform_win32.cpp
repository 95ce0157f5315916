// Windows implementation of platform.h: _mkdir, _chmod, ShellExecuteA, _spawnl, output
// files, the user's proxy settings (WinHTTP), the ROOT certificate stores (CryptoAPI) and
// the durable changes of the install journal (FlushFileBuffers, MoveFileEx), and the
// programs the launcher's stub starts and waits for (CreateProcessW).
#include "platform.h"

#include <direct.h>
#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <share.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/utime.h>
#include <windows.h>
#include <shellapi.h>
#include <wincrypt.h>
#include <winhttp.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include <cstdio>

int platform_make_directory(const char* path)
{
    if (_mkdir(path) == 0) return PLATFORM_OK;
    return errno == EEXIST ? PLATFORM_EXISTS : PLATFORM_FAILED;
}

int platform_replace_file(const char* from, const char* to)
{
    return MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING) ? PLATFORM_OK : PLATFORM_FAILED;
}

int platform_remove_link(const char* path)
{
    DWORD attributes = GetFileAttributesA(path);
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return 0;
    // A directory link or junction goes with RemoveDirectory, which leaves its target alone.
    BOOL removed = (attributes & FILE_ATTRIBUTE_DIRECTORY) ? RemoveDirectoryA(path) : DeleteFileA(path);
    return removed ? 1 : -1;
}

int platform_is_link(const char* path)
{
    // std::filesystem of MinGW's libstdc++ does not tell a junction from a folder: the attributes do.
    DWORD attributes = GetFileAttributesA(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? 0 : -1;
    }
    if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return 0;
    // The reparse tag says whether it leads elsewhere (a symbolic link, a
    // junction) or only keeps the data elsewhere (a cloud file's placeholder).
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA(path, &found);
    if (search == INVALID_HANDLE_VALUE) return 1;
    FindClose(search);
    DWORD tag = found.dwReserved0;
    return tag == 0 || IsReparseTagNameSurrogate(tag) ? 1 : 0;
}

int platform_change_mode(const char* path, unsigned int mode)
{
    // Windows knows only read-only or not: the owner-write bit decides.
    int windows_mode = _S_IREAD | ((mode & 0200) ? _S_IWRITE : 0);
    return _chmod(path, windows_mode) == 0 ? PLATFORM_OK : PLATFORM_FAILED;
}

bool platform_open_url(const char* url)
{
    if (!url) return false;
    HINSTANCE result = ShellExecuteA(nullptr, "open", url, nullptr, nullptr, SW_SHOWNORMAL);
    return (INT_PTR)result > 32;
}

// ---- The user's proxy settings ----

namespace {

struct url_parts {
    std::string scheme;  // lower case
    std::string host;    // lower case, an IPv6 address without its brackets
    int port = 0;
};

std::string lower_case(std::string text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
    return text;
}

std::string narrow(const wchar_t* text)
{
    if (!text || !*text) return std::string();
    int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 1) return std::string();
    std::string result((size_t)size, '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, &result[0], size, nullptr, nullptr);
    result.resize((size_t)size - 1);
    return result;
}

std::wstring widen(const char* text)
{
    int size = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
    if (size <= 1) return std::wstring();
    std::wstring result((size_t)size, L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text, -1, &result[0], size);
    result.resize((size_t)size - 1);
    return result;
}

// scheme://[user@]host[:port][/...], with the scheme's default port when none is given.
bool parse_url(const char* url, url_parts& parts)
{
    const char* separator = strstr(url, "://");
    if (!separator || separator == url) return false;
    parts.scheme = lower_case(std::string(url, separator));
    const char* authority = separator + 3;
    std::string rest(authority, strcspn(authority, "/?#"));
    size_t at = rest.rfind('@');
    if (at != std::string::npos) rest.erase(0, at + 1);
    std::string port;
    if (!rest.empty() && rest[0] == '[') {
        size_t close = rest.find(']');
        if (close == std::string::npos || (close + 1 < rest.size() && rest[close + 1] != ':')) return false;
        parts.host = rest.substr(1, close - 1);
        if (close + 1 < rest.size()) port = rest.substr(close + 2);
    } else {
        size_t colon = rest.find(':');
        parts.host = rest.substr(0, colon);
        if (colon != std::string::npos) port = rest.substr(colon + 1);
    }
    parts.host = lower_case(parts.host);
    if (parts.host.empty()) return false;
    parts.port = parts.scheme == "https" ? 443 : 80;
    if (!port.empty()) {
        if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
        parts.port = atoi(port.c_str());
        if (parts.port < 1 || parts.port > 65535) return false;
    }
    return true;
}

// Case-insensitive match in which '*' stands for any run of characters (the
// bypass list's wildcards).
bool wildcard_match(const std::string& pattern, const std::string& text)
{
    size_t p = 0, t = 0, star = std::string::npos, resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (p < pattern.size() && tolower((unsigned char)pattern[p]) == tolower((unsigned char)text[t])) {
            ++p;
            ++t;
        } else if (star != std::string::npos) {
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

// The entries of a list as Windows writes them: separated by ';', spaces or commas.
std::string next_entry(const std::string& list, size_t& at)
{
    static const char separators[] = "; \t\r\n,";
    size_t start = list.find_first_not_of(separators, at);
    if (start == std::string::npos) {
        at = list.size();
        return std::string();
    }
    size_t end = list.find_first_of(separators, start);
    if (end == std::string::npos) end = list.size();
    at = end;
    return list.substr(start, end - start);
}

// Whether the bypass list (the "Do not use the proxy server for" entries) names
// the URL's server: host patterns with '*', optionally with a scheme:// before and
// a :port after them, and <local>, any host name without a dot.
bool bypassed(const std::string& list, const url_parts& url)
{
    const bool v6 = url.host.find(':') != std::string::npos;
    const std::string host = v6 ? "[" + url.host + "]" : url.host;
    const std::string host_port = host + ":" + std::to_string(url.port);
    size_t at = 0;
    for (std::string entry = next_entry(list, at); !entry.empty(); entry = next_entry(list, at)) {
        entry = lower_case(entry);
        if (entry == "<local>") {
            if (!v6 && url.host.find('.') == std::string::npos) return true;
            continue;
        }
        if (entry[0] == '<')  // <-loopback> and other switches of the browser's own
            continue;
        size_t scheme_end = entry.find("://");
        if (scheme_end != std::string::npos) {
            if (entry.compare(0, scheme_end, url.scheme) != 0) continue;
            entry.erase(0, scheme_end + 3);
        }
        while (!entry.empty() && entry.back() == '/') entry.pop_back();
        if (wildcard_match(entry, url.host) || wildcard_match(entry, host) || wildcard_match(entry, host_port))
            return true;
    }
    return false;
}

// host:port as libcurl takes a proxy: with a scheme, and with Windows' default
// port 80 when none is given (libcurl's own default would be 1080).
std::string proxy_address(const std::string& address, const char* scheme, const char* default_port)
{
    if (address.find("://") != std::string::npos) return address;
    size_t bracket = address.rfind(']');
    bool has_port = address.find(':', bracket == std::string::npos ? 0 : bracket) != std::string::npos;
    return std::string(scheme) + "://" + address + (has_port ? "" : std::string(":") + default_port);
}

// The proxy for scheme out of a proxy list: "host:port" (one for every scheme,
// also the form of a proxy script's answer, of which the first counts), or
// per scheme "http=host:port;https=host:port;socks=host:port". "" when the list
// has none for the scheme: the connection is direct then.
std::string proxy_for_scheme(const std::string& list, const std::string& scheme)
{
    std::string any, socks;
    size_t at = 0;
    for (std::string entry = next_entry(list, at); !entry.empty(); entry = next_entry(list, at)) {
        size_t equals = entry.find('=');
        if (equals == std::string::npos) {
            if (any.empty()) any = entry;
            continue;
        }
        std::string kind = lower_case(entry.substr(0, equals)), address = entry.substr(equals + 1);
        if (address.empty()) continue;
        if (kind == scheme) return proxy_address(address, "http", "80");
        if (kind == "socks" && socks.empty()) socks = address;
    }
    if (!any.empty()) return proxy_address(any, "http", "80");
    // Windows' SOCKS proxy serves every scheme without one of its own; it speaks SOCKS 4.
    if (!socks.empty()) return proxy_address(socks, "socks4", "1080");
    return std::string();
}

// One question to WinHTTP about a proxy script. It lives as long as the one of
// its asker and its worker that holds on longest: an asker that stops waiting
// leaves the worker to finish and clean up alone.
struct script_question {
    std::wstring url, script_url;
    bool detect = false;
    bool found = false;
    DWORD access_type = 0;
    std::string proxy, bypass;
};

DWORD WINAPI ask_winhttp(void* parameter)
{
    std::shared_ptr<script_question> question = *static_cast<std::shared_ptr<script_question>*>(parameter);
    delete static_cast<std::shared_ptr<script_question>*>(parameter);
    HINTERNET session = WinHttpOpen(L"Quorvane Launcher", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                    WINHTTP_NO_PROXY_BYPASS, 0);
    if (!session) return 0;
    WinHttpSetTimeouts(session, 2000, 2000, 2000, 3000);
    WINHTTP_AUTOPROXY_OPTIONS options;
    memset(&options, 0, sizeof(options));
    if (question->detect) {
        options.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
        options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    }
    if (!question->script_url.empty()) {
        options.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
        options.lpszAutoConfigUrl = question->script_url.c_str();
    }
    options.fAutoLogonIfChallenged = TRUE;
    WINHTTP_PROXY_INFO info;
    memset(&info, 0, sizeof(info));
    if (WinHttpGetProxyForUrl(session, question->url.c_str(), &options, &info)) {
        question->found = true;
        question->access_type = info.dwAccessType;
        question->proxy = narrow(info.lpszProxy);
        question->bypass = narrow(info.lpszProxyBypass);
    }
    if (info.lpszProxy) GlobalFree(info.lpszProxy);
    if (info.lpszProxyBypass) GlobalFree(info.lpszProxyBypass);
    WinHttpCloseHandle(session);
    return 0;
}

// Asks WinHTTP what the proxy script (an auto-config URL, or one found by
// auto-detection) says for url. false when no script could be found, fetched or
// run within a few seconds: WinHTTP's own timeouts do not bound every step of
// it (Wine's download of the script waits on a silent server for minutes), so
// the question goes to a thread of its own that is given up on.
bool script_proxy(const char* url, const url_parts& parts, const WINHTTP_CURRENT_USER_IE_PROXY_CONFIG& settings,
                  std::string& chosen)
{
    const DWORD deadline_ms = 5000;
    auto question = std::make_shared<script_question>();
    question->url = widen(url);
    question->detect = settings.fAutoDetect != FALSE;
    if (settings.lpszAutoConfigUrl) question->script_url = settings.lpszAutoConfigUrl;
    if (question->url.empty()) return false;
    auto* handed_over = new std::shared_ptr<script_question>(question);
    HANDLE worker = CreateThread(nullptr, 0, ask_winhttp, handed_over, 0, nullptr);
    if (!worker) {
        delete handed_over;
        return false;
    }
    // The worker's results are read only after it has ended.
    bool ended = WaitForSingleObject(worker, deadline_ms) == WAIT_OBJECT_0;
    CloseHandle(worker);
    if (!ended || !question->found) return false;
    chosen.clear();
    if (question->access_type == WINHTTP_ACCESS_TYPE_NAMED_PROXY && !bypassed(question->bypass, parts))
        chosen = proxy_for_scheme(question->proxy, parts.scheme);
    return true;
}

}  // namespace

// As Windows' own programs do: a proxy script first when one is set or to be
// detected, the fixed proxy (with its bypass list) when there is none or it fails.
bool platform_system_proxy(const char* url, char* proxy, size_t size)
{
    if (proxy && size > 0) proxy[0] = '\0';
    url_parts parts;
    if (!url || !proxy || size == 0 || !parse_url(url, parts)) return false;
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG settings;
    memset(&settings, 0, sizeof(settings));
    if (!WinHttpGetIEProxyConfigForCurrentUser(&settings)) return false;
    std::string chosen;
    bool scripted = (settings.fAutoDetect || (settings.lpszAutoConfigUrl && *settings.lpszAutoConfigUrl)) &&
                    script_proxy(url, parts, settings, chosen);
    if (!scripted && !bypassed(narrow(settings.lpszProxyBypass), parts))
        chosen = proxy_for_scheme(narrow(settings.lpszProxy), parts.scheme);
    if (settings.lpszAutoConfigUrl) GlobalFree(settings.lpszAutoConfigUrl);
    if (settings.lpszProxy) GlobalFree(settings.lpszProxy);
    if (settings.lpszProxyBypass) GlobalFree(settings.lpszProxyBypass);
    if (chosen.size() >= size) return false;
    memcpy(proxy, chosen.c_str(), chosen.size() + 1);
    return true;
}

// ---- Trusted roots ----

// Wine's Schannel completes a handshake whatever certificate the server shows;
// Wine announces itself by an export of its ntdll.
bool platform_system_checks_certificates()
{
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return !(ntdll && GetProcAddress(ntdll, "wine_get_version"));
}

size_t platform_system_roots_pem(char* pem, size_t size)
{
    if (pem && size > 0) pem[0] = '\0';
    // Windows shows the machine's roots in the user's store as well; Wine keeps
    // the two apart. A certificate in both is written once.
    const DWORD locations[] = {CERT_SYSTEM_STORE_CURRENT_USER, CERT_SYSTEM_STORE_LOCAL_MACHINE};
    std::unordered_set<std::string> seen;
    std::string text;
    for (DWORD location : locations) {
        HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0,
                                         location | CERT_STORE_READONLY_FLAG | CERT_STORE_OPEN_EXISTING_FLAG, "ROOT");
        if (!store) continue;
        for (PCCERT_CONTEXT certificate = CertEnumCertificatesInStore(store, nullptr); certificate;
             certificate = CertEnumCertificatesInStore(store, certificate)) {
            std::string der((const char*)certificate->pbCertEncoded, certificate->cbCertEncoded);
            if (!seen.insert(der).second) continue;
            DWORD length = 0;
            if (!CryptBinaryToStringA(certificate->pbCertEncoded, certificate->cbCertEncoded, CRYPT_STRING_BASE64HEADER,
                                      nullptr, &length))
                continue;
            std::string block(length, '\0');
            if (!CryptBinaryToStringA(certificate->pbCertEncoded, certificate->cbCertEncoded, CRYPT_STRING_BASE64HEADER,
                                      &block[0], &length))
                continue;
            block.resize(strlen(block.c_str()));
            text += block;
        }
        CertCloseStore(store, 0);
    }
    if (pem && text.size() < size) memcpy(pem, text.c_str(), text.size() + 1);
    return text.size();
}

// ---- Removing a tree ----

// Whether an entry with these attributes and reparse tag leads elsewhere (a
// symbolic link, a junction) rather than keeping its data elsewhere (a cloud
// file's placeholder, which is a plain file or folder to remove).
static bool leads_elsewhere(DWORD attributes, DWORD tag)
{
    return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) && (tag == 0 || IsReparseTagNameSurrogate(tag));
}

// Notes the first entry of a tree removal that could not go.
static void note_removal_failure(const std::wstring& entry, std::string* failure)
{
    if (!failure->empty()) return;
    char reason[256];
    platform_error_text(reason, sizeof reason);
    *failure = narrow(entry.c_str()) + ": " + reason;
}

// Whether the entry at path leads elsewhere now: looked at once more, right
// before a folder is entered, so that one swapped for a junction meanwhile
// goes as a link.
static bool link_now(const std::wstring& path)
{
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(path.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return false;
    FindClose(search);
    return leads_elsewhere(found.dwFileAttributes, found.dwReserved0);
}

static bool gone(DWORD error)
{
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

// Wine announces itself by an export of its ntdll.
static bool running_on_wine()
{
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

// Removes one entry that is no folder to enter: a link (a folder link or a
// junction goes with RemoveDirectory, which leaves its target alone) or a file.
// Wine shows a Unix symbolic link to a folder as a reparse point, and removes
// what it leads to when asked to remove it (an empty folder goes, a full one
// refuses): such a link stays, and is the cause.
static void remove_entry(const std::wstring& entry, DWORD attributes, std::string* failure)
{
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) && running_on_wine()) {
        if (failure->empty())
            *failure = narrow(entry.c_str()) + ": a link that Wine cannot remove without reaching what it leads to";
        return;
    }
    BOOL removed =
        (attributes & FILE_ATTRIBUTE_DIRECTORY) ? RemoveDirectoryW(entry.c_str()) : DeleteFileW(entry.c_str());
    if (!removed && !gone(GetLastError())) note_removal_failure(entry, failure);
}

// Removes everything in folder. The entries are listed first, then removed.
static void empty_folder(const std::wstring& folder, std::string* failure)
{
    struct listed {
        std::wstring name;
        DWORD attributes;
        DWORD tag;
    };
    std::vector<listed> entries;
    WIN32_FIND_DATAW found;
    HANDLE search =
        FindFirstFileExW((folder + L"\\*").c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) {
        if (!gone(GetLastError())) note_removal_failure(folder, failure);
        return;
    }
    do {
        if (wcscmp(found.cFileName, L".") != 0 && wcscmp(found.cFileName, L"..") != 0)
            entries.push_back(listed{found.cFileName, found.dwFileAttributes, found.dwReserved0});
    } while (FindNextFileW(search, &found));
    FindClose(search);
    for (const listed& entry : entries) {
        const std::wstring path = folder + L"\\" + entry.name;
        if ((entry.attributes & FILE_ATTRIBUTE_DIRECTORY) && !leads_elsewhere(entry.attributes, entry.tag) &&
            !link_now(path)) {
            empty_folder(path, failure);
            if (!RemoveDirectoryW(path.c_str()) && !gone(GetLastError())) note_removal_failure(path, failure);
        } else {
            remove_entry(path, entry.attributes, failure);
        }
    }
}

int platform_remove_tree(const char* path, char* cause, size_t cause_size)
{
    std::string failure;
    const std::wstring root = widen(path);
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(root.c_str(), GetFileExInfoStandard, &data)) {
        if (gone(GetLastError())) return PLATFORM_OK;
        note_removal_failure(root, &failure);
    } else if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !link_now(root)) {
        empty_folder(root, &failure);
        if (!RemoveDirectoryW(root.c_str()) && !gone(GetLastError())) note_removal_failure(root, &failure);
    } else {
        remove_entry(root, data.dwFileAttributes, &failure);
    }
    if (failure.empty()) return PLATFORM_OK;
    if (cause_size > 0) snprintf(cause, cause_size, "%s", failure.c_str());
    return PLATFORM_FAILED;
}

bool platform_start_program(const char* path)
{
    if (!path) return false;
    return _spawnl(_P_NOWAIT, path, path, nullptr) != -1;
}

// ---- Output files ----

// Windows refuses by itself to open a read-only file or a directory for writing.
int platform_create_file(const char* path)
{
    int file = -1;
    int flags = _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY | _O_NOINHERIT | _O_SEQUENTIAL;
    if (_sopen_s(&file, path, flags, _SH_DENYNO, _S_IREAD | _S_IWRITE) != 0) return -1;
    return file;
}

bool platform_write_file(int file, const void* data, size_t size)
{
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        unsigned int chunk = size > (1u << 30) ? (1u << 30) : (unsigned int)size;
        int written = _write(file, bytes, chunk);
        if (written <= 0) return false;
        bytes += written;
        size -= (size_t)written;
    }
    return true;
}

bool platform_close_file(int file, long long modification_time)
{
    bool ok = true;
    if (modification_time >= 0) {
        struct __utimbuf64 times;
        times.actime = (__time64_t)modification_time;
        times.modtime = (__time64_t)modification_time;
        ok = _futime64(file, &times) == 0;
    }
    return _close(file) == 0 && ok;
}

// ---- Durable changes ----

static bool flush_handle(int file)
{
    HANDLE handle = (HANDLE)_get_osfhandle(file);
    return handle != INVALID_HANDLE_VALUE && FlushFileBuffers(handle);
}

// FlushFileBuffers needs a handle open for writing: done while the file still has one.
bool platform_begin_sync(int file)
{
    return flush_handle(file);
}

bool platform_finish_sync(const char*)
{
    return true;
}

bool platform_sync_file_system(const char*)
{
    return true;
}

bool platform_lower_thread_priority()
{
    // Below normal rather than lower: Windows runs a higher level first without
    // fail, and this work must still go on while the window idles between frames.
    return SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL) != 0;
}

bool platform_thread_priority_lowered()
{
    int priority = GetThreadPriority(GetCurrentThread());
    return priority != THREAD_PRIORITY_ERROR_RETURN && priority < THREAD_PRIORITY_NORMAL;
}

bool platform_sync_file(int file)
{
    return flush_handle(file);
}

bool platform_sync_written(const char* path, long long* length)
{
    // The writer's C runtime shares read and write access, so a second handle
    // for writing opens beside it; FlushFileBuffers flushes the file, whichever
    // handle wrote to it.
    HANDLE file =
        CreateFileA(path, GENERIC_WRITE | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    LARGE_INTEGER size = {};
    bool synced = GetFileSizeEx(file, &size) && FlushFileBuffers(file);
    CloseHandle(file);
    if (synced) *length = (long long)size.QuadPart;
    return synced;
}

bool platform_sync_directory(const char*)
{
    return true;
}

int platform_move(const char* from, const char* to)
{
    return MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) ? PLATFORM_OK : PLATFORM_FAILED;
}

bool platform_file_in_use(const char* path)
{
    // Write access is what a running program's image denies; delete access is
    // what the install's rename needs. Every sharing is offered, so only a holder
    // that denies one of them makes the open fail.
    HANDLE file = CreateFileA(path, GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        CloseHandle(file);
        return false;
    }
    const DWORD error = GetLastError();
    SetLastError(error);
    return error == ERROR_SHARING_VIOLATION;
}

int platform_remove_directory(const char* path)
{
    DWORD attributes = GetFileAttributesA(path);
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY) ||
        (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        if (attributes != INVALID_FILE_ATTRIBUTES) SetLastError(ERROR_DIRECTORY);
        return PLATFORM_FAILED;
    }
    return RemoveDirectoryA(path) ? PLATFORM_OK : PLATFORM_FAILED;
}

int platform_open_append(const char* path)
{
    int file = -1;
    if (_sopen_s(&file, path, _O_WRONLY | _O_APPEND | _O_BINARY | _O_NOINHERIT, _SH_DENYNO, 0) != 0) return -1;
    return file;
}

// ---- Locks between processes ----

// LockFileEx's lock belongs to the handle: a second handle of the same file, in
// this process or another, is refused until the first is closed. The lock
// covers one byte, which may lie past the end of the (empty) file.
int platform_lock_file(const char* path)
{
    int file = -1;
    if (_sopen_s(&file, path, _O_RDONLY | _O_CREAT | _O_BINARY | _O_NOINHERIT, _SH_DENYNO, _S_IREAD | _S_IWRITE) != 0)
        return PLATFORM_FAILED;
    HANDLE handle = (HANDLE)_get_osfhandle(file);
    OVERLAPPED where = {};
    if (LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &where)) return file;
    DWORD cause = GetLastError();
    _close(file);
    SetLastError(cause);
    return cause == ERROR_LOCK_VIOLATION || cause == ERROR_IO_PENDING ? PLATFORM_BUSY : PLATFORM_FAILED;
}

void platform_unlock_file(int lock)
{
    if (lock < 0) return;
    OVERLAPPED where = {};
    UnlockFileEx((HANDLE)_get_osfhandle(lock), 0, 1, 0, &where);
    _close(lock);
}

void platform_error_text(char* text, size_t size)
{
    if (size == 0) return;
    DWORD code = GetLastError();
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text,
                                  (DWORD)size, nullptr);
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r' || text[length - 1] == ' '))
        text[--length] = '\0';
    if (length == 0) snprintf(text, size, "Windows error %lu", (unsigned long)code);
}

// ---- Programs that are waited for ----

// One argument of a command line as the C runtime splits it again: quoted, with
// the backslashes before a quote (and before the closing quote) doubled.
static std::wstring quoted_argument(const std::wstring& argument)
{
    std::wstring text = L"\"";
    size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            backslashes++;
            continue;
        }
        text.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        text += c;
    }
    text.append(backslashes * 2, L'\\');
    return text + L"\"";
}

platform_program platform_spawn(const char* path, const char* const* arguments)
{
    std::wstring command_line;
    for (size_t i = 0; arguments[i] != nullptr; i++)
        command_line += (i > 0 ? L" " : L"") + quoted_argument(widen(arguments[i]));
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    std::wstring program = widen(path);
    if (!CreateProcessW(program.c_str(), &command_line[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                        &process))
        return -1;
    CloseHandle(process.hThread);
    return (platform_program)(intptr_t)process.hProcess;
}

int platform_wait_program(platform_program program, int timeout_ms, platform_program_end* end)
{
    HANDLE process = (HANDLE)(intptr_t)program;
    DWORD waited = WaitForSingleObject(process, timeout_ms < 0 ? INFINITE : (DWORD)timeout_ms);
    if (waited == WAIT_TIMEOUT) return 0;
    DWORD code = 0;
    if (waited != WAIT_OBJECT_0 || !GetExitCodeProcess(process, &code)) return -1;
    CloseHandle(process);
    end->code = (int)code;
    end->crashed = code >= 0xC0000000u || code == 3;
    end->signal = 0;
    return 1;
}

void platform_stop_program(platform_program program)
{
    TerminateProcess((HANDLE)(intptr_t)program, 1);
}

bool platform_own_program_path(char* path, size_t size)
{
    wchar_t wide[MAX_PATH * 4];
    DWORD length = GetModuleFileNameW(nullptr, wide, (DWORD)(sizeof wide / sizeof wide[0]));
    if (length == 0 || length >= sizeof wide / sizeof wide[0]) return false;
    std::string text = narrow(wide);
    if (text.empty() || text.size() >= size) return false;
    memcpy(path, text.c_str(), text.size() + 1);
    return true;
}

void platform_sleep_ms(int milliseconds)
{
    Sleep((DWORD)milliseconds);
}

bool platform_seek_stream(FILE* file, long long offset)
{
    return _fseeki64(file, offset, SEEK_SET) == 0;
}

long long platform_stream_size(FILE* file)
{
    if (_fseeki64(file, 0, SEEK_END) != 0) return -1;
    return _ftelli64(file);
}

int platform_move_patiently(const char* from, const char* to, int total_ms)
{
    int waited_ms = 0;
    int wait_ms = 10;
    for (;;) {
        if (platform_move(from, to) == PLATFORM_OK) return PLATFORM_OK;
        DWORD error = GetLastError();
        bool passes = error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION || error == ERROR_ACCESS_DENIED;
        if (!passes || waited_ms >= total_ms) return PLATFORM_FAILED;
        int wait = wait_ms < total_ms - waited_ms ? wait_ms : total_ms - waited_ms;
        Sleep((DWORD)wait);
        waited_ms += wait;
        wait_ms = wait_ms * 2 > 500 ? 500 : wait_ms * 2;
    }
}

bool platform_set_environment(const char* name, const char* value)
{
    return _putenv_s(name, value) == 0;
}

// GetVersionEx answers what the program's manifest declares it supports (8.0
// for a program that declares nothing newer), so ntdll's RtlGetVersion, which
// answers the system's own version, is asked instead. Windows 11 still says
// 10.0, as it does to every program.
void platform_system_text(char* system, size_t system_size, char* machine, size_t machine_size)
{
    typedef LONG(WINAPI * rtl_get_version_fn)(OSVERSIONINFOW*);
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    rtl_get_version_fn get_version =
        ntdll != nullptr ? reinterpret_cast<rtl_get_version_fn>(GetProcAddress(ntdll, "RtlGetVersion")) : nullptr;
    OSVERSIONINFOW version = {};
    version.dwOSVersionInfoSize = sizeof version;
    if (get_version != nullptr && get_version(&version) == 0)
        snprintf(system, system_size, "Windows %lu.%lu", (unsigned long)version.dwMajorVersion,
                 (unsigned long)version.dwMinorVersion);
    else
        snprintf(system, system_size, "Windows");
    // The machine's own architecture, not the one this program was built for.
    SYSTEM_INFO info = {};
    GetNativeSystemInfo(&info);
    const char* name = "unknown";
    switch (info.wProcessorArchitecture) {
    case PROCESSOR_ARCHITECTURE_AMD64: name = "x86_64"; break;
    case PROCESSOR_ARCHITECTURE_INTEL: name = "x86"; break;
    case PROCESSOR_ARCHITECTURE_ARM64: name = "aarch64"; break;
    case PROCESSOR_ARCHITECTURE_ARM: name = "arm"; break;
    default: break;
    }
    snprintf(machine, machine_size, "%s", name);
}
