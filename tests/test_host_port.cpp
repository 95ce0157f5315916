// The host:port text of a server's address: which texts are read, as what,
// and how they are written back for the log and the Host header.
#include <gtest/gtest.h>

#include <string>

#include "host_port.h"

namespace {

// Turns a host_kind into a word, so a wrong kind shows up as readable text in the failure message.
// Any kind that is neither host_name nor host_ipv4 prints as "ipv6".
const char* kind_name(host_kind kind)
{
    return kind == host_name ? "name" : kind == host_ipv4 ? "ipv4" : "ipv6";
}

// ---- Reading -------------------------------------------------------------------------------

TEST(host_port_parse, reads_names_ipv4_and_bracketed_ipv6_with_or_without_a_port)
{
    // Each case gives the text read, the host expected with IPv6 brackets stripped, the port (80
    // when none is written), whether a port was written, and the kind. For example,
    // "update-1.example.com:00080" yields port 80 with port_given true, so leading zeros in a port
    // are accepted.
    struct {
        const char* text;
        const char* host;
        int port;
        bool port_given;
        host_kind kind;
    } cases[] = {
        {"127.0.0.1", "127.0.0.1", 80, false, host_ipv4},
        {"127.0.0.1:8080", "127.0.0.1", 8080, true, host_ipv4},
        {"0.0.0.0:1", "0.0.0.0", 1, true, host_ipv4},
        {"255.255.255.255:65535", "255.255.255.255", 65535, true, host_ipv4},
        {"localhost", "localhost", 80, false, host_name},
        {"localhost:8080", "localhost", 8080, true, host_name},
        {"updates.example.com", "updates.example.com", 80, false, host_name},
        {"updates.example.com.:443", "updates.example.com.", 443, true, host_name},
        {"a-b.c9.example", "a-b.c9.example", 80, false, host_name},
        {"1e100.net", "1e100.net", 80, false, host_name},
        {"update-1.example.com:00080", "update-1.example.com", 80, true, host_name},
        {"[::1]", "::1", 80, false, host_ipv6},
        {"[::1]:8080", "::1", 8080, true, host_ipv6},
        {"[::]:80", "::", 80, true, host_ipv6},
        {"[2001:db8::7]:8080", "2001:db8::7", 8080, true, host_ipv6},
        {"[2001:DB8:0:0:0:0:0:7]", "2001:DB8:0:0:0:0:0:7", 80, false, host_ipv6},
        {"[fe80::1%eth0]:8080", "fe80::1%eth0", 8080, true, host_ipv6},
        {"[::ffff:192.0.2.7]:81", "::ffff:192.0.2.7", 81, true, host_ipv6},
        {"[1::]", "1::", 80, false, host_ipv6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        host_port parsed;
        ASSERT_TRUE(host_port_parse(c.text, &parsed));
        EXPECT_STREQ(parsed.host, c.host);
        EXPECT_EQ(parsed.port, c.port);
        EXPECT_EQ(parsed.port_given, c.port_given);
        // Kinds are compared as their names, so a mismatch prints as "ipv4" against "ipv6" rather
        // than as two numbers.
        EXPECT_STREQ(kind_name(parsed.kind), kind_name(c.kind));
    }
}

TEST(host_port_parse, refuses_malformed_text_and_leaves_the_result_alone)
{
    // A 64-character label is one past the 63 a DNS label may hold. long_name is four 63-character
    // labels joined by three dots, 255 characters, which is two past the 253-character limit for a
    // whole name.
    const std::string long_label(64, 'a');
    const std::string long_name = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                                  std::string(63, 'd');  // 255 characters
    const char* cases[] = {
        "",
        ":80",
        "127.0.0.1:",
        "127.0.0.1:0",
        "127.0.0.1:65536",
        "127.0.0.1:99999",
        "127.0.0.1:123456",
        "127.0.0.1:8o",
        "127.0.0.1:-1",
        "127.0.0.1:+80",
        " 127.0.0.1",
        "127.0.0.1 ",
        "127.0.0.1:80 ",
        "127.0.0.256",
        "127.0.0",
        "1.2.3.4.5",
        "010.0.0.1",
        "127.0.0.1.",
        "12345",
        "updates..example.com",
        ".example.com",
        "-updates.example.com",
        "updates-.example.com",
        "updates_1.example.com",
        "up dates.example.com",
        "updates.example.com:8080:1",
        "http://updates.example.com",
        "updates.example.com/",
        "::1",
        "::1:8080",
        "2001:db8::7",
        "[::1",
        "::1]",
        "[::1]8080",
        "[::1]:",
        "[::1]:0",
        "[]",
        "[:::]",
        "[1:2:3:4:5:6:7:8:9]",
        "[1:2:3:4:5:6:7]",
        "[1::2::3]",
        "[12345::]",
        "[::g]",
        "[1:]",
        "[:1]",
        "[fe80::1%]",
        "[::1%eth 0]",
        "[127.0.0.1]",
        "[::1.2.3]",
        "[::1.2.3.4:5]",
        "localhost:80x",
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        host_port parsed;
        // No successful parse produces -7, so finding it still there shows that a refused text
        // left the result untouched.
        parsed.port = -7;
        EXPECT_FALSE(host_port_parse(text, &parsed));
        EXPECT_EQ(parsed.port, -7);
    }
    host_port parsed;
    // A null text is refused like any malformed one rather than read.
    EXPECT_FALSE(host_port_parse(nullptr, &parsed));
    EXPECT_FALSE(host_port_parse(long_label.c_str(), &parsed));
    EXPECT_FALSE(host_port_parse(long_name.c_str(), &parsed));
    // Dropping two 'a's leaves a 61-character first label and 253 characters in all, exactly at
    // the limit, so this one must be accepted.
    EXPECT_TRUE(host_port_parse(long_name.substr(2).c_str(), &parsed));  // 253 characters: the longest name
}

TEST(host_port_parse_listen, takes_any_form_with_a_required_port_that_may_be_zero)
{
    struct {
        const char* text;
        bool accepted;
        int port;
    } cases[] = {
        {"127.0.0.1:8080", true, 8080}, {"127.0.0.1:0", true, 0}, {"[::1]:0", true, 0},  {"localhost:9000", true, 9000},
        {"127.0.0.1", false, 0},        {"127.0.0.1:", false, 0}, {"nowhere", false, 0}, {"127.0.0.1:65536", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        host_port parsed;
        // ASSERT stops the case on a wrong verdict, so the port of a text that was refused is
        // never checked.
        ASSERT_EQ(host_port_parse_listen(c.text, &parsed), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(parsed.port, c.port);
        }
    }
}

// ---- Writing -------------------------------------------------------------------------------

TEST(host_port_format, writes_host_and_port_back_with_brackets_around_ipv6_only)
{
    // formatted always carries a port, with the default 80 filled in when none was written.
    // header_host is the host alone, for the Host header. Only IPv6 hosts get brackets in either
    // form.
    struct {
        const char* text;
        const char* formatted;
        const char* header_host;
    } cases[] = {
        {"127.0.0.1", "127.0.0.1:80", "127.0.0.1"},
        {"updates.example.com:8080", "updates.example.com:8080", "updates.example.com"},
        {"[::1]:8080", "[::1]:8080", "[::1]"},
        {"[2001:db8::7]", "[2001:db8::7]:80", "[2001:db8::7]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        host_port parsed;
        ASSERT_TRUE(host_port_parse(c.text, &parsed));
        // 300 bytes leave room for a 253-character name, two brackets, a colon, five port digits
        // and the terminator.
        char text[300];
        host_port_format(&parsed, text, sizeof text);
        EXPECT_STREQ(text, c.formatted);
        host_port_header_host(&parsed, text, sizeof text);
        EXPECT_STREQ(text, c.header_host);
    }
    // A short buffer gets a cut, terminated text.
    host_port parsed;
    ASSERT_TRUE(host_port_parse("[2001:db8::7]:8080", &parsed));
    // Six bytes hold five characters plus the terminator, so "[2001:db8::7]:8080" comes back cut
    // to "[2001".
    char small[6];
    host_port_format(&parsed, small, sizeof small);
    EXPECT_STREQ(small, "[2001");
}

}  // namespace
