/*
 * Parses JSON text through nlohmann's SAX interface into an ordered DOM, appending object members
 * in input order so that a repeated key becomes a second member. MemberKeepingBuilder takes the
 * parser's events: values go into the container on top of its stack, and a key waits until its
 * value arrives. Opening a container first places it in its parent and then pushes it, with
 * nesting capped. parse_json_members turns a failed parse into an Error with the builder's message
 * or a generic one.
 */
#include "base/src/json.hpp"

#include <string>
#include <vector>

namespace base {
namespace {

constexpr std::size_t kMaxDepth = 128;

// SAX handler that builds an ordered_json DOM and appends object members
// without looking for an earlier member of the same name.
class MemberKeepingBuilder {
public:
    using number_integer_t = OrderedJson::number_integer_t;
    using number_unsigned_t = OrderedJson::number_unsigned_t;
    using number_float_t = OrderedJson::number_float_t;
    using string_t = OrderedJson::string_t;
    using binary_t = OrderedJson::binary_t;

    bool null() { return add(OrderedJson(nullptr)); }
    bool boolean(bool v) { return add(OrderedJson(v)); }
    bool number_integer(number_integer_t v) { return add(OrderedJson(v)); }
    bool number_unsigned(number_unsigned_t v) { return add(OrderedJson(v)); }
    bool number_float(number_float_t v, const string_t&) { return add(OrderedJson(v)); }
    bool string(string_t& v) { return add(OrderedJson(std::move(v))); }
    bool binary(binary_t&) { return false; }

    bool start_object(std::size_t) { return open(OrderedJson::object()); }
    // keys_ holds one slot per open container; the key waits there until place() moves it into the
    // member that follows.
    bool key(string_t& k) {
        keys_.back() = std::move(k);
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(OrderedJson::array()); }
    bool end_array() { return close(); }

    bool parse_error(std::size_t position, const std::string&,
                     const nlohmann::detail::exception& ex) {
        error_ = ex.what();
        (void)position;
        return false;
    }

    OrderedJson take() { return std::move(root_); }
    const std::string& error() const { return error_; }

private:
    // Places v in the current container and returns where it now lives.
    OrderedJson* place(OrderedJson v) {
        if (stack_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        OrderedJson& top = *stack_.back();
        if (top.is_array()) {
            auto& arr = top.get_ref<OrderedJson::array_t&>();
            arr.push_back(std::move(v));
            return &arr.back();
        }
        auto& obj = top.get_ref<OrderedJson::object_t&>();
        // emplace_back on the member vector does no lookup, which is what lets a duplicate name
        // stand beside the earlier one.
        obj.emplace_back(std::move(keys_.back()), std::move(v));
        return &obj.back().second;
    }
    bool add(OrderedJson v) {
        place(std::move(v));
        return true;
    }
    // Stack pointers stay valid because later push_backs only grow the top container's own vector,
    // and none of that container's children are still open.
    bool open(OrderedJson container) {
        if (stack_.size() >= kMaxDepth) {
            error_ = "recursion limit exceeded";
            return false;
        }
        stack_.push_back(place(std::move(container)));
        keys_.emplace_back();
        return true;
    }
    bool close() {
        stack_.pop_back();
        keys_.pop_back();
        return true;
    }

    OrderedJson root_;
    std::vector<OrderedJson*> stack_;
    std::vector<std::string> keys_;
    std::string error_;
};

}  // namespace

Result<OrderedJson> parse_json_members(std::string_view text) {
    MemberKeepingBuilder builder;
    // The final true makes the parse strict, so anything but whitespace after the value fails.
    bool ok = OrderedJson::sax_parse(text.begin(), text.end(), &builder,
                                     nlohmann::detail::input_format_t::json, true);
    if (!ok) {
        std::string msg = builder.error().empty() ? "invalid JSON" : builder.error();
        return Error(std::move(msg));
    }
    return builder.take();
}

}  // namespace base
