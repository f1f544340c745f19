// Zembra::JSON: the one place where data becomes JSON text and back.
//
// Texts are bytes throughout: a string value's bytes go into the JSON text
// unchanged (only '"', '\\' and control characters are escaped), and a JSON
// string decodes to the bytes it holds, valid UTF-8 or not.  Before every
// decode, "\uXXXX" escapes become UTF-8 bytes (Zembra::JSON::Unicode).
//
// Encoders: compact (`Dump`), keys sorted bytewise (`canonical_dump`), and
// indented (`pretty_dump`, `pretty_canonical_dump`: three spaces a level,
// "key" : value, a final newline).  Objects of Zembra::Data::Value keep
// their keys sorted already, so every layout lists keys in bytewise order.
// Non-finite doubles have no JSON form and encode as null.
//
// Decoders: strict (`Load`) and relaxed (`LoadRelaxed`: trailing commas in
// arrays and objects, and "#" comments to the end of the line outside
// strings).  Any top-level value is accepted; the text null gives a null
// value.  Nesting deeper than MAX_DEPTH is refused.  A syntax error throws
// Zembra::Exception::JSONParseError (error, path, data).
//
// File writers replace the file atomically through the safe writer
// (Zembra::FileUtils::Write::overwrite), never in place, and answer false
// instead of throwing.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "base/value.h"

namespace Zembra::JSON {

using Zembra::Data::Value;

inline constexpr size_t MAX_LOAD_LENGTH = 65535;
inline constexpr size_t MAX_PRIV_LOAD_LENGTH = 4194304;
inline constexpr size_t MAX_LOAD_LENGTH_UNLIMITED = 0;
inline constexpr int DECODE_UTF8 = 1;
inline constexpr int NO_DECODE_UTF8 = 0;
inline constexpr int LOAD_STRICT = 0;
inline constexpr int LOAD_RELAXED = 1;

// Deepest nesting of arrays and objects that the decoders take.
inline constexpr int MAX_DEPTH = 512;
// Permissions of files that the DumpFile* writers create.
inline constexpr mode_t kDumpFilePermissions = 0600;
// What SafeDump puts in place of every "/" (so "</script>" cannot appear).
inline constexpr std::string_view kSafeSlash = "\\/";
// The word that to_bool counts as false besides "", "0" and 0.
inline constexpr std::string_view kFalseWord = "false";

// Encoding.
std::string Dump(const Value& data);
std::string canonical_dump(const Value& data);
std::string pretty_dump(const Value& data);
std::string pretty_canonical_dump(const Value& data);
// Dump, then every "/" replaced by kSafeSlash: safe inside HTML script text.
std::string SafeDump(const Value& data);

// Writing a file: true on success, false on any failure.  A path is replaced
// atomically with `permissions`; an open descriptor is written at its
// position and stays open.
bool DumpFile(const std::string& path, const Value& data, mode_t permissions = kDumpFilePermissions);
bool DumpFilePretty(const std::string& path, const Value& data, mode_t permissions = kDumpFilePermissions);
bool DumpFileCanonical(const std::string& path, const Value& data, mode_t permissions = kDumpFilePermissions);
bool DumpFilePrettyCanonical(const std::string& path, const Value& data,
                             mode_t permissions = kDumpFilePermissions);
bool DumpFile(int fd, const Value& data);
bool DumpFilePretty(int fd, const Value& data);
bool DumpFileCanonical(int fd, const Value& data);
bool DumpFilePrettyCanonical(int fd, const Value& data);

// Decoding a text.  `path` only names the source in the exception.  The
// NoSetUTF8 forms are the same decoders (strings are always bytes here);
// they exist so that callers keep their names.
Value Load(std::string_view text, std::string_view path = {});
Value LoadRelaxed(std::string_view text, std::string_view path = {});
Value LoadNoSetUTF8(std::string_view text, std::string_view path = {});
Value LoadNoSetUTF8Relaxed(std::string_view text, std::string_view path = {});
// Load (relaxed or strict as asked).
Value load_text(std::string_view text, std::string_view path, bool relaxed);

// Decoding a file given by path (read whole) or by open descriptor (read
// from its position; SafeLoadFile stops after MAX_LOAD_LENGTH bytes).
// `decode_flag` DECODE_UTF8 first checks that the content is valid UTF-8
// (a plain Zembra::Exception when it is not).  An unreadable or empty file
// given by path throws a plain Zembra::Exception; an empty descriptor gives
// the parse error of the empty text.  `path` names the source in errors;
// when empty, the file's own path is used.
Value LoadFile(const std::string& file, std::string_view path = {}, int decode_flag = NO_DECODE_UTF8);
Value LoadFile(int fd, std::string_view path = {}, int decode_flag = NO_DECODE_UTF8);
Value SafeLoadFile(const std::string& file, std::string_view path = {}, int decode_flag = NO_DECODE_UTF8);
Value SafeLoadFile(int fd, std::string_view path = {}, int decode_flag = NO_DECODE_UTF8);
Value LoadFileRelaxed(const std::string& file, std::string_view path = {}, int decode_flag = NO_DECODE_UTF8);
Value LoadFileRelaxed(int fd, std::string_view path = {}, int decode_flag = NO_DECODE_UTF8);
// Always checks UTF-8; `limit` bytes at most from a descriptor (0: no limit).
Value LoadFileNoSetUTF8(const std::string& file, size_t limit = 0, std::string_view path = {});
Value LoadFileNoSetUTF8(int fd, size_t limit = 0, std::string_view path = {});

// True when the first character after leading white space is "[", "{",
// '"' or a digit.  A descriptor is left at the position it had.
bool looks_like_json(std::string_view text);
bool looks_like_json_fd(int fd);

// The booleans.  to_bool gives false for null, false, the integer 0, the
// double 0.0 and the strings "", "0" and kFalseWord; true for everything
// else.
inline Value true_value() { return Value(true); }
inline Value false_value() { return Value(false); }
Value to_bool(const Value& v);

// Internal: the blank characters that looks_like_json skips.
inline bool _is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
// Internal: the shared file reader and the writer's encoder.
Value _LoadFile(int fd, const std::string* file, size_t limit, int decode_flag, std::string_view path,
                bool relaxed);
std::string _encode(const Value& data, bool pretty, bool canonical);

}  // namespace Zembra::JSON

namespace Zembra::Data {

// The value as compact JSON (for messages and test output).
std::ostream& operator<<(std::ostream& os, const Value& v);

}  // namespace Zembra::Data
