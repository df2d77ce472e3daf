// The records that cross between a run, its tools and the page when a tool call needs the
// user's decision: the risk class, the action detail a preflight fills, the request the page
// shows and the answer it sends back.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/json/write.hpp"

namespace zz::approvals {

// The risk of an action; the order is part of the record (numbered 0 to 4).
enum class ActionClass : std::uint8_t { read_only, write, execute, network, control };

// "read_only", "write", "execute", "network", "control".
std::span<const std::string_view> json_enum_names(ActionClass);
std::string_view action_class_name(ActionClass c);
// The words the page and the call records show: "read-only", "write", "execute", "network",
// "computer control".
std::string_view risk_label(ActionClass c);

struct ScreenshotImage {
  std::string mime;      // "image/jpeg" or "image/png"
  std::string data_b64;  // standard base64 of the encoded image
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct ScreenPoint {
  std::int32_t x = 0;  // pixels of the latest screenshot
  std::int32_t y = 0;
  std::int32_t phys_x = 0;  // physical screen pixels
  std::int32_t phys_y = 0;
};

// kind "command": written by the shell tool.
struct CommandDetail {
  std::string command;
  std::optional<std::string> cwd;
  std::optional<std::uint64_t> timeout_s;
  std::optional<std::string> runs_as;
  std::optional<std::string> shell;
};

// kind "diff": written by the file-writing tools.
struct DiffDetail {
  std::string path;
  std::string diff;  // unified diff, empty when nothing changes
  bool new_file = false;
};

// kind "url": written by the web fetch tool.
struct UrlDetail {
  std::string url;
  std::optional<std::string> resolved_ip;
  bool allowlisted = false;
};

// kind "generic": the call's whole arguments (the read-only file tools).
struct GenericDetail {
  nlohmann::json args;
};

// kind "computer": written by the computer tool.
struct ComputerDetail {
  std::string action;
  nlohmann::json params;
  std::optional<ScreenshotImage> image;
  std::vector<ScreenPoint> points;
  std::optional<std::string> monitor;
  std::optional<std::string> text;
  std::vector<std::string> keys;
  std::vector<std::string> notes;
};

// What exactly would happen; written as an object whose first member `kind` names the
// alternative.
using ActionDetail =
    std::variant<CommandDetail, DiffDetail, UrlDetail, GenericDetail, ComputerDetail>;

// "command", "diff", "url", "generic" or "computer".
std::string_view action_detail_kind(const ActionDetail& d);

// What the page shows for a tool call that waits for the user. Every member is always written.
struct ApprovalRequest {
  std::string id;  // a version-4 UUID text
  std::string run_id;
  std::uint32_t step = 0;
  std::string call_id;
  std::string tool;
  ActionClass risk = ActionClass::execute;
  std::string model;
  std::string summary;
  std::string reason;
  ActionDetail detail;
  bool session_grant_allowed = false;
  bool always_allow_allowed = false;
  bool run_grant_allowed = false;
  // What a session grant given for this call is bound to (the folder, host, exact command or file
  // the grant will reach), so the page can say so beside its button; absent when none can be made.
  std::optional<std::string> grant_key;
};

// The user's answer, read from an object tagged by its member "response".
struct ApprovalResponse {
  enum class Kind : std::uint8_t {
    approve_once,
    approve_session,
    approve_run,
    approve_always,
    deny
  };
  Kind kind = Kind::approve_once;
  std::optional<std::string> feedback;  // only ever set for deny

  static ApprovalResponse approve_once() { return {Kind::approve_once, std::nullopt}; }
  static ApprovalResponse approve_session() { return {Kind::approve_session, std::nullopt}; }
  static ApprovalResponse approve_run() { return {Kind::approve_run, std::nullopt}; }
  static ApprovalResponse approve_always() { return {Kind::approve_always, std::nullopt}; }
  static ApprovalResponse deny(std::optional<std::string> feedback = std::nullopt) {
    return {Kind::deny, std::move(feedback)};
  }
  friend bool operator==(const ApprovalResponse&, const ApprovalResponse&) = default;
};

// "approve_once", "approve_session", "approve_run", "approve_always", "deny".
std::span<const std::string_view> json_enum_names(ApprovalResponse::Kind);
std::string_view response_kind_name(ApprovalResponse::Kind k);

// ---- JSON ------------------------------------------------------------------------------------
// Compact objects with the members in declaration order; every optional member of the detail
// and the request is written, as null when absent. Writing never fails.
void write_json(platform::json::Writer& w, const ScreenshotImage& image);
void write_json(platform::json::Writer& w, const ScreenPoint& point);
void write_json(platform::json::Writer& w, const ActionDetail& detail);
void write_json(platform::json::Writer& w, const ApprovalRequest& request);

// The answer of respond_approval: an object whose member "response" names one of the five
// answers (case-sensitive). Other members are ignored, except `feedback` of deny: a text or
// null, refused when given twice.
platform::json::Status read_json(platform::json::Value v, ApprovalResponse& out);
zz::Result<ApprovalResponse, platform::json::Error> parse_approval_response(
    const nlohmann::json& value);

}  // namespace zz::approvals
