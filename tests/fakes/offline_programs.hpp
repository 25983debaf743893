// The settings that keep the real agent programs offline against our scripted model server on
// loopback: no update checks, telemetry, plugins or extra model requests. Shared by the tests
// that run the programs through the libraries and through the service.
#pragma once

#include <string>
#include <string_view>

namespace yw::fakes {

// Codex's `config.toml` for a model server on 127.0.0.1:`port`.
inline std::string codex_config(int port) {
  return "model = \"gpt-fake\"\n"
         "model_provider = \"fake\"\n"
         "check_for_update_on_startup = false\n"
         "[model_providers.fake]\n"
         "name = \"fake\"\n"
         "base_url = \"http://127.0.0.1:" +
         std::to_string(port) +
         "/v1\"\n"
         "wire_api = \"responses\"\n"
         "env_key = \"OPENAI_API_KEY\"\n"
         "stream_max_retries = 2\n"
         "request_max_retries = 2\n"
         "[analytics]\n"
         "enabled = false\n"
         "[features]\n"
         "plugins = false\n"
         "remote_plugin = false\n"
         "plugin_sharing = false\n"
         "apps = false\n"
         "in_app_updates = false\n"
         "daemon_auto_start = false\n"
         "daemon_updates = false\n"
         "tool_suggest = false\n"
         "skill_mcp_dependency_install = false\n"
         "api_key_model_discovery = false\n"
         "image_generation = false\n"
         "unbounded_connection_retries = false\n";
}

// Qwen Code's `~/.qwen/settings.json`.
inline constexpr std::string_view kQwenSettings = R"({
  "security": {"auth": {"selectedType": "openai"}, "folderTrust": {"enabled": false}},
  "tools": {"approvalMode": "default"},
  "model": {"skipLoopDetection": true, "skipNextSpeakerCheck": true, "disableLoopDetection": true},
  "privacy": {"usageStatisticsEnabled": false},
  "telemetry": {"enabled": false},
  "general": {"disableAutoUpdate": true, "enableAutoUpdate": false, "disableUpdateNag": true,
              "enableFollowupSuggestions": false},
  "memory": {"enableManagedAutoMemory": false, "enableManagedAutoDream": false}
})";

// Gemini CLI's `~/.gemini/settings.json`.
inline constexpr std::string_view kGeminiSettings = R"({
  "security": {"auth": {"selectedType": "gemini-api-key"}, "folderTrust": {"enabled": false}},
  "model": {"name": "gemini-2.5-flash", "disableLoopDetection": true},
  "privacy": {"usageStatisticsEnabled": false},
  "telemetry": {"enabled": false},
  "general": {"enableAutoUpdate": false, "enableAutoUpdateNotification": false}
})";

}  // namespace yw::fakes
