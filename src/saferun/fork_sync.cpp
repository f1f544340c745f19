/*
 * Forks a child to run the code, reads one encoded record from a pipe and then reaps the child,
 * all within _run, which every way of starting a run goes through. The child turns a failure into
 * a record and rethrows it after writing, so the parent gets the details through the pipe and the
 * failure through the exit status. The parent keeps to an order: close its write end, run the
 * callback, read to the end, then wait. What could not be read or decoded is kept as text in
 * _retrieve_err, and the result fields then stay at their defaults.
 */
#include "saferun/fork_sync.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "data/sereal.h"
#include "errors/carp.h"
#include "errors/exception.h"
#include "errors/exit_request.h"
#include "fileutils/read_fast.h"
#include "saferun/child_status.h"
#include "saferun/fd_io.h"
#include "saferun/in_flight.h"
#include "saferun/fork_async.h"
#include "saferun/spawn.h"

namespace Zembra {

namespace {

constexpr const char* kPipeFailure = "The system failed to create a pipe for a child’s result: [_1]";
constexpr const char* kChildCloseFailure = "The child failed to close its end of the pipe: [_1]";
constexpr const char* kChildWriteFailure = "The child failed to write its result: [_1]";

using Value = Data::Value;

}  // namespace

// Rethrows the error so that the handlers can sort it by type; the pointer must therefore hold an
// exception.
Value ForkSync::_build_serializable_exception_data(const std::exception_ptr& error) {
  Value record = Value::object();
  record["_return"] = Value::array();
  record["_metadata"] = Value();
  try {
    std::rethrow_exception(error);
  } catch (const Exception& e) {
    Value data = Value::object();
    data["class"] = e.class_name();
    data["string"] = e.get_string();
    data["longmess"] = e.longmess();
    Value meta = Value::object();
    for (const auto& [name, value] : e.metadata()) meta[name] = value;
    data["metadata"] = std::move(meta);
    // The number travels apart from the metadata because the parent hands it to set_error_number.
    // It is left out when "error" is empty or "0", or when the number comes out as 0.
    if (!e.get("error").empty() && e.get("error") != "0") {
      if (int err = e.error_number()) data["metadata_errno"] = err;
    }
    record["_exception"] = e.get_string();
    record["_full_exception_text"] = e.to_string();
    record["_structured_exception"] = std::move(data);
  } catch (const Value& v) {
    if (v.is_object() || v.is_array()) {
      record["_exception"] = v;
      record["_full_exception_text"] = Value();
      record["_structured_exception"] = v;
    } else {
      // A thrown scalar has no structure to keep, so it goes as text.
      record["_exception"] = v.to_text();
      record["_full_exception_text"] = v.to_text();
      record["_structured_exception"] = Value();
    }
  } catch (...) {
    std::string text = ForkAsync::_error_text(error);
    record["_exception"] = text;
    record["_full_exception_text"] = text;
    record["_structured_exception"] = Value();
  }
  return record;
}

ForkSync::ForkSync(Code code) { _run(nullptr, code, quiet); }

ForkSync ForkSync::new_with_parent_callback(std::function<void()> parent, Code code) {
  // An empty parent function becomes a null pointer, which _run takes as no callback.
  ForkSync f;
  f._run(parent ? &parent : nullptr, code, quiet);
  return f;
}

ForkSync ForkSync::new_quiet(Code code) {
  ForkSync f;
  f._run(nullptr, code, true);
  return f;
}

void ForkSync::_run(const std::function<void()>* parent, Code& code, bool be_quiet) {
  // Were SIGCHLD ignored, the kernel would reap the child itself and its status would be lost to
  // wait_child.
  SafeRun::Spawn::SignalGuard chld(SIGCHLD, SIG_DFL);
  int p[2];
  // Close-on-exec keeps a program started by the code from inheriting the write end, which would
  // hold back the end of file that the parent reads to.
  if (::pipe2(p, O_CLOEXEC) != 0) {
    int err = errno;
    throw Exception::create("IO::FcntlError", kPipeFailure, {errno_text(err)},
                            {{"error", std::to_string(err)}});
  }
  int read_end = p[0], write_end = p[1];

  auto child = [&code, read_end, write_end] {
    Sereal::Encoder encoder;
    if (::close(read_end) != 0)
      throw Exception::create("IO::FcntlError", kChildCloseFailure, {errno_text(errno)},
                              {{"error", std::to_string(errno)}});
    Value record;
    std::exception_ptr failure;
    try {
      Value::Array values = code();
      record = Value::object();
      record["_return"] = Value(std::move(values));
    } catch (const ExitRequest&) {
      // A requested exit leaves without writing a record; its status alone tells the parent how it
      // went.
      throw;
    } catch (...) {
      failure = std::current_exception();
      record = _build_serializable_exception_data(failure);
    }
    std::string bytes = encoder.encode(record);
    try {
      SafeRun::FdIo::write_all(write_end, bytes);
    } catch (const Exception& e) {
      // This error takes the place of a failure caught above, since the rethrow below is then not
      // reached.
      throw Exception::create("IO::WriteError", kChildWriteFailure, {e.get("error")},
                              {{"error", e.get("error")}, {"length", e.get("length")}});
    }
    if (::close(write_end) != 0)
      throw Exception::create("IO::FcntlError", kChildCloseFailure, {errno_text(errno)},
                              {{"error", std::to_string(errno)}});
    // Rethrown only once the record is written: ForkAsync then reports the error and picks the
    // exit status, on which do_in_child relies.
    if (failure) std::rethrow_exception(failure);
  };

  // In flight from its start until it is reaped: a command ended meanwhile
  // ends it too.
  SafeRun::InFlight::Entry in_flight;
  {
    // The ending signals stay blocked until in_flight holds the pid; one handled between the fork
    // and that point would find no child to end. The child inherits the mask, so it restores it
    // before the code runs.
    SafeRun::InFlight::StartGuard starting;
    auto in_child = [&starting, &child] {
      starting.release_in_child();
      child();
    };
    // A failed fork leaves no child to use the pipe, so both ends are closed here.
    try {
      _pid = be_quiet ? ForkAsync::do_in_child_quiet(in_child) : ForkAsync::do_in_child(in_child);
    } catch (...) {
      ::close(read_end);
      ::close(write_end);
      throw;
    }
    in_flight.reset(_pid, false);
  }
  // Must come before the read: while the parent itself holds a write end, the pipe never reports
  // end of file.
  if (::close(write_end) != 0) Carp::warn("The system failed to close a pipe: " + errno_text(errno));
  // Nothing is read until the callback returns, so a child whose record is larger than the pipe
  // holds waits in its write until then.
  if (parent) {
    try {
      (*parent)();
    } catch (const ExitRequest&) {
      throw;
    } catch (...) {
      Carp::warn("The parent’s code failed: " + ForkAsync::_error_text(std::current_exception()));
    }
  }

  std::string bytes;
  try {
    // Reading comes before the wait, because a child blocked in its write would never end.
    LoadFile::ReadFast::read_all_fast(read_end, bytes);
  } catch (const std::exception& e) {
    _retrieve_err = e.what();
  }
  if (::close(read_end) != 0) Carp::warn("The system failed to close a pipe: " + errno_text(errno));
  Value record;
  if (_retrieve_err.empty()) {
    try {
      record = Sereal::decode(bytes);
      if (!record.is_object()) throw std::runtime_error("The child’s result is not a map.");
    } catch (const std::exception& e) {
      _retrieve_err = e.what();
      record = Value();
    }
  }

  // -1 stands for a status that could not be had; being non-zero, it counts as an error in
  // had_error and do_in_child.
  _CHILD_ERROR = SafeRun::FdIo::wait_child(_pid, std::nullopt).value_or(-1);
  in_flight.reset();

  if (!_retrieve_err.empty()) return;
  if (auto* r = record.find("_return"); r && r->is_array()) _return = r->as_array();
  if (auto* e = record.find("_exception")) _exception = *e;
  if (auto* t = record.find("_full_exception_text")) _full_exception_text = *t;
  if (auto* s = record.find("_structured_exception")) {
    _structured_exception = *s;
    // Only a map that names a class is rebuilt as a typed exception.
    if (s->is_object() && s->find("class") && s->find("class")->truthy()) {
      std::map<std::string, std::string> meta;
      // Only scalar metadata is carried over; nested values can still be read in
      // _structured_exception.
      if (auto* m = s->find("metadata"); m && m->is_object())
        for (const auto& [k, v] : m->as_object())
          if (v.is_scalar()) meta[k] = v.to_text();
      UntrustedException ue(s->get_text("class"), s->get_text("string"), s->get_text("longmess"),
                            std::move(meta));
      if (auto* en = s->find("metadata_errno"); en && en->is_integer())
        ue.set_error_number(static_cast<int>(en->as_int()));
      _untrusted = std::move(ue);
    }
  }
}

int ForkSync::had_error() const {
  // Each source counts alone: a child may exit 0 and still leave a record that cannot be decoded.
  if (_CHILD_ERROR.value_or(0) != 0) return 1;
  if (!_exception.is_null()) return 1;
  if (!_retrieve_err.empty()) return 1;
  return 0;
}

std::optional<ForkSync::Value::Array> ForkSync::do_in_child(Code code) {
  ForkSync f(std::move(code));
  // Set before the checks, so that the caller can look up the status after an unset result too.
  SafeRun::set_last_child_status(f.CHILD_ERROR().value_or(0));
  if (!f._retrieve_err.empty() || f.CHILD_ERROR().value_or(0) != 0) return std::nullopt;
  return f._return;
}

std::optional<ForkSync::Value> ForkSync::do_in_child_scalar(std::function<Value()> code) {
  auto values = do_in_child([&code] { return Value::Array{code()}; });
  if (!values || values->empty()) return std::nullopt;
  return values->back();
}

}  // namespace Zembra
