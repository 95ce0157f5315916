// libFuzzer target: the transport's handling of whatever a server replies. A
// server on a loopback thread answers each request with the input's reply,
// sent in the pieces the input chooses (with pauses between some), then closes
// the connection, or keeps it open for the next request, as the input says.
// The input: a flags byte (1: ask for gzip and deflate, 2: cap the body at
// 4 KiB, 4: keep the connection open after the reply), then pieces, each
// behind a length byte (0: a pause of a few ms).
// Whatever the reply, the output file is either a body handed over under a 200,
// within the cap, or exactly what it was before, with no part file left; an
// answer carries no reason and every failure one; a reply made only of a 200
// status line, plain headers and a body gives exactly that body.
// The transport keeps its connections from one input to the next, as the
// launcher does from one check to the next: whatever an input's reply left on
// a kept connection (bytes past its end) must not change the next input's
// outcome, so each input is judged on its own all the same.
#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fuzz_support.h"
#include "transfer.h"

namespace {

struct piece {
    std::string bytes;  // empty: a pause
};

// The loopback server: one listener for the whole run, a thread per
// connection. Each request is answered with the reply of the input being run
// (generation counts the inputs): the one whose request it is, since an input
// waits until its reply was sent whole before the next one starts.
struct reply_server {
    int listener = -1;
    int port = 0;
    std::mutex lock;
    std::condition_variable changed;
    std::vector<piece> pieces;
    bool keep_open = false;
    unsigned long generation = 0;  // the input being run
    unsigned long started = 0;     // the last input whose request came
    unsigned long finished = 0;    // the last input whose reply was sent whole
};

reply_server server;

// How long a connection kept open waits for its next request. The next input
// comes within it; a reply that tells no end of its own ends when it passes.
const int keep_open_ms = 50;

bool read_request(int connection)
{
    std::string request;
    char buffer[2048];
    while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t got = recv(connection, buffer, sizeof buffer, 0);
        if (got <= 0) return false;
        request.append(buffer, (size_t)got);
    }
    return true;
}

// Waits until the peer has the bytes sent (none left unacknowledged), at most a
// second: on a loaded machine loopback delivers some time after send returns.
// A connection the peer reset has nothing more to deliver.
void wait_until_delivered(int connection)
{
    for (int waited = 0; waited < 1000; waited++) {
        tcp_info info{};
        socklen_t length = sizeof info;
        int unacknowledged = 0;
        if (getsockopt(connection, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
            (info.tcpi_state != TCP_ESTABLISHED && info.tcpi_state != TCP_CLOSE_WAIT) ||
            ioctl(connection, SIOCOUTQ, &unacknowledged) != 0 || unacknowledged == 0)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void answer(int connection)
{
    for (bool first = true;; first = false) {
        if (!first) {
            pollfd next = {connection, POLLIN, 0};
            if (poll(&next, 1, keep_open_ms) <= 0) break;
        }
        if (!read_request(connection)) break;
        std::vector<piece> reply;
        bool keep_open;
        unsigned long generation;
        {
            std::lock_guard<std::mutex> hold(server.lock);
            reply = server.pieces;
            keep_open = server.keep_open;
            generation = server.started = server.generation;
        }
        server.changed.notify_all();
        bool sent = true;
        for (const piece& p : reply) {
            if (p.bytes.empty()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            } else if (send(connection, p.bytes.data(), p.bytes.size(), MSG_NOSIGNAL) < 0) {
                sent = false;
                break;
            }
        }
        if (sent) wait_until_delivered(connection);
        {
            std::lock_guard<std::mutex> hold(server.lock);
            server.finished = generation;
        }
        server.changed.notify_all();
        if (!keep_open || !sent) break;
    }
    shutdown(connection, SHUT_WR);
    close(connection);
}

void serve()
{
    for (;;) {
        int connection = accept(server.listener, nullptr, nullptr);
        if (connection >= 0) std::thread(answer, connection).detach();
    }
}

void start_server()
{
    server.listener = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(server.listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(server.listener, (sockaddr*)&address, sizeof address) != 0 || listen(server.listener, 64) != 0) {
        dprintf(2, "fuzz_transfer_reply: cannot listen on loopback\n");
        abort();
    }
    socklen_t length = sizeof address;
    getsockname(server.listener, (sockaddr*)&address, &length);
    server.port = ntohs(address.sin_port);
    std::thread(serve).detach();
}

// Waits until the input's reply was sent whole and delivered, its last pieces
// included, so that what it left on a kept connection is there before the next
// input's request (bytes still on their way then cannot be told from the next
// reply, by any client). A request that never reached the server leaves nothing to wait for.
void wait_for_reply(unsigned long generation)
{
    std::unique_lock<std::mutex> hold(server.lock);
    if (server.changed.wait_for(hold, std::chrono::seconds(2), [&] { return server.started >= generation; }))
        server.changed.wait(hold, [&] { return server.finished >= generation; });
}

[[noreturn]] void fail(const char* what, const std::string& detail)
{
    dprintf(2, "fuzz_transfer_reply: %s: %s\n", what, detail.c_str());
    abort();
}

// The body that a plain reply carries: a 200 status line, then header lines
// that change nothing of the body, a blank line, and the rest up to a
// Content-Length, if any. false when the reply is any other kind.
bool plain_body(const std::string& reply, std::string* body)
{
    if (reply.rfind("HTTP/1.0 200 ", 0) != 0 && reply.rfind("HTTP/1.1 200 ", 0) != 0) return false;
    size_t end = reply.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    std::string head = reply.substr(0, end + 2);
    // Line ends are CRLF pairs only, and everything else is printable text.
    for (size_t i = 0; i < head.size(); i++) {
        unsigned char c = (unsigned char)head[i];
        if (c == '\r' && head[i + 1] == '\n')
            i++;
        else if (c < 32 || c > 126)
            return false;
    }
    long long length = -1;
    size_t at = head.find("\r\n");
    while (at + 2 < head.size()) {
        size_t next = head.find("\r\n", at + 2);
        std::string line = head.substr(at + 2, next - at - 2);
        for (char c : line)
            if ((unsigned char)c < 32 || (unsigned char)c > 126) return false;
        size_t colon = line.find(':');
        if (colon == std::string::npos || colon == 0) return false;
        std::string name = line.substr(0, colon);
        for (char& c : name) c = (char)tolower((unsigned char)c);
        if (name != "server" && name != "content-type" && name != "x-note") {
            if (name != "content-length") return false;
            std::string value = line.substr(colon + 1);
            if (value.find_first_not_of(" 0123456789") != std::string::npos || value.size() > 12) return false;
            if (length >= 0) return false;
            length = atoll(value.c_str());
        }
        at = next;
    }
    *body = reply.substr(end + 4);
    if (length >= 0) {
        if ((long long)body->size() < length) return false;  // cut short: fails
        body->resize((size_t)length);
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool started = [] {
        fuzz_quiet_log();
        start_server();
        transfer_set_bounds(1000, 1000);
        return true;
    }();
    (void)started;
    if (size == 0) return 0;
    const uint8_t flags = data[0];
    std::vector<piece> pieces;
    std::string reply;
    int pauses = 0;
    for (size_t at = 1; at < size;) {
        size_t length = data[at++];
        length = std::min(length, size - at);
        pauses += length == 0;
        pieces.push_back({std::string((const char*)data + at, length)});
        reply.append((const char*)data + at, length);
        at += length;
    }
    unsigned long generation;
    {
        std::lock_guard<std::mutex> hold(server.lock);
        server.pieces = pieces;
        server.keep_open = (flags & 4) != 0;
        generation = ++server.generation;
    }
    const std::string out = fuzz_scratch_dir() + "/out";
    const std::string before = "the file of an earlier run";
    fuzz_write_file(out, (const uint8_t*)before.data(), before.size());

    transfer_options options = {};
    options.decode_content = (flags & 1) != 0;
    options.max_body = (flags & 2) != 0 ? 4096 : 0;
    options.deadline_ms = 2000;
    transfer_result result;
    char url[64];
    snprintf(url, sizeof url, "http://127.0.0.1:%d/api/get_version", server.port);
    const bool answered = transfer_get_to_file(url, out.c_str(), &options, &result);
    wait_for_reply(generation);

    const std::string stored = fuzz_read_file(out);
    if (access((out + ".part").c_str(), F_OK) == 0) fail("a part file was left", reply);
    if (answered != (result.outcome == TRANSFER_OK || result.outcome == TRANSFER_NOT_MODIFIED))
        fail("the result disagrees with the outcome", reply);
    if (answered != (result.reason[0] == '\0')) fail("an answer with a reason, or a failure without", reply);
    if (result.outcome == TRANSFER_NOT_MODIFIED) fail("a 304 to a request without validators was taken", reply);
    if (answered) {
        if (result.status != 200) fail("an answer that was no 200", reply);
        if (options.max_body > 0 && (long long)stored.size() > options.max_body) fail("the cap was passed", reply);
        if ((long long)stored.size() != result.body_bytes) fail("the file is not the body handed over", reply);
    } else if (stored != before) {
        fail("a failed request changed the file", reply);
    }
    std::string body;
    // Only a reply that surely reached its end within the bounds has a known
    // body: its pauses together stay far below the wait for the next byte
    // (a thousand pauses of 2 ms would not, on a loaded machine).
    if (plain_body(reply, &body) && (options.max_body == 0 || (long long)body.size() <= options.max_body) &&
        reply.size() < 100000 && pauses <= 50) {
        if (!answered) fail("a plain 200 reply failed", std::string(result.reason) + " | " + reply);
        if (stored != body) fail("a plain 200 reply stored another body", reply);
    }
    return 0;
}
