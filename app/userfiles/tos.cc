// Terms of service: the page, its hash and the acceptance file.
#include "app/userfiles/tos.h"

#include <fmt/format.h>

#include "app/spine/json.h"
#include "app/userfiles/prefs.h"

namespace qv::app::tos {

namespace {

// Changing any byte here (whitespace included) asks every user again.
constexpr std::string_view kTermsHtml = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Quorvane Terms of Service</title>
<style>
body { font-family: -apple-system, "Segoe UI", Roboto, Helvetica, Arial, sans-serif; font-size: 14px; line-height: 1.5; color: #1f2937; margin: 24px; }
h1 { font-size: 20px; margin-bottom: 4px; }
h2 { font-size: 15px; margin-top: 20px; }
.revised { color: #6b7280; font-size: 12px; }
.notice { font-weight: 600; background: #fef3c7; padding: 8px 12px; border-radius: 4px; }
</style>
</head>
<body>
<h1>Quorvane Terms of Service</h1>
<p class="revised">Last revised: 1 March 2025</p>
<p class="notice"><em>Please read these terms carefully. By selecting "Accept" you agree to be bound by them. If you do not agree, select "Decline &amp; Quit" and do not use the software.</em></p>

<h2>1. Scope</h2>
<p>These terms govern your use of the Quorvane desktop application, its documentation and any updates to it (together, the "Software").</p>

<h2>2. Licence</h2>
<p>Subject to these terms, you are granted a non-exclusive, non-transferable licence to install and use the Software for the analysis of gas survey data within your organisation.</p>

<h2>3. Restrictions</h2>
<p>You may not resell, sublicense or rent the Software, or remove any notice of ownership from it, except where the law expressly permits it.</p>

<h2>4. Your data</h2>
<p>Survey files, projects and results remain yours. The Software stores projects in folders that you choose on your own computer.</p>

<h2>5. Usage information</h2>
<p>The Software may send anonymous usage events (such as the start of the application or the use of a feature) to help us improve it. These events do not contain your survey data.</p>

<h2>6. Support reports</h2>
<p>When you create or submit a support report, its contents are those shown to you before sending. You decide whether to include the project database.</p>

<h2>7. Updates</h2>
<p>The Software may check for newer versions and offer them to you. Installing an update is your decision.</p>

<h2>8. Agent tool server</h2>
<p>The Software can offer a local tool server to AI agents on your own computer. It is off unless you enable it, and it accepts only local connections that present its access token.</p>

<h2>9. Scientific results</h2>
<p>Estimates of wind, leak positions and flow rates are computed from the data you provide and carry uncertainty. They are aids to professional judgement and are not a substitute for it.</p>

<h2>10. Safety</h2>
<p>Do not rely on the Software alone for decisions that affect the safety of people or property. Follow the procedures and regulations that apply to your work.</p>

<h2>11. Third-party components</h2>
<p>The Software includes open-source components, each provided under its own licence, which remains in force for that component.</p>

<h2>12. Map data</h2>
<p>Base maps are provided by third parties under their own terms and attribution requirements, which are shown in the map view.</p>

<h2>13. No warranty</h2>
<p>The Software is provided "as is", without warranty of any kind, to the extent permitted by law.</p>

<h2>14. Limitation of liability</h2>
<p>To the extent permitted by law, we are not liable for indirect or consequential loss, or for loss of data, profits or business, arising from the use of the Software.</p>

<h2>15. Termination</h2>
<p>Your licence ends if you breach these terms. On termination you must stop using the Software and remove it from your devices.</p>

<h2>16. Changes to these terms</h2>
<p>We may revise these terms. A revised version is shown to you in the application and applies once you accept it.</p>

<h2>17. Governing law</h2>
<p>These terms are governed by the law of the place of business of the Software's publisher, without regard to its conflict-of-laws rules.</p>

<h2>18. Contact</h2>
<p>Questions about these terms can be sent to <a href="mailto:support@quorvane.com">support@quorvane.com</a>.</p>

<p>Thank you for using Quorvane.</p>
</body>
</html>
)html";

}  // namespace

std::string_view terms_html() {
  return kTermsHtml;
}

std::string fnv1a_hex(std::string_view bytes) {
  uint64_t h = 14695981039346656037ULL;
  for (const char c : bytes) {
    h ^= static_cast<uint8_t>(c);
    h *= 1099511628211ULL;
  }
  return fmt::format("{:016x}", h);
}

std::string current_hash() {
  return fnv1a_hex(terms_html());
}

void Status::append_json(std::string& out) const {
  JsonObject o(out);
  o.field("accepted", accepted).field("currentHash", current_hash);
  o.close();
}

std::string record_json(const Record& r) {
  std::string hash;
  append_json_string(hash, r.accepted_hash);
  return fmt::format("{{\n  \"acceptedHash\": {},\n  \"acceptedAtMs\": {}\n}}", hash,
                     r.accepted_at_ms);
}

AppResult<Record> parse_record(std::string_view text, const std::filesystem::path& file) {
  auto parsed = [&]() -> Result<Record, std::string> {
    QV_ASSIGN_OR_RETURN(const nlohmann::json v, userfile::parse_strict(text));
    QV_TRY(userfile::require_object(v));
    Record r;
    QV_ASSIGN_OR_RETURN(const nlohmann::json* at, userfile::require_member(v, "acceptedAtMs"));
    QV_ASSIGN_OR_RETURN(r.accepted_at_ms, userfile::read_i64(*at));
    if (auto it = v.find("acceptedHash"); it != v.end()) {
      QV_ASSIGN_OR_RETURN(r.accepted_hash, userfile::read_string(*it));
    }
    return r;
  }();
  if (!parsed) {
    return Err(AppError::internal(fmt::format("parse {}: {}", file.string(), parsed.error())));
  }
  return *parsed;
}

AppResult<Status> status_for(const std::filesystem::path& data_dir, const std::string& hash) {
  const std::filesystem::path file = data_dir / kFileName;
  Status s;
  s.current_hash = hash;
  QV_ASSIGN_OR_RETURN(const std::optional<std::string> text, userfile::read_text(file));
  if (!text) return s;
  QV_ASSIGN_OR_RETURN(const Record r, parse_record(*text, file));
  s.accepted = r.accepted_hash == hash;
  return s;
}

AppResult<Status> status(const std::filesystem::path& data_dir) {
  return status_for(data_dir, current_hash());
}

AppStatus accept(const std::filesystem::path& data_dir) {
  const Record r{current_hash(), userfile::now_ms()};
  return userfile::write_text(data_dir / kFileName, record_json(r));
}

AppStatus reset(const std::filesystem::path& data_dir) {
  return userfile::remove_if_exists(data_dir / kFileName);
}

}  // namespace qv::app::tos
