// The update server's address: see transfer_server_url.h.
#include "transfer_server_url.h"

#include <curl/curl.h>

#include <cctype>
#include <cstdio>
#include <cstring>

#include "host_port.h"
#include "transfer.h"

bool transfer_server_url(const char* setting, char* base, size_t size)
{
    if (setting == nullptr || setting[0] == '\0') return false;
    char text[TRANSFER_URL_BYTES];
    // No "://": the setting is parsed as host and port, and http is assumed.
    if (strstr(setting, "://") == nullptr) {
        host_port address;
        if (!host_port_parse(setting, &address)) return false;
        char host[sizeof address.host + 2];
        host_port_header_host(&address, host, sizeof host);
        if (address.port_given)
            snprintf(text, sizeof text, "http://%s:%d", host, address.port);
        else
            snprintf(text, sizeof text, "http://%s", host);
    } else {
        if (!curl_strnequal(setting, "http://", 7) && !curl_strnequal(setting, "https://", 8)) return false;
        CURLU* parts = curl_url();
        if (parts == nullptr) return false;
        char *scheme = nullptr, *host = nullptr, *port = nullptr, *path = nullptr, *user = nullptr, *query = nullptr,
             *fragment = nullptr;
        // The user, query and fragment calls must report their part absent, so any URL carrying
        // one is refused; an empty host is refused too.
        bool ok = curl_url_set(parts, CURLUPART_URL, setting, 0) == CURLUE_OK &&
                  curl_url_get(parts, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
                  curl_url_get(parts, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
                  curl_url_get(parts, CURLUPART_PATH, &path, 0) == CURLUE_OK &&
                  curl_url_get(parts, CURLUPART_USER, &user, 0) == CURLUE_NO_USER &&
                  curl_url_get(parts, CURLUPART_QUERY, &query, 0) == CURLUE_NO_QUERY &&
                  curl_url_get(parts, CURLUPART_FRAGMENT, &fragment, 0) == CURLUE_NO_FRAGMENT && host[0] != '\0';
        // A missing port is fine; any other port error fails the setting.
        CURLUcode port_code = ok ? curl_url_get(parts, CURLUPART_PORT, &port, 0) : CURLUE_NO_PORT;
        ok = ok && (port_code == CURLUE_OK || port_code == CURLUE_NO_PORT);
        if (ok) {
            for (char* c = host; *c != '\0'; c++) *c = (char)tolower((unsigned char)*c);
            size_t path_length = strlen(path);
            while (path_length > 0 && path[path_length - 1] == '/') path_length--;
            int written = snprintf(text, sizeof text, "%s://%s%s%s%.*s", scheme, host, port ? ":" : "",
                                   port ? port : "", (int)path_length, path);
            // Fails when snprintf truncated the text or when it holds a space.
            ok = written > 0 && written < (int)sizeof text && strchr(text, ' ') == nullptr;
        }
        // Every part is freed on both the success and the failure path.
        curl_free(scheme);
        curl_free(host);
        curl_free(port);
        curl_free(path);
        curl_free(user);
        curl_free(query);
        curl_free(fragment);
        curl_url_cleanup(parts);
        if (!ok) return false;
    }
    // A base that does not fit in size fails rather than being cut short.
    if (strlen(text) >= size) return false;
    snprintf(base, size, "%s", text);
    return true;
}

bool transfer_join_url(const char* base, const char* path, char* url, size_t size)
{
    // The path is appended verbatim; a truncated or empty result returns false.
    int written = snprintf(url, size, "%s%s", base, path);
    return written > 0 && (size_t)written < size;
}
