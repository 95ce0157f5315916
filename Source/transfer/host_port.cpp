// The host:port text of the update server's address, read and written without
// any look-up. Paired with host_port.h. The launcher's server setting, the
// release tool's commands and its listening address all go through here, so
// the forms they take are the same.
#include "host_port.h"

#include <cstdio>
#include <cstring>

// ---- Pieces -----------------------------------------------------------------------------

static bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

static bool is_hex_digit(char c)
{
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

static bool is_letter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Four decimal numbers 0..255 with dots between. A leading zero is refused:
// the system's look-up would read "010" as octal, a different address.
static bool is_ipv4_literal(const char* text, size_t length)
{
    size_t at = 0;
    for (int part = 0; part < 4; part++) {
        size_t start = at;
        int value = 0;
        while (at < length && is_digit(text[at]) && at - start < 3) value = value * 10 + (text[at++] - '0');
        size_t digits = at - start;
        if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return false;
        if (part < 3) {
            if (at >= length || text[at] != '.') return false;
            at++;
        }
    }
    return at == length;
}

// Eight groups of up to four hex digits, "::" standing once for a run of zero
// groups, the last two groups optionally written as an IPv4 address, and an
// optional zone ("%eth0") for link-local addresses.
static bool is_ipv6_literal(const char* text, size_t length)
{
    const char* zone = (const char*)memchr(text, '%', length);
    if (zone != nullptr) {
        size_t zone_length = length - (size_t)(zone - text) - 1;
        if (zone_length == 0) return false;
        for (size_t i = 1; i <= zone_length; i++) {
            char c = zone[i];
            if (!is_letter(c) && !is_digit(c) && c != '.' && c != '_' && c != '-') return false;
        }
        length = (size_t)(zone - text);
    }
    size_t at = 0;
    int groups = 0;
    bool elided = false;
    if (length >= 2 && text[0] == ':' && text[1] == ':') {
        elided = true;
        at = 2;
    }
    while (at < length) {
        size_t start = at;
        while (at < length && text[at] != ':') at++;
        size_t piece = at - start;
        if (memchr(text + start, '.', piece) != nullptr) {
            // The embedded IPv4 address ends the text.
            if (at != length || !is_ipv4_literal(text + start, piece)) return false;
            groups += 2;
            break;
        }
        if (piece == 0 || piece > 4) return false;
        for (size_t i = start; i < at; i++)
            if (!is_hex_digit(text[i])) return false;
        groups++;
        if (at == length) break;
        if (at + 1 < length && text[at + 1] == ':') {
            if (elided) return false;
            elided = true;
            at += 2;
        } else {
            at++;
            if (at == length) return false;  // a trailing single colon
        }
    }
    if (at == 0 && !elided) return false;  // empty text
    return elided ? groups <= 7 : groups == 8;
}

// Labels of letters, digits and inner hyphens, 1..63 long, at most 253 in all,
// one trailing dot allowed. A last label of digits only is no name (no top-level
// domain is numeric): such text must be an IPv4 address, so "127.0.0.256" is refused.
static bool is_dns_name(const char* text, size_t length)
{
    if (length > 0 && text[length - 1] == '.') length--;
    if (length == 0 || length > 253) return false;
    size_t label_start = 0;
    bool label_numeric = true;
    for (size_t at = 0; at <= length; at++) {
        if (at == length || text[at] == '.') {
            size_t label_length = at - label_start;
            if (label_length == 0 || label_length > 63) return false;
            if (text[label_start] == '-' || text[at - 1] == '-') return false;
            if (at == length && label_numeric) return false;
            label_start = at + 1;
            label_numeric = true;
            continue;
        }
        char c = text[at];
        if (!is_letter(c) && !is_digit(c) && c != '-') return false;
        if (!is_digit(c)) label_numeric = false;
    }
    return true;
}

// 1..5 digits, lowest..65535.
static bool parse_port(const char* text, int lowest, int* port)
{
    size_t length = strlen(text);
    if (length == 0 || length > 5) return false;
    int value = 0;
    for (size_t i = 0; i < length; i++) {
        if (!is_digit(text[i])) return false;
        value = value * 10 + (text[i] - '0');
    }
    if (value < lowest || value > 65535) return false;
    *port = value;
    return true;
}

// ---- Reading ----------------------------------------------------------------------------

// default_port < 0: the port is required.
static bool parse(const char* text, int default_port, int lowest_port, host_port* out)
{
    if (text == nullptr) return false;
    host_port result;
    memset(&result, 0, sizeof result);
    const char* host = text;
    size_t host_length;
    const char* rest;
    if (text[0] == '[') {
        const char* close = strchr(text, ']');
        if (close == nullptr) return false;
        host = text + 1;
        host_length = (size_t)(close - host);
        if (!is_ipv6_literal(host, host_length)) return false;
        result.kind = host_ipv6;
        rest = close + 1;
    } else {
        const char* colon = strchr(text, ':');
        host_length = colon != nullptr ? (size_t)(colon - text) : strlen(text);
        rest = text + host_length;
        // A second colon: an IPv6 address without brackets, whose port cannot be told apart.
        if (colon != nullptr && strchr(colon + 1, ':') != nullptr) return false;
        if (is_ipv4_literal(host, host_length))
            result.kind = host_ipv4;
        else if (is_dns_name(host, host_length))
            result.kind = host_name;
        else
            return false;
    }
    if (host_length >= sizeof result.host) return false;
    if (*rest == ':') {
        if (!parse_port(rest + 1, lowest_port, &result.port)) return false;
        result.port_given = true;
    } else if (*rest != '\0' || default_port < 0) {
        return false;
    } else {
        result.port = default_port;
    }
    memcpy(result.host, host, host_length);
    result.host[host_length] = '\0';
    *out = result;
    return true;
}

bool host_port_parse(const char* text, host_port* out)
{
    return parse(text, 80, 1, out);
}

bool host_port_parse_listen(const char* text, host_port* out)
{
    return parse(text, -1, 0, out);
}

// ---- Writing ----------------------------------------------------------------------------

void host_port_format(const host_port* address, char* text, size_t size)
{
    if (size == 0) return;
    if (address->kind == host_ipv6)
        snprintf(text, size, "[%s]:%d", address->host, address->port);
    else
        snprintf(text, size, "%s:%d", address->host, address->port);
}

void host_port_header_host(const host_port* address, char* text, size_t size)
{
    if (size == 0) return;
    if (address->kind == host_ipv6)
        snprintf(text, size, "[%s]", address->host);
    else
        snprintf(text, size, "%s", address->host);
}
