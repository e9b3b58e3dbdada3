// Stable selection, staged rollouts and download statistics.
#include "handler.hpp"

#include "kivo/checks.hpp"
#include "kivo/digest.hpp"

#include <algorithm>
#include <charconv>
#include <map>
#include <vector>

namespace kivo::devregistry {

namespace {

using nlohmann::json;

// The window counts today. The store query and the chart both use this constant, so they cover the
// same days.
constexpr int analytics_days = 30;

}  // namespace

// The choice is a pure function of its inputs, so nothing is stored per installation. Raising the
// share only adds installations and drops none, while another candidate shuffles them anew. A
// share of 0 admits nobody and 10000 admits everyone.
bool in_rollout_share(std::string_view project, std::string_view candidate,
                      std::string_view installation, std::int64_t basis_points) {
    // Folding the case gives one installation the same bucket however its identifier is
    // capitalised.
    std::string id(installation);
    std::ranges::transform(id, id.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // The line breaks keep the parts apart, so "ab" then "c" does not hash like "a" then "bc".
    const auto hash = digest(std::string(project) + "\n" + std::string(candidate) + "\n" + id);
    std::uint32_t bucket = 0;
    // Eight hex digits fill 32 bits exactly, so the value cannot overflow. For example, "0001e240"
    // is 123456, which gives bucket 3456: outside a share of 2500, inside one of 5000.
    std::from_chars(hash.data(), hash.data() + 8, bucket, 16);
    return static_cast<std::int64_t>(bucket % 10000) < basis_points;
}

Answer<json> Handler::rollout_document(const std::string& project) {
    const auto current = KIVO_TRY(store_.rollout(project));
    // The key stays in the document as null when no rollout is running.
    json document{{"project", project}, {"rollout", nullptr}};
    if (current)
        document["rollout"] = json{{"baseline", current->baseline},
                                   {"candidate", current->candidate},
                                   {"basis_points", current->basis_points}};
    const auto stable = KIVO_TRY(store_.stable(project));
    document["stable"] = stable ? json(*stable) : json(nullptr);
    return document;
}

// Makes a named public release stable at once, without a staged share. The order of versions is
// not checked, so the target may also be newer than the present stable one.
Answer<Response> Handler::rollback(const Call& call) {
    const auto& project = call.project;
    KIVO_TRY(authorise(name_space_of(project)));
    const auto version = KIVO_TRY(exact_version(call.argument));
    const auto release = KIVO_TRY(store_.release(project, version));
    // A private release gets the same answer as a missing one, so the reply does not reveal that
    // it exists.
    if (!release || release->is_private)
        return refuse(404, "Unknown release " + project + "@" + version);
    // A running rollout holds the stable version it started from as its baseline; changing stable
    // now would leave the two out of step.
    if (KIVO_TRY(store_.rollout(project)))
        return refuse(409, "A rollout is running; promote or cancel it first");
    KIVO_TRY(store_.set_stable(project, version));
    return json_response(200, KIVO_TRY(history(project)));
}

// Serves both the status query and the changes. The key is checked before any option, so a caller
// without it learns nothing about the parameters.
Answer<Response> Handler::rollout(const Call& call) {
    const auto& project = call.project;
    const auto& target = call.target;
    KIVO_TRY(authorise(name_space_of(project)));
    KIVO_TRY(allow_query(target, {"action", "version", "percent"}));
    const auto action = query_value(target, "action");
    const auto version = query_value(target, "version");
    const auto percent_text = query_value(target, "percent");
    std::optional<std::int64_t> percent;
    if (percent_text) {
        std::int64_t value = -1;
        const auto [end, error] = std::from_chars(
            percent_text->data(), percent_text->data() + percent_text->size(), value);
        // Parsing stops at the first character that is no digit, so the end check is what refuses
        // "5x". The length limit refuses padded forms such as "0050".
        if (percent_text->empty() || percent_text->size() > 3 || error != std::errc() ||
            end != percent_text->data() + percent_text->size() || value < 0 || value > 100)
            return refuse(400, "Invalid rollout options");
        percent = value;
    }
    // HEAD counts as a read too, so it may only ask for the status.
    const bool is_get = request_.method != "PUT";
    const std::string name = action.value_or("");
    const bool wants_version = name == "start";
    const bool wants_percent = name == "start" || name == "set";
    const bool known = name == "status" || name == "start" || name == "set" || name == "promote" ||
                       name == "cancel";
    // Each action takes exactly its own parameters: "start" needs both, "set" only the percentage,
    // the others neither. So "promote" with percent=50 is refused rather than half obeyed. A
    // missing action became the empty name, which is unknown.
    if (!known || (name == "status") != is_get || wants_version != version.has_value() ||
        wants_percent != percent.has_value() || (version && !version_ok(*version)))
        return refuse(400, "Invalid rollout options");

    const auto current = KIVO_TRY(store_.rollout(project));
    if (name == "start") {
        const auto stable = KIVO_TRY(store_.stable(project));
        if (!stable)
            return refuse(409, "Choose a stable version before a rollout");
        if (current)
            return refuse(409, "A rollout is running already");
        const auto candidate = KIVO_TRY(store_.release(project, *version));
        if (!candidate || candidate->is_private)
            return refuse(404, "Unknown release " + project + "@" + *version);
        if (*version == *stable)
            return refuse(409, "The candidate is the stable version already");
        // The share is kept in basis points, as in_rollout_share compares it: 25 percent becomes
        // 2500.
        KIVO_TRY(store_.set_rollout(project, Rollout{*stable, *version, *percent * 100}));
    } else if (name == "set" || name == "promote" || name == "cancel") {
        if (!current)
            return refuse(409, "No rollout is running");
        if (name == "set") {
            // Baseline and candidate are carried over, so buckets stay the same and only the
            // threshold moves.
            KIVO_TRY(store_.set_rollout(
                project, Rollout{current->baseline, current->candidate, *percent * 100}));
        } else {
            // Promoting takes two writes, which must succeed together; otherwise the candidate
            // could be stable with its rollout still running. Cancelling only clears the rollout
            // and leaves stable alone.
            KIVO_TRY(store_.transaction([&]() -> Answer<void> {
                if (name == "promote")
                    KIVO_TRY(store_.set_stable(project, current->candidate));
                KIVO_TRY(store_.clear_rollout(project));
                return {};
            }));
        }
    }
    // "status" comes straight here; after a change, the document is read back from the store.
    return json_response(200, KIVO_TRY(rollout_document(project)));
}

namespace {

// The figures of the last days per day and version, summed over targets, for drawing: the
// days oldest first, and per version (in version order) one count of each kind per day.
json daily_chart(const std::vector<AnalyticsRow>& rows, std::time_t now) {
    std::vector<std::string> days;
    for (int back = analytics_days - 1; back >= 0; --back)
        days.push_back(utc_day(now - static_cast<std::time_t>(back) * 86400));
    std::map<std::string, json> series;
    for (const auto& row : rows) {
        const auto day = std::ranges::find(days, row.day);
        if (day == days.end())
            continue;
        const auto index = static_cast<std::size_t>(day - days.begin());
        // The first row of a version creates zeros for the whole window, so days without downloads
        // still have a place.
        auto [entry, added] = series.try_emplace(row.version);
        if (added)
            entry->second = json{{"version", row.version},
                                 {"bytes", std::vector<std::int64_t>(days.size(), 0)},
                                 {"verified", std::vector<std::int64_t>(days.size(), 0)}};
        entry->second["bytes"][index] =
            entry->second["bytes"][index].get<std::int64_t>() + row.bytes;
        entry->second["verified"][index] =
            entry->second["verified"][index].get<std::int64_t>() + row.verified;
    }
    std::vector<json> versions;
    for (auto& [version, entry] : series)
        versions.push_back(std::move(entry));
    // The map orders versions as text, with "1.10.0" before "1.9.0"; sorting by their numbers
    // corrects that.
    std::ranges::sort(versions, {}, [](const json& entry) {
        return version_numbers(entry["version"].get<std::string>());
    });
    return json{{"days", std::move(days)}, {"versions", std::move(versions)}};
}

}  // namespace

Answer<Response> Handler::analytics(const Call& call) {
    const auto& project = call.project;
    KIVO_TRY(authorise(name_space_of(project)));
    // The clock is read once, so the query and the chart agree even if midnight passes between
    // them.
    const auto now = std::time(nullptr);
    // Going back 29 days and counting today makes 30.
    const auto first_day = utc_day(now - (analytics_days - 1) * 86400);
    const auto counted = KIVO_TRY(store_.analytics(project, first_day));
    json rows = json::array();
    for (const auto& row : counted)
        rows.push_back(json{{"day", row.day},
                            {"version", row.version},
                            {"target", row.target},
                            {"bytes", row.bytes},
                            {"verified", row.verified}});
    return json_response(200, json{{"project", project},
                                   {"days", analytics_days},
                                   {"rows", std::move(rows)},
                                   {"chart", daily_chart(counted, now)}});
}

}  // namespace kivo::devregistry
