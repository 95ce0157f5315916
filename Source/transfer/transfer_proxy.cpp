// The proxy choice of the transport: see transfer_proxy.h.
#include "transfer_proxy.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "log.h"
#include "monotonic_clock.h"
#include "platform.h"

// The system's proxy for one scheme and host, as last asked.
struct system_proxy_answer {
    std::string origin;  // "scheme://host[:port]"
    std::string proxy;   // "" for a direct connection
    bool offered;        // the system had a setting at all
    long long asked_ms;
};

struct proxy_state {
    std::mutex lock;  // guards the answers below
    std::vector<system_proxy_answer> system_proxies;
    std::vector<std::string> basic_proxies;  // proxies (as the environment names them) that asked for Basic
};

static proxy_state proxies;

static bool is_https(const char* url)
{
    return curl_strnequal(url, "https://", 8) != 0;
}

// The environment's proxy for a URL's scheme, as libcurl reads it (http_proxy
// only in lower case: the upper-case form can be set by a CGI request's header).
static const char* environment_proxy(const char* url)
{
    const char* names_http[] = {"http_proxy", "all_proxy", "ALL_PROXY"};
    const char* names_https[] = {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
    const char** names = is_https(url) ? names_https : names_http;
    size_t count = is_https(url) ? 4 : 3;
    for (size_t i = 0; i < count; i++) {
        const char* value = getenv(names[i]);
        if (value != nullptr && value[0] != '\0') return value;
    }
    return nullptr;
}

static bool environment_names_proxies()
{
    for (const char* name :
         {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
        const char* value = getenv(name);
        if (value != nullptr && value[0] != '\0') return true;
    }
    return false;
}

// The system's answer for a URL's scheme and host, asked again after some
// minutes only: asking runs proxy auto-detection (WPAD) and the proxy script,
// which may take seconds and must not happen at every check of the version.
static bool remembered_system_proxy(const char* url, char* proxy, size_t size)
{
    static const long long remember_ms = 10LL * 60 * 1000;
    const char* host_start = strstr(url, "://");
    std::string origin(url, host_start != nullptr ? (size_t)(host_start - url) + 3 : 0);
    if (host_start != nullptr) origin.append(host_start + 3, strcspn(host_start + 3, "/?#"));
    const long long now = monotonic_ms();
    {
        std::lock_guard<std::mutex> hold(proxies.lock);
        for (const system_proxy_answer& answer : proxies.system_proxies)
            if (answer.origin == origin && now - answer.asked_ms < remember_ms) {
                snprintf(proxy, size, "%s", answer.proxy.c_str());
                return answer.offered;
            }
    }
    system_proxy_answer answer;
    answer.origin = origin;
    answer.offered = platform_system_proxy(url, proxy, size);
    answer.proxy = answer.offered ? proxy : "";
    answer.asked_ms = now;
    std::lock_guard<std::mutex> hold(proxies.lock);
    proxies.system_proxies.erase(std::remove_if(proxies.system_proxies.begin(), proxies.system_proxies.end(),
                                                [&](const system_proxy_answer& a) { return a.origin == origin; }),
                                 proxies.system_proxies.end());
    proxies.system_proxies.push_back(answer);
    return answer.offered;
}

void choose_proxy(const char* url, proxy_choice* choice)
{
    choice->system_proxy[0] = '\0';
    choice->proxy[0] = '\0';
    choice->login_given = false;
    choice->basic_up_front = false;
    if (environment_names_proxies()) {
        const char* proxy = environment_proxy(url);
        choice->login_given = proxy != nullptr && strchr(proxy, '@') != nullptr;
        if (proxy != nullptr && strlen(proxy) < sizeof choice->proxy) {
            snprintf(choice->proxy, sizeof choice->proxy, "%s", proxy);
            std::lock_guard<std::mutex> hold(proxies.lock);
            choice->basic_up_front =
                choice->login_given && std::find(proxies.basic_proxies.begin(), proxies.basic_proxies.end(), proxy) !=
                                           proxies.basic_proxies.end();
        }
        return;
    }
    if (remembered_system_proxy(url, choice->system_proxy, sizeof choice->system_proxy) &&
        choice->system_proxy[0] != '\0') {
        log_trace("GET %s: through the system proxy %s", url, choice->system_proxy);
        choice->login_given = true;  // as the logged-in user (SSPI), or the user info of the setting
    }
}

void proxy_asked_for_login(const proxy_choice* choice, unsigned long methods)
{
    if (methods == 0 || choice->proxy[0] == '\0' || !choice->login_given) return;
    std::lock_guard<std::mutex> hold(proxies.lock);
    std::vector<std::string>& basic = proxies.basic_proxies;
    auto known = std::find(basic.begin(), basic.end(), choice->proxy);
    if (methods == CURLAUTH_BASIC && known == basic.end()) {
        basic.push_back(choice->proxy);
        log_trace("proxy: asked for Basic; the login goes with every request from now on");
    } else if (methods != CURLAUTH_BASIC && known != basic.end()) {
        basic.erase(known);
        log_trace("proxy: asked for another login than Basic; every method is offered again");
    }
}

void transfer_proxy_forget()
{
    std::lock_guard<std::mutex> hold(proxies.lock);
    proxies.system_proxies.clear();
    proxies.basic_proxies.clear();
}
