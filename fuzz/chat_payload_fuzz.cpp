// Feeds arbitrary bytes to every reader of chat payloads: the ChatMessage
// reader, the direct-message interpretation and the gossip interpretation.
// Besides not crashing, checks properties that must hold for any input:
// shown text is valid UTF-8, and a room message read from a direct message
// survives being written out again and read back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/src/utf8.hpp"
#include "chat/src/protocol.hpp"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orvi::chat;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    (void)parse_chat_message(bytes);

    const DirectPayload direct = interpret_direct_payload(bytes, "12D3..KooWx");
    if (const auto* room = std::get_if<DirectRoomMessage>(&direct)) {
        check(base::is_valid_utf8(room->room) && base::is_valid_utf8(room->name) &&
              base::is_valid_utf8(room->text));
        const RoomMessage out{room->room, "12D3KooWx", room->name, room->text};
        const DirectPayload again = interpret_direct_payload(write_room_message(out), "other");
        const auto* back = std::get_if<DirectRoomMessage>(&again);
        check(back != nullptr && back->room == room->room && back->text == room->text);
        check(back->name == (room->name.empty() ? "other" : room->name));
    } else {
        check(base::is_valid_utf8(std::get<DirectText>(direct).text));
    }

    const std::string topic = room_topic("fuzz");
    for (const std::optional<std::string_view> source :
         {std::optional<std::string_view>(), std::optional<std::string_view>("12D3KooWx")}) {
        if (auto chat = interpret_gossip_payload(bytes, source, topic)) {
            check(!chat->text.empty());
            check(base::is_valid_utf8(chat->name) && base::is_valid_utf8(chat->room));
        }
    }
    return 0;
}
