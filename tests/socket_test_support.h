// Helpers shared by the download client's tests (test_http_client.cpp,
// test_socket_posix.cpp): reading back the log lines a request wrote.
#pragma once

#include <regex>
#include <string>
#include <vector>

// The messages of the log lines in text, in order, without the prefix and without
// the line end the log adds. A message may itself hold line ends.
inline std::vector<std::string> log_messages(const std::string& text)
{
    static const std::regex prefix("(^|\n)[0-2][0-9]:[0-5][0-9]:[0-5][0-9] [A-Z]{4,5} +[^ ]+:[0-9]+: ");
    std::vector<std::string> messages;
    size_t message_start = std::string::npos;
    for (std::sregex_iterator it(text.begin(), text.end(), prefix), end; it != end; ++it) {
        size_t line_start = (size_t)it->position() + (*it)[1].length();
        if (message_start != std::string::npos)
            messages.push_back(text.substr(message_start, line_start - 1 - message_start));
        message_start = (size_t)(it->position() + it->length());
    }
    if (message_start != std::string::npos && !text.empty())
        messages.push_back(text.substr(message_start, text.size() - 1 - message_start));
    return messages;
}
