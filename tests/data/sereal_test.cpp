// The Sereal codec against Perl's Sereal::Encoder and Sereal::Decoder (the
// Debian packages), an independent implementation of the format.
#include "data/sereal.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's allocator interface (g++ ships no header of it).
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                              void (*free_hook)(const volatile void*));
size_t __sanitizer_get_allocated_size(const volatile void* p);
int __sanitizer_get_ownership(const volatile void* p);
}
#endif

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "data/json.h"
#include "errors/exception.h"
#include "support/child_wait.h"

using Zembra::Data::Value;
namespace S = Zembra::Sereal;

namespace {

// Takes two digits at a time, so "3df3" gives the bytes 3d and f3. A last digit without a partner
// is dropped, and std::stoi throws if a pair does not start with a hex digit.
std::string hex_decode(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

std::string hex_encode(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // The loop variable is unsigned so that bytes from 0x80 up give an index of 0 to 15; a signed
  // char would shift to a negative index. 0xf3 becomes "f3".
  for (unsigned char c : s) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// Runs `perl -e script` with `input` on its standard input; answers its
// standard output.
std::string run_perl(const std::string& script, const std::string& input = "") {
  // mkstemp writes the chosen name back into its argument, so the templates must be writable
  // arrays. The script also travels as a file, which spares it any quoting on a command line.
  char in_path[] = "/tmp/serealin.XXXXXX", pl_path[] = "/tmp/serealpl.XXXXXX";
  int in_fd = ::mkstemp(in_path), pl_fd = ::mkstemp(pl_path);
  EXPECT_GE(in_fd, 0);
  EXPECT_GE(pl_fd, 0);
  EXPECT_EQ(::write(in_fd, input.data(), input.size()), static_cast<ssize_t>(input.size()));
  EXPECT_EQ(::write(pl_fd, script.data(), script.size()), static_cast<ssize_t>(script.size()));
  ::close(in_fd);
  ::close(pl_fd);
  Zembra::Test::ChildOutput ran =
      Zembra::Test::run_program({"/usr/bin/perl", pl_path}, "perl", Zembra::Test::kChildWaitLimit, in_path, false);
  std::string out = ran.out;
  // A non-fatal check, so a failing script is reported with its output and both temporary files
  // are still removed below.
  EXPECT_EQ(ran.wait_status, 0) << out << ran.err;
  ::unlink(in_path);
  ::unlink(pl_path);
  return out;
}

// "name hex" lines.
std::map<std::string, std::string> perl_documents(const std::string& cases) {
  // The caller's Perl code is spliced in between and fills %c, mapping a name to a pair of encoder
  // options and data. Documents are printed in hex because they hold arbitrary bytes, including
  // newlines and NULs, that would upset reading by words.
  const std::string script = R"PL(
use strict; use warnings;
use Sereal::Encoder qw(SRL_SNAPPY SRL_ZLIB);
my %c;
)PL" + cases + R"PL(
for my $k (sort keys %c) {
  my ($opts, $data) = @{$c{$k}};
  print "$k ", unpack("H*", Sereal::Encoder->new($opts)->encode($data)), "\n";
}
)PL";
  std::map<std::string, std::string> docs;
  std::istringstream in(run_perl(script));
  std::string name, hex;
  while (in >> name >> hex) docs[name] = hex_decode(hex);
  return docs;
}

// An empty answer means that the document was decoded, so callers compare with "" or search for a
// part of the message. An exception of another type is not caught here and fails the calling test.
std::string decode_error(std::string_view doc, const S::Decoder& d = S::Decoder::create()) {
  try {
    d.decode(doc);
  } catch (const Zembra::Exception& e) {
    EXPECT_EQ(e.kind(), "");
    return e.to_string_no_id();
  }
  return "";
}

}  // namespace

TEST(Sereal, DecodesWhatPerlEncodes) {
  // The raw string hands escapes such as \x{263a} to Perl untouched. $shared is one array used in
  // two places, which makes the encoder write a back reference for the second use instead of a
  // second array.
  auto docs = perl_documents(R"PL(
my $shared = [1, 2];
$c{ints} = [{}, [7, -5, -16, 15, 16, -17, 1 << 40, -1000000, ~0, -9223372036854775807 - 1]];
$c{floats} = [{}, [2.5, -0.125, 1e300]];
$c{strings} = [{}, ["plain", "x" x 100, "caf\xe9", do { my $s = "caf\x{e9}\x{263a}"; $s }, ""]];
$c{undef} = [{}, undef];
$c{nested} = [{}, {a => [1, 2, {b => undef}], c => "x", "caf\x{e9}\x{263a}" => 1}];
$c{shared_keys} = [{}, [{abc => 1, defg => 2}, {abc => 3, defg => 4}]];
$c{shared_ref} = [{}, {p => $shared, q => $shared}];
$c{dedupe} = [{dedupe_strings => 1}, ["same string long enough", "same string long enough"]];
$c{aliased} = [{aliased_dedupe_strings => 1}, ["same string long enough", "same string long enough"]];
$c{booleans} = [{}, [!!1, !!0]];
$c{big} = [{}, {map { ("k$_" => [(1) x $_]) } 0 .. 20}];
$c{v2} = [{protocol_version => 2}, {p => $shared, q => $shared, r => [{abc => 1}, {abc => 2}]}];
$c{v1} = [{protocol_version => 1}, {p => $shared, q => $shared}];
$c{weak} = [{}, do { use Scalar::Util qw(weaken); my $x = [1]; my $y = {a => $x, b => $x}; weaken($y->{b}); $y }];
$c{undefs} = [{}, [undef, \undef, {k => undef}]];
$c{lengths} = [{}, ["a" x 31, "b" x 32, "c" x 127, "d" x 128, "e" x 16384]];
$c{scalar_ref} = [{}, \"text"];
)PL");
  // Stops early if a case is lost on the way, for instance when the script dies halfway through
  // its output.
  ASSERT_EQ(docs.size(), 17u);
  // The counterpart of the Perl map: k0 holds an empty array and k20 holds twenty ones. With 21
  // keys, and lists on both sides of 15 items, it covers the compact tags that carry their count
  // and the general ones followed by a varint.
  Value big = Value::object();
  for (int i = 0; i <= 20; ++i) {
    Value a = Value::array();
    for (int k = 0; k < i; ++k) a.push_back(1);
    big["k" + std::to_string(i)] = a;
  }
  const Value shared = Value::object({{"p", Value::array({1, 2})}, {"q", Value::array({1, 2})}});
  // The expected values carry no trace of sharing: two references to one array decode as two equal
  // arrays. The string lengths sit at format limits: 31 is the last that fits in the tag itself,
  // 128 is the first to need a two-byte varint and 16384 the first to need three.
  const std::map<std::string, Value> expected = {
      {"ints", Value::array({7, -5, -16, 15, 16, -17, 1099511627776ll, -1000000, 18446744073709551615ull,
                             static_cast<long long>(INT64_MIN)})},
      {"floats", Value::array({2.5, -0.125, 1e300})},
      {"strings", Value::array({"plain", std::string(100, 'x'), "caf\xe9", "caf\xc3\xa9\xe2\x98\xba", ""})},
      {"undef", Value()},
      {"nested", Value::object({{"a", Value::array({1, 2, Value::object({{"b", Value()}})})},
                                {"c", "x"},
                                {"caf\xc3\xa9\xe2\x98\xba", 1}})},
      {"shared_keys", Value::array({Value::object({{"abc", 1}, {"defg", 2}}), Value::object({{"abc", 3}, {"defg", 4}})})},
      {"shared_ref", shared},
      {"dedupe", Value::array({"same string long enough", "same string long enough"})},
      {"aliased", Value::array({"same string long enough", "same string long enough"})},
      {"booleans", Value::array({true, false})},
      {"big", big},
      {"v2", Value::object({{"p", Value::array({1, 2})},
                            {"q", Value::array({1, 2})},
                            {"r", Value::array({Value::object({{"abc", 1}}), Value::object({{"abc", 2}})})}})},
      {"v1", shared},
      {"weak", Value::object({{"a", Value::array({1})}, {"b", Value::array({1})}})},
      {"undefs", Value::array({Value(), Value(), Value::object({{"k", Value()}})})},
      {"lengths", Value::array({std::string(31, 'a'), std::string(32, 'b'), std::string(127, 'c'),
                                std::string(128, 'd'), std::string(16384, 'e')})},
      {"scalar_ref", Value("text")},  // a reference decodes as what it points to
  };
  for (const auto& [name, want] : expected) {
    // The lookups below use operator[], which would quietly add an empty document for a missing
    // name; this check stops that first.
    ASSERT_TRUE(docs.count(name)) << name;
    // Caught inside the loop so that one refused document is reported by name with its hex, and
    // the remaining cases still run.
    try {
      EXPECT_EQ(S::decode(docs[name]), want) << name << ": " << hex_encode(docs[name]);
    } catch (const Zembra::Exception& e) {
      ADD_FAILURE() << name << ": " << e.what() << " " << hex_encode(docs[name]);
    }
  }
  // A string that Perl holds as characters comes with the utf8 mark.
  EXPECT_TRUE(S::decode(docs["strings"])[3].utf8());
  // Item 2 holds the lone byte e9, a byte string for Perl, so it must come back without the mark.
  EXPECT_FALSE(S::decode(docs["strings"])[2].utf8());
}

// Sends one value from our encoder through Perl's decoder and encoder and back through our
// decoder. The checks inside the script matter because a mistake shared by our encoder and decoder
// could otherwise cancel itself out in the final comparison.
TEST(Sereal, PerlDecodesWhatWeEncode) {
  Value many = Value::array();
  // Forty integers from -20000 to 19000, too many for the compact array tag, which holds at most
  // 15 items. The strings below grow from 0 to 57 bytes and so cross the 31-byte limit of the
  // short string tag.
  for (int i = 0; i < 40; ++i) many.push_back(i * 1000 - 20000);
  Value wide = Value::object();
  for (int i = 0; i < 20; ++i) wide["key" + std::to_string(i)] = std::string(i * 3, 'v');
  // The integers straddle the one-byte forms: 0 to 15 and -16 to -1 fit in the tag, while 16 and
  // -17 need a longer encoding. The two 64-bit extremes check that neither end wraps.
  const Value data = Value::object({
      {"ints", Value::array({0, 15, 16, -1, -16, -17, 300, -300, static_cast<long long>(INT64_MIN),
                             18446744073709551615ull})},
      {"doubles", Value::array({2.5, -0.1, 1e-300})},
      {"bytes", Value::array({"caf\xe9", std::string("\0\xff", 2), std::string(40, 'y')})},
      {"text", Value("caf\xc3\xa9\xe2\x98\xba", true)},
      {"null", Value()},
      {"bools", Value::array({true, false})},
      {"many", many},
      {"wide", wide},
      {"empty", Value::array({Value::array(), Value::object()})},
  });
  const std::string ours = S::encode(data);
  // Perl decodes our document strictly, checks a few values against its own
  // literals, and encodes the result again for us to read back.
  const std::string out = run_perl(R"PL(
use strict; use warnings;
use Sereal::Decoder; use Sereal::Encoder;
local $/; my $doc = <STDIN>;
my $d = Sereal::Decoder->new({refuse_snappy => 1, validate_utf8 => 1, no_bless_objects => 1,
                              refuse_objects => 1, max_recursion_depth => 100})->decode($doc);
my @bad;
push @bad, "text" unless $d->{text} eq "caf\x{e9}\x{263a}" && length($d->{text}) == 5;
push @bad, "latin1" unless $d->{bytes}[0] eq "caf\xe9" && !utf8::is_utf8($d->{bytes}[0]);
push @bad, "int" unless $d->{ints}[7] == -300 && $d->{ints}[9] == ~0;
push @bad, "undef" if defined $d->{null};
push @bad, "bools" unless $d->{bools}[0] && !$d->{bools}[1];
push @bad, "refs" unless ref $d->{many} eq "ARRAY" && ref $d->{wide} eq "HASH" && @{$d->{many}} == 40;
print "check ", (@bad ? join(",", @bad) : "ok"), "\n";
print unpack("H*", Sereal::Encoder->new({canonical => 1})->encode($d)), "\n";
)PL",
                                   ours);
  // Reading by words works because the script joins the names of failed checks with commas and no
  // blanks. If Perl stopped early, hex stays empty and the test ends before it would decode
  // nothing.
  std::istringstream in(out);
  std::string check_word, check, hex;
  in >> check_word >> check >> hex;
  EXPECT_EQ(check, "ok") << out;
  ASSERT_FALSE(hex.empty()) << out;
  EXPECT_EQ(S::decode(hex_decode(hex)), data);
}

TEST(Sereal, RefusesWhatTheRecordMustNotHold) {
  auto docs = perl_documents(R"PL(
my $deep = 1; $deep = [$deep] for 1 .. 100;
$c{deep100} = [{}, $deep];
$c{deep101} = [{}, [$deep]];
$c{object} = [{}, {a => bless({x => 1}, "Some::Class")}];
$c{snappy} = [{compress => SRL_SNAPPY, compress_threshold => 0}, ["x" x 200]];
$c{zlib} = [{compress => SRL_ZLIB, compress_threshold => 0}, ["x" x 200]];
$c{regexp} = [{}, qr/x/];
$c{record} = [{}, {result => [1, "two", {three => 3.5}], error => undef, text => "caf\x{e9}"}];
)PL");
  ASSERT_EQ(docs.size(), 7u);
  // The limit is inclusive: 100 nested arrays pass, and one more level around the same data is
  // refused.
  EXPECT_NO_THROW(S::decode(docs["deep100"]));
  EXPECT_NE(decode_error(docs["deep101"]).find("recursion limit (100)"), std::string::npos);
  EXPECT_NE(decode_error(docs["object"]).find("refuse_objects"), std::string::npos);
  S::DecoderOptions take_objects;
  take_objects.refuse_objects = false;  // no_bless_objects stays: the plain data
  EXPECT_EQ(S::Decoder(take_objects).decode(docs["object"]),
            Value::object({{"a", Value::object({{"x", 1}})}}));
  EXPECT_NE(decode_error(docs["snappy"]).find("Snappy"), std::string::npos);
  // zlib is taken (the record's options refuse only Snappy), within bounds.
  EXPECT_EQ(S::decode(docs["zlib"]), Value::array({std::string(200, 'x')}));
  // Changes are made to a real zlib document. Offset 6 follows four magic bytes, the version byte
  // and an empty header suffix, so it starts the varint of the uncompressed length. That length is
  // a little over 200, hence two bytes, at offsets 6 and 7.
  const std::string& z = docs["zlib"];
  EXPECT_NE(decode_error(z + "x"), "");
  EXPECT_NE(decode_error(z.substr(0, z.size() - 1)), "");
  std::string lying = z;
  // Raises the low seven bits of the length by one, so the header promises one byte more than the
  // data inflates to.
  lying[6] = static_cast<char>(lying[6] + 1);  // the uncompressed length
  EXPECT_NE(decode_error(lying).find("zlib"), std::string::npos);
  // The two length bytes are replaced by a five-byte varint of 2^32 - 1. The compressed data stays
  // as it was, so the claim has to be refused.
  std::string bomb = z.substr(0, 6) + "\xff\xff\xff\xff\x0f" + z.substr(8);  // claims 4 GiB
  EXPECT_NE(decode_error(bomb), "");
  EXPECT_NE(decode_error(docs["regexp"]), "");

  // Every truncation of a real record is refused, never misread.
  const std::string& rec = docs["record"];
  // The whole record must decode first; otherwise the refusals in the loop would prove nothing
  // about truncation. The loop runs from the empty string up to one byte short of the full record.
  ASSERT_NO_THROW(S::decode(rec));
  for (size_t n = 0; n < rec.size(); ++n) EXPECT_NE(decode_error(rec.substr(0, n)), "") << n;
}

TEST(Sereal, RefusesMalformedDocuments) {
  // The length is given because the header ends in a NUL, which a plain C string would lose.
  // Offsets inside a document count from 1 at the first body byte, the one right after these six.
  const std::string h = std::string("=\xF3rl\x03\x00", 6);  // version 3, no suffix
  // In the first row the varint ff ff ff 0f claims 33554431 items with one byte left. In
  // "reference to itself", ab is an ARRAY tag with the track bit, and its one item is a REFP to
  // offset 1, the array itself. In "copy of a copy", the second COPY names offset 4, where the
  // first COPY stands. "abc" is a literal of its own because a hex escape would swallow its
  // letters.
  struct Case {
    const char* what;
    std::string doc;
    const char* error;
  } cases[] = {
      {"array count beyond the input", h + "\x2b\xff\xff\xff\x0f\x01", "larger than the rest"},
      {"hash count beyond the input", h + "\x2a\x05\x61\x61\x01", "larger than the rest"},
      {"string length beyond the input", h + "\x26\x10" + "abc", "longer than the rest"},
      {"invalid UTF-8 in STR_UTF8", h + "\x27\x02\xc3\x28", "Invalid UTF-8"},
      {"encoded surrogate in STR_UTF8", h + "\x27\x03\xed\xa0\x80", "Invalid UTF-8"},
      {"trailing bytes", h + "\x01\x02", "Trailing bytes"},
      {"old magic on version 3", std::string("=srl\x03\x00\x01", 7), "Bad Sereal header"},
      {"new magic on version 2", std::string("=\xF3rl\x02\x00\x01", 7), "Bad Sereal header"},
      {"UTF-8 encoded header", std::string("=\xC3\xB3rl\x03\x00\x01", 8), "UTF-8 encoded"},
      {"unknown version", std::string("=\xF3rl\x07\x00\x01", 7), "version"},
      {"varint beyond 64 bits", h + "\x20\xff\xff\xff\xff\xff\xff\xff\xff\xff\x7f", "64 bits"},
      {"reference to itself", h + "\xab\x01\x29\x01", "cyclic"},
      {"reference forward", h + "\x41\x29\x05\x01", "earlier item"},
      {"alias to an untracked item", h + "\x42\x01\x2e\x02", "not tracked"},
      {"copy of a copy", h + "\x43\x61\x78\x2f\x02\x2f\x04", "COPY"},
      {"hash key that is no string", h + "\x51\x01\x01", "hash key"},
      {"header suffix beyond the input", h.substr(0, 5) + "\x09\x01", "longer than the rest"},
      {"empty body", h, "end of input"},
      {"long double", h + "\x24", "not supported"},
      {"reserved tag", h + "\x36", "Unsupported tag"},
  };
  // A document that is wrongly accepted gives an empty message, in which no expected text is
  // found, so acceptance fails here too.
  for (const auto& c : cases) EXPECT_NE(decode_error(c.doc).find(c.error), std::string::npos) << c.what;

  // Padding before an item is skipped; STR_UTF8 is taken as it is when the
  // option is off.
  EXPECT_EQ(S::decode(h + std::string(100000, '\x3f') + "\x05"), Value(5));
  S::DecoderOptions lax;
  lax.validate_utf8 = false;
  // With the check off, the malformed pair c3 28 comes back byte for byte.
  EXPECT_EQ(S::Decoder(lax).decode(h + "\x27\x02\xc3\x28").as_string(), "\xc3\x28");
}

TEST(Sereal, NestedCountsDoNotReserveTheInputManyTimes) {
  // 100 nested arrays, each claiming about a million items, over a million
  // bytes of padding: the counts pass the length check at every level.
  std::string doc = std::string("=\xF3rl\x03\x00", 6);
  // The varint ff ff 3f is 1048575, one less than the padding that follows. A check of the count
  // against the remaining bytes therefore passes at each level, and the test depends on how much
  // memory is set aside after that.
  for (int i = 0; i < 99; ++i) doc += "\x2b\xff\xff\x3f";
  doc += std::string(1 << 20, '\x3f');
  // Refused (truncated), in a child whose address space is capped far below
  // the gigabytes that reserving every claimed count would take.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child reports through its exit status: 0 for a Zembra::Exception, 1 for a document that
  // was accepted, 2 for another exception such as std::bad_alloc, and 3 when the allocation hook
  // reaches its cap. It leaves by _exit so that it does not run on into the test runner's own
  // code.
  if (pid == 0) {
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer's shadow memory alone takes more address space than
    // the cap: the same limit is kept on the heap by its allocation hooks.
    static long long heap = 0;
    // The hooks are plain function pointers, so the lambdas can capture nothing; that is why the
    // counter is static.
    __sanitizer_install_malloc_and_free_hooks(
        [](const volatile void*, size_t size) {
          heap += static_cast<long long>(size);
          if (heap >= 1LL << 31) ::_exit(3);
        },
        [](const volatile void* p) {
          // Blocks allocated before the hooks went in are subtracted when freed but were not
          // added, so the counter can drop below zero and has to be signed.
          if (p && __sanitizer_get_ownership(p)) heap -= static_cast<long long>(__sanitizer_get_allocated_size(p));
        });
#else
    // Soft and hard limit are both 2 GiB. The limit is set after the fork and so leaves the test
    // runner itself unrestricted.
    const rlimit cap{size_t{1} << 31, size_t{1} << 31};
    ::setrlimit(RLIMIT_AS, &cap);
#endif
    try {
      S::decode(doc);
    } catch (const Zembra::Exception&) {
      ::_exit(0);
    } catch (...) {
      ::_exit(2);
    }
    ::_exit(1);
  }
  std::optional<int> ended = Zembra::Test::wait_child(pid, "the child of the test");
  ASSERT_TRUE(ended);
  int status = *ended;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(Sereal, SharedItemsCannotBlowUpTheOutput) {
  // One tracked 1 MiB string, then an array of 200000 aliases of it.
  std::string doc = std::string("=\xF3rl\x03\x00", 6) + "\x2b\x81\x9a\x0c";  // ARRAY 200001
  doc += "\xa6\x80\x80\x40" + std::string(1 << 20, 's');                        // tracked BINARY
  // Offset 5 is the tag of the tracked string, after the ARRAY tag and its three varint bytes. An
  // alias costs two bytes but stands for 1 MiB, so under 1.5 MiB of input would expand to about
  // 195 GiB if each one were copied.
  for (int i = 0; i < 200000; ++i) doc += "\x2e\x05";                         // ALIAS to offset 5
  EXPECT_NE(decode_error(doc).find("too large"), std::string::npos);
}

TEST(Sereal, EncoderRoundTrip) {
  // The value mixes null, boolean, negative and floating-point items with a byte string that is
  // not UTF-8. The 40-byte key and the 300-byte text are both too long for the short string tag.
  const Value v = Value::object({{"a", Value::array({Value(), true, -17, 1e10, Value("\xff", false)})},
                                 {std::string(40, 'k'), Value::object({{"x", std::string(300, 'z')}})}});
  EXPECT_EQ(S::decode(S::encode(v)), v);
  // Pins the exact bytes, which a round trip alone cannot: the six header bytes, then 5 as a
  // single tag byte.
  EXPECT_EQ(S::encode(Value(5)), std::string("=\xF3rl\x03\x00\x05", 7));
}
