// The built-in configuration of the core. A launch request must carry exactly
// this document, with only the local model bridge ("options"), the tool
// servers ("mcp") and the plug-ins ("plugin") filled in.
//
// "provider"."tolva"."npm" names the model-provider adapter that the core
// loads; the desktop application writes the same name into every request. The
// two "options" values are placeholders: validation puts the request's own
// values in their place before comparing, so their text does not matter.
#pragma once

#include <string_view>

namespace pnl::request {

inline constexpr std::string_view kProviderTemplate = R"json({
  "model": "tolva/tolva-128k",
  "small_model": "tolva/tolva-128k",
  "enabled_providers": ["tolva"],
  "permission": {
    "*": "ask", "read": "ask", "glob": "ask", "grep": "ask", "list": "ask", "edit": "ask",
    "bash": "ask", "skill": "ask", "question": "allow", "todowrite": "allow", "todoread": "allow",
    "task": "ask", "external_directory": "deny", "doom_loop": "deny", "webfetch": "ask",
    "websearch": "ask"
  },
  "plugin": [],
  "mcp": {},
  "lsp": true,
  "formatter": true,
  "autoupdate": false,
  "share": "disabled",
  "subagent_depth": 1,
  "compaction": {"auto": true, "prune": true},
  "agent": {
    "title": {"disable": false},
    "summary": {"disable": false},
    "general": {"disable": false},
    "explore": {"disable": false},
    "build": {"steps": 12}
  },
  "provider": {
    "tolva": {
      "name": "Tolva AI",
      "npm": "@ai-sdk/openai-compatible",
      "env": [],
      "options": {
        "baseURL": "http://127.0.0.1:1024/v1",
        "apiKey": "0000000000000000000000000000000000000000000000000000000000000000"
      },
      "models": {
        "tolva-128k": {
          "name": "Tolva AI",
          "tool_call": true,
          "attachment": true,
          "limit": {"context": 32768, "output": 4096}
        }
      }
    }
  }
})json";

}  // namespace pnl::request
