/*
 * Reads and changes the download limit and the automatic update choice, kept together as one JSON
 * record. The same limit check serves stored and incoming values, but a bad stored value is
 * reported as damage and a bad incoming one as invalid input. A change starts from the stored
 * settings, replaces the members it names and writes the whole record back. The last two functions
 * turn the settings into plain values and fall back to a default when reading fails.
 */
#include "kivo_app/store/settings.hpp"

#include <string>

namespace kivo::app {

using nlohmann::json;

namespace {

constexpr const char* limit_member = "download_limit";
constexpr const char* auto_update_member = "auto_update";

// A limit as sent: acceptable or not, and the limit (none for null).
struct Limit {
    // False by default, so `return {}` in `limit_of` means refused, while null gives true with an
    // empty `kib`.
    bool ok = false;
    std::optional<std::uint64_t> kib;
};

// Whole KiB/s from 1 to the maximum, or null; as the page and scripts send numbers, a
// whole-valued float (2048.0) counts as whole.
Limit limit_of(const json& value) {
    if (value.is_null())
        return {true, std::nullopt};
    if (value.is_number_integer()) {
        // Negative numbers must go before the unsigned conversion below, which would turn -1 into
        // 2^64 - 1.
        if (!value.is_number_unsigned() && value.get<std::int64_t>() < 1)
            return {};
        const auto limit = value.get<std::uint64_t>();
        if (limit < 1 || limit > max_download_limit)
            return {};
        return {true, limit};
    }
    if (value.is_number_float()) {
        const double number = value.get<double>();
        // The range is tested before the cast, as converting a double that does not fit is
        // undefined. The negated form also refuses NaN, which fails every comparison. 2048.5 casts
        // to 2048, differs and is refused.
        if (!(number >= 1 && number <= static_cast<double>(max_download_limit)) ||
            number != static_cast<double>(static_cast<std::uint64_t>(number)))
            return {};
        return {true, static_cast<std::uint64_t>(number)};
    }
    return {};
}

std::string bad_limit() {
    return "The download limit must be a whole number of KiB/s from 1 to " +
           std::to_string(max_download_limit) + ", or null for no limit";
}

}  // namespace

json Settings::to_json() const {
    return {{auto_update_member, auto_update},
            {limit_member, download_limit ? json(*download_limit) : json(nullptr)}};
}

Outcome<Settings> read_settings(RecordStore& store) {
    const auto stored = KIVO_TRY(store.get(settings_kind, settings_key));
    Settings settings;
    // Nothing saved yet means the defaults. A member missing from a stored record likewise keeps
    // its default.
    if (!stored)
        return settings;
    if (!stored->is_object())
        return fail("The stored settings are damaged");
    if (const auto found = stored->find(limit_member); found != stored->end()) {
        const Limit limit = limit_of(*found);
        if (!limit.ok)
            return fail("The stored settings are damaged");
        settings.download_limit = limit.kib;
    }
    if (const auto found = stored->find(auto_update_member); found != stored->end()) {
        if (!found->is_boolean())
            return fail("The stored settings are damaged");
        settings.auto_update = found->get<bool>();
    }
    return settings;
}

Outcome<json> change_settings(RecordStore& store, const json& changes) {
    if (!changes.is_object())
        return fail("Settings must be a JSON object", FailureKind::invalid_input);
    // Starting from the stored values keeps the members that `changes` leaves out. Damaged
    // settings make the change fail as well.
    Settings settings = KIVO_TRY(read_settings(store));
    // An absent member leaves the limit alone, while an explicit null removes it.
    if (const auto found = changes.find(limit_member); found != changes.end()) {
        const Limit limit = limit_of(*found);
        if (!limit.ok)
            return fail(bad_limit(), FailureKind::invalid_input);
        settings.download_limit = limit.kib;
    }
    if (const auto found = changes.find(auto_update_member); found != changes.end()) {
        if (!found->is_boolean())
            return fail("\"auto_update\" must be true or false", FailureKind::invalid_input);
        settings.auto_update = found->get<bool>();
    }
    const json value = settings.to_json();
    // Reached only when every given member has passed, so a refused change writes nothing.
    KIVO_TRY(store.put(settings_kind, settings_key, value));
    return value;
}

bool auto_update_chosen(RecordStore& store) {
    const auto settings = read_settings(store);
    // Settings that cannot be read count as not chosen.
    return settings && settings->auto_update;
}

std::uint64_t download_limit_bytes(RecordStore& store) {
    const auto settings = read_settings(store);
    if (!settings || !settings->download_limit)
        return 0;
    // From KiB to bytes: 2048 becomes 2097152. The smallest limit gives 1024, so 0 is free to mean
    // no limit, which is also the answer when reading fails.
    return *settings->download_limit * 1024;
}

}  // namespace kivo::app
