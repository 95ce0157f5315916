// Times as the version record and the key statements write them: RFC 3339 in
// UTC with seconds, "2026-01-02T03:04:05Z", and seconds since 1970. Pure
// calendar arithmetic (the proleptic Gregorian calendar), so the result does
// not depend on the time zone or the C library. Paired with utc_time.cpp.
#pragma once

#include <cstddef>

enum { UTC_TIME_TEXT_BYTES = 21, UTC_DATE_TEXT_BYTES = 11 };

// Exactly "YYYY-MM-DDTHH:MM:SSZ" (years 1970 to 9999, a real date and time,
// no leap second). false, and *seconds unchanged, for anything else.
bool utc_time_parse(const char* text, size_t length, long long* seconds);

// "YYYY-MM-DDTHH:MM:SSZ" for seconds since 1970 (0 to the end of 9999).
void utc_time_format(long long seconds, char text[UTC_TIME_TEXT_BYTES]);

// "YYYY-MM-DD", the day of seconds since 1970 in UTC.
void utc_date_format(long long seconds, char text[UTC_DATE_TEXT_BYTES]);
