// Feeds arbitrary bytes, as a browser's WebSocket text frame, to the JSON
// reader and the action reader the web server uses, then to the name
// handling a lookup or registration applies. Besides not crashing, checks
// that an accepted action carries what its kind needs.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/src/json.hpp"
#include "orvi-core/src/names.hpp"
#include "orvi-node/src/web/ws_action_parse.hpp"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto value = base::parse_json_members(text);
    if (!value) return 0;
    auto action = orvi::web::read_ws_action(*value);
    if (!action) return 0;
    using Kind = orvi::web::WsAction::Kind;
    switch (action->kind) {
        case Kind::dm:
        case Kind::join_room:
            break;
        case Kind::chat:
            check(value->contains("text"));
            break;
        case Kind::msg:
        case Kind::lookup:
        case Kind::register_: {
            const std::string lower = orvi::core::lowercase(action->name);
            (void)orvi::core::NameRecord::is_valid_name(lower);
            break;
        }
        case Kind::history:
            check(!action->conversation.empty());
            check(!action->before || *action->before >= 1);
            check(action->limit >= 1 && action->limit <= orvi::web::kHistoryMaxLimit);
            break;
        case Kind::conversations:
            check(action->limit >= 1 && action->limit <= orvi::web::kConversationsMaxLimit);
            break;
        case Kind::refused:
            check(!action->error.empty() && !action->action.empty());
            break;
    }
    return 0;
}
