// Zembra::Time::Local: the local time stamp of log lines, with the UTC
// offset of its own second, and the server's UTC offset.
//
// Stamps look like "2026-12-30 07:05:09 +0530": the delimiter (one space by
// default) stands between date and time.  The offset text is a sign, two
// digits of hours and two of minutes; it is taken from the C library's
// idea of the zone at that instant (tm_gmtoff), so half-hour and
// quarter-hour zones, zones west of UTC and month or year boundaries all
// come out right ("-0330", "-0030", "+1345").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Zembra::Time::Local {

// The system's local-time file; the no-argument offset call resets the
// caches when its link target or modification time changes.
inline std::string ETC_LOCALTIME = "/etc/localtime";
inline constexpr std::string_view kDefaultDelimiter = " ";

// The stamp of `time` (epoch seconds; 0 means now) with `delimiter` ("" means
// the default).  Served from a one-second cache per delimiter.  A delimiter
// holding a line break, or a time the C library cannot split, raises
// InvalidParameter naming the value.
std::string localtime2timestamp(int64_t time = 0, std::string_view delimiter = "");

// The offset text at `time`, never cached; with no time, the server's offset
// text, cached until the local-time file changes.
std::string get_server_offset_as_offset_string(std::optional<int64_t> time = std::nullopt);

// Offset in whole minutes at `time` (east of UTC positive).
int offset_minutes_at(int64_t time);

// The offset text for an offset in minutes ("+0530", "-0030").
std::string offset_string_from_minutes(int minutes);

// The server's offset in seconds, signed (negative west of UTC), read back
// from the server's offset text; cached until the next reset.
long get_server_offset_in_seconds();

// Resets every cache.
void _clear_caches();

}  // namespace Zembra::Time::Local
