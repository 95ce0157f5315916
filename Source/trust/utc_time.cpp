// UTC times. See utc_time.h. Days from a civil date and back after Howard
// Hinnant's public-domain algorithms ("chrono-compatible low-level date
// algorithms"), written out for 64-bit integers.
#include "utc_time.h"

#include <cstdio>

// Days count from 1970-01-01 as day 0; the factor of 86400 seconds a day ignores leap seconds, as
// the parser refuses them too.
static const long long seconds_per_day = 86400;
static const long long last_second = 253402300799LL;  // 9999-12-31T23:59:59Z

// Counts days from 1970-01-01 for a proleptic Gregorian date. Years are shifted to begin on 1
// March, so the leap day falls last. Tracing 1970-01-01 gives year 1969, era 4, year_of_era 369,
// day_of_year 306, day_of_era 135080, and 4 * 146097 + 135080 - 719468 = 0.
static long long days_from_civil(long long year, unsigned month, unsigned day)
{
    year -= month <= 2;
    const long long era = (year >= 0 ? year : year - 399) / 400;
    const unsigned year_of_era = (unsigned)(year - era * 400);
    // Day of the March-based year: March is month 0 and January month 10, so 1 March gives 2 / 5 =
    // 0 and 1 January gives 1532 / 5 = 306.
    const unsigned day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146097 + (long long)day_of_era - 719468;
}

// Inverse of days_from_civil. For days 0: era 4, day_of_era 135080, year_of_era 134991 / 365 =
// 369, day_of_year 306, month_part 10, so day 1, month 1 and year 369 + 1600 + 1 = 1970.
static void civil_from_days(long long days, long long* year, unsigned* month, unsigned* day)
{
    days += 719468;
    const long long era = (days >= 0 ? days : days - 146096) / 146097;
    const unsigned day_of_era = (unsigned)(days - era * 146097);
    const unsigned year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const unsigned day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const unsigned month_part = (5 * day_of_year + 2) / 153;
    *day = day_of_year - (153 * month_part + 2) / 5 + 1;
    *month = month_part < 10 ? month_part + 3 : month_part - 9;
    *year = (long long)year_of_era + era * 400 + (*month <= 2);
}

static bool digits(const char* text, int count, unsigned* value)
{
    unsigned number = 0;
    for (int i = 0; i < count; i++) {
        if (text[i] < '0' || text[i] > '9') return false;
        number = number * 10 + (unsigned)(text[i] - '0');
    }
    *value = number;
    return true;
}

bool utc_time_parse(const char* text, size_t length, long long* seconds)
{
    // Exactly 20 bytes, so every index read below lies inside the text.
    if (text == nullptr || length != 20) return false;
    unsigned year, month, day, hour, minute, second;
    if (!digits(text, 4, &year) || text[4] != '-' || !digits(text + 5, 2, &month) || text[7] != '-' ||
        !digits(text + 8, 2, &day) || text[10] != 'T' || !digits(text + 11, 2, &hour) || text[13] != ':' ||
        !digits(text + 14, 2, &minute) || text[16] != ':' || !digits(text + 17, 2, &second) || text[19] != 'Z')
        return false;
    // Four digits already cap the year at 9999. A second of 60, a leap second, is refused.
    if (year < 1970 || month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 59) return false;
    static const unsigned month_days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    unsigned days_in_month = month_days[month - 1] + (month == 2 && leap ? 1 : 0);
    if (day > days_in_month) return false;
    *seconds = days_from_civil(year, month, day) * seconds_per_day + hour * 3600 + minute * 60 + second;
    return true;
}

static long long clamped(long long seconds)
{
    // Pins the count between 0 and last_second, so the printed year always has four digits and the
    // text fits its buffer.
    return seconds < 0 ? 0 : seconds > last_second ? last_second : seconds;
}

void utc_time_format(long long seconds, char text[UTC_TIME_TEXT_BYTES])
{
    seconds = clamped(seconds);
    long long year;
    unsigned month, day;
    // seconds is never negative after clamping, so / and % split it plainly; 86401 gives day 1 and
    // 00:00:01.
    civil_from_days(seconds / seconds_per_day, &year, &month, &day);
    long long of_day = seconds % seconds_per_day;
    snprintf(text, UTC_TIME_TEXT_BYTES, "%04lld-%02u-%02uT%02lld:%02lld:%02lldZ", year, month, day, of_day / 3600,
             of_day / 60 % 60, of_day % 60);
}

void utc_date_format(long long seconds, char text[UTC_DATE_TEXT_BYTES])
{
    seconds = clamped(seconds);
    long long year;
    unsigned month, day;
    civil_from_days(seconds / seconds_per_day, &year, &month, &day);
    snprintf(text, UTC_DATE_TEXT_BYTES, "%04lld-%02u-%02u", year, month, day);
}
