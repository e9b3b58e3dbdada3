/*
 * Fills a registry with two sample projects by driving `Registry::handle` in process, with the
 * same requests a publisher's client would send. `seed` claims a namespace for each sample and,
 * when the claim is new, uploads the sample's blobs and then publishes the manifests that name
 * them by digest. The web sample goes up file by file, while the native one is built here as
 * tar.gz packages, cut into parts and signed with keys kept on disk. The token from a claim
 * authorises the later calls, so claiming has to come first, and the tokens are finally merged
 * into a key file in the data directory.
 */
#include "kivo_devregistry/seed.hpp"

#include "kivo/digest.hpp"
#include "kivo/durable.hpp"
#include "kivo/gzip.hpp"
#include "kivo/incremental.hpp"
#include "kivo/json.hpp"
#include "kivo/publish.hpp"
#include "kivo/registry_paths.hpp"
#include "kivo/signing.hpp"
#include "kivo/sys.hpp"
#include "kivo/version.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>

namespace kivo::devregistry {

namespace samples {
// These arrays are declared without a bound, so `sizeof` cannot be applied to them here and each
// one comes with its own size constant. The `extern` is needed because a const object at namespace
// scope would otherwise be local to this file.
extern const unsigned char kestrel_index[];
extern const std::size_t kestrel_index_size;
extern const unsigned char kestrel_game[];
extern const std::size_t kestrel_game_size;
extern const unsigned char kestrel_style[];
extern const std::size_t kestrel_style_size;
extern const unsigned char drift_script[];
extern const std::size_t drift_script_size;
extern const unsigned char drift_plist[];
extern const std::size_t drift_plist_size;
extern const unsigned char drift_game[];
extern const std::size_t drift_game_size;
extern const unsigned char drift_race[];
extern const std::size_t drift_race_size;
}  // namespace samples

namespace {

using nlohmann::json;

// Copies by length rather than up to a NUL, so binary samples with zero bytes in them arrive
// whole.
std::string text_of(const unsigned char* bytes, std::size_t size) {
    return std::string(reinterpret_cast<const char*>(bytes), size);
}

// Replaces each occurrence of the placeholder. The search resumes behind the inserted value, so a
// value that itself contained the placeholder would not be expanded again and the loop moves
// forward.
std::string fill(std::string text, std::string_view placeholder, std::string_view value) {
    for (auto at = text.find(placeholder); at != std::string::npos;
         at = text.find(placeholder, at + value.size()))
        text.replace(at, placeholder.size(), value);
    return text;
}

void put_octal(char* field, std::size_t width, std::uint64_t value) {
    // Zero-padded octal digits and a terminating NUL, as ustar writes them; callers pass
    // values that fit, and a larger buffer keeps the formatting itself from truncating.
    char text[32];
    // The digits take `width - 1` places, which leaves the last byte of the field for the NUL:
    // mode 0755 in a field of 8 becomes "0000755" and a NUL.
    std::snprintf(text, sizeof text, "%0*llo", static_cast<int>(width - 1),
                  static_cast<unsigned long long>(value));
    std::memcpy(field, text, width - 1);
    field[width - 1] = '\0';
}

// A long, deterministic track description: the same in every version of the sample, so
// that an incremental update leaves its chunk untouched.
std::string track_text() {
    std::string text = "Copperleaf Circuit\n";
    // The seed and the step below are fixed and the unsigned arithmetic wraps at 2^32, so each run
    // on each platform yields the same text. Changing a constant, the corner count or the wording
    // changes the track's bytes in the packages.
    std::uint32_t state = 0x2545f491;
    for (int corner = 1; corner <= 6000; ++corner) {
        state = state * 1664525u + 1013904223u;
        const char* side = (state >> 16) % 2 == 0 ? "left" : "right";
        // The remainders bound the numbers: angles run from 15 to 164 degrees and speeds from 60
        // to 239 km/h.
        text += "corner " + std::to_string(corner) + " " + side + " " +
                std::to_string(15 + (state >> 8) % 150) + " degrees at " +
                std::to_string(60 + (state >> 4) % 180) + " km/h\n";
    }
    return text;
}

// The registry, spoken to as a publisher would, in process.
class SamplePublisher {
  public:
    // Holds the registry by reference, so the registry must outlive the publisher. The project is
    // "namespace/name"; `claim` cuts it at the slash, so "fernhill/kestrel" signs up "fernhill".
    SamplePublisher(Registry& registry, std::string project)
        : registry_(registry), project_(std::move(project)) {}

    // Claims the namespace; false when it is claimed already.
    Result<bool> claim() {
        const auto name_space = project_.substr(0, project_.find('/'));
        const auto answer = call("POST", KIVO_TRY(registry::account(name_space, "signup")), "");
        // A conflict is an ordinary outcome here and is sorted out before `expect`, which would
        // turn it into an error and end the seeding of a registry that already has the sample.
        if (answer.status == 409)
            return false;
        KIVO_TRY(expect(answer, "claiming " + name_space));
        const auto body = KIVO_TRY(parse_json(answer.body));
        // From here on `call` sends this token with each request; the signup itself went out
        // without one.
        token_ = body["token"].get<std::string>();
        return true;
    }

    // Stores the bytes under their own digest and returns the digest and size as an object, which
    // `seed_kestrel` puts into its manifest as it is and `seed_drift_lane` unpacks for the cutter.
    Result<json> upload(const std::string& bytes) {
        const auto digest_text = digest(bytes);
        const auto answer =
            call("PUT", KIVO_TRY(KIVO_TRY(registry::ProjectPaths::of(project_)).blob(digest_text)),
                 bytes);
        KIVO_TRY(expect(answer, "uploading a blob of " + project_));
        return json{{"digest", digest_text}, {"size", bytes.size()}};
    }

    // The blobs a manifest names are uploaded before this is called. `promote` goes into the
    // request target, not into the manifest body.
    Result<void> publish(const std::string& version, const json& manifest, bool promote) {
        const auto body = KIVO_TRY(dump_json(manifest));
        const auto answer = call(
            "PUT",
            KIVO_TRY(KIVO_TRY(registry::ProjectPaths::of(project_)).manifest(version, promote)),
            body);
        return expect(answer, "publishing " + project_ + "@" + version);
    }

    [[nodiscard]] const std::string& token() const noexcept { return token_; }

  private:
    // Calls the registry directly, so the checks of the HTTP server in front of it do not run,
    // while those in `Handler::run`, such as the body cap and the route table, still apply.
    Response call(std::string method, std::string target, std::string body) {
        Request request;
        request.method = std::move(method);
        request.target = std::move(target);
        request.body = std::move(body);
        // An empty token means that nothing has been claimed yet, and the header is then left out
        // altogether. The name is in lower case, as the server's own conversion of requests writes
        // it.
        if (!token_.empty())
            request.headers["authorization"] = "Bearer " + token_;
        return registry_.handle(request);
    }

    static Result<void> expect(const Response& answer, const std::string& what) {
        // Statuses below 400 count as success; for the others the answer's body is put into the
        // error, since it carries the registry's reason.
        if (answer.status >= 400)
            return std::unexpected(Error::message("Seeding failed while " + what + ": " +
                                                  std::to_string(answer.status) + " " +
                                                  answer.body));
        return {};
    }

    Registry& registry_;
    std::string project_;
    // Empty until `claim` succeeds.
    std::string token_;
};

// Publishes two web builds that differ in the version shown by index.html and the gusts switch in
// game.js. The style sheet has the same bytes in both, so both manifests name it by the same
// digest.
Result<void> seed_kestrel(SamplePublisher& publisher) {
    struct Build {
        const char* version;
        const char* gusts;
        bool promote;
    };
    // 1.0.0 is promoted and 1.1.0 is not, which gives the sample one stable and one beta release.
    for (const Build build : {Build{"1.0.0", "false", true}, Build{"1.1.0", "true", false}}) {
        const std::array<std::pair<const char*, std::string>, 3> files = {{
            {"index.html", fill(text_of(samples::kestrel_index, samples::kestrel_index_size),
                                "{{VERSION}}", build.version)},
            {"game.js", fill(text_of(samples::kestrel_game, samples::kestrel_game_size),
                             "{{GUSTS}}", build.gusts)},
            {"style.css", text_of(samples::kestrel_style, samples::kestrel_style_size)},
        }};
        json web_files = json::object();
        for (const auto& [path, bytes] : files)
            web_files[path] = KIVO_TRY(publisher.upload(bytes));
        // The JSON library reads a braced list as an object only if each element is a pair that
        // starts with a string. That is why "files" stands in double braces: with single ones it
        // would become a two-element array.
        const json manifest{
            {"native", nullptr},
            {"metadata",
             {{"title", "Kestrel"},
              {"description", "Hover over the meadow as a kestrel: dive on the voles and keep "
                              "clear of the crows. A small canvas game that runs in the "
                              "launcher's window."},
              {"controls", "Arrow keys or W/A/S/D to fly, Space to dive, R to restart"}}},
            {"web", {{"files", web_files}}}};
        KIVO_TRY(publisher.publish(build.version, manifest, build.promote));
    }
    return {};
}

// The sample's signing keys: made once and kept, so that launchers which pinned the
// sample's root keep trusting a restarted registry at the same address.
Result<signing::KeyPair> sample_key(const std::filesystem::path& file) {
    // This test only saves making a key in vain. The race between two registries is settled by the
    // write below, which reports EEXIST to the one that comes second.
    if (::access(file.c_str(), F_OK) != 0) {
        const auto made = KIVO_TRY(signing::KeyPair::generate());
        const auto written = signing::write_key_file(file, made);
        // Another registry made the key first: use that one.
        if (!written && written.error().os_code() != EEXIST)
            return std::unexpected(written.error());
    }
    // The key is read back from disk even when it was made just now, so that the loser of a race
    // continues with the winner's key and not with its own.
    return signing::read_key_file(file);
}

// Publishes two signed native builds. The root key signs a delegation to the release key, and the
// release key signs each package; `keys` holds both key files and `work` takes the temporary
// packages.
Result<void> seed_drift_lane(SamplePublisher& publisher, const std::filesystem::path& keys,
                             const std::filesystem::path& work) {
    const std::string project = "copperleaf/drift-lane";
    KIVO_TRY(sys::create_directories(keys, 0700));
    const auto root = KIVO_TRY(sample_key(keys / "root.pk8"));
    const auto release_key = KIVO_TRY(sample_key(keys / "release.pk8"));
    const auto delegation = KIVO_TRY(signing::delegate(root, project, 1, release_key.public_hex()));
    // Adapts `publisher.upload` to the cutter's callback. It captures by reference, so it must not
    // be kept beyond this function.
    const incremental::Upload upload =
        [&](std::span<const std::uint8_t> bytes) -> Result<incremental::Uploaded> {
        const auto blob = KIVO_TRY(publisher.upload(std::string(bytes.begin(), bytes.end())));
        return incremental::Uploaded{blob["digest"], blob["size"]};
    };
    // The cutter reads a package from a file, as publishers hand it over.
    const auto cut_package = [&](const std::string& name, const std::string& archive,
                                 const std::string& version,
                                 const std::string& target) -> Result<json> {
        // The name carries platform and version, for example
        // ".seed-drift-lane-macos-1.0.0.tar.gz", so the packages of one run do not collide.
        const auto package = work / (".seed-drift-lane-" + name + "-" + version + ".tar.gz");
        {
            // O_TRUNC lets a package left behind by an interrupted run be overwritten. The inner
            // block ends the descriptor's life before the cutter opens the file by its path.
            auto fd = KIVO_TRY(sys::open(package, O_WRONLY | O_CREAT | O_TRUNC, 0600));
            KIVO_TRY(sys::write_all(fd, archive));
        }
        // The result is checked only after the file has been unlinked, so a failed cut does not
        // leave its package behind.
        auto cut = publish::split_archive(package, true, upload);
        ::unlink(package.c_str());
        if (!cut)
            return std::unexpected(cut.error());
        // The signature ties the digest and size to this project, version and target, so a proof
        // cannot be reused for another entry of the manifest.
        const auto proof = KIVO_TRY(signing::sign(release_key, delegation, project, version, target,
                                                  cut->digest, cut->size));
        // The encoded proof is carried over as text and parsed into a plain `json`. A cut without
        // parts is written as an empty list.
        return json{{"proof", json::parse(signing::encode(proof).dump())},
                    {"parts", json(cut->parts.value_or(std::vector<Part>{}))},
                    {"digest", cut->digest},
                    {"size", cut->size}};
    };
    for (const auto& [version, promote] : {std::pair{"1.0.0", true}, std::pair{"1.1.0", false}}) {
        json targets = json::object();
        targets["macos-aarch64"] = KIVO_TRY(
            cut_package("macos", KIVO_TRY(drift_lane_archive(version)), version, "macos-aarch64"));
        // The Linux build runs on the machine the registry was built for.
        if (std::string_view(build_target_key).starts_with("linux-"))
            targets[build_target_key] = KIVO_TRY(cut_package(
                "linux", KIVO_TRY(drift_lane_linux_package(version)), version, build_target_key));
        // The mirror image of the web sample: "native_targets" is filled and "web" is null.
        const json manifest{
            {"native", nullptr},
            {"native_targets", targets},
            {"metadata",
             {{"title", "Drift Lane"},
              {"description", "A small top-down racer: drift through the corners of the "
                              "Copperleaf Circuit and beat your best lap."},
              {"controls", "Left and right arrows to steer, up and down to speed up and brake, "
                           "Escape to quit"}}},
            {"web", nullptr}};
        KIVO_TRY(publisher.publish(version, manifest, promote));
    }
    return {};
}

// The seeded publisher keys, readable by the owner only.
Result<void> write_keys(const std::filesystem::path& file, const json& keys) {
    // `file` must include its directory, because the replacement is given the parent path and the
    // file name separately.
    return durable::replace_file(file.parent_path(), file.filename().string(),
                                 KIVO_TRY(dump_json(keys)), 0600);
}

}  // namespace

// Writes a ustar archive: for each entry a 512-byte header, then its data padded to whole blocks.
// A path ending in "/" is a directory. Owner, group and modification time are 0, so the same
// entries give the same bytes whenever the archive is built.
std::string tar_archive(const std::vector<TarEntry>& entries) {
    std::string out;
    for (const auto& entry : entries) {
        std::array<char, 512> header{};
        const bool directory = entry.path.ends_with("/");
        // The name field holds 100 bytes and the prefix field stays empty, so entry paths must fit
        // into 100; the longest one used here has 42.
        std::memcpy(header.data(), entry.path.data(),
                    std::min<std::size_t>(entry.path.size(), 100));
        put_octal(&header[100], 8, entry.mode);
        put_octal(&header[108], 8, 0);
        put_octal(&header[116], 8, 0);
        put_octal(&header[124], 12, directory ? 0 : entry.data.size());
        put_octal(&header[136], 12, 0);
        header[156] = directory ? '5' : '0';
        // Copies six bytes so that the NUL after "ustar" is included; the version "00" behind it
        // has no terminator.
        std::memcpy(&header[257], "ustar", 6);
        std::memcpy(&header[263], "00", 2);
        // The checksum is defined over the header with its own field filled with spaces, so this
        // has to come after the other fields are written and before the sum.
        std::memset(&header[148], ' ', 8);
        unsigned sum = 0;
        // Plain `char` may be signed; without the cast, bytes above 127 would lower the sum.
        for (const char c : header)
            sum += static_cast<unsigned char>(c);
        // Six digits suffice, since 512 bytes of 255 add up to 130560, octal 377000. The NUL
        // follows them and the field's eighth byte keeps its space.
        std::snprintf(&header[148], 8, "%06o", sum);
        out.append(header.data(), header.size());
        if (!directory) {
            out += entry.data;
            // The outer remainder matters for data that already ends on a block: 3 bytes get 509
            // of padding, while 512 bytes get 0 and not another 512.
            out.append((512 - entry.data.size() % 512) % 512, '\0');
        }
    }
    // Two blocks of zeros mark the end of a tar archive.
    out.append(1024, '\0');
    return out;
}

Result<std::string> gzip(std::string_view bytes) {
    const auto packed = KIVO_TRY(kivo::gzip::compress(bytes_of(bytes), 9));
    return std::string(packed.begin(), packed.end());
}

Result<std::string> drift_lane_archive(std::string_view version) {
    const std::string laps = version == "1.0.0" ? "3" : "5";
    const auto script = fill(
        fill(text_of(samples::drift_script, samples::drift_script_size), "{{VERSION}}", version),
        "{{LAPS}}", laps);
    const auto plist =
        fill(text_of(samples::drift_plist, samples::drift_plist_size), "{{VERSION}}", version);
    return gzip(tar_archive({
        {"DriftLane.app/", 0755, {}},
        {"DriftLane.app/Contents/", 0755, {}},
        {"DriftLane.app/Contents/Info.plist", 0644, plist},
        {"DriftLane.app/Contents/MacOS/", 0755, {}},
        {"DriftLane.app/Contents/MacOS/drift-lane", 0755, script},
        {"DriftLane.app/Contents/Resources/", 0755, {}},
        {"DriftLane.app/Contents/Resources/track.txt", 0644, track_text()},
    }));
}

// The Linux package has no bundle around it. The program goes in unfilled and is the same in both
// versions; what differs sits in race.txt.
Result<std::string> drift_lane_linux_package(std::string_view version) {
    const std::string laps = version == "1.0.0" ? "3" : "5";
    const auto race =
        fill(fill(text_of(samples::drift_race, samples::drift_race_size), "{{VERSION}}", version),
             "{{LAPS}}", laps);
    return gzip(tar_archive({
        {"drift-lane", 0755, text_of(samples::drift_game, samples::drift_game_size)},
        {"race.txt", 0644, race},
        {"track.txt", 0644, track_text()},
    }));
}

// Can be run again on the same registry: a namespace that is already claimed is skipped as a
// whole, without looking at which releases it holds.
Result<void> seed(Registry& registry, const std::filesystem::path& data_directory,
                  const std::filesystem::path& keys_directory, std::ostream& log) {
    // Keys of samples seeded earlier into the same data directory stay in the file.
    const auto key_file = data_directory / "seed-publishers.json";
    json keys = json::object();
    if (std::filesystem::exists(key_file)) {
        // A file that cannot be read ends the seeding, whereas one that does not parse to an
        // object counts as holding no keys.
        auto earlier = parse_json(KIVO_TRY(sys::read_file(key_file)));
        if (earlier && earlier->is_object())
            keys = std::move(*earlier);
    }
    bool changed = false;
    SamplePublisher kestrel(registry, "fernhill/kestrel");
    if (KIVO_TRY(kestrel.claim())) {
        KIVO_TRY(seed_kestrel(kestrel));
        keys["fernhill"] = kestrel.token();
        changed = true;
        log << "seeded fernhill/kestrel (web; stable 1.0.0, beta 1.1.0)\n";
    } else {
        log << "fernhill is claimed already; kestrel left as it is\n";
    }
    SamplePublisher drift(registry, "copperleaf/drift-lane");
    if (KIVO_TRY(drift.claim())) {
        // The data directory doubles as the work directory for the temporary packages.
        KIVO_TRY(seed_drift_lane(drift, keys_directory, data_directory));
        keys["copperleaf"] = drift.token();
        changed = true;
        log << "seeded copperleaf/drift-lane ("
            << (std::string_view(build_target_key).starts_with("linux-")
                    ? std::string(build_target_key) + " and "
                    : std::string())
            << "macos-aarch64, signed, incremental; stable 1.0.0, beta 1.1.0; signing keys in "
            << keys_directory.string() << ")\n";
    } else {
        log << "copperleaf is claimed already; drift-lane left as it is\n";
    }
    // With both namespaces claimed earlier there is no new token, and the key file is left
    // untouched.
    if (changed)
        KIVO_TRY(write_keys(key_file, keys));
    // Logs the file's path and not the tokens, also when the keys come from an earlier run.
    if (!keys.empty())
        log << "publisher keys of the samples: " << key_file.string() << "\n";
    return {};
}

}  // namespace kivo::devregistry
