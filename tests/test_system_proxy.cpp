// The Windows user's proxy settings as platform_system_proxy reads them. The
// test sets the current user's Internet Settings, both as the connection record
// that WinHTTP reads (Connections\DefaultConnectionSettings) and as the older
// ProxyEnable, ProxyServer, ProxyOverride and AutoConfigURL values, and puts
// back what was there after each case. Proxy scripts come from a small server
// inside the test.
#include "platform.h"
#include "test_net.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Both key paths are opened under HKEY_CURRENT_USER only, so every change the test makes, and
// every restore, touches the current user's settings and nothing machine-wide.
const char internet_settings[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
const char connections[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";

// One registry value as it was before the test: put back, or removed when it was not there.
struct saved_value {
    std::string key, name;
    // present stays false when the key cannot be opened or either query fails, and restore then
    // deletes the value instead of writing it back.
    bool present = false;
    DWORD type = 0;
    std::vector<BYTE> data;

    // The value is queried twice: first with a null buffer to learn its size, then into a buffer
    // of that size; the second resize trims data to the size the second call reports.
    saved_value(const char* key_path, const char* value_name) : key(key_path), name(value_name)
    {
        HKEY handle;
        if (RegOpenKeyExA(HKEY_CURRENT_USER, key.c_str(), 0, KEY_QUERY_VALUE, &handle) != ERROR_SUCCESS) return;
        DWORD size = 0;
        if (RegQueryValueExA(handle, name.c_str(), nullptr, &type, nullptr, &size) == ERROR_SUCCESS) {
            data.resize(size);
            present = RegQueryValueExA(handle, name.c_str(), nullptr, &type, data.data(), &size) == ERROR_SUCCESS;
            data.resize(size);
        }
        RegCloseKey(handle);
    }
    // RegCreateKeyExA makes the key again if a case removed it; when even that fails, restore
    // returns without writing and without reporting anything.
    void restore() const
    {
        HKEY handle;
        if (RegCreateKeyExA(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &handle, nullptr) !=
            ERROR_SUCCESS)
            return;
        // A value that was absent before the test is deleted, so a case that added it leaves
        // nothing behind.
        if (present)
            RegSetValueExA(handle, name.c_str(), 0, type, data.data(), (DWORD)data.size());
        else
            RegDeleteValueA(handle, name.c_str());
        RegCloseKey(handle);
    }
};

// ASSERT_EQ returns from this void helper only, not from the calling test, so a failed create
// skips this one write while the test goes on. A null data pointer deletes the value, which is how
// apply clears a field a case leaves unset.
void set_value(const char* key_path, const char* name, DWORD type, const void* data, size_t size)
{
    HKEY handle;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, key_path, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &handle, nullptr),
              ERROR_SUCCESS);
    if (data)
        EXPECT_EQ(RegSetValueExA(handle, name, 0, type, (const BYTE*)data, (DWORD)size), ERROR_SUCCESS) << name;
    else
        RegDeleteValueA(handle, name);
    RegCloseKey(handle);
}

// REG_SZ data includes the terminating zero: "proxy.test:3128" has 15 characters and is written as
// 16 bytes. A null text passes a null pointer and so removes the value.
void set_text(const char* key_path, const char* name, const char* text)
{
    set_value(key_path, name, REG_SZ, text, text ? strlen(text) + 1 : 0);
}

// What a user sets under "LAN settings".
struct proxy_settings {
    bool detect;         // "Automatically detect settings"
    const char* script;  // "Use automatic configuration script", or nullptr
    bool use_proxy;      // "Use a proxy server"
    const char* proxy;   // its address(es)
    const char* bypass;  // "Do not use the proxy server for", with <local> for "Bypass for local addresses"
};

// Appends a four-byte length in the machine's byte order, then the characters with no terminating
// zero; null and empty text both give a zero length and no characters. "proxy.test:3128" adds 4 +
// 15 = 19 bytes.
void add_counted(std::string& record, const char* text)
{
    DWORD length = text ? (DWORD)strlen(text) : 0;
    record.append((const char*)&length, sizeof(length));
    if (length) record.append(text, length);
}

void apply(const proxy_settings& settings)
{
    // Static, so the counter keeps rising across cases and tests and each record carries a larger
    // change counter than the last; the pre-increment gives the first record 2.
    static DWORD counter = 1;
    // The record's layout: version, a change counter, flags (1 direct, 2 proxy,
    // 4 script, 8 detect), then the proxy, the bypass list and the script URL,
    // each as a length and its characters, then fields this test leaves zero.
    DWORD header[3] = {0x46, ++counter,
                       1u | (settings.use_proxy ? 2u : 0u) | (settings.script ? 4u : 0u) | (settings.detect ? 8u : 0u)};
    // Flag 1 is always set: a fixed proxy without a script gives 1|2 = 3, and a script together
    // with a fixed proxy gives 1|2|4 = 7.
    std::string record((const char*)header, sizeof(header));
    add_counted(record, settings.proxy);
    add_counted(record, settings.bypass);
    add_counted(record, settings.script);
    record.append(32, '\0');
    // The binary record and the four older values are written from the same settings, so either
    // form describes one configuration.
    set_value(connections, "DefaultConnectionSettings", REG_BINARY, record.data(), record.size());

    // ProxyEnable follows use_proxy alone, while ProxyServer is written whenever proxy is set, as
    // the "set but switched off" case needs.
    DWORD enable = settings.use_proxy ? 1 : 0;
    set_value(internet_settings, "ProxyEnable", REG_DWORD, &enable, sizeof(enable));
    set_text(internet_settings, "ProxyServer", settings.proxy);
    set_text(internet_settings, "ProxyOverride", settings.bypass);
    set_text(internet_settings, "AutoConfigURL", settings.script);
}

// offered is platform_system_proxy's return value; proxy is the buffer's text, or a marker that
// equals no expected answer when nothing was offered.
struct answer {
    bool offered;
    std::string proxy;
};

answer system_proxy(const std::string& url)
{
    char proxy[512];
    // Filling the buffer with 'x' first means a true return that left the buffer unwritten cannot
    // pass as the empty direct answer.
    memset(proxy, 'x', sizeof(proxy));
    bool offered = platform_system_proxy(url.c_str(), proxy, sizeof(proxy));
    return {offered, offered ? std::string(proxy) : std::string("(none offered)")};
}

// Google Test builds a fresh fixture for each test, so saved reads the five values before the test
// body changes anything, and TearDown writes them back after each test, passing or failing.
struct SystemProxy : testing::Test {
    std::vector<saved_value> saved = {
        {connections, "DefaultConnectionSettings"}, {internet_settings, "ProxyEnable"},
        {internet_settings, "ProxyServer"},         {internet_settings, "ProxyOverride"},
        {internet_settings, "AutoConfigURL"},
    };
    void TearDown() override
    {
        for (const saved_value& value : saved) value.restore();
    }
};

// A web server that hands out a proxy script, or that takes connections and
// never answers them.
struct script_server {
    test_socket listener = no_socket;
    int port = 0;
    std::string script;
    bool silent = false;
    // Incremented on the serving thread and read by the test thread, hence atomic; it counts
    // accepted connections, not complete requests.
    std::atomic<int> requests{0};
    std::atomic<bool> stopping{false};
    std::thread thread;

    // The listener is opened before the thread starts, so port is set before url() can be called
    // and the thread always has a socket to accept on.
    script_server(const std::string& text, bool never_answer) : script(text), silent(never_answer)
    {
        listener = test_listen(8, &port);
        thread = std::thread([this] { serve(); });
    }
    // stopping is set before join and the listener is closed only after it, so the serving thread
    // never accepts on a closed socket; the join waits until the loop next checks stopping.
    ~script_server()
    {
        stopping = true;
        thread.join();
        test_close(listener);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/proxy.pac"; }

    void serve()
    {
        std::vector<test_socket> held;
        while (!stopping) {
            // The bounded accept lets the loop see stopping between connections instead of
            // blocking for ever.
            test_socket connection = test_accept(listener, 100);
            if (connection == no_socket) continue;
            ++requests;
            // A silent server keeps each connection open without reading or answering it, until
            // the loop ends.
            if (silent) {
                held.push_back(connection);
                continue;
            }
            std::string request;
            char buffer[1024];
            // Reads until the blank line that ends the request headers, and stops early if
            // test_wait reports nothing in time or the peer closes; the reply is sent whatever
            // arrived.
            while (request.find("\r\n\r\n") == std::string::npos && test_wait(connection, false, 5000)) {
                int got = test_recv(connection, buffer, sizeof(buffer));
                if (got <= 0) break;
                request.append(buffer, (size_t)got);
            }
            // Content-Length, Connection: close and the shutdown of the sending side all mark
            // where the script ends.
            std::string reply = "HTTP/1.0 200 OK\r\nContent-Type: application/x-ns-proxy-autoconfig\r\n"
                                "Content-Length: " +
                                std::to_string(script.size()) + "\r\nConnection: close\r\n\r\n" + script;
            test_send(connection, reply.data(), reply.size());
            test_shutdown_sending(connection);
            test_close(connection);
        }
        // Held connections are closed only after stopping, so a client waiting on one waits until
        // the server is destroyed unless it gives up first.
        for (test_socket connection : held) test_close(connection);
    }
};

}  // namespace

TEST_F(SystemProxy, FixedProxySettingsChooseTheProxyPerSchemeAndHonourTheBypassList)
{
    const char* one = "proxy.test:3128";
    const char* per_scheme = "http=web.test:8080;https=secure.test:8443";
    // Four kinds of bypass entry: a wildcard domain, an exact name, a name with a port, and a
    // wildcard limited to https; the cases below test each one with a URL that matches it and one
    // that nearly does.
    const char* bypass = "*.corp.test;intranet.test;updates.example.test:8443;https://*.secure-only.test";
    const struct {
        const char* what;
        proxy_settings settings;
        const char* url;
        const char* expected;
    } cases[] = {
        {"nothing set: direct", {false, nullptr, false, nullptr, nullptr}, "http://updates.example.test/", ""},
        {"a proxy that is set but switched off",
         {false, nullptr, false, one, nullptr},
         "http://updates.example.test/",
         ""},
        {"one proxy for http",
         {false, nullptr, true, one, nullptr},
         "http://updates.example.test/v",
         "http://proxy.test:3128"},
        {"one proxy for https",
         {false, nullptr, true, one, nullptr},
         "https://updates.example.test:444/",
         "http://proxy.test:3128"},
        {"a proxy without port gets Windows' 80",
         {false, nullptr, true, "proxy.test", nullptr},
         "https://updates.example.test/",
         "http://proxy.test:80"},
        {"per scheme: http",
         {false, nullptr, true, per_scheme, nullptr},
         "http://updates.example.test/",
         "http://web.test:8080"},
        {"per scheme: https",
         {false, nullptr, true, per_scheme, nullptr},
         "https://updates.example.test/",
         "http://secure.test:8443"},
        {"per scheme without one for https: direct",
         {false, nullptr, true, "http=web.test:8080", nullptr},
         "https://updates.example.test/",
         ""},
        {"per scheme, SOCKS for the rest",
         {false, nullptr, true, "http=web.test:8080;socks=socks.test:1080", nullptr},
         "https://updates.example.test/",
         "socks4://socks.test:1080"},
        {"bypassed by a wildcard", {false, nullptr, true, one, bypass}, "https://updates.corp.test/x", ""},
        {"bypassed by a wildcard, in other letters",
         {false, nullptr, true, one, bypass},
         "https://Updates.CORP.test/",
         ""},
        {"the wildcard wants a name before the dot",
         {false, nullptr, true, one, bypass},
         "https://corp.test/",
         "http://proxy.test:3128"},
        {"bypassed by its exact name", {false, nullptr, true, one, bypass}, "http://intranet.test/", ""},
        {"bypassed by name and port", {false, nullptr, true, one, bypass}, "https://updates.example.test:8443/", ""},
        {"the same name on another port",
         {false, nullptr, true, one, bypass},
         "https://updates.example.test/",
         "http://proxy.test:3128"},
        {"bypassed for https only: https", {false, nullptr, true, one, bypass}, "https://a.secure-only.test/", ""},
        {"bypassed for https only: http",
         {false, nullptr, true, one, bypass},
         "http://a.secure-only.test/",
         "http://proxy.test:3128"},
        {"<local>: a name without dot", {false, nullptr, true, one, "<local>"}, "http://updates:8080/", ""},
        {"<local>: a dotted name",
         {false, nullptr, true, one, "<local>"},
         "http://updates.example.test/",
         "http://proxy.test:3128"},
        {"<local>: an address",
         {false, nullptr, true, one, "<local>"},
         "http://127.0.0.1:8080/",
         "http://proxy.test:3128"},
    };
    // apply rewrites every field for each case, so no case inherits settings from the one before,
    // even though TearDown restores the registry only once, after all cases.
    for (const auto& c : cases) {
        apply(c.settings);
        answer got = system_proxy(c.url);
        // A well-formed URL must always get an answer; the empty string means go direct.
        EXPECT_TRUE(got.offered) << c.what;
        EXPECT_EQ(got.proxy, c.expected) << c.what << " (" << c.url << ")";
    }
}

TEST_F(SystemProxy, ProxyScriptDecidesPerAddress)
{
    // The script checks the host wildcard first and the URL's first six characters second, so
    // https URLs get a list whose first entry is the expected answer.
    script_server server("function FindProxyForURL(url, host) {\n"
                         "  if (shExpMatch(host, \"*.direct.test\")) return \"DIRECT\";\n"
                         "  if (url.substring(0, 6) == \"https:\") return \"PROXY secure-pac.test:8443; DIRECT\";\n"
                         "  return \"PROXY pac.test:3128\";\n"
                         "}\n",
                         false);
    const std::string script = server.url();
    // The fixed proxy is there as well: the script comes first.
    apply({false, script.c_str(), true, "proxy.test:3128", nullptr});
    const struct {
        const char* url;
        const char* expected;
    } cases[] = {
        {"http://updates.example.test/api/get_version", "http://pac.test:3128"},
        {"https://updates.example.test/api/get_version", "http://secure-pac.test:8443"},
        {"https://www.direct.test/", ""},
    };
    for (const auto& c : cases) {
        answer got = system_proxy(c.url);
        EXPECT_TRUE(got.offered) << c.url;
        EXPECT_EQ(got.proxy, c.expected) << c.url;
    }
    // At least one fetch, not one per look-up, so a script fetched once and reused still passes.
    EXPECT_GE(server.requests.load(), 1);
}

TEST_F(SystemProxy, ProxyScriptThatCannotBeHadLeavesTheFixedProxy)
{
    // Listening and closing at once yields a port that was free a moment ago and now has no
    // listener, so fetching the script from it fails.
    int closed_port = 0;
    test_socket probe = test_listen(1, &closed_port);
    test_close(probe);
    const std::string missing = "http://127.0.0.1:" + std::to_string(closed_port) + "/proxy.pac";
    apply({false, missing.c_str(), true, "proxy.test:3128", nullptr});
    answer got = system_proxy("https://updates.example.test/");
    EXPECT_TRUE(got.offered);
    EXPECT_EQ(got.proxy, "http://proxy.test:3128");

    // With the script still unreachable and use_proxy off, there is nothing left to use, and the
    // answer must be direct rather than no answer.
    apply({false, missing.c_str(), false, nullptr, nullptr});
    got = system_proxy("https://updates.example.test/");
    EXPECT_TRUE(got.offered);
    EXPECT_EQ(got.proxy, "") << "no script and no fixed proxy: direct";
}

// A script server that takes the connection and says nothing must not hold the
// caller for long: the look-up gives up and the fixed proxy counts.
TEST_F(SystemProxy, SilentProxyScriptServerIsGivenUpOn)
{
    // An empty script and never_answer = true: each connection is accepted and held open with no
    // reply.
    script_server server("", true);
    const std::string script = server.url();
    apply({false, script.c_str(), true, "proxy.test:3128", nullptr});
    auto start = std::chrono::steady_clock::now();
    answer got = system_proxy("https://updates.example.test/");
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_TRUE(got.offered);
    EXPECT_EQ(got.proxy, "http://proxy.test:3128");
    EXPECT_GE(server.requests.load(), 1) << "the script was never asked for";
    // The limit only requires that the look-up gives up well before the server would ever answer,
    // which it never does.
    EXPECT_LT(seconds, 20.0) << "the look-up waited for the silent server";
}

TEST_F(SystemProxy, AddressesThatAreNoUrlGetNoAnswer)
{
    apply({false, nullptr, true, "proxy.test:3128", nullptr});
    // Every one of these must be refused: an empty string, no scheme, no host, a port above 65535,
    // and an unclosed IPv6 bracket.
    for (const char* url : {"", "updates.example.test", "https://", "https://host:99999/", "https://[::1/"}) {
        answer got = system_proxy(url);
        EXPECT_FALSE(got.offered) << url;
    }
    char small[8];
    EXPECT_FALSE(platform_system_proxy("https://updates.example.test/", small, sizeof(small)))
        << "the proxy does not fit: no half of it";
}
