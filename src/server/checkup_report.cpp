// The check-up's reports: JSON in the shape that schema/checkup.schema.json documents, an HTML page
// that needs no script, and the summary line.
#include <string>

#include "json/writer.hpp"
#include "server/checkup.hpp"
#include "server/identity.hpp"

namespace mcpdemo {

namespace {

using json::Value;

// The test for both flags has to come first: a client with legacy and modern set would otherwise
// stop at "legacy". With neither flag set the answer is "none".
std::string_view eraName(const CheckupView& c) {
  if (c.legacy && c.modern) return "both";
  if (c.legacy) return "legacy";
  if (c.modern) return "modern";
  return "none";
}

// Whatever is not Http reads as "stdio", so a further transport would need its own case here.
std::string_view transportName(Transport t) { return t == Transport::Http ? "http" : "stdio"; }

// An absent string becomes a default-constructed Value, so the caller still sets the member. A
// string that is present but empty stays a string.
Value optionalString(const std::optional<std::string>& s) { return s ? Value::string(*s) : Value(); }

// The evidence as its lines.
Value evidenceLines(std::string_view evidence) {
  // Empty evidence gives an empty array. Empty lines inside the text are kept, but a final line
  // feed adds none: "a\n\nb\n" gives "a", "" and "b".
  Value lines = Value::array();
  while (!evidence.empty()) {
    std::size_t end = evidence.find('\n');
    lines.push(Value::string(std::string(evidence.substr(0, end))));
    // The last line has no line feed, so substr above took all that was left. The loop must end
    // before remove_prefix: npos + 1 wraps to 0, which would remove nothing and read the same line
    // again without end.
    if (end == std::string_view::npos) break;
    evidence.remove_prefix(end + 1);
  }
  return lines;
}

// Builds one client's entry, with its checks in the order of the view. The counts come from the
// view's own count(), as they do for the page and the summary line, so the three agree.
Value clientJson(const CheckupView& c) {
  Value checks = Value::array();
  for (const CheckResult& r : c.checks) {
    Value check = Value::object()
                      .set("id", Value::string(std::string(r.row->name)))
                      .set("level", Value::string(r.row->must ? "MUST" : "SHOULD"))
                      .set("revision", Value::string(std::string(r.row->revision)))
                      .set("document", Value::string(std::string(r.row->document)))
                      .set("section", Value::string(std::string(r.row->section)))
                      .set("rule", Value::string(std::string(r.row->rule)))
                      .set("verdict", Value::string(std::string(verdictName(r.verdict))))
                      .set("times", Value::integer(r.times))
                      .set("broken", Value::integer(r.broken));
    // A check carries evidence only when broken or advice, and the exercise text only when it was
    // not exercised. A kept check has neither member, so a reader of the JSON must treat both as
    // optional.
    if (r.verdict == Verdict::Broken || r.verdict == Verdict::Advice) check.set("evidence", evidenceLines(r.evidence));
    if (r.verdict == Verdict::NotExercised) check.set("exercise", Value::string(std::string(r.row->exercise)));
    checks.push(std::move(check));
  }
  Value counts = Value::object()
                     .set("kept", Value::integer(static_cast<std::int64_t>(c.count(Verdict::Kept))))
                     .set("broken", Value::integer(static_cast<std::int64_t>(c.count(Verdict::Broken))))
                     .set("notExercised", Value::integer(static_cast<std::int64_t>(c.count(Verdict::NotExercised))))
                     .set("advice", Value::integer(static_cast<std::int64_t>(c.count(Verdict::Advice))));
  return Value::object()
      .set("name", optionalString(c.clientName))
      .set("version", optionalString(c.clientVersion))
      .set("era", Value::string(std::string(eraName(c))))
      .set("transport", Value::string(std::string(transportName(c.transport))))
      .set("session", c.session.empty() ? Value() : Value::string(c.session))
      .set("messages", Value::integer(static_cast<std::int64_t>(c.messages)))
      .set("counts", std::move(counts))
      .set("checks", std::move(checks));
}

// Appends to `out` in a single pass, so the ampersand of an entity just written is not escaped
// again: "a<b" becomes "a&lt;b". Single quotes pass unchanged, so the result suits element text
// and double-quoted attributes. Bytes of multi-byte UTF-8 characters match no case and are copied
// as they are.
void escape(std::string& out, std::string_view text) {
  for (char ch : text) {
    switch (ch) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      default: out += ch;
    }
  }
}

// The counts of a record in words: "12 kept, 1 broken, 9 not exercised, 0 advice".
std::string counts(const CheckupView& c) {
  return std::to_string(c.count(Verdict::Kept)) + " kept, " + std::to_string(c.count(Verdict::Broken)) + " broken, " +
         std::to_string(c.count(Verdict::NotExercised)) + " not exercised, " + std::to_string(c.count(Verdict::Advice)) +
         " advice";
}

// The class names must match those checkupHtml picks for a row from its verdict. The pre-wrap
// keeps the line feeds of the evidence, which the page prints as one block.
constexpr std::string_view kStyle =
    "body{font-family:system-ui,sans-serif;margin:2em;max-width:70em}"
    "table{border-collapse:collapse;width:100%;margin-bottom:2em}"
    "th,td{border:1px solid #ccc;padding:.3em .5em;text-align:left;vertical-align:top}"
    "pre{margin:0;white-space:pre-wrap;word-break:break-all;font-size:.85em}"
    ".kept{background:#e6f4e6}.broken{background:#fbe3e3}.advice{background:#fdf3d8}.not{color:#666}";

}  // namespace

// With no clients "clients" is still written, as an empty array.
std::string checkupJson(std::span<const CheckupView> clients) {
  Value list = Value::array();
  for (const CheckupView& c : clients) list.push(clientJson(c));
  return json::write(Value::object().set("server", serverInfo()).set("clients", std::move(list)));
}

std::string checkupHtml(std::span<const CheckupView> clients) {
  std::string out = "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Client check-up</title><style>";
  out += kStyle;
  out += "</style></head><body>\n<h1>Client check-up</h1>\n";
  if (clients.empty()) out += "<p>No client seen yet.</p>\n";
  for (const CheckupView& c : clients) {
    out += "<section class=\"client\"><h2>";
    // The string value_or returns is a temporary that lives until the call ends, long enough for
    // the view escape takes.
    escape(out, c.clientName.value_or("(unnamed client)"));
    if (c.clientVersion) {
      out += ' ';
      escape(out, *c.clientVersion);
    }
    out += "</h2>\n<p>era: ";
    out += eraName(c);
    out += ", transport: ";
    out += transportName(c.transport);
    if (!c.session.empty()) {
      out += ", session ";
      escape(out, c.session);
    }
    out += ", " + std::to_string(c.messages) + (c.messages == 1 ? " message" : " messages") + ". <strong>" +
           counts(c) + ".</strong></p>\n";
    out += "<table><tr><th>check</th><th>level</th><th>rule</th><th>from</th><th>verdict</th></tr>\n";
    for (const CheckResult& r : c.checks) {
      // "not" is the fallback, for a check that was not exercised and for any verdict added later.
      std::string_view css = r.verdict == Verdict::Kept     ? "kept"
                             : r.verdict == Verdict::Broken ? "broken"
                             : r.verdict == Verdict::Advice ? "advice"
                                                            : "not";
      out += "<tr class=\"";
      out += css;
      out += "\" id=\"";
      // The row's name, revision and document are written without escape, so they must hold no
      // markup characters. The rule, section and exercise texts may.
      out += r.row->name;
      out += "\"><td>";
      out += r.row->name;
      out += "</td><td>";
      out += r.row->must ? "MUST" : "SHOULD";
      out += "</td><td>";
      escape(out, r.row->rule);
      out += "</td><td>";
      out += r.row->revision;
      out += ' ';
      out += r.row->document;
      out += ", ";
      escape(out, r.row->section);
      out += "</td><td>";
      out += verdictName(r.verdict);
      if (r.verdict == Verdict::Broken || r.verdict == Verdict::Advice) {
        // The figures are the broken times out of all times: broken 2 and times 5 print " (2 of
        // 5)", for advice as well.
        out += " (" + std::to_string(r.broken) + " of " + std::to_string(r.times) + ")<pre>";
        escape(out, r.evidence);
        out += "</pre>";
      } else if (r.verdict == Verdict::NotExercised) {
        out += ": ";
        escape(out, r.row->exercise);
      }
      out += "</td></tr>\n";
    }
    out += "</table></section>\n";
  }
  out += "</body></html>\n";
  return out;
}

// The text has no line feed at its end.
std::string checkupSummary(const CheckupView& c) { return "check-up: " + counts(c); }

}  // namespace mcpdemo
