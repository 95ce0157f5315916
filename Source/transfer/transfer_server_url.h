// The update server's address: the server setting as a base URL, and a path
// joined to it. Paired with transfer_server_url.cpp; transfer.h includes it.
#pragma once

#include <stddef.h>

// The update server setting as a base URL without a trailing slash:
// "https://host[:port][/base]" and "http://..." as they are (scheme and host
// lower-cased), and the older forms "host", "host:port", "[v6]" and "[v6]:port",
// which mean http://. false for anything else (another scheme, user info, a query,
// a fragment, a malformed host or port), base untouched.
bool transfer_server_url(const char* setting, char* base, size_t size);

// base + path, where path starts with '/'. false when it does not fit.
bool transfer_join_url(const char* base, const char* path, char* url, size_t size);
