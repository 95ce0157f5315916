// libcurl's HTTPS as the programs link it: Debian's libcurl with OpenSSL on
// Linux, the static build with Schannel on Windows (run under Wine). The server
// is nginx with certificates of a test CA made for this run, started by
// tests/run_with_tls_server.sh. Trust comes from a CA file, and on Windows also
// from the ROOT certificate store, which test_trust_root fills and empties.
#include "platform.h"
#include "test_net.h"
#include "test_support.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct server {
    int port = 0;
    std::string dir;  // a Windows path under Wine
};

server tls_server()
{
    server found;
    const char* port = getenv("QUORVANE_TEST_TLS_PORT");
    const char* dir = getenv("QUORVANE_TEST_TLS_DIR");
    if (port && dir) {
        found.port = atoi(port);
        found.dir = dir;
    }
    return found;
}

std::string file_of(const server& tls, const char* name)
{
    return tls.dir + PLATFORM_SEPARATOR + name;
}

struct reply {
    CURLcode code = CURLE_OK;
    long status = 0;
    std::string body;
    std::string encoding;  // the Content-Encoding header's value
    std::string error;     // libcurl's error text
};

size_t keep_body(char* data, size_t size, size_t count, void* target)
{
    static_cast<reply*>(target)->body.append(data, size * count);
    return size * count;
}

size_t keep_encoding(char* data, size_t size, size_t count, void* target)
{
    std::string line(data, size * count);
    for (char& c : line) c = (char)tolower((unsigned char)c);
    const char name[] = "content-encoding:";
    if (line.compare(0, sizeof(name) - 1, name) == 0) {
        std::string value = line.substr(sizeof(name) - 1);
        size_t start = value.find_first_not_of(" \t"), end = value.find_last_not_of(" \t\r\n");
        static_cast<reply*>(target)->encoding = start == std::string::npos ? "" : value.substr(start, end - start + 1);
    }
    return size * count;
}

enum trust_kind { trust_ca_file, trust_ca_text };

// GET https://host:port/path with the name resolving to 127.0.0.1, trusting
// what trust names: a CA file, or PEM text handed over in memory. Revocation is
// checked as the programs check it (on Windows: best effort, since a test CA
// names no revocation list).
reply fetch(const server& tls, const std::string& host, const std::string& path, trust_kind kind,
            const std::string& trust, bool compressed = false)
{
    reply result;
    CURL* curl = curl_easy_init();
    if (!curl) {
        result.code = CURLE_FAILED_INIT;
        return result;
    }
    std::string url = "https://" + host + ":" + std::to_string(tls.port) + path;
    std::string resolve = host + ":" + std::to_string(tls.port) + ":127.0.0.1";
    curl_slist* resolves = curl_slist_append(nullptr, resolve.c_str());
    char error[CURL_ERROR_SIZE] = "";
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_RESOLVE, resolves);
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 10L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, keep_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, keep_encoding);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &result);
    curl_easy_setopt(curl, CURLOPT_SSLVERSION, (long)CURL_SSLVERSION_TLSv1_2);
#if defined(_WIN32)
    curl_easy_setopt(curl, CURLOPT_SSL_OPTIONS, (long)CURLSSLOPT_REVOKE_BEST_EFFORT);
#endif
    if (compressed) curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
    curl_blob blob = {const_cast<char*>(trust.data()), trust.size(), CURL_BLOB_COPY};
    if (kind == trust_ca_file)
        curl_easy_setopt(curl, CURLOPT_CAINFO, trust.c_str());
    else
        curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob);
    result.code = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
    result.error = error;
    curl_easy_cleanup(curl);
    curl_slist_free_all(resolves);
    return result;
}

std::string describe(const reply& r)
{
    return "curl " + std::to_string((int)r.code) + " (" + curl_easy_strerror(r.code) + "): " + r.error + ", status " +
           std::to_string(r.status);
}

struct CurlTls : testing::Test {
    server tls = tls_server();
    void SetUp() override
    {
        ASSERT_GT(tls.port, 0) << "run through tests/run_with_tls_server.sh, which starts the server";
    }
};

}  // namespace

TEST(CurlBuild, SpeaksHttpsWithTheSystemsTlsAndDecodesCompressedReplies)
{
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    ASSERT_NE(info, nullptr);
    EXPECT_TRUE(info->features & CURL_VERSION_SSL);
    EXPECT_TRUE(info->features & CURL_VERSION_LIBZ);
    std::vector<std::string> protocols;
    for (const char* const* protocol = info->protocols; *protocol; ++protocol) protocols.push_back(*protocol);
    EXPECT_NE(std::find(protocols.begin(), protocols.end(), "https"), protocols.end());
#if defined(_WIN32)
    // The Windows build carries Schannel, SSPI for proxy logins as the signed-in
    // user, and no protocol beyond HTTP and HTTPS.
    EXPECT_NE(std::string(info->ssl_version).find("Schannel"), std::string::npos) << info->ssl_version;
    EXPECT_TRUE(info->features & CURL_VERSION_SSPI);
    EXPECT_TRUE(info->features & CURL_VERSION_NTLM);
    EXPECT_TRUE(info->features & CURL_VERSION_SPNEGO);
    EXPECT_EQ(protocols, (std::vector<std::string>{"http", "https"}));
#endif
}

TEST_F(CurlTls, TestCaFromAFileIsTrusted)
{
    reply r = fetch(tls, "localhost", "/hello.txt", trust_ca_file, file_of(tls, "ca.pem"));
    ASSERT_EQ(r.code, CURLE_OK) << describe(r);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "hello over tls\n");
}

TEST_F(CurlTls, CertificatesThatDoNotProveTheServerAreRefused)
{
    const struct {
        const char* what;
        const char* host;
        const char* ca;
    } cases[] = {
        {"signed by a CA that is not trusted", "localhost", "other-ca.pem"},
        {"expired", "expired.test", "ca.pem"},
        {"for another name", "wrong-name.test", "ca.pem"},
    };
    for (const auto& c : cases) {
        reply r = fetch(tls, c.host, "/hello.txt", trust_ca_file, file_of(tls, c.ca));
        EXPECT_EQ(r.code, CURLE_PEER_FAILED_VERIFICATION) << c.what << ": " << describe(r);
        EXPECT_EQ(r.body, "") << c.what;
    }
}

TEST_F(CurlTls, GzipReplyArrivesDecoded)
{
    std::string expected;
    for (int i = 1; i <= 200; ++i) expected += "line " + std::to_string(i) + " of a text that compresses well\n";
    reply r = fetch(tls, "localhost", "/text.txt", trust_ca_file, file_of(tls, "ca.pem"), true);
    ASSERT_EQ(r.code, CURLE_OK) << describe(r);
    EXPECT_EQ(r.encoding, "gzip") << "nginx did not compress; the test proves nothing then";
    EXPECT_EQ(r.body, expected);
}

#if defined(_WIN32)

namespace {

// Runs test_trust_root; its exit code.
int trust_root_tool(const std::string& command, const std::string& ca, const char* location)
{
    temp_dir dir;
    test_program tool = test_start({QUORVANE_TRUST_ROOT_TOOL, command, ca, location}, dir / "output.txt");
    int code = test_wait_exit(tool, 60000);
    if (code != 0)
        ADD_FAILURE() << "test_trust_root " << command << " " << location << ": " << code << ": "
                      << read_file(dir / "output.txt");
    return code;
}

std::string system_roots()
{
    std::string pem(platform_system_roots_pem(nullptr, 0), '\0');
    size_t size = platform_system_roots_pem(&pem[0], pem.size() + 1);
    pem.resize(size <= pem.size() ? size : 0);
    return pem;
}

std::string without_line_ends(const std::string& text)
{
    std::string result;
    for (char c : text)
        if (c != '\r' && c != '\n') result += c;
    return result;
}

// The base64 of a PEM file's first certificate, on one line.
std::string base64_of(const std::string& pem)
{
    std::string text = without_line_ends(pem);
    size_t start = text.find("-----BEGIN CERTIFICATE-----"), end = text.find("-----END CERTIFICATE-----");
    if (start == std::string::npos || end == std::string::npos) return std::string();
    start += strlen("-----BEGIN CERTIFICATE-----");
    return text.substr(start, end - start);
}

// Whether PEM text of any line length and line ends holds the certificate.
bool holds(const std::string& pem, const std::string& base64)
{
    return without_line_ends(pem).find(base64) != std::string::npos;
}

struct removes_trust {
    std::string ca;
    const char* location;
    ~removes_trust() { trust_root_tool("remove", ca, location); }
};

}  // namespace

// The ROOT store's certificates handed to libcurl: the test CA is trusted while
// it is in the machine's or the user's store, and no longer once it is taken out.
TEST_F(CurlTls, TestCaInTheRootStoreIsTrustedOnlyWhileItIsThere)
{
    const std::string ca = file_of(tls, "ca.pem");
    const std::string ca_base64 = base64_of(read_file(ca));
    ASSERT_FALSE(ca_base64.empty());
    for (const char* location : {"machine", "user"}) {
        SCOPED_TRACE(location);
        std::string before = system_roots();
        EXPECT_FALSE(before.empty()) << "the system's ROOT stores hold no certificate at all";
        ASSERT_FALSE(holds(before, ca_base64)) << "the test CA of this run is trusted already";
        reply refused = fetch(tls, "localhost", "/hello.txt", trust_ca_text, before);
        EXPECT_EQ(refused.code, CURLE_PEER_FAILED_VERIFICATION) << describe(refused);
        {
            ASSERT_EQ(trust_root_tool("add", ca, location), 0);
            removes_trust guard{ca, location};
            std::string with_ca = system_roots();
            EXPECT_TRUE(holds(with_ca, ca_base64)) << "test_trust_root add left the store as it was";
            reply trusted = fetch(tls, "localhost", "/hello.txt", trust_ca_text, with_ca);
            EXPECT_EQ(trusted.code, CURLE_OK) << describe(trusted);
            EXPECT_EQ(trusted.body, "hello over tls\n");
        }
        std::string after = system_roots();
        EXPECT_FALSE(holds(after, ca_base64)) << "test_trust_root remove left the CA in the store";
        reply refused_again = fetch(tls, "localhost", "/hello.txt", trust_ca_text, after);
        EXPECT_EQ(refused_again.code, CURLE_PEER_FAILED_VERIFICATION) << describe(refused_again);
    }
}

#endif
