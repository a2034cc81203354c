// Configuration text -> Config: any bytes must give a validated Config or a ConfigError,
// never a crash, a hang or undefined behaviour; and a Config that comes back obeys the
// validation rules.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/config.h"
#include "secrets/options.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = tollwick::Config::from_yaml(text);
  if (!config) {
    // Rendering the error must work for every failure.
    const std::string shown = config.error().display() + config.error().debug();
    if (shown.empty()) std::abort();
    return 0;
  }
  const float t = config->routing.confidence_threshold;
  if (config->server.bind.empty() || config->llm.endpoint.empty() || !(t >= 0.0f && t <= 1.0f) ||
      config->image_pipeline.max_dimension == 0 || config->image_pipeline.jpeg_quality < 1 ||
      config->image_pipeline.jpeg_quality > 100 ||
      !tollwick::secrets::parse_mode(config->secrets.mode)) {
    std::abort();
  }
  return 0;
}
