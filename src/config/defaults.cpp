// The key defaults that both default regimes share (an absent section and an absent key).
#include "config/config.h"

namespace tollwick {

std::string default_bind() { return "127.0.0.1:8080"; }

// A hosted OpenAI-compatible service: requests go to this base + "/v1/chat/completions".
std::string default_upstream_url() { return "https://api.openai.com"; }

std::string default_model() { return "qwen2-vl-7b-instruct-q4_k_m"; }

std::string default_llm_endpoint() { return "http://localhost:8081/v1/chat/completions"; }

std::string default_ocr_engine() { return "tesseract"; }

std::vector<std::string> default_allowed_extensions() {
  return {".png", ".jpg", ".jpeg", ".gif", ".webp", ".bmp"};
}

std::vector<std::string> default_ignored_directories() {
  return {"assets", "icons", "images", "img", "static", "public"};
}

std::vector<std::string> default_allowed_commands() {
  return {"ls", "find", "grep", "wc", "cat", "head", "tail", "git", "dotnet", "cargo", "npm"};
}

std::string default_cache_dir() { return ".cache/tollwick"; }

std::string default_log_level() { return "info"; }

std::string default_log_format() { return "pretty"; }

std::string default_secrets_mode() { return "off"; }
std::string default_anthropic_url() { return "https://api.anthropic.com"; }
std::string default_gemini_url() { return "https://generativelanguage.googleapis.com"; }
std::string default_local_reply() { return "fixed"; }

}  // namespace tollwick
