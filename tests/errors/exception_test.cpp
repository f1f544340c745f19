#include "errors/exception.h"

#include <gtest/gtest.h>

#include <thread>

#include <cerrno>
#include <map>
#include <string>
#include <vector>

namespace {

using Zembra::Exception;

TEST(Exception, KindsAreMembersOfTheirAncestors) {
  for (const char* kind : {"Services::StartError", "Services::RestartError", "Services::ReloadError",
                           "Services::Down", "Services::Disabled", "Services::NotConfigured",
                           "Services::NotInstalled", "Services::BinaryNotFound", "Services::NotAllowed"}) {
    Exception e = Exception::create(kind, {{"service", "exim"}});
    EXPECT_TRUE(e.isa("Zembra::Exception")) << kind;
    EXPECT_TRUE(e.isa("Zembra::Exception::Services")) << kind;
    EXPECT_TRUE(e.isa(std::string("Zembra::Exception::") + kind)) << kind;
    EXPECT_FALSE(e.isa("Zembra::Exception::IO")) << kind;
  }
  Exception io = Exception::create("IO::FileOpenError", {{"path", "/x"}, {"error", "2"}, {"mode", "<"}});
  EXPECT_TRUE(io.isa("Zembra::Exception::IO"));
  EXPECT_FALSE(io.isa("Zembra::Exception::IO::FileOpen"));  // a prefix of a name is no ancestor
  EXPECT_EQ(io.class_name(), "Zembra::Exception::IO::FileOpenError");
}

TEST(Exception, UnknownKindIsRefusedByName) {
  try {
    (void)Exception::create("No::Such::Kind");
    FAIL() << "created an unknown kind";
  } catch (const Exception& e) {
    EXPECT_EQ(e.class_name(), "Zembra::Exception");
    EXPECT_NE(e.to_string().find("No::Such::Kind"), std::string::npos);
  }
}

TEST(Exception, RenderingsWithAndWithoutIdentifier) {
  Exception e = Exception::create("IO::FileOpenError", {{"path", "/etc/x"}, {"error", std::to_string(ENOENT)}, {"mode", "<"}});
  EXPECT_EQ(e.get("path"), "/etc/x");
  EXPECT_EQ(e.error_number(), ENOENT);
  std::string no_id = e.to_string_no_id();
  EXPECT_NE(no_id.find("/etc/x"), std::string::npos);
  EXPECT_NE(no_id.find("No such file or directory"), std::string::npos);
  EXPECT_EQ(e.to_string(), no_id + " (" + e.id() + ")");
  EXPECT_EQ(e.get_string(), e.to_string());

  Exception t = Exception::create("InvalidParameter", "The value “[_1]” is not valid for [_2].", {"x y", "name"});
  EXPECT_EQ(t.to_string_no_id(), "The value “x y” is not valid for name.");
  Exception raw = Exception::create_raw("Timeout", "[_1] stays as it is");
  EXPECT_EQ(raw.to_string_no_id(), "[_1] stays as it is");
}

TEST(Exception, SuppressorRemovesStackTraceWhileAlive) {
  {
    auto guard = Exception::get_stack_trace_suppressor();
    EXPECT_TRUE(Exception::create("Services::Down", {{"service", "a"}}).longmess().empty());
  }
  EXPECT_FALSE(Exception::create("Services::Down", {{"service", "a"}}).longmess().empty());
}

// A locale handle that marks what it renders, so the two renderings differ.
class MarkingHandle : public Zembra::LocaleHandle {
 public:
  std::string makevar(const std::string& t, const std::vector<std::string>& a) override {
    return "[de] " + Zembra::interpolate_variables(t, a);
  }
  std::string makethis_base(const std::string& t, const std::vector<std::string>& a) override {
    return Zembra::interpolate_variables(t, a);
  }
};

TEST(Exception, LocaleAndEnglishRenderingsAndTheFunctionForms) {
  Zembra::LocaleString::set_locale_handle(std::make_shared<MarkingHandle>());
  Exception e = Exception::create("Services::NotConfigured", "The service “[_1]” lacks [_2].", {"exim", "a certificate"},
                                  {{"service", "exim"}, {"reason", "a certificate"}});
  EXPECT_EQ(e.to_locale_string_no_id(), "[de] The service “exim” lacks a certificate.");
  EXPECT_EQ(e.to_en_string_no_id(), "The service “exim” lacks a certificate.");
  EXPECT_EQ(e.to_en_string(), e.to_en_string_no_id() + " (" + e.id() + ")");
  EXPECT_EQ(Zembra::get_string(e), e.get_string());
  EXPECT_EQ(Zembra::get_string_no_id(e), e.get_string_no_id());
  Exception::_reset_locale();
  EXPECT_EQ(e.to_locale_string_no_id(), e.to_en_string_no_id());
}

TEST(Exception, IdentifiersAreDistinctAndSettable) {
  Exception a = Exception::create("Timeout");
  Exception b = Exception::create("Timeout");
  EXPECT_NE(a.id(), b.id());
  EXPECT_EQ(a.id().rfind("XID ", 0), 0u);
  std::string before = a.what();
  a.set_id("XID TEST01");
  EXPECT_EQ(std::string(a.what()), "The operation timed out. (XID TEST01)");
  EXPECT_NE(before, a.what());
}

TEST(Exception, NamedParametersAndAuxiliaryExceptions) {
  Exception e = Exception::create("Proc::OwnerMismatch", {{"pid", "42"}, {"expected_uid", "0"}, {"actual_uid", "1000"}});
  EXPECT_TRUE(e.isa("Zembra::Exception::Proc"));
  EXPECT_EQ(e.to_string_no_id(), "The process “42” runs as user 1000, not 0.");
  EXPECT_TRUE(e.has("pid"));
  EXPECT_FALSE(e.has("service"));
  EXPECT_EQ(e.get("service"), "");
  e.set("pid", "43");
  EXPECT_NE(std::string(e.what()).find("“43”"), std::string::npos);
  std::vector<std::string> names;
  for (auto& [k, v] : e.metadata()) names.push_back(k);
  EXPECT_EQ(names, (std::vector<std::string>{"actual_uid", "expected_uid", "pid"}));
  e.add_auxiliary_exception(Exception::create("Timeout"));
  ASSERT_EQ(e.get_auxiliary_exceptions().size(), 1u);
  EXPECT_TRUE(e.get_auxiliary_exceptions()[0].isa("Zembra::Exception::Timeout"));
  // Callers tell an exception from other errors by the base class.
  EXPECT_TRUE(Exception::create("IO::StatError", {{"path", "/x"}, {"error", "20"}}).isa("Zembra::Exception"));
}

TEST(Exception, AnEmptyTemplateIsRefused) {
  try {
    (void)Exception::create("InvalidParameter", "", {});
    FAIL();
  } catch (const Exception& e) {
    EXPECT_TRUE(e.isa("Zembra::Exception::InvalidParameter"));
  }
}

TEST(Exception, CreationKeepsErrno) {
  errno = EACCES;
  (void)Exception::create("Timeout");
  EXPECT_EQ(errno, EACCES);
}

}  // namespace

// A function with external linkage (the executables export their symbols),
// so that its frame is named.
namespace trace_fixture {
[[gnu::noinline]] std::string trace_through(const std::string& text, const std::vector<std::string>& words,
                                            const std::map<std::string, std::string>& m) {
  std::string t = Zembra::current_stack_trace(1);
  asm volatile("" ::: "memory");  // not a tail call
  return t + text + std::to_string(words.size() + m.size());
}
// Called back from inside libstdc++: a thread's function runs under the
// library's own thread routine.
[[gnu::noinline]] void trace_in_a_thread(std::string* t) {
  *t = Zembra::current_stack_trace(1);
  asm volatile("" ::: "memory");
}
std::string trace_through_the_runtime() {
  std::string t;
  std::thread(trace_in_a_thread, &t).join();
  return t;
}
}  // namespace trace_fixture

TEST(Exception, StackFramesReadAsTheCodeIsWritten) {
  std::string t = trace_fixture::trace_through("", {}, {});
  EXPECT_NE(t.find("\tat trace_fixture::trace_through(std::string const&, std::vector<std::string> const&, "
                   "std::map<std::string, std::string> const&)\n"),
            std::string::npos)
      << t;
  for (const char* raw : {"basic_string", "char_traits", "allocator", "__cxx11", "libc.so", "_start", "ld-linux"})
    EXPECT_EQ(t.find(raw), std::string::npos) << raw << " in\n" << t;
  EXPECT_NE(t.find("\tat main\n"), std::string::npos) << t;
  // Frames of the C++ runtime are left out like those of the C library.
  std::string rt = trace_fixture::trace_through_the_runtime();
  EXPECT_NE(rt.find("\tat trace_fixture::trace_in_a_thread(std::string*)\n"), std::string::npos) << rt;
  EXPECT_EQ(rt.find("execute_native_thread_routine"), std::string::npos) << rt;
  EXPECT_EQ(rt.find("libstdc++"), std::string::npos) << rt;
  // Defaults and aliases inside other templates.
  EXPECT_EQ(Zembra::readable_symbol("std::unique_ptr<std::__cxx11::basic_string<char, std::char_traits<char>, "
                                    "std::allocator<char> >, std::default_delete<std::__cxx11::basic_string<char, "
                                    "std::char_traits<char>, std::allocator<char> > > >"),
            "std::unique_ptr<std::string>");
  EXPECT_EQ(Zembra::readable_symbol("f(std::basic_string_view<char, std::char_traits<char> >, int)"),
            "f(std::string_view, int)");
}
