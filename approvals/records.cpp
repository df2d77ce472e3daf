/*
 * Turns the approval records into compact JSON and reads the user's answer back. A request writes
 * its detail as an object that opens with `kind`; std::visit then picks the member writer for the
 * alternative held. An answer is first split by its tag, and deny alone has a member of its own to
 * read. The name tables at the top are bound by position to the enums and the variant in the
 * header, so the two sides must be changed together.
 */
#include "approvals/records.hpp"

#include <array>
#include <type_traits>

namespace zz::approvals {

namespace pjson = platform::json;

namespace {

// Position is the enumerator's number: read_only is 0 and control is 4. A name put in the wrong
// place still compiles and mislabels the risk.
constexpr std::array<std::string_view, 5> kActionClassNames = {"read_only", "write", "execute",
                                                               "network", "control"};
// read_json casts a position in this table straight to a Kind, so "deny" has to stay at 4.
constexpr std::array<std::string_view, 5> kResponseNames = {
    "approve_once", "approve_session", "approve_run", "approve_always", "deny"};
// Indexed by the variant's index(): a UrlDetail is alternative 2 and gives "url".
constexpr std::array<std::string_view, 5> kDetailKinds = {"command", "diff", "url", "generic",
                                                          "computer"};

// The overloads add members to an object the caller has opened and will close; they neither begin
// nor end one.
void write_detail_fields(pjson::Writer& w, const CommandDetail& d) {
  w.field("command", d.command)
      .field("cwd", d.cwd)
      .field("timeout_s", d.timeout_s)
      .field("runs_as", d.runs_as)
      .field("shell", d.shell);
}

void write_detail_fields(pjson::Writer& w, const DiffDetail& d) {
  w.field("path", d.path).field("diff", d.diff).field("new_file", d.new_file);
}

void write_detail_fields(pjson::Writer& w, const UrlDetail& d) {
  w.field("url", d.url).field("resolved_ip", d.resolved_ip).field("allowlisted", d.allowlisted);
}

void write_detail_fields(pjson::Writer& w, const GenericDetail& d) { w.field("args", d.args); }

void write_detail_fields(pjson::Writer& w, const ComputerDetail& d) {
  w.field("action", d.action)
      .field("params", d.params)
      .field("image", d.image)
      .field("points", d.points)
      .field("monitor", d.monitor)
      .field("text", d.text)
      .field("keys", d.keys)
      .field("notes", d.notes);
}

// The members of deny after its tag.
struct DenyFields {
  std::optional<std::string> feedback;
};

// The record is built on the first call and shared by later ones; the language makes that first
// construction run once even with several threads.
const pjson::Record<DenyFields>& deny_record() {
  static const pjson::Record<DenyFields> record("struct variant ApprovalResponse::deny",
                                               {pjson::optional<&DenyFields::feedback>("feedback")});
  return record;
}

}  // namespace

// The argument serves to pick the overload; its value is not read.
std::span<const std::string_view> json_enum_names(ActionClass) { return kActionClassNames; }

std::string_view action_class_name(ActionClass c) { return pjson::enum_name(c); }

std::string_view risk_label(ActionClass c) {
  switch (c) {
    case ActionClass::read_only:
      return "read-only";
    case ActionClass::write:
      return "write";
    case ActionClass::execute:
      return "execute";
    case ActionClass::network:
      return "network";
    case ActionClass::control:
      return "computer control";
  }
  // Reached only by a number outside the enumerators. With no default above, the compiler can warn
  // when a new class has no label.
  return "execute";
}

std::string_view action_detail_kind(const ActionDetail& d) { return kDetailKinds[d.index()]; }

std::span<const std::string_view> json_enum_names(ApprovalResponse::Kind) { return kResponseNames; }

std::string_view response_kind_name(ApprovalResponse::Kind k) { return pjson::enum_name(k); }

void write_json(pjson::Writer& w, const ScreenshotImage& image) {
  w.begin_object()
      .field("mime", image.mime)
      .field("data_b64", image.data_b64)
      .field("width", image.width)
      .field("height", image.height)
      .end_object();
}

void write_json(pjson::Writer& w, const ScreenPoint& point) {
  w.begin_object()
      .field("x", point.x)
      .field("y", point.y)
      .field("phys_x", point.phys_x)
      .field("phys_y", point.phys_y)
      .end_object();
}

void write_json(pjson::Writer& w, const ActionDetail& detail) {
  w.begin_object().field("kind", action_detail_kind(detail));
  // Runs after `kind` is written and before the object closes, which is what puts the tag first.
  std::visit([&](const auto& d) { write_detail_fields(w, d); }, detail);
  w.end_object();
}

void write_json(pjson::Writer& w, const ApprovalRequest& r) {
  w.begin_object()
      .field("id", r.id)
      .field("run_id", r.run_id)
      .field("step", r.step)
      .field("call_id", r.call_id)
      .field("tool", r.tool)
      .field("risk", r.risk)
      .field("model", r.model)
      .field("summary", r.summary)
      .field("reason", r.reason)
      .field("detail", r.detail)
      .field("session_grant_allowed", r.session_grant_allowed)
      .field("always_allow_allowed", r.always_allow_allowed)
      .field("run_grant_allowed", r.run_grant_allowed)
      .field("grant_key", r.grant_key)
      .end_object();
}

// On an error `out` keeps what it held, since it is assigned only once the whole answer has been
// read.
pjson::Status read_json(pjson::Value v, ApprovalResponse& out) {
  if (!v.is_object()) return zz::err(v.invalid_type("internally tagged enum ApprovalResponse"));
  auto tagged =
      pjson::read_tagged(v, "response", kResponseNames, "internally tagged enum ApprovalResponse");
  if (!tagged) return zz::err(std::move(tagged).error());
  const auto kind = static_cast<ApprovalResponse::Kind>(tagged->variant);
  if (kind != ApprovalResponse::Kind::deny) {
    // Feedback sent along with an approval is dropped here, which keeps the rule that only deny
    // carries it.
    out = ApprovalResponse{kind, std::nullopt};
    return {};
  }
  DenyFields fields;
  if (auto s = deny_record().read(*tagged, fields); !s) return s;
  out = ApprovalResponse::deny(std::move(fields.feedback));
  return {};
}

zz::Result<ApprovalResponse, pjson::Error> parse_approval_response(const nlohmann::json& value) {
  return pjson::read_value<ApprovalResponse>(value);
}

}  // namespace zz::approvals
