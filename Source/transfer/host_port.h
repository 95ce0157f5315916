// The update server's address as the settings and the release tool write it:
// a DNS name, an IPv4 address or a bracketed IPv6 address, each with an optional
// ":port". Pure text functions, no look-up: a name that parses may still not resolve.
#pragma once

#include <cstddef>

enum host_kind { host_name, host_ipv4, host_ipv6 };

struct host_port {
    char host[254];   // the name or address as the look-up takes it: IPv6 without its brackets
    int port;         // the default when the text names none
    bool port_given;  // the text named the port
    host_kind kind;
};

// "updates.example.com", "updates.example.com:8080", "192.0.2.7:8080",
// "[2001:db8::7]:8080", "[::1]". The port is 1..65535, 80 when left out.
// Anything else (spaces, an empty or out-of-range port, an IPv6 address without
// brackets, a dotted number that is no IPv4 address) is false, out untouched.
bool host_port_parse(const char* text, host_port* out);

// The form of a listening address: the port is required and may be 0 (any free port).
bool host_port_parse_listen(const char* text, host_port* out);

// "host:port", with the brackets back around an IPv6 address; cut to size.
void host_port_format(const host_port* address, char* text, size_t size);

// The host as the Host header carries it: the name, or the IPv6 address in brackets.
void host_port_header_host(const host_port* address, char* text, size_t size);
