#include "approvals/records.hpp"

namespace zz::approvals {

std::string_view action_class_name(ActionClass c) {
  switch (c) {
    case ActionClass::read_only:
      return "read_only";
    case ActionClass::write:
      return "write";
    case ActionClass::execute:
      return "execute";
    case ActionClass::network:
      return "network";
    case ActionClass::control:
      return "control";
  }
  return "execute";
}

std::string_view action_detail_kind(const ActionDetail& d) {
  static constexpr std::string_view kKinds[] = {"command", "diff", "url", "generic", "computer"};
  return kKinds[d.index()];
}

std::string_view response_kind_name(ApprovalResponse::Kind k) {
  switch (k) {
    case ApprovalResponse::Kind::approve_once:
      return "approve_once";
    case ApprovalResponse::Kind::approve_session:
      return "approve_session";
    case ApprovalResponse::Kind::approve_run:
      return "approve_run";
    case ApprovalResponse::Kind::approve_always:
      return "approve_always";
    case ApprovalResponse::Kind::deny:
      return "deny";
  }
  return "deny";
}

}  // namespace zz::approvals
