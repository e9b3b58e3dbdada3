/*
 * Turns a game description into a bubblewrap command line, a reduced environment and the open
 * descriptors that command reads, and tells the player why confinement is impossible when it is.
 * command() assembles the mounts in order through add_runtime() and add_desktop(), and adds the
 * system-call filter from seccomp_program(); it starts nothing itself. confinement_problem() first
 * asks unavailable_reason() for cheap answers, then runs a harmless program in a similar sandbox
 * and lets reason_in() interpret the error output. The path of bubblewrap is shared state behind a
 * mutex, and one successful trial is remembered for the life of the process.
 */
#include "kivo_app/platform/sandbox.hpp"

#include <seccomp.h>

#include <fcntl.h>
#include <linux/sched.h>
#include <poll.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

namespace kivo::app::sandbox {

namespace fs = std::filesystem;

namespace {

// Guards program_path, which threads starting games may read while another call replaces it.
std::mutex program_mutex;
fs::path program_path = "/usr/bin/bwrap";

// The variables of the player's session that a confined game keeps: language, display and
// desktop kind, sound, the graphics and input libraries' own switches. Everything else
// (bus addresses, agent sockets, the launcher's own settings) names something the game
// cannot reach, or must not.
bool kept_variable(std::string_view name) {
    // Compared with the bare name, without "=value". XAUTHORITY, PULSE_SERVER and XDG_RUNTIME_DIR
    // are left out on purpose: their host values are paths that do not hold inside, so
    // add_desktop() and command() write new ones.
    static constexpr std::string_view exact[] = {"LANG",
                                                 "LANGUAGE",
                                                 "TZ",
                                                 "DISPLAY",
                                                 "WAYLAND_DISPLAY",
                                                 "XDG_SESSION_TYPE",
                                                 "XDG_CURRENT_DESKTOP",
                                                 "XDG_SESSION_DESKTOP",
                                                 "DESKTOP_SESSION",
                                                 "GDK_BACKEND",
                                                 "QT_QPA_PLATFORM",
                                                 "GTK_THEME",
                                                 "TERM",
                                                 "COLORTERM",
                                                 "DRI_PRIME"};
    // A prefix also admits the longer names that start with it: "PULSE_PROP" lets
    // PULSE_PROP_media.role through but not PULSE_SERVER.
    static constexpr std::string_view prefixes[] = {"LC_",      "SDL_",       "MESA_",
                                                    "LIBGL_",   "__GL",       "VK_",
                                                    "XCURSOR_", "PULSE_PROP", "PIPEWIRE_LATENCY"};
    for (const auto kept : exact)
        if (name == kept)
            return true;
    for (const auto prefix : prefixes)
        if (name.starts_with(prefix))
            return true;
    return false;
}

// Returns the value of the first matching "NAME=value" entry. The check for '=' right after the
// name keeps "DISPLAY" from matching "DISPLAY_X=1". A missing variable and one set to nothing both
// give an empty string, so callers treat them alike.
std::string value_of(const std::vector<std::string>& environment, std::string_view name) {
    for (const auto& setting : environment)
        if (setting.size() > name.size() && setting.compare(0, name.size(), name) == 0 &&
            setting[name.size()] == '=')
            return setting.substr(name.size() + 1);
    return {};
}

// Follows symbolic links, so a link to a socket counts. Testing first matters because a plain
// --ro-bind of a missing source makes bubblewrap give up, and the game would not start at all.
bool is_socket(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

bool is_regular(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// A sealed in-memory file holding `bytes`, for bubblewrap to read from a descriptor.
Result<sys::Fd> memory_file(const char* name, std::string_view bytes) {
    sys::Fd fd(::memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!fd)
        return std::unexpected(Error::last_os_error());
    KIVO_TRY(sys::write_all(fd, bytes));
    // Writing left the offset at the end, and an inherited descriptor shares that offset: without
    // the rewind bubblewrap would read an empty file.
    if (::lseek(fd.get(), 0, SEEK_SET) != 0)
        return std::unexpected(Error::last_os_error());
    return fd;
}

// The system-call filter: what Flatpak's default filter refuses, for the same reasons. No
// tracing or reading of other processes' memory, no kernel keyrings, no new namespaces or
// mounts (the sandbox is already made), no terminal input injection, no kernel-level
// administration, no unusual socket families. clone3 answers "not implemented" so that the C
// library falls back to clone, whose flags the filter can read.
Result<sys::Fd> seccomp_program() {
    // Everything is allowed unless a rule below refuses it, so a system call that no rule names
    // goes through.
    scmp_filter_ctx filter = ::seccomp_init(SCMP_ACT_ALLOW);
    if (filter == nullptr)
        return std::unexpected(Error::message("The system-call filter could not be made"));
    // Frees the filter on every way out, including the early returns hidden in KIVO_TRY. The
    // exported program lives in its own memory file and does not need the filter any more.
    struct Release {
        scmp_filter_ctx filter;
        ~Release() { ::seccomp_release(filter); }
    } release{filter};
    // A 64-bit game can make the 32-bit system calls of its processor too; each set gets the
    // same rules.
#if defined(__x86_64__)
    for (const auto arch : {SCMP_ARCH_X86, SCMP_ARCH_X32})
        if (::seccomp_arch_add(filter, arch) != 0 && errno != EEXIST)
            return std::unexpected(Error::message("The system-call filter could not be made"));
#elif defined(__aarch64__)
    if (::seccomp_arch_add(filter, SCMP_ARCH_ARM) != 0 && errno != EEXIST)
        return std::unexpected(Error::message("The system-call filter could not be made"));
#endif
    // Adds one rule that makes the named call fail with `code` instead of killing the game. With
    // `count` 0 the call is refused whatever its arguments; any other count applies the single
    // comparison in `compare`. A rule that is already present is not an error.
    auto refuse = [&](const char* name, int code, unsigned count = 0,
                      scmp_arg_cmp compare = {}) -> Result<void> {
        const int number = ::seccomp_syscall_resolve_name(name);
        if (number == __NR_SCMP_ERROR)
            return {};  // not a system call of this processor
        const int added =
            count == 0 ? ::seccomp_rule_add(filter, SCMP_ACT_ERRNO(code), number, 0)
                       : ::seccomp_rule_add(filter, SCMP_ACT_ERRNO(code), number, 1, compare);
        if (added != 0 && added != -EEXIST)
            return std::unexpected(Error::message(std::string("The system-call filter could not "
                                                              "take ") +
                                                  name));
        return {};
    };
    static constexpr const char* refused[] = {"ptrace",
                                              "process_vm_readv",
                                              "process_vm_writev",
                                              "perf_event_open",
                                              "add_key",
                                              "keyctl",
                                              "request_key",
                                              "unshare",
                                              "setns",
                                              "mount",
                                              "umount",
                                              "umount2",
                                              "pivot_root",
                                              "chroot",
                                              "fsopen",
                                              "fsconfig",
                                              "fsmount",
                                              "fspick",
                                              "move_mount",
                                              "open_tree",
                                              "mount_setattr",
                                              "syslog",
                                              "uselib",
                                              "acct",
                                              "quotactl",
                                              "move_pages",
                                              "mbind",
                                              "get_mempolicy",
                                              "set_mempolicy",
                                              "migrate_pages",
                                              "kexec_load",
                                              "kexec_file_load",
                                              "init_module",
                                              "finit_module",
                                              "delete_module",
                                              "bpf",
                                              "userfaultfd",
                                              "open_by_handle_at",
                                              "lookup_dcookie",
                                              "vm86",
                                              "vm86old",
                                              "swapon",
                                              "swapoff",
                                              "reboot",
                                              "settimeofday",
                                              "clock_settime",
                                              "clock_adjtime",
                                              "adjtimex",
                                              "iopl",
                                              "ioperm",
                                              "nfsservctl"};
    for (const char* name : refused)
        KIVO_TRY(refuse(name, EPERM));
    // ENOSYS rather than EPERM matters here: the C library takes EPERM as a final answer and
    // thread creation would fail, while ENOSYS makes it retry with clone.
    KIVO_TRY(refuse("clone3", ENOSYS));
    // Refuses clone only when the CLONE_NEWUSER bit is set in its first argument. Flags 0x10000011
    // (CLONE_NEWUSER with SIGCHLD) masked with 0x10000000 give 0x10000000 and are refused; a plain
    // fork with 0x11 gives 0 and passes, as do ordinary threads.
    KIVO_TRY(refuse("clone", EPERM, 1, SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_NEWUSER, CLONE_NEWUSER)));
    // The request number is an int in the kernel: compare its low 32 bits only, so that a
    // sign-extended value cannot pass.
    KIVO_TRY(refuse("ioctl", EPERM, 1, SCMP_A1(SCMP_CMP_MASKED_EQ, 0xFFFFFFFFu, TIOCSTI)));
    // Worked through for the rule above: where TIOCSTI is 0x5412, a request of 0xFFFFFFFF00005412
    // is masked to 0x5412 and still matches. TIOCLINUX gets the same treatment.
    KIVO_TRY(refuse("ioctl", EPERM, 1, SCMP_A1(SCMP_CMP_MASKED_EQ, 0xFFFFFFFFu, TIOCLINUX)));
    // Sockets of local, internet and netlink (device hot-plug) families only.
    for (int family = 0; family < AF_MAX; ++family) {
        // Each rule carries one comparison, so the gaps between the permitted families are filled
        // one family at a time. AF_UNSPEC gets no rule either.
        if (family == AF_UNSPEC || family == AF_UNIX || family == AF_INET || family == AF_INET6 ||
            family == AF_NETLINK)
            continue;
        KIVO_TRY(refuse("socket", EAFNOSUPPORT, 1,
                        SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(family))));
    }
    // Covers the numbers from AF_MAX upwards, which the loop does not reach, such as families
    // added by a kernel newer than the headers used to build this.
    KIVO_TRY(
        refuse("socket", EAFNOSUPPORT, 1, SCMP_A0(SCMP_CMP_GE, static_cast<scmp_datum_t>(AF_MAX))));

    sys::Fd fd(::memfd_create("kivo-seccomp", MFD_CLOEXEC));
    if (!fd)
        return std::unexpected(Error::last_os_error());
    // The library returns a negative errno, hence the sign change. Exporting writes through the
    // descriptor, so it is rewound below before bubblewrap reads it.
    if (const int exported = ::seccomp_export_bpf(filter, fd.get()); exported != 0)
        return std::unexpected(Error::io(-exported));
    if (::lseek(fd.get(), 0, SEEK_SET) != 0)
        return std::unexpected(Error::last_os_error());
    return fd;
}

// Collects bubblewrap's words in order. Each word is copied into the list, so temporaries such as
// std::to_string(...) may be passed to add(). The order is significant: bubblewrap carries out its
// mount options one after another, and a later mount covers an earlier one at the same place.
struct Arguments {
    std::vector<std::string> list;
    void add(std::initializer_list<std::string_view> words) {
        for (const auto word : words)
            list.emplace_back(word);
    }
};

// The system's read-only runtime: /usr, the top-level links into it (or the folders, on a
// system that has not merged them) and the few files of /etc that libraries, fonts, name
// resolution and sound read.
void add_runtime(Arguments& args, bool network) {
    // confinement_problem() relies on this layout: the /usr entry comes first, every entry is
    // exactly three words, and the first "--ro-bind-try" marks the start of the /etc files. Keep
    // that when adding entries.
    args.add({"--ro-bind", "/usr", "/usr"});
    for (const char* top : {"/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32"}) {
        std::error_code code;
        const auto status = fs::symlink_status(top, code);
        if (code)
            continue;
        // On a merged system /lib is a link to "usr/lib", so this yields "--symlink usr/lib /lib"
        // and the link resolves inside the sandbox. The target is copied as read, not resolved.
        // Top-level names that do not exist are skipped.
        if (fs::is_symlink(status)) {
            const auto target = fs::read_symlink(top, code);
            if (!code)
                args.add({"--symlink", target.string(), top});
        } else if (fs::is_directory(status)) {
            args.add({"--ro-bind", top, top});
        }
    }
    static constexpr const char* etc[] = {
        "/etc/ld.so.cache",   "/etc/ld.so.conf",      "/etc/ld.so.conf.d", "/etc/alternatives",
        "/etc/fonts",         "/etc/localtime",       "/etc/timezone",     "/etc/locale.alias",
        "/etc/nsswitch.conf", "/etc/host.conf",       "/etc/hosts",        "/etc/gai.conf",
        "/etc/ssl",           "/etc/ca-certificates", "/etc/machine-id",   "/etc/os-release",
        "/etc/pulse",         "/etc/asound.conf",     "/etc/alsa",         "/etc/drirc",
        "/etc/vulkan",        "/etc/glvnd",           "/etc/X11/xkb",      "/etc/mime.types"};
    // The -try form skips files this system does not have; with plain --ro-bind one missing path
    // would stop the game from starting.
    for (const char* path : etc)
        args.add({"--ro-bind-try", path, path});
    if (network)
        args.add({"--ro-bind-try", "/etc/resolv.conf", "/etc/resolv.conf"});
}

// The desktop a game needs: the display, sound, the GPU and gamepads.
void add_desktop(Arguments& args, std::vector<std::string>& environment,
                 const std::vector<std::string>& host, const std::string& runtime) {
    // `host` is the player's full environment, because the lookups here need variables that
    // kept_variable() drops. `environment` is the list the game will receive, and `runtime` is the
    // runtime folder as seen inside. Sources of the socket binds below come from the host's
    // folder, targets from the inside one.
    const std::string host_runtime = value_of(host, "XDG_RUNTIME_DIR");

    // X11: the display's socket (a local display ":N" or ":N.S"), and its authority file.
    const std::string display = value_of(host, "DISPLAY");
    // A display on another machine, such as "host:10.0", has no local socket and is passed over.
    if (!display.empty() && (display[0] == ':' || display.starts_with("unix:"))) {
        const auto colon = display.find(':');
        // Takes the digits between the colon and an optional dot. For ":1.0" the colon is at 0 and
        // the dot at 2, so one character is taken: "1". For "unix:0" there is no dot, the length
        // becomes huge and substr stops at the end: "0". The digit check below keeps anything else
        // out of the socket path.
        const auto number = display.substr(colon + 1, display.find('.', colon) - colon - 1);
        if (!number.empty() && number.find_first_not_of("0123456789") == std::string::npos) {
            const std::string socket = "/tmp/.X11-unix/X" + number;
            if (is_socket(socket))
                args.add({"--ro-bind", socket, socket});
        }
        std::string authority = value_of(host, "XAUTHORITY");
        // Without XAUTHORITY, X clients look for .Xauthority in the home folder. The game's home
        // is a different folder, so that default has to be found here and bound explicitly.
        if (authority.empty() && !value_of(host, "HOME").empty())
            authority = value_of(host, "HOME") + "/.Xauthority";
        if (!authority.empty() && is_regular(authority)) {
            args.add({"--ro-bind", authority, runtime + "/Xauthority"});
            environment.push_back("XAUTHORITY=" + runtime + "/Xauthority");
        }
    }
    // Wayland: the compositor's socket, under the same name.
    const std::string wayland = value_of(host, "WAYLAND_DISPLAY");
    // A value containing a slash is not a name inside the runtime folder and is not bound.
    // WAYLAND_DISPLAY itself is a kept variable, so the same name leads to the socket below the
    // new XDG_RUNTIME_DIR.
    if (!wayland.empty() && wayland.find('/') == std::string::npos && !host_runtime.empty() &&
        is_socket(host_runtime + "/" + wayland))
        args.add({"--ro-bind", host_runtime + "/" + wayland, runtime + "/" + wayland});
    // Sound: PulseAudio's socket (PipeWire serves it too) and PipeWire's own.
    if (!host_runtime.empty()) {
        if (is_socket(host_runtime + "/pulse/native")) {
            args.add({"--ro-bind", host_runtime + "/pulse/native", runtime + "/pulse/native"});
            environment.push_back("PULSE_SERVER=unix:" + runtime + "/pulse/native");
        }
        // No variable is needed: PipeWire's clients look for "pipewire-0" in XDG_RUNTIME_DIR by
        // default.
        if (is_socket(host_runtime + "/pipewire-0"))
            args.add({"--ro-bind", host_runtime + "/pipewire-0", runtime + "/pipewire-0"});
    }
    // The GPU, gamepads and udev's device state for hot-plugging; the device tree in /sys
    // that graphics and input libraries read to find them.
    args.add({"--dev-bind-try", "/dev/dri", "/dev/dri"});
    args.add({"--dev-bind-try", "/dev/input", "/dev/input"});
    args.add({"--ro-bind-try", "/run/udev", "/run/udev"});
    for (const char* path : {"/sys/block", "/sys/bus", "/sys/class", "/sys/dev", "/sys/devices"})
        args.add({"--ro-bind-try", path, path});
}

}  // namespace

fs::path bubblewrap() {
    // Hands out a copy, so the caller can use the path after the lock is released.
    std::lock_guard lock(program_mutex);
    return program_path;
}

void set_bubblewrap_for_testing(fs::path program) {
    std::lock_guard lock(program_mutex);
    program_path = std::move(program);
}

// Prepares everything needed to start the game but does not start it. `environment` is the
// player's session and is only read. On failure the descriptors made so far are closed with their
// owners; the game's home folder, once created, stays.
Result<Command> command(const Game& game, const std::vector<std::string>& environment) {
    const fs::path program = bubblewrap();
    if (::access(program.c_str(), X_OK) != 0)
        return std::unexpected(Error::invalid("bubblewrap is not installed"));
    std::error_code code;
    // The folder must exist before bubblewrap binds it. One that is already there is not an error.
    fs::create_directories(game.home, code);
    if (code)
        return std::unexpected(Error::io(code.value(), code.message() + ": " + game.home.string()));

    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    std::string name = "player";
    // Games start from workers that run side by side: the reentrant lookup.
    passwd account{};
    passwd* entry = nullptr;
    std::array<char, 4096> buffer{};
    // If the lookup fails, finds no entry or needs more than the 4096 bytes of buffer, the name
    // stays "player".
    if (::getpwuid_r(uid, &account, buffer.data(), buffer.size(), &entry) == 0 &&
        entry != nullptr && entry->pw_name != nullptr && entry->pw_name[0] != '\0')
        name = entry->pw_name;
    // The game sees its own home where the player's would be, so programs that build paths
    // from the account's home find theirs.
    std::string home = value_of(environment, "HOME");
    // With no usable HOME, the account name gives one, such as "/home/player". "/" is ruled out
    // because binding the game's home there would cover the sandbox's whole root.
    if (home.empty() || home[0] != '/' || home == "/")
        home = "/home/" + name;
    const std::string runtime = "/run/user/" + std::to_string(uid);

    Command result;
    result.argv.push_back(program.string());
    Arguments args;
    // --disable-userns works only together with --unshare-user. It stops the game from making
    // further user namespaces, in addition to the clone and unshare rules of the filter.
    args.add({"--unshare-user", "--disable-userns", "--unshare-pid", "--unshare-ipc",
              "--unshare-uts", "--unshare-cgroup-try"});
    // A network namespace of its own has nothing but a loopback interface, so the game reaches no
    // other machine.
    if (!game.network)
        args.add({"--unshare-net"});
    // A new session detaches the game from the launcher's terminal.
    args.add({"--new-session", "--cap-drop", "ALL"});
    add_runtime(args, game.network);
    // These empty mounts must come before add_desktop(): the X11 socket lies under /tmp, the sound
    // and Wayland sockets under /run, and a later tmpfs would hide them.
    args.add({"--proc", "/proc", "--dev", "/dev", "--tmpfs", "/tmp", "--tmpfs", "/run"});
    // --perms applies to the next option only, so just the runtime folder gets mode 0700, which
    // libraries expect of XDG_RUNTIME_DIR.
    args.add({"--perms", "0700", "--dir", runtime});

    // One account line, for example "player:x:1000:1000::/home/player:/bin/sh". The game thus
    // finds its own account in /etc/passwd and none of the system's others.
    auto passwd_file =
        KIVO_TRY(memory_file("kivo-passwd", name + ":x:" + std::to_string(uid) + ":" +
                                                std::to_string(gid) + "::" + home + ":/bin/sh\n"));
    auto group_file =
        KIVO_TRY(memory_file("kivo-group", name + ":x:" + std::to_string(gid) + ":\n"));
    auto filter = KIVO_TRY(seccomp_program());
    // Bubblewrap receives the descriptor's number as text, so the file must be open under that
    // same number when it starts.
    args.add({"--ro-bind-data", std::to_string(passwd_file.get()), "/etc/passwd"});
    args.add({"--ro-bind-data", std::to_string(group_file.get()), "/etc/group"});

    std::vector<std::string> kept;
    for (const auto& setting : environment) {
        const auto equals = setting.find('=');
        // Entries without '=' are dropped, since they have no name to check.
        if (equals != std::string::npos &&
            kept_variable(std::string_view(setting).substr(0, equals)))
            kept.push_back(setting);
    }
    // Reads the full session but appends to the filtered list.
    add_desktop(args, kept, environment, runtime);

    // The game's own writable home, then its tree read-only, where it starts.
    args.add({"--bind", game.home.string(), home});
    args.add({"--ro-bind", game.tree.string(), app_folder, "--chdir", app_folder});
    // The sandbox's own root folder (mount points only) is not a place to write either.
    args.add({"--remount-ro", "/", "--seccomp", std::to_string(filter.get())});

    // Bubblewrap sets these itself, so they win over a variable of the same name in the inherited
    // environment, including the fixed ones added at the end.
    for (const auto& [variable, value] : game.environment)
        args.add({"--setenv", variable, value});
    // Translates the host path into the one inside: with a tree of /g/t, /g/t/bin/run becomes
    // bin/run below app_folder. The executable is expected to lie within the tree.
    const fs::path inside = fs::path(app_folder) / game.executable.lexically_relative(game.tree);
    // Ends bubblewrap's own options, so a game argument such as "--bind" goes to the game and not
    // to bubblewrap.
    args.add({"--", inside.string()});
    for (const auto& argument : game.arguments)
        args.list.push_back(argument);
    for (auto& word : args.list)
        result.argv.push_back(std::move(word));

    // None of these names passes kept_variable(), so the list cannot end up with two values for
    // one of them.
    kept.push_back("HOME=" + home);
    kept.push_back("USER=" + name);
    kept.push_back("LOGNAME=" + name);
    kept.push_back("PATH=/usr/local/bin:/usr/bin:/bin");
    kept.push_back("TMPDIR=/tmp");
    kept.push_back("XDG_RUNTIME_DIR=" + runtime);
    kept.push_back("XDG_DATA_HOME=" + home + "/.local/share");
    kept.push_back("XDG_CONFIG_HOME=" + home + "/.config");
    kept.push_back("XDG_CACHE_HOME=" + home + "/.cache");
    kept.push_back("XDG_STATE_HOME=" + home + "/.local/state");
    result.environment = std::move(kept);
    // Ownership moves to the result, which must outlive the start: closing one earlier would leave
    // a number in argv that refers to nothing. They were created close-on-exec, so whoever starts
    // the command has to let them through to bubblewrap.
    result.inherited.push_back(std::move(passwd_file));
    result.inherited.push_back(std::move(group_file));
    result.inherited.push_back(std::move(filter));
    return result;
}

// Splits at the first slash: "studio/game" becomes games/studio/game below the data folder.
// Without a slash, npos + 1 wraps to 0 and the whole name is used for both levels.
fs::path home_of(const fs::path& data_directory, std::string_view project) {
    const auto slash = project.find('/');
    return data_directory / "games" / std::string(project.substr(0, slash)) /
           std::string(project.substr(slash + 1));
}

std::optional<std::string> confinement_problem() {
    // Asked on each call, even after a successful trial, so that removing bubblewrap or switching
    // namespaces off is noticed.
    if (auto reason = unavailable_reason())
        return reason;
    // Only success is remembered. A failure is tried again next time, so the player can repair the
    // system without restarting the launcher. Two threads may both run the trial at first, which
    // costs time but gives no wrong result.
    static std::atomic<bool> confined_once{false};
    if (confined_once.load())
        return std::nullopt;
    const std::string program = bubblewrap().string();
    // The isolation options match those in command(); change them together, or the trial no longer
    // shows whether a game could start. Network, desktop and filter are not part of it.
    std::vector<std::string> words{program,
                                   "--unshare-user",
                                   "--disable-userns",
                                   "--unshare-pid",
                                   "--unshare-ipc",
                                   "--unshare-uts",
                                   "--unshare-cgroup-try",
                                   "--new-session",
                                   "--cap-drop",
                                   "ALL",
                                   "--ro-bind",
                                   "/usr",
                                   "/usr"};
    Arguments links;
    add_runtime(links, false);
    // The links (or folders) beside /usr that a program needs to start; not the /etc files.
    for (std::size_t i = 3; i + 2 < links.list.size() && links.list[i] != "--ro-bind-try"; i += 3)
        words.insert(words.end(), {links.list[i], links.list[i + 1], links.list[i + 2]});
    words.insert(words.end(), {"--proc", "/proc", "--dev", "/dev", "--", "/usr/bin/true"});
    // Points into the strings of `words`, which must not change from here until the spawn.
    std::vector<char*> argv;
    for (auto& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    int errors[2];
    if (::pipe2(errors, O_CLOEXEC) != 0)
        return "the sandbox could not be tried (" + std::string(std::strerror(errno)) + ")";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // The duplicate on descriptor 2 is not close-on-exec, so it survives into bubblewrap, while
    // both original pipe ends close by themselves.
    posix_spawn_file_actions_adddup2(&actions, errors[1], 2);
    char* empty[] = {nullptr};
    pid_t child = -1;
    const int spawned =
        ::posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), empty);
    posix_spawn_file_actions_destroy(&actions);
    ::close(errors[1]);
    // The launcher's own copy of the write end has to be closed by now, or the loop below would
    // never see the end of the pipe.
    std::string output;
    if (spawned == 0) {
        char buffer[512];
        // Bounded: bubblewrap says one line when it fails; more is not needed to name why.
        for (ssize_t got;
             output.size() < 4096 && (got = ::read(errors[0], buffer, sizeof buffer)) != 0;) {
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
                break;
            output.append(buffer, static_cast<std::size_t>(got));
        }
    }
    ::close(errors[0]);
    if (spawned != 0)
        return "bubblewrap could not be started (" + std::string(std::strerror(spawned)) + ")";
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // Death by a signal counts as failure too. With nothing printed, reason_in() then gives its
    // general answer.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        confined_once.store(true);
        return std::nullopt;
    }
    return reason_in(output);
}

// Checks without starting a process. No answer here does not prove that a sandbox works; only the
// trial in confinement_problem() does.
std::optional<std::string> unavailable_reason() {
    if (::access(bubblewrap().c_str(), X_OK) != 0)
        return "bubblewrap is not installed";
    // Gives nothing when the file cannot be read or does not start with a number. An empty
    // optional never equals 0, so a kernel without the setting is not taken for one that has it
    // switched off.
    auto number = [](const char* path) -> std::optional<long> {
        auto text = sys::read_file(path);
        if (!text)
            return std::nullopt;
        char* end = nullptr;
        const long value = std::strtol(text->c_str(), &end, 10);
        return end == text->c_str() ? std::nullopt : std::optional<long>(value);
    };
    if (number("/proc/sys/user/max_user_namespaces") == 0L)
        return "user namespaces are disabled";
    // Debian's own switch for namespaces made by an ordinary user.
    if (::getuid() != 0 && number("/proc/sys/kernel/unprivileged_userns_clone") == 0L)
        return "user namespaces are disabled";
    return std::nullopt;
}

// Picks the first line that starts with "bwrap: " and ignores the rest. "bwrap: setting up uid
// map: Permission denied" contains a known sign and becomes "user namespaces are disabled"; an
// unrecognised line is quoted in the answer.
std::string reason_in(std::string_view output) {
    std::string_view line;
    for (std::size_t at = 0; at < output.size();) {
        const auto end = output.find('\n', at);
        const auto candidate =
            output.substr(at, end == std::string_view::npos ? output.npos : end - at);
        if (candidate.starts_with("bwrap: ")) {
            line = candidate;
            break;
        }
        if (end == std::string_view::npos)
            break;
        at = end + 1;
    }
    for (const auto sign : {"No permissions to create new namespace", "setting up uid map",
                            "Creating new namespace failed", "unshare", "namespace"})
        if (line.find(sign) != std::string_view::npos)
            return "user namespaces are disabled";
    // An empty line matches none of the signs above, so output without a line from bubblewrap
    // arrives here.
    if (line.empty())
        return "the sandbox could not be set up";
    // Cut to 200 bytes to keep the message short enough to show.
    return "the sandbox could not be set up (" + std::string(line.substr(0, 200)) + ")";
}

// The reason is placed in parentheses within the sentence, so the reasons produced above are
// phrases without a capital or full stop.
std::string cannot_confine(std::string_view reason, std::string_view title) {
    return "Kivo cannot confine games on this system (" + std::string(reason) + "): allow " +
           std::string(title) + " to run without sandbox in its settings";
}

}  // namespace kivo::app::sandbox
