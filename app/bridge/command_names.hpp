// The names of the application's commands, written once: the manifest grants them, the registry
// admits them and the shell's command tables register a body under each.
#pragma once

#include <array>
#include <string_view>

namespace zz::app::bridge {

namespace command {
inline constexpr std::string_view kAppInfo = "app_info";
inline constexpr std::string_view kComputerInfo = "computer_info";
inline constexpr std::string_view kCreateSession = "create_session";
inline constexpr std::string_view kDailyCosts = "daily_costs";
inline constexpr std::string_view kDeleteApiKey = "delete_api_key";
inline constexpr std::string_view kDeleteSession = "delete_session";
inline constexpr std::string_view kEmergencyStop = "emergency_stop";
inline constexpr std::string_view kGetSettings = "get_settings";
inline constexpr std::string_view kKeyStatus = "key_status";
inline constexpr std::string_view kListModels = "list_models";
inline constexpr std::string_view kListSessions = "list_sessions";
inline constexpr std::string_view kLoadSession = "load_session";
inline constexpr std::string_view kOpenrouterKeyInfo = "openrouter_key_info";
inline constexpr std::string_view kPauseRun = "pause_run";
inline constexpr std::string_view kRefreshOpenrouterModels = "refresh_openrouter_models";
inline constexpr std::string_view kRespondApproval = "respond_approval";
inline constexpr std::string_view kResumeAfterEstop = "resume_after_estop";
inline constexpr std::string_view kResumeRun = "resume_run";
inline constexpr std::string_view kSaveSettings = "save_settings";
inline constexpr std::string_view kSendMessage = "send_message";
inline constexpr std::string_view kSetApiKey = "set_api_key";
inline constexpr std::string_view kStopRun = "stop_run";
inline constexpr std::string_view kTestConnection = "test_connection";
inline constexpr std::string_view kUnlockVault = "unlock_vault";
inline constexpr std::string_view kUsageSummary = "usage_summary";
inline constexpr std::string_view kVaultStatus = "vault_status";
// The key file's state and its setting aside, for the Settings page.
inline constexpr std::string_view kKeyFileInfo = "key_file_info";
inline constexpr std::string_view kSetKeyFileAside = "set_key_file_aside";
// A page loaded while runs go finds them again with these two.
inline constexpr std::string_view kAttachRun = "attach_run";
inline constexpr std::string_view kLiveRuns = "live_runs";
}  // namespace command

// The 26 application commands, in the order of the permission table.
inline constexpr std::array<std::string_view, 26> kCommandNames = {
    command::kAppInfo,           command::kComputerInfo,     command::kCreateSession,
    command::kDailyCosts,        command::kDeleteApiKey,     command::kDeleteSession,
    command::kEmergencyStop,     command::kGetSettings,      command::kKeyStatus,
    command::kListModels,        command::kListSessions,     command::kLoadSession,
    command::kOpenrouterKeyInfo, command::kPauseRun,         command::kRefreshOpenrouterModels,
    command::kRespondApproval,   command::kResumeAfterEstop, command::kResumeRun,
    command::kSaveSettings,      command::kSendMessage,      command::kSetApiKey,
    command::kStopRun,           command::kTestConnection,   command::kUnlockVault,
    command::kUsageSummary,      command::kVaultStatus};

// The commands with which a page loaded while runs go finds them again (the main window only).
inline constexpr std::array<std::string_view, 2> kLiveRunCommandNames = {command::kAttachRun,
                                                                         command::kLiveRuns};
// The commands of a damaged key file (the main window only).
inline constexpr std::array<std::string_view, 2> kKeyFileCommandNames = {command::kKeyFileInfo,
                                                                         command::kSetKeyFileAside};

}  // namespace zz::app::bridge
