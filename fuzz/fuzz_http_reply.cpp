// libFuzzer target: the download client's reply handling. The input scripts a
// connection: its bytes are the reply, and control bytes taken from its end
// decide how many of them each receive returns, or that a receive fails, so
// every split of every reply is reachable. Whatever happens, the output file
// is either the reply's body, after a success, or exactly what it was before.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "fuzz_support.h"
#include "http_client.h"

static FuzzedDataProvider* script;
static std::string delivered; // every byte the receives returned, in order

static int scripted_send(const char*, int length)
{
    return length;
}

static int scripted_recv(char* buffer, int length)
{
    if (script->remaining_bytes() == 0)
        return 0; // the server closes
    uint8_t control = script->ConsumeIntegral<uint8_t>();
    if (control == 255)
        return -1; // a reset or a receive that timed out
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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider provider(data, size);
    script = &provider;
    delivered.clear();

    // An earlier output file, or none.
    static const std::string previous = "{\"version\":\"1.0.0\"}";
    bool had_output = provider.ConsumeBool();
    unlink("out.json");
    unlink("out.json.part");
    if (had_output)
        fuzz_write_file("out.json", (const uint8_t*)previous.data(), previous.size());

    static const byte_stream stream = {scripted_send, scripted_recv, scripted_last_error};
    bool fetched = http_fetch_to_file(&stream, "/api/get_version", "127.0.0.1", "out.json");

    std::string out = fuzz_read_file("out.json");
    if (access("out.json.part", F_OK) == 0)
        fail("the part file was left behind", out);
    if (fetched) {
        size_t end = delivered.find("\r\n\r\n");
        if (end == std::string::npos)
            fail("success without the blank line that ends the headers", out);
        if (out != delivered.substr(end + 4))
            fail("success, but the output file is not the reply's body", out);
    } else if (had_output ? out != previous : access("out.json", F_OK) == 0) {
        fail("failure, but the output file changed", out);
    }
    return 0;
}
