#include "errors/locale_string.h"

#include <unistd.h>

#include <cerrno>

#include "base/value.h"
#include "errors/exception.h"

namespace Zembra {

namespace {

std::shared_ptr<LocaleHandle> g_handle;
bool g_json_frozen = false;

std::string render(const std::string& t, const std::vector<std::string>& args, bool base) {
  int saved = errno;
  std::string out;
  if (auto h = g_handle) {
    out = base ? h->makethis_base(t, args) : h->makevar(t, args);
  } else {
    out = interpolate_variables(t, args);
  }
  errno = saved;
  return out;
}

std::string describe(const Data::Value& v) {
  if (v.is_string()) return v.as_string();
  if (v.is_array()) return "a list of " + std::to_string(v.as_array().size()) + " elements";
  if (v.is_object()) return "a map";
  return v.to_text();
}

}  // namespace

LocaleString::LocaleString(std::string template_text, std::vector<std::string> args)
    : template_(std::move(template_text)), args_(std::move(args)) {
  if (template_.empty()) {
    throw Exception::create("InvalidParameter", "A phrase needs a non-empty template.", {}, {{"value", ""}});
  }
}

std::string LocaleString::to_string() const { return render(template_, args_, false); }

std::string LocaleString::to_en_string() const { return render(template_, args_, true); }

LocaleString LocaleString::clone_with_args(std::vector<std::string> args) const {
  return LocaleString(template_, std::move(args));
}

std::vector<std::string> LocaleString::to_list() const {
  std::vector<std::string> out;
  out.reserve(args_.size() + 1);
  out.push_back(template_);
  out.insert(out.end(), args_.begin(), args_.end());
  return out;
}

void LocaleString::set_locale_handle(std::shared_ptr<LocaleHandle> handle) { g_handle = std::move(handle); }

std::shared_ptr<LocaleHandle> LocaleString::get_handle() { return g_handle; }

std::vector<std::string> LocaleString::frozen_record() const {
  std::vector<std::string> out{std::string(kClassName), template_};
  out.insert(out.end(), args_.begin(), args_.end());
  return out;
}

Data::Value LocaleString::TO_JSON() const {
  if (!g_json_frozen) return Data::Value(to_string());
  Data::Value::Array a;
  for (auto& s : frozen_record()) a.emplace_back(s);
  return Data::Value(std::move(a));
}

LocaleString::_JSON_MODE::_JSON_MODE() : pid_(::getpid()) { g_json_frozen = true; }

LocaleString::_JSON_MODE::~_JSON_MODE() {
  if (::getpid() == pid_) g_json_frozen = false;
}

std::unique_ptr<LocaleString::_JSON_MODE> LocaleString::set_json_to_freeze() {
  return std::make_unique<_JSON_MODE>();
}

bool LocaleString::json_frozen() { return g_json_frozen; }

LocaleString LocaleString::thaw(const std::vector<std::string>& record) {
  if (record.size() < 2 || record[1].empty()) {
    std::string v;
    for (auto& s : record) v += (v.empty() ? "" : ", ") + s;
    throw Exception::create("InvalidParameter", "A frozen phrase must be a list of a class, a template and its arguments, not: [_1]",
                            {v}, {{"value", v}});
  }
  return LocaleString(record[1], std::vector<std::string>(record.begin() + 2, record.end()));
}

LocaleString LocaleString::thaw(const Data::Value& record) {
  std::vector<std::string> items;
  bool ok = record.is_array();
  if (ok) {
    for (const Data::Value& v : record.as_array()) {
      if (!v.is_scalar()) {
        ok = false;
        break;
      }
      items.push_back(v.to_text());
    }
  }
  if (!ok) {
    std::string v = describe(record);
    throw Exception::create("InvalidParameter", "A frozen phrase must be a list of a class, a template and its arguments, not: [_1]",
                            {v}, {{"value", v}});
  }
  return thaw(items);
}

int LocaleString::is_frozen(const std::vector<std::string>& value) {
  return value.size() >= 2 && value[0] == kClassName ? 1 : 0;
}

int LocaleString::is_frozen(const Data::Value& value) {
  if (!value.is_array()) return 0;
  const auto& a = value.as_array();
  return a.size() >= 2 && a[0].is_string() && a[0].as_string() == kClassName ? 1 : 0;
}

std::string interpolate_variables(const std::string& t, const std::vector<std::string>& args) {
  std::string out;
  out.reserve(t.size() + 16);
  for (size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    if (c == '~' && i + 1 < t.size() && (t[i + 1] == '[' || t[i + 1] == ']' || t[i + 1] == '~')) {
      out += t[++i];
      continue;
    }
    if (c == '[' && i + 2 < t.size() && t[i + 1] == '_') {
      size_t j = i + 2;
      size_t n = 0;
      bool digits = false;
      while (j < t.size() && t[j] >= '0' && t[j] <= '9' && j - i < 12) {
        n = n * 10 + size_t(t[j] - '0');
        ++j;
        digits = true;
      }
      if (digits && j < t.size() && t[j] == ']') {
        if (n >= 1 && n <= args.size()) out += args[n - 1];
        i = j;
        continue;
      }
    }
    out += c;
  }
  return out;
}

}  // namespace Zembra
