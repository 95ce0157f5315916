// A strict reader of one JSON object, as the version files and the signed
// version record are written: the members of the top-level object in order,
// with string values decoded and numbers kept as their text. Nested values
// (arrays, objects, true, false, null) are checked and skipped. Paired with
// json_object.cpp.
//
// Hand-written files come with a UTF-8 byte order mark and any JSON white
// space; both are accepted. A member named twice is refused: two readers could
// otherwise disagree on which one counts.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

enum json_kind { JSON_STRING = 0, JSON_NUMBER, JSON_OTHER };

struct json_member {
    std::string key;    // decoded
    int kind;           // a json_kind
    std::string value;  // JSON_STRING: decoded (UTF-8); JSON_NUMBER: the number's text; JSON_OTHER: ""
};

enum { JSON_DEPTH_MAX = 16 };  // nesting of skipped values

// Reads text as one JSON object, white space around it allowed. false, with
// the reason (naming the byte offset) and members left empty, for anything else.
bool json_read_object(const char* text, size_t length, std::vector<json_member>* members, char* reason,
                      size_t reason_size);

// The member named key, or null.
const json_member* json_find(const std::vector<json_member>& members, const char* key);
