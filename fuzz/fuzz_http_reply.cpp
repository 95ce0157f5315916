// libFuzzer target: the download client's reply handling. The input scripts a
// connection: its bytes are the reply, and control bytes taken from its end
// decide how many of them each receive returns, or that a receive fails, waits
// in vain or is cancelled, so every split of every reply is reachable.
// Whatever happens, the output file is either the reply's body, after a
// success with a status line of code 200 and within the body cap, or exactly
// what it was before; the body handed on piece by piece is the same body.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "fuzz_support.h"
#include "http_client.h"

static FuzzedDataProvider* script;
static std::string delivered; // every byte the receives returned, in order
static std::string handed_on;  // the pieces given to on_body, in order
static bool cancel_requested;
static const http_options* options_in_use;

static void heard_length(void*, long long) {}
static void heard_body(void*, const char* bytes, int count)
{
    handed_on.append(bytes, (size_t)count);
}
static bool cancelled(void*)
{
    return cancel_requested;
}

// The options of a version request, with progress and cancelling; no deadline
// is reached here, since a scripted receive returns at once.
static const http_options version_options = {0, 15000, 4096, 0, 0, nullptr, heard_length, heard_body, cancelled};

static int scripted_send(const char*, int length)
{
    return length;
}

static void fail(const char* what, const std::string& out);

static int scripted_recv(char* buffer, int length, int wait_ms)
{
    // With a cancel to hear, no wait may outlast the poll period; without
    // options nothing bounds it.
    if (options_in_use ? wait_ms <= 0 || wait_ms > HTTP_CANCEL_POLL_MS : wait_ms >= 0)
        fail("a receive was asked to wait out of bounds", "");
    if (script->remaining_bytes() == 0)
        return 0; // the server closes
    uint8_t control = script->ConsumeIntegral<uint8_t>();
    if (control == 255)
        return -1; // a reset
    if (control == 254 || control == 253) {
        cancel_requested = control == 254 && options_in_use; // the user presses Cancel meanwhile
        return HTTP_STREAM_WAITED;
    }
    std::string bytes = script->ConsumeBytesAsString(std::min<size_t>((size_t)control + 1, (size_t)length));
    if (bytes.empty())
        return 0;
    memcpy(buffer, bytes.data(), bytes.size());
    delivered += bytes;
    return (int)bytes.size();
}

static int scripted_last_error()
{
    return 104; // ECONNRESET, for the log line
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    if (chdir(fuzz_scratch_dir().c_str()) != 0)
        abort();
    fuzz_quiet_log();
    return 0;
}

static void fail(const char* what, const std::string& out)
{
    dprintf(2, "fuzz_http_reply: %s\nreceived %zu bytes; output file now %zu bytes\n", what, delivered.size(),
            out.size());
    abort();
}

// Whether the reply's first line, up to its line feed and without a carriage
// return before it, is "HTTP/1.<digit>", spaces, "200", and then its end or a space.
static bool status_is_200(const std::string& reply)
{
    size_t feed = reply.find('\n');
    if (feed == std::string::npos)
        return false;
    std::string line = reply.substr(0, feed);
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    if (line.size() < 9 || line.compare(0, 7, "HTTP/1.") != 0 || !isdigit((unsigned char)line[7]) || line[8] != ' ')
        return false;
    size_t code = line.find_first_not_of(' ', 8);
    return code != std::string::npos && line.compare(code, 3, "200") == 0 &&
           (line.size() == code + 3 || line[code + 3] == ' ');
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider provider(data, size);
    script = &provider;
    delivered.clear();

    // An earlier output file or none; the version request's limits or none.
    static const std::string previous = "{\"version\":\"1.0.0\"}";
    uint8_t choice = provider.ConsumeIntegral<uint8_t>();
    bool had_output = choice & 1;
    options_in_use = choice & 2 ? &version_options : nullptr;
    handed_on.clear();
    cancel_requested = false;
    unlink("out.json");
    unlink("out.json.part");
    if (had_output)
        fuzz_write_file("out.json", (const uint8_t*)previous.data(), previous.size());

    static const byte_stream stream = {scripted_send, scripted_recv, scripted_last_error};
    bool fetched = http_fetch_to_file(&stream, "/api/get_version", "127.0.0.1", "out.json", options_in_use);

    std::string out = fuzz_read_file("out.json");
    if (access("out.json.part", F_OK) == 0)
        fail("the part file was left behind", out);
    if (fetched) {
        if (!status_is_200(delivered))
            fail("success without a status line of code 200", out);
        size_t end = delivered.find("\r\n\r\n");
        if (end == std::string::npos)
            fail("success without the blank line that ends the headers", out);
        if (out != delivered.substr(end + 4))
            fail("success, but the output file is not the reply's body", out);
        if (options_in_use && (long long)out.size() > options_in_use->max_body)
            fail("success with a body over the cap", out);
        if (options_in_use && handed_on != out)
            fail("success, but the pieces handed on are not the body", out);
        if (cancel_requested)
            fail("success after a cancel", out);
    } else if (had_output ? out != previous : access("out.json", F_OK) == 0) {
        fail("failure, but the output file changed", out);
    }
    return 0;
}
