// Out-of-line parts of the application handle's reply types.
#include "app/spine/handle.h"

#include <nlohmann/json.hpp>

namespace qv::app {

std::string json_string(std::string_view text) {
  return nlohmann::json(std::string(text))
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void CommandReply::reject_text(std::string_view text) {
  send(false, json_string(text));
}

}  // namespace qv::app
