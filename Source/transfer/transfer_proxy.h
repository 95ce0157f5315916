// How a request reaches its server: the environment's proxy variables, else
// the system's proxy setting, asked again only after some minutes. Internal to
// the transport (transfer.cpp); paired with transfer_proxy.cpp.
#pragma once

// How a hop reaches its server, for the settings and for the reasons.
struct proxy_choice {
    char system_proxy[512];  // the system's proxy for this hop, "" for none or when the environment decides
    bool login_given;        // credentials go to the proxy (user info, or the logged-in user on Windows)
    bool basic_up_front;     // the proxy asked for Basic before: the login goes with the first request
    char proxy[512];         // the proxy named by the environment, "" when the system decides or none
};

// The proxy for a request to url. Where the environment names any proxy
// variable, libcurl reads them itself and system_proxy stays "".
void choose_proxy(const char* url, proxy_choice* choice);

// What a proxy asked for in the 407s of one hop (CURLINFO_PROXYAUTH_AVAIL: 0
// when it asked nothing). A proxy that asked for Basic alone, from a request
// that had a login to give, gets its login up front from then on; one that
// asks for anything else is asked as before, with every method allowed.
void proxy_asked_for_login(const proxy_choice* choice, unsigned long methods);

// Drops the remembered answers of the system (at the transport's shutdown).
void transfer_proxy_forget();
