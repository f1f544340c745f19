#include "svcbounce/output_adapter.h"

#include <string>
#include <vector>

namespace Zembra::SvcBounce {

namespace {

constexpr const char* kIndent = "    ";

std::vector<std::string> non_empty_lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) out.push_back(line);
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

// Plain text: partial messages are continued on the same line.
class TerminalOutput : public ServiceManager::OutputObject {
 public:
  explicit TerminalOutput(std::FILE* to) : to_(to) {}
  void out(const std::string& text, int, int partial) override { emit(text, partial != 0); }
  void success(const std::string& text) override { emit(text, false); }
  void error(const std::string& text) override { emit(text, false); }
  void warn(const std::string& text) override { emit(text, false); }
  void display_message_set(const std::string& title, const std::string& text) override {
    emit(title, false);
    for (const auto& line : non_empty_lines(text)) emit(kIndent + line, false);
    emit("", false);
  }

 private:
  void emit(const std::string& text, bool partial) {
    std::string s = text;
    if (!partial && (s.empty() || s.back() != '\n')) s += '\n';
    std::fwrite(s.data(), 1, s.size(), to_);
    std::fflush(to_);
  }
  std::FILE* to_;
};

std::string html_escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// HTML: one element per message, the message type as its class.
class HtmlOutput : public ServiceManager::OutputObject {
 public:
  explicit HtmlOutput(std::FILE* to) : to_(to) {}
  void out(const std::string& text, int, int partial) override {
    write(partial ? "<span class=\"out\">" + html_escape(text) + "</span>"
                  : "<span class=\"out\">" + html_escape(text) + "</span><br />\n");
  }
  void success(const std::string& text) override { line("success", text); }
  void error(const std::string& text) override { line("error", text); }
  void warn(const std::string& text) override { line("warn", text); }
  void display_message_set(const std::string& title, const std::string& text) override {
    std::string s = "<div class=\"message-set\"><div class=\"title\">" + html_escape(title) + "</div>\n";
    for (const auto& l : non_empty_lines(text)) s += "<div class=\"line\">" + html_escape(l) + "</div>\n";
    s += "</div>\n";
    write(s);
  }

 private:
  void line(const char* type, const std::string& text) {
    write(std::string("<div class=\"") + type + "\">" + html_escape(text) + "</div>\n");
  }
  void write(const std::string& s) {
    std::fwrite(s.data(), 1, s.size(), to_);
    std::fflush(to_);
  }
  std::FILE* to_;
};

}  // namespace

std::shared_ptr<ServiceManager::OutputObject> make_terminal_output(std::FILE* to) {
  return std::make_shared<TerminalOutput>(to);
}

std::shared_ptr<ServiceManager::OutputObject> make_html_output(std::FILE* to) {
  return std::make_shared<HtmlOutput>(to);
}

}  // namespace Zembra::SvcBounce
