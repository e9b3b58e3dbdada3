/*
 * Downloads release archives from a fake registry on loopback into a cache under a temporary HOME,
 * and checks the bytes, the cache and the recorded requests. A test first serves or scripts
 * answers, and may plant cache entries or replace the free-space figure, before it calls the
 * download. The expected course is the signing policy, then the pieces the cache lacks, then the
 * verified archive, then one receipt if something was fetched. Handlers run beside the test
 * thread, so the registry's shared state is behind a mutex or atomic.
 */
#include "../support/folders.hpp"
#include "kivo/cache.hpp"
#include "kivo/digest.hpp"
#include "kivo/download.hpp"
#include "kivo/http.hpp"
#include "kivo/part.hpp"
#include "kivo/unpack.hpp"

#include "../support/app_archive.hpp"
#include "../support/free_space.hpp"
#include "../support/http_server.hpp"
#include "../support/small_file_system.hpp"
#include "../support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/mount.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using kivo::Error;
using kivo::Release;
using kivo::test::ScopedEnv;
using kivo::test::SmallFileSystem;
using kivo::test::TempDir;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// FaultyRegistry's routes and the "/1.0.0" filters spell the project and version out again, so a
// change here has to be made there too.
constexpr std::string_view project = "copperleaf/drift-lane";
constexpr std::string_view version = "1.0.0";
constexpr std::string_view target = "macos-aarch64";

// Fills with values that repeat after 251 bytes, since 7 and 251 share no factor. Two different
// seeds differ at every position: with seed 3 the bytes start 3, 10, 17, and with seed 9 they
// start 9, 16, 23. That gives other content of the same length, which a size check cannot tell
// apart.
std::string pattern(std::size_t size, char seed) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>(seed + i * 7 % 251);
    return bytes;
}

// Digest and size are taken from `archive`, so the release is consistent and a test can spoil one
// field at a time. With `parts`, the pieces joined in array order have to give the same bytes.
Release release_of(std::string_view archive, std::optional<json> parts = std::nullopt) {
    Release release;
    release.schema = 1;
    release.project = project;
    release.version = version;
    release.digest = kivo::digest(archive);
    release.size = archive.size();
    release.parts = std::move(parts);
    return release;
}

// Names a piece without carrying it: the bytes have to be served by the registry or planted in the
// cache.
json data_part(std::string_view bytes) {
    return {{"digest", kivo::digest(bytes)}, {"size", bytes.size()}};
}

// Carries the piece's bytes inside the release itself, so it costs no request.
json inline_part(std::string_view bytes) {
    json values = json::array();
    // Where char is signed, a byte such as 0x83 would be written as -125; the cast makes it 131.
    for (const char c : bytes)
        values.push_back(static_cast<unsigned char>(c));
    return {{"inline", values}};
}

// A registry on loopback that serves one project's signing policy, artifact and parts, and
// its receipts, with faults a test scripts per artifact or part, and records every request.
class FaultyRegistry {
  public:
    // One scripted reply. The route sets the content type, so a script chooses just the status and
    // the body.
    struct Answer {
        int status = 200;
        std::string body;
    };
    // One request as the server received it. A query value or header that was not sent is recorded
    // as an empty string, which is how tests check that no target or credentials went out.
    struct Seen {
        std::string method;
        std::string path;
        std::string target;  // the "target" query value
        std::string part;    // the "part" query value
        std::string transfer;
        std::string authorization;
        // Taken on arrival from a steady clock, so differences between two requests measure the
        // client's pause and do not jump with the system time.
        Clock::time_point at;
    };

    // The routes are patterns, hence the escaped dots in the version, and they are in place before
    // the server starts. A request for a path outside these three is not recorded.
    FaultyRegistry() {
        // `record` and `next` each take the mutex and give it back before they return. std::mutex
        // is not recursive, so neither may be called while it is held.
        auto record = [this](const httplib::Request& request) {
            std::lock_guard lock(mutex_);
            seen_.push_back({request.method, request.path, request.get_param_value("target"),
                             request.get_param_value("part"),
                             request.get_header_value("X-Kivo-Transfer"),
                             request.get_header_value("Authorization"), Clock::now()});
        };
        loopback_.server.Get(
            R"(/v2/copperleaf/drift-lane/signing)",
            [this, record](const httplib::Request& request, httplib::Response& response) {
                record(request);
                response.set_content(R"({"delegation":null,"legacy":true})", "application/json");
            });
        loopback_.server.Get(
            R"(/v1/copperleaf/drift-lane/artifact/1\.0\.0)",
            [this, record](const httplib::Request& request, httplib::Response& response) {
                record(request);
                // A request for the whole archive has no "part" value, and the empty name it
                // yields is the key that serve() uses with `whole`.
                const Answer answer = next(request.get_param_value("part"));
                response.status = answer.status;
                response.set_content(answer.body, "application/octet-stream");
            });
        loopback_.server.Post(
            R"(/v2/copperleaf/drift-lane/receipt)",
            [this, record](const httplib::Request& request, httplib::Response& response) {
                record(request);
                // A stall in short steps, so that a test ends it by setting the delay to 0.
                const auto stalled = std::chrono::steady_clock::now();
                while (std::chrono::steady_clock::now() - stalled <
                       std::chrono::milliseconds(receipt_delay_ms.load()))
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                response.status = receipt_status;
                response.set_content(R"({"verified":true})", "application/json");
            });
        loopback_.start();
    }

    [[nodiscard]] std::string base() const { return loopback_.base(); }

    /// Serves `bytes` under their digest (as a part) or, with `whole`, as the archive.
    void serve(std::string_view bytes, bool whole = false) {
        std::lock_guard lock(mutex_);
        // The bytes are copied, so the caller's view need not outlive the call. Serving another
        // whole archive replaces the one before.
        blobs_[whole ? std::string() : kivo::digest(bytes)] = bytes;
    }
    /// Answers the archive (empty `part`) or a part with `answers` first, then as served.
    void script(const std::string& part, std::vector<Answer> answers) {
        std::lock_guard lock(mutex_);
        // Replaces what is left of an earlier script for this name, so unused answers do not leak
        // into a test's next case.
        script_[part] = std::deque<Answer>(answers.begin(), answers.end());
    }

    // Empty filters match everything. The result is a copy made under the lock, so a test can go
    // on reading it while the server records more requests.
    [[nodiscard]] std::vector<Seen> seen(std::string_view method = {},
                                         std::string_view path_end = {}) const {
        std::lock_guard lock(mutex_);
        std::vector<Seen> matching;
        for (const auto& request : seen_)
            if ((method.empty() || request.method == method) && request.path.ends_with(path_end))
                matching.push_back(request);
        return matching;
    }
    [[nodiscard]] std::size_t fetches() const { return seen("GET", "/1.0.0").size(); }
    [[nodiscard]] std::size_t receipts() const { return seen("POST").size(); }
    [[nodiscard]] std::size_t policies() const { return seen("GET", "/signing").size(); }

    // Atomic because a test sets these while a handler may be reading them, in the stall loop for
    // one.
    std::atomic<int> receipt_status = 200;
    std::atomic<int> receipt_delay_ms = 0;

  private:
    // Takes scripted answers in order, then falls back to the served bytes, and to a 404 if there
    // are none. After a script of two 503s with the archive served, the third request gets a 200.
    Answer next(const std::string& part) {
        std::lock_guard lock(mutex_);
        auto& queue = script_[part];
        if (!queue.empty()) {
            Answer answer = std::move(queue.front());
            queue.pop_front();
            return answer;
        }
        const auto blob = blobs_.find(part);
        return blob == blobs_.end() ? Answer{404, "{}"} : Answer{200, blob->second};
    }

    // Guards the three containers below. It is mutable because seen() is const and still has to
    // lock.
    mutable std::mutex mutex_;
    std::vector<Seen> seen_;
    std::map<std::string, std::string> blobs_;
    std::map<std::string, std::deque<Answer>> script_;
    // Last, so that it stops before the state its handlers use goes away.
    kivo::test::LoopbackServer loopback_;
};

// Gives each test its own HOME, registry and agent, so cache entries and recorded requests do not
// carry over. `home` has to stay above `home_env`, whose initializer reads its path.
class Download : public ::testing::Test {
  protected:
    TempDir home;
    ScopedEnv home_env{"HOME", home.path().c_str()};
    FaultyRegistry registry;
    kivo::http::Agent agent;
    std::string archive = pattern(40'000, 3);

    // Leaving out `with_target` sends the usual target; passing std::nullopt sends none, which is
    // a case of its own.
    kivo::Result<std::vector<std::uint8_t>>
    download(const Release& release, std::optional<std::string_view> with_target = target,
             std::optional<std::string_view> token = std::nullopt) {
        return kivo::download_native_with_token(agent, kivo::test::home_folders(), registry.base(),
                                                release, with_target, token);
    }
    // Worked out again at each call, so it follows HOME when a test points that at a small file
    // system.
    static fs::path archives() {
        return *kivo::cache::root(kivo::test::home_folders()) / "archives";
    }
    // Writes straight into the cache without any check, so `name` need not be the digest of
    // `bytes`. The damage tests depend on that.
    static void put_in_cache(std::string_view name, std::string_view bytes) {
        fs::create_directories(archives());
        std::ofstream(archives() / name, std::ios::binary) << bytes;
    }
    // A missing file reads as an empty string, so a comparison with the expected bytes fails with
    // a message.
    static std::string cached(std::string_view name) {
        std::ifstream in(archives() / name, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    static void expect_bytes(const kivo::Result<std::vector<std::uint8_t>>& result,
                             std::string_view bytes) {
        // An ASSERT in a helper returns from the helper alone, so it keeps the next line from
        // using a missing value but does not end the test.
        ASSERT_TRUE(result.has_value()) << result.error().display();
        EXPECT_EQ(std::string(result->begin(), result->end()), bytes);
    }
    static void expect_error(const kivo::Result<std::vector<std::uint8_t>>& result,
                             std::string_view message) {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().display(), message);
    }
};

TEST_F(Download, FetchesTheWholeArchiveCachesItAndSendsOneReceiptWithTheTransferId) {
    registry.serve(archive, true);
    expect_bytes(download(release_of(archive), target, "secret-token"), archive);

    EXPECT_EQ(cached(release_of(archive).digest), archive);
    const auto requests = registry.seen();
    // Stops here on another count, because the lines below index the three requests in order:
    // policy, archive, receipt.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_TRUE(requests[0].path.ends_with("/signing"));
    EXPECT_EQ(requests[0].authorization, "") << "the policy is read without credentials";
    EXPECT_EQ(requests[1].path, "/v1/copperleaf/drift-lane/artifact/1.0.0");
    EXPECT_EQ(requests[1].target, target);
    EXPECT_EQ(requests[1].authorization, "Bearer secret-token");
    EXPECT_EQ(requests[2].path, "/v2/copperleaf/drift-lane/receipt");
    // The id is made by the client and sent as a header on the fetch; finding it again on the
    // receipt shows that the two belong together.
    const std::string id = requests[1].transfer;
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(requests[2].transfer, id);

    // Another call is another transfer.
    fs::remove(archives() / release_of(archive).digest);
    // With the cached copy removed, this call has to fetch, which gives a second id to compare
    // with the first.
    expect_bytes(download(release_of(archive), std::nullopt), archive);
    const auto second = registry.seen("GET", "/1.0.0");
    ASSERT_EQ(second.size(), 2u);
    EXPECT_NE(second[1].transfer, id);
    EXPECT_EQ(second[1].target, "") << "no target, no query";
    EXPECT_EQ(second[1].authorization, "");
}

TEST_F(Download, ACachedArchiveIsServedWithoutFetchOrReceiptButThePolicyIsStillRead) {
    put_in_cache(release_of(archive).digest, archive);
    expect_bytes(download(release_of(archive)), archive);
    EXPECT_EQ(registry.policies(), 1u);
    EXPECT_EQ(registry.fetches(), 0u);
    EXPECT_EQ(registry.receipts(), 0u);

    // Without a registry to ask, the cached archive is not enough.
    const auto offline = kivo::download_native(agent, kivo::test::home_folders(),
                                               "http://127.0.0.1:1", release_of(archive), target);
    // The archive is still cached and intact, so the failure comes from the policy that could not
    // be read.
    ASSERT_FALSE(offline.has_value());
    EXPECT_TRUE(offline.error().is<Error::Http>()) << offline.error().display();
}

TEST_F(Download, DamagedCacheEntriesAreFetchedAgainAndReplaced) {
    const std::string name = release_of(archive).digest;
    const std::string elsewhere = (home / "good-copy").string();
    // The good copy lies outside the archive folder, so the link planted below leads to the right
    // bytes and has to be refused for being a link.
    std::ofstream(elsewhere, std::ios::binary) << archive;
    struct Damage {
        const char* what;
        std::function<void()> make;
    };
    // The shorter file has 39,999 bytes and can be told by its size. The last one has all 40,000
    // and can be told by its digest alone.
    const std::vector<Damage> damages = {
        {"a directory", [&] { fs::create_directories(archives() / name / "inside"); }},
        {"a symbolic link to the right bytes",
         [&] {
             fs::create_directories(archives());
             fs::create_symlink(elsewhere, archives() / name);
         }},
        {"a shorter file", [&] { put_in_cache(name, archive.substr(1)); }},
        {"a file of the right length and other bytes",
         [&] { put_in_cache(name, pattern(40'000, 9)); }},
    };
    registry.serve(archive, true);
    std::size_t fetches = 0;
    for (const auto& damage : damages) {
        SCOPED_TRACE(damage.what);
        fs::remove_all(archives());
        damage.make();
        expect_bytes(download(release_of(archive)), archive);
        // One more fetch for each kind of damage: none is served from the cache, and none takes a
        // second attempt.
        EXPECT_EQ(registry.fetches(), ++fetches);
        // symlink_status looks at the entry itself. Following the link would find the regular file
        // behind it and pass even if the link had been left in place.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(archives() / name)));
        EXPECT_EQ(cached(name), archive);
    }
    EXPECT_EQ(registry.receipts(), damages.size());
}

TEST_F(Download, MalformedReleasesAreRefusedBeforeAnyRequest) {
    const std::string piece = pattern(100, 1);
    struct Case {
        const char* what;
        std::function<void(Release&)> change;
        std::string_view message;
    };
    // The size cases go one byte over: the cached-style part of 40,000 bytes plus an inline "x"
    // makes 40,001, and so does the single inline part, against an archive of 40,000.
    const std::vector<Case> cases = {
        {"an uppercase digest",
         [](Release& r) {
             for (char& c : r.digest)
                 c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         },
         "Invalid release artifact size or digest"},
        {"a short digest", [](Release& r) { r.digest.pop_back(); },
         "Invalid release artifact size or digest"},
        {"a size of 64 MiB + 1", [](Release& r) { r.size = kivo::max_archive_size + 1; },
         "Invalid release artifact size or digest"},
        {"parts longer than the archive",
         [&](Release& r) {
             r.parts = json::array({data_part(archive), inline_part("x")});
         },
         "Invalid incremental manifest size"},
        {"inline bytes longer than the archive",
         [&](Release& r) { r.parts = json::array({inline_part(archive + "x")}); },
         "Invalid incremental manifest size"},
        {"a part with an uppercase digest",
         [&](Release& r) {
             // Sixty-four capitals have the right length and are hex digits, so the case of the
             // letters is what is wrong.
             json part = data_part(piece);
             part["digest"] = std::string(64, 'A');
             r.parts = json::array({part});
         },
         "Invalid release artifact size or digest"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.what);
        Release release = release_of(archive);
        test.change(release);
        const auto result = download(release);
        expect_error(result, test.message);
        EXPECT_TRUE(result.error().is<Error::Invalid>());
    }
    // Not even the signing policy is asked for when the release is malformed.
    EXPECT_TRUE(registry.seen().empty());
}

TEST_F(Download, ACacheThatCannotBeCreatedIsAnIoErrorAndNothingIsFetched) {
    fs::create_directories(archives().parent_path());
    // A plain file where the folder belongs makes creating it fail even for root, whom missing
    // permissions would not stop.
    std::ofstream(archives()) << "in the way";
    registry.serve(archive, true);
    const auto result = download(release_of(archive));
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().is<Error::Io>()) << result.error().display();
    // The archive was served, so a fetch would have worked. The policy is left out of the count,
    // so this test does not settle whether it was read first.
    EXPECT_EQ(registry.fetches(), 0u);
    EXPECT_EQ(registry.receipts(), 0u);
}

TEST_F(Download, AnArchiveOfExactly64MiBIsAccepted) {
    const std::string largest(kivo::max_archive_size, 'k');
    // Planted in the cache and not served: if the size limit or the check turned this copy down,
    // the fetch would end in a 404.
    put_in_cache(kivo::digest(largest), largest);
    expect_bytes(download(release_of(largest)), largest);
}

TEST_F(Download, ServerErrorsAreTriedAgainAfter250AndThen500Milliseconds) {
    registry.serve(archive, true);
    // Two failures are scripted, and the third request falls through to the served archive.
    registry.script("", {{503, "busy"}, {503, "busy"}});
    expect_bytes(download(release_of(archive)), archive);

    const auto fetches = registry.seen("GET", "/1.0.0");
    ASSERT_EQ(fetches.size(), 3u);
    // Lower bounds only, since a busy machine may add to the pause but cannot shorten it.
    EXPECT_GE(fetches[1].at - fetches[0].at, std::chrono::milliseconds(250));
    EXPECT_GE(fetches[2].at - fetches[1].at, std::chrono::milliseconds(500));
    // The attempts share one transfer id and end in one receipt: a retry is part of the same
    // transfer.
    EXPECT_EQ(fetches[0].transfer, fetches[2].transfer);
    EXPECT_EQ(registry.receipts(), 1u);
}

TEST_F(Download, OtherFailuresAreNotTriedAgainAndSendNoReceipt) {
    const auto release = release_of(archive);
    struct Case {
        const char* what;
        FaultyRegistry::Answer answer;
        std::string message;
    };
    // The body limit is one byte above the archive's size. 40,002 bytes break that limit of
    // 40,001, while 40,001 bytes are read in full and then fail verification, hence the two
    // messages.
    const std::vector<Case> cases = {
        {"not found", {404, "{}"}, "http status: 404"},
        {"a body two bytes too long",
         {200, archive + "xy"},
         "the response body is larger than request limit: " + std::to_string(archive.size() + 1)},
        {"a body one byte too long",
         {200, archive + "x"},
         "Downloaded artifact failed verification"},
        {"three server errors", {500, ""}, "http status: 500"},
    };
    std::size_t fetches = 0;
    for (const auto& test : cases) {
        SCOPED_TRACE(test.what);
        const bool retried = test.answer.status == 500;
        // Three answers are queued for each case so that a wrong retry would meet the same failure
        // and show in the count. The unused ones are dropped by the next script() call.
        registry.script("", {test.answer, test.answer, test.answer});
        expect_error(download(release), test.message);
        // The first three cases take one fetch each and the 500 takes three, six in the end.
        fetches += retried ? 3 : 1;
        EXPECT_EQ(registry.fetches(), fetches);
        EXPECT_FALSE(fs::exists(archives() / release.digest));
    }
    EXPECT_EQ(registry.receipts(), 0u);
}

TEST_F(Download, IncrementalArchivesJoinPartURLsToTheArchiveURL) {
    // The cuts give pieces of 10,000, 100 and 29,900 bytes, which together make the archive's
    // 40,000.
    const std::string first = archive.substr(0, 10'000);
    const std::string head = archive.substr(10'000, 100);
    const std::string second = archive.substr(10'100);
    const json parts = json::array({data_part(first), inline_part(head), data_part(second)});
    registry.serve(first);
    registry.serve(second);

    for (const auto with_target :
         {std::optional<std::string_view>(target), std::optional<std::string_view>()}) {
        SCOPED_TRACE(with_target ? "with a target" : "without a target");
        // Clears what the first pass cached, or the second would fetch nothing.
        fs::remove_all(archives());
        // The registry's record grows over both passes, so the second looks at its own requests
        // from this offset on.
        const auto before = registry.fetches();
        expect_bytes(download(release_of(archive, parts), with_target), archive);
        const auto fetches = registry.seen("GET", "/1.0.0");
        // Two requests for three pieces, as the inline one came with the release.
        ASSERT_EQ(fetches.size(), before + 2);
        EXPECT_EQ(fetches[before].part, kivo::digest(first));
        EXPECT_EQ(fetches[before + 1].part, kivo::digest(second));
        EXPECT_EQ(fetches[before].target, with_target.value_or(""));
        EXPECT_EQ(cached(kivo::digest(first)), first);
        EXPECT_EQ(cached(kivo::digest(second)), second);
        EXPECT_EQ(cached(kivo::digest(archive)), archive);
    }
    // One receipt for each pass, although each pass fetched two pieces.
    EXPECT_EQ(registry.receipts(), 2u);
}

TEST_F(Download, CachedPartsAreNotFetchedAgainAndOnlyAFetchSendsAReceipt) {
    const std::string first = archive.substr(0, 20'000);
    const std::string second = archive.substr(20'000);
    const json parts = json::array({data_part(first), data_part(second)});
    registry.serve(first);
    registry.serve(second);
    put_in_cache(kivo::digest(first), first);
    put_in_cache(kivo::digest(second), second);

    // The archive itself is not cached yet; it is joined from the two cached pieces, which counts
    // as no transfer.
    expect_bytes(download(release_of(archive, parts)), archive);
    EXPECT_EQ(registry.fetches(), 0u);
    EXPECT_EQ(registry.receipts(), 0u);

    // One part missing: it alone is fetched, and the receipt follows the verified archive.
    fs::remove(archives() / kivo::digest(archive));
    // The joined archive was removed as well, because the call above cached it and with it in
    // place no piece would be needed.
    fs::remove(archives() / kivo::digest(second));
    expect_bytes(download(release_of(archive, parts)), archive);
    const auto requests = registry.seen();
    ASSERT_EQ(registry.fetches(), 1u);
    EXPECT_EQ(registry.seen("GET", "/1.0.0")[0].part, kivo::digest(second));
    EXPECT_EQ(registry.receipts(), 1u);
    // The receipt is the last request, after the piece it reports has come.
    EXPECT_EQ(requests.back().method, "POST");
}

TEST_F(Download, APieceTheArchiveHoldsSeveralTimesIsFetchedAndCountedOnce) {
    // One file packed three times: the same piece three times, other bytes between.
    const std::string piece = pattern(1 << 20, 9);
    const std::string between = pattern(100, 2);
    // The archive's last four bytes, read as a gzip trailer, say it expands to 4 MiB.
    const std::string trailer("\x00\x00\x40\x00", 4);
    // The three pieces, twice 100 bytes and the trailer make 3 MiB and 204 bytes. The need is
    // therefore slightly over 8 MiB, and the half MiB added to the free space below covers that
    // while staying under 10.
    const std::string whole = piece + between + piece + between + piece + trailer;
    const json parts = json::array({data_part(piece), inline_part(between), data_part(piece),
                                    inline_part(between), data_part(piece), inline_part(trailer)});
    registry.serve(piece);

    // The piece once, the 3 MiB archive and its 4 MiB expansion: 8 MiB, where counting the
    // piece three times would ask for 10.
    const kivo::test::FreeSpace free((8 << 20) + (1 << 19));
    expect_bytes(download(release_of(whole, parts)), whole);
    const auto fetches = registry.seen("GET", "/1.0.0");
    ASSERT_EQ(fetches.size(), 1u);
    EXPECT_EQ(fetches[0].part, kivo::digest(piece));
    EXPECT_EQ(cached(kivo::digest(piece)), piece);
    EXPECT_EQ(registry.receipts(), 1u);
}

TEST_F(Download, APartThatFailsVerificationIsNotCachedButEarlierPartsStay) {
    const std::string first = archive.substr(0, 20'000);
    const std::string second = archive.substr(20'000);
    registry.serve(first);
    // The wrong bytes have the expected length, so the digest is what gives them away.
    registry.script(kivo::digest(second), {{200, pattern(second.size(), 8)}});
    const json parts = json::array({data_part(first), data_part(second)});

    expect_error(download(release_of(archive, parts)), "Downloaded artifact failed verification");
    // The verified first piece stays, so another attempt would not have to fetch it again.
    EXPECT_EQ(cached(kivo::digest(first)), first);
    EXPECT_FALSE(fs::exists(archives() / kivo::digest(second)));
    EXPECT_FALSE(fs::exists(archives() / kivo::digest(archive)));
    // The first piece did come over the network, but a receipt stands for a verified archive and
    // there is none.
    EXPECT_EQ(registry.receipts(), 0u);
}

TEST_F(Download, AReceiptThatFailsOrStallsDoesNotFailTheDownload) {
    registry.serve(archive, true);
    registry.receipt_status = 503;
    expect_bytes(download(release_of(archive)), archive);
    EXPECT_EQ(registry.receipts(), 1u) << "a failed receipt is not sent again";

    fs::remove(archives() / release_of(archive).digest);
    registry.receipt_status = 200;
    // The receipt stalls far longer than its time-out; the download may take the time-out
    // plus a margin wide enough for a busy machine, but never the whole stall.
    registry.receipt_delay_ms = 30000;
    const auto start = Clock::now();
    expect_bytes(download(release_of(archive)), archive);
    EXPECT_LT(Clock::now() - start, kivo::receipt_timeout + std::chrono::seconds(10));
    // Counts the failed one above and the stalled one. The registry records a request before it
    // stalls, so this one counts although the client gave up on it.
    EXPECT_EQ(registry.receipts(), 2u) << "the receipt was not sent";
    // Lets the handler leave its loop at the next 10 ms step and not hold on for the rest of the
    // 30 seconds.
    registry.receipt_delay_ms = 0;
}

}  // namespace

namespace {

// 3 MiB whose last four bytes, read as a gzip trailer, say they expand to 5 MiB.
std::string claims_five_mib() {
    std::string bytes = pattern(3 << 20, 5);
    // A gzip trailer stores the size with the lowest byte first: 5 MiB is 0x00500000, written as
    // 00 00 50 00.
    const std::uint32_t expanded = 5 << 20;
    for (int i = 0; i < 4; ++i)
        bytes[bytes.size() - 4 + i] = static_cast<char>(expanded >> (8 * i));
    return bytes;
}

// A folder that was not created counts as empty. The exists() test comes first because is_empty()
// throws on a missing path.
bool holds_nothing(const fs::path& directory) {
    return !fs::exists(directory) || fs::is_empty(directory);
}

TEST_F(Download, AWholeArchiveThatCannotFitIsRefusedBeforeItsFirstByteOrBeforeItIsStored) {
    const std::string big = claims_five_mib();
    registry.serve(big, true);
    {
        // 1 MiB is less than the archive's own 3 MiB, which the release states, so the refusal
        // needs no fetch.
        const kivo::test::FreeSpace free(1 << 20);
        expect_error(download(release_of(big)),
                     "Not enough disk space: needs 3.0 MiB, 1.0 MiB free");
        EXPECT_EQ(registry.fetches(), 0u);
        EXPECT_TRUE(holds_nothing(archives()));
    }
    {
        // Room for the archive but not for what it expands to, known once it has come.
        const kivo::test::FreeSpace free(4 << 20);
        const auto refused = download(release_of(big));
        // The 3 MiB archive and the 5 MiB it claims to expand to make the 8 MiB in the message.
        expect_error(refused, "Not enough disk space: needs 8.0 MiB, 4.0 MiB free");
        EXPECT_TRUE(refused.error().is<Error::Io>());
        EXPECT_EQ(registry.fetches(), 1u);
        EXPECT_TRUE(holds_nothing(archives())) << "neither the archive nor a temporary file";
        EXPECT_EQ(registry.receipts(), 0u);
    }
    // Outside both scopes the real free space counts again, and the same release goes through: the
    // refusals left nothing behind that blocks it.
    expect_bytes(download(release_of(big)), big);
}

// A small file system where the machine lets the test mount one (root in a container that
// allows it); elsewhere the tests above stand in with the free-space query replaced.
TEST_F(Download, ASmallFileSystemIsMeasuredAsItIs) {
    const SmallFileSystem tmpfs(home / "small", "size=2m");
    if (!tmpfs.mounted)
        GTEST_SKIP() << "no tmpfs mount here: " << tmpfs.why;
    const fs::path& small = tmpfs.at;
    // Moves HOME onto the mount for this test, so the cache, and archives() with it, lie on the 2
    // MiB file system.
    const ScopedEnv small_home("HOME", small.c_str());
    const std::string big = claims_five_mib();
    registry.serve(big, true);

    const auto refused = download(release_of(big));
    ASSERT_FALSE(refused);
    // The message asks for 3 MiB and not 8, because the expansion is read from the archive's end
    // and nothing has been fetched yet.
    EXPECT_EQ(refused.error().display(), "Not enough disk space: needs 3.0 MiB, 2.0 MiB free");
    EXPECT_EQ(registry.fetches(), 0u);
    EXPECT_TRUE(holds_nothing(archives()));
}

// A game of many small files takes a block of the file system for each, many times its share
// of the tar: on a real small file system it is refused before anything is written, by the
// download and by the install alike, while a game of fewer such files fits.
TEST_F(Download, SmallFilesAreCountedAsTheBlocksTheyTakeOnASmallFileSystem) {
    const SmallFileSystem tmpfs(home / "small", "size=8m");
    if (!tmpfs.mounted)
        GTEST_SKIP() << "no tmpfs mount here: " << tmpfs.why;
    const fs::path& small = tmpfs.at;
    const ScopedEnv small_home("HOME", small.c_str());
    const auto game_of = [](int files) {
        auto tar = kivo::test::game_package();
        // A one-byte file takes a 512-byte header and a padded 512-byte block in a tar, so 3,000
        // of them make about 2.9 MiB.
        for (int i = 0; i < files; ++i)
            tar.file("data/" + std::to_string(i), "x");
        const auto packed = kivo::test::gzip(tar.finish());
        return std::string(packed.begin(), packed.end());
    };

    // 3,000 files of one byte: under 3 MiB of tar, about 12 MiB on the disk.
    const std::string many = game_of(3000);
    registry.serve(many, true);
    const auto refused = download(release_of(many));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is<Error::Io>());
    // The refusal comes before a write has failed, yet carries the code that a full disk would
    // give, so callers can treat both alike.
    EXPECT_EQ(refused.error().os_code(), ENOSPC);
    // 3,000 files at one 4 KiB block each take 12,000 KiB, about 11.7 MiB. The pattern fixes the
    // whole MiB and leaves the decimal open.
    EXPECT_TRUE(
        std::regex_match(refused.error().display(),
                         std::regex(R"(Not enough disk space: needs 11\.\d MiB, 8\.0 MiB free)")))
        << refused.error().display();
    EXPECT_TRUE(holds_nothing(archives()));
    EXPECT_EQ(registry.receipts(), 0u);
    // The download refused this archive, so its bytes go to the installer directly to show that it
    // makes the same estimate by itself.
    const std::vector<std::uint8_t> bytes(many.begin(), many.end());
    const auto unpacked = kivo::unpack::install(bytes, small / "installs");
    ASSERT_FALSE(unpacked);
    EXPECT_TRUE(unpacked.error().display().starts_with("Not enough disk space: needs 11."))
        << unpacked.error().display();
    // Refused before the install folder was even created.
    EXPECT_FALSE(fs::exists(small / "installs"));

    // 1,000 of them take 4 MiB: they fit, and so does the archive.
    const std::string fewer = game_of(1000);
    registry.serve(fewer, true);
    const auto fetched = download(release_of(fewer));
    ASSERT_TRUE(fetched) << fetched.error().display();
    // The fetched archive is in the cache on the same mount, so this shows that both fit in the 8
    // MiB together.
    const auto installed = kivo::unpack::install(*fetched, small / "installs");
    ASSERT_TRUE(installed) << installed.error().display();
}

TEST_F(Download, AnIncrementalArchiveCountsItsMissingPiecesTheArchiveAndItsExpansionUpFront) {
    const std::string big = claims_five_mib();
    // The first 2 MiB have to be fetched; the last 1 MiB, with the trailer in it, comes inline.
    // The expanded size is thus known before the first request.
    const std::string first = big.substr(0, 2 << 20);
    const std::string rest = big.substr(2 << 20);
    registry.serve(first);
    const json parts = json::array({data_part(first), inline_part(rest)});
    {
        // 2 MiB to fetch, the 3 MiB archive to keep and 5 MiB unpacked.
        const kivo::test::FreeSpace free(9 << 20);
        expect_error(download(release_of(big, parts)),
                     "Not enough disk space: needs 10.0 MiB, 9.0 MiB free");
        EXPECT_EQ(registry.fetches(), 0u);
        EXPECT_TRUE(holds_nothing(archives()));
    }
    // A cached piece needs no room of its own.
    put_in_cache(kivo::digest(first), first);
    // Exactly the 3 MiB archive plus 5 MiB unpacked: free space equal to the need is enough.
    const kivo::test::FreeSpace free(8 << 20);
    expect_bytes(download(release_of(big, parts)), big);
    EXPECT_EQ(registry.fetches(), 0u);
}

TEST_F(Download, TheBytesToFetchCountOnlyWhatTheCacheLacksAndAskNothingOfTheRegistry) {
    const std::string first = archive.substr(0, 10'000);
    const std::string head = archive.substr(10'000, 100);
    const std::string second = archive.substr(10'100);
    const json parts = json::array({data_part(first), inline_part(head), data_part(second)});
    // One piece packed twice is fetched once, so it is counted once.
    const std::string twice = first + first;
    const json repeated = json::array({data_part(first), data_part(first)});
    struct Case {
        const char* what;
        Release release;
        // Contents to plant in the cache before the count is taken.
        std::vector<std::string> cached;
        std::uint64_t expected;
    };
    // With no piece cached the count is 10,000 + 29,900 = 39,900, as the 100 inline bytes are not
    // fetched. The piece packed twice counts 10,000 and not 20,000.
    const std::vector<Case> cases = {
        {"a whole archive not cached", release_of(archive), {}, archive.size()},
        {"a whole archive cached", release_of(archive), {archive}, 0},
        {"a damaged cached archive", release_of(archive), {archive.substr(1)}, archive.size()},
        {"no piece cached", release_of(archive, parts), {}, first.size() + second.size()},
        {"one piece cached", release_of(archive, parts), {first}, second.size()},
        {"the verified archive cached", release_of(archive, parts), {archive}, 0},
        {"a piece packed twice", release_of(twice, repeated), {}, first.size()},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        fs::remove_all(archives());
        // The damaged copy is recognized by its 39,999 bytes, a length that no other planted entry
        // in the table has.
        for (const std::string& bytes : test.cached)
            // A damaged copy sits under the digest of what it should be.
            put_in_cache(bytes.size() == archive.size() - 1 ? kivo::digest(archive)
                                                            : kivo::digest(bytes),
                         bytes);
        const auto counted = kivo::bytes_to_fetch(kivo::test::home_folders(), test.release);
        ASSERT_TRUE(counted) << counted.error().display();
        EXPECT_EQ(*counted, test.expected);
    }
    EXPECT_TRUE(registry.seen().empty());

    Release bad = release_of(archive);
    bad.digest = "nope";
    // A malformed digest is an error here too, and not a count of the whole archive as missing.
    ASSERT_FALSE(kivo::bytes_to_fetch(kivo::test::home_folders(), bad));
}

TEST_F(Download, TheFirstReportOfAnIncrementalDownloadCountsCachedPiecesAsDone) {
    const std::string first = archive.substr(0, 30'000);
    const std::string second = archive.substr(30'000);
    const json parts = json::array({data_part(first), data_part(second)});
    registry.serve(second);
    put_in_cache(kivo::digest(first), first);

    std::vector<kivo::ProgressReport> reports;
    // Reports of other phases are left out, so front() and back() are the first and last of the
    // download itself. `reports` is captured by reference and has to outlive `progress`.
    kivo::Progress progress([&reports](const kivo::ProgressReport& report) {
        if (report.phase == kivo::Phase::download)
            reports.push_back(report);
    });
    expect_bytes(kivo::download_native(agent, kivo::test::home_folders(), registry.base(),
                                       release_of(archive, parts), target, &progress),
                 archive);
    ASSERT_FALSE(reports.empty());
    // 30,000 of 40,000 bytes are done before the first fetched byte is counted, so progress starts
    // at three quarters and not at zero.
    EXPECT_EQ(reports.front().done, first.size());
    EXPECT_EQ(reports.front().total, archive.size());
    EXPECT_EQ(reports.back().done, archive.size());
}

}  // namespace
