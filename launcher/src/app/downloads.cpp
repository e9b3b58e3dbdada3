/*
 * Keeps queues of installs under way: joining a queue adds an entry and returns a ticket, and the
 * ticket's stage changes and its destruction update that entry and send the new listing to the
 * ticket's event sink. A queue's state sits in a shared Inner with its own mutex, and listings are
 * built under that mutex but sent after it is released. Cancelling only sets an entry's flag; the
 * entry leaves when its ticket is destroyed. A process-wide set of queues lets a termination
 * cancel the installs and wait, for a limited time, until they have left.
 */
#include "kivo_app/app/downloads.hpp"

#include "kivo_app/app/termination.hpp"

#include <algorithm>
#include <condition_variable>
#include <list>
#include <mutex>
#include <set>
#include <vector>

namespace kivo::app {

using nlohmann::json;

namespace {

enum class Stage { starting, waiting, running };

struct Entry {
    std::uint64_t id;
    std::string project;
    std::string version;
    std::string title;
    Stage stage = Stage::starting;
    // Shared so that the install keeps its flag even while the queue drops the entry.
    std::shared_ptr<Cancellation> cancellation = std::make_shared<Cancellation>();
};

// How long a termination signal waits for cancelled installs to unwind.
constexpr std::chrono::seconds unwind_limit{10};

}  // namespace

// Owned jointly by the Downloads object, its tickets and the process-wide set, so a ticket can
// still remove its entry after the Downloads that made it is gone.
struct Downloads::Inner {
    mutable std::mutex mutex;
    std::condition_variable emptied;
    std::list<Entry> entries;
    // Entries taken out whose last event is still being sent: a termination waits for it.
    std::size_t leaving = 0;
    // Taken under the mutex and not reused, so a ticket finds its own entry even when two installs
    // share project and version.
    std::uint64_t next_id = 1;

    // The caller must hold the mutex. The pointer lasts until that entry is erased, since a list
    // does not move its elements when others come or go.
    Entry* find(std::uint64_t id) {
        const auto found = std::ranges::find(entries, id, &Entry::id);
        return found == entries.end() ? nullptr : &*found;
    }

    // The caller must hold the mutex. Entries still starting are left out; with "Tetra" running, a
    // waiting entry gets the message "Waiting for Tetra to finish", while the running one gets
    // null.
    json list_locked() const {
        // The first install of this launcher that has the library is what the others wait for.
        const auto holder = std::ranges::find(entries, Stage::running, &Entry::stage);
        json out = json::array();
        for (const Entry& entry : entries) {
            if (entry.stage == Stage::starting)
                continue;
            json message = nullptr;
            if (entry.stage == Stage::waiting)
                message = holder == entries.end() ? std::string(waiting_for_other)
                                                  : "Waiting for " + holder->title + " to finish";
            out.push_back({{"message", message},
                           {"project", entry.project},
                           {"state", entry.stage == Stage::running ? "installing" : "waiting"},
                           {"title", entry.title},
                           {"version", entry.version}});
        }
        return out;
    }
};

namespace {

std::mutex queues_mutex;

// Allocated once and not destroyed, so a termination that arrives while other statics are being
// torn down can still walk it.
std::set<std::shared_ptr<Downloads::Inner>>& queues() {
    static auto* all = new std::set<std::shared_ptr<Downloads::Inner>>;
    return *all;
}

}  // namespace

Downloads::Downloads() : inner_(std::make_shared<Inner>()) {
    // A local static is initialised once, so the hook is registered by the first Downloads alone,
    // however many are made.
    static const bool hooked = (on_termination(cancel_running_downloads), true);
    (void)hooked;
    std::lock_guard lock(queues_mutex);
    queues().insert(inner_);
}

Downloads::Ticket Downloads::join(std::string project, std::string version, EventSink& events,
                                  std::string title) const {
    std::lock_guard lock(inner_->mutex);
    const std::uint64_t id = inner_->next_id++;
    // The project is copied, not moved, because it also serves as the title when none is given.
    Entry entry{id, project, std::move(version), title.empty() ? project : std::move(title)};
    inner_->entries.push_back(std::move(entry));
    return Ticket(inner_, id, events);
}

// Without a version, all entries of the project match. False means that nothing matched; true
// means that flags were set, not that the installs have ended.
bool Downloads::cancel(std::string_view project, std::optional<std::string_view> version) const {
    std::lock_guard lock(inner_->mutex);
    bool any = false;
    for (Entry& entry : inner_->entries)
        if (entry.project == project && (!version || entry.version == *version)) {
            entry.cancellation->cancel();
            any = true;
        }
    return any;
}

json Downloads::list() const {
    std::lock_guard lock(inner_->mutex);
    return inner_->list_locked();
}

Downloads::Ticket::Ticket(std::shared_ptr<Inner> queue, std::uint64_t id, EventSink& events)
    : queue_(std::move(queue)), id_(id), events_(&events) {}

// Moving empties the other ticket's queue_, which tells its destructor that it has no entry to
// remove.
Downloads::Ticket::Ticket(Ticket&& other) noexcept
    : queue_(std::move(other.queue_)), id_(other.id_), events_(other.events_) {}

Downloads::Ticket::~Ticket() {
    if (!queue_)
        return;
    json now;
    bool shown = false;
    {
        // Erasing the entry and raising leaving happen under one lock, so a termination cannot see
        // an empty queue while the last event is still unsent.
        std::lock_guard lock(queue_->mutex);
        const auto found = std::ranges::find(queue_->entries, id_, &Entry::id);
        if (found != queue_->entries.end()) {
            shown = found->stage != Stage::starting;
            queue_->entries.erase(found);
        }
        now = queue_->list_locked();
        ++queue_->leaving;
    }
    // An entry that never got past starting was in no listing, so its removal changes nothing to
    // show.
    if (shown)
        events_->emit(install_queue_event, now);
    {
        std::lock_guard lock(queue_->mutex);
        --queue_->leaving;
    }
    queue_->emptied.notify_all();
}

// The reference is valid after the lock is released because the entry stays until this ticket is
// destroyed; it must not be used after that, nor asked of a moved-from ticket.
const Cancellation& Downloads::Ticket::cancellation() const {
    std::lock_guard lock(queue_->mutex);
    return *queue_->find(id_)->cancellation;
}

namespace {

// The change and the listing are made under one lock, so the listing sent includes the change. An
// id no longer in the queue sends nothing.
template <typename Change>
void change(Downloads::Inner& queue, std::uint64_t id, EventSink& events, Change&& apply) {
    json now;
    {
        std::lock_guard lock(queue.mutex);
        Entry* entry = queue.find(id);
        if (entry == nullptr)
            return;
        apply(*entry);
        now = queue.list_locked();
    }
    events.emit(install_queue_event, now);
}

}  // namespace

void Downloads::Ticket::set_title(std::string title) {
    change(*queue_, id_, *events_, [&](Entry& entry) { entry.title = std::move(title); });
}

void Downloads::Ticket::waiting() {
    change(*queue_, id_, *events_, [](Entry& entry) { entry.stage = Stage::waiting; });
}

void Downloads::Ticket::running() {
    change(*queue_, id_, *events_, [](Entry& entry) { entry.stage = Stage::running; });
}

void cancel_running_downloads() {
    std::vector<std::shared_ptr<Downloads::Inner>> all;
    {
        // The pointers are copied so that queues_mutex is not held during the waits below.
        std::lock_guard lock(queues_mutex);
        all.assign(queues().begin(), queues().end());
    }
    for (const auto& queue : all) {
        std::lock_guard lock(queue->mutex);
        for (Entry& entry : queue->entries)
            entry.cancellation->cancel();
    }
    // One deadline covers all queues, which were all cancelled beforehand so that they unwind side
    // by side: if the first takes 7 of the 10 seconds, the second has 3 left.
    const auto deadline = std::chrono::steady_clock::now() + unwind_limit;
    for (const auto& queue : all) {
        std::unique_lock lock(queue->mutex);
        queue->emptied.wait_until(lock, deadline,
                                  [&] { return queue->entries.empty() && queue->leaving == 0; });
    }
}

}  // namespace kivo::app
