#include "MacAmbervaleKit/hostagent/HostAgentJSONSelection.hpp"

#include <algorithm>
#include <string>
#include <utility>

namespace velto {
namespace {

using Selection = HostAgentJSONSelection;

// Builds the selected values of a JSON text from nlohmann's SAX events, as
// its own tree builder would build them, and only parses past the rest.
class SelectionBuilder {
public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    explicit SelectionBuilder(const Selection& selection) : selection_(selection) {}

    bool null() { return value(nullptr); }
    bool boolean(bool v) { return value(v); }
    bool number_integer(number_integer_t v) { return value(v); }
    bool number_unsigned(number_unsigned_t v) { return value(v); }
    bool number_float(number_float_t v, const string_t&) { return value(v); }
    bool string(string_t& v) { return value(std::move(v)); }
    bool binary(binary_t& v) { return value(Json::binary(std::move(v))); }
    bool start_object(std::size_t) { return open(Json::object()); }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool key(string_t& name);
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

    std::optional<Json> result() {
        if (!root_.is_object()) return std::nullopt;
        return std::move(root_);
    }

private:
    // An open array or object; value is null while parsing past one that is
    // not selected.
    struct Frame {
        Json* value;
        const Selection* selection;
    };
    struct Place {
        Json* value;
        const Selection* selection;
    };

    Place place(Json&& v);
    bool value(Json v) {
        place(std::move(v));
        return true;
    }
    bool open(Json&& container) {
        if (frames_.size() >= kMaxJSONDepth) return false;
        const Place at = place(std::move(container));
        frames_.push_back({at.value, at.selection});
        return true;
    }
    bool close() {
        frames_.pop_back();
        return true;
    }

    const Selection& selection_;
    std::vector<Frame> frames_;
    Json root_;
    // Where the value after the last key goes (null: not selected), and
    // what is selected inside it.
    Place member_{nullptr, nullptr};
};

SelectionBuilder::Place SelectionBuilder::place(Json&& v) {
    if (frames_.empty()) {
        root_ = std::move(v);
        return {&root_, &selection_};
    }
    const Frame& open = frames_.back();
    if (!open.value) return {nullptr, nullptr};
    if (open.value->is_array()) {
        open.value->push_back(std::move(v));
        return {&open.value->back(), open.selection};
    }
    const Place at = std::exchange(member_, Place{nullptr, nullptr});
    if (at.value) *at.value = std::move(v);
    return at;
}

bool SelectionBuilder::key(string_t& name) {
    const Frame& open = frames_.back();
    member_ = {nullptr, nullptr};
    if (!open.value) return true;
    if (!open.selection) {
        member_ = {&(*open.value)[name], nullptr};
        return true;
    }
    const auto& members = open.selection->members;
    const auto found = std::find_if(members.begin(), members.end(),
                                    [&](const Selection::Member& member) { return member.name == name; });
    if (found != members.end()) member_ = {&(*open.value)[name], found->inside};
    return true;
}

}  // namespace

std::optional<Json> HostAgentJSONSelection::read(std::string_view payload) const {
    SelectionBuilder builder(*this);
    if (!Json::sax_parse(payload.begin(), payload.end(), &builder)) return std::nullopt;
    return builder.result();
}

}  // namespace velto
